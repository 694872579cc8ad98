/*
 * Runs one timed Bluetooth LE scan and turns what the adapter then knows into a list of radios,
 * which a second function renders as JSON. The deadline is fixed first, then the adapter is looked
 * up and scans until that moment. The peripherals are read only after the scan stops.
 */
#include "ble/ble_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "util/deadline.h"

namespace vantrel::ble {

runtime::Task<Result<std::vector<BleDevice>>> scan_ble(BleEnv& env,
                                                       std::optional<std::uint64_t> seconds) {
    const std::uint64_t s = seconds.value_or(kDefaultBleScanSeconds);
    // Refused before the scan starts, so nothing is left scanning.
    const auto deadline = scan_deadline(env.clock->now(), s);
    if (!deadline) co_return fail("That scan time is too long.", fmt::format("{} seconds", s));
    VANTREL_CO_TRY_ASSIGN(adapter, co_await ble_first_adapter(env));
    VANTREL_CO_TRY(co_await adapter->start_scan({}));
    // The deadline was taken before the adapter lookup, so time spent on lookup and start counts
    // toward the scan; if they used it up, there is no sleep.
    if (env.clock->now() < *deadline) co_await runtime::sleep_until(*env.clock, *deadline);
    (void)co_await adapter->stop_scan();
    VANTREL_CO_TRY_ASSIGN(peripherals, co_await adapter->peripherals());

    std::vector<BleDevice> out;
    for (const auto& p : peripherals) {
        auto props = co_await p->properties();
        // A peripheral whose properties can't be read is left out and doesn't fail the scan.
        if (!props.ok() || !*props) continue;
        const auto& pr = **props;
        std::string name = pr.local_name ? *pr.local_name : pr.advertisement_name.value_or("");
        const bool offers = std::find(pr.services.begin(), pr.services.end(), kMeshtasticService) !=
                            pr.services.end();
        if (!offers && !name.starts_with("Meshtastic")) continue;
        // Only a peripheral that offers the service gets here without a name, since an empty name
        // fails the prefix test.
        if (name.empty()) name = "Meshtastic radio";
        out.push_back({p->address().text(), std::move(name), pr.rssi});
    }
    // A missing strength counts as -32768 and sorts last: -60, -90, none. Equal strengths keep the
    // adapter's order.
    std::stable_sort(out.begin(), out.end(), [](const BleDevice& a, const BleDevice& b) {
        return a.rssi.value_or(INT16_MIN) > b.rssi.value_or(INT16_MIN);
    });
    co_return out;
}

nlohmann::json ble_devices_json(const std::vector<BleDevice>& devices) {
    auto out = nlohmann::json::array();
    for (const auto& d : devices) {
        nlohmann::json rssi = nullptr;
        if (d.rssi) rssi = *d.rssi;
        out.push_back({{"id", d.id}, {"name", d.name}, {"rssi", rssi}});
    }
    return out;
}

}  // namespace vantrel::ble
