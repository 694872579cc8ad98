// Frames from the radio: every variant, the notices they carry, a whole configuration download
// and the copies that receivers take.
#include <limits>

#include "proto/from_radio.h"
#include "table_cases.h"

namespace vantrel::proto {
namespace {

using namespace cases;
using FR = FromRadio;

// Builds FromRadio frames as records and checks how they decode, what error text bad bytes give,
// and how clones behave. The frame templates choose a variant by its index and let a lambda fill
// it, so each table row states just the fields that matter. configuration_download strings such
// frames into a numbered sequence, which one test encodes and decodes again and another clones and
// then alters. Frames there depend on their position: one test picks a frame by index and expects
// its id in the bytes.
template <std::size_t I, class F>
FR frame(F&& fill) {
    // emplace constructs the chosen alternative at its defaults and returns a reference to it, so
    // fill writes straight into the frame.
    return make<FR>([&](FR& f) { fill(f.payload_variant.template emplace<I>()); });
}

// For cases where the choice of variant is itself the content: the frame has the alternative set,
// with every field at its default.
template <std::size_t I>
FR frame_at_defaults() {
    return make<FR>([](FR& f) { f.payload_variant.template emplace<I>(); });
}

template <std::size_t I, class F>
FR notification(F&& fill) {
    return frame<FR::clientNotification>(
        [&](ClientNotification& n) { fill(n.payload_variant.template emplace<I>()); });
}

TEST(FromRadioWire, FramesDecode) {
    using CN = ClientNotification;
    // These rows go from bytes to record, so they can use input with repeated fields, unknown
    // fields or mixed packing. A variant that arrives with the value 0 or false still counts as
    // chosen and differs from an empty frame.
    expect_decode_cases<FR>({
        {"empty frame", "", {}},
        {"id only", "08 07", make<FR>([](FR& f) { f.id = 7; })},
        {"config_complete_id", "38 05",
         make<FR>([](FR& f) { f.payload_variant.emplace<FR::config_complete_id>(5u); })},
        {"config_complete_id 0 is chosen", "38 00",
         make<FR>([](FR& f) { f.payload_variant.emplace<FR::config_complete_id>(0u); })},
        {"rebooted false is chosen", "40 00",
         make<FR>([](FR& f) { f.payload_variant.emplace<FR::rebooted>(false); })},
        {"field 20 is skipped", "08 01 A2 01 01 00", make<FR>([](FR& f) { f.id = 1; })},
        {"a later variant replaces the packet", "12 00 52 00", frame_at_defaults<FR::channel>()},
        {"two packets merge", "12 05 0D 01 00 00 00 12 05 15 02 00 00 00",
         frame<FR::packet>([](ZoziPacket& p) {
             // Field 2 comes twice with the same variant, so the second packet adds its "to" to
             // the "from" of the first. In the row before, a different variant arrives and the
             // packet is dropped.
             p.from = 1;
             p.to = 2;
         })},
        {"notification: a different variant replaces", "82 01 06 5A 02 18 01 62 00",
         notification<CN::key_verification_number_request>([](auto&) {})},
        {"notification: the same variant merges", "82 01 0B 5A 05 12 01 61 18 01 5A 02 18 02",
         notification<CN::key_verification_number_inform>([](auto& v) {
             // The first part sets the name "a" and number 1, the second only number 2. Merging
             // keeps the name and lets the later number win.
             v.remote_longname = "a";
             v.security_number = 2;
         })},
        {"notification: inform after an empty variant", "82 01 04 72 00 5A 00",
         notification<CN::key_verification_number_inform>([](auto&) {})},
        {"notification: empty variant after inform", "82 01 04 5A 00 72 00",
         notification<CN::duplicated_public_key>([](auto&) {})},
        {"notification: fields inside an empty variant are skipped", "82 01 04 7A 02 08 01",
         notification<CN::low_entropy_key>([](auto&) {})},
        {"notification: reply_id 0 present, ten-byte nonce",
         "82 01 0F 08 00 5A 0B 08 FF FF FF FF FF FF FF FF FF 01",
         frame<FR::clientNotification>([](CN& n) {
             // The bytes 08 00 carry an explicit 0, which must decode as present and not as
             // absent.
             n.reply_id = 0;
             // The largest 64-bit value needs ten varint bytes: nine hold 7 bits each, 63 in all,
             // and the last 01 holds the top bit.
             n.payload_variant.emplace<CN::key_verification_number_inform>().nonce =
                 std::numeric_limits<std::uint64_t>::max();
         })},
        {"notification: unlisted level kept", "82 01 02 18 07",
         frame<FR::clientNotification>([](CN& n) { n.level = 7; })},
        {"notification: text and time", "82 01 08 15 01 00 00 00 22 01 6D",
         frame<FR::clientNotification>([](CN& n) {
             n.time = 1;
             n.message = "m";
         })},
        {"presets packed and one per key", "9A 01 09 0A 07 0A 03 00 03 06 08 04",
         frame<FR::region_presets>([](LoRaRegionPresetMap& m) {
             // One list arrives in two forms: 0A 03 00 03 06 is a packed run of three, 08 04 a
             // single value with its own key. The decoder must accept both and append in the order
             // of arrival, giving 0, 3, 6, 4.
             m.groups.emplace_back().presets = {0, 3, 6, 4};
         })},
        {"groups and region groups keep their order",
         "9A 01 16 0A 02 10 01 0A 02 18 01 12 02 08 03 12 02 10 01 12 04 08 01 10 01",
         frame<FR::region_presets>([](LoRaRegionPresetMap& m) {
             // Each 0A element adds a new group and each 12 element a new region group. Repeated
             // messages are appended, unlike the single variant above, which merges.
             m.groups.emplace_back().default_preset = 1;
             m.groups.emplace_back().licensed_only = true;
             m.region_groups.emplace_back().region = 3;
             m.region_groups.emplace_back().group_index = 1;
             auto& both = m.region_groups.emplace_back();
             both.region = 1;
             both.group_index = 1;
         })},
        {"palette without regions", "B2 01 00", frame_at_defaults<FR::display_palette>()},
        {"palette regions in order", "B2 01 0C 08 05 32 02 08 01 32 00 32 02 10 02",
         frame<FR::display_palette>([](DisplayPalette& p) {
             p.signature = 5;
             p.regions.emplace_back().x = 1;
             // The bytes 32 00 hold no fields but still add a region. Dropping it would move the
             // third region to the second place.
             p.regions.emplace_back();
             p.regions.emplace_back().y = 2;
         })},
        {"unlisted lock state kept", "92 01 02 08 09",
         frame<FR::lockdown_status>([](LockdownStatus& s) { s.state = 9; })},
        {"empty chunk at the end of a display frame", "AA 01 04 28 0A 30 0A",
         frame<FR::display_frame>([](DisplayFrame& d) {
             // Offset equals total size and no data field is sent, so the data stays empty.
             d.offset = 10;
             d.total_size = 10;
         })},
        {"log record with an unlisted level", "32 0A 0A 01 6C 15 02 00 00 00 20 07",
         frame<FR::log_record>([](LogRecord& r) {
             r.message = "l";
             r.time = 2;
             r.level = 7;
         })},
        {"queue status with a negative result", "5A 0D 08 FF FF FF FF FF FF FF FF FF 01 10 05",
         frame<FR::queueStatus>([](QueueStatus& q) {
             // A negative 32-bit number is sent sign-extended to 64 bits, hence nine FF bytes and
             // a 01 for -1.
             q.res = -1;
             q.free = 5;
         })},
        {"file info", "7A 05 0A 01 61 10 09", frame<FR::fileInfo>([](FileInfo& f) {
             f.file_name = "a";
             f.size_bytes = 9;
         })},
        {"metadata with a display at defaults", "6A 0A 0A 05 61 62 63 64 65 82 01 00",
         frame<FR::metadata>([](DeviceMetadata& m) {
             m.firmware_version = "abcde";
             // The display is present though its length is 0, so it has to be emplaced here for
             // the records to compare equal.
             m.display.emplace();
         })},
        {"device UI settings at defaults", "8A 01 00", frame_at_defaults<FR::deviceuiConfig>()},
        {"MQTT proxy message with an empty text", "72 05 0A 01 74 1A 00",
         frame<FR::mqttClientProxyMessage>([](MqttClientProxyMessage& m) {
             m.topic = "t";
             // The bytes 1A 00 select the text variant with an empty string; without this line the
             // expected message would have no variant chosen.
             m.payload_variant.emplace<MqttClientProxyMessage::text>();
         })},
        {"xmodem", "62 02 08 06", frame<FR::xmodemPacket>([](XModem& x) { x.control = 6; })},
    });
}

TEST(FromRadioWire, DecodeErrorsNameTheirPath) {
    // Each message must lead from the innermost field out to FromRadio. The kind of shortage
    // matters as well: a length with too few bytes behind it gives "buffer underflow", an
    // unfinished varint at the end gives "invalid varint", and a packed varint that runs on past
    // its own run gives "delimited length exceeded". In that last row the run is 00 80, and the 80
    // continues into an 01 that lies outside it.
    expect_error_cases<FR>({
        {"wire type 6", "0E", "invalid wire type value: 6"},
        {"id as bytes", "0A 00",
         "FromRadio.id: invalid wire type: LengthDelimited (expected Varint)"},
        {"payload longer than the frame", "12 04 22 02 12 05",
         "Data.payload: ZoziPacket.payload_variant: FromRadio.payload_variant: buffer underflow"},
        {"topic not UTF-8", "72 03 0A 01 FF",
         "MqttClientProxyMessage.topic: FromRadio.payload_variant: invalid string value: data is "
         "not UTF-8 encoded"},
        {"preset as a 64-bit field", "9A 01 0B 0A 09 09 00 00 00 00 00 00 00 00",
         "LoRaPresetGroup.presets: LoRaRegionPresetMap.groups: FromRadio.payload_variant: invalid "
         "wire type: "
         "SixtyFourBit (expected Varint)"},
        {"packed preset reaching past its run", "9A 01 07 0A 05 0A 02 00 80 01",
         "LoRaPresetGroup.presets: LoRaRegionPresetMap.groups: FromRadio.payload_variant: "
         "delimited length exceeded"},
        {"group index as a 32-bit field", "9A 01 04 12 02 15 00",
         "LoRaRegionPresets.group_index: LoRaRegionPresetMap.region_groups: "
         "FromRadio.payload_variant: invalid wire "
         "type: ThirtyTwoBit (expected Varint)"},
        {"log time as a varint", "32 02 10 00",
         "LogRecord.time: FromRadio.payload_variant: invalid wire type: Varint (expected "
         "ThirtyTwoBit)"},
        {"log time short of bytes", "32 03 15 01 02",
         "LogRecord.time: FromRadio.payload_variant: buffer underflow"},
        {"log message not UTF-8", "32 03 0A 01 FF",
         "LogRecord.message: FromRadio.payload_variant: invalid string value: data is not UTF-8 "
         "encoded"},
        {"is_sender as bytes", "82 01 04 6A 02 1A 00",
         "KeyVerificationFinal.is_sender: ClientNotification.payload_variant: "
         "FromRadio.payload_variant: invalid "
         "wire type: LengthDelimited (expected Varint)"},
        {"truncated varint inside an empty variant", "82 01 03 7A 01 08",
         "ClientNotification.payload_variant: FromRadio.payload_variant: invalid varint"},
        {"metadata flag as a 32-bit field", "6A 02 5D 00",
         "DeviceMetadata.has_pkc: FromRadio.payload_variant: invalid wire type: ThirtyTwoBit "
         "(expected Varint)"},
        {"display info flag as bytes", "6A 05 82 01 02 2A 00",
         "DisplayInfo.has_touch: DeviceMetadata.display: FromRadio.payload_variant: invalid wire "
         "type: "
         "LengthDelimited (expected Varint)"},
        {"palette region cut short", "B2 01 04 32 02 08 80",
         "ColorRegion.x: DisplayPalette.regions: FromRadio.payload_variant: invalid varint"},
        {"frame data longer than the input", "AA 01 02 3A 05",
         "DisplayFrame.data: FromRadio.payload_variant: buffer underflow"},
        {"lock reason not UTF-8", "92 01 03 12 01 FF",
         "LockdownStatus.lock_reason: FromRadio.payload_variant: invalid string value: data is not "
         "UTF-8 encoded"},
        {"device UI version cut short", "8A 01 02 08 80",
         "DeviceUiConfig.version: FromRadio.payload_variant: invalid varint"},
        {"file name not UTF-8", "7A 03 0A 01 FF",
         "FileInfo.file_name: FromRadio.payload_variant: invalid string value: data is not UTF-8 "
         "encoded"},
        {"queue id as bytes", "5A 02 22 00",
         "QueueStatus.zozi_packet_id: FromRadio.payload_variant: invalid wire type: "
         "LengthDelimited (expected Varint)"},
    });
}

// The frames a radio sends for a configuration request, built as records.
std::vector<FR> configuration_download() {
    std::vector<FR> frames;
    // Ids start at 1, so a frame's id is its index plus one.
    std::uint32_t id = 1;
    // Takes the frame by value so that it can be numbered and then moved into the list. The calls
    // below must keep their order, because it decides the ids.
    auto add = [&](FR f) {
        f.id = id++;
        frames.push_back(std::move(f));
    };
    add(frame<FR::my_info>([](MyNodeInfo& m) {
        // The same number as the first entry of the node loop below, and nodedb_count matches the
        // two nodes sent there.
        m.my_node_num = 0x1234abcd;
        m.reboot_count = 3;
        m.device_id = {1, 2, 3};
        m.pio_env = "env";
        m.nodedb_count = 2;
    }));
    for (std::uint32_t num : {0x1234abcdu, 0x55667788u}) {
        add(frame<FR::node_info>([&](NodeInfo& n) {
            n.num = num;
            auto& user = n.user.emplace();
            user.long_name = "Node " + std::to_string(num);
            user.short_name = "N";
            // Parentheses matter: this is 32 bytes of value 7, while braces would give a list of
            // two bytes.
            user.public_key = Bytes(32, 7);
            n.snr = 6.25f;
            n.hops_away = 0;
            n.device_metrics.emplace().battery_level = 90;
        }));
    }
    add(frame<FR::config>([](Config& c) { c.payload_variant.emplace<Config::device>().role = 2; }));
    add(frame<FR::config>(
        [](Config& c) { c.payload_variant.emplace<Config::position>().gps_mode = 1; }));
    add(frame<FR::config>(
        [](Config& c) { c.payload_variant.emplace<Config::power>().ls_secs = 300; }));
    add(frame<FR::config>([](Config& c) {
        auto& n = c.payload_variant.emplace<Config::network>();
        n.wifi_ssid = "home";
        n.wifi_psk = "secret";
        n.ipv4_config.emplace().ip = 0x0A00A8C0;
    }));
    add(frame<FR::config>(
        [](Config& c) { c.payload_variant.emplace<Config::display>().screen_on_secs = 60; }));
    add(frame<FR::config>([](Config& c) {
        auto& l = c.payload_variant.emplace<Config::lora>();
        l.use_preset = true;
        l.region = 3;
        l.hop_limit = 3;
        l.tx_enabled = true;
        // A repeated field with content; the copy test later appends to this list in a clone.
        l.ignore_incoming = {9, 10};
    }));
    add(frame<FR::config>(
        [](Config& c) { c.payload_variant.emplace<Config::bluetooth>().enabled = true; }));
    add(frame<FR::config>([](Config& c) {
        auto& s = c.payload_variant.emplace<Config::security>();
        s.public_key = Bytes(32, 1);
        s.private_key = Bytes(32, 2);
        // The outer braces make a list with a single key of 32 bytes.
        s.admin_key = {Bytes(32, 3)};
    }));
    add(frame<FR::deviceuiConfig>([](DeviceUIConfig& ui) {
        ui.screen_brightness = 200;
        ui.pin_code = 1234;
    }));
    // Adds 17 module frames with ids 13 to 29. Filler is given 0 to 16 and writes through the type
    // description of ModuleConfig, so the contents are not spelled out field by field here.
    for (std::size_t section = 1; section <= 17; ++section) {
        add(make<FR>([&](FR& f) {
            Filler filler{section - 1};
            filler.fill(info_of<ModuleConfig>(), &f.payload_variant.emplace<FR::moduleConfig>());
        }));
    }
    for (int index = 0; index < 8; ++index) {
        add(frame<FR::channel>([&](Channel& c) {
            c.index = index;
            // Index 0 gets role 1, indexes 1 and 2 get role 2, and 3 to 7 get role 0.
            c.role = index == 0 ? 1 : index < 3 ? 2 : 0;
            // Channels with role 0 carry no settings at all, so the sequence also covers a channel
            // whose optional part is absent. Code that reads settings must check for them first.
            if (c.role != 0) {
                auto& s = c.settings.emplace();
                s.name = "ch" + std::to_string(index);
                // The key bytes repeat the index, which makes channel 2 easy to spot in the
                // encoding as sixteen 02 bytes.
                s.psk = Bytes(16, static_cast<std::uint8_t>(index));
                s.module_settings.emplace().position_precision = 13;
            }
        }));
    }
    add(frame<FR::metadata>([](DeviceMetadata& m) {
        m.firmware_version = "2.8.1";
        m.hasWifi = true;
        m.hw_model = 43;
        m.display.emplace().width = 128;
    }));
    // Closes the sequence. The 42 is the value of the variant; the frame's own id is 39.
    add(make<FR>([](FR& f) { f.payload_variant.emplace<FR::config_complete_id>(42u); }));
    return frames;
}

// A round trip over all the frames: each must decode to a record equal to the one it was encoded
// from.
TEST(FromRadioWire, ConfigurationDownloadDecodes) {
    auto frames = configuration_download();
    // 1 for my_info, 2 nodes, 8 config sections, 1 for the device UI, 17 modules, 8 channels, 1
    // for metadata and 1 for completion make 39. The check is fatal, which also protects the
    // access to frames[31] below.
    ASSERT_EQ(frames.size(), 39u);
    for (const auto& original : frames) {
        // Adds the frame id to any failure message, as the loop otherwise gives no hint which
        // frame failed.
        SCOPED_TRACE(original.id);
        Bytes bytes = encode_as(original);
        auto decoded = decode_from_radio(bytes);
        ASSERT_TRUE(decoded.ok()) << decoded.error().text();
        EXPECT_TRUE(*decoded == original) << to_hex(encode_as(*decoded));
    }
    // One frame spelled out: a secondary channel slot.
    EXPECT_EQ(to_hex(encode_as(frames[31])),
              "08 20 52 21 08 02 12 1B 12 10 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 1A 03 "
              "63 68 32 3A 02 "
              "08 0D 18 02");
}

// Clones each frame, alters the clone where it holds strings, byte arrays or lists, and expects
// the source to encode to the same bytes as before. A clone that shared storage with its source
// would fail here.
TEST(FromRadioCopy, ChangingACopyLeavesTheSourceAlone) {
    for (const auto& source : configuration_download()) {
        SCOPED_TRACE(source.id);
        // Taken before cloning, so it would also reveal a change made to the source by the cloning
        // itself.
        const Bytes before = encode_as(source);
        FR copy = clone_from_radio(source);
        EXPECT_TRUE(copy == source);
        // get_if yields null for any other variant, so each branch runs just for its own kind of
        // frame. The user can be dereferenced unchecked because both node frames in the download
        // set one.
        if (auto* n = std::get_if<FR::node_info>(&copy.payload_variant)) {
            n->user->long_name += "!";
            // Flips every bit of the first byte, 07 to F8, so the value is sure to differ. The key
            // has 32 bytes, so index 0 exists.
            n->user->public_key[0] ^= 0xFF;
        } else if (auto* c = std::get_if<FR::channel>(&copy.payload_variant); c && c->settings) {
            // Growing the array may move it to new storage. Channels without settings do not get
            // here, as the condition tests for them.
            c->settings->psk.push_back(9);
        } else if (auto* cfg = std::get_if<FR::config>(&copy.payload_variant)) {
            // Of the config sections, only security and lora are altered inside; for the others
            // the id below is the sole change.
            if (auto* s = std::get_if<Config::security>(&cfg->payload_variant))
                s->private_key.clear();
            if (auto* l = std::get_if<Config::lora>(&cfg->payload_variant))
                l->ignore_incoming.push_back(1);
        }
        // Gives every clone at least one difference from its source, including the frames that no
        // branch above touches.
        copy.id += 1000;
        EXPECT_EQ(encode_as(source), before);
    }
    // The download has no frame without a variant, so that case is covered separately. Index 0 of
    // the variant means that nothing is chosen, and the clone must keep it so.
    FR nothing;
    nothing.id = 9;
    FR copy = clone_from_radio(nothing);
    EXPECT_EQ(copy.id, 9u);
    EXPECT_EQ(copy.payload_variant.index(), 0u);
}

// Does the same for a packet on its own through clone_zozi_packet, with byte arrays both in the
// packet and in its decoded data.
TEST(FromRadioCopy, PacketCopyDuplicatesItsBytes) {
    ZoziPacket packet;
    packet.from = 1;
    packet.rx_time = 0;
    packet.public_key = {1, 2};
    auto& data = packet.payload_variant.emplace<ZoziPacket::decoded>();
    data.payload = {3, 4};
    data.xeddsa_signature = {5};
    ZoziPacket copy = clone_zozi_packet(packet);
    // Compared before the clone is altered, so this covers the fields not looked at again below,
    // such as the signature.
    EXPECT_TRUE(copy == packet);
    // Writes into the existing array without resizing it. If both packets used the same storage,
    // the source would now begin with 9.
    std::get<ZoziPacket::decoded>(copy.payload_variant).payload[0] = 9;
    copy.public_key.clear();
    // The source must still hold 3, 4 and 1, 2 after the clone's payload was overwritten and its
    // key emptied.
    EXPECT_EQ(std::get<ZoziPacket::decoded>(packet.payload_variant).payload, (Bytes{3, 4}));
    EXPECT_EQ(packet.public_key, (Bytes{1, 2}));
}

}  // namespace
}  // namespace vantrel::proto
