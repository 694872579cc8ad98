// `vantrel-dev ble-scan [seconds]` and `vantrel-dev net-scan [seconds]`: the Bluetooth LE and
// network scans from the command line, printed as the JSON the interface receives.
#include <cstdio>
#include <future>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ble/ble_scan.h"
#include "dev_command.h"
#include "json/json_text.h"
#include "net/network_scan.h"
#include "runtime/runtime.h"
#include "util/int_text.h"

namespace vantrel::dev {
namespace {

// Reads the optional seconds argument; prints the error and gives nothing on bad input.
bool read_seconds(std::span<const std::string> args, std::optional<std::uint64_t>& out) {
    if (args.empty()) return true;
    auto n = parse_u64(args[0]);
    if (!n.ok()) {
        std::fprintf(stderr, "seconds: %s\n", n.message().c_str());
        return false;
    }
    out = *n;
    return true;
}

template <class T, class ToJson>
int run_scan(runtime::Task<Result<T>> task, ToJson to_json) {
    auto& rt = runtime::shared_runtime();
    auto handle = runtime::spawn(rt.executor(), std::move(task), "scan");
    std::promise<Result<Result<T>>> done;
    auto result = done.get_future();
    runtime::spawn(
        rt.executor(),
        [](runtime::JoinHandle<Result<T>> h, std::promise<Result<Result<T>>>& p)
            -> runtime::Task<void> { p.set_value(co_await h.join()); }(handle, done),
        "scan wait");
    auto r = result.get();
    if (!r.ok()) {
        std::fprintf(stderr, "%s\n", r.message().c_str());
        return 1;
    }
    if (!r->ok()) {
        std::fprintf(stderr, "%s\n", r->message().c_str());
        return 1;
    }
    // Through the program's writer, which turns bytes that are not UTF-8 into U+FFFD.
    const std::string text = json::json_to_text(to_json(r->value()), json::JsonStyle::Indented);
    std::printf("%s\n", text.c_str());
    return 0;
}

int ble_scan(std::span<const std::string> args) {
    std::optional<std::uint64_t> seconds;
    if (!read_seconds(args, seconds)) return 2;
    return run_scan(ble::scan_ble(ble::shared_ble_env(), seconds), ble::ble_devices_json);
}

int net_scan(std::span<const std::string> args) {
    std::optional<std::uint64_t> seconds;
    if (!read_seconds(args, seconds)) return 2;
    return run_scan(net::scan_network(seconds), net::network_radios_json);
}

}  // namespace

VANTREL_DEV_COMMAND("ble-scan", "[seconds]\nlists the Meshtastic radios in Bluetooth range (6 s)",
                    ble_scan);
VANTREL_DEV_COMMAND("net-scan", "[seconds]\nlists the radios announced on the local network (4 s)",
                    net_scan);

}  // namespace vantrel::dev
