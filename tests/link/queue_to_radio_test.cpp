/*
 * Feeds encoded messages to queue_to_radio and checks the three places its outcome shows: the
 * returned status, the callback that learns of carried packets, and the receiving end of the
 * WriterQueue. Each case gets a fresh queue, so nothing left by one case can satisfy the next. The
 * first test covers what is queued or refused, and the second covers how a refusal words its
 * subject.
 */
#include <gtest/gtest.h>

#include "link/queue_to_radio.h"
#include "proto/codec.h"

namespace vantrel::link {
namespace {

// The id is the only value the callback checks read back, so each case picks its own: 77 must be
// reported, 78 must not.
Bytes packet_message(std::uint32_t id) {
    proto::ToRadio m;
    proto::ZoziPacket p;
    p.id = id;
    p.to = 0xFFFFFFFF;
    p.payload_variant.emplace<proto::ZoziPacket::decoded>().portnum = 1;
    m.payload_variant.emplace<proto::ToRadio::packet>(p);
    return proto::encode_to_radio(m);
}

Bytes heartbeat_message() {
    proto::ToRadio m;
    m.payload_variant.emplace<proto::ToRadio::heartbeat>();
    return proto::encode_to_radio(m);
}

struct QueueCase {
    std::string name;
    Bytes message;
    bool writer_open;
    std::vector<std::uint32_t> reported;  // packet ids told to the callback
    bool queued;
    std::string error;
};

TEST(QueueToRadio, ReportsCarriedPacketsAndQueuesTheBytesUnchanged) {
    // Bytes that don't parse are still queued, just without a report. The 512 and 513 byte
    // messages sit on the two sides of the size limit. The "writer ended" case holds a valid
    // packet yet expects no report, so the callback may run only for a message that was really
    // queued.
    const std::vector<QueueCase> cases = {
        {"packet", packet_message(77), true, {77}, true, ""},
        {"heartbeat", heartbeat_message(), true, {}, true, ""},
        {"not a ToRadio", Bytes{0xFF, 0xFF}, true, {}, true, ""},
        {"largest", Bytes(512, 0x08), true, {}, true, ""},
        {"writer ended",
         packet_message(78),
         false,
         {},
         false,
         "The connection to the radio closed"},
        {"too long",
         Bytes(513, 0x08),
         true,
         {},
         false,
         "The message is too long to send (513 bytes; a radio takes at most 512)"},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = WriterQueue::create();
        if (!c.writer_open) rx.close();  // the link's writer has ended
        std::vector<std::uint32_t> reported;
        const auto st = queue_to_radio(
            tx, [&](const proto::ZoziPacket& p) { reported.push_back(p.id); }, c.message);
        // An empty error text in the table stands for success.
        EXPECT_EQ(st.ok(), c.error.empty()) << c.name;
        if (!st.ok()) {
            EXPECT_EQ(st.message(), c.error) << c.name;
        }
        EXPECT_EQ(reported, c.reported) << c.name;
        auto got = rx.try_recv();
        EXPECT_EQ(got.has_value(), c.queued) << c.name;
        if (got) {
            EXPECT_EQ(*got, c.message) << c.name;
        }
    }
}

// The refusal names what is too long: a settings change by its kind, a text, a port's packet.
TEST(QueueToRadio, ARefusalNamesWhatIsTooLong) {
    // Fills one variant of the admin message and encodes it, giving the payload that the port 6
    // cases carry nested inside a packet.
    const auto admin = [](auto fill) {
        proto::AdminMessage a;
        fill(a);
        return proto::encode_admin_message(a);
    };
    const auto packet = [](std::int32_t port, Bytes payload) {
        proto::ToRadio m;
        auto& data = m.payload_variant.emplace<proto::ToRadio::packet>()
                         .payload_variant.emplace<proto::ZoziPacket::decoded>();
        data.portnum = port;
        data.payload = std::move(payload);
        return proto::encode_to_radio(m);
    };
    const std::string long_text(600, 'n');
    // Each payload holds 600 bytes or more, so the message is over 512 whatever the encoding adds.
    // Port 6 is named by the setting inside it, port 1 as a text, port 67 by its port name, and
    // port 300, having no name, by its number.
    const std::pair<Bytes, std::string> cases[] = {
        {packet(6, admin([&](proto::AdminMessage& a) {
                    a.payload_variant.emplace<proto::AdminMessage::set_owner>().long_name =
                        long_text;
                })),
         "The owner settings are"},
        {packet(6, admin([&](proto::AdminMessage& a) {
                    a.payload_variant.emplace<proto::AdminMessage::set_ringtone_message>(long_text);
                })),
         "The ringtone is"},
        {packet(1, Bytes(600, 'x')), "The text message is"},
        {packet(67, Bytes(600, 'x')), "The TELEMETRY_APP packet is"},
        {packet(300, Bytes(600, 'x')), "The packet for port 300 is"},
    };
    for (const auto& [message, what] : cases) {
        auto [tx, rx] = WriterQueue::create();
        bool reported = false;
        const auto st = queue_to_radio(
            tx, [&](const proto::ZoziPacket&) { reported = true; }, message);
        ASSERT_FALSE(st);
        // The size told is that of the whole encoded message, not of the 600 byte content, so it
        // is taken from the message itself.
        EXPECT_EQ(st.message(), what + " too long to send (" + std::to_string(message.size()) +
                                    " bytes; a radio takes at most 512)");
        EXPECT_FALSE(reported);
        EXPECT_FALSE(rx.try_recv().has_value());
    }
}

}  // namespace
}  // namespace vantrel::link
