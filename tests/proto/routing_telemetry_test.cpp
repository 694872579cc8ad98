// Routing, traceroute, store-and-forward, remote hardware and telemetry.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "proto/names.h"
#include "support.h"

namespace vantrel::proto {
namespace {

using test::decode_reencode;
using test::from_hex;
using test::to_hex;

using test::kFail;

using test::DecodeCase;

// Empty fixture shared by the routing, store-and-forward with hardware, and telemetry tables
// below.
class PayloadDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PayloadDecode, Table) {
    const DecodeCase& c = GetParam();
    // The expected text is either "= " with the re-encoded bytes or kFail with the error, so one
    // comparison covers what is kept, what is dropped and how a failure is worded.
    EXPECT_EQ(decode_reencode(c.message, c.hex), c.expected) << c.message << " " << c.hex;
}

// A oneof member that comes twice is merged, so two route fragments give one list of two; a
// different member replaces the earlier one, so 12 00 18 03 leaves only 18 03. Lists are accepted
// packed or one by one and are written packed: 10 28 comes back as 12 01 28. The value 18 00 is
// kept although it is zero, because it selects the member.
INSTANTIATE_TEST_SUITE_P(
    Routing, PayloadDecode,
    ::testing::Values(
        DecodeCase{"Routing", "", "= "}, DecodeCase{"Routing", "18 00", "= 18 00"},
        DecodeCase{"Routing", "0A 05 0D 01 00 00 00 0A 05 0D 02 00 00 00",
                   "= 0A 0A 0A 08 01 00 00 00 02 00 00 00"},
        DecodeCase{"Routing", "0A 00 12 00", "= 12 00"},
        DecodeCase{"Routing", "12 00 18 03", "= 18 03"},
        DecodeCase{"Routing", "1D 00 00 00 00",
                   kFail + "Routing.variant: invalid wire type: ThirtyTwoBit (expected Varint)"},
        DecodeCase{"Routing", "22 01", kFail + "Routing.ack_proof: buffer underflow"},
        DecodeCase{"Routing", "0A 02 08 01",
                   kFail + "RouteDiscovery.route: Routing.variant: invalid wire type: Varint "
                           "(expected ThirtyTwoBit)"},
        DecodeCase{"RouteDiscovery", "0A 08 01 00 00 00 02 00 00 00",
                   "= 0A 08 01 00 00 00 02 00 00 00"},
        DecodeCase{"RouteDiscovery", "0D 01 00 00 00 0D 02 00 00 00",
                   "= 0A 08 01 00 00 00 02 00 00 00"},
        DecodeCase{"RouteDiscovery", "12 02 28 76", "= 12 02 28 76"},
        DecodeCase{"RouteDiscovery", "10 28", "= 12 01 28"},
        DecodeCase{"RouteDiscovery", "10 FF FF FF FF FF FF FF FF FF 01",
                   "= 12 0A FF FF FF FF FF FF FF FF FF 01"},
        DecodeCase{
            "RouteDiscovery", "08 01",
            kFail + "RouteDiscovery.route: invalid wire type: Varint (expected ThirtyTwoBit)"},
        // Packed fixed32 runs that are not a multiple of 4: past the run inside the input, or
        // past the input.
        DecodeCase{"RouteDiscovery", "0A 06 01 00 00 00 02 00 00 00",
                   kFail + "RouteDiscovery.route: delimited length exceeded"},
        DecodeCase{"RouteDiscovery", "0A 06 01 00 00 00 02 00",
                   kFail + "RouteDiscovery.route: buffer underflow"},
        DecodeCase{"RouteDiscovery", "12 01 80 01",
                   kFail + "RouteDiscovery.snr_towards: delimited length exceeded"},
        DecodeCase{"RouteDiscovery", "1A 09 00",
                   kFail + "RouteDiscovery.route_back: buffer underflow"}));

// Two history fragments merge and come back in field order, 08 before 10, whatever order they
// arrived in. An unknown field inside a member is dropped, but the member itself stays, as 1A 00.
// The nine FF and 01 are the largest 64-bit value and must come back unchanged.
INSTANTIATE_TEST_SUITE_P(
    StoreForwardAndHardware, PayloadDecode,
    ::testing::Values(
        DecodeCase{"StoreAndForward", "12 02 08 05 22 02 08 3C", "= 22 02 08 3C"},
        DecodeCase{"StoreAndForward", "1A 02 10 05 1A 02 08 02", "= 1A 04 08 02 10 05"},
        DecodeCase{"StoreAndForward", "1A 02 38 01", "= 1A 00"},
        DecodeCase{"StoreAndForward", "2A 01 41 12 00", "= 12 00"},
        DecodeCase{"StoreAndForward", "12 02 38 FF",
                   kFail + "Statistics.heartbeat: StoreAndForward.variant: invalid varint"},
        DecodeCase{"StoreAndForward", "22 02 10 FF",
                   kFail + "Heartbeat.secondary: StoreAndForward.variant: invalid varint"},
        DecodeCase{"StoreAndForward", "30 FF",
                   kFail + "StoreAndForward.original_id: invalid varint"},
        DecodeCase{
            "HardwareMessage", "0A 00",
            kFail + "HardwareMessage.r#type: invalid wire type: LengthDelimited (expected Varint)"},
        DecodeCase{"HardwareMessage", "18 FF FF FF FF FF FF FF FF FF 01",
                   "= 18 FF FF FF FF FF FF FF FF FF 01"},
        DecodeCase{"HardwareMessage", "10 FF",
                   kFail + "HardwareMessage.gpio_mask: invalid varint"}));

// The long case merges two environment records: the temperature takes the later 2.0, while the
// wire temperatures collect 1.0 and 2.0, one sent alone and one packed. This list is written
// unpacked, so the length is 5 + 6 + 6 = 17, or 11 in hex. A zero tag belongs to no field, so its
// error names only the enclosing variant.
INSTANTIATE_TEST_SUITE_P(
    Telemetry, PayloadDecode,
    ::testing::Values(
        DecodeCase{"Telemetry", "", "= "}, DecodeCase{"Telemetry", "1A 00", "= 1A 00"},
        DecodeCase{"Telemetry", "32 02 08 01 2A 00", "= 2A 00"},
        DecodeCase{
            "Telemetry",
            "1A 0B 0D 00 00 80 3F BD 01 00 00 80 3F 1A 0C 0D 00 00 00 40 BA 01 04 00 00 00 40",
            "= 1A 11 0D 00 00 00 40 BD 01 00 00 80 3F BD 01 00 00 00 40"},
        DecodeCase{"Telemetry", "52 01 00 1A 03 F8 07 01", "= 1A 00"},
        DecodeCase{"Telemetry", "08 00",
                   kFail + "Telemetry.time: invalid wire type: Varint (expected ThirtyTwoBit)"},
        DecodeCase{"Telemetry", "0D 00 00 00", kFail + "Telemetry.time: buffer underflow"},
        DecodeCase{"Telemetry", "3A 05 15 00 00 00 00",
                   kFail + "HealthMetrics.sp_o2: Telemetry.variant: invalid wire type: "
                           "ThirtyTwoBit (expected Varint)"},
        DecodeCase{"Telemetry", "42 03 4A 01 FF",
                   kFail + "HostMetrics.user_string: Telemetry.variant: invalid string value: data "
                           "is not UTF-8 encoded"},
        DecodeCase{
            "Telemetry", "1A 04 BA 01 02 00",
            kFail + "EnvironmentMetrics.one_wire_temperature: Telemetry.variant: buffer underflow"},
        DecodeCase{"Telemetry", "1A 08 BA 01 02 00 00 00 00 00",
                   kFail + "EnvironmentMetrics.one_wire_temperature: Telemetry.variant: delimited "
                           "length exceeded"},
        DecodeCase{"Telemetry", "1A 02 B8 01",
                   kFail + "EnvironmentMetrics.one_wire_temperature: Telemetry.variant: invalid "
                           "wire type: Varint "
                           "(expected ThirtyTwoBit)"},
        DecodeCase{"Telemetry", "1A 05 0D 00 00 00", kFail + "Telemetry.variant: buffer underflow"},
        DecodeCase{"Telemetry", "1A 01 0D 00 00 00 00",
                   kFail + "Telemetry.variant: delimited length exceeded"},
        DecodeCase{"Telemetry", "1A 01 00", kFail + "Telemetry.variant: invalid tag value: 0"}));

TEST(RoutingErrors, NamesAndSuccess) {
    // Only NONE is success; an unlisted number is a failure of unknown kind, kept as read.
    struct C {
        std::int32_t n;
        bool success;
        const char* label;
    };
    // The unlisted numbers sit right beside listed ones: 10 follows 9 and 40 follows 39. The label
    // puts the number in the text, sign included, so unknown errors remain distinguishable.
    const C cases[] = {{0, true, "NONE"},
                       {3, false, "TIMEOUT"},
                       {9, false, "DUTY_CYCLE_LIMIT"},
                       {32, false, "BAD_REQUEST"},
                       {39, false, "PKI_SEND_FAIL_PUBLIC_KEY"},
                       {10, false, "UNKNOWN_ERROR_10"},
                       {40, false, "UNKNOWN_ERROR_40"},
                       {-1, false, "UNKNOWN_ERROR_-1"}};
    for (const C& c : cases) {
        EXPECT_EQ(routing_error_is_success(c.n), c.success) << c.n;
        EXPECT_EQ(routing_error_label(c.n), c.label) << c.n;
    }
    // The name lookup gives no value for an unlisted number, where the label function builds a
    // text for it.
    EXPECT_FALSE(routing_error_name(31).has_value());
    EXPECT_EQ(routing_error_name(1), "NO_ROUTE");

    // 18 28 is field 3 with value 40, a number without a name. Decoding must still succeed and
    // select error_reason.
    auto r = decode_routing(from_hex("18 28"));
    ASSERT_TRUE(r.ok());
    // Checks the active member first, because std::get throws if another one is held.
    ASSERT_NE(std::get_if<Routing::error_reason>(&r->variant), nullptr);
    EXPECT_EQ(std::get<Routing::error_reason>(r->variant), 40);
}

TEST(StoreForward, HistoryRequestBytes) {
    // A zero window is left out as a default, but the history member must still be selected, so
    // its key and a zero length remain.
    EXPECT_EQ(to_hex(encode_store_forward_history_request(0)), "08 41 1A 00");
    EXPECT_EQ(to_hex(encode_store_forward_history_request(60)), "08 41 1A 02 10 3C");
    // 200 does not fit in seven bits and takes two bytes, C8 01, so the member grows from length 2
    // to 3.
    EXPECT_EQ(to_hex(encode_store_forward_history_request(200)), "08 41 1A 03 10 C8 01");
}

TEST(HardwareMessageEncode, Bytes) {
    HardwareMessage m;
    // Nothing here has presence in the encoding, so a default message is zero bytes long.
    EXPECT_EQ(to_hex(encode_hardware_message(m)), "");
    m.type = static_cast<std::int32_t>(HardwareMessage::Type::READ_GPIOS);
    m.gpio_mask = 0x10;
    EXPECT_EQ(to_hex(encode_hardware_message(m)), "08 04 10 10");
    // Only the top bit is set, so the value is lost if any step narrows it to 32 bits or cuts the
    // varint before its tenth byte.
    m.gpio_value = 1ull << 63;
    auto back = decode_hardware_message(encode_hardware_message(m));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->gpio_value, 1ull << 63);
}

