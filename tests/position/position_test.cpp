// The position state without a radio or a port: which fixes it keeps, the radio's position as
// a fix, the fix a survey sample takes, the holders, and the status as the page reads it.
#include "position/position.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cmath>
#include <limits>

#include "position/gps.h"
#include "position/nmea.h"

namespace vantrel::position {
namespace {

using namespace std::chrono_literals;

// Builds a position state with no radio session to watch, so what a test sees comes from its own
// calls. Everything happens on the test's thread and the io context is never run, which is why the
// event list needs no lock here. Sources are switched on by writing the slot's flag, so no event
// comes before those of the call under test. The manual clock stands still, which makes fix ages
// exact to the millisecond. The NMEA and port tests further down call plain functions and need no
// rig.
struct StateRig {
    boost::asio::io_context io;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::vector<std::string> events;
    std::shared_ptr<PositionState> state = std::make_shared<PositionState>(
        EventSink([this](std::string_view type, JsonPayload data) {
            events.push_back(std::string(type) + " " + std::get<JsonText>(data).text);
        }),
        std::nullopt, clock, io.get_executor());

    void turn_on(PositionSource s) {
        std::lock_guard lock(state->mutex);
        state->slots[static_cast<std::size_t>(s)].on = true;
    }
    std::optional<Fix> fix_of(PositionSource s) {
        std::lock_guard lock(state->mutex);
        return state->slots[static_cast<std::size_t>(s)].fix;
    }
    // A negative age gives a time in the future. Latitude 1 and longitude 2 are in range, so
    // set_fix() keeps the fix whenever its source is on.
    Fix at(PositionSource s, std::int64_t age_ms, double lat = 1) {
        Fix f;
        f.source = s;
        f.time = clock->unix_ms() - age_ms;
        f.lat = lat;
        f.lon = 2;
        return f;
    }
};

TEST(PositionState, KeepsFixesInRangeFromSourcesThatAreOn) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The limits themselves are kept, a millionth of a degree beyond them is not. NaN has its own
    // cases because a check like `lat < -90 || lat > 90` is false for it and would let it in. The
    // last point is in range and dropped only because its source is off.
    struct Case {
        double lat, lon;
        bool on, kept;
    } cases[] = {
        {90, -180, true, true},        {-90, 180, true, true}, {90.000001, 0, true, false},
        {0, -180.000001, true, false}, {nan, 0, true, false},  {0, nan, true, false},
        {10, 10, false, false},
    };
    for (const auto& c : cases) {
        StateRig rig;
        if (c.on) rig.turn_on(PositionSource::computer);
        Fix f;
        f.source = PositionSource::computer;
        f.lat = c.lat;
        f.lon = c.lon;
        set_fix(*rig.state, f);
        EXPECT_EQ(rig.fix_of(PositionSource::computer).has_value(), c.kept)
            << c.lat << "," << c.lon;
        EXPECT_EQ(rig.events.size(), c.kept ? 1u : 0u);
    }
}

TEST(PositionState, ErrorsNeedTheSourceOnAndAFixClearsThem) {
    StateRig rig;
    set_error(*rig.state, PositionSource::usb, "lost");
    EXPECT_TRUE(rig.events.empty());
    rig.turn_on(PositionSource::usb);
    set_fix(*rig.state, rig.at(PositionSource::usb, 0));
    set_error(*rig.state, PositionSource::usb, "lost");
    auto status = position_status_snapshot(*rig.state);
    EXPECT_EQ(status.sources[2].error, "lost");
    EXPECT_TRUE(status.sources[2].fix);  // an error never clears the fix
    set_fix(*rig.state, rig.at(PositionSource::usb, 0));
    EXPECT_EQ(position_status_snapshot(*rig.state).sources[2].error, std::nullopt);
    // The first fix, the later error and the second fix; the error set while the source was off
    // isn't among them.
    EXPECT_EQ(rig.events.size(), 3u);
}

TEST(PositionState, StatusKeysInOrderAndFloatsAsFloats) {
    StateRig rig;
    EXPECT_EQ(position_status_json(position_status_snapshot(*rig.state)).text,
              R"({"sources":[{"source":"radio","on":false,"fix":null,"error":null,"detail":null},)"
              R"({"source":"computer","on":false,"fix":null,"error":null,"detail":null},)"
              R"({"source":"usb","on":false,"fix":null,"error":null,"detail":null}],)"
              R"("active":false,"recording":[]})");
    rig.turn_on(PositionSource::computer);
    // The whole numbers 12 and 100 are there to show that the JSON prints them as 12.0 and 100.0,
    // while the satellite count stays 7.
    set_fix(*rig.state, Fix{PositionSource::computer, 1700000000000, 12, -3.5, 100, 12, 7, "gps"});
    // Holders are kept once and listed sorted, not in the order they came: the repeated
    // "Wardriving" appears a single time, after "Range test".
    set_position_recording(*rig.state, "Wardriving", true);
    set_position_recording(*rig.state, "Range test", true);
    set_position_recording(*rig.state, "Wardriving", true);
    set_position_recording(*rig.state, "Nobody", false);  // still emits
    // One for the fix and one for each of the four recording calls, even the repeated one that
    // changes nothing.
    ASSERT_EQ(rig.events.size(), 5u);
    EXPECT_EQ(
        rig.events.back(),
        R"(position {"sources":[{"source":"radio","on":false,"fix":null,"error":null,"detail":null},)"
        R"({"source":"computer","on":true,"fix":{"source":"computer","time":1700000000000,)"
        R"("lat":12.0,"lon":-3.5,"alt":100.0,"accuracy":12.0,"sats":7,"kind":"gps"},"error":null,"detail":null},)"
        R"({"source":"usb","on":false,"fix":null,"error":null,"detail":null}],)"
        R"("active":true,"recording":["Range test","Wardriving"]})");
    stop_position_source(*rig.state, PositionSource::computer);
    EXPECT_EQ(rig.events.size(), 5u);  // the callers emit
    EXPECT_EQ(position_status_snapshot(*rig.state).sources[1], SourceSlot{});
}

TEST(PositionState, AccuracyFromPrecisionBits) {
    // Each further bit halves the accuracy, with 23300 m at 10 bits: 13 bits give 23300 / 2^3 =
    // 2912.5 and 1 bit gives 23300 × 2^9 = 11929600. 0 and 32 bits give no accuracy at all.
    // Scaling by powers of two is exact in a double, so plain equality will do.
    const std::pair<std::uint32_t, std::optional<double>> cases[] = {
        {10, 23300.0},           {13, 2912.5},      {16, 364.0625},    {1, 11'929'600.0},
        {31, 23300.0 / 2097152}, {0, std::nullopt}, {32, std::nullopt}};
    for (const auto& [bits, want] : cases) EXPECT_EQ(accuracy_from_precision(bits), want) << bits;
}

TEST(PositionState, RadioPositionAsTheRadioFix) {
    // Coordinates count in 1e-7 degrees, so 50'000'000 is 5.0. Both at zero means no position, but
    // a zero latitude with a real longitude is kept, and a single missing coordinate drops the
    // position. Zero satellites and zero precision bits become empty values, not 0.
    struct Case {
        std::optional<std::int32_t> lat, lon;
        std::optional<std::int32_t> alt;
        std::uint32_t sats, bits;
        std::int32_t location;
        std::optional<Fix> want;
    } cases[] = {
        {0, 0, {}, 0, 0, 0, std::nullopt},
        {std::nullopt, 5, {}, 0, 0, 0, std::nullopt},
        {5, std::nullopt, {}, 0, 0, 0, std::nullopt},
        {0, 50'000'000, {}, 0, 0, 0, Fix{PositionSource::radio, 0, 0.0, 5.0, {}, {}, {}, "gps"}},
        {-338'550'000, 1'512'100'000, 35, 9, 13, 1,
         Fix{PositionSource::radio, 0, -33.855, 151.21, 35.0, 2912.5, 9, "fixed"}},
    };
    for (const auto& c : cases) {
        StateRig rig;
        rig.turn_on(PositionSource::radio);
        proto::Position p;
        p.latitude_i = c.lat;
        p.longitude_i = c.lon;
        p.altitude = c.alt;
        p.sats_in_view = c.sats;
        p.precision_bits = c.bits;
        p.location_source = c.location;
        push_radio_position(*rig.state, p);
        auto got = rig.fix_of(PositionSource::radio);
        // Scaling may leave rounding in the coordinates, so they are checked within 1e-9 and then,
        // like the time, overwritten with the wanted values. The comparison after this block can
        // then be exact for the remaining fields.
        if (c.want && got) {
            EXPECT_EQ(got->time, rig.clock->unix_ms());
            got->time = 0;
            EXPECT_NEAR(got->lat, c.want->lat, 1e-9);
            EXPECT_NEAR(got->lon, c.want->lon, 1e-9);
            got->lat = c.want->lat;
            got->lon = c.want->lon;
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST(PositionState, CurrentFixPrefersUsbThenRadioThenComputerWhileFresh) {
    using S = PositionSource;
    // A fresh fix from a preferred source beats a newer one: USB at 100 s wins over the radio at 1
    // s. The radio is given longer, since 300 s still counts for it while 121 s is too old for
    // USB. For the computer 119'999 ms counts and 120'000 doesn't, so the age must be below the
    // limit.
    struct Case {
        std::vector<std::pair<S, std::int64_t>> fixes;  // source on with a fix this old
        std::optional<S> chosen;
    } cases[] = {
        {{{S::usb, 100'000}, {S::radio, 1'000}}, S::usb},
        {{{S::usb, 121'000}, {S::radio, 300'000}}, S::radio},
        {{{S::radio, 360'000}, {S::computer, 119'999}}, S::computer},
        {{{S::computer, 120'000}}, std::nullopt},
        {{{S::computer, -5'000}}, S::computer},  // a time in the future
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        StateRig rig;
        for (const auto& [s, age] : c.fixes) {
            rig.turn_on(s);
            set_fix(*rig.state, rig.at(s, age));
        }
        const auto got = current_fix(*rig.state);
        EXPECT_EQ(got ? std::optional(got->source) : std::nullopt, c.chosen);
    }
}

TEST(PositionState, NodePositionFromItsStoredRecord) {
    // Stored integers are scaled by 1e-7: 525200000 is 52.52, and the float 5.0 is taken too, as
    // 5e-7. Text in place of a number, a missing coordinate, no `position` or both at zero give an
    // empty result.
    const std::pair<Json, std::optional<std::pair<double, double>>> cases[] = {
        {{{"position", {{"latitudeI", 525200000}, {"longitudeI", 134050000}}}},
         std::pair{52.52, 13.405}},
        {{{"position", {{"latitudeI", 0}, {"longitudeI", 5.0}}}}, std::pair{0.0, 5e-7}},
        {{{"position", {{"latitudeI", 0}, {"longitudeI", 0}}}}, std::nullopt},
        {{{"position", {{"latitudeI", "1"}, {"longitudeI", 2}}}}, std::nullopt},
        {{{"position", {{"latitudeI", 1}}}}, std::nullopt},
        {{{"num", 1}}, std::nullopt},
    };
    for (const auto& [record, want] : cases) {
        const auto got = position_from_node_json(record);
        ASSERT_EQ(got.has_value(), want.has_value()) << record;
        if (got) {
            EXPECT_NEAR(got->first, want->first, 1e-9);
            EXPECT_NEAR(got->second, want->second, 1e-9);
        }
    }
}

TEST(PositionState, HaversineDistance) {
    // One degree of the equator on a sphere of radius 6371000 m: 6371000 × π / 180 = 111194.93.
    // The 1 cm tolerance pins that radius; 6371008.8 m would be about 15 cm off.
    EXPECT_NEAR(haversine_distance_m(0, 0, 0, 1), 111194.93, 0.01);
    EXPECT_NEAR(haversine_distance_m(52.52, 13.405, 48.8566, 2.3522), 877463.326, 0.01);
    // Half the circumference, 6371000 × π. Near antipodes rounding can push the haversine term
    // just above 1, where asin returns NaN.
    EXPECT_NEAR(haversine_distance_m(0, 0, 0, 180), 20015086.796, 0.01);  // antipodes stay finite
}

// --- NMEA sentences ---

struct Expect {
    // The kinds stand for std::monostate, NoFix and Fix in the decoder's result; the members below
    // are compared for Fix alone.
    enum Kind { nothing, no_fix, fix } kind = nothing;
    double lat = 0, lon = 0;
    std::optional<double> alt, accuracy;
    std::optional<std::uint32_t> sats;
};
// An argument left out means that the decoded field must be empty, not that it goes unchecked.
Expect fix_at(double lat, double lon, std::optional<double> alt = {},
              std::optional<double> accuracy = {}, std::optional<std::uint32_t> sats = {}) {
    return Expect{Expect::fix, lat, lon, alt, accuracy, sats};
}
const Expect kNothing{};
const Expect kNoFixYet{Expect::no_fix, 0, 0, {}, {}, {}};

TEST(Nmea, Sentences) {
    // 4807.038 is 48 degrees and 7.038 minutes: 48 + 7.038 / 60 = 48.1173. Accuracy is 5 × hdop
    // but at least 2.0 m, so 0.9 gives 4.5 and 0.3 gives 2.0 instead of 1.5. A checksum may be
    // left out, but a wrong, short or non-hex one drops the sentence; text after its two digits is
    // ignored. 9000.6 is 90 + 0.6 / 60 = 90.01 degrees, past the pole.
    const std::pair<const char*, Expect> cases[] = {
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47",
         fix_at(48.1173, 11.0 + 31.0 / 60, 545.4, 4.5, 8)},
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*4f", kNothing},
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*4", kNothing},
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*4G", kNothing},
        {"$GNRMC,123520,A,3351.300,S,15112.600,W,0.0,0.0,160326,,,A*61",
         fix_at(-(33 + 51.3 / 60), -(151 + 12.6 / 60))},
        {"$GNRMC,123520,A,3351.300,S,15112.600,W,0.0,0.0,160326,,,A*61 trailing",
         fix_at(-(33 + 51.3 / 60), -(151 + 12.6 / 60))},
        {"$GLGGA,1,0530.5,S,00000.0,E,1,,0.3,,M", fix_at(-(5 + 30.5 / 60), 0, {}, 2.0)},
        {"$BDGGA,1,0530.5,S,00000.0,E,1,,2,,M", fix_at(-(5 + 30.5 / 60), 0, {}, 10.0)},
        // Only plain decimals are numbers: no "nan", "inf" or exponent.
        {"$GLGGA,1,0530.5,S,00000.0,E,1,,nan,inf,M", fix_at(-(5 + 30.5 / 60), 0)},
        {"$GLGGA,1,0530.5,S,00000.0,E,1,,1e1,-INF,M", fix_at(-(5 + 30.5 / 60), 0)},
        {"$GPRMC,1,A,inf,N,00000.0,E", kNothing},
        {"$GPRMC,1,A,5.305e2,S,00000.0,E", kNothing},
        {"$GPRMC,1,A,0530.5,S,nan,E", kNothing},
        // On the globe or not at all.
        {"$GPRMC,1,A,9000.0,S,18000.0,E", fix_at(-90, 180)},
        {"$GPRMC,1,A,9000.6,N,00000.0,E", kNothing},
        {"$GPRMC,1,A,0000.0,N,18000.6,W", kNothing},
        {"$GPGGA,1,0530.5,s,00000.0,E,1,,2,,M", kNothing},
        {"$GPGGA,1,0530.5,SS,00000.0,E,1,,2,,M", kNothing},
        {"$GPGGA,1,0530.5,S,00000.0,E,1,,2", kNothing},  // 9 fields
        {"$GPGGA,123521,,,,,0,00,99.99,,,,,,*4E", kNoFixYet},
        {"$GPGGA,1,0530.5,S,00000.0,E,,04,1,,", kNoFixYet},
        {"$GPRMC,123523,V,,,,,,,160326,,,N*57", kNoFixYet},
        {"$GPRMC,1,A,0530.5,S,00000.0", kNothing},  // 6 fields
        {"$GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00*74", kNothing},
        {"$GPGG,1,0530.5,S,00000.0,E,1,,2,,M", kNothing},
        {"$GPGGAX,1,0530.5,S,00000.0,E,1,,2,,M", kNothing},
        {"GPGGA,1,0530.5,S,00000.0,E,1,,2,,M", kNothing},
        {"", kNothing},
        {"$", kNothing},
    };
    for (const auto& [text, want] : cases) {
        // Fresh for each sentence: a shared state would carry altitude and accuracy into the next
        // case and hold back fixes that follow too closely.
        GpsParseState parse;
        const auto got = decode_sentence(text, parse, DecodeClock{});
        SCOPED_TRACE(text);
        switch (want.kind) {
            case Expect::nothing:
                EXPECT_TRUE(std::holds_alternative<std::monostate>(got));
                break;
            case Expect::no_fix:
                EXPECT_TRUE(std::holds_alternative<NoFix>(got));
                break;
            case Expect::fix: {
                ASSERT_TRUE(std::holds_alternative<Fix>(got));
                const Fix& f = std::get<Fix>(got);
                EXPECT_NEAR(f.lat, want.lat, 1e-9);
                EXPECT_NEAR(f.lon, want.lon, 1e-9);
                EXPECT_EQ(f.alt, want.alt);
                EXPECT_EQ(f.accuracy, want.accuracy);
                EXPECT_EQ(f.sats, want.sats);
                EXPECT_EQ(f.source, PositionSource::usb);
                EXPECT_EQ(f.kind, "gps");
            }
        }
    }
}

TEST(Nmea, RmcCarriesTheLastGgaAndFixesAreSpaced) {
    GpsParseState parse;
    // Only `now` moves in this test while the Unix time stays put: the spacing is measured on the
    // first, and the second is just the stamp given to the fix.
    DecodeClock at{runtime::TimePoint{}, 1'700'000'000'000};
    const char* rmc = "$GNRMC,1,A,4807.038,N,01131.000,E";
    auto first = decode_sentence(rmc, parse, at);
    ASSERT_TRUE(std::holds_alternative<Fix>(first));
    EXPECT_EQ(std::get<Fix>(first).alt, std::nullopt);
    EXPECT_EQ(std::get<Fix>(first).time, 1'700'000'000'000);
    // A no-fix GGA still tells altitude, hdop and satellites.
    at.now += 899ms;
    // The report comes through 899 ms after a fix, so the spacing holds back fixes but not this.
    EXPECT_TRUE(std::holds_alternative<NoFix>(
        decode_sentence("$GPGGA,1,,,,,0,+05,1.5,120.5,M", parse, at)));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(decode_sentence(rmc, parse, at)));
    // Exactly 900 ms after the first fix, which is enough. The sentence dropped a moment ago did
    // not restart the wait.
    at.now += 1ms;
    auto second = decode_sentence(rmc, parse, at);
    ASSERT_TRUE(std::holds_alternative<Fix>(second));
    EXPECT_EQ(std::get<Fix>(second).alt, 120.5);
    // 5 × the hdop of 1.5 from the GGA that had no fix; its "+05" is read as 5 satellites.
    EXPECT_EQ(std::get<Fix>(second).accuracy, 7.5);
    EXPECT_EQ(std::get<Fix>(second).sats, 5u);
}

// --- the ports a receiver may be on ---

TEST(GpsPorts, UsbPortsOtherThanTheRadiosLabelledAndHinted) {
    using platform::SerialPortKind;
    auto usb = [](std::string name, std::uint16_t vid, std::uint16_t pid,
                  std::optional<std::string> maker, std::optional<std::string> product) {
        platform::UsbDetails d;
        d.vid = vid;
        d.pid = pid;
        d.manufacturer = std::move(maker);
        d.product = std::move(product);
        return platform::SerialPortListing{std::move(name), SerialPortKind::Usb, d};
    };
    // The first has no texts and is labelled by its ids in hex, the second by maker and product,
    // the fourth by product alone because its maker is empty. /dev/ttyACM1 is left out as a
    // radio's port, the last two because they aren't USB.
    const std::vector<platform::SerialPortListing> ports = {
        usb("/dev/ttyUSB0", 0x1a86, 0x7523, std::nullopt, std::nullopt),
        usb("/dev/ttyACM0", 0x1546, 0x01a8, "u-blox AG", "u-blox 7 - GPS/GNSS Receiver"),
        usb("/dev/ttyACM1", 0x239a, 0x8029, "RAKwireless", "WisCore RAK4631 Board"),
        usb("/dev/ttyUSB1", 0x10c4, 0xea60, "", "Generic GNSS dongle"),
        platform::SerialPortListing{"/dev/ttyS0", SerialPortKind::Pci, std::nullopt},
        platform::SerialPortListing{"/dev/rfcomm0", SerialPortKind::Bluetooth, std::nullopt},
    };
    // The second argument names the ports that radios use; the ports that remain keep the order of
    // the listing.
    const auto got = gps_port_list(ports, {"/dev/ttyACM1"});
    const std::vector<GpsPort> want = {
        {"/dev/ttyUSB0", "USB device 1a86:7523", false},
        {"/dev/ttyACM0", "u-blox AG u-blox 7 - GPS/GNSS Receiver", true},
        {"/dev/ttyUSB1", "Generic GNSS dongle", true},
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(gps_ports_json({want[0]}).text,
              R"([{"port":"/dev/ttyUSB0","label":"USB device 1a86:7523","likelyGps":false}])");
}

}  // namespace
}  // namespace vantrel::position
