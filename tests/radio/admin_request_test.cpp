// Admin requests to the own radio and to remote nodes, the passkey cache and the extras read,
// against the simulated radio on the manual clock.
#include "radio/admin_request.h"

#include <gtest/gtest.h>

#include "proto/ports.h"
#include "radio/requests.h"
#include "radio/requests_fixture.h"
#include "util/text.h"

namespace vantrel::radio {
namespace {

using testing::RequestScenario;
using AdminResult = Result<std::optional<proto::AdminMessage>>;

// Only the long name is filled in. The session passkey stays empty here, so any key found later in
// a received message was put there by admin_request.
proto::AdminMessage set_owner(std::string name) {
    proto::AdminMessage m;
    m.payload_variant.emplace<proto::AdminMessage::set_owner>().long_name = std::move(name);
    return m;
}
proto::AdminMessage get_owner() {
    proto::AdminMessage m;
    m.payload_variant.emplace<proto::AdminMessage::get_owner_request>(true);
    return m;
}
proto::AdminMessage get_config(std::int32_t type) {
    proto::AdminMessage m;
    m.payload_variant.emplace<proto::AdminMessage::get_config_request>(type);
    return m;
}

// Reads what the simulated radio has received so far and runs admin requests through the session.
// Tests that need time to pass keep the handle from spawn and move the clock themselves; the
// others use run.
struct AdminScenario : RequestScenario {
    // The admin messages the radio received, with their packets.
    std::vector<std::pair<proto::ZoziPacket, proto::AdminMessage>> admin_sent() const {
        std::vector<std::pair<proto::ZoziPacket, proto::AdminMessage>> out;
        for (const auto& p : sent_packets()) {
            // std::get throws when a packet holds another variant, so this helper expects every
            // packet sent in these tests to be in decoded form.
            const auto& d = std::get<proto::ZoziPacket::decoded>(p.payload_variant);
            if (d.portnum != proto::port_number(proto::PortNum::ADMIN_APP)) continue;
            auto m = proto::decode_admin_message(d.payload);
            EXPECT_TRUE(m.ok());
            out.emplace_back(p, m.value());
        }
        return out;
    }
    // Counts over everything sent since the start, not since the last call, so the tests compare
    // running totals such as 1 and then 2.
    std::size_t passkey_requests() const {
        std::size_t n = 0;
        for (const auto& [p, m] : admin_sent()) {
            const auto* t =
                std::get_if<proto::AdminMessage::get_config_request>(&m.payload_variant);
            // The comparison binds tighter than the &&, so a message of another kind gives a null
            // t and adds 0, and a matching key request adds 1.
            n += t && *t == kSessionKeyConfig;
        }
        return n;
    }
    AdminResult run(std::optional<std::uint32_t> dest, proto::AdminMessage m, AdminWait wait) {
        return result_of(spawn(admin_request(session, dest, std::move(m), wait)));
    }
};

TEST_F(AdminScenario, OwnRadioGoesWithoutPasskeyAndHops) {
    // An empty destination and the radio's own number must behave alike, so both go through the
    // same checks.
    start();
    // No reply wanted: done once queued, nothing registered, the radio takes the new name.
    for (const auto dest : {std::optional<std::uint32_t>{}, std::optional(own())}) {
        auto h = spawn(admin_request(session, dest, set_owner("Base"), AdminWait::nothing));
        ASSERT_TRUE(h.finished());
        auto done = result_of(h);
        ASSERT_TRUE(done.ok());
        // The result has two layers: ok() says the request succeeded, and the optional inside says
        // whether a message came back. Without a wait for a reply the inner one is empty.
        EXPECT_FALSE(*done);
        // The pair is copied because admin_sent() returns a temporary vector; a reference to its
        // last element would dangle after this statement.
        const auto [packet, message] = admin_sent().back();
        EXPECT_EQ(packet.to, own());
        EXPECT_EQ(packet.hop_limit, 0u);
        EXPECT_EQ(packet.hop_start, 0u);
        EXPECT_FALSE(packet.want_ack);
        EXPECT_FALSE(packet.pki_encrypted);
        EXPECT_EQ(packet.channel, 0u);
        EXPECT_TRUE(message.session_passkey.empty());
        EXPECT_FALSE(std::get<proto::ZoziPacket::decoded>(packet.payload_variant).want_response);
    }
    EXPECT_EQ(sim->config().own.long_name, "Base");
    EXPECT_EQ(passkey_requests(), 0u);
    EXPECT_EQ(pending(), 0u);

    auto owner = run(std::nullopt, get_owner(), AdminWait::reply);
    // The order matters: the inner optional may only be looked at once the result is known to be
    // ok.
    ASSERT_TRUE(owner.ok() && *owner);
    ASSERT_EQ((*owner)->payload_variant.index(), proto::AdminMessage::get_owner_response);
    EXPECT_EQ(
        std::get<proto::AdminMessage::get_owner_response>((*owner)->payload_variant).long_name,
        "Base");
}

TEST_F(AdminScenario, OwnRadioRepliesOnlyFromItselfWithinEightSeconds) {
    start();
    quiet();
    auto h = spawn(admin_request(session, std::nullopt, get_owner(), AdminWait::reply));
    // Replies are matched by the id of the request's packet. The fake answer below carries the
    // right id, so only its sender can rule it out.
    const std::uint32_t id = last_sent().id;
    proto::AdminMessage reply;
    reply.payload_variant.emplace<proto::AdminMessage::get_owner_response>().long_name = "Fake";
    answer(node(0), id, proto::port_number(proto::PortNum::ADMIN_APP),
           proto::encode_admin_message(reply));  // another node's
    answer_routing(own(), id, 0);  // an acknowledgement does not end a wait for a reply
    // 7900 ms and then 100 ms make exactly 8 s from the request, so neither the foreign reply nor
    // the acknowledgement has ended the wait or moved its deadline.
    advance(7900ms);
    EXPECT_FALSE(h.finished());
    advance(100ms);
    EXPECT_EQ(result_of(h).message(), "The radio didn't answer");

    // A reply that does not decode is the request's failure, in a sentence; the decoder's
    // text is the cause.
    auto bad = spawn(admin_request(session, std::nullopt, get_owner(), AdminWait::reply));
    // A lone 0xFF has its continuation bit set with no byte after it, so it is not even a complete
    // Protobuf field key.
    answer(own(), last_sent().id, proto::port_number(proto::PortNum::ADMIN_APP), {0xFF});
    ASSERT_TRUE(bad.finished());
    const auto unreadable = result_of(bad);
    EXPECT_EQ(unreadable.message(),
              node_id_text(own()) + " sent an admin reply that can't be read");
    // rfind with position 0 is a test for the beginning only; the rest of the decoder's wording is
    // left open.
    EXPECT_EQ(unreadable.error().cause.rfind("failed to decode Protobuf message: ", 0), 0u);

    auto closing = spawn(admin_request(session, std::nullopt, get_owner(), AdminWait::reply));
    // No clock time passes here: the dropped link itself has to end the wait, well before the 8 s
    // are over.
    links->drop();
    settle();
    EXPECT_EQ(result_of(closing).message(), "The connection closed while waiting for a reply");
    // The three endings above, by deadline, unreadable reply and closed link, must each take their
    // entry out of the pending requests.
    EXPECT_EQ(pending(), 0u);
}

TEST_F(AdminScenario, RemotePasskeyIsFetchedReusedAndRenewedAfter240Seconds) {
    start();
    const std::uint32_t n = node(0);
    auto first = run(n, set_owner("Far"), AdminWait::nothing);
    ASSERT_TRUE(first.ok()) << first.message();
    EXPECT_FALSE(*first);
    auto sent = admin_sent();
    // Checked with ASSERT because the lines below index both entries.
    ASSERT_EQ(sent.size(), 2u);
    // First the key, asked without one; then the message carrying it.
    EXPECT_EQ(std::get<proto::AdminMessage::get_config_request>(sent[0].second.payload_variant),
              kSessionKeyConfig);
    EXPECT_TRUE(sent[0].second.session_passkey.empty());
    EXPECT_TRUE(std::get<proto::ZoziPacket::decoded>(sent[0].first.payload_variant).want_response);
    const auto& [packet, message] = sent[1];
    EXPECT_EQ(message.session_passkey, sim->config().nodes[0].passkey);
    EXPECT_EQ(packet.to, n);
    EXPECT_TRUE(packet.want_ack);
    EXPECT_TRUE(packet.pki_encrypted);
    EXPECT_EQ(packet.hop_limit, 3u);
    EXPECT_EQ(packet.hop_start, 3u);
    EXPECT_EQ(sim->config().nodes[0].long_name, "Far");  // the node keeps what it is sent

    // At 239 s the cached key is still used and the count stays 1. One second later its age is 240
    // s, which already counts as expired, so the count becomes 2. The send at 239 s did not extend
    // the key's life, or the last one would have reused it.
    advance(239s, 1s);
    ASSERT_TRUE(run(n, set_owner("Far"), AdminWait::nothing).ok());
    EXPECT_EQ(passkey_requests(), 1u);
    EXPECT_EQ(admin_sent().back().second.session_passkey, sim->config().nodes[0].passkey);
    advance(1s);
    ASSERT_TRUE(run(n, set_owner("Far"), AdminWait::nothing).ok());
    EXPECT_EQ(passkey_requests(), 2u);

    // Any reply carrying a key renews it: a settings read, which itself goes without a key.
    const std::uint32_t m = node(1);
    // No key for this node has been fetched yet. The settings reply brings one, so the set_owner
    // that follows can go out directly and the count stays 2. The last check also shows that keys
    // are held per node.
    auto lora = run(m, get_config(5), AdminWait::reply);
    ASSERT_TRUE(lora.ok() && *lora);
    EXPECT_EQ((*lora)->payload_variant.index(), proto::AdminMessage::get_config_response);
    EXPECT_TRUE(admin_sent().back().second.session_passkey.empty());
    ASSERT_TRUE(run(m, set_owner("Near"), AdminWait::nothing).ok());
    EXPECT_EQ(passkey_requests(), 2u);
    EXPECT_EQ(admin_sent().back().second.session_passkey, sim->config().nodes[1].passkey);
}

TEST_F(AdminScenario, RemoteFailures) {
    sim::SimConfig config = three_nodes();
    // This node still takes part but has no key to give, so the request must fail at the key step
    // with its own sentence instead of sending the message without a key.
    config.nodes[2].passkey.clear();
    start(config);

    EXPECT_EQ(run(node(2), set_owner("X"), AdminWait::nothing).message(),
              node_id_text(node(2)) + " didn't hand out an admin session key");

    sim::SimSwitches s;
    s.ack_error = 33;
    sim->set_switches(s);
    // Even with AdminWait::nothing a remote request waits for the acknowledgement, unlike one to
    // the own radio, and so it can report the routing error. A settings read needs no key, so the
    // error belongs to the message itself.
    EXPECT_EQ(run(node(0), get_config(5), AdminWait::nothing).message(),
              "Not authorised: add this radio's public key to that node's admin keys");

    quiet();
    // No key for node(1) is cached, so the key request goes first and it is this step that runs
    // into the 45 s limit. The user sees the same sentence as for any silent node.
    auto h = spawn(admin_request(session, node(1), set_owner("Y"), AdminWait::nothing));
    advance(44900ms);
    EXPECT_FALSE(h.finished());
    advance(100ms);
    EXPECT_EQ(result_of(h).message(),
              "No answer from " + node_id_text(node(1)) +
                  " within 45s. It may be out of range, asleep, or not have your radio's key in "
                  "its admin keys.");
    EXPECT_EQ(pending(), 0u);
}

TEST_F(AdminScenario, ARemoteReplyFromAThirdNodeIsIgnored) {
    start();
    quiet();
    auto h = spawn(admin_request(session, node(0), get_config(5), AdminWait::reply));
    const std::uint32_t id = last_sent().id;
    proto::AdminMessage reply;
    reply.payload_variant.emplace<proto::AdminMessage::get_config_response>();
    // Encoded once, so the three replies below are identical in bytes and id and differ only in
    // the sender.
    const proto::Bytes payload = proto::encode_admin_message(reply);
    answer(node(1), id, proto::port_number(proto::PortNum::ADMIN_APP), payload);
    answer(own(), id, proto::port_number(proto::PortNum::ADMIN_APP), payload);
    answer_routing(node(0), id, 0);  // the acknowledgement alone does not end the wait
    EXPECT_FALSE(h.finished());
    answer(node(0), id, proto::port_number(proto::PortNum::ADMIN_APP), payload);
    ASSERT_TRUE(h.finished());
    auto got = result_of(h);
    ASSERT_TRUE(got.ok() && *got);
    EXPECT_EQ((*got)->payload_variant.index(), proto::AdminMessage::get_config_response);
}

TEST_F(AdminScenario, NotConnectedYet) {
    boost::asio::io_context io2;
    // The session has a clock and nothing else, so the request must be refused by the state of the
    // session before anything is sent.
    auto bare = std::make_shared<Session>();
    bare->clock = clock;
    auto got =
        runtime::testing::run_to_end(io2, admin_request(bare, 5, get_owner(), AdminWait::reply));
    // The outer result says that the coroutine ran to its end; the request's own failure is the
    // inner one, read on the next line.
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->message(), "The radio hasn't finished connecting yet");

