// The codec against protoc on the same schema: protoc encodes each text-format message, our
// decoder reads protoc's bytes, and protoc decodes what we write back into the same text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "hex.h"
#include "proto/engine.h"
#include "proto/schema.h"

namespace vantrel::proto {
namespace {

namespace fs = std::filesystem;

// Where the encoders agree, and where ours legitimately writes other bytes than protoc.
enum class Agreement {
    SameBytes,
    // A oneof is written at its lowest member's place; protoc writes the chosen member at its
    // own number, after fields with lower numbers. Same record, other field order.
    OneofOrder,
    // An implicit float holding -0.0 counts as zero and is left out; protoc writes it. Our bytes
    // are protoc's for the text without that field.
    NegativeZeroLeftOut,
};

struct Fixture {
    const char* name;
    const char* message;
    const char* text;
    Agreement agreement = Agreement::SameBytes;
};

const Fixture kFixtures[] = {
    {"oneof_nested_packet", "ToRadio",
     R"(packet { from: 0x12345678 to: 0xFFFFFFFF channel: 2 id: 77 hop_limit: 3 want_ack: true
                 priority: RELIABLE
                 decoded { portnum: TEXT_MESSAGE_APP payload: "hi \303\244" want_response: true
                           bitfield: 0 } })"},
    {"oneof_scalar_member", "ToRadio", "want_config_id: 69420"},
    {"oneof_bool_false_is_written", "ToRadio", "disconnect: false"},
    {"bytes_not_utf8_and_presence_zero", "ZoziPacket",
     R"(from: 1 encrypted: "\000\377\200\n" rx_time: 0 rx_rssi: 0)"},
    {"negative_int32_ten_byte_varint", "ZoziPacket", "rx_rssi: -1 rx_snr: -7.25 hop_start: 7"},
    {"negative_enum_number", "ZoziPacket", "priority: -5 delayed: 2147483647"},
    {"sint_and_sfixed", "Position",
     R"(latitude_i: -339000000 longitude_i: 1512000000 altitude: -12 altitude_hae: -1
        altitude_geoidal_separation: 2147483647 time: 4294967295 timestamp_millis_adjust: -2147483648)"},
    {"packed_repeated", "RouteDiscovery",
     "route: [1, 0xFFFFFFFF] snr_towards: [-128, 0, 127] route_back: [] snr_back: [-1]"},
    {"unpacked_repeated_float_and_uint32", "Config",
     R"(lora { use_preset: true frequency_offset: 0.5 region: EU_868 tx_power: -3
               override_frequency: 869.525 ignore_incoming: [5, 0, 4294967295] })"},
    {"unpacked_repeated_floats", "EnvironmentMetrics",
     "temperature: 21.5 one_wire_temperature: [-0.0, 1e-45, 3.4028235e38, inf, -inf]"},
    {"uint64_and_strings", "User",
     R"(id: "!a1b2c3d4" long_name: "Zo\303\253 \360\237\214\262" short_name: "Z" macaddr: "\001\002"
        hw_model: 9 is_unmessagable: false)"},
    {"deep_oneof_in_oneof", "FromRadio",
     R"(id: 4294967295
        packet { decoded { portnum: TELEMETRY_APP payload: "\022\004\010\001\020\002" } })"},
    {"telemetry_oneof_message", "Telemetry",
     "time: 1700000000 local_stats { uptime_seconds: 60 channel_utilization: 12.5 air_util_tx: "
     "0.25 }"},
    {"repeated_bytes", "Config", R"(security { admin_key: ["\001", "", "\377\376"] })"},
    {"oneof_member_above_a_plain_field", "AdminMessage",
     R"(session_passkey: "\007\010" ota_request { reboot_ota_mode: 2 ota_hash: "\252" })",
     Agreement::OneofOrder},
    {"negative_zero_float", "ZoziPacket", "from: 5 rx_snr: -0.0", Agreement::NegativeZeroLeftOut},
};

