// The logbook and serial monitor commands through the dispatcher: the logbook over a real
// sealed storage, the monitor over real ptys with the radio seemingly connected on one of them.
#include "logbook/commands/logbook_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <type_traits>

#include "app/fake_shell.h"
#include "sim/pty.h"
#include "support/bytes.h"
#include "support/dispatch.h"
#include "support/mesh_fixture.h"
#include "vault/settings.h"
#include "vault/temp_folder.h"

namespace vantrel::logbook {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct LogbookCommands : ::testing::Test {
    testing::PictureHarness h;
    std::shared_ptr<app::FakeShell> shell = std::make_shared<app::FakeShell>();
    vault::testing::TempFolder folder;
    std::shared_ptr<zozi::History> history =
        testing::test_history(folder.path(), h.io.get_executor(), h.clock);

    LogbookCommands() {
        h.app->shell = shell;
        h.app->states.manage(history);
        h.app->states.manage(std::make_shared<Logbook>(
            [history = history] { return zozi::storage_handle(*history); }, h.clock));
        auto monitor = std::make_shared<SerialMonitor>(h.clock);
        h.app->states.manage(monitor);
        register_logbook_commands(h.table);
        register_serial_monitor_commands(h.table);
    }
    ~LogbookCommands() override { h.run("serial_monitor_stop", Json::object()); }

