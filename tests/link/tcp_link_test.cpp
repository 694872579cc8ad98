#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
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
    LinkOptions options(std::chrono::milliseconds stop_poll = 20ms) {
        LinkOptions o;
        o.clock = &io.clock();
        o.tcp_stop_poll = stop_poll;
        return o;
    }
    Result<LinkHandle> open(LinkOptions o) {
        return io.run(open_link(TcpTarget{"127.0.0.1", listener->port()}, o));
    }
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
    auto peer = listener->accept();
    ASSERT_TRUE(peer);

    ASSERT_TRUE(link->writer.send(Bytes{0x38, 0x01}));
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
    listener->accept().reset();
    EXPECT_EQ(next_item(link->items), LinkItem::closed("The radio closed the network connection"));
}

TEST_F(TcpFixture, StopOnAQuietLinkEndsItWithoutReason) {
    auto link = open(options());
    ASSERT_TRUE(link.ok()) << link.message();
    auto peer = listener->accept();
    link->stop->store(true);
    EXPECT_EQ(next_item(link->items), LinkItem::closed());
}

TEST_F(TcpFixture, StopIsNoticedWhileTheRadioChatters) {
    // The peer writes far more often than the quiet-link poll, so only the check after each
    // read can notice the stop.
    auto link = open(options(10s));
    ASSERT_TRUE(link.ok()) << link.message();
    auto peer = listener->accept();
    std::atomic<bool> chatter{true};
    std::thread talker([&] {
        const std::uint8_t line[] = {'x', '\n'};
        while (chatter && sim::write_fd(peer.get(), line)) std::this_thread::sleep_for(1ms);
    });
    EXPECT_EQ(next_item(link->items), LinkItem::line("x"));
    link->stop->store(true);
    LinkItem item = next_item(link->items);
    while (item.as_line()) item = next_item(link->items);
    EXPECT_EQ(item, LinkItem::closed());
    chatter = false;
    talker.join();
}

TEST_F(TcpFixture, DroppingTheWriterShutsDownTheSendingSide) {
    auto link = open(options());
    ASSERT_TRUE(link.ok()) << link.message();
    auto peer = listener->accept();
    link->stop->store(true);
    link->writer.reset();
    EXPECT_TRUE(sim::reads_end_of_stream(peer.get()));
}

TEST_F(TcpFixture, RefusedConnectionGivesTheSystemText) {
    const std::uint16_t port = listener->port();
    listener->close();
    auto link = io.run(open_link(TcpTarget{"127.0.0.1", port}, options()));
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.message(), "Connection refused");
}

TEST(TcpConnectLimit, HostThatNeverAnswersTimesOut) {
    // A listener whose queue is full leaves further connection attempts unanswered.
    auto listener = sim::LoopbackListener::open(0, 0);
    ASSERT_TRUE(listener.ok()) << listener.message();
    std::vector<sim::UniqueFd> fillers;
    for (int i = 0; i < 3; ++i) {
        auto c = sim::connect_loopback(listener->port(), false);
        ASSERT_TRUE(c.ok()) << c.message();
        fillers.push_back(std::move(*c));
    }
    sim::IoThread io;
    runtime::ManualClock clock;
    LinkOptions o;
    o.clock = &clock;
    o.tcp_connect_limit = 8s;
    std::promise<Result<LinkHandle>> done;
    auto future = done.get_future();
    std::thread opener([&] {
        done.set_value(io.run(open_link(TcpTarget{"127.0.0.1", listener->port()}, o)));
    });
    while (clock.pending_timers() == 0) std::this_thread::yield();  // the limit is armed
    EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
    clock.advance(8s);
    opener.join();
    auto link = future.get();
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.message(), "Timed out reaching 127.0.0.1:" + std::to_string(listener->port()));
}

TEST(TcpDefaultPort, TargetWithoutPortConnectsTo4403) {
    auto listener = sim::LoopbackListener::open(kDefaultTcpPort);
    if (!listener.ok()) GTEST_SKIP() << "port 4403 is taken: " << listener.message();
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
    struct Case {
        json in;
        std::optional<ConnectTarget> want;
        std::string error;
    };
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
        {{{"kind", 3}}, std::nullopt, "Unknown connection type "},
        {json::array(), std::nullopt, "Unknown connection type "},
    };
    for (const auto& c : cases) {
        auto got = connect_target_from_json(c.in);
        if (c.want) {
            ASSERT_TRUE(got.ok()) << c.in.dump() << ": " << got.message();
            EXPECT_EQ(*got, *c.want) << c.in.dump();
        } else {
            ASSERT_FALSE(got.ok()) << c.in.dump();
            EXPECT_EQ(got.message(), c.error);
        }
    }
}

TEST(ConnectTargetJson, WritesTheTaggedForm) {
    EXPECT_EQ(connect_target_to_json(SerialTarget{"COM5"}),
              (json{{"kind", "serial"}, {"port", "COM5"}}));
    EXPECT_EQ(connect_target_to_json(TcpTarget{"10.0.0.2", 4403}),
              (json{{"kind", "tcp"}, {"host", "10.0.0.2"}, {"port", 4403}}));
    EXPECT_EQ(connect_target_to_json(BleTarget{"id", "n"}),
              (json{{"kind", "ble"}, {"id", "id"}, {"name", "n"}}));
    for (const ConnectTarget& t :
         {ConnectTarget(SerialTarget{"a"}), ConnectTarget(TcpTarget{"b", 1}),
          ConnectTarget(BleTarget{"c", "d"})})
        EXPECT_EQ(*connect_target_from_json(connect_target_to_json(t)), t);
}

}  // namespace
}  // namespace vantrel::link
