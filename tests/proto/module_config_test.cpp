// Module configuration sections on the wire, alone in `ModuleConfig`.
#include "proto/schema.h"
#include "table_cases.h"

namespace vantrel::proto {
namespace {

using namespace cases;
using MC = ModuleConfig;

// Builds a ModuleConfig whose chosen section is number I, then lets fill set its fields. Callers
// pass a generic lambda, since the section's type depends on I.
template <std::size_t I, class F>
MC section(F&& fill) {
    return make<MC>([&](MC& m) { fill(m.payload_variant.template emplace<I>()); });
}

// Chooses a section without setting a field in it. This differs from an empty ModuleConfig: the
// section's key and a length of 0 are still sent.
template <std::size_t I>
MC section_at_defaults() {
    return make<MC>([](MC& m) { m.payload_variant.template emplace<I>(); });
}

// Each row holds a label, a record and its exact bytes. The first byte or two are the section's
// key, then comes the section's length, then its fields.
TEST(ModuleConfigWire, SectionsEncodeAndDecodeExactly) {
    expect_wire_cases<MC>({
        {"no section", {}, ""},
        {"serial at defaults", section_at_defaults<MC::serial>(), "12 00"},
        {"statusmessage with an empty text", section_at_defaults<MC::statusmessage>(), "72 00"},
        {"number order, not declaration order", section<MC::external_notification>([](auto& s) {
             // Fields go out by number: alert_bell has key 30, field 6, and output_vibra key 40,
             // field 8.
             s.alert_bell = true;
             s.output_vibra = 5;
         }),
         "1A 04 30 01 40 05"},
        {"deprecated json_enabled", section<MC::mqtt>([](auto& s) { s.json_enabled = true; }),
         "0A 02 30 01"},
        {"deprecated allow_input_source",
         section<MC::canned_message>([](auto& s) { s.allow_input_source = "x"; }),
         "3A 03 52 01 78"},
        {"map report settings at defaults",
         section<MC::mqtt>([](auto& s) { s.map_report_settings.emplace(); }), "0A 02 5A 00"},
        {"mqtt password and root", section<MC::mqtt>([](auto& s) {
             // password is field 4 with key 22, and root is field 8 with key 42. Each carries its
             // own length, and together they make up the section's 7 bytes.
             s.password = "pw";
             s.root = "r";
         }),
         "0A 07 22 02 70 77 42 01 72"},
        {"unlisted negative baud", section<MC::serial>([](auto& s) { s.baud = -1; }),
         "12 0B 28 FF FF FF FF FF FF FF FF FF 01"},
        {"unlisted mode", section<MC::serial>([](auto& s) { s.mode = 99; }), "12 02 38 63"},
        {"audio under 8", section<MC::audio>([](auto& s) { s.codec2_enabled = true; }),
         "42 02 08 01"},
        {"two pins in order, one at defaults", section<MC::remote_hardware>([](auto& s) {
             // A list of messages is sent as one entry per element under the same key, 1A, in list
             // order. The second pin is at its defaults and still sends 1A 00; leaving it out
             // would shorten the list.
             RemoteHardwarePin pin;
             pin.gpio_pin = 4;
             pin.name = "a";
             pin.type = 2;
             s.available_pins = {pin, RemoteHardwarePin{}};
         }),
         "4A 0B 1A 07 08 04 12 01 61 18 02 1A 00"},
        {"negative threshold", section<MC::paxcounter>([](auto& s) { s.wifi_threshold = -80; }),
         "6A 0B 18 B0 FF FF FF FF FF FF FF FF 01"},
        {"traffic management",
         section<MC::traffic_management>([](auto& s) { s.unknown_packet_threshold = 9; }),
         "7A 02 58 09"},
        {"tak under a two-byte key with an unlisted team",
         section<MC::tak>([](auto& s) { s.team = 99; }), "82 01 02 08 63"},
        {"beacon presence fields at zero, channel at defaults, two targets",
         section<MC::zozi_beacon>([](auto& s) {
             // These three fields have their own presence, so a zero or an empty channel is sent.
             // The first target is empty and becomes 6A 00, and the second sends just its region,
             // 10 03.
             s.broadcast_offer_frequency_slot = 0;
             s.broadcast_offer_channel.emplace();
             s.broadcast_offer_preset = 0;
             MC::ZoziBeaconConfig::BroadcastTarget eu;
             eu.region = 3;
             s.broadcast_targets = {MC::ZoziBeaconConfig::BroadcastTarget{}, eu};
         }),
         "8A 01 0C 10 00 2A 00 38 00 6A 00 6A 02 10 03"},
        {"beacon target with every field", section<MC::zozi_beacon>([](auto& s) {
             MC::ZoziBeaconConfig::BroadcastTarget t;
             t.preset = 6;
             t.region = 1;
             // The channel index is sent as 20 00 because it has its own presence, although it is
             // zero.
             t.channel_index = 0;
             t.frequency_slot = 20;
             s.broadcast_targets = {t};
             // 600 is the varint D8 04: 88 plus 4 times 128. It is field 11, so it precedes the
             // targets, field 13, whatever the order of assignment.
             s.broadcast_interval_secs = 600;
         }),
         "8A 01 0D 58 D8 04 6A 08 08 06 10 01 20 00 28 14"},
    });
}

// Covers frames an encoder here would not produce, and checks the record that results from them.
TEST(ModuleConfigWire, DecodingMergesAndSkips) {
    // A different section replaces the one before it, while the same section sent twice is merged.
    // A varint of 2 reads as true, and unknown fields are skipped by their wire type, both inside
    // a section and beside it.
    expect_decode_cases<MC>({
        {"the last section wins", "12 02 28 07 0A 00", section_at_defaults<MC::mqtt>()},
        {"one section twice merges", "12 02 28 07 12 02 38 03", section<MC::serial>([](auto& s) {
             // baud comes from the first occurrence and mode from the second. Starting the section
             // afresh at the second one would lose the 7.
             s.baud = 7;
             s.mode = 3;
         })},
        {"bool from varint 2", "32 02 70 02",
         section<MC::telemetry>([](auto& s) { s.device_telemetry_enabled = true; })},
        {"unknown serial field 9", "12 02 48 01", section_at_defaults<MC::serial>()},
        {"unknown envelope field 18", "92 01 00 12 00", section_at_defaults<MC::serial>()},
        {"unknown traffic field 1", "7A 02 08 01", section_at_defaults<MC::traffic_management>()},
        {"unknown beacon field 3", "8A 01 02 18 01", section_at_defaults<MC::zozi_beacon>()},
        {"unknown target field 3", "8A 01 04 6A 02 18 01",
         section<MC::zozi_beacon>([](auto& s) { s.broadcast_targets.emplace_back(); })},
    });
}

// The path runs from the innermost field out to ModuleConfig.payload_variant. Errors in the
// section's own framing have just that last part, as there is no inner field to name.
TEST(ModuleConfigWire, DecodeErrorsNameTheirPath) {
    // The cut-off cases fail for different reasons. In 0A 03 5A 01 08 the input ends after a key,
    // so the varint is invalid. In 0A 01 08 01 the value exists but lies beyond the section's
    // length of 1, so the length is exceeded.
    expect_error_cases<MC>({
        {"section as a varint", "10 01",
         "ModuleConfig.payload_variant: invalid wire type: Varint (expected LengthDelimited)"},
        {"mode as bytes", "12 02 3A 00",
         "SerialConfig.mode: ModuleConfig.payload_variant: invalid wire type: LengthDelimited "
         "(expected Varint)"},
        {"address not UTF-8", "0A 03 12 01 FF",
         "MqttConfig.address: ModuleConfig.payload_variant: invalid string value: data is not "
         "UTF-8 encoded"},
        {"map report interval cut short", "0A 03 5A 01 08",
         "MapReportSettings.publish_interval_secs: MqttConfig.map_report_settings: "
         "ModuleConfig.payload_variant: "
         "invalid varint"},
        {"pin name not UTF-8", "4A 05 1A 03 12 01 FF",
         "RemoteHardwarePin.name: RemoteHardwareConfig.available_pins: "
         "ModuleConfig.payload_variant: invalid string "
         "value: data is not UTF-8 encoded"},
        {"pin type as bytes", "4A 04 1A 02 1A 00",
         "RemoteHardwarePin.r#type: RemoteHardwareConfig.available_pins: "
         "ModuleConfig.payload_variant: invalid wire "
         "type: LengthDelimited (expected Varint)"},
        {"target preset as bytes", "8A 01 04 6A 02 0A 00",
         "BroadcastTarget.preset: ZoziBeaconConfig.broadcast_targets: "
         "ModuleConfig.payload_variant: invalid wire type: "
         "LengthDelimited (expected Varint)"},
        {"offered channel id as a varint", "8A 01 04 2A 02 20 01",
         "ChannelSettings.id: ZoziBeaconConfig.broadcast_offer_channel: "
         "ModuleConfig.payload_variant: invalid wire "
         "type: Varint (expected ThirtyTwoBit)"},
        {"tak role as bytes", "82 01 02 12 00",
         "TakConfig.role: ModuleConfig.payload_variant: invalid wire type: LengthDelimited "
         "(expected Varint)"},
        {"detection sensor name not UTF-8", "62 03 2A 01 FF",
         "DetectionSensorConfig.name: ModuleConfig.payload_variant: invalid string value: data is "
         "not UTF-8 "
         "encoded"},
        {"field 0", "12 02 00 00", "ModuleConfig.payload_variant: invalid tag value: 0"},
        {"field past the section", "0A 01 08 01",
         "ModuleConfig.payload_variant: delimited length exceeded"},
    });
}

}  // namespace
}  // namespace vantrel::proto
