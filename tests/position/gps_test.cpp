// The USB GPS reader over a real pseudo-terminal fed with NMEA lines as receivers send them,
// on the manual clock: fixes, no-fix reports, junk that is dropped, unplugging, a silent port,
// and a stopped reader that reports nothing more.
#include "position/gps.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <thread>

#include "sim/pty.h"
#include "support/bytes.h"

namespace vantrel::position {
namespace {

using namespace std::chrono_literals;

struct GpsRig {
    boost::asio::io_context io;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::mutex mutex;
    std::vector<std::string> events;  // under mutex
    std::shared_ptr<PositionState> state;
    sim::PtyPair pty = sim::PtyPair::open().value();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::thread reader;

    GpsRig() {
        PositionTiming timing;
        timing.gps_read_timeout = 20ms;  // the reads' pace only; time itself is the manual clock's
        state =
            std::make_shared<PositionState>(EventSink([this](std::string_view, JsonPayload data) {
                                                std::lock_guard lock(mutex);
                                                events.push_back(std::get<JsonText>(data).text);
                                            }),
                                            std::nullopt, clock, io.get_executor(), timing);
        std::lock_guard lock(state->mutex);
        state->slots[static_cast<std::size_t>(PositionSource::usb)].on = true;
        state->usb_stop = stop;
    }
    ~GpsRig() {
        stop->store(true);
        // A reader pausing after an error waits on the manual clock.
        for (int i = 0; i < 100 && reader.joinable(); ++i) {
            clock->advance(1s);
            std::this_thread::sleep_for(10ms);
            if (ended) break;
        }
        if (reader.joinable()) reader.join();
    }

    std::atomic<bool> ended{false};
    void start(std::optional<std::uint32_t> baud) {
        reader = std::thread([this, baud] {
            gps_reader_loop(pty.slave_path(), baud, stop, state);
            ended = true;
        });
    }
    void send(const std::string& lines) { ASSERT_TRUE(pty.write_master(testing::bytes_of(lines))); }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
    // Waits (with a guard against a hung test) until `count` events have come.
    std::vector<std::string> await(
        std::size_t count, const std::function<void()>& between = [] {}) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(mutex);
                if (events.size() >= count) return events;
            }
            between();
            std::this_thread::sleep_for(10ms);
        }
        std::lock_guard lock(mutex);
        return events;
    }
    SourceSlot usb() { return position_status_snapshot(*state).sources[2]; }
    // Stops the reader as switching the source off does and waits for its thread to end.
    void stop_and_join() {
        stop_position_source(*state, PositionSource::usb);
        for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(ended);
        reader.join();
    }
};

constexpr char kNoFix[] = "$GPGGA,123521,,,,,0,00,99.99,,,,,,*4E\r\n";
constexpr char kGga[] = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";
constexpr char kRmc[] = "$GNRMC,123520,A,3351.300,S,15112.600,W,0.0,0.0,160326,,,A*61\r\n";
constexpr char kGlGga[] = "$GLGGA,123522,5230.500,N,00407.250,W,2,11,0.3,12.0,M,47.0,M,,*7C\r\n";

