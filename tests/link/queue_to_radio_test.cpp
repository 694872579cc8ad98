#include <gtest/gtest.h>

#include "link/queue_to_radio.h"
#include "proto/codec.h"

namespace vantrel::link {
namespace {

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
    const std::vector<QueueCase> cases = {
        {"packet", packet_message(77), true, {77}, true, ""},
        {"heartbeat", heartbeat_message(), true, {}, true, ""},
        {"not a ToRadio", Bytes{0xFF, 0xFF}, true, {}, true, ""},
        {"largest", Bytes(65535, 0x08), true, {}, true, ""},
        {"writer ended",
         packet_message(78),
         false,
         {},
         false,
         "The connection to the radio closed"},
        {"too large",
         Bytes(65536, 0x08),
         true,
         {},
         false,
         "The message is too large to send (65536 bytes; at most 65535)"},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = WriterQueue::create();
        if (!c.writer_open) rx.close();  // the link's writer has ended
        std::vector<std::uint32_t> reported;
        const auto st = queue_to_radio(
            tx, [&](const proto::ZoziPacket& p) { reported.push_back(p.id); }, c.message);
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

}  // namespace
}  // namespace vantrel::link
