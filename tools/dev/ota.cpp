// `vantrel-dev ota '<target json>' FILE [--service HOST:PORT]`: connects to the radio, asks it
// to restart into its update service and sends FILE (an app-only ESP32 image) to that service,
// printing the command line's progress lines. The service is the target's host at port 3232
// unless --service names another (a test peer, or a radio reached another way).
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "dev_command.h"
#include "firmware/firmware.h"
#include "firmware/prepare.h"
#include "firmware/wifi_update.h"
#include "json/json_parse.h"
#include "radio/radio.h"
#include "radio/session.h"
#include "runtime/runtime.h"
#include "util/int_text.h"
#include "vault/files.h"

namespace vantrel::dev {
namespace {

// usage_error shows only the text before the first line break, so the example target and file name
// belong to the arguments' line and the description starts after it.
const char kOtaUsage[] =
    "'<target json>' FILE [--service HOST:PORT]  (e.g. '{\"kind\":\"tcp\",\"host\":"
    "\"192.168.1.40\",\"port\":4403}' firmware-heltec-v3-2.7.15.bin)\n"
    "updates an ESP32 radio over WiFi: connects, asks it to restart into its update service and\n"
    "sends FILE (an app-only .bin) to the radio's host at port 3232, or to --service, with the\n"
    "command line's progress lines";
// 300 polls of 100 ms make the 30 s named in the time-out message below; change them together.
constexpr int kReadyPolls = 300;  // of 100 ms

// Connects, waits for a session, sends the image and disconnects. The parameters are taken by
// value because the coroutine suspends: its frame then owns them across each co_await.
runtime::Task<Status> update(std::shared_ptr<radio::Radio> radio, nlohmann::json target,
                             Bytes image, std::optional<std::string> service_host,
                             firmware::OtaOptions options) {
    auto connecting = radio::connect(radio, std::move(target));
    const Status connected = co_await std::move(connecting);
    VANTREL_CO_TRY(connected);
    auto states = radio->state.subscribe();
    // Connecting can succeed before a session is there, so the state is polled. The loop ends as
    // soon as borrow gives a session, and a null one after it means the time ran out.
    for (int i = 0; i < kReadyPolls && !states.borrow(); ++i)
        co_await runtime::sleep_for(*radio->env.clock, std::chrono::milliseconds(100));
    auto session = states.borrow();
    if (!session) co_return fail("The radio did not become ready within 30 s");
    // A host from --service wins over the connected one. It also satisfies the check below when
    // the connection itself has no host to offer.
    std::optional<std::string> host = service_host ? service_host : radio::connected_host(*session);
    if (!host) co_return fail("Updating over WiFi needs a network connection to the radio");
    auto updating = firmware::run_ota_update(
        session, *host, std::move(image),
        firmware::ota_cli_progress([](std::string line) { std::cout << line << std::endl; }),
        *radio->env.clock, options);
    // The result is kept while the radio is disconnected, which happens after a failed update as
    // well. The outcome of disconnecting is dropped, so the caller learns how the update went.
    Status done = co_await std::move(updating);
    auto closing = radio::disconnect(radio);
    (void)co_await std::move(closing);
    co_return done;
}

// Checks the arguments, the target's JSON and the image before anything is sent to the radio, then
// runs update on the shared runtime and waits for it. Wrong arguments return 2, a bad file or a
// failed update 1.
int ota_command(std::span<const std::string> args) {
    std::vector<std::string> texts;
    std::optional<std::string> service_host;
    firmware::OtaOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--service" && i + 1 < args.size()) {
            const std::string& s = args[++i];
            // Splits at the last colon, so a host that contains colons itself stays whole:
            // "[::1]:3232" gives "[::1]" and 3232.
            const auto colon = s.rfind(':');
            const auto port =
                parse_u16(colon == std::string::npos ? std::string_view()
                                                     : std::string_view(s).substr(colon + 1));
            if (!port || *port == 0)
                return usage_error("ota", "--service needs HOST:PORT, not " + s);
            service_host = s.substr(0, colon);
            options.port = *port;
        } else if (texts.size() < 2) {
            texts.push_back(args[i]);
        } else {
            return usage_error("ota", "unknown argument " + args[i]);
        }
    }
    if (texts.size() != 2) return usage_error("ota", "the target and the firmware file are needed");
    auto target = json::parse_json(texts[0]);
    if (!target) return usage_error("ota", "the target is no JSON: " + target.message());
    // The result has two layers: a failed one means the read went wrong, a successful but empty
    // one that there is no such file. The limit comes from a default Firmware object.
    auto read = vault::read_whole_file(texts[1], firmware::Firmware{}.max_chosen_file_bytes);
    if (!read || !*read) {
        std::cerr << (read ? "There is no file " + texts[1] : read.message()) << std::endl;
        return 1;
    }
    Bytes image = std::move(**read);
    // This has to come before the connection: an unsuitable file is refused while the radio is
    // still running normally, not after it was asked to restart.
    if (Status app = firmware::check_ota_app_image(image, firmware::firmware_file_name(texts[1]));
        !app) {
        std::cerr << app.message() << std::endl;
        return 1;
    }

    auto radio = std::make_shared<radio::Radio>(radio::system_radio_env(nullptr, nullptr));
    std::promise<Status> done;
    auto answer = done.get_future();
    // The lambda captures nothing and gets everything as parameters, which live in the coroutine's
    // frame. Captures would live in the temporary lambda object, gone once this statement ends
    // while the task may still be running. Only the promise goes by reference, so it must stay in
    // this function until the task has set it.
    runtime::spawn(
        runtime::shared_runtime().executor(),
        [](std::shared_ptr<radio::Radio> radio, nlohmann::json target, Bytes image,
           std::optional<std::string> host, firmware::OtaOptions options,
           std::promise<Status>& out) -> runtime::Task<void> {
            auto updating =
                update(radio, std::move(target), std::move(image), std::move(host), options);
            out.set_value(co_await std::move(updating));
        }(radio, std::move(*target), std::move(image), service_host, options, done),
        "dev ota");
    // Blocks this thread until the task on the executor has delivered its status.
    const Status result = answer.get();
    if (!result) {
        std::cerr << result.message() << std::endl;
        return 1;
    }
    std::cout << "done" << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 0;
}

VANTREL_DEV_COMMAND("ota", kOtaUsage, ota_command);

}  // namespace
}  // namespace vantrel::dev
