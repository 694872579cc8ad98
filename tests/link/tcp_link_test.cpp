/*
 * Runs the TCP link against a listener on the loopback address, with the test acting as the radio
 * on the accepted socket. Coroutines run on an IoThread while the test thread blocks for their
 * results. Tests of traffic and of closing use that thread's clock, whereas those of the connect
 * limit move a ManualClock by hand and run the open in the background, since a blocked test
 * couldn't advance it. The last tests follow a target from its JSON form to a connection.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "link/framing.h"
#include "link/open_link.h"
#include "sim/fd_io.h"
#include "sim/io_thread.h"
#include "sim/loopback.h"

namespace vantrel::link {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct TcpFixture : ::testing::Test {
    void SetUp() override {
        auto l = sim::LoopbackListener::open();
        ASSERT_TRUE(l.ok()) << l.message();
        listener.emplace(std::move(*l));
    }
    // The poll interval decides how soon a quiet link notices the stop. It is short by default to
    // keep tests quick, and a test can lengthen it to rule the poll out as the cause.
    LinkOptions options(std::chrono::milliseconds stop_poll = 20ms) {
        LinkOptions o;
        o.clock = &io.clock();
        o.timing.tcp_stop_poll = stop_poll;
        return o;
    }
    Result<LinkHandle> open(LinkOptions o) {
        return io.run(open_link(TcpTarget{"127.0.0.1", listener->port()}, o));
    }
    // Blocks until the link delivers something. A queue that ended gives a closed item with a text
    // of its own, so it can't pass for a close without reason.
    LinkItem next_item(ItemQueue::Receiver& rx) {
        auto item = io.run([](ItemQueue::Receiver& r) -> runtime::Task<std::optional<LinkItem>> {
            co_return co_await r.recv();
        }(rx));
        return item ? std::move(*item) : LinkItem::closed("<queue closed>");
    }

    sim::IoThread io;
    std::optional<sim::LoopbackListener> listener;
};

TEST_F(TcpFixture, FramesTravelBothWaysWithoutWakeUpBytes) {
    auto link = open(options());
    ASSERT_TRUE(link.ok()) << link.message();
    // The system completes the connection in the listener's backlog, so accepting after the open
    // has returned works.
    auto peer = listener->accept();
    ASSERT_TRUE(peer);

    ASSERT_TRUE(link->writer.send(Bytes{0x38, 0x01}));
    // The frame is written out byte by byte instead of calling encode_frame: two marker bytes, the
    // length 00 02 for a two byte payload, then the payload. Wake-up bytes ahead of it would fail
    // the comparison.
    EXPECT_EQ(sim::read_fd(peer.get(), 6), (Bytes{0x94, 0xC3, 0x00, 0x02, 0x38, 0x01}));

    Bytes wire = encode_frame(Bytes{7, 8});
    for (char c : std::string("hi\n")) wire.push_back(static_cast<std::uint8_t>(c));
    ASSERT_TRUE(sim::write_fd(peer.get(), wire));
    EXPECT_EQ(next_item(link->items), LinkItem::frame({7, 8}));
    EXPECT_EQ(next_item(link->items), LinkItem::line("hi"));
    link->stop->store(true);
}

TEST_F(TcpFixture, RadioClosingTheConnectionEndsTheLink) {
    auto link = open(options());
    ASSERT_TRUE(link.ok()) << link.message();
    // The accepted socket is closed at once, with no stop raised, so the close must carry a
    // reason.
    listener->accept().reset();
    EXPECT_EQ(next_item(link->items), LinkItem::closed("The radio closed the network connection"));
}

TEST_F(TcpFixture, StopOnAQuietLinkEndsItWithoutReason) {
    auto link = open(options());
    ASSERT_TRUE(link.ok()) << link.message();
    // The peer stays open until the test ends, so only the stop can be what ends the link.
    auto peer = listener->accept();
    link->stop->store(true);
    EXPECT_EQ(next_item(link->items), LinkItem::closed());
}

TEST_F(TcpFixture, StopIsNoticedWhileTheRadioChatters) {
    // The peer writes far more often than the quiet-link poll, so only the check after each
    // read can notice the stop.
    auto link = open(options(2s));
    ASSERT_TRUE(link.ok()) << link.message();
    auto peer = listener->accept();
    std::atomic<bool> chatter{true};
    std::atomic<std::size_t> lines_written{0};
    std::thread talker([&] {
        const std::uint8_t line[] = {'x', '\n'};
        // The loop also ends when a write fails, as it does once the link has closed the
        // connection.
        while (chatter && sim::write_fd(peer.get(), line)) {
            ++lines_written;
            std::this_thread::sleep_for(1ms);
        }
    });
    // Receiving one line first proves that the reader is in its busy state before the stop is
    // raised.
    EXPECT_EQ(next_item(link->items), LinkItem::line("x"));
    link->stop->store(true);
    // Only lines written before the stop can still arrive; a reader that misses the stop
    // would deliver lines without end.
    const std::size_t bound = lines_written.load();
    // With a bound of 3, up to three lines are thrown away while waiting for the close. If a
    // fourth is still a line, the loop gives up and the comparison below fails instead of running
    // forever.
    std::size_t after_stop = 0;
    LinkItem item = next_item(link->items);
    while (item.as_line() && after_stop++ < bound) item = next_item(link->items);
    EXPECT_EQ(item, LinkItem::closed()) << after_stop << " lines after the stop";
    // The thread has to be joined before its object and the variables it refers to go out of
    // scope.
    chatter = false;
    talker.join();
}

TEST_F(TcpFixture, DroppingTheWriterShutsDownOnlyTheSendingSide) {
    auto link = open(options());
    ASSERT_TRUE(link.ok()) << link.message();
    auto peer = listener->accept();
    // Giving up the writer ends the queue of outgoing messages, which the peer sees as the end of
    // the stream.
    link->writer.reset();
    EXPECT_TRUE(sim::reads_end_of_stream(peer.get()));
    // The radio's side of the connection stays open and its frames still arrive.
    ASSERT_TRUE(sim::write_fd(peer.get(), encode_frame(Bytes{5})));
    EXPECT_EQ(next_item(link->items), LinkItem::frame({5}));
    link->stop->store(true);
}

TEST_F(TcpFixture, RefusedConnectionSaysSo) {
    // The number is read before the listener closes, leaving a port where nothing listens, so the
    // system refuses the connection at once.
    const std::uint16_t port = listener->port();
    listener->close();
    auto link = io.run(open_link(TcpTarget{"127.0.0.1", port}, options()));
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.message(), "Couldn't connect to 127.0.0.1:" + std::to_string(port) +
                                  ": it refused the connection");
}

TEST_F(TcpFixture, HostNamesGoThroughTheLookup) {
    struct Case {
        std::string host;
        Result<std::vector<std::string>> answer;
        std::string error;  // empty: connects
    };
    // An entry that isn't an address is passed over and the next one tried. For a failed lookup
    // the message holds only the first of the two texts, and an empty answer is worded like a
    // failed one.
    const std::vector<Case> cases = {
        {"radio.lan", std::vector<std::string>{"not an address", "127.0.0.1"}, ""},
        {"gone.lan", fail("Couldn't find the address gone.lan", "Host not found"),
         "Couldn't find the address gone.lan"},
        {"empty.lan", std::vector<std::string>{}, "Couldn't find the address empty.lan"},
    };
    for (const auto& c : cases) {
        LinkOptions o = options();
        std::vector<std::string> asked;
        o.lookup = [&](const std::string& host) {
            asked.push_back(host);
            return c.answer;
        };
        auto link = io.run(open_link(TcpTarget{c.host, listener->port()}, o));
        // The lookup must be asked exactly once, with the host name unchanged.
        EXPECT_EQ(asked, std::vector<std::string>{c.host});
        if (c.error.empty()) {
            ASSERT_TRUE(link.ok()) << c.host << ": " << link.message();
            EXPECT_TRUE(listener->accept());
            link->stop->store(true);
        } else {
            ASSERT_FALSE(link.ok()) << c.host;
            EXPECT_EQ(link.message(), c.error);
        }
    }
}

// Runs open_link on its own thread while the test moves the manual clock.
struct OpenInBackground {
    explicit OpenInBackground(ConnectTarget target, LinkOptions o)
        : thread([this, target, o] { done.set_value(io.run(open_link(target, o))); }) {}
    // Joining here, before the members are destroyed, keeps the connection thread from using an io
    // or a promise that is gone. It waits until open_link has returned.
    ~OpenInBackground() { thread.join(); }
    bool finished() { return future.wait_for(0s) == std::future_status::ready; }
    // Waits up to 10 s of real time and gives nothing if the open is still running. Taking the
    // result empties the future, so call this once, and don't call finished() after it.
    std::optional<Result<LinkHandle>> result() {
        if (future.wait_for(10s) != std::future_status::ready) return std::nullopt;
        return future.get();
    }

    // The order of these members matters: they are built from top to bottom, and the thread uses
    // io and done as soon as it starts, so it must come last.
    sim::IoThread io;
    std::promise<Result<LinkHandle>> done;
    std::future<Result<LinkHandle>> future = done.get_future();
    std::thread thread;
};

// Waits for exactly n timers. Tests call it before advancing the clock, because a timer armed
// after the advance would count from the later time.
void wait_for_timers(const runtime::ManualClock& clock, std::size_t n) {
    while (clock.pending_timers() != n) std::this_thread::yield();
}

TEST(TcpConnectLimit, ASlowNameLookupCountsAgainstTheLimit) {
    runtime::ManualClock clock;
    LinkOptions o;
    o.clock = &clock;
    // A lookup that takes 15 s on the clock.
    o.lookup = [&clock](const std::string&) -> Result<std::vector<std::string>> {
        // The scheduled callback refers to this local promise, which stays alive because the
        // lookup blocks here until the callback has run.
        std::promise<void> answered;
        clock.schedule(clock.now() + 15s, [&answered] { answered.set_value(); });
        answered.get_future().wait();
        return std::vector<std::string>{"127.0.0.1"};
    };
    OpenInBackground opening(TcpTarget{"localhost", 1}, o);
    wait_for_timers(clock, 2);  // the limit and the lookup
    // One millisecond short of 8 s, both timers must still be pending. The next millisecond
    // reaches the limit but not the lookup's 15 s.
    clock.advance(7999ms);
    EXPECT_EQ(clock.pending_timers(), 2u) << "the limit passed early";
    EXPECT_FALSE(opening.finished());
    clock.advance(1ms);
    auto link = opening.result();
    ASSERT_TRUE(link);
    ASSERT_FALSE(link->ok());
    EXPECT_EQ(link->message(), "Timed out reaching localhost:1");
    // Only the lookup's timer is left, which shows that the open returned while the lookup was
    // still blocked.
    EXPECT_EQ(clock.pending_timers(), 1u) << "the link did not wait for the lookup";
    // 8 s and 7 s make the 15 s the lookup waits for. Without this step its thread would stay
    // blocked.
    clock.advance(7s);  // the abandoned lookup ends by itself
}

TEST(TcpConnectLimit, HostThatNeverAnswersTimesOutAfter8s) {
    // A listener whose queue is full leaves further connection attempts unanswered.
    auto listener = sim::LoopbackListener::open(0, 0);
    ASSERT_TRUE(listener.ok()) << listener.message();
    // Holds the connections until the test ends, so the ones filling the queue stay open while the
    // link tries to connect.
    std::vector<sim::UniqueFd> fillers;
    for (int i = 0; i < 3; ++i) {
        auto c = sim::connect_loopback(listener->port(), false);
        ASSERT_TRUE(c.ok()) << c.message();
        fillers.push_back(std::move(*c));
    }
    runtime::ManualClock clock;
    LinkOptions o;  // the default limit
    o.clock = &clock;
    OpenInBackground opening(TcpTarget{"127.0.0.1", listener->port()}, o);
    // An address given in numbers needs no lookup, so the limit is the only timer here.
    wait_for_timers(clock, 1);  // the limit is armed
    clock.advance(7999ms);
    EXPECT_EQ(clock.pending_timers(), 1u) << "the limit passed early";
    EXPECT_FALSE(opening.finished());
    clock.advance(1ms);
    auto link = opening.result();
    ASSERT_TRUE(link) << "the limit did not end the attempt";
    ASSERT_FALSE(link->ok());
    EXPECT_EQ(link->message(), "Timed out reaching 127.0.0.1:" + std::to_string(listener->port()));
}

TEST(TcpDefaultPort, TargetWithoutPortConnectsTo4403) {
    auto listener = sim::LoopbackListener::open(kDefaultTcpPort);
    // This test needs one fixed port, which another program may hold. That says nothing about the
    // link, so the test is skipped rather than failed.
    if (!listener.ok()) GTEST_SKIP() << "port 4403 is taken: " << listener.message();
    // Leaves the port out of the JSON on purpose, so the connection succeeds only if the default
    // is filled in on the way.
    auto target = connect_target_from_json(json{{"kind", "tcp"}, {"host", "127.0.0.1"}});
    ASSERT_TRUE(target.ok()) << target.message();
    sim::IoThread io;
    LinkOptions o;
    o.clock = &io.clock();
    auto link = io.run(open_link(*target, o));
    ASSERT_TRUE(link.ok()) << link.message();
    EXPECT_TRUE(listener->accept());
    link->stop->store(true);
}

TEST(ConnectTargetJson, ReadsWithDefaultsAndRefusesBadInput) {
    const std::string kNoKind =
        "The connection target names no type; its \"kind\" is serial, tcp or ble";
    struct Case {
        json in;
        std::optional<ConnectTarget> want;
        std::string error;
    };
    // A port that is negative, fractional or a string falls back to 4403, but a whole number above
    // 65535 is refused: 65535 is taken and 70000 is an error. A serial port of the wrong type
    // becomes an empty name, whereas a TCP host that is missing, empty or of the wrong type is
    // refused. An unknown kind is quoted up to 64 characters, so 100 are cut and end in an
    // ellipsis.
    const std::vector<Case> cases = {
        {{{"kind", "serial"}, {"port", "/dev/ttyACM0"}}, SerialTarget{"/dev/ttyACM0"}, ""},
        {{{"kind", "serial"}, {"port", 5}}, SerialTarget{""}, ""},
        {{{"kind", "tcp"}, {"host", "radio.local"}, {"port", 4500}},
         TcpTarget{"radio.local", 4500},
         ""},
        {{{"kind", "tcp"}, {"host", "h"}}, TcpTarget{"h", 4403}, ""},
        {{{"kind", "tcp"}, {"host", "h"}, {"port", -1}}, TcpTarget{"h", 4403}, ""},
        {{{"kind", "tcp"}, {"host", "h"}, {"port", "80"}}, TcpTarget{"h", 4403}, ""},
        {{{"kind", "tcp"}, {"host", "h"}, {"port", 80.5}}, TcpTarget{"h", 4403}, ""},
        {{{"kind", "tcp"}, {"host", "h"}, {"port", 65535}}, TcpTarget{"h", 65535}, ""},
        {{{"kind", "tcp"}, {"host", "h"}, {"port", 70000}}, std::nullopt, "Invalid TCP port 70000"},
        {{{"kind", "ble"}, {"id", "AA:BB"}, {"name", "T-Echo"}}, BleTarget{"AA:BB", "T-Echo"}, ""},
        {{{"kind", "usb"}}, std::nullopt, "Unknown connection type usb"},
        {{{"kind", std::string(100, 'x')}},
         std::nullopt,
         "Unknown connection type " + std::string(64, 'x') + "\u2026"},
        {{{"kind", 3}}, std::nullopt, kNoKind},
        {json::array(), std::nullopt, kNoKind},
        // A TCP target names its host; none would be a session to nowhere.
        {{{"kind", "tcp"}}, std::nullopt, "A TCP connection needs a host"},
        {{{"kind", "tcp"}, {"host", ""}, {"port", 4403}},
         std::nullopt,
         "A TCP connection needs a host"},
        {{{"kind", "tcp"}, {"host", 5}}, std::nullopt, "A TCP connection needs a host"},
    };
    for (const auto& c : cases) {
        auto got = connect_target_from_json(c.in);
        // A case without a wanted target expects a refusal with exactly its error text.
        if (c.want) {
            ASSERT_TRUE(got.ok()) << c.in.dump() << ": " << got.message();
            EXPECT_EQ(*got, *c.want) << c.in.dump();
        } else {
            ASSERT_FALSE(got.ok()) << c.in.dump();
            EXPECT_EQ(got.message(), c.error);
        }
    }
}

}  // namespace
}  // namespace vantrel::link