// Selecting an empty member is the whole request: one key byte and a zero length. The time stays
// at zero and is therefore not written.
TEST(TelemetryEncode, RequestsAreTwoBytes) {
    struct C {
        std::size_t index;
        const char* hex;
    };
    for (const C& c :
         {C{Telemetry::device_metrics, "12 00"}, C{Telemetry::environment_metrics, "1A 00"},
          C{Telemetry::air_quality_metrics, "22 00"}, C{Telemetry::power_metrics, "2A 00"},
          C{Telemetry::local_stats, "32 00"}, C{Telemetry::soil_water_metrics, "5A 00"}}) {
        Telemetry t;
        const OneofInfo& o = info_of<Telemetry>().oneofs[0];
        // The table's emplace takes the member as a run-time index, which variant.emplace<I>()
        // cannot do inside a loop. Its first argument is untyped, so it must point to a Telemetry.
        o.emplace(&t, c.index);
        const Bytes out = encode_telemetry(t);
        EXPECT_EQ(to_hex(out), c.hex);
        // Even for two bytes the buffer must be sized exactly.
        EXPECT_EQ(out.capacity(), out.size());
    }
}

TEST(TelemetryEncode, PresenceFloatsAndWideValues) {
    Telemetry t;
    auto& env = t.variant.emplace<Telemetry::environment_metrics>();
    // The temperature has presence, so 0.0 is written as 0D and four zero bytes.
    env.temperature = 0.0f;
    // Each element carries its own two-byte key BD 01 and four bytes of value, 12 bytes for the
    // pair.
    env.one_wire_temperature = {1.0f, 2.0f};
    EXPECT_EQ(to_hex(encode_telemetry(t)),
              "1A 11 0D 00 00 00 00 BD 01 00 00 80 3F BD 01 00 00 00 40");
    // The length of the body alone: 17, without the outer key 1A and the length byte.
    EXPECT_EQ(environment_metrics_encoded_len(env), 17u);

    // Selecting another member destroys the environment record, so env must not be used from here
    // on.
    auto& stats = t.variant.emplace<Telemetry::local_stats>();
    // -0.0 compares equal to zero and is left out, so the body is only the noise floor: key 78 and
    // ten bytes for -90, together 0B.
    stats.channel_utilization = -0.0f;
    stats.noise_floor = -90;
    EXPECT_EQ(to_hex(encode_telemetry(t)), "32 0B 78 A6 FF FF FF FF FF FF FF FF 01");
    // NaN is not equal to zero, so the field is now written: one key byte and four of value raise
    // the 11 bytes to 16. Only the length is checked, as a record holding NaN would not compare
    // equal to itself.
    stats.channel_utilization = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(local_stats_encoded_len(stats), 16u);

    auto& host = t.variant.emplace<Telemetry::host_metrics>();
    // Bit 40 lies past five groups of seven bits, so the varint is five 80 bytes and then 20,
    // which is 1 << 5.
    host.freemem_bytes = 1ull << 40;
    // Set but empty: the string has presence, so it is written as 4A 00.
    host.user_string = "";
    const Bytes wire = encode_telemetry(t);
    EXPECT_EQ(to_hex(wire), "42 09 10 80 80 80 80 80 20 4A 00");
    auto back = decode_telemetry(wire);
    ASSERT_TRUE(back.ok());
    // Whole-record equality also proves that the empty string came back as set, not as absent.
    EXPECT_TRUE(*back == t);
}

}  // namespace
}  // namespace vantrel::proto
