// Frames to the radio, mesh packets and port numbers.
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

// One row of the encoding table: a label for failure messages, a function that builds the record,
// and the exact bytes it must encode to.
struct ToRadioCase {
    const char* name;
    // A function rather than a finished record, so rows can fill nested members step by step. The
    // record is built when the test calls it.
    std::function<ToRadio()> make;
    const char* hex;
};

// Takes the packet by value and moves it in, so callers may pass a temporary, a moved packet or
// one they still hold.
ToRadio with_packet(ZoziPacket p) {
    ToRadio m;
    m.payload_variant.emplace<ToRadio::packet>(std::move(p));
    return m;
}

// A key byte is the field number times 8 plus the wire type, so 0A is field 1 with a length and 18
// is field 3 as a varint. Keys are followed by the value, or by a length and that many bytes.
const ToRadioCase kEncodeCases[] = {
    {"nothing chosen", [] { return ToRadio{}; }, ""},
    {"want_config_id 0",
     [] {
         ToRadio m;
         // A chosen member is written even at zero, giving 18 00. Without that, the radio could
         // not tell this request from an empty message.
         m.payload_variant.emplace<ToRadio::want_config_id>(0u);
         return m;
     },
     "18 00"},
    {"disconnect false",
     [] {
         ToRadio m;
         m.payload_variant.emplace<ToRadio::disconnect>(false);
         return m;
     },
     "20 00"},
    {"disconnect true",
     [] {
         ToRadio m;
         m.payload_variant.emplace<ToRadio::disconnect>(true);
         return m;
     },
     "20 01"},
    {"heartbeat nonce 0",
     [] {
         ToRadio m;
         // The heartbeat's zero nonce is left out, but the heartbeat itself remains as a key with
         // length 0.
         m.payload_variant.emplace<ToRadio::heartbeat>();
         return m;
     },
     "3A 00"},
    {"empty packet", [] { return with_packet({}); }, "0A 00"},
    {"broadcast text",
     [] {
         ZoziPacket p;
         // A fixed 32-bit field takes four bytes, low byte first. The id of 1000, which is hex
         // 3E8, is therefore sent as E8 03 00 00 after its key 35.
         p.to = 4294967295u;
         p.id = 1000;
         p.hop_limit = 3;
         p.want_ack = true;
         Data& d = p.payload_variant.emplace<ZoziPacket::decoded>();
         d.portnum = static_cast<std::int32_t>(PortNum::TEXT_MESSAGE_APP);
         d.payload = {'h', 'i'};
         return with_packet(std::move(p));
     },
     "0A 16 15 FF FF FF FF 22 06 08 01 12 02 68 69 35 E8 03 00 00 48 03 50 01"},
    {"empty decoded",
     [] {
         ZoziPacket p;
         p.payload_variant.emplace<ZoziPacket::decoded>();
         return with_packet(p);
     },
     "0A 02 22 00"},
    {"empty encrypted",
     [] {
         ZoziPacket p;
         // Empty encrypted bytes and an empty decoded message differ only in their key, 2A against
         // 22, so the key must be sent for the receiver to know which was chosen.
         p.payload_variant.emplace<ZoziPacket::encrypted>();
         return with_packet(p);
     },
     "0A 02 2A 00"},
    {"rx_time present 0",
     [] {
         ZoziPacket p;
         // Present at zero, so the key 3D and four zero bytes are sent. These five bytes are the
         // packet's length.
         p.rx_time = 0u;
         return with_packet(p);
     },
     "0A 05 3D 00 00 00 00"},
    {"rx_rssi present -1",
     [] {
         ZoziPacket p;
         // A negative int32 is sign-extended to 64 bits before it is written as a varint, which
         // takes ten bytes. With the key that makes 0B, or 11.
         p.rx_rssi = -1;
         return with_packet(p);
     },
     "0A 0B 60 FF FF FF FF FF FF FF FF FF 01"},
    {"rx_snr -0.0",
     [] {
         ZoziPacket p;
         // Dropped as a zero, so the sign is lost on the wire. The record read back holds +0.0,
         // which still compares equal to this one.
         p.rx_snr = -0.0f;
         return with_packet(p);
     },
     "0A 00"},
    {"bitfield present 0",
     [] {
         ZoziPacket p;
         // The bitfield has its own presence inside decoded, so 48 00 is sent and its zero
         // survives the round trip.
         p.payload_variant.emplace<ZoziPacket::decoded>().bitfield = 0u;
         return with_packet(p);
     },
     "0A 04 22 02 48 00"},
    {"two-byte keys in order",
     [] {
         ZoziPacket p;
         // From field 16 on a key needs two bytes: 16 times 8 plus 2 is 130, written 82 01. The
         // fields are assigned here out of order, yet delayed, via_mqtt and hop_start, with their
         // one-byte keys, must come first.
         p.public_key = {1};
         p.pki_encrypted = true;
         p.next_hop = 2;
         p.relay_node = 3;
         p.tx_after = 4;
         p.transport_mechanism = 5;
         p.xeddsa_signed = true;
         p.ack_proof_status = 2;
         p.slot_parity = 1;
         p.hop_start = 7;
         p.via_mqtt = true;
         p.delayed = 2;
         return with_packet(p);
     },
     "0A 22 68 02 70 01 78 07 82 01 01 01 88 01 01 90 01 02 98 01 03 A0 01 04 A8 01 05 B0 01 01 B8 "
     "01 02 C0 01 01"},
    {"mqtt empty text",
     [] {
         ToRadio m;
         // Two levels of choice with an empty text inside: the inner 1A 00 must be sent, or the
         // choice of text over data would be lost.
         m.payload_variant.emplace<ToRadio::mqttClientProxyMessage>()
             .payload_variant.emplace<MqttClientProxyMessage::text>();
         return m;
     },
     "32 02 1A 00"},
    {"mqtt topic data retained",
     [] {
         ToRadio m;
         auto& q = m.payload_variant.emplace<ToRadio::mqttClientProxyMessage>();
         q.topic = "t";
         // Assigned before the payload but sent after it: retained is field 4 and the data is
         // field 2.
         q.retained = true;
         q.payload_variant.emplace<MqttClientProxyMessage::data>(Bytes{9});
         return m;
     },
     "32 08 0A 01 74 12 01 09 20 01"},
    {"xmodem",
     [] {
         ToRadio m;
         auto& x = m.payload_variant.emplace<ToRadio::xmodemPacket>();
         // The record holds the plain number, hence the cast; a number without a name can be
         // stored the same way.
         x.control = static_cast<std::int32_t>(XModem::Control::STX);
         x.seq = 1;
         // 300 does not fit in seven bits. Its varint is AC 02: 44 from the low bits plus 2 times
         // 128.
         x.crc16 = 300;
         x.buffer = {0xAB};
         return m;
     },
     "2A 0A 08 02 10 01 18 AC 02 22 01 AB"},
};