    // The "serialMonitor" payload texts so far, waiting (with a guard against a hung test) until
    // there are at least `count`.
    std::vector<std::string> monitor_events(std::size_t count) {
        std::vector<std::string> got;
        for (int i = 0; i < 1000; ++i) {
            got.clear();
            for (const auto& e : shell->events())
                if (e.name == "serialMonitor") got.push_back(e.text);
            if (got.size() >= count) break;
            std::this_thread::sleep_for(10ms);
        }
        return got;
    }
    std::string start(const std::string& port) {
        return h.run("serial_monitor_start", {{"port", port}, {"baud", 115200}});
    }
};

TEST_F(LogbookCommands, AddReadDeleteAndSwitch) {
    const Json pair = Json::array({"page", "hello"});
    EXPECT_EQ(h.run("logbook_add", {{"lines", Json::array({pair})}}), "null");
    EXPECT_EQ(h.run("logbook_status", Json::object()),
              R"({"enabled":false,"chunks":[],"error":null})");
    EXPECT_EQ(h.run("logbook_set", {{"enabled", true}}),
              R"({"enabled":true,"chunks":[],"error":null})");
    // A malformed pair refuses the whole call before anything is appended.
    EXPECT_EQ(
        h.run("logbook_add", {{"lines", Json::array({pair, Json::array({"page", "a", "b"})})}}),
        "error: invalid args `lines` for command `logbook_add`: invalid length 3, expected "
        "a tuple of size 2");
    EXPECT_EQ(h.run("logbook_add", {{"lines", Json::array({pair, Json::array({"page", 5})})}}),
              "error: invalid args `lines` for command `logbook_add`: invalid type: integer `5`, "
              "expected a string");
    EXPECT_EQ(h.run("logbook_add", {{"lines", Json::array({pair})}}), "null");
    const std::string id = std::to_string(h.clock->unix_ms());
    EXPECT_EQ(h.run("logbook_read", {{"id", std::stoll(id)}}),
              R"([{"t":)" + id + R"(,"source":"page","text":"hello"}])");
    const std::string status = h.run("logbook_status", Json::object());
    EXPECT_TRUE(status.starts_with(R"({"enabled":true,"chunks":[{"id":)" + id + ",\"start\":" + id +
                                   ",\"bytes\":"))
        << status;
    EXPECT_EQ(h.run("logbook_delete", {{"id", nullptr}}),
              R"({"enabled":true,"chunks":[],"error":null})");
    EXPECT_EQ(h.run("logbook_read", {{"id", "1"}}).substr(0, 40),
              "error: invalid args `id` for command `lo");
}

// A call with too many lines or too much text is refused whole; one at the bounds is taken.
TEST_F(LogbookCommands, AddRefusesCallsPastItsBounds) {
    EXPECT_EQ(h.run("logbook_set", {{"enabled", true}}).substr(0, 15), R"({"enabled":true)");
    const auto lines = [](std::size_t count, std::size_t text_bytes) {
        Json out = Json::array();
        for (std::size_t i = 0; i < count; ++i)
            out.push_back(Json::array({"page", std::string(text_bytes, 'x')}));
        return Json{{"lines", std::move(out)}};
    };
    EXPECT_EQ(h.run("logbook_add", lines(5001, 1)),
              "error: The logbook takes at most 5000 lines at a time.");
    EXPECT_EQ(h.run("logbook_add", lines(1, (1u << 20) - 3)),
              "error: The logbook takes at most 1 MiB of text at a time.");
    EXPECT_EQ(h.run("logbook_add", lines(2, (1u << 19) - 4)), "null");  // 1 MiB with the sources
    EXPECT_EQ(h.run("logbook_add", lines(5000, 1)), "null");
    const std::string id = std::to_string(h.clock->unix_ms());
    const Json read = Json::parse(h.run("logbook_read", {{"id", std::stoll(id)}}));
    EXPECT_EQ(read.size(), 5002u);
}

// Lines in order, CR handling, a prompt shown after the silence, a byte that isn't UTF-8;
// writing with each line end; stopping.
TEST_F(LogbookCommands, MonitorReadsLinesInOrderAndWrites) {
    auto pty = sim::PtyPair::open().value();
    EXPECT_EQ(h.run("serial_monitor_write", {{"text", "x"}}), "error: Not watching a port");
    ASSERT_EQ(start(pty.slave_path()), "null");
    ASSERT_TRUE(
        pty.write_master(testing::bytes_of("A\r\nB\r\n\r\nX\rY\nc\xFF"
                                           "d\n> ")));
    EXPECT_EQ(monitor_events(6), (std::vector<std::string>{R"({"line":"A"})", R"({"line":"B"})",
                                                           R"({"line":""})", R"({"line":"X\rY"})",
                                                           "{\"line\":\"c\xEF\xBF\xBD"
                                                           "d\"}",
                                                           R"({"line":"> "})"}));

    EXPECT_EQ(h.run("serial_monitor_write", {{"text", "a"}, {"newline", "crlf"}}), "null");
    EXPECT_EQ(h.run("serial_monitor_write", {{"text", "b"}, {"newline", "none"}}), "null");
    EXPECT_EQ(h.run("serial_monitor_write", {{"text", "c"}, {"newline", "CRLF"}}), "null");
    EXPECT_EQ(h.run("serial_monitor_write", {{"text", "d"}}), "null");
    const auto written = pty.read_master(8);
    EXPECT_EQ(std::string(written.begin(), written.end()), "a\r\nbc\nd\n");

    EXPECT_EQ(h.run("serial_monitor_stop", Json::object()), "null");
    const auto stopped = monitor_events(7);
    ASSERT_GE(stopped.size(), 7u);
    EXPECT_EQ(stopped.back(), R"({"closed":"Stopped watching )" + pty.slave_path() + "\"}");
    EXPECT_EQ(h.run("serial_monitor_stop", Json::object()), "null");
    EXPECT_EQ(h.run("serial_monitor_start", {{"port", pty.slave_path()}}).substr(0, 40),
              "error: invalid args `baud` for command `");
}

// A port name is taken only when it names something: a NUL would cut it short to another
// port, and a path that isn't there was never connected.
TEST_F(LogbookCommands, MonitorRefusesANameThatIsNoPort) {
    auto pty = sim::PtyPair::open().value();
    const std::string missing = (folder.path() / "ttyNONE").string();
    const std::pair<std::string, std::string> refused[] = {
        {pty.slave_path() + std::string(1, '\0') + "x", "A port name can't hold a NUL character"},
        {missing, missing + " doesn't exist"},
    };
    for (const auto& [port, text] : refused) EXPECT_EQ(start(port), "error: " + text);
    EXPECT_EQ(h.run("serial_monitor_write", {{"text", "x"}}), "error: Not watching a port");
}

