// Saved device profiles: every field optional, all sections side by side under their own numbers.
#include "proto/codec.h"
#include "table_cases.h"

namespace vantrel::proto {
namespace {

using namespace cases;
using DP = DeviceProfile;

// Pins the wire form of DeviceProfile in both directions with tables of records and hex bytes. One
// test pairs each record with its exact encoding, one feeds bytes a writer would not normally
// produce, one checks the error text, and the last goes through decode_device_profile. Inside a
// profile, config holds version under number 8 and security under 9, and module_config holds
// version under 8 and audio under 9. A change to those numbers must show up here.
TEST(DeviceProfileWire, ProfilesEncodeAndDecodeExactly) {
    expect_wire_cases<DP>({
        {"every field absent", {}, ""},
        {"empty long name present", make<DP>([](DP& p) { p.long_name = ""; }), "0A 00"},
        {"licensed false present", make<DP>([](DP& p) { p.is_licensed = false; }), "50 00"},
        {"texts and flags", make<DP>([](DP& p) {
             // These five fields take the numbers 2, 3, 7, 8 and 9. The last two bytes, 48 01, are
             // number 9 as a varint, since 0x48 is 9 * 8 + 0.
             p.short_name = "ab";
             p.channel_url = "u";
             p.ringtone = "r";
             p.canned_messages = "a|b";
             p.is_unmessagable = true;
         }),
         "12 02 61 62 1A 01 75 3A 01 72 42 03 61 7C 62 48 01"},
        {"config without sections", make<DP>([](DP& p) { p.config.emplace(); }), "22 00"},
        {"version between bluetooth and security, security under 9", make<DP>([](DP& p) {
             // The section is 9 bytes long: 3A 00 is an empty bluetooth under 7, 40 1E is version
             // 30 under 8, and 4A 03 12 01 05 is security under 9 with a one-byte key.
             auto& c = p.config.emplace();
             c.bluetooth.emplace();
             c.version = 30;
             c.security.emplace().private_key = {5};
         }),
         "22 09 3A 00 40 1E 4A 03 12 01 05"},
        {"lora under 6",
         make<DP>([](DP& p) { p.config.emplace().lora.emplace().ignore_incoming = {1}; }),
         "22 05 32 03 B8 06 01"},
        {"audio under 9",
         make<DP>([](DP& p) { p.module_config.emplace().audio.emplace().codec2_enabled = true; }),
         "2A 04 4A 02 08 01"},
        {"module version between canned_message and audio", make<DP>([](DP& p) {
             auto& m = p.module_config.emplace();
             m.canned_message.emplace();
             m.audio.emplace();
             // Version is set after audio here, yet 40 05 is expected before 4A 00: output follows
             // field numbers, not the order of assignment.
             m.version = 5;
         }),
         "2A 06 3A 00 40 05 4A 00"},
        {"mqtt keeps its number",
         make<DP>([](DP& p) { p.module_config.emplace().mqtt.emplace().password = "pw"; }),
         "2A 06 0A 04 22 02 70 77"},
        {"sections 10 to 18 under their shifted numbers", make<DP>([](DP& p) {
             auto& m = p.module_config.emplace();
             m.remote_hardware.emplace();
             m.neighbor_info.emplace();
             m.ambient_lighting.emplace();
             m.detection_sensor.emplace();
             m.paxcounter.emplace();
             m.statusmessage.emplace();
             // From number 16 on, a key needs two bytes: 16 * 8 + 2 = 130 becomes 82 01. Six
             // sections of 2 bytes and three of 3 bytes give the length 21, or 0x15.
             m.traffic_management.emplace();
             m.tak.emplace();
             m.zozi_beacon.emplace();
         }),
         "2A 15 52 00 5A 00 62 00 6A 00 72 00 7A 00 82 01 00 8A 01 00 92 01 00"},
        {"fixed position at defaults", make<DP>([](DP& p) { p.fixed_position.emplace(); }),
         "32 00"},
    });
}

TEST(DeviceProfileWire, DecodingMergesAndSkips) {
    expect_decode_cases<DP>({
        {"two config fields merge", "22 02 0A 00 22 02 32 00", make<DP>([](DP& p) {
             // The second config field adds lora to the first one's device instead of starting a
             // new section.
             auto& c = p.config.emplace();
             c.device.emplace();
             c.lora.emplace();
         })},
        {"a later text replaces", "0A 01 61 0A 01 62", make<DP>([](DP& p) { p.long_name = "b"; })},
        {"unknown fields at every level", "58 01 22 02 50 01 2A 03 98 01 01", make<DP>([](DP& p) {
             // The unknown numbers are 11 in the profile, 10 in config and 19 in module_config.
             // Both sections still count as present although nothing inside them was kept.
             p.config.emplace();
             p.module_config.emplace();
         })},
    });
}

// An error path runs from the innermost field outwards. In "22 02 42 00" the key 42 is number 8
// with a length, which is where security sits in Config; LocalConfig has its varint version there,
// so the wire type is rejected. A closing 80 announces another varint byte that never comes.
TEST(DeviceProfileWire, DecodeErrorsNameTheirPath) {
    expect_error_cases<DP>({
        {"security under its Config number", "22 02 42 00",
         "LocalConfig.version: DeviceProfile.config: invalid wire type: LengthDelimited (expected "
         "Varint)"},
        {"audio under its ModuleConfig number", "2A 02 42 00",
         "LocalModuleConfig.version: DeviceProfile.module_config: invalid wire type: "
         "LengthDelimited (expected "
         "Varint)"},
        {"long name not UTF-8", "0A 01 FF",
         "DeviceProfile.long_name: invalid string value: data is not UTF-8 encoded"},
        {"flag as bytes", "52 00",
         "DeviceProfile.is_licensed: invalid wire type: LengthDelimited (expected Varint)"},
        {"section error inside the profile", "22 04 0A 02 08 80",
         "DeviceConfig.role: LocalConfig.device: DeviceProfile.config: invalid varint"},
        {"module section error inside the profile", "2A 05 92 01 02 10 80",
         "ZoziBeaconConfig.broadcast_offer_frequency_slot: LocalModuleConfig.zozi_beacon: "
         "DeviceProfile.module_config: "
         "invalid varint"},
        {"position error", "32 02 0D 00",
         "Position.latitude_i: DeviceProfile.fixed_position: buffer underflow"},
    });
}

TEST(DeviceProfileWire, NamedDecoder) {
    auto profile = decode_device_profile(hex("0A 01 61 50 01"));
    // A fatal check, because the lines below dereference the result.
    ASSERT_TRUE(profile.ok());
    EXPECT_EQ(profile->long_name, "a");
    EXPECT_EQ(profile->is_licensed, true);
    EXPECT_FALSE(profile->short_name.has_value());
}

}  // namespace
}  // namespace vantrel::proto