TEST(ToRadioEncode, Table) {
    for (const ToRadioCase& c : kEncodeCases) {
        const ToRadio m = c.make();
        const Bytes out = to_radio_encode(m);
        EXPECT_EQ(to_hex(out), c.hex) << c.name;
        // The returned buffer must have no spare capacity, so an encoder that grows its output as
        // it goes can fail here even when the bytes are right.
        EXPECT_EQ(out.capacity(), out.size()) << c.name;
        // Every frame reads back as the same record.
        auto back = decode_to_radio(out);
        ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().text();
        EXPECT_TRUE(*back == m) << c.name;
    }
}

TEST(ToRadioDecode, BroadcastTextPacket) {
    auto m = decode_to_radio(
        from_hex("0A 16 15 FF FF FF FF 22 06 08 01 12 02 68 69 35 E8 03 00 00 48 03 50 01"));
    ASSERT_TRUE(m.ok());
    // get_if gives null when another member is active. The ASSERT that follows stops the test
    // before the pointer is used.
    const ZoziPacket* p = std::get_if<ToRadio::packet>(&m->payload_variant);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->to, 4294967295u);
    EXPECT_EQ(p->id, 1000u);
    EXPECT_EQ(p->hop_limit, 3u);
    EXPECT_TRUE(p->want_ack);
    // Fields with their own presence must stay empty when the frame lacks them, not become zero.
    EXPECT_FALSE(p->rx_time.has_value());
    const Data* d = std::get_if<ZoziPacket::decoded>(&p->payload_variant);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->portnum, 1);
    EXPECT_EQ(d->payload, (Bytes{'h', 'i'}));
    EXPECT_FALSE(d->bitfield.has_value());
}