    RadioEnv env;
    env.executor = io2.get_executor();
    env.clock = clock;
    auto radio_less = std::make_shared<Radio>(std::move(env));
    auto sent = runtime::testing::run_to_end(
        io2, radio_admin_request(radio_less, get_owner(), AdminWait::nothing));
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(sent->message(), "No radio connected");
}

TEST_F(AdminScenario, ExtrasAreReadUnlessLeftOut) {
    start();
    auto read = [&] { return result_of(spawn(read_extras(session, std::nullopt))); };
    RadioExtras both = read();
    EXPECT_EQ(both.canned_messages, "Hi|Bye|Yes|No");
    EXPECT_EQ(both.ringtone, "24:d=32,o=5,b=565:f6,p,f6");
    EXPECT_FALSE(both.canned_messages_unread || both.ringtone_unread);
    RadioExtras remote = result_of(spawn(read_extras(session, node(0))));
    EXPECT_EQ(remote.canned_messages, "Hi|Bye|Yes|No");

    // A radio that leaves both modules out is not asked.
    proto::FromRadio meta;
    // 0x44 has two bits set, 0x40 and 0x04, one for each of the two extras.
    meta.payload_variant.emplace<proto::FromRadio::metadata>().excluded_modules = 0x44;
    sim->send(meta);
    settle();
    const std::size_t before = sent_packets().size();
    RadioExtras none = read();
    EXPECT_FALSE(none.canned_messages);
    EXPECT_FALSE(none.ringtone);
    // Left out and unanswered both give absent texts. The unread flags tell them apart: false
    // here, where nothing was asked, and true at the end of this test, where the radio stayed
    // silent.
    EXPECT_FALSE(none.canned_messages_unread || none.ringtone_unread);
    EXPECT_EQ(sent_packets().size(), before);

    // A radio that answers neither: 8 s each, both absent.
    meta.payload_variant.emplace<proto::FromRadio::metadata>().excluded_modules = 0;
    sim->send(meta);
    settle();
    quiet();
    auto h = spawn(read_extras(session, std::nullopt));
    // The two reads run one after the other, so their limits add up: 8 s and 8 s make 16 s, and at
    // 15.9 s the second is still waiting. Side by side they would have ended at 8 s.
    advance(15900ms);
    EXPECT_FALSE(h.finished());
    advance(100ms);
    ASSERT_TRUE(h.finished());
    RadioExtras unanswered = result_of(h);
    EXPECT_FALSE(unanswered.canned_messages);
    EXPECT_FALSE(unanswered.ringtone);
    EXPECT_TRUE(unanswered.canned_messages_unread);
    EXPECT_TRUE(unanswered.ringtone_unread);
}

}  // namespace
}  // namespace vantrel::radio
