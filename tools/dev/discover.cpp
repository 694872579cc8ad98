// `vantrel-dev discover`: the device discovery on this machine. --once runs one pass, lets its
// probes finish and prints the device list; without it the loop runs and every "devices" event
// is printed until the command is interrupted.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "dev_command.h"
#include "discovery/device_json.h"
#include "discovery/discovery.h"
#include "json/json_parse.h"
#include "json/json_text.h"
#include "runtime/runtime.h"

namespace vantrel::dev {
namespace {

using namespace vantrel::discovery;

const char kDiscoverUsage[] =
    "[--once] [--data DIR]\n"
    "runs the device discovery of this machine and prints every devices event until\n"
    "interrupted; --once runs one pass, lets its probes finish and prints the list; DIR keeps\n"
    "known-boards.json (none by default)";

bool probes_running(const Discovery& d) {
    std::lock_guard lock(d.mutex);
    return !d.probing_ports.empty();
}

int discover(std::span<const std::string> args) {
    bool once = false;
    std::optional<std::filesystem::path> data;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--once") {
            once = true;
        } else if (args[i] == "--data" && i + 1 < args.size()) {
            data = args[++i];
        } else {
            return usage_error("discover", "unknown argument " + args[i]);
        }
    }

    runtime::Runtime rt(2, 2);
    auto d = std::make_shared<Discovery>();
    EventSink emit;
    if (!once) {
        emit = EventSink([](std::string_view, JsonPayload payload) {
            Json list = json::payload_tree(std::move(payload));
            std::cout << json::json_to_text(list) << std::endl;
        });
    }
    auto env = std::make_shared<const DiscoveryEnv>(
        system_discovery_env(rt.executor(), rt.clock_ptr(), data, std::move(emit)));

    if (!once) {
        spawn_discovery_loop(d, env);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    run_discovery_pass(*d, *env, [&](const ProbeStart& p) { spawn_probe_port(p, d, env); });
    // A probe ends within its 4 s plus the goodbye pause; allow some slack.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (probes_running(*d) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::cout << devices_to_json(discovery_devices(*d)) << std::endl;
    return 0;
}

VANTREL_DEV_COMMAND("discover", kDiscoverUsage, discover);

}  // namespace
}  // namespace vantrel::dev
