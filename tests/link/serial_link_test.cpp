/*
 * Checks the serial link from error wording up to a running connection, using a pseudo-terminal in
 * place of a radio. The link opens the slave path as its port while the test reads and writes the
 * master side, so bytes pass through the system's real terminal layer. Received bytes come back as
 * items on the link's queue, and messages given to its writer appear on the master. Raising the
 * shared stop flag is how a test ends its link.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <thread>

#include "link/framing.h"
#include "link/open_link.h"
#include "link/serial_link.h"
#include "platform/serial_port.h"
#include "runtime/run_util.h"
#include "sim/io_thread.h"
#include "sim/pty.h"

namespace vantrel::link {
namespace {

using platform::PortError;
using Kind = PortError::Kind;

struct ClassifyCase {
    std::string description;
    Kind kind;
    std::string text;
};

TEST(PortErrors, ClassifiedByTheWordsOfTheDescription) {
    // Matching ignores case, and the order of the checks matters. "Permission Denied (device
    // busy)" holds words of two kinds and must come out as PermissionDenied, so that check goes
    // before the one for Busy. "Denied" alone isn't enough for it: "Access is DENIED." is Busy.
    // Text that matches nothing is kept in the message.
    const std::vector<ClassifyCase> cases = {
        {"The system cannot find the file specified.", Kind::Gone, "COM5 is no longer connected"},
        {"No such file or directory", Kind::Gone, "COM5 is no longer connected"},
        {"Access is DENIED.", Kind::Busy, "COM5 is in use by another program"},
        {"Device or resource BUSY", Kind::Busy, "COM5 is in use by another program"},
        {"Port in use", Kind::Busy, "COM5 is in use by another program"},
        {"Permission Denied (device busy)", Kind::PermissionDenied,
         "Permission denied opening COM5. See Diagnostics to fix access to USB radios."},
        {"Weird Failure", Kind::Other, "Couldn't open COM5: Weird Failure"},
    };
    for (const auto& c : cases) {
        const PortError e = platform::classify_port_error("COM5", c.description);
        EXPECT_EQ(e.kind, c.kind) << c.description;
        EXPECT_EQ(e.port, "COM5");
        EXPECT_EQ(platform::port_error_text(e), c.text) << c.description;
    }
    EXPECT_EQ(platform::port_error_debug(platform::classify_port_error("COM5", "busy")),
              "Busy { port: \"COM5\" }");
}

// Waits for the next item the link delivers.
LinkItem next_item(ItemQueue::Receiver& items) {
    boost::asio::io_context io;
    // The receiver is passed as a parameter rather than captured, because a coroutine keeps its
    // parameters in its own frame while captures live in the lambda object.
    auto r =
        runtime::testing::run_to_end(io, [](ItemQueue::Receiver& rx) -> runtime::Task<LinkItem> {
            auto item = co_await rx.recv();
            co_return item ? std::move(*item) : LinkItem::closed("<queue closed>");
        }(items));
    // A failed wait turns into a closed item with its message in angle brackets, so the comparison
    // in the test fails and prints the cause.
    return r.ok() ? std::move(*r) : LinkItem::closed("<" + r.message() + ">");
}

// Waits until `cond` holds: a guard against a hung test, not a timing assertion.
bool eventually(const std::function<bool()>& cond) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the time limit, so one that already holds returns true
    // without sleeping.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Gives each test its own pty pair. The pair is optional because it can only be filled once SetUp
// has opened it and checked the result.
struct SerialFixture : ::testing::Test {
    void SetUp() override {
        auto p = sim::PtyPair::open();
        ASSERT_TRUE(p.ok()) << p.message();
        pty.emplace(std::move(*p));
    }
    // ASSERT macros need a function returning void, so a failed open is recorded with ADD_FAILURE
    // and an empty handle is returned. Without a clock argument the link gets a null one.
    LinkHandle open_link(runtime::Clock* clock = nullptr) {
        auto opened = open_serial_link(pty->slave_path(), {}, clock);
        if (auto* e = std::get_if<PortError>(&opened)) {
            ADD_FAILURE() << platform::port_error_text(*e);
            return {};
        }
        return std::move(std::get<LinkHandle>(opened));
    }
    std::optional<sim::PtyPair> pty;
};

TEST_F(SerialFixture, WakeUpBytesAndA100msPauseComeBeforeTheFirstFrame) {
    using namespace std::chrono_literals;
    // Declared before the link, so it is destroyed after the link that uses it.
    runtime::ManualClock clock;
    auto link = open_link(&clock);
    ASSERT_TRUE(link.writer.send(Bytes{0x18, 0x01}));  // queued at once
    ASSERT_TRUE(link.writer.send(Bytes{}));
    EXPECT_EQ(pty->read_master(32), Bytes(32, 0xC3));
    // The clock may move only once the pause has its timer. Time advanced earlier wouldn't count
    // towards the 100 ms, and the frames would never come.
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));  // the pause
    clock.advance(99ms);
    EXPECT_EQ(clock.pending_timers(), 1u) << "the pause ended early";
    clock.advance(1ms);
    // Both messages were queued before the pause, and the clock isn't moved again, so a second
    // pause between the frames would leave this read short. The empty message must produce a frame
    // too.
    Bytes want;
    for (const auto& f : {encode_frame(Bytes{0x18, 0x01}), encode_frame(Bytes{})})
        want.insert(want.end(), f.begin(), f.end());
    EXPECT_EQ(pty->read_master(want.size()), want);
    link.stop->store(true);
}

TEST_F(SerialFixture, AMessageTakenAfterTheStopIsNeverWritten) {
    auto link = open_link();
    // Taking the 32 wake-up bytes first means that anything read later could only be the message.
    ASSERT_EQ(pty->read_master(32).size(), 32u);
    link.stop->store(true);
    ASSERT_TRUE(link.writer.send(Bytes{0x18, 0x01}));
    // The writer drops the message and ends, the reader ends at the stop: the port closes
    // without a byte more.
    EXPECT_EQ(pty->read_master(6), Bytes{});
}

TEST_F(SerialFixture, ReceivedBytesBecomeFramesAndLines) {
    auto link = open_link();
    // The text line and the frame arrive in one write. The reader has to split them, drop the CR
    // and LF, and deliver them in wire order.
    Bytes wire = {'b', 'o', 'o', 't', '\r', '\n'};
    const auto frame = encode_frame(Bytes{1, 2, 3});
    wire.insert(wire.end(), frame.begin(), frame.end());
    ASSERT_TRUE(pty->write_master(wire));
    EXPECT_EQ(next_item(link.items), LinkItem::line("boot"));
    EXPECT_EQ(next_item(link.items), LinkItem::frame({1, 2, 3}));
    link.stop->store(true);
}

TEST_F(SerialFixture, StopEndsTheLinkWithoutReason) {
    auto link = open_link();
    link.stop->store(true);
    EXPECT_EQ(next_item(link.items), LinkItem::closed());
}

TEST_F(SerialFixture, HangUpIsUsbConnectionLost) {
    auto link = open_link();
    ASSERT_EQ(pty->read_master(32).size(), 32u);  // the writer is past its start
    pty->close_master();
    const LinkItem item = next_item(link.items);
    ASSERT_NE(item.as_closed(), nullptr) << describe(item);
    ASSERT_TRUE(item.as_closed()->reason);
    const std::string& reason = *item.as_closed()->reason;
    // The words in the brackets come from the system and may vary, so only the fixed text around
    // them is compared, and the length check proves they aren't empty.
    EXPECT_TRUE(reason.starts_with("USB connection lost (")) << reason;
    EXPECT_TRUE(reason.ends_with(")")) << reason;
    EXPECT_GT(reason.size(), std::string("USB connection lost ()").size());
    link.stop->store(true);
}

TEST_F(SerialFixture, SecondOpenIsInUse) {
    // This handle has to stay alive during the second attempt, since it is what keeps the port in
    // use.
    auto link = open_link();
    auto second = open_serial_link(pty->slave_path());
    ASSERT_TRUE(std::holds_alternative<PortError>(second));
    EXPECT_EQ(platform::port_error_text(std::get<PortError>(second)),
              pty->slave_path() + " is in use by another program");
    link.stop->store(true);
}

TEST(SerialOpen, FailuresCarryThePortName) {
    struct Case {
        std::string port;
        std::string text;
    };
    // /dev/null exists but is no terminal, so the terminal calls on it fail with a text outside
    // the known kinds, which is then shown as it is.
    const std::vector<Case> cases = {
        {"/dev/ttyVANTRELNONE", "/dev/ttyVANTRELNONE is no longer connected"},
        {"/dev/null", "Couldn't open /dev/null: Inappropriate ioctl for device"},
    };
    for (const auto& c : cases) {
        auto opened = open_serial_link(c.port);
        ASSERT_TRUE(std::holds_alternative<PortError>(opened)) << c.port;
        EXPECT_EQ(platform::port_error_text(std::get<PortError>(opened)), c.text);
    }
}

TEST_F(SerialFixture, OpenLinkOpensOnTheBlockingPoolAndReportsPortErrors) {
    sim::IoThread io;
    // The namespace is spelled out because the fixture's own open_link would otherwise hide the
    // free function.
    auto link = io.run(link::open_link(SerialTarget{pty->slave_path()}));
    ASSERT_TRUE(link.ok()) << link.message();
    EXPECT_EQ(pty->read_master(32), Bytes(32, 0xC3));
    auto second = io.run(link::open_link(SerialTarget{pty->slave_path()}));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.message(), pty->slave_path() + " is in use by another program");
    link->stop->store(true);
}

}  // namespace
}  // namespace vantrel::link
