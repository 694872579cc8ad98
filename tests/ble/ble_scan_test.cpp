/*
 * Checks which devices scan_ble lists as radios, how it names and sorts them, how long it scans
 * and how it fails. Each test fills the fake adapter, spawns the scan and advances the manual
 * clock by the scan time before taking the result. The JSON form of the list is checked on the
 * same result.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ble/ble_scan.h"
#include "ble_rig.h"

namespace vantrel::ble {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using platform::BlePeripheralProperties;

// Builds a device whose address ends in the given byte, so 10 becomes D0:0D:00:00:00:0A. The
// Meshtastic service is put second in the list, so a check of the first service alone would miss
// it.
std::shared_ptr<FakeBlePeripheral> device(Rig& rig, std::uint8_t last,
                                          std::optional<std::string> local,
                                          std::optional<std::string> adv,
                                          std::optional<std::int16_t> rssi, bool service) {
    auto p =
        std::make_shared<FakeBlePeripheral>(BleAddress{{0xD0, 0x0D, 0, 0, 0, last}}, *rig.clock);
    BlePeripheralProperties props;
    props.local_name = std::move(local);
    props.advertisement_name = std::move(adv);
    props.rssi = rssi;
    if (service) props.services = {kFromRadio, kMeshtasticService};
    p->props = props;
    return p;
}

// A device counts as a radio if it offers the service or if its name starts with "Meshtastic", in
// exactly that case. Devices whose properties fail or are absent are left out without failing the
// scan.
TEST(BleScan, ListsRadiosStrongestFirst) {
    Rig rig;
    const auto none = std::nullopt;
    auto& a = *rig.adapter;
    a.add_known(device(rig, 1, none, none, -80, true));                 // no name at all
    a.add_known(device(rig, 2, "Meshtastic_1a2b", none, none, false));  // by name, no rssi
    a.add_known(device(rig, 3, "meshtastic", none, -10, false));        // case matters
    a.add_known(device(rig, 4, "Meshtasti", none, -10, false));         // nine characters
    a.add_known(device(rig, 5, none, "Meshtastic 77", -50, false));     // advertisement name
    a.add_known(device(rig, 6, "", "Meshtastic x", -50, true));         // empty local name wins
    a.add_known(device(rig, 7, "Headphones", none, -20, false));
    auto unreadable = device(rig, 8, "Meshtastic bad", none, -1, true);
    unreadable->properties_error = "Device gone";
    a.add_known(unreadable);
    auto bare = device(rig, 9, none, none, -1, true);
    bare->props.reset();  // the platform knows nothing about it
    a.add_known(bare);
    // Appears halfway through the 6 s, so it is listed only if the devices are read after that
    // point.
    a.add_advertising(device(rig, 10, "Meshtastic late", none, -80, false), rig.clock->now() + 3s);

    auto h = runtime::spawn(rig.io.get_executor(), scan_ble(rig.env, std::nullopt));
    rig.run_for(5900ms);
    EXPECT_FALSE(h.finished());  // the default scan lasts 6 s
    EXPECT_TRUE(a.scanning);
    rig.run_for(100ms);
    ASSERT_TRUE(h.finished());
    auto r = *rig.take(h);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_FALSE(a.scanning);
    // Strongest signal first, and a device without rssi last. Devices 1 and 6 have no usable name
    // and get the general one.
    EXPECT_EQ(*r, (std::vector<BleDevice>{
                      {"D0:0D:00:00:00:05", "Meshtastic 77", -50},
                      {"D0:0D:00:00:00:06", "Meshtastic radio", -50},
                      {"D0:0D:00:00:00:01", "Meshtastic radio", -80},
                      {"D0:0D:00:00:00:0A", "Meshtastic late", -80},
                      {"D0:0D:00:00:00:02", "Meshtastic_1a2b", std::nullopt},
                  }));
    // An unknown rssi stays in the object as null, so the key is present for every device.
    EXPECT_EQ(ble_devices_json(*r)[4],
              nlohmann::json::parse(
                  R"({"id":"D0:0D:00:00:00:02","name":"Meshtastic_1a2b","rssi":null})"));
    EXPECT_EQ(ble_devices_json(*r)[0]["rssi"], -50);
    EXPECT_EQ(ble_devices_json({}).dump(), "[]");
}

// The scan ends on a poll alone, without the clock moving, yet it is really started once.
TEST(BleScan, ZeroSecondsStillListsKnownRadios) {
    Rig rig;
    rig.adapter->add_known(device(rig, 1, "Meshtastic a", std::nullopt, -60, false));
    auto h = runtime::spawn(rig.io.get_executor(), scan_ble(rig.env, 0));
    rig.poll();
    ASSERT_TRUE(h.finished());
    EXPECT_EQ(rig.take(h)->value().size(), 1u);
    EXPECT_EQ(rig.adapter->scans_started, 1);
}

// An empty expected text means success. The scans column counts scans that really started, so a
// refused start gives 0, while a failing list gives 1 because listing comes after the start.
TEST(BleScan, Failures) {
    struct Case {
        const char* what;
        std::function<void(Rig&)> script;
        std::optional<std::uint64_t> seconds;
        std::string expected;
        int scans;
    };
    // Times that are too long are refused before a scan starts, up to the largest 64-bit number,
    // which must not wrap into a short scan when turned into a duration.
    const Case cases[] = {
        {"no adapter", [](Rig& r) { r.central->adapter_list.clear(); }, 1,
         "No Bluetooth adapter found on this computer", 0},
        {"adapters not listed", [](Rig& r) { r.central->error = "No system bus"; }, 1,
         "No system bus", 0},
        {"scan refused", [](Rig& r) { r.adapter->start_scan_error = "Not ready"; }, 1, "Not ready",
         0},
        {"list fails", [](Rig& r) { r.adapter->list_error = "Gone"; }, 1, "Gone", 1},
        {"stop fails: ignored", [](Rig& r) { r.adapter->stop_scan_error = "x"; }, 1, "", 1},
        {"over a minute", [](Rig&) {}, 61, "That scan time is too long.", 0},
        {"time too long", [](Rig&) {}, std::uint64_t{1} << 40, "That scan time is too long.", 0},
        {"largest number", [](Rig&) {}, ~std::uint64_t{0}, "That scan time is too long.", 0},
    };
    for (const auto& c : cases) {
        Rig rig;
        c.script(rig);
        auto h = runtime::spawn(rig.io.get_executor(), scan_ble(rig.env, c.seconds));
        // Enough for every case, since the accepted times are all 1 s.
        rig.run_for(1s);
        ASSERT_TRUE(h.finished()) << c.what;
        auto r = *rig.take(h);
        EXPECT_EQ(r.ok() ? "" : r.message(), c.expected) << c.what;
        EXPECT_EQ(rig.adapter->scans_started, c.scans) << c.what;
    }
}

}  // namespace
}  // namespace vantrel::ble
