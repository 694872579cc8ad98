/*
 * Checks a simulated radio at two levels: directly, by feeding it framed bytes and decoding what
 * it queues, and through its TCP and pty front ends with the link code on the other side. Direct
 * tests call receive and then drain, which collects the queued output without waiting for it.
 * Front-end tests start a server around a radio, open a link on an IoThread, send an unframed
 * message and run a coroutine that reads link items until the answer is complete or the link
 * closes. One test starts the radiosim program as a child process and learns its port from the
 * first line it prints.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "link/open_link.h"
#include "sim/io_thread.h"
#include "sim/loopback.h"
#include "sim/sim_radio.h"
#include "sim/sim_server.h"
#include "util/int_text.h"

// POSIX leaves this declaration to the program; it is passed to posix_spawn so that the child
// inherits the environment.
extern char** environ;

namespace vantrel::sim {
namespace {

using namespace std::chrono_literals;
using proto::FromRadio;
using proto::ToRadio;

// Returns wire bytes, frame header included, for handing straight to SimRadio::receive. Tests that
// go through a link use want_config_message instead, because the link does the framing itself.
Bytes want_config(std::uint32_t nonce) {
    ToRadio m;
    m.payload_variant.emplace<ToRadio::want_config_id>(nonce);
    return link::encode_frame(proto::encode_to_radio(m));
}

Bytes packet_frame(proto::ZoziPacket p) {
    ToRadio m;
    m.payload_variant.emplace<ToRadio::packet>(std::move(p));
    return link::encode_frame(proto::encode_to_radio(m));
}

// Builds a packet whose payload is already in decoded form. In these tests `to` 0 means the own
// radio, and the ports used are 1 for a text, 6 for admin messages and 67 for telemetry.
proto::ZoziPacket request(std::uint32_t to, std::uint32_t id, std::int32_t port, Bytes payload,
                          bool want_response, bool want_ack) {
    proto::ZoziPacket p;
    p.to = to;
    p.id = id;
    p.want_ack = want_ack;
    auto& d = p.payload_variant.emplace<proto::ZoziPacket::decoded>();
    d.portnum = port;
    d.payload = std::move(payload);
    d.want_response = want_response;
    return p;
}

// What drain sorted out of the byte stream. The chunk sizes are noted before the framer joins the
// chunks, so they still show how the radio cut its writes.
struct Output {
    std::vector<FromRadio> frames;
    std::size_t undecodable = 0;
    std::vector<std::string> lines;
    std::vector<std::size_t> chunk_sizes;
};

// Everything the radio has queued, whatever its delay.
Output drain(SimRadio& radio) {
    Output out;
    // One framer state serves all chunks, so a frame spread over several of them, even one byte
    // each, is still put together.
    link::FramerState framer;
    // The time is an argument, so looking a day ahead releases output held back by a delay, such
    // as the hour in TransportSwitches, without any waiting.
    for (const auto& chunk : radio.take_output(SimClock::now() + 24h)) {
        out.chunk_sizes.push_back(chunk.size());
        for (auto& item : link::stream_framer(framer, chunk)) {
            if (const auto* f = item.as_frame()) {
                auto d = proto::decode_from_radio(f->payload);
                if (d.ok()) {
                    out.frames.push_back(std::move(d).value());
                } else {
                    ++out.undecodable;
                }
            } else if (const auto* l = item.as_line()) {
                out.lines.push_back(l->text);
            }
        }
    }
    return out;
}

// `index` is the position of an alternative in the payload variant, as in FromRadio::channel; each
// comparison adds 0 or 1.
std::size_t count_variant(const Output& o, std::size_t index) {
    std::size_t n = 0;
    for (const auto& f : o.frames) n += f.payload_variant.index() == index;
    return n;
}

TEST(SimRadio, AnswersTheConfigurationRequestInOrder) {
    SimConfig cfg;
    cfg.nodes = make_nodes(3);
    SimRadio radio(cfg);
    // The nonce has its top bit set, so it comes back equal only if it survives as a full unsigned
    // 32-bit value.
    radio.receive(want_config(0x80000001));
    const Output o = drain(radio);
    // Fatal on purpose: front() and back() on an empty vector are undefined.
    ASSERT_FALSE(o.frames.empty());
    EXPECT_EQ(o.frames.front().payload_variant.index(), FromRadio::my_info);
    EXPECT_EQ(o.frames[1].payload_variant.index(), FromRadio::metadata);
    EXPECT_EQ(count_variant(o, FromRadio::channel), 8u);
    EXPECT_EQ(count_variant(o, FromRadio::config), 8u);
    EXPECT_EQ(count_variant(o, FromRadio::moduleConfig), 13u);
    EXPECT_EQ(count_variant(o, FromRadio::node_info), 4u);  // own node and three others
    const auto& last = o.frames.back().payload_variant;
    ASSERT_EQ(last.index(), FromRadio::config_complete_id);
    EXPECT_EQ(std::get<FromRadio::config_complete_id>(last), 0x80000001u);
    // Each id is compared with the one before it, so the ids must rise by one without gaps, while
    // the first id may be anything.
    for (std::size_t i = 1; i < o.frames.size(); ++i)
        EXPECT_EQ(o.frames[i].id, o.frames[i - 1].id + 1);
}

TEST(SimRadio, NoNodesNonceLeavesTheNodeDatabaseOut) {
    SimConfig cfg;
    cfg.nodes = make_nodes(3);
    SimRadio radio(cfg);
    radio.receive(want_config(kNoNodesNonce));
    const Output o = drain(radio);
    // Zero rather than one: with this nonce the own node's info is left out as well.
    EXPECT_EQ(count_variant(o, FromRadio::node_info), 0u);
    EXPECT_EQ(std::get<FromRadio::config_complete_id>(o.frames.back().payload_variant),
              kNoNodesNonce);
}

// One row of the FailureSwitches table. Rows are filled by position, so the order of the fields
// must match the table.
struct SwitchCase {
    std::string name;
    SimSwitches switches;
    // After the first and after a second configuration request.
    std::size_t completes_first, completes_second;
    // These three have defaults so that a row can stop early; they describe the output of the
    // first request only.
    std::size_t undecodable_first = 0;
    std::size_t lines_first = 0;
    std::size_t rebooted_first = 0;
};

TEST(SimRadio, FailureSwitches) {
    SimSwitches silent, second, console, garbage, reboot;
    silent.silent = true;
    second.answer_second_request = true;
    console.console_only = true;
    garbage.undecodable = true;
    reboot.rebooted = true;
    // Read the "rebooted" row as: the first request gives 0 completions, 0 undecodable frames, 0
    // lines and 1 rebooted frame, and the second request gives 1 completion.
    const std::vector<SwitchCase> cases = {
        {"well behaved", {}, 1, 1},        {"silent", silent, 0, 0},
        {"second request", second, 0, 1},  {"console only", console, 0, 0, 0, 2},
        {"undecodable", garbage, 0, 0, 1}, {"rebooted", reboot, 0, 1, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SimConfig cfg;
        cfg.switches = c.switches;
        // A new radio for each case, so that request counts and switch states do not carry over
        // from the row before.
        SimRadio radio(cfg);
        radio.receive(want_config(5));
        // Taking the first answer out here keeps it from being counted again after the second
        // request.
        const Output first = drain(radio);
        EXPECT_EQ(count_variant(first, FromRadio::config_complete_id), c.completes_first) << c.name;
        EXPECT_EQ(first.undecodable, c.undecodable_first) << c.name;
        EXPECT_EQ(first.lines.size(), c.lines_first) << c.name;
        EXPECT_EQ(count_variant(first, FromRadio::rebooted), c.rebooted_first) << c.name;
        radio.receive(want_config(6));
        EXPECT_EQ(count_variant(drain(radio), FromRadio::config_complete_id), c.completes_second)
            << c.name;
        // A silent radio does not even count the requests; the other cases count both, whether
        // they answered them or not.
        EXPECT_EQ(radio.config_requests(), c.switches.silent ? 0u : 2u) << c.name;
    }
}

TEST(SimRadio, TransportSwitches) {
    SimConfig cfg;
    // Far fewer than the full answer holds, so the limit cuts it short.
    cfg.switches.close_after_frames = 5;
    cfg.switches.one_byte_writes = true;
    cfg.switches.delay = 1h;
    SimRadio radio(cfg);
    radio.receive(want_config(5));
    EXPECT_TRUE(radio.take_output(SimClock::now()).empty());  // delayed
    EXPECT_FALSE(radio.wants_close());                        // frames still queued
    const Output o = drain(radio);
    // The five frames arrived in one-byte chunks and still decode, which also exercises the framer
    // state in drain.
    EXPECT_EQ(o.frames.size(), 5u);
    for (auto n : o.chunk_sizes) EXPECT_EQ(n, 1u);
    // The radio asks for the hang-up only once its last allowed frame has been taken; pump relies
    // on this order, as it writes the output before it looks at wants_close.
    EXPECT_TRUE(radio.wants_close());
}

// A serial port at the wrong speed: random bytes at the set rate, and no request answered.
TEST(SimRadio, NoiseIsRandomBytesAtItsRateAndAnswersNothing) {
    SimConfig cfg;
    cfg.switches.noise_per_second = 100'000;
    SimRadio radio(cfg);
    // A front end makes this call itself; without one the test has to.
    radio.connection_started();
    const auto start = SimClock::now();
    radio.receive(want_config(5));
    EXPECT_EQ(radio.config_requests(), 0u);
    // The radio is moved 100 ms ahead by argument, so the test does not sleep.
    radio.tick(start + 100ms);
    std::size_t bytes = 0;
    std::set<std::uint8_t> seen;
    for (const auto& chunk : radio.take_output(start + 1h)) {
        bytes += chunk.size();
        seen.insert(chunk.begin(), chunk.end());
    }
    // 100'000 bytes a second for 100 ms make 10'000 bytes. The upper bound allows 100 more, which
    // is 1 ms at this rate.
    EXPECT_GE(bytes, 10'000u);
    EXPECT_LE(bytes, 10'100u);
    EXPECT_EQ(radio.noise_sent(), bytes);
    // Ten thousand evenly random bytes hit practically all 256 values, so 200 leaves a wide
    // margin, while a constant or a short repeating pattern fails.
    EXPECT_GT(seen.size(), 200u);
}

TEST(SimRadio, KeepsABoundedRecordingOfWhatItReceives) {
    SimRadio radio;
    // Parentheses give 1024 copies of 'x'. None of them is 0x94, the first byte of a frame, so the
    // radio sees plain text.
    const Bytes text(1024, 'x');
    for (int i = 0; i < 4096; ++i) radio.receive(text);  // 4 MiB of console text
    radio.receive(want_config(7));
    const auto records = radio.records();
    std::size_t bytes = 0;
    for (const auto& r : records) bytes += r.bytes.size();
    EXPECT_LE(bytes, kMaxRecordedBytes);
    EXPECT_LE(records.size(), kMaxRecords);
    // The newest records stay: the request and its answer.
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const SimRecord& r) {
        return r.to_radio && r.to_radio->payload_variant.index() == ToRadio::want_config_id;
    }));
    // No output has been taken yet, so this expects an answer to be recorded when it is queued,
    // not when it is sent.
    EXPECT_EQ(records.back().dir, SimRecord::Dir::out);
    EXPECT_EQ(radio.config_requests(), 1u);
}

TEST(SimRadio, AnswersPacketsAndAdminRequests) {
    SimConfig cfg;
    cfg.nodes = make_nodes(2);
    const SimNode remote = cfg.nodes[0];
    SimRadio radio(cfg);
    // Sends one packet and returns the packets that come back. It also checks that each packet
    // sent gets exactly one queueStatus, including those that are refused or go to an unknown
    // node.
    const auto answers = [&](proto::ZoziPacket p) {
        radio.receive(packet_frame(std::move(p)));
        std::vector<proto::ZoziPacket> out;
        std::size_t queue_status = 0;
        // Binding the loop to a member of the returned Output keeps the whole temporary alive
        // until the loop ends.
        for (auto& f : drain(radio).frames) {
            if (auto* q = std::get_if<FromRadio::packet>(&f.payload_variant)) out.push_back(*q);
            queue_status += f.payload_variant.index() == FromRadio::queueStatus;
        }
        EXPECT_EQ(queue_status, 1u);
        return out;
    };
    const auto data = [](const proto::ZoziPacket& p) {
        return std::get<proto::ZoziPacket::decoded>(p.payload_variant);
    };
    // Reads the result code from a routing reply: the cases below expect 0 for an acknowledgement
    // and 36 for a set refused for want of the passkey.
    const auto routing_code = [&](const proto::ZoziPacket& p) {
        auto r = proto::decode_routing(data(p).payload);
        return std::get<proto::Routing::error_reason>(r.value().variant);
    };

    // A text that wants an acknowledgement: acknowledged by the destination.
    auto got = answers(request(remote.num, 11, 1, {'h', 'i'}, false, true));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from, remote.num);
    // The reply names the id of the request it answers, which is how a sender matches the two.
    EXPECT_EQ(data(got[0]).request_id, 11u);
    EXPECT_EQ(routing_code(got[0]), 0);

    // A telemetry request: the node's device metrics.
    got = answers(request(remote.num, 12, 67, {}, true, false));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(data(got[0]).portnum, 67);
    EXPECT_EQ(data(got[0]).request_id, 12u);
    auto telemetry = proto::decode_telemetry(data(got[0]).payload);
    ASSERT_TRUE(telemetry.ok());
    EXPECT_EQ(std::get<proto::Telemetry::device_metrics>(telemetry.value().variant).battery_level,
              remote.battery_level);

    // A request to a node nobody knows: no answer.
    EXPECT_TRUE(answers(request(0x7777, 13, 67, {}, true, false)).empty());

    // Remote admin: a set without the node's passkey is refused; the passkey comes with a
    // session-key read and then works.
    proto::AdminMessage set_time;
    set_time.payload_variant.emplace<proto::AdminMessage::set_time_only>(1700000000u);
    got = answers(request(remote.num, 14, 6, proto::encode_admin_message(set_time), false, true));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(routing_code(got[0]), 36);

    proto::AdminMessage key_read;
    key_read.payload_variant.emplace<proto::AdminMessage::get_config_request>(8);
    got = answers(request(remote.num, 15, 6, proto::encode_admin_message(key_read), true, true));
    ASSERT_EQ(got.size(), 2u);  // acknowledgement, then the reply
    // The reply is the second packet, because the acknowledgement comes first.
    auto reply = proto::decode_admin_message(data(got[1]).payload);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.value().session_passkey, remote.passkey);
    EXPECT_EQ(reply.value().payload_variant.index(), proto::AdminMessage::get_config_response);

    // The same message again with only the passkey added, so the key alone explains why it is now
    // accepted.
    set_time.session_passkey = remote.passkey;
    got = answers(request(remote.num, 16, 6, proto::encode_admin_message(set_time), false, true));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(routing_code(got[0]), 0);

    // The own radio's owner.
    proto::AdminMessage owner;
    owner.payload_variant.emplace<proto::AdminMessage::get_owner_request>(true);
    got = answers(request(0, 17, 6, proto::encode_admin_message(owner), true, false));
    ASSERT_EQ(got.size(), 1u);
    auto owner_reply = proto::decode_admin_message(data(got[0]).payload);
    ASSERT_TRUE(owner_reply.ok());
    EXPECT_EQ(std::get<proto::AdminMessage::get_owner_response>(owner_reply.value().payload_variant)
                  .long_name,
              cfg.own.long_name);
}

// Reads link items until a config_complete_id arrives; counts the node infos on the way.
struct Exchange {
    std::size_t node_infos = 0;
    std::optional<std::uint32_t> complete;
    std::optional<std::string> closed;
};

// Stops right after the completion and leaves later items in the queue, so a second call can go on
// to read the close. The receiver is held by reference and must outlive the task; the tests keep
// the link handle alive across io.run.
runtime::Task<Exchange> read_exchange(link::ItemQueue::Receiver& items) {
    Exchange ex;
    while (auto item = co_await items.recv()) {
        if (const auto* c = item->as_closed()) {
            ex.closed = c->reason.value_or("");
            break;
        }
        const auto* f = item->as_frame();
        // Console lines and undecodable frames are skipped without a failure; a test that cares
        // about them has to count them itself.
        if (!f) continue;
        auto d = proto::decode_from_radio(f->payload);
        if (!d.ok()) continue;
        ex.node_infos += d.value().payload_variant.index() == FromRadio::node_info;
        if (auto* n = std::get_if<FromRadio::config_complete_id>(&d.value().payload_variant)) {
            ex.complete = *n;
            break;
        }
    }
    co_return ex;
}

Bytes want_config_message(std::uint32_t nonce) {
    ToRadio m;
    m.payload_variant.emplace<ToRadio::want_config_id>(nonce);
    return proto::encode_to_radio(m);
}

// A TCP link to the simulated radio on 127.0.0.1:`port`, its tasks on `io`.
Result<link::LinkHandle> open_tcp(IoThread& io, std::uint16_t port) {
    link::LinkOptions o;
    // The options only point at the clock, so `io` must stay alive as long as the link uses it.
    // The tests declare it before the handle, which is therefore destroyed first.
    o.clock = &io.clock();
    return io.run(link::open_link(link::TcpTarget{"127.0.0.1", port}, o));
}

TEST(SimFrontEnds, ConfigurationOverTcpThenTheRadioHangsUp) {
    SimConfig cfg;
    cfg.nodes = make_nodes(5);
    SimRadio radio(cfg);
    // Declared after the radio on purpose: locals are destroyed in reverse order, so the server
    // joins its thread before the radio that thread uses goes away.
    auto server = SimTcpServer::start(radio);
    ASSERT_TRUE(server.ok()) << server.message();
    IoThread io;
    auto handle = open_tcp(io, (*server)->port());
    ASSERT_TRUE(handle.ok()) << handle.message();
    handle->writer.send(want_config_message(0x80000042));
    const Exchange ex = io.run(read_exchange(handle->items));
    EXPECT_EQ(ex.complete, 0x80000042u);
    // The five made nodes and the radio's own.
    EXPECT_EQ(ex.node_infos, 6u);
    // The first bytes the radio received are the frame itself.
    ASSERT_FALSE(radio.received_bytes().empty());
    // TCP carries no wake-up bytes, unlike the serial link, so the start of the frame comes first.
    EXPECT_EQ(radio.received_bytes().front().front(), 0x94);
    (*server)->drop_connection();
    // The pump notices the drop flag after at most one 5 ms poll plus any output it is writing,
    // and the server then shuts the socket down.
    const Exchange end = io.run(read_exchange(handle->items));
    EXPECT_EQ(end.closed, "The radio closed the network connection");
}

// For reconnect tests: each connection is hung up a while after it began, and the radio takes
// the next one.
TEST(SimFrontEnds, DropAfterHangsUpEachConnectionAndTheRadioComesBack) {
    SimConfig cfg;
    cfg.switches.drop_after = 50ms;
    SimRadio radio(cfg);
    auto server = SimTcpServer::start(radio);
    ASSERT_TRUE(server.ok()) << server.message();
    IoThread io;
    for (int round = 1; round <= 2; ++round) {
        auto handle = open_tcp(io, (*server)->port());
        ASSERT_TRUE(handle.ok()) << handle.message();
        // Nothing was requested, so only the hang-up ends this read.
        const Exchange end = io.run(read_exchange(handle->items));
        EXPECT_EQ(end.closed, "The radio closed the network connection") << round;
        // The count covers connections accepted so far, not those open now, so it equals the
        // round. The handle is gone before the next round, and the server serves one connection at
        // a time.
        EXPECT_EQ((*server)->connections(), static_cast<std::size_t>(round));
    }
}

TEST(SimFrontEnds, ConfigurationOverThePtyAfterTheWakeUpBytes) {
    SimRadio radio;
    auto serial = SimPtyRadio::start(radio);
    ASSERT_TRUE(serial.ok()) << serial.message();
    IoThread io;
    auto handle = io.run(link::open_link(link::SerialTarget{(*serial)->port_path()}));
    ASSERT_TRUE(handle.ok()) << handle.message();
    handle->writer.send(want_config_message(0x80000043));
    const Exchange ex = io.run(read_exchange(handle->items));
    EXPECT_EQ(ex.complete, 0x80000043u);
    // The bytes are joined first because the pty may deliver the wake-up bytes and the frame in
    // any number of reads.
    Bytes in;
    for (const auto& b : radio.received_bytes()) in.insert(in.end(), b.begin(), b.end());
    // 32 wake-up bytes plus at least the first byte of the frame, which the checks below index.
    ASSERT_GE(in.size(), 33u);
    EXPECT_EQ(Bytes(in.begin(), in.begin() + 32), Bytes(32, 0xC3));
    EXPECT_EQ(in[32], 0x94);
    handle->stop->store(true);
}

// Counts the frames a link delivers until it closes.
struct UntilClosed {
    std::size_t frames = 0;
    std::optional<std::string> reason;
};

// Unlike read_exchange this reads past the completion and counts each frame without decoding it,
// since the test is about how many arrive before the close.
runtime::Task<UntilClosed> read_until_closed(link::ItemQueue::Receiver& items) {
    UntilClosed out;
    while (auto item = co_await items.recv()) {
        if (const auto* c = item->as_closed()) {
            out.reason = c->reason.value_or("");
            break;
        }
        out.frames += item->as_frame() != nullptr;
    }
    co_return out;
}

TEST(SimFrontEnds, HangingUpThePtyAfterNFramesDeliversAllOfThemFirst) {
    SimConfig cfg;
    // The 8 channels, 8 configs and 13 module configs alone make 29 frames, so the radio hangs up
    // in the middle of its answer.
    cfg.switches.close_after_frames = 20;
    SimRadio radio(cfg);
    auto serial = SimPtyRadio::start(radio);
    ASSERT_TRUE(serial.ok()) << serial.message();
    IoThread io;
    auto handle = io.run(link::open_link(link::SerialTarget{(*serial)->port_path()}));
    ASSERT_TRUE(handle.ok()) << handle.message();
    handle->writer.send(want_config_message(0x80000045));
    const UntilClosed got = io.run(read_until_closed(handle->items));
    // This depends on SimPtyRadio::run calling drain_pty before it closes the master; otherwise
    // frames still unread in the pty could be lost with the hang-up.
    EXPECT_EQ(got.frames, 20u);
    ASSERT_TRUE(got.reason);
    EXPECT_TRUE(got.reason->starts_with("USB connection lost")) << *got.reason;
    handle->stop->store(true);
}

TEST(SimFrontEnds, OneByteWritesReachTheReaderOneByOne) {
    SimConfig cfg;
    cfg.switches.one_byte_writes = true;
    SimRadio radio(cfg);
    auto server = SimTcpServer::start(radio);
    ASSERT_TRUE(server.ok()) << server.message();
    // A bare socket instead of a link, so that the size of each read can be seen.
    auto conn = connect_loopback((*server)->port());
    ASSERT_TRUE(conn.ok()) << conn.message();
    while ((*server)->connections() == 0) std::this_thread::yield();
    const std::string text = "0123456789abcdef\n";
    // Must come after the wait above: the server raises its count only after connection_started,
    // so the text is queued after the fresh start and not before it.
    radio.send_console(text);
    std::size_t reads = 0, received = 0;
    while (received < text.size()) {
        pollfd p{conn->get(), POLLIN, 0};
        // Waits at most 10 seconds, so a byte that never comes fails the test instead of blocking
        // in read.
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        char buf[64];
        const ssize_t n = ::read(conn->get(), buf, sizeof buf);
        // 0 means the peer closed and a negative value an error; going on would loop without
        // progress or add a huge number after the cast.
        ASSERT_GT(n, 0);
        ++reads;
        received += static_cast<std::size_t>(n);
    }
    // Paced writes arrive in many small reads (a busy machine may merge a few of them).
    EXPECT_GE(reads, text.size() / 4);
}

TEST(Radiosim, ServesFiftyNodesOnAnEphemeralPort) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order they were added: its standard output becomes the
    // write end of the pipe, then its copy of the read end is closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The list must end
    // with a null pointer.
    const char* argv[] = {RADIOSIM_PATH, "--tcp", "0", "--nodes", "50", nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself instead of setting errno; 0 means success.
    ASSERT_EQ(
        ::posix_spawn(&pid, RADIOSIM_PATH, &actions, nullptr, const_cast<char**>(argv), environ),
        0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // With the parent's write end closed above, read returns 0 once the child is gone, so the loop
    // ends even if no full line was printed.
    std::string first_line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') first_line += c;
    const std::string prefix = "radiosim: listening on 127.0.0.1:";
    ASSERT_TRUE(first_line.starts_with(prefix)) << first_line;
    const auto port = parse_u16(first_line.substr(prefix.size()));
    ASSERT_TRUE(port.ok()) << first_line;

    IoThread io;
    auto handle = open_tcp(io, *port);
    ASSERT_TRUE(handle.ok()) << handle.message();
    handle->writer.send(want_config_message(0x80000044));
    const Exchange ex = io.run(read_exchange(handle->items));
    EXPECT_EQ(ex.complete, 0x80000044u);
    EXPECT_EQ(ex.node_infos, 51u);
    handle->stop->store(true);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Holds only if the program handles SIGTERM and exits by itself with 0; being killed by the
    // signal makes WIFEXITED false. The waitpid above also reaps the child.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(out[0]);
}

TEST(SimRadio, KeepsTheSettingsItIsSentAndHoldsAnEditUntilItsCommit) {
    SimConfig cfg;
    cfg.nodes = make_nodes(1);
    SimRadio radio(cfg);
    std::uint32_t id = 100;
    // Gives each message a new packet id and throws away what comes back, so the last drain of the
    // test holds only the second configuration exchange. It takes a copy, so the messages built
    // below stay unchanged.
    const auto admin = [&](proto::AdminMessage m) {
        radio.receive(
            packet_frame(request(0, ++id, 6, proto::encode_admin_message(m), false, false)));
        drain(radio);
    };
    // Looks the settings up anew on each call and so shows the value at that moment. std::get
    // throws if entry 5 is not the lora config.
    const auto lora_hops = [&] {
        return std::get<proto::Config::lora>(
                   radio.settings_of(cfg.own.num).config.at(5).payload_variant)
            .hop_limit;
    };
    proto::AdminMessage begin, commit, set_lora, set_channel, set_owner;
    begin.payload_variant.emplace<proto::AdminMessage::begin_edit_settings>(true);
    commit.payload_variant.emplace<proto::AdminMessage::commit_edit_settings>(true);
    auto& lora = set_lora.payload_variant.emplace<proto::AdminMessage::set_config>()
                     .payload_variant.emplace<proto::Config::lora>();
    lora.hop_limit = 6;
    // A reference into set_channel, used further down as the expected value; it stays valid as
    // long as that message's payload is not replaced.
    auto& ch = set_channel.payload_variant.emplace<proto::AdminMessage::set_channel>();
    ch.index = 3;
    ch.role = 2;
    ch.settings.emplace().name = "Ops";
    set_owner.payload_variant.emplace<proto::AdminMessage::set_owner>().long_name = "Now";

    admin(set_owner);  // outside an edit: at once
    EXPECT_EQ(radio.config().own.long_name, "Now");
    admin(begin);
    admin(set_lora);
    admin(set_channel);
    // Both writes are held back: the hop limit still has its starting value of 3 and channel 3 its
    // role 0.
    EXPECT_EQ(lora_hops(), 3u);
    EXPECT_EQ(radio.settings_of(cfg.own.num).channels[3].role, 0);
    admin(commit);
    EXPECT_EQ(lora_hops(), 6u);
    EXPECT_EQ(radio.settings_of(cfg.own.num).channels[3], ch);
    // One commit only: the owner written outside an edit does not add to the count.
    EXPECT_EQ(radio.settings_of(cfg.own.num).commits, 1u);
    // Settings are kept per node, so an edit of the own radio leaves the remote node's alone.
    EXPECT_EQ(radio.settings_of(cfg.nodes[0].num).commits, 0u);

    // The next configuration exchange reports what was written.
    radio.receive(want_config(9));
    std::size_t seen = 0;
    for (const auto& f : drain(radio).frames) {
        if (const auto* c = std::get_if<FromRadio::channel>(&f.payload_variant); c && c->index == 3)
            seen += *c == ch;
        if (const auto* c = std::get_if<FromRadio::config>(&f.payload_variant))
            if (const auto* l = std::get_if<proto::Config::lora>(&c->payload_variant))
                seen += l->hop_limit == 6;
    }
    // One for channel 3 equal to the one sent, one for a lora config with 6 hops.
    EXPECT_EQ(seen, 2u);
}

}  // namespace
}  // namespace vantrel::sim
