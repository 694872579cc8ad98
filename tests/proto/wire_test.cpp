// General wire rules: keys, varints, the nesting budget, nested lengths, merging, presence and
// the error texts with their context paths.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "proto/codec_fast.h"
#include "proto/names.h"
#include "support.h"

namespace vantrel::proto {
namespace {

using test::decode_reencode;
using test::from_hex;
using test::to_hex;

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

struct Case {
    const char* message;
    std::string hex;
    std::string expected;  // "= " + re-encoded hex, or the error text
};

using test::kFail;

const std::string kBadTopic =
    "MqttClientProxyMessage.topic: ToRadio.payload_variant: invalid string value: data is not "
    "UTF-8 encoded";

class WireRules : public ::testing::TestWithParam<Case> {};

TEST_P(WireRules, DecodeGivesRecordOrErrorText) {
    const Case& c = GetParam();
    EXPECT_EQ(decode_reencode(c.message, c.hex), c.expected) << c.message << " " << c.hex;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, WireRules,
    ::testing::Values(
        Case{"ToRadio", "", "= "}, Case{"ToRadio", "00", kFail + "invalid tag value: 0"},
        Case{"ToRadio", "0F", kFail + "invalid wire type value: 7"},
        Case{"ToRadio", "0E", kFail + "invalid wire type value: 6"},
        Case{"ToRadio", "80 80 80 80 10", kFail + "invalid key value: 4294967296"},
        // Checked in order: key size, then wire type, then field number.
        Case{"ToRadio", "87 80 80 80 10", kFail + "invalid key value: 4294967303"},
        Case{"ToRadio", "07", kFail + "invalid wire type value: 7"},
        // Field 2 of ToRadio is unused: skipped like any unknown field.
        Case{"ToRadio", "10 05 18 07", "= 18 07"}, Case{"ToRadio", "12 02 AA BB", "= "},
        Case{"ToRadio", "11 01 02 03 04 05 06 07 08 15 01 02 03 04", "= "},
        // A key error inside a nested message carries only the enclosing pairs.
        Case{"ToRadio", "0A 01 00", kFail + "ToRadio.payload_variant: invalid tag value: 0"}));

INSTANTIATE_TEST_SUITE_P(
    Varints, WireRules,
    ::testing::Values(
        // Ten bytes whose last is 1: the low 32 bits are kept.
        Case{"ToRadio", "18 FF FF FF FF FF FF FF FF FF 01", "= 18 FF FF FF FF 0F"},
        Case{"ToRadio", "18 FF FF FF FF FF FF FF FF FF 02",
             kFail + "ToRadio.payload_variant: invalid varint"},
        Case{"ToRadio", "18 FF FF FF FF FF FF FF FF FF FF 01",
             kFail + "ToRadio.payload_variant: invalid varint"},
        Case{"ToRadio", "18 FF", kFail + "ToRadio.payload_variant: invalid varint"},
        Case{"ToRadio", "18", kFail + "ToRadio.payload_variant: invalid varint"},
        Case{"ToRadio", "FF", kFail + "invalid varint"},
        // uint32 of 2^32 holds 0 (and is then not written); a bool from 2 is true.
        Case{"ZoziPacket", "18 80 80 80 80 10", "= "}, Case{"ZoziPacket", "50 02", "= 50 01"},
        // An unlisted enum number stays as read.
        Case{"ZoziPacket", "58 37", "= 58 37"},
        // int32 -1 sent as a 5-byte varint comes back sign-extended.
        Case{"ZoziPacket", "60 FF FF FF FF 0F", "= 60 FF FF FF FF FF FF FF FF FF 01"}));

INSTANTIATE_TEST_SUITE_P(
    NestedLengths, WireRules,
    ::testing::Values(
        Case{"ToRadio", "0A 05 0D 00", kFail + "ToRadio.payload_variant: buffer underflow"},
        // The 4-byte value runs past the packet's 2 bytes but not past the input.
        Case{"ToRadio", "0A 02 0D 00 00 00 00",
             kFail + "ToRadio.payload_variant: delimited length exceeded"},
        Case{"ToRadio", "0A 02 0D 00 00",
             kFail + "ZoziPacket.from: ToRadio.payload_variant: buffer underflow"},
        Case{"ToRadio", "0A 02 08 00",
             kFail + "ZoziPacket.from: ToRadio.payload_variant: invalid wire type: Varint "
                     "(expected ThirtyTwoBit)"},
        Case{"ToRadio", "08 00",
             kFail +
                 "ToRadio.payload_variant: invalid wire type: Varint (expected LengthDelimited)"},
        Case{"ToRadio", "0A 04 22 02 12 05",
             kFail + "Data.payload: ZoziPacket.payload_variant: ToRadio.payload_variant: buffer "
                     "underflow"},
        Case{"ToRadio", "32 03 0A 01 FF",
             kFail + "MqttClientProxyMessage.topic: ToRadio.payload_variant: invalid string value: "
                     "data is not "
                     "UTF-8 encoded"},
        // An unknown length-delimited field longer than the input.
        Case{"ToRadio", "12 05 00", kFail + "buffer underflow"}));

// Texts are checked as UTF-8: overlong forms, surrogates, code points past U+10FFFF and lone
// continuation bytes are refused; a four-byte character is not.
INSTANTIATE_TEST_SUITE_P(
    Texts, WireRules,
    ::testing::Values(Case{"ToRadio", "32 04 0A 02 C0 80", kFail + kBadTopic},
                      Case{"ToRadio", "32 05 0A 03 ED A0 80", kFail + kBadTopic},
                      Case{"ToRadio", "32 06 0A 04 F4 90 80 80", kFail + kBadTopic},
                      Case{"ToRadio", "32 03 0A 01 80", kFail + kBadTopic},
                      Case{"ToRadio", "32 06 0A 04 F0 9F 98 80", "= 32 06 0A 04 F0 9F 98 80"}));

INSTANTIATE_TEST_SUITE_P(
    Groups, WireRules,
    ::testing::Values(Case{"ToRadio", "14", kFail + "unexpected end group tag"},
                      Case{"ToRadio", "13 1C", kFail + "unexpected end group tag"},
                      Case{"ToRadio", "13 08 01 14", "= "},
                      Case{"ToRadio", "13", kFail + "invalid varint"},
                      // 100 nested unknown groups are skipped; anything inside the innermost, or a
                      // 101st, is beyond the budget.
                      Case{"ToRadio", repeat("13 ", 100) + repeat("14 ", 100), "= "},
                      Case{"ToRadio", repeat("13 ", 100) + "08 00 " + repeat("14 ", 100),
                           kFail + "recursion limit reached"},
                      Case{"ToRadio", repeat("13 ", 101) + repeat("14 ", 101),
                           kFail + "recursion limit reached"}));

// The budget goes down one level per nested message: inside ToRadio.packet.decoded the fields
// are read with 98, so 98 groups fit there and 99 do not.
TEST(WireBudget, NestedMessagesSpendOneLevelEach) {
    auto frame = [](int groups) {
        Bytes data;
        for (int i = 0; i < groups; ++i) data.push_back(0x5B);  // start group, field 11
        for (int i = 0; i < groups; ++i) data.push_back(0x5C);
        auto field = [](std::uint8_t key, const Bytes& body) {
            std::uint8_t prefix[16] = {key};
            std::uint8_t* end = fast::put_varint(body.size(), prefix + 1);
            Bytes out(prefix, end);
            out.insert(out.end(), body.begin(), body.end());
            return out;
        };
        return to_hex(field(0x0A, field(0x22, data)));
    };
    EXPECT_EQ(decode_reencode("ToRadio", frame(98)), "= 0A 02 22 00");
    EXPECT_EQ(
        decode_reencode("ToRadio", frame(99)),
        kFail + "ZoziPacket.payload_variant: ToRadio.payload_variant: recursion limit reached");
}

INSTANTIATE_TEST_SUITE_P(Merging, WireRules,
                         ::testing::Values(
                             // Scalar twice: last wins. Message twice: merged field by field.
                             Case{"ZoziPacket", "48 01 48 03", "= 48 03"},
                             Case{"ToRadio", "0A 05 0D 01 00 00 00 0A 05 15 02 00 00 00",
                                  "= 0A 0A 0D 01 00 00 00 15 02 00 00 00"},
                             // Another member of the oneof replaces the choice.
                             Case{"ToRadio", "18 05 20 01", "= 20 01"},
                             Case{"ToRadio", "0A 02 48 03 18 00", "= 18 00"},
                             Case{"ZoziPacket", "22 02 08 01 2A 01 AA", "= 2A 01 AA"},
                             Case{"ZoziPacket", "22 02 08 01 22 02 18 01", "= 22 04 08 01 18 01"},
                             // Packed and one-per-key values join in input order.
                             Case{"RouteDiscovery", "0A 04 01 00 00 00 0D 02 00 00 00 0A 00",
                                  "= 0A 08 01 00 00 00 02 00 00 00"},
                             // Unknown fields are dropped.
                             Case{"ZoziPacket", "98 06 05 48 03", "= 48 03"}));

TEST(WireEncode, FloatZeroIsDefaultNanIsNot) {
    ZoziPacket p;
    p.rx_snr = -0.0f;
    EXPECT_EQ(to_hex(encode_zozi_packet(p)), "");
    p.rx_snr = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(to_hex(encode_zozi_packet(p)), "45 00 00 C0 7F");
    p.rx_snr = 1.5f;
    EXPECT_EQ(to_hex(encode_zozi_packet(p)), "45 00 00 C0 3F");
}

TEST(WireEncode, TopLevelBufferHasExactCapacity) {
    ToRadio m;
    ZoziPacket& p = m.payload_variant.emplace<ToRadio::packet>();
    p.to = 0xFFFFFFFF;
    p.public_key.assign(33, 7);
    p.payload_variant.emplace<ZoziPacket::decoded>().payload.assign(200, 1);
    const Bytes out = to_radio_encode(m);
    EXPECT_EQ(out.size(), to_radio_encoded_len(m));
    EXPECT_EQ(out.capacity(), out.size());
}

// A kept buffer takes message after message, each appended as the top-level encode writes it,
// also when a message makes the buffer grow under what is already there.
TEST(WireEncode, AKeptBufferAppendsEachMessageAsTheEncodeWritesIt) {
    std::vector<ToRadio> messages(4);
    messages[0].payload_variant.emplace<ToRadio::want_config_id>(0);
    ZoziPacket& p = messages[1].payload_variant.emplace<ToRadio::packet>();
    p.to = 0xFFFFFFFF;
    p.payload_variant.emplace<ZoziPacket::decoded>().payload.assign(300, 7);  // past the first room
    messages[2].payload_variant.emplace<ToRadio::heartbeat>();
    EncodeBuffer out;
    for (int round = 0; round < 2; ++round) {
        out.clear();
        Bytes expected;
        for (const ToRadio& m : messages) {
            const Bytes one = encode_to_radio(m);
            expected.insert(expected.end(), one.begin(), one.end());
            encode_into(m, out);
            const Bytes mark{0xAB, 0xCD};
            out.append(mark);
            expected.insert(expected.end(), mark.begin(), mark.end());
        }
        EXPECT_EQ(to_hex(Bytes(out.bytes().begin(), out.bytes().end())), to_hex(expected));
    }
}

TEST(WireHelpers, SkipRefusesShortFieldsAndAnEmptyBudget) {
    const Bytes in_bytes = from_hex("05 AA BB");
    Cursor in(in_bytes);
    EXPECT_EQ(skip_field(WireType::SixtyFourBit, 9, in, 1).error().text(),
              kFail + "buffer underflow");
    Cursor c2(in_bytes);
    EXPECT_EQ(skip_field(WireType::Varint, 9, c2, 0).error().text(),
              kFail + "recursion limit reached");
}

// What a varint reader made of some bytes: nothing when it refused them, else the value and the
// bytes it used.
struct VarintRead {
    std::optional<std::pair<std::uint64_t, std::size_t>> read;
    friend bool operator==(const VarintRead&, const VarintRead&) = default;
};

VarintRead by_wire_reader(const Bytes& bytes) {
    Cursor in(bytes);
    std::uint64_t v = 0;
    if (!read_varint(in, v).ok()) return {};
    return {std::pair{v, bytes.size() - in.remaining}};
}

template <class Reader>
VarintRead by_inline_reader(Reader reader, const Bytes& bytes) {
    Cursor in(bytes);
    std::uint64_t v = 0;
    if (fast::Fail e = reader(in, v)) {
        const std::unique_ptr<DecodeError> owned(e);
        EXPECT_EQ(owned->kind, DecodeErrorKind::InvalidVarint);
        return {};
    }
    return {std::pair{v, bytes.size() - in.remaining}};
}

// The inline readers (one and two bytes, and the ten-byte negative int32) against the wire
// reader: the same value from the same bytes, or the same refusal, with fewer than ten bytes
// left and with more.
TEST(WireVarints, InlineReadersAgreeWithTheWireReader) {
    const auto plain = [](Cursor& in, std::uint64_t& v) { return fast::get_varint(in, v); };
    const auto sign_extended = [](Cursor& in, std::uint64_t& v) {
        return fast::get_varint_sign_extended(in, v);
    };
    const auto check = [&](const Bytes& bytes) {
        const VarintRead expected = by_wire_reader(bytes);
        EXPECT_EQ(by_inline_reader(plain, bytes), expected) << to_hex(bytes);
        EXPECT_EQ(by_inline_reader(sign_extended, bytes), expected) << to_hex(bytes);
        return expected;
    };
    const std::string ff9 = "FF FF FF FF FF FF FF FF FF ";
    struct Edge {
        std::string hex;
        std::optional<std::uint64_t> value;
    };
    const Edge edges[] = {
        {"", std::nullopt},
        {"00", 0},
        {"7F", 127},
        {"80 00", 0},  // overlong
        {"80 01", 128},
        {"FF 7F", 16383},
        {"80 80 00", 0},
        {"80 80 01", 16384},
        {"FF FF FF FF 0F", 0xFFFFFFFF},
        // Negative int32 values, sign-extended: -1, INT32_MIN, -2.
        {ff9 + "01", ~0ull},
        {"80 80 80 80 F8 FF FF FF FF 01", 0xFFFFFFFF80000000ull},
        {"FE FF FF FF FF FF FF FF FF 01", ~1ull},
        // Other ten-byte forms, and tenth bytes of 0, 2 and 81.
        {"80 80 80 80 80 FF FF FF FF 01", 0xFFFFFFF800000000ull},
        {"FF FF FF FF 0F FF FF FF FF 01", 0xFFFFFFFF},  // ends after five bytes
        {"FF FF FF FF FF FF FF FF 80 01", 0x80FFFFFFFFFFFFFFull},
        {ff9 + "00", 0x7FFFFFFFFFFFFFFFull},
        {ff9 + "02", std::nullopt},
        {ff9 + "81", std::nullopt},
        {ff9 + "FF 01", std::nullopt},                 // eleven bytes
        {"FF FF FF FF FF FF FF FF FF", std::nullopt},  // ends inside
        {"80", std::nullopt},
        {"FF FF", std::nullopt},
    };
    for (const Edge& edge : edges) {
        const Bytes bytes = from_hex(edge.hex);
        const VarintRead read = check(bytes);
        EXPECT_EQ(read.read.has_value(), edge.value.has_value()) << edge.hex;
        if (read.read && edge.value) {
            EXPECT_EQ(read.read->first, *edge.value) << edge.hex;
        }
        // The same with more input after it: the readers take the ten-byte paths.
        for (std::size_t extra : {1, 9, 12}) {
            Bytes longer = bytes;
            longer.insert(longer.end(), extra, 0x05);
            check(longer);
        }
    }

    // Random bytes of every length up to twelve, most of them with the continuation bit set,
    // and random values written as a writer writes them, negative int32 values among them.
    std::mt19937_64 random(122);
    std::size_t refused = 0, negatives = 0;
    for (int i = 0; i < 200'000; ++i) {
        Bytes bytes(random() % 13);
        for (auto& b : bytes) {
            const std::uint64_t r = random();
            b = static_cast<std::uint8_t>(r % 4 == 0 ? r >> 8 : (r >> 8) | 0x80);
        }
        if (i % 2 == 0) {
            const std::uint64_t r = random();
            const std::uint64_t value =
                i % 4 == 0 ? r >> (r % 64)
                           : static_cast<std::uint64_t>(std::int64_t{static_cast<std::int32_t>(r)});
            std::uint8_t written[10];
            bytes.assign(written, fast::put_varint(value, written));
            bytes.insert(bytes.end(), random() % 12, 0xFF);
            negatives += i % 4 != 0 && static_cast<std::int32_t>(r) < 0;
            ASSERT_EQ(check(bytes).read, (std::pair{value, fast::vlen(value)})) << to_hex(bytes);
            continue;
        }
        refused += !check(bytes).read;
    }
    EXPECT_GT(refused, 10'000u);
    EXPECT_GT(negatives, 10'000u);
}

}  // namespace
}  // namespace vantrel::proto
