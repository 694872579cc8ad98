// `vantrel-dev diagnose [--sys DIR] [--dev DIR] [--proc DIR]`: the computer diagnostics on this
// machine (or on a sysfs, /dev and /proc tree elsewhere), printed as the findings the page gets.
// `vantrel-dev diagnose --radio '<target json>'`: connects, prints the radio checks of the
// radio's picture (no history is opened, so the rows that need it are left out), disconnects.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "dev_command.h"
#include "diagnostics/computer.h"
#include "diagnostics/radio_checks.h"
#include "json/json_parse.h"
#include "radio/radio.h"
#include "runtime/runtime.h"

namespace vantrel::dev {
namespace {

const char kDiagnoseUsage[] =
    "[--sys DIR] [--dev DIR] [--proc DIR] | --radio '<target json>'\n"
    "prints the computer's findings (the folders stand in for /sys, /dev and /proc), or with\n"
    "--radio the checks of the radio at the target";

int print(const std::vector<diagnostics::Finding>& findings) {
    auto text = diagnostics::findings_to_json(findings);
    if (!text) {
        std::fprintf(stderr, "vantrel-dev diagnose: %s\n", text.message().c_str());
        return 1;
    }
    std::printf("%s\n", text->c_str());
    return 0;
}

int radio_checks(const std::string& target_text) {
    auto target = json::parse_json(target_text);
    if (!target) return usage_error("diagnose", "the target is no JSON: " + target.message());
    auto radio = std::make_shared<radio::Radio>(radio::system_radio_env(nullptr, nullptr));
    Status connected = runtime::block_on(radio::connect(radio, std::move(*target)));
    if (!connected) {
        std::fprintf(stderr, "vantrel-dev diagnose: %s\n", connected.message().c_str());
        return 1;
    }
    // The picture is whole once the configuration exchange has ended.
    Result<diagnostics::RadioFacts> facts = fail("No radio connected");
    for (int i = 0; i < 300; ++i) {
        auto session = runtime::block_on(radio::connected_session(radio));
        if (session) {
            const std::int64_t now = runtime::shared_runtime().clock().unix_ms();
            facts = runtime::block_on(diagnostics::collect_radio_facts(*session, nullptr, now));
            if (!facts || facts->picture.complete) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int status = 1;
    if (!facts)
        std::fprintf(stderr, "vantrel-dev diagnose: %s\n", facts.message().c_str());
    else if (!facts->picture.complete)
        std::fprintf(stderr, "vantrel-dev diagnose: the radio didn't finish connecting\n");
    else
        status = print(diagnostics::radio_config_checks(*facts));
    (void)runtime::block_on(radio::disconnect(radio));
    return status;
}

int diagnose(std::span<const std::string> args) {
    platform::SysfsRoots roots;
    std::filesystem::path proc = "/proc";
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        if (args[i] == "--radio" && has_value && args.size() == 2) return radio_checks(args[i + 1]);
        if (args[i] == "--sys" && has_value)
            roots.sys = args[++i];
        else if (args[i] == "--dev" && has_value)
            roots.dev = args[++i];
        else if (args[i] == "--proc" && has_value)
            proc = args[++i];
        else
            return usage_error("diagnose", "unknown argument " + args[i]);
    }
    std::shared_ptr<ble::BleEnv> ble(std::shared_ptr<ble::BleEnv>{}, &ble::shared_ble_env());
    auto env = std::make_shared<const diagnostics::ComputerEnv>(
        diagnostics::sysfs_computer_env(roots, proc, ble));
    return print(
        runtime::block_on(diagnostics::diagnostics_run(env, runtime::shared_runtime().executor())));
}

VANTREL_DEV_COMMAND("diagnose", kDiagnoseUsage, diagnose);

}  // namespace
}  // namespace vantrel::dev