// Each frame is broken at one place inside a nested message. The error names the innermost field
// first and then the fields around it, outwards, followed by the reason.
TEST(ToRadioDecode, ContextPaths) {
    const std::string fail = "failed to decode Protobuf message: ";
    struct C {
        const char* message;
        const char* hex;
        // A std::string because it is joined at run time from the common prefix and the path.
        std::string expected;
    };
    const C cases[] = {
        {"ToRadio", "0A 02 08 00",
         fail + "ZoziPacket.from: ToRadio.payload_variant: invalid wire type: Varint (expected "
                "ThirtyTwoBit)"},
        {"ToRadio", "3A 02 08 FF",
         fail + "Heartbeat.nonce: ToRadio.payload_variant: invalid varint"},
        {"ToRadio", "2A 02 08 FF",
         fail + "XModem.control: ToRadio.payload_variant: invalid varint"},
        {"ToRadio", "32 02 20 FF",
         fail + "MqttClientProxyMessage.retained: ToRadio.payload_variant: invalid varint"},
        {"ToRadio", "32 03 1A 01 FF",
         fail + "MqttClientProxyMessage.payload_variant: ToRadio.payload_variant: invalid string "
                "value: data is not "
                "UTF-8 encoded"},
        {"ToRadio", "0A 03 82 01 05",
         fail + "ZoziPacket.public_key: ToRadio.payload_variant: buffer underflow"},
        {"ToRadio", "0A 03 22 01 25",
         fail + "Data.dest: ZoziPacket.payload_variant: ToRadio.payload_variant: buffer underflow"},
        {"ToRadio", "0A 02 3D 00",
         fail + "ZoziPacket.rx_time: ToRadio.payload_variant: buffer underflow"},
    };
    // For a frame that cannot be decoded the helper returns the error text, which is what the
    // table holds.
    for (const C& c : cases) EXPECT_EQ(decode_reencode(c.message, c.hex), c.expected) << c.hex;
}

TEST(PortNum, ValueTestAndNames) {
    // Mostly numbers right beside defined ones, such as 31 before 32, or 111 and 113 around 112. A
    // test for ranges instead of single values would let some of them through.
    for (int n : {14, 31, 39, 63, 80, 111, 113, 255, 258, 510, 512, -1, 1 << 30})
        EXPECT_FALSE(port_num_from_i32(n).has_value()) << n;
    for (int n : {0, 13, 32, 38, 64, 79, 112, 256, 257, 511}) {
        auto p = port_num_from_i32(n);
        ASSERT_TRUE(p.has_value()) << n;
        EXPECT_EQ(static_cast<int>(*p), n);
    }
    // The names cover both ends of the numbering, 0 and MAX, so the sparse numbers between them
    // must not shift the lookup.
    EXPECT_EQ(port_num_name(PortNum::UNKNOWN_APP), "UNKNOWN_APP");
    EXPECT_EQ(port_num_name(PortNum::ATAK_FORWARDER), "ATAK_FORWARDER");
    EXPECT_EQ(port_num_name(PortNum::MAX), "MAX");
    // Never reads outside its table, whatever it is handed.
    EXPECT_EQ(port_num_name(static_cast<PortNum>(600)), "");
}

// The clone must hold its own bytes, both in the plain field and inside the chosen payload.
// Changing the copy at both places must leave the original as it was.
TEST(ZoziPacketCopy, CopyOwnsItsData) {
    ZoziPacket p;
    p.public_key = {1, 2};
    p.payload_variant.emplace<ZoziPacket::decoded>().payload = {3};
    ZoziPacket copy = clone_zozi_packet(p);
    std::get<ZoziPacket::decoded>(copy.payload_variant).payload[0] = 9;
    copy.public_key[0] = 9;
    EXPECT_EQ(std::get<ZoziPacket::decoded>(p.payload_variant).payload, Bytes{3});
    EXPECT_EQ(p.public_key, (Bytes{1, 2}));
}

TEST(ConnectionClosed, Text) {
    // The bytes handed in do not show up in the text.
    EXPECT_EQ(connection_closed_error(Bytes{1, 2, 3}), "The connection to the radio closed");
}

}  // namespace
}  // namespace vantrel::proto
