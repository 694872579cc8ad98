// Packet ids, the waiter table, the rate limit, the hop limit, the routing texts, and sending
// with an acknowledgement or an answer against the simulated radio on the manual clock.
#include "radio/requests.h"

#include <gtest/gtest.h>

#include <deque>

#include "proto/ports.h"
#include "radio/requests_fixture.h"
#include "util/text.h"

namespace vantrel::radio {
namespace {

using testing::RequestScenario;

// Checks the request helpers on a bare Session first, then runs the sending functions as tasks
// against the simulated radio. A request is tied to its answer through session->pending, which
// maps an id to the queue of its waiter, so the scenario tests look at its size once a request has
// ended to see that nothing stays behind. There start() has to come before node(), quiet() or a
// send, because it makes the radio and the session they use. The clock moves only when a test
// advances it, so a task that is finished right after spawn never came near its deadline.
TEST(RequestIds, AreOddAndBelowTwoToThe31) {
    // The lowest bit is set and the highest cleared, so an id is never zero: 2 becomes 3,
    // 0x80000000 becomes 1 and 0xFFFFFFFF becomes 0x7FFFFFFF.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 1}, {1, 1}, {2, 3}, {0x7FFFFFFE, 0x7FFFFFFF}, {0x80000000, 1}, {0xFFFFFFFF, 0x7FFFFFFF},
    };
    for (const auto& [random, id] : cases) EXPECT_EQ(request_id_from(random), id) << random;
}

TEST(RequestIds, AnIdStillPendingIsDrawnAgain) {
    Session session;
    // The first waiter takes 4, which gives id 5. The second draws 4 again, finds 5 still pending,
    // and goes on to 6, which gives 7. The three draws are just enough for both calls.
    std::deque<std::uint32_t> draws = {4, 4, 6};
    const RandomSource scripted = [&] {
        const std::uint32_t r = draws.front();
        draws.pop_front();
        return r;
    };
    Waiter first = register_new_waiter(session, scripted);
    Waiter second = register_new_waiter(session, scripted);
    EXPECT_EQ(first.id, 5u);
    EXPECT_EQ(second.id, 7u);
    EXPECT_EQ(session.pending.size(), 2u);
    // The first request still waits: its queue is open and reached under its id.
    EXPECT_EQ(first.queue.poll().status, runtime::RecvStatus::timed_out);
    session.pending.at(5).send(proto::ZoziPacket{});
    EXPECT_EQ(first.queue.poll().status, runtime::RecvStatus::item);

    // A caller-given id replaces the older waiter, whose queue closes.
    Waiter replacing = register_waiter(session, 7);
    EXPECT_EQ(second.queue.poll().status, runtime::RecvStatus::closed);
    remove_waiter(session, 7);
    EXPECT_EQ(replacing.queue.poll().status, runtime::RecvStatus::closed);
    // Id 5 is what remains: registering 7 a second time took over the existing entry instead of
    // adding one, and the removal then dropped it.
    EXPECT_EQ(session.pending.size(), 1u);
}

TEST(RoutingErrors, EveryCodeHasItsText) {
    // Code 0 has a text although it is no failure. Code 39 has a name but no sentence of its own,
    // so the name is shown, while 12 and -1 have neither and fall back to UNKNOWN_ERROR_ with the
    // number.
    const std::pair<std::int32_t, std::string_view> cases[] = {
        {0, "The mesh reported NONE"},
        {1, "No route to that node"},
        {2, "A radio on the way refused it"},
        {3, "Timed out waiting on the way"},
        {4, "The radio has no way to transmit (is LoRa set up?)"},
        {5, "Nobody repeated it or answered, after every retry"},
        {6, "The receiving radio couldn't read it: no matching channel or key"},
        {7, "Message too large"},
        {8, "The node received the request but didn't respond"},
        {9, "Your radio hit its legal transmit-time limit; wait a bit"},
        {32, "The node rejected the request as invalid"},
        {33, "Not authorised: add this radio's public key to that node's admin keys"},
        {34, "Couldn't be decrypted: the keys don't match (re-flashed or reset radio?)"},
        {35, "The receiving radio doesn't know your radio's key"},
        {36, "The admin session expired; try again"},
        {37, "That node doesn't list this radio's key as an admin"},
        {38, "Sending too fast: the radio dropped it"},
        {39, "The mesh reported PKI_SEND_FAIL_PUBLIC_KEY"},
        {12, "The mesh reported UNKNOWN_ERROR_12"},
        {-1, "The mesh reported UNKNOWN_ERROR_-1"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(routing_error_text(code), text) << code;
        // Zero alone counts as success; a code without a known name, even a negative one, is still
        // a failure.
        EXPECT_EQ(routing_failure(code), code != 0) << code;
    }
}

TEST(RateLimit, OnePacketPerChattyPortEvery30Seconds) {
    Session session;
    auto clock = std::make_shared<runtime::ManualClock>();
    session.clock = clock;
    auto on_port = [](std::int32_t port) {
        proto::ZoziPacket p;
        p.payload_variant.emplace<proto::ZoziPacket::decoded>().portnum = port;
        return p;
    };
    // An encrypted packet shows no port number, so there is no window to hold it to and it passes.
    proto::ZoziPacket encrypted;
    encrypted.payload_variant.emplace<proto::ZoziPacket::encrypted>(proto::Bytes{1, 2, 3});
    const std::string refused = "The radio sends one telemetry every 30 seconds at most. ";
    struct Case {
        runtime::Duration at;  // since the start
        proto::ZoziPacket packet;
        std::string error;  // empty: allowed
    };
    // Each limited port has its own window, and the seconds shown are the whole seconds left plus
    // one. Telemetry sent at 0 s has 19.6 s left at 10.4 s, shown as 20, and 0.5 s left at 29.5 s,
    // shown as 1. The trace route on port 70 started at 10.4 s, so 10.9 s are left at 29.5 s,
    // shown as 11. At exactly 30 s telemetry is allowed and opens a new window, with 29 s left at
    // 31 s, shown as 30.
    const Case cases[] = {
        {0s, on_port(proto::port_number(proto::PortNum::TELEMETRY_APP)), ""},
        {10400ms, on_port(proto::port_number(proto::PortNum::TELEMETRY_APP)),
         refused + "Try again in 20 s."},
        {10400ms, on_port(70), ""},
        {10400ms, on_port(proto::port_number(proto::PortNum::TEXT_MESSAGE_APP)), ""},
        {10400ms, on_port(proto::port_number(proto::PortNum::TEXT_MESSAGE_APP)), ""},
        {10400ms, encrypted, ""},
        {29500ms, on_port(proto::port_number(proto::PortNum::TELEMETRY_APP)),
         refused + "Try again in 1 s."},
        {29500ms, on_port(70),
         "The radio sends one trace route every 30 seconds at most. Try again in 11 s."},
        {30s, on_port(proto::port_number(proto::PortNum::TELEMETRY_APP)),
         ""},  // the refusals did not restart the window
        {31s, on_port(proto::port_number(proto::PortNum::TELEMETRY_APP)),
         refused + "Try again in 30 s."},
    };
    runtime::Duration now{};
    for (const auto& c : cases) {
        // The clock moves by the difference to the previous case, so the cases must stay in order
        // of time; equal times move it by nothing. The session is shared by all of them, since an
        // allowed packet sets up the later refusals.
        clock->advance(c.at - now);
        now = c.at;
        const Status st = request_rate_limit(session, c.packet);
        EXPECT_EQ(st.ok() ? "" : st.message(), c.error)
            << std::chrono::duration_cast<std::chrono::milliseconds>(c.at).count();
    }
}

TEST(HopLimit, ComesFromTheLoraSectionOrIsThree) {
    auto lora = [](std::uint32_t hops) {
        proto::Config c;
        c.payload_variant.emplace<proto::Config::lora>().hop_limit = hops;
        return c;
    };
    proto::Config device;
    device.payload_variant.emplace<proto::Config::device>();
    // A stored hop limit of 0 counts as unset and gives 3, just as a missing LoRa section does.
    // Other values pass unchanged, and the section is found behind another one too.
    const std::pair<std::vector<proto::Config>, std::uint32_t> cases[] = {
        {{}, 3}, {{device}, 3}, {{device, lora(0)}, 3}, {{device, lora(5)}, 5}, {{lora(7)}, 7},
    };
    for (const auto& [sections, hops] : cases) {
        boost::asio::io_context io;
        auto session = std::make_shared<Session>();
        session->picture.config = sections;
        // The hop limit comes from a task, so it needs a loop to run it to its end before the
        // value can be read.
        auto got = runtime::testing::run_to_end(io, session_hop_limit(session));
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, hops) << sections.size();
    }
}

proto::ZoziPacket text_packet(std::uint32_t to, bool want_ack) {
    proto::ZoziPacket p;
    p.to = to;
    // The answers name the request by this id, so every packet needs a fresh one.
    p.id = new_request_id();
    p.want_ack = want_ack;
    p.hop_limit = 3;
    auto& d = p.payload_variant.emplace<proto::ZoziPacket::decoded>();
    d.portnum = proto::port_number(proto::PortNum::TEXT_MESSAGE_APP);
    d.payload = {'h', 'i'};
    return p;
}

TEST_F(RequestScenario, AcknowledgementsAndEachFailureCode) {
    start();
    const std::pair<std::int32_t, std::string> cases[] = {
        {0, ""},
        {5, "Nobody repeated it or answered, after every retry"},
        {33, "Not authorised: add this radio's public key to that node's admin keys"},
        {12, "The mesh reported UNKNOWN_ERROR_12"},
    };
    for (const auto& [code, text] : cases) {
        sim::SimSwitches s;
        s.ack_error = code;
        sim->set_switches(s);
        // The simulated radio acknowledges while spawn settles the loop, so the task is done
        // without the clock moving and the 30 s are never used up.
        auto h = spawn(send_and_wait_ack(session, text_packet(node(0), true), 30s));
        ASSERT_TRUE(h.finished()) << code;
        const Status st = result_of(h);
        EXPECT_EQ(st.ok() ? "" : st.message(), text) << code;
        // The waiter has to go after a failure code as well as after a success.
        EXPECT_EQ(pending(), 0u);
    }
}

TEST_F(RequestScenario, AcknowledgementTimeOutsAndTheClosedLink) {
    start();
    // Without waiting: done once queued, nothing registered.
    auto sent = spawn(send_packet(session, text_packet(node(0), true)));
    EXPECT_TRUE(result_of(sent).ok());
    EXPECT_EQ(pending(), 0u);

    quiet();
    auto h = spawn(send_and_wait_ack(session, text_packet(node(0), true), 2500ms));
    // Packets that decide nothing leave the deadline where it was.
    answer(node(0), last_sent().id, proto::port_number(proto::PortNum::TEXT_MESSAGE_APP), {});
    // A lone 0xFF is an unfinished protobuf varint, so this packet on the routing port can't be
    // read as an acknowledgement and the wait goes on.
    answer(node(1), last_sent().id, 5, {0xFF});
    // Spawning and answering don't move the clock, so 2400 ms leaves the task 100 ms short of its
    // deadline and the next step lands exactly on it.
    advance(2400ms);
    EXPECT_FALSE(h.finished());
    EXPECT_EQ(pending(), 1u);
    advance(100ms);
    ASSERT_TRUE(h.finished());
    // The text cuts the 2500 ms down to whole seconds.
    EXPECT_EQ(result_of(h).message(), "No acknowledgement within 2s");
    EXPECT_EQ(pending(), 0u);

    // The radio is still silent from quiet() above, so no acknowledgement can end this wait before
    // the link drops.
    auto closing = spawn(send_and_wait_ack(session, text_packet(node(0), true), 30s));
    links->drop();
    settle();
    ASSERT_TRUE(closing.finished());
    EXPECT_EQ(result_of(closing).message(),
              "The connection closed while waiting for an acknowledgement");
}

TEST_F(RequestScenario, AnswerComesOnlyFromTheAskedNode) {
    start();
    // Without this the simulated node would answer the telemetry request itself, before the
    // scripted packets below.
    quiet();
    auto h = spawn(request_with_answer(session, proto::port_number(proto::PortNum::TELEMETRY_APP),
                                       node(0), 0, {}, 60s));
    const proto::ZoziPacket request = last_sent();
    EXPECT_EQ(request.to, node(0));
    EXPECT_EQ(request.hop_limit, 3u);
    // The request asks for a response in its data instead of an acknowledgement of the packet.
    EXPECT_FALSE(request.want_ack);
    EXPECT_EQ(request.id % 2, 1u);
    EXPECT_LT(request.id, 0x80000000u);
    const auto& data = std::get<proto::ZoziPacket::decoded>(request.payload_variant);
    EXPECT_TRUE(data.want_response);

    answer_routing(node(0), request.id, 0);  // an acknowledgement is no answer
    answer(node(1), request.id, proto::port_number(proto::PortNum::TELEMETRY_APP),
           {0x01});  // nor is another node's packet
    // The id and port match here, so the sender alone rules the packet out. Each scripted packet
    // carries a different byte, which lets the payload check below tell which one was taken.
    answer(own(), request.id, proto::port_number(proto::PortNum::TELEMETRY_APP), {0x02});
    EXPECT_FALSE(h.finished());
    answer(node(0), request.id, proto::port_number(proto::PortNum::TELEMETRY_APP), {0x03});
    ASSERT_TRUE(h.finished());
    auto got = result_of(h);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->from, node(0));
    EXPECT_EQ(std::get<proto::ZoziPacket::decoded>(got->payload_variant).payload,
              proto::Bytes{0x03});
    EXPECT_EQ(pending(), 0u);
}

