// Administration messages with their passkey, the records of their variants and the sensor
// settings, on the wire.
#include <limits>

#include "proto/codec.h"
#include "table_cases.h"

namespace vantrel::proto {
namespace {

using namespace cases;
using AM = AdminMessage;

// Emplaces by index because alternatives such as get_channel_response and set_channel hold the
// same record type, so choosing by type would be ambiguous. It suits the bool, number and string
// variants; record variants go through record() or at_defaults().
template <std::size_t I, class V>
AM variant(V value) {
    return make<AM>([&](AM& m) { m.payload_variant.template emplace<I>(std::move(value)); });
}

// Hands `fill` the record just emplaced, so a case starts from defaults and sets what it needs.
// The variant stays chosen even if nothing set in it reaches the wire: the ham case with frequency
// -0.0 still gives "92 01 00".
template <std::size_t I, class F>
AM record(F&& fill) {
    return make<AM>([&](AM& m) { fill(m.payload_variant.template emplace<I>()); });
}

// Chooses a record variant and leaves its record untouched. That is not the same as choosing none:
// at_defaults<AM::set_owner>() is written as a key with length 0, "82 02 00", while a plain {} is
// written as no bytes.
template <std::size_t I>
AM at_defaults() {
    return make<AM>([](AM& m) { m.payload_variant.template emplace<I>(); });
}

// Takes a plain function pointer, so the lambdas passed here cannot capture anything. The
// sensor_config variant has field number 103, which is why the bytes of these cases begin with BA
// 06 and then the length of the whole SensorConfig.
AM sensors(void (*fill)(SensorConfig&)) {
    return record<AM::sensor_config>(fill);
}

// Kept as hex text because the firmware case uses it twice: hex() turns it into the value of
// ota_hash, and the same text is appended to the expected bytes. It must stay 32 bytes long to
// match the length byte 20 (hex) written out there.
const std::string kDigest =
    "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F "
    "20";

// Expected bytes can be checked by hand: a key is the field number times 8 plus the wire type, as
// a varint. For set_time_only that is 43 * 8 + 5 = 349, written DD 02, followed by four bytes with
// the lowest first. A negative int32 is sign-extended to 64 bits, so -1 takes ten varint bytes.
TEST(AdminWire, MessagesEncodeAndDecodeExactly) {
    // A row holds a name, the message and its exact bytes. A chosen variant is written even at
    // zero, false or empty, since its presence is the information: "18 00" is a request holding
    // false, whereas the first row has no variant and no bytes.
    expect_wire_cases<AM>({
        {"nothing", {}, ""},
        {"owner request false", variant<AM::get_owner_request>(false), "18 00"},
        {"owner request true", variant<AM::get_owner_request>(true), "18 01"},
        {"channel request 0", variant<AM::get_channel_request>(0u), "08 00"},
        {"time 0", variant<AM::set_time_only>(0u), "DD 02 00 00 00 00"},
        {"time", variant<AM::set_time_only>(0x65000000u), "DD 02 00 00 00 65"},
        {"negative reboot_seconds", variant<AM::reboot_seconds>(-1),
         "88 06 FF FF FF FF FF FF FF FF FF 01"},
        {"shutdown_seconds", variant<AM::shutdown_seconds>(5), "90 06 05"},
        {"factory reset", variant<AM::factory_reset_device>(1), "F0 05 01"},
        {"config request", variant<AM::get_config_request>(8), "28 08"},
        {"unlisted config request", variant<AM::get_config_request>(-1),
         "28 FF FF FF FF FF FF FF FF FF 01"},
        {"module config request", variant<AM::get_module_config_request>(16), "38 10"},
        {"backup location", variant<AM::restore_preferences>(1), "C8 01 01"},
        {"empty ringtone", variant<AM::get_ringtone_response>(std::string()), "7A 00"},
        {"empty canned messages", variant<AM::set_canned_message_module_messages>(std::string()),
         "A2 02 00"},
        {"delete file", variant<AM::delete_file_request>(std::string("/a")), "B2 01 02 2F 61"},
        {"display mirror off", variant<AM::set_display_mirror>(false), "98 03 00"},
        {"ignored node", variant<AM::remove_ignored_node>(0x12345678u), "80 03 F8 AC D1 91 01"},
        {"channel response at defaults", at_defaults<AM::get_channel_response>(), "12 00"},
        {"set_channel, same record type", at_defaults<AM::set_channel>(), "8A 02 00"},
        {"config without a section", at_defaults<AM::get_config_response>(), "32 00"},
        {"sessionkey inside get_config_response", record<AM::get_config_response>([](Config& c) {
             // The chosen section has to survive two levels although it has no content: 4A 00 is
             // section 9 with length 0, and the 2 in front of it is the length of the Config
             // around it.
             c.payload_variant.emplace<Config::sessionkey>();
         }),
         "32 02 4A 00"},
        {"set_config security", record<AM::set_config>([](Config& c) {
             // Lengths nest from the inside out: the one-byte key takes 3 bytes with its own key
             // and length (12 01 09), the section adds two more (42 03), so the Config is 5 bytes
             // long.
             c.payload_variant.emplace<Config::security>().private_key = {9};
         }),
         "92 02 05 42 03 12 01 09"},
        {"empty set_module_config", at_defaults<AM::set_module_config>(), "9A 02 00"},
        {"owner at defaults", at_defaults<AM::set_owner>(), "82 02 00"},
        {"owner response", record<AM::get_owner_response>([](User& u) { u.short_name = "ab"; }),
         "22 04 1A 02 61 62"},
        {"fixed position at defaults", at_defaults<AM::set_fixed_position>(), "CA 02 00"},
        {"contact at defaults", at_defaults<AM::add_contact>(), "92 04 00"},
        {"UI answer and store, same record type", at_defaults<AM::get_ui_config_response>(),
         "EA 02 00"},
        {"store UI config",
         record<AM::store_ui_config>([](DeviceUIConfig& ui) { ui.pin_code = 1234; }),
         "F2 02 03 30 D2 09"},
        {"passkey alone", make<AM>([](AM& m) {
             // The passkey lies outside the oneof, so it can be sent without any variant. Its key
             // is 101 * 8 + 2 = 810, written AA 06.
             m.session_passkey = {0xAB, 0xCD};
         }),
         "AA 06 02 AB CD"},
        {"passkey after lockdown_auth", make<AM>([](AM& m) {
             // lockdown_auth is field 104 and the passkey is field 101, yet the variant comes
             // first. The whole oneof is written at the place of its lowest member, not at the
             // number of the chosen one, so sorting the output by field number would break this
             // case.
             m.payload_variant.emplace<AM::lockdown_auth>().lock_now = true;
             m.session_passkey = {0xAB, 0xCD};
         }),
         "C2 06 02 20 01 AA 06 02 AB CD"},
        {"passkey after ota_request", make<AM>([](AM& m) {
             // The same order one number above the passkey: ota_request is field 102 and is still
             // written before field 101.
             m.payload_variant.emplace<AM::ota_request>().reboot_ota_mode = 1;
             m.session_passkey = {1};
         }),
         "B2 06 02 08 01 AA 06 01 01"},
        {"passkey after a low variant", make<AM>([](AM& m) {
             // Here both orders agree, because field 3 is below 101 anyway. Together with the two
             // cases above it shows that the passkey's place does not depend on which variant is
             // chosen.
             m.payload_variant.emplace<AM::get_owner_request>(true);
             m.session_passkey = {1};
         }),
         "18 01 AA 06 01 01"},
        {"firmware update request", record<AM::ota_request>([](AM::OTAEvent& e) {
             // The length 24 (hex) is 36: two bytes for the mode, two for the key and length of
             // the hash, and 32 for the hash itself.
             e.reboot_ota_mode = 2;
             e.ota_hash = hex(kDigest);
         }),
         "B2 06 24 08 02 12 20 " + kDigest},
        {"lockdown unlock", record<AM::lockdown_auth>([](LockdownAuth& a) {
             // lock_now stays false and is left out, so the keys go from 18 (field 3) straight to
             // 28 (field 5). Plain fields inside a record vanish at their default, unlike the
             // variant that holds the record.
             a.passphrase = {0x70, 0x77};
             a.boots_remaining = 3;
             a.valid_until_epoch = 1;
             a.max_session_seconds = 60;
             a.disable = true;
         }),
         "C2 06 0C 0A 02 70 77 10 03 18 01 28 3C 30 01"},
        {"metadata with five characters",
         record<AM::get_device_metadata_response>(
             [](DeviceMetadata& m) { m.firmware_version = "2.8.1"; }),
         "6A 07 0A 05 32 2E 38 2E 31"},
        {"metadata flags", record<AM::get_device_metadata_response>([](DeviceMetadata& m) {
             // Fields 4 and 14 are written, and nothing marks the defaults between them. Key 70 is
             // 14 * 8, still below 128 and so a single byte; the display case below needs two
             // bytes for field 16.
             m.hasWifi = true;
             m.has_xeddsa = true;
         }),
         "6A 04 20 01 70 01"},
        {"metadata display at defaults",
         record<AM::get_device_metadata_response>([](DeviceMetadata& m) { m.display.emplace(); }),
         "6A 03 82 01 00"},
        {"metadata negative role",
         record<AM::get_device_metadata_response>([](DeviceMetadata& m) { m.role = -1; }),
         "6A 0B 38 FF FF FF FF FF FF FF FF FF 01"},
        {"ethernet present, status absent",
         record<AM::get_device_connection_status_response>(
             [](DeviceConnectionStatus& s) { s.ethernet.emplace(); }),
         "8A 01 02 12 00"},
        {"wifi address",
         record<AM::get_device_connection_status_response>([](DeviceConnectionStatus& s) {
             // Both emplace() calls are needed, since wifi and its status are optional records of
             // their own. The address is a fixed 32-bit number written lowest byte first, so
             // 0x0100A8C0 appears as C0 A8 00 01.
             s.wifi.emplace().status.emplace().ip_address = 0x0100A8C0;
         }),
         "8A 01 09 0A 07 0A 05 0D C0 A8 00 01"},
        {"bluetooth and serial status",
         record<AM::get_device_connection_status_response>([](DeviceConnectionStatus& s) {
             // 123456 splits into 7-bit groups from the low end: 0x40, 0x44 and 7. All but the
             // last get the top bit set, which gives C0 C4 07. The serial record follows because
             // its number, 4, is above bluetooth's 3, whatever order they are filled in.
             auto& b = s.bluetooth.emplace();
             b.pin = 123456;
             b.is_connected = true;
             s.serial.emplace().baud = 115200;
         }),
         "8A 01 0E 1A 06 08 C0 C4 07 18 01 22 04 08 80 84 07"},
        {"ham frequency", record<AM::set_ham_mode>([](HamParameters& h) {
             // The float goes out as its four raw bytes, lowest first: 869.525f is 0x4459619A,
             // hence 9A 61 59 44 behind key 1D (field 3, 32-bit).
             h.call_sign = "K1";
             h.frequency = 869.525f;
         }),
         "92 01 09 0A 02 4B 31 1D 9A 61 59 44"},
        {"ham negative zero frequency left out",
         record<AM::set_ham_mode>([](HamParameters& h) { h.frequency = -0.0f; }), "92 01 00"},
        {"no remote pins", at_defaults<AM::get_node_remote_hardware_pins_response>(), "A2 01 00"},
        {"two remote pins in order",
         record<AM::get_node_remote_hardware_pins_response>([](NodeRemoteHardwarePinsResponse& r) {
             // `first` is filled before the second emplace_back because a growing vector may move
             // its elements and leave the reference dangling. The second element stays at defaults
             // and is still written as 0A 00; dropping it would change the length of the list.
             auto& first = r.node_remote_hardware_pins.emplace_back();
             first.node_num = 1;
             first.pin.emplace().gpio_pin = 2;
             r.node_remote_hardware_pins.emplace_back();
         }),
         "A2 01 0A 0A 06 08 01 12 02 08 02 0A 00"},
        {"input event", record<AM::send_input_event>([](AM::InputEvent& e) {
             // Only the two fields that are set appear, keys 08 (field 1) and 20 (field 4); what
             // lies between them is zero and left out.
             e.event_code = 5;
             e.touch_y = 7;
         }),
         "DA 01 04 08 05 20 07"},
        {"security number 0 present",
         record<AM::key_verification>([](KeyVerificationAdmin& k) { k.security_number = 0; }),
         "9A 04 02 20 00"},
        {"nonce with bit 63", record<AM::key_verification>([](KeyVerificationAdmin& k) {
             // The largest varint shape for an unsigned value: nine groups of seven bits cover
             // bits 0 to 62, all zero here, and bit 63 lands alone in a tenth byte. The body is 2
             // + 1 + 10 = 13 bytes, or 0D.
             k.message_type = 1;
             k.nonce = 1ull << 63;
         }),
         "9A 04 0D 08 01 18 80 80 80 80 80 80 80 80 80 01"},
        {"empty sensor config", at_defaults<AM::sensor_config>(), "BA 06 00"},
        {"one sensor field present and false",
         sensors([](SensorConfig& s) { s.scd4x_config.emplace().set_asc = false; }),
         "BA 06 04 0A 02 08 00"},
        {"sensor record with nothing present",
         sensors([](SensorConfig& s) { s.shtxx_config.emplace(); }), "BA 06 02 22 00"},
        {"present zero",
         sensors([](SensorConfig& s) { s.shtxx_config.emplace().set_accuracy = 0; }),
         "BA 06 04 22 02 08 00"},
        {"present float",
         sensors([](SensorConfig& s) { s.sen5x_config.emplace().set_temperature = 25.0f; }),
         "BA 06 07 12 05 0D 00 00 C8 41"},
        {"present float zero",
         sensors([](SensorConfig& s) { s.scd30_config.emplace().set_temperature = 0.0f; }),
         "BA 06 07 1A 05 1D 00 00 00 00"},
        {"every sensor in order", sensors([](SensorConfig& s) {
             // One field per sensor, so each sensor record takes four bytes and the total is 7 * 4
             // = 28, or 1C. The records come out by field number, 0A to 3A, which is also the
             // order they are set in here.
             s.scd4x_config.emplace().set_power_mode = true;
             s.sen5x_config.emplace().start_fan_cleaning = true;
             s.scd30_config.emplace().soft_reset = true;
             s.shtxx_config.emplace().set_accuracy = 2;
             s.ds248x_config.emplace().main_temperature_channel = 7;
             s.sen6x_config.emplace().factory_reset = true;
             s.as3935_config.emplace().set_tuning_cap_pf = 96;
         }),
         "BA 06 1C 0A 02 38 01 12 02 18 01 1A 02 30 01 22 02 08 02 2A 02 08 07 32 02 40 01 3A 02 "
         "08 60"},
    });
}

// Input that is valid but often not what our encoder writes: repeated fields, unknown numbers, a
// bool sent as 2, a passkey ahead of the variant. The expected record states the rule, so these
// rows run from bytes to message.
TEST(AdminWire, DecodingMergesReplacesAndSkips) {
    // What a repeated variant does depends on its number, not on its type. The same number again
    // merges into the record already there; another number discards it, even when both hold the
    // same record type, as with fields 2 and 33.
    expect_decode_cases<AM>({
        {"field 9 is skipped", "48 01", {}},
        {"an unknown field keeps the variant", "18 01 48 01", variant<AM::get_owner_request>(true)},
        {"numbers 28 and 105 are skipped", "E0 01 01 C8 06 01 18 01",
         variant<AM::get_owner_request>(true)},
        {"the last variant wins", "18 01 28 05", variant<AM::get_config_request>(5)},
        {"a bool from varint 2", "18 02", variant<AM::get_owner_request>(true)},
        {"an unlisted config type is kept", "28 FF FF FF FF FF FF FF FF FF 01",
         variant<AM::get_config_request>(-1)},
        {"two channel responses merge", "12 04 08 01 18 01 12 02 08 02",
         record<AM::get_channel_response>([](Channel& c) {
             // The second body carries only the index, so it overwrites 1 with 2, while the role
             // from the first body stays.
             c.index = 2;
             c.role = 1;
         })},
        {"same record type, other variant, replaces", "12 02 08 01 8A 02 00",
         at_defaults<AM::set_channel>()},
        {"the second passkey wins", "AA 06 01 01 AA 06 01 02",
         make<AM>([](AM& m) { m.session_passkey = {2}; })},
        {"a passkey before the variant", "AA 06 01 07 18 01", make<AM>([](AM& m) {
             // The order of fields on the wire leaves no trace in the message: the passkey is a
             // member of its own, and choosing a variant later does not clear it.
             m.session_passkey = {7};
             m.payload_variant.emplace<AM::get_owner_request>(true);
         })},
        {"metadata fields 13 and 15 are dropped", "6A 04 68 01 78 01",
         at_defaults<AM::get_device_metadata_response>()},
        {"a status present twice merges", "8A 01 0D 0A 0B 0A 02 10 01 0A 05 0D 01 00 00 00",
         record<AM::get_device_connection_status_response>([](DeviceConnectionStatus& s) {
             // Merging reaches down through the optional records. The second status holds just an
             // address, so is_connected from the first must remain; a decoder that emplaced the
             // record afresh on every occurrence would lose it.
             auto& st = s.wifi.emplace().status.emplace();
             st.is_connected = true;
             st.ip_address = 1;
         })},
        {"sessionkey with content", "32 04 4A 02 08 01",
         record<AM::get_config_response>(
             [](Config& c) { c.payload_variant.emplace<Config::sessionkey>(); })},
        {"a sensor record twice merges", "BA 06 08 32 02 20 01 32 02 40 01",
         sensors([](SensorConfig& s) {
             // Field 6 arrives twice with one flag each, 20 01 (field 4) and 40 01 (field 8), and
             // both flags end up in a single record.
             auto& r = s.sen6x_config.emplace();
             r.set_asc = true;
             r.factory_reset = true;
         })},
        {"unknown sensor fields are skipped", "BA 06 06 32 02 48 01 40 01",
         sensors([](SensorConfig& s) { s.sen6x_config.emplace(); })},
    });
}

// The error path is read from the inside out: the failing field first, then the fields around it,
// up to AdminMessage. Every variant appears as payload_variant, so the path does not tell which
// one failed. Names are those of the schema, hence OtaEvent where the C++ type is OTAEvent.
TEST(AdminWire, DecodeErrorsNameTheirPath) {
    // The wire type is checked before the value is read: the ds248x row has key 0D and no bytes
    // after it, yet reports the type. A cut varint gives "invalid varint", a cut fixed value or
    // body "buffer underflow", and a field crossing the end of its record "delimited length
    // exceeded". Field 0 belongs to no field and so has no path.
    expect_error_cases<AM>({
        {"bool variant as bytes", "1A 00",
         "AdminMessage.payload_variant: invalid wire type: LengthDelimited (expected Varint)"},
        {"time short of bytes", "DD 02 01 02", "AdminMessage.payload_variant: buffer underflow"},
        {"time as a varint", "D8 02 01",
         "AdminMessage.payload_variant: invalid wire type: Varint (expected ThirtyTwoBit)"},
        {"record variant as a varint", "30 00",
         "AdminMessage.payload_variant: invalid wire type: Varint (expected LengthDelimited)"},
        {"passkey as a varint", "A8 06 01",
         "AdminMessage.session_passkey: invalid wire type: Varint (expected LengthDelimited)"},
        {"passkey longer than the input", "AA 06 05 01",
         "AdminMessage.session_passkey: buffer underflow"},
        {"ringtone not UTF-8", "7A 01 FF",
         "AdminMessage.payload_variant: invalid string value: data is not UTF-8 encoded"},
        {"reboot seconds cut short", "88 06 FF", "AdminMessage.payload_variant: invalid varint"},
        {"ota hash as a varint", "B2 06 02 10 00",
         "OtaEvent.ota_hash: AdminMessage.payload_variant: invalid wire type: Varint (expected "
         "LengthDelimited)"},
        {"ethernet address short of bytes", "8A 01 06 12 04 0A 02 0D 01",
         "NetworkConnectionStatus.ip_address: EthernetConnectionStatus.status: "
         "DeviceConnectionStatus.ethernet: "
         "AdminMessage.payload_variant: buffer underflow"},
        {"remote pin name not UTF-8", "A2 01 07 0A 05 12 03 12 01 FF",
         "RemoteHardwarePin.name: NodeRemoteHardwarePin.pin: "
         "NodeRemoteHardwarePinsResponse.node_remote_hardware_pins: "
         "AdminMessage.payload_variant: invalid string value: data is not UTF-8 encoded"},
        {"ham frequency short of bytes", "92 01 03 1D 00 00",
         "HamParameters.frequency: AdminMessage.payload_variant: buffer underflow"},
        {"input event as bytes", "DA 01 02 0A 00",
         "InputEvent.event_code: AdminMessage.payload_variant: invalid wire type: LengthDelimited "
         "(expected Varint)"},
        {"key verification nonce cut short", "9A 04 02 18 80",
         "KeyVerificationAdmin.nonce: AdminMessage.payload_variant: invalid varint"},
        {"lockdown flag as a 32-bit field", "C2 06 05 25 00 00 00 00",
         "LockdownAuth.lock_now: AdminMessage.payload_variant: invalid wire type: ThirtyTwoBit "
         "(expected Varint)"},
        {"metadata text not UTF-8", "6A 03 0A 01 FF",
         "DeviceMetadata.firmware_version: AdminMessage.payload_variant: invalid string value: "
         "data is not UTF-8 "
         "encoded"},
        {"config section error inside set_config", "92 02 04 32 02 30 01",
         "LoRaConfig.frequency_offset: Config.payload_variant: AdminMessage.payload_variant: "
         "invalid wire type: "
         "Varint (expected ThirtyTwoBit)"},
        {"broken sessionkey body", "32 02 4A 05",
         "Config.payload_variant: AdminMessage.payload_variant: buffer underflow"},
        {"module section error inside get_module_config_response", "42 04 12 02 3A 00",
         "SerialConfig.mode: ModuleConfig.payload_variant: AdminMessage.payload_variant: invalid "
         "wire type: "
         "LengthDelimited (expected Varint)"},
        {"UI settings error inside store_ui_config", "F2 02 02 62 05",
         "DeviceUiConfig.node_filter: AdminMessage.payload_variant: buffer underflow"},
        {"float sent as a varint", "BA 06 04 32 02 08 00",
         "Sen6xConfig.set_temperature: SensorConfig.sen6x_config: AdminMessage.payload_variant: "
         "invalid wire type: "
         "Varint (expected ThirtyTwoBit)"},
        {"scd4x field as bytes", "BA 06 04 0A 02 12 00",
         "Scd4xConfig.set_target_co2_conc: SensorConfig.scd4x_config: "
         "AdminMessage.payload_variant: invalid wire "
         "type: LengthDelimited (expected Varint)"},
        {"ds248x field as a 32-bit field", "BA 06 03 2A 01 0D",
         "Ds248xConfig.main_temperature_channel: SensorConfig.ds248x_config: "
         "AdminMessage.payload_variant: invalid "
         "wire type: ThirtyTwoBit (expected Varint)"},
        {"as3935 field cut short", "BA 06 04 3A 02 08 80",
         "As3935Config.set_tuning_cap_pf: SensorConfig.as3935_config: "
         "AdminMessage.payload_variant: invalid varint"},
        {"sensor record longer than the input", "BA 06 02 12 05",
         "SensorConfig.sen5x_config: AdminMessage.payload_variant: buffer underflow"},
        {"field past a sensor record", "BA 06 04 12 01 10 01",
         "SensorConfig.sen5x_config: AdminMessage.payload_variant: delimited length exceeded"},
        {"field 0", "00", "invalid tag value: 0"},
    });
}

// Goes through the functions for AdminMessage by name instead of the table helpers, using a
// negative number and a passkey so that both the oneof and the field behind it are covered.
TEST(AdminWire, NamedOperationsMatchTheEngine) {
    AM m = variant<AM::reboot_seconds>(-1);
    m.session_passkey = {1, 2};
    Bytes bytes = encode_admin_message(m);
    EXPECT_EQ(to_hex(bytes), "88 06 FF FF FF FF FF FF FF FF FF 01 AA 06 02 01 02");
    // The buffer must have no spare room, which holds if the size is worked out before writing: 12
    // bytes for the variant and 5 for the passkey. Growing it byte by byte would usually fail
    // here.
    EXPECT_EQ(bytes.capacity(), bytes.size());
    auto back = decode_admin_message(bytes);
    // Must be an ASSERT, as the next line dereferences the result and there is no message to
    // compare if decoding failed.
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(*back == m);
}

}  // namespace
}  // namespace vantrel::proto
