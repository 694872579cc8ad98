// Radio configuration sections, device UI settings and channels on the wire.
#include <cmath>
#include <limits>

#include "proto/schema.h"
#include "table_cases.h"

namespace vantrel::proto {
namespace {

using namespace cases;
using Lora = Config::LoRaConfig;

// Builds a message with the lora section chosen. The list is taken by value and moved in, and a
// hop_limit of 0 is the default that is not written, so with_lora({1, 300}) puts nothing but the
// list on the wire.
Config with_lora(std::vector<std::uint32_t> ignore, std::uint32_t hop_limit = 0) {
    return make<Config>([&](Config& c) {
        auto& lora = c.payload_variant.emplace<Config::lora>();
        lora.ignore_incoming = std::move(ignore);
        lora.hop_limit = hop_limit;
    });
}

// A section is a oneof member, so choosing it is visible even at defaults: device gives "0A 00"
// and no section gives no bytes. Plain fields inside a section are left out at zero, while
// optional records inside it are written once present.
TEST(ConfigWire, SectionsEncodeAndDecodeExactly) {
    expect_wire_cases<Config>({
        {"no section", {}, ""},
        {"sessionkey",
         make<Config>([](Config& c) { c.payload_variant.emplace<Config::sessionkey>(); }), "4A 00"},
        {"device_ui at defaults",
         make<Config>([](Config& c) { c.payload_variant.emplace<Config::device_ui>(); }), "52 00"},
        {"device at defaults",
         make<Config>([](Config& c) { c.payload_variant.emplace<Config::device>(); }), "0A 00"},
        {"negative role",
         make<Config>([](Config& c) { c.payload_variant.emplace<Config::device>().role = -1; }),
         "0A 0B 08 FF FF FF FF FF FF FF FF FF 01"},
        {"ignore_incoming written one key per element", with_lora({1, 300}),
         "32 07 B8 06 01 B8 06 AC 02"},
        {"negative zero float left out", make<Config>([](Config& c) {
             // -0.0 equals 0 in a comparison and is treated as the default, so the section is left
             // with an empty body. Testing the raw bits instead would write the field and break
             // this case.
             c.payload_variant.emplace<Config::lora>().frequency_offset = -0.0f;
         }),
         "32 00"},
        {"override_frequency", make<Config>([](Config& c) {
             // Key 75 is 14 * 8 + 5, a 32-bit field, and the four bytes are the float with its
             // lowest byte first.
             c.payload_variant.emplace<Config::lora>().override_frequency = 869.525f;
         }),
         "32 05 75 9A 61 59 44"},
        {"present ipv4_config with all addresses 0", make<Config>([](Config& c) {
             // emplace() alone makes the record present, and presence is what 42 00 carries; its
             // addresses are all zero and add nothing.
             c.payload_variant.emplace<Config::network>().ipv4_config.emplace();
         }),
         "22 02 42 00"},
        {"ipv4 address", make<Config>([](Config& c) {
             // Only the gateway is set, so key 15 (field 2, 32-bit) stands alone. The number is
             // written lowest byte first, which puts C0 A8 00 01 on the wire.
             c.payload_variant.emplace<Config::network>().ipv4_config.emplace().gateway =
                 0x0100A8C0;
         }),
         "22 07 42 05 15 C0 A8 00 01"},
        {"empty admin key kept", make<Config>([](Config& c) {
             // This is a list of one empty key, not an empty list. List elements have no default
             // to leave out, so 1A 00 is written; skipping it would shift the keys after it in a
             // longer list.
             c.payload_variant.emplace<Config::security>().admin_key = {Bytes{}};
         }),
         "42 02 1A 00"},
        {"private key and packet signature policy", make<Config>([](Config& c) {
             auto& s = c.payload_variant.emplace<Config::security>();
             s.private_key = {1, 2};
             s.packet_signature_policy = 2;
         }),
         "42 06 12 02 01 02 48 02"},
        {"64-bit powermon_enables under a two-byte key", make<Config>([](Config& c) {
             // Bit 40 lies in the sixth group of seven bits: 40 = 5 * 7 + 5, so five empty groups
             // are followed by 1 << 5 = 20 (hex). The key is 32 * 8 = 256, which no longer fits
             // one byte and becomes 80 02.
             c.payload_variant.emplace<Config::power>().powermon_enables = 1ull << 40;
         }),
         "1A 08 80 02 80 80 80 80 80 20"},
        {"bluetooth fixed pin", make<Config>([](Config& c) {
             auto& b = c.payload_variant.emplace<Config::bluetooth>();
             b.mode = 1;
             b.fixed_pin = 123456;
         }),
         "3A 06 10 01 18 C0 C4 07"},
        {"ui colour and coordinate format under two-byte keys", make<Config>([](Config& c) {
             // From field 16 on a varint key needs two bytes: 17 * 8 = 136 is 88 01 and 19 * 8 =
             // 152 is 98 01. The body length, 9, has to count both bytes of each key.
             auto& ui = c.payload_variant.emplace<Config::device_ui>();
             ui.screen_rgb_color = 0xFF0000;
             ui.gps_format = 3;
         }),
         "52 09 88 01 80 80 FC 07 98 01 03"},
        {"present node filter at defaults", make<Config>([](Config& c) {
             c.payload_variant.emplace<Config::device_ui>().node_filter.emplace();
         }),
         "52 02 62 00"},
        {"negative hops_away", make<Config>([](Config& c) {
             // The ten bytes of -1 and the key make 11 (0B) for the filter, and two more bytes
             // around it make 13 (0D) for the section.
             c.payload_variant.emplace<Config::device_ui>().node_filter.emplace().hops_away = -1;
         }),
         "52 0D 62 0B 20 FF FF FF FF FF FF FF FF FF 01"},
        {"map home at zero", make<Config>([](Config& c) {
             // Three levels without a single set value. Each level must count the key and length
             // of the one inside it, so the lengths run 0, 2, 4 from the inside out.
             c.payload_variant.emplace<Config::device_ui>().map_data.emplace().home.emplace();
         }),
         "52 04 7A 02 0A 00"},
    });
}

// Stands apart from the table because NaN does not equal itself, so comparing whole records would
// fail even after a correct round trip. The field is written since NaN is not equal to 0 either.
TEST(ConfigWire, NanFloatIsWritten) {
    Config c;
    c.payload_variant.emplace<Config::lora>().frequency_offset =
        std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(to_hex(encode_as(c)), "32 05 35 00 00 C0 7F");
    auto back = decode_as<Config>(hex("32 05 35 00 00 C0 7F"));
    ASSERT_TRUE(back.ok());
    // Checks the decoded float with isnan; std::get would throw if another section had been
    // chosen.
    EXPECT_TRUE(std::isnan(std::get<Config::lora>(back->payload_variant).frequency_offset));
}

// A later section of another kind replaces the earlier one, while the same section again merges:
// single values are overwritten and lists grow. Both wire forms of ignore_incoming, one key per
// element (B8 06) and a packed run (BA 06), append to the same list in input order.
TEST(ConfigWire, DecodingMergesAndSkips) {
    expect_decode_cases<Config>({
        {"zero bytes: no section", "", {}},
        {"the last section wins", "0A 02 08 02 32 02 40 03", with_lora({}, 3)},
        {"two lora bodies merge and join their lists", "32 03 B8 06 01 32 05 40 03 B8 06 02",
         with_lora({1, 2}, 3)},
        {"packed ignore_incoming", "32 06 BA 06 03 01 AC 02", with_lora({1, 300})},
        {"both list forms in input order", "32 09 B8 06 07 BA 06 03 01 AC 02",
         with_lora({7, 1, 300})},
        {"sessionkey with unknown fields inside", "4A 04 08 01 12 00",
         make<Config>([](Config& c) { c.payload_variant.emplace<Config::sessionkey>(); })},
        {"retired numbers of the sections are skipped", "0A 02 18 05",
         make<Config>([](Config& c) { c.payload_variant.emplace<Config::device>(); })},
        {"power field 5", "1A 02 28 01",
         make<Config>([](Config& c) { c.payload_variant.emplace<Config::power>(); })},
        {"network field 2", "22 03 12 01 41",
         make<Config>([](Config& c) { c.payload_variant.emplace<Config::network>(); })},
        {"security field 7", "42 02 38 01",
         make<Config>([](Config& c) { c.payload_variant.emplace<Config::security>(); })},
        {"two node filters merge", "52 08 62 02 10 01 62 02 20 03", make<Config>([](Config& c) {
             // The first filter sets only field 2 and the second only field 4, so finding both
             // shows that the second did not start from an empty record.
             auto& f = c.payload_variant.emplace<Config::device_ui>().node_filter.emplace();
             f.offline_switch = true;
             f.hops_away = 3;
         })},
        {"a bool read from varint 2", "3A 02 08 02", make<Config>([](Config& c) {
             // Any varint other than zero reads as true, so the 2 is not kept.
             c.payload_variant.emplace<Config::bluetooth>().enabled = true;
         })},
        {"an unlisted enumeration number is kept", "32 02 38 63",
         make<Config>([](Config& c) { c.payload_variant.emplace<Config::lora>().region = 99; })},
    });
}

// Tells apart two kinds of bad length. "12 05 08 01" promises five bytes where two remain, a
// buffer underflow. "12 01 08 01" has enough input, but the field runs past its one-byte section.
// In the packed row the run ends after AC, which still asks for another byte, so the value crosses
// the end.
TEST(ConfigWire, DecodeErrorsNameTheirPath) {
    expect_error_cases<Config>({
        {"zoom with the wrong wire type", "52 06 7A 04 0A 02 0A 00",
         "GeoPoint.zoom: Map.home: DeviceUiConfig.map_data: Config.payload_variant: invalid wire "
         "type: "
         "LengthDelimited (expected Varint)"},
        {"address with too few bytes", "22 04 42 02 0D 01",
         "IpV4Config.ip: NetworkConfig.ipv4_config: Config.payload_variant: buffer underflow"},
        {"ignore_incoming as a 32-bit field", "32 06 BD 06 01 00 00 00",
         "LoRaConfig.ignore_incoming: Config.payload_variant: invalid wire type: ThirtyTwoBit "
         "(expected Varint)"},
        {"packed value reaching past its run", "32 06 BA 06 02 01 AC 02",
         "LoRaConfig.ignore_incoming: Config.payload_variant: delimited length exceeded"},
        {"float as a varint", "32 02 30 01",
         "LoRaConfig.frequency_offset: Config.payload_variant: invalid wire type: Varint (expected "
         "ThirtyTwoBit)"},
        {"sessionkey as a varint", "48 00",
         "Config.payload_variant: invalid wire type: Varint (expected LengthDelimited)"},
        {"time zone not UTF-8", "0A 03 5A 01 FF",
         "DeviceConfig.tzdef: Config.payload_variant: invalid string value: data is not UTF-8 "
         "encoded"},
        {"node highlight name not UTF-8", "52 05 6A 03 2A 01 FF",
         "NodeHighlight.node_name: DeviceUiConfig.node_highlight: Config.payload_variant: invalid "
         "string value: "
         "data is not UTF-8 encoded"},
        {"section longer than the input", "12 05 08 01",
         "Config.payload_variant: buffer underflow"},
        {"field running past the section", "12 01 08 01",
         "Config.payload_variant: delimited length exceeded"},
    });
}

// --- channels ---

ChannelSettings named(const char* name) {
    // Sets nothing but the name, so an entry is short to write out: named("A") gives the body 1A
    // 01 41.
    ChannelSettings s;
    s.name = name;
    return s;
}

// Channel settings are an optional record, not a oneof member, but follow the same rule: present
// at defaults is "12 00", absent is nothing.
TEST(ChannelWire, ChannelsEncodeAndDecodeExactly) {
    expect_wire_cases<Channel>({
        {"settings at defaults", make<Channel>([](Channel& c) { c.settings.emplace(); }), "12 00"},
        {"module settings at defaults",
         make<Channel>([](Channel& c) { c.settings.emplace().module_settings.emplace(); }),
         "12 02 3A 00"},
        {"id 1 and the deprecated channel_num", make<Channel>([](Channel& c) {
             // The id is a fixed 32-bit field, so 1 takes four bytes, while channel_num with value
             // 3 is a one-byte varint.
             auto& s = c.settings.emplace();
             s.channel_num = 3;
             s.id = 1;
         }),
         "12 07 08 03 25 01 00 00 00"},
        {"key, name, gateway flags, aead", make<Channel>([](Channel& c) {
             // The flags sit at fields 5, 6 and 8, giving keys 28, 30 and 40. The body is 4 + 3 +
             // 2 + 2 + 2 = 13 bytes, or 0D.
             auto& s = c.settings.emplace();
             s.psk = {0xAA, 0xBB};
             s.name = "a";
             s.uplink_enabled = true;
             s.downlink_enabled = true;
             s.use_aead = true;
         }),
         "12 0D 12 02 AA BB 1A 01 61 28 01 30 01 40 01"},
        {"unlisted role", make<Channel>([](Channel& c) { c.role = 7; }), "18 07"},
        {"negative index", make<Channel>([](Channel& c) { c.index = -1; }),
         "08 FF FF FF FF FF FF FF FF FF 01"},
        {"no settings", make<Channel>([](Channel& c) { c.index = 2; }), "08 02"},
    });
    expect_wire_cases<ChannelSet>({
        {"empty set", {}, ""},
        {"three channels in order with lora", make<ChannelSet>([](ChannelSet& s) {
             // The middle channel is at defaults and still takes its place as 0A 00. Dropping it
             // would move "B" from the third position to the second.
             s.settings = {named("A"), ChannelSettings{}, named("B")};
             s.lora_config.emplace().hop_limit = 3;
         }),
         "0A 03 1A 01 41 0A 00 0A 03 1A 01 42 12 02 40 03"},
    });
}

TEST(ChannelWire, DecodingMergesAndSkips) {
    expect_decode_cases<Channel>({
        {"two module settings merge", "12 08 3A 02 08 0D 3A 02 10 01",
         make<Channel>([](Channel& c) {
             // Precision 13 comes from the first body and the muted flag from the second; both
             // bodies lie within one settings field.
             auto& m = c.settings.emplace().module_settings.emplace();
             m.position_precision = 13;
             m.is_muted = true;
         })},
        {"a key of any length", "12 07 12 05 01 02 03 04 05", make<Channel>([](Channel& c) {
             // Decoding puts no demand on the length of the key: five bytes are kept as they came.
             c.settings.emplace().psk = {1, 2, 3, 4, 5};
         })},
        {"unknown settings field", "12 02 48 01",
         make<Channel>([](Channel& c) { c.settings.emplace(); })},
    });
    expect_decode_cases<ChannelSet>({
        {"two lora fields merge", "12 02 40 03 12 02 48 01", make<ChannelSet>([](ChannelSet& s) {
             // lora_config is a plain optional field here rather than a oneof member, and two
             // occurrences merge in the same way.
             auto& l = s.lora_config.emplace();
             l.hop_limit = 3;
             l.tx_enabled = true;
         })},
    });
}

// The same LoRaConfig error has a different tail here: the path ends in ChannelSet.lora_config,
// where it would pass through Config.payload_variant in a Config. In that row 80 announces another
// byte that never comes, which counts as an invalid varint and not as an underflow.
TEST(ChannelWire, DecodeErrorsNameTheirPath) {
    expect_error_cases<ChannelSet>({
        {"id as a varint", "0A 02 20 01",
         "ChannelSettings.id: ChannelSet.settings: invalid wire type: Varint (expected "
         "ThirtyTwoBit)"},
        {"id short of bytes", "0A 03 25 01 02",
         "ChannelSettings.id: ChannelSet.settings: buffer underflow"},
        {"settings as a varint", "08 01",
         "ChannelSet.settings: invalid wire type: Varint (expected LengthDelimited)"},
        {"muted flag as bytes", "0A 04 3A 02 12 00",
         "ModuleSettings.is_muted: ChannelSettings.module_settings: ChannelSet.settings: invalid "
         "wire type: "
         "LengthDelimited (expected Varint)"},
        {"lora section error", "12 02 18 80",
         "LoRaConfig.bandwidth: ChannelSet.lora_config: invalid varint"},
    });
}

}  // namespace
}  // namespace vantrel::proto