void PrintTo(const Fixture& f, std::ostream* os) {
    *os << f.name;
}

// A folder of this test binary's own (tests run in parallel, one process per test).
fs::path scratch_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::path(VANTREL_FIXTURE_DIR) / std::to_string(::getpid());
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Runs protoc --encode or --decode (`mode`) for `message` on `input`; the output bytes, or a
// failed assertion with protoc's messages.
::testing::AssertionResult run_protoc(const char* mode, const char* message, const Bytes& input,
                                      Bytes& output) {
    const fs::path dir = scratch_dir();
    const fs::path in = dir / "in", out = dir / "out", err = dir / "err";
    write_file(in, input.data(), input.size());
    const std::string command = std::string("'") + VANTREL_PROTOC + "' --" + mode +
                                "=vantrel.proto." + message + " -I '" + VANTREL_SCHEMA_DIR + "' " +
                                VANTREL_SCHEMA_FILES + " < '" + in.string() + "' > '" +
                                out.string() + "' 2> '" + err.string() + "'";
    const int rc = std::system(command.c_str());
    if (rc != 0) {
        const Bytes e = read_file(err);
        return ::testing::AssertionFailure()
               << "protoc --" << mode << " failed: " << std::string(e.begin(), e.end());
    }
    output = read_file(out);
    return ::testing::AssertionSuccess();
}

std::string as_text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

class CodecFixture : public ::testing::TestWithParam<Fixture> {
  protected:
    static void TearDownTestSuite() { fs::remove_all(scratch_dir()); }
};

TEST_P(CodecFixture, AgreesWithProtoc) {
    const Fixture& f = GetParam();
    const MessageInfo* info = find_message(f.message);
    ASSERT_NE(info, nullptr) << f.message;

    const std::string text = f.text;
    Bytes theirs;
    ASSERT_TRUE(run_protoc("encode", f.message, Bytes(text.begin(), text.end()), theirs));
    ASSERT_FALSE(theirs.empty());

    // Our decode of protoc's bytes...
    AnyRecord record = make_record(*info);
    DecodeStatus st = decode_message(*info, record.get(), theirs);
    ASSERT_TRUE(st.ok()) << st.error().text();
    const Bytes ours = encode_message(*info, record.get());
    EXPECT_EQ(ours.size(), encoded_len(*info, record.get()));

    // ...written again decodes to the same record, by our decoder and by protoc.
    AnyRecord again = make_record(*info);
    DecodeStatus st2 = decode_message(*info, again.get(), ours);
    ASSERT_TRUE(st2.ok()) << st2.error().text();
    EXPECT_EQ(test::to_hex(encode_message(*info, again.get())), test::to_hex(ours));

    Bytes their_text, our_text;
    ASSERT_TRUE(run_protoc("decode", f.message, theirs, their_text));
    ASSERT_TRUE(run_protoc("decode", f.message, ours, our_text));
    switch (f.agreement) {
        case Agreement::SameBytes:
            EXPECT_EQ(test::to_hex(ours), test::to_hex(theirs));
            EXPECT_EQ(as_text(our_text), as_text(their_text));
            break;
        case Agreement::OneofOrder:
            EXPECT_NE(test::to_hex(ours), test::to_hex(theirs)) << "the orders agree after all";
            EXPECT_EQ(ours.size(), theirs.size());
            EXPECT_EQ(as_text(our_text), as_text(their_text));
            break;
        case Agreement::NegativeZeroLeftOut: {
            EXPECT_LT(ours.size(), theirs.size());
            // protoc's own encoding of the text without the -0.0 field is ours.
            Bytes without;
            ASSERT_TRUE(run_protoc("encode", f.message, our_text, without));
            EXPECT_EQ(test::to_hex(ours), test::to_hex(without));
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Protoc, CodecFixture, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<Fixture>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
}  // namespace vantrel::proto