// A megabyte without a line feed keeps the first 4096 bytes and says it was cut; the next line
// reads as usual.
TEST_F(LogbookCommands, MonitorBoundsAnEndlessLine) {
    auto pty = sim::PtyPair::open().value();
    ASSERT_EQ(start(pty.slave_path()), "null");
    const std::string flood(1 << 20, 'x');
    ASSERT_TRUE(pty.write_master(testing::bytes_of(flood)));
    ASSERT_TRUE(pty.write_master(testing::bytes_of("\nafter\n")));
    const std::string cut =
        R"({"line":")" + std::string(kMonitorLineLimit, 'x') + std::string(kLineCutText) + "\"}";
    std::vector<std::string> events;
    for (int i = 0; i < 100; ++i) {
        events = monitor_events(2);
        if (events.size() >= 2 && events.back() == R"({"line":"after"})") break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), cut);
    EXPECT_EQ(events.back(), R"({"line":"after"})");
    // A stall of the writer may end the flood in more than one line; none is longer.
    for (const auto& e : events) EXPECT_LE(e.size(), cut.size());
}

// A flood of bare newlines reaches the page as at most 300 lines in a window of 100 ms, then one
// line telling how many were left out, once the port falls silent; the next window lets lines
// through again, the count of what its flood left out first.
TEST_F(LogbookCommands, MonitorBrakesAFlood) {
    auto pty = sim::PtyPair::open().value();
    ASSERT_EQ(start(pty.slave_path()), "null");
    ASSERT_TRUE(pty.write_master(testing::bytes_of(std::string(1000, '\n'))));
    const std::string told =
        R"({"line":"[700 lines left out: more than 300 lines or 64 KiB in 100 ms]"})";
    // The manual clock stands still: the window can't end, so the 301st event is the count.
    auto events = monitor_events(301);
    ASSERT_EQ(events.size(), 301u);
    for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(events[i], R"({"line":""})") << i;
    EXPECT_EQ(events.back(), told);

    h.clock->advance(kMonitorBurstWindow);
    ASSERT_TRUE(pty.write_master(testing::bytes_of(std::string(301, '\n') + "next\n")));
    events = monitor_events(602);
    ASSERT_EQ(events.size(), 602u);
    EXPECT_EQ(events[600], R"({"line":""})");
    EXPECT_EQ(events.back(),
              R"({"line":"[2 lines left out: more than 300 lines or 64 KiB in 100 ms]"})");
}

