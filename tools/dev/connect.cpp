// `vantrel-dev connect '<target json>' [--seconds N] [--data-dir DIR]`: connects through the
// Radio the window uses, prints every "radio" and "zozi" event as one JSON line as it happens,
// stops after N seconds (by default at "ready") or at "disconnected", and prints the radio
// snapshot as the last line. With --data-dir the radio's history is kept in the storage folder
// DIR (`vantrel-dev vault dump DIR ...` reads it afterwards).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "dev_command.h"
#include "json/json_parse.h"
#include "json/json_text.h"
#include "radio/radio.h"
#include "runtime/runtime.h"
#include "util/int_text.h"
#include "vault/application_id.h"
#include "zozi_commands/zozi_commands.h"

namespace vantrel::dev {
namespace {

const char kUsage[] =
    "'<target json>' [--seconds N] [--data-dir DIR]  (e.g. '{\"kind\":\"tcp\",\"host\":\"127.0.0.1\",\"port\":4403}')";

int usage_error(const std::string& message) {
    std::fprintf(stderr, "vantrel-dev connect: %s\nusage: vantrel-dev connect %s\n",
                 message.c_str(), kUsage);
    return 2;
}

// What the printer has seen, for the main thread's wait.
struct Watcher {
    std::mutex mutex;
    std::condition_variable changed;
    bool printing = true;
    bool ready = false;
    bool disconnected = false;
};

int connect_command(std::span<const std::string> args) {
    std::optional<std::string> target_text;
    std::optional<std::uint32_t> seconds;
    std::optional<std::string> data_dir;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--seconds" && i + 1 < args.size()) {
            auto n = parse_u32(args[++i]);
            if (!n) return usage_error("bad value for --seconds: " + args[i]);
            seconds = *n;
        } else if (args[i] == "--data-dir" && i + 1 < args.size()) {
            data_dir = args[++i];
        } else if (!target_text) {
            target_text = args[i];
        } else {
            return usage_error("unknown argument " + args[i]);
        }
    }
    if (!target_text) return usage_error("the target is missing");
    auto target = json::parse_json(*target_text);
    if (!target) return usage_error("the target is no JSON: " + target.message());

    auto watcher = std::make_shared<Watcher>();
    auto emit = [watcher](const std::string& text) {
        std::lock_guard lock(watcher->mutex);
        if (!watcher->printing) return;
        std::cout << text << std::endl;
        if (text.rfind(R"({"type":"status","phase":"ready")", 0) == 0) watcher->ready = true;
        if (text.rfind(R"({"type":"status","phase":"disconnected")", 0) == 0)
            watcher->disconnected = true;
        watcher->changed.notify_all();
    };
    auto print = [watcher](std::string_view, JsonPayload data) {
        std::lock_guard lock(watcher->mutex);
        if (watcher->printing) std::cout << json::payload_text(std::move(data)) << std::endl;
    };
    auto& rt = runtime::shared_runtime();
    auto history = std::make_shared<zozi::History>(
        data_dir ? std::filesystem::path(*data_dir) : std::filesystem::path(),
        zozi::HistoryEnv{platform::system_credential_store(), vault::kApplicationId,
                         rt.executor(), rt.clock_ptr(), zozi::ZoziTiming{}});
    history->auto_open = data_dir.has_value();
    if (data_dir) {
        zozi::storage_open(*history);
        if (history->last_error)
            std::cerr << "vantrel-dev connect: " << *history->last_error << std::endl;
    }
    auto mesh = std::make_shared<zozi::Zozi>(
        history, zozi::mesh_event_fanout({EventSink(print), {}, {}, {}}), rt.clock_ptr());
    auto env = radio::system_radio_env(std::move(emit), nullptr);
    zozi::attach_mesh_hooks(env, [mesh] { return mesh; });
    auto radio = std::make_shared<radio::Radio>(std::move(env));

    const Status connected = runtime::block_on(radio::connect(radio, std::move(*target)));
    if (connected) {
        std::unique_lock lock(watcher->mutex);
        const auto stop_here = [&] {
            return watcher->disconnected || (!seconds && watcher->ready);
        };
        if (seconds)
            watcher->changed.wait_for(lock, std::chrono::seconds(*seconds), stop_here);
        else
            watcher->changed.wait(lock, stop_here);
    }
    auto snapshot = runtime::block_on(radio::radio_snapshot(radio));
    {
        std::lock_guard lock(watcher->mutex);
        watcher->printing = false;
        if (snapshot)
            std::cout << json::json_to_text(*snapshot) << std::endl;
        else
            std::cerr << "vantrel-dev connect: " << snapshot.message() << std::endl;
    }
    (void)runtime::block_on(radio::disconnect(radio));
    // The end of the connection saved the history; this saves whatever came after.
    zozi::close_listening(*history, static_cast<std::int64_t>(mesh->now_ms()));
    // Lets the supervisor say goodbye before the process ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return connected && snapshot ? 0 : 1;
}

VANTREL_DEV_COMMAND("connect", kUsage, connect_command);

}  // namespace
}  // namespace vantrel::dev
