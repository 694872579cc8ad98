// Node records, positions and waypoints.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "proto/names.h"
#include "support.h"

namespace vantrel::proto {
namespace {

using test::decode_reencode;
using test::from_hex;
using test::to_hex;

using test::kFail;

// One row of an encode table. The record is built by a function, so a row can set fields step by
// step; hex is compared as text with the output of to_hex, so spacing and upper case count, and an
// empty string expects no bytes at all.
template <class T>
struct EncodeCase {
    const char* name;
    std::function<T()> make;
    const char* hex;
};

// Checks each row in both directions: the record must give exactly the listed bytes, and those
// bytes must decode to an equal record. The second half catches a table whose hex was copied from
// an encoder that loses a field.
template <class T>
void check_encode_table(std::initializer_list<EncodeCase<T>> cases) {
    for (const auto& c : cases) {
        const T record = c.make();
        const Bytes out = encode_as(record);
        EXPECT_EQ(to_hex(out), c.hex) << c.name;
        // Capacity equal to size means the buffer was reserved at its final length. A length count
        // that is too high would leave spare room here.
        EXPECT_EQ(out.capacity(), out.size()) << c.name;
        auto back = decode_as<T>(out);
        // A failed ASSERT returns from this helper, so the later rows of the same table do not
        // run. It has to come before the dereference of back.
        ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().text();
        EXPECT_TRUE(*back == record) << c.name << " does not read back";
    }
}

TEST(UserEncode, Table) {
    check_encode_table<User>({
        {"empty", [] { return User{}; }, ""},
        {"unmessagable false",
         [] {
             User u;
             // The field has presence, so an explicit false is written as key 48 (field 9, varint)
             // and value 00, while an unset one writes nothing.
             u.is_unmessagable = false;
             return u;
         },
         "48 00"},
        {"licensed",
         [] {
             User u;
             u.is_licensed = true;
             return u;
         },
         "30 01"},
        {"hw_model -1",
         [] {
             User u;
             // A negative int32 is sign-extended to 64 bits before it becomes a varint. At 7 bits
             // a byte that takes ten bytes: nine FF and a last 01 for the top bit.
             u.hw_model = -1;
             return u;
         },
         "28 FF FF FF FF FF FF FF FF FF 01"},
        {"role 99",
         [] {
             User u;
             u.role = 99;
             return u;
         },
         "38 63"},
        {"macaddr between short_name and hw_model",
         [] {
             User u;
             u.id = "!a";
             u.short_name = "s";
             // Fields go out in order of their numbers: keys 0A, 1A, 22 and 28 are fields 1, 3, 4
             // and 5. The address therefore has to land between the short name and the model,
             // whatever the order of assignment.
             u.macaddr = {1, 2, 3, 4, 5, 6};
             u.hw_model = 43;
             return u;
         },
         "0A 02 21 61 1A 01 73 22 06 01 02 03 04 05 06 28 2B"},
    });
}

TEST(SharedContactEncode, Table) {
    check_encode_table<SharedContact>({
        {"empty", [] { return SharedContact{}; }, ""},
        {"empty user present",
         [] {
             SharedContact c;
             // An engaged but empty nested record still writes its key and a zero length, so that
             // the reader can tell it from an absent one.
             c.user.emplace();
             return c;
         },
         "12 00"},
        {"flags",
         [] {
             SharedContact c;
             c.should_ignore = c.manually_verified = true;
             return c;
         },
         "18 01 20 01"},
        {"node and user",
         [] {
             SharedContact c;
             // 300 needs two varint bytes: the low seven bits 2C with the continuation bit give
             // AC, and the remaining 300 >> 7 = 2 follows. The User after it is 12 03, then its
             // own three bytes 12 01 41.
             c.node_num = 300;
             // A string, not the one-letter literal, which g++ 12 at -O3 copies with a size it
             // takes for negative (-Wstringop-overflow, a false positive).
             c.user.emplace().long_name = std::string("A");
             return c;
         },
         "08 AC 02 12 03 12 01 41"},
    });
}

TEST(NodeInfoDecode, MergesAndPresence) {
    // field 2 twice: the names of both occurrences land in one User.
    auto n = decode_as<NodeInfo>(from_hex("12 03 12 01 4C 12 03 1A 01 53 48 00"));
    ASSERT_TRUE(n.ok());
    ASSERT_TRUE(n->user.has_value());
    EXPECT_EQ(n->user->long_name, "L");
    EXPECT_EQ(n->user->short_name, "S");
    // The trailing 48 00 is field 9 with value zero. Presence has to survive, since zero and not
    // reported are different answers.
    ASSERT_TRUE(n->hops_away.has_value());
    EXPECT_EQ(*n->hops_away, 0u);

    // Only field 1 is on the wire, so both optionals must stay disengaged and not turn into zero
    // or an empty User.
    auto bare = decode_as<NodeInfo>(from_hex("08 05"));
    ASSERT_TRUE(bare.ok());
    EXPECT_FALSE(bare->hops_away.has_value());
    EXPECT_FALSE(bare->user.has_value());

    // Two nested positions merge field by field.
    auto p = decode_as<NodeInfo>(from_hex("1A 05 0D 01 00 00 00 1A 02 18 07"));
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p->position.has_value());
    // The first occurrence carries only the latitude (0D, fixed 32 bits), the second only the
    // altitude (18 07). A decoder that replaced the position on the second occurrence would lose
    // the 1.
    EXPECT_EQ(p->position->latitude_i, 1);
    EXPECT_EQ(p->position->altitude, 7);
}

using test::DecodeCase;

// Empty fixture that lets the two instantiations below, Nodes and Positions, share one test body.
class NodePositionDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(NodePositionDecode, Table) {
    const DecodeCase& c = GetParam();
    // Success and failure are both compared as text: "= " and the re-encoded bytes, or kFail and
    // the error. Re-encoding shows what the decoder kept, because skipped fields and dropped zeros
    // are missing from the result.
    EXPECT_EQ(decode_reencode(c.message, c.hex), c.expected) << c.message << " " << c.hex;
}

// Errors name the innermost field first and then each enclosing one, as in "User.long_name:
// NodeInfo.user". A lone FF at the end is an invalid varint because its continuation bit promises
// another byte, while a fixed 32-bit field with three bytes left is a buffer underflow.
INSTANTIATE_TEST_SUITE_P(
    Nodes, NodePositionDecode,
    ::testing::Values(
        DecodeCase{"User", "", "= "}, DecodeCase{"SharedContact", "", "= "},
        DecodeCase{"User", "48 00", "= 48 00"},
        DecodeCase{"NodeInfo", "20 00",
                   kFail + "NodeInfo.snr: invalid wire type: Varint (expected ThirtyTwoBit)"},
        DecodeCase{"NodeInfo", "25 00 00 00", kFail + "NodeInfo.snr: buffer underflow"},
        DecodeCase{
            "NodeInfo", "12 03 12 01 FF",
            kFail +
                "User.long_name: NodeInfo.user: invalid string value: data is not UTF-8 encoded"},
        DecodeCase{"NodeInfo", "32 02 10 01",
                   kFail + "DeviceMetrics.voltage: NodeInfo.device_metrics: invalid wire type: "
                           "Varint (expected "
                           "ThirtyTwoBit)"},
        DecodeCase{"NodeInfo", "1A 02 58 FF",
                   kFail + "Position.pdop: NodeInfo.position: invalid varint"},
        DecodeCase{"SharedContact", "12 02 28 FF",
                   kFail + "User.hw_model: SharedContact.user: invalid varint"},
        // Unused numbers of MyNodeInfo are skipped.
        DecodeCase{"MyNodeInfo", "10 01 48 02 08 07", "= 08 07"},
        DecodeCase{"MyNodeInfo", "6A 01 C0",
                   kFail + "MyNodeInfo.pio_env: invalid string value: data is not UTF-8 encoded"},
        DecodeCase{"DeviceMetrics", "08 00", "= 08 00"}));

// A zero latitude is kept because it has presence, but a zero time is dropped. For a repeated
// scalar the last value wins. C0 01 is field 24, which is skipped, so only B0 01 C8 01 remains. A
// box length larger than the remaining input is an underflow; a box of length 1 whose fixed 32-bit
// value runs past its end, with the bytes there to read, is a delimited length exceeded.
INSTANTIATE_TEST_SUITE_P(
    Positions, NodePositionDecode,
    ::testing::Values(
        DecodeCase{"Position", "", "= "},
        DecodeCase{"Position", "0D 00 00 00 00", "= 0D 00 00 00 00"},
        DecodeCase{"Position", "25 00 00 00 00", "= "},
        DecodeCase{"Position", "0D 01 00 00 00 0D 02 00 00 00", "= 0D 02 00 00 00"},
        DecodeCase{"Position", "C0 01 05 B0 01 C8 01", "= B0 01 C8 01"},
        DecodeCase{"Position", "5D 00 00 00 00",
                   kFail + "Position.pdop: invalid wire type: ThirtyTwoBit (expected Varint)"},
        DecodeCase{"Position", "20 00",
                   kFail + "Position.time: invalid wire type: Varint (expected ThirtyTwoBit)"},
        DecodeCase{"Position", "25 00 00 00", kFail + "Position.time: buffer underflow"},
        DecodeCase{"Waypoint", "52 00", "= 52 00"},
        DecodeCase{"Waypoint", "40 01",
                   kFail + "Waypoint.icon: invalid wire type: Varint (expected ThirtyTwoBit)"},
        DecodeCase{"Waypoint", "52 02 08 01",
                   kFail + "BoundingBox.longitude_west_i: Waypoint.bounding_box: invalid wire "
                           "type: Varint (expected "
                           "ThirtyTwoBit)"},
        DecodeCase{"Waypoint", "52 05 0D 00 00 00",
                   kFail + "Waypoint.bounding_box: buffer underflow"},
        DecodeCase{"Waypoint", "52 01 0D 00 00 00 00",
                   kFail + "Waypoint.bounding_box: delimited length exceeded"},
        DecodeCase{"Waypoint", "52 02 38 01 52 00", "= 52 00"},
        DecodeCase{"Waypoint", "32 01 FF",
                   kFail + "Waypoint.name: invalid string value: data is not UTF-8 encoded"}));

TEST(PositionEncode, Table) {
    check_encode_table<Position>({
        {"request", [] { return Position{}; }, ""},
        {"latitude present 0",
         [] {
             Position p;
             p.latitude_i = 0;
             return p;
         },
         "0D 00 00 00 00"},
        {"time 0",
         [] {
             Position p;
             // The field has no presence, so zero is its default and nothing is written. The
             // record still reads back equal, since a missing time decodes to zero.
             p.time = 0;
             return p;
         },
         ""},
        {"altitude -5",
         [] {
             Position p;
             p.altitude = -5;
             return p;
         },
         "18 FB FF FF FF FF FF FF FF FF 01"},
        {"altitude_hae -5",
         [] {
             Position p;
             // This field is zigzag coded, unlike altitude above: -5 becomes 2 * 5 - 1 = 9 and 5
             // becomes 10, so small negatives take one byte and not ten.
             p.altitude_hae = -5;
             return p;
         },
         "48 09"},
        {"altitude_hae 5",
         [] {
             Position p;
             p.altitude_hae = 5;
             return p;
         },
         "48 0A"},
        {"ground_track 0",
         [] {
             Position p;
             // Field 16 is the first whose key takes two bytes: 16 << 3 = 128 is written as 80 01.
             // Field 15 in the next row still fits in one, 78.
             p.ground_track = 0u;
             return p;
         },
         "80 01 00"},
        {"ground_speed 0",
         [] {
             Position p;
             p.ground_speed = 0u;
             return p;
         },
         "78 00"},
        {"seq_number 200",
         [] {
             Position p;
             p.seq_number = 200;
             return p;
         },
         "B0 01 C8 01"},
        {"dops and sources",
         [] {
             Position p;
             // Mixes the wire forms in one record: plain varints, a fixed 32-bit timestamp (3D,
             // little-endian), a ten-byte -1, and a two-byte key, B8 01, for field 23. The
             // assignments do not follow the field numbers throughout, but the bytes must.
             p.location_source = 2;
             p.altitude_source = 4;
             p.timestamp = 1;
             p.timestamp_millis_adjust = -1;
             p.PDOP = 1;
             p.HDOP = 2;
             p.VDOP = 3;
             p.precision_bits = 32;
             return p;
         },
         "28 02 30 04 3D 01 00 00 00 40 FF FF FF FF FF FF FF FF FF 01 58 01 60 02 68 03 B8 01 20"},
    });
    Bytes nested;
    Position p;
    p.latitude_i = 1;
    encode_position_field(p, 41, nested);  // set_fixed_position of an admin message
    // Field 41 as a length-delimited key is 41 << 3 | 2 = 330, written as CA 02. The length 05
    // covers the one latitude field inside.
    EXPECT_EQ(to_hex(nested), "CA 02 05 0D 01 00 00 00");
}

TEST(WaypointEncode, Table) {
    check_encode_table<Waypoint>({
        {"id and exit",
         [] {
             Waypoint w;
             w.id = 1;
             w.notify_on_exit = true;
             return w;
         },
         "08 01 60 01"},
        {"empty box",
         [] {
             Waypoint w;
             w.bounding_box.emplace();
             return w;
         },
         "52 00"},
        {"box edges",
         [] {
             Waypoint w;
             // Zero latitude is written since it has presence. The icon is a fixed 32-bit value,
             // so 0x1F600 appears little-endian as 00 F6 01 00. The box holds two five-byte
             // fields, hence its length 0A.
             w.latitude_i = 0;
             w.name = std::string("x");  // a string, as above
             w.icon = 0x1F600;
             auto& b = w.bounding_box.emplace();
             b.longitude_west_i = -1;
             b.latitude_north_i = 2;
             return w;
         },
         "15 00 00 00 00 32 01 78 45 00 F6 01 00 52 0A 0D FF FF FF FF 25 02 00 00 00"},
    });
}

TEST(HardwareModel, ValueTestAndNames) {
    for (int n : {0, 1, 43, 152, 255}) EXPECT_TRUE(hw_model_known(n)) << n;
    // 153 and 254 are the edges of the gap between the last listed run and 255; 256 and -1 lie
    // outside a byte. Both functions must agree that a number is unknown, the name lookup by
    // giving no value.
    for (int n : {153, 200, 254, 256, 1000, -1}) {
        EXPECT_FALSE(hw_model_known(n)) << n;
        EXPECT_FALSE(hw_model_name(n).has_value()) << n;
    }
    EXPECT_EQ(hw_model_name(0), "UNSET");
    EXPECT_EQ(hw_model_name(43), "HELTEC_V3");
    EXPECT_EQ(hw_model_name(152), "HELTEC_ZOZI_POCKET_V2");
    EXPECT_EQ(hw_model_name(255), "PRIVATE_HW");
}

}  // namespace
}  // namespace vantrel::proto