// Long lines of control bytes grow sixfold as event text: the brake counts their bytes too, so
// a window lets through at most 64 KiB of them, and the rest are told as left out.
TEST_F(LogbookCommands, MonitorBrakesAFloodOfLongLines) {
    auto pty = sim::PtyPair::open().value();
    ASSERT_EQ(start(pty.slave_path()), "null");
    constexpr std::size_t kLines = 200;
    std::string flood;
    for (std::size_t i = 0; i < kLines; ++i) flood += std::string(4096, '\x01') + "\n";
    ASSERT_TRUE(pty.write_master(testing::bytes_of(flood)));
    // The manual clock stands still: one window, whose lines and counts add up to the flood.
    const std::string told_prefix = R"({"line":"[)";
    std::size_t lines = 0, told = 0, bytes = 0;
    for (int i = 0; i < 1000 && lines + told < kLines; ++i) {
        lines = told = bytes = 0;
        for (const auto& e : monitor_events(1)) {
            if (e.starts_with(told_prefix) && e.find(" left out: ") != std::string::npos) {
                told += std::stoul(e.substr(told_prefix.size()));
            } else {
                ++lines;
                bytes += e.size();
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(lines + told, kLines);
    EXPECT_GE(lines, 1u);
    EXPECT_LE(bytes, kMonitorBurstBytes);
}

// The brake's time is the Clock's, never a clock of its own: a monitor is made with one.
static_assert(!std::is_default_constructible_v<SerialMonitor>);

// Through a flood that never pauses, each new window first tells what the last one left out.
TEST(MonitorBrake, EachWindowTellsWhatTheLastLeftOut) {
    LineBrake brake;
    const runtime::TimePoint t0{};
    std::uint64_t left_out = 99;
    for (std::size_t i = 0; i < kMonitorBurstLines; ++i) ASSERT_TRUE(brake.admit(t0, 10, left_out));
    EXPECT_EQ(left_out, 0u);
    EXPECT_FALSE(brake.admit(t0, 10, left_out));
    EXPECT_FALSE(brake.admit(t0 + 99ms, 10, left_out));
    // The bytes of a window: a line that would pass them waits, the first of a window never.
    EXPECT_TRUE(brake.admit(t0 + 100ms, kMonitorBurstBytes + 1, left_out));
    EXPECT_EQ(left_out, 2u);
    EXPECT_FALSE(brake.admit(t0 + 100ms, 1, left_out));
    EXPECT_TRUE(brake.admit(t0 + 200ms, kMonitorBurstBytes - 1, left_out));
    EXPECT_EQ(left_out, 1u);
    EXPECT_TRUE(brake.admit(t0 + 200ms, 1, left_out));
    EXPECT_FALSE(brake.admit(t0 + 200ms, 1, left_out));
    EXPECT_EQ(brake.take_left_out(), 1u);
    EXPECT_EQ(lines_left_out_text(1), "[1 line left out: more than 300 lines or 64 KiB in 100 ms]");
}

// The radio's own port is refused by its name and by a link to it, as /dev/serial/by-id/...
// names are; a running monitor keeps running. Another port, or a TCP radio, is no problem.
TEST_F(LogbookCommands, MonitorRefusesTheRadiosOwnPort) {
    auto radio_pty = sim::PtyPair::open().value();
    auto other = sim::PtyPair::open().value();
    testing::connect_picture(*h.radio, {}, link::SerialTarget{radio_pty.slave_path()});
    const fs::path by_id = folder.path() / "by-id" / "usb-RAK_WisCore_RAK4631-if00";
    fs::create_directories(by_id.parent_path());
    fs::create_symlink(radio_pty.slave_path(), by_id);

    ASSERT_EQ(start(other.slave_path()), "null");
    const std::string refused = std::string("error: ") + kOwnRadioPortText;
    EXPECT_EQ(start(radio_pty.slave_path()), refused);
    EXPECT_EQ(start(by_id.string()), refused);
    ASSERT_TRUE(other.write_master(testing::bytes_of("still here\n")));
    EXPECT_EQ(monitor_events(1), (std::vector<std::string>{R"({"line":"still here"})"}));

    // Starting another port stops the first.
    testing::connect_picture(*h.radio, {}, link::TcpTarget{"radio.local"});
    ASSERT_EQ(start(by_id.string()), "null");
    const auto stopped = monitor_events(2);
    ASSERT_GE(stopped.size(), 2u);
    EXPECT_EQ(stopped.back(), R"({"closed":"Stopped watching )" + other.slave_path() + "\"}");
    EXPECT_EQ(start((folder.path() / "missing").string()),
              "error: " + (folder.path() / "missing").string() + " doesn't exist");
}

TEST_F(LogbookCommands, MonitorReportsAnUnpluggedPort) {
    auto pty = sim::PtyPair::open().value();
    ASSERT_EQ(start(pty.slave_path()), "null");
    pty.close_master();
    const auto events = monitor_events(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], R"({"closed":")" + pty.slave_path() + ": the device was disconnected\"}");
    EXPECT_EQ(h.run("serial_monitor_stop", Json::object()), "null");
    EXPECT_EQ(monitor_events(1).size(), 1u);
}

}  // namespace
}  // namespace vantrel::logbook