TEST(GpsReader, FixesNoFixAndJunkOverAPty) {
    GpsRig rig;
    rig.start(9600);
    // Junk first: none of it locks the rate or reports anything.
    rig.send(std::string(6000, 'x') + "\r\n" + "\xff\xfe garbage\r\n" +
             "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*48\r\n" +
             "$GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00*74\r\n" + kNoFix);
    auto events = rig.await(2);
    ASSERT_EQ(events.size(), 2u);
    const std::string detail = rig.pty.slave_path() + " at 9600 baud";
    EXPECT_NE(events[0].find(R"("error":null,"detail":")" + detail + "\""), std::string::npos)
        << events[0];
    EXPECT_NE(events[1].find(std::string(R"("error":")") + kNoGpsFixText + "\""),
              std::string::npos);

    rig.send(kGga);
    events = rig.await(3);
    ASSERT_EQ(events.size(), 3u);
    const std::string time = std::to_string(rig.clock->unix_ms());
    EXPECT_NE(events[2].find(
                  R"({"source":"usb","on":true,"fix":{"source":"usb","time":)" + time +
                  R"(,"lat":48.11729999999999,"lon":11.516666666666667,"alt":545.4,"accuracy":4.5,)"
                  R"("sats":8,"kind":"gps"},"error":null,"detail":")" +
                  detail + "\"}"),
              std::string::npos)
        << events[2];

    // Within 900 ms of the last fix nothing more; after it the next, with the last GGA's values.
    rig.send(kRmc);
    rig.clock->advance(900ms);
    rig.send(kRmc);
    events = rig.await(4);
    ASSERT_EQ(events.size(), 4u);
    auto fix = rig.usb().fix.value();
    EXPECT_NEAR(fix.lat, -(33 + 51.3 / 60), 1e-9);
    EXPECT_NEAR(fix.lon, -(151 + 12.6 / 60), 1e-9);
    EXPECT_EQ(fix.alt, 545.4);
    EXPECT_EQ(fix.sats, 8u);

    rig.clock->advance(1s);
    rig.send(kGlGga);
    rig.await(5);
    fix = rig.usb().fix.value();
    EXPECT_NEAR(fix.lat, 52.508333333, 1e-6);
    EXPECT_EQ(fix.accuracy, 2.0);  // hdop 0.3

    // Unplugged: the opening ends with the port's text; the fix stays.
    rig.pty.close_master();
    events = rig.await(6);
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(rig.usb().error, rig.pty.slave_path() + ": the device was disconnected");
    EXPECT_TRUE(rig.usb().fix);
}

TEST(GpsReader, StoppedReaderReportsNothingMore) {
    GpsRig rig;
    rig.start(9600);
    rig.send(kGga);
    rig.await(2);  // the detail, then the fix
    const auto first = rig.usb().fix;
    ASSERT_TRUE(first);
    // Stopped while the slot is on again, as a restart of the source leaves it: what the old
    // reader still reads must not reach the slot.
    rig.stop->store(true);
    rig.clock->advance(1s);
    (void)rig.pty.write_master(testing::bytes_of(std::string(kGga) + kNoFix));
    for (int i = 0; i < 500 && !rig.ended; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(rig.ended);
    EXPECT_EQ(rig.count(), 2u);
    EXPECT_EQ(rig.usb().fix, first);
    EXPECT_EQ(rig.usb().error, std::nullopt);
}

TEST(GpsReader, SwitchingOffEndsTheReader) {
    GpsRig rig;
    rig.start(9600);
    rig.send(kNoFix);
    rig.await(2);
    rig.stop_and_join();
    EXPECT_EQ(rig.usb(), SourceSlot{});
}

TEST(GpsReader, SilentPortIsNoGps) {
    GpsRig rig;
    rig.start(4800);
    // Time passes only on the manual clock: the rate is given up after more than 3 s.
    auto events = rig.await(1, [&] { rig.clock->advance(500ms); });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(rig.usb().error, "No GPS found on " + rig.pty.slave_path() +
                                   ". Is it a GPS, and is anything else using it?");
    EXPECT_EQ(rig.usb().detail, std::nullopt);
}

TEST(GpsReader, PortThatDoesNotOpen) {
    GpsRig rig;
    rig.reader = std::thread([&] {
        gps_reader_loop("/nonexistent/ttyGPS", std::nullopt, rig.stop, rig.state);
        rig.ended = true;
    });
    rig.await(1);
    const auto error = rig.usb().error.value_or("");
    EXPECT_TRUE(error.find("/nonexistent/ttyGPS") != std::string::npos) << error;
}

}  // namespace
}  // namespace vantrel::position