TEST_F(RequestScenario, AnswerFailuresAndTheRateLimit) {
    start();
    // The simulated node answers telemetry itself.
    auto answered = spawn(request_with_answer(
        session, proto::port_number(proto::PortNum::TELEMETRY_APP), node(0), 0, {}, 60s));
    ASSERT_TRUE(answered.finished());
    EXPECT_TRUE(result_of(answered).ok());

    // A second telemetry request to another node 10.4 s later sends nothing.
    advance(10400ms);
    const std::size_t before = sent_packets().size();
    // The window belongs to the port and not to the node asked, so choosing node(1) doesn't help:
    // 19.6 s are left, shown as 20.
    auto refused = spawn(request_with_answer(
        session, proto::port_number(proto::PortNum::TELEMETRY_APP), node(1), 0, {}, 60s));
    EXPECT_EQ(result_of(refused).message(),
              "The radio sends one telemetry every 30 seconds at most. Try again in 20 s.");
    EXPECT_EQ(sent_packets().size(), before);

    quiet();
    // A failure reported by any radio on the way ends the wait.
    auto routed = spawn(request_with_answer(
        session, proto::port_number(proto::PortNum::TEXT_MESSAGE_APP), node(1), 0, {}, 60s));
    // The asked node is node(1), yet an error from the own radio counts, unlike an answer, which
    // must come from the asked node. The message is the text of code 3; the local 60 s limit
    // hasn't been reached.
    answer_routing(own(), last_sent().id, 3);
    EXPECT_EQ(result_of(routed).message(), "Timed out waiting on the way");

    // Text messages have no rate limit, so these requests can follow one another without moving
    // the clock in between.
    auto silent = spawn(request_with_answer(
        session, proto::port_number(proto::PortNum::TEXT_MESSAGE_APP), node(1), 0, {}, 2500ms));
    advance(2500ms);
    EXPECT_EQ(result_of(silent).message(), "No answer from " + node_id_text(node(1)) +
                                               " within 2s (out of range, asleep, or busy?)");

    auto closing = spawn(request_with_answer(
        session, proto::port_number(proto::PortNum::TEXT_MESSAGE_APP), node(1), 0, {}, 60s));
    links->drop();
    settle();
    ASSERT_TRUE(closing.finished());
    EXPECT_EQ(result_of(closing).message(), "The connection closed while waiting for an answer");
    // The fixture still holds the session after the link is gone, so its table can be read. The
    // answered, refused, failed, timed out and closed requests have all left it empty.
    EXPECT_EQ(pending(), 0u);
}

}  // namespace
}  // namespace vantrel::radio
