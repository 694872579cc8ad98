// The position commands through the dispatcher: pushed fixes and errors and their argument
// checks, the radio source against the simulated radio on the manual clock, and the USB
// source started on a real pty.
#include "position/commands/position_commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "position/gps.h"
#include "radio/requests_fixture.h"
#include "sim/pty.h"
#include "support/bytes.h"
#include "support/dispatch.h"

namespace vantrel::position {
namespace {

using namespace std::chrono_literals;

// Sends commands by name through a command table to a real position state, then judges them by the
// reply text, the slot and the number of events. make_state() has to come before run(), and
// start() before make_state() when a radio is needed, because the state gets its watch on the
// radio session while being built. The USB source works on a thread of its own, so its events may
// arrive while the test reads the list, which a mutex therefore guards.
struct PositionCommands : radio::testing::RequestScenario {
    app::CommandTable table;
    std::shared_ptr<app::App> app = std::make_shared<app::App>();
    std::mutex mutex;
    std::vector<std::string> events;  // under mutex
    std::shared_ptr<PositionState> p;

    void make_state() {
        std::optional<radio::SessionWatch::Receiver> watch;
        if (radio) watch = radio->state.subscribe();
        p = std::make_shared<PositionState>(EventSink([this](std::string_view, JsonPayload data) {
                                                std::lock_guard lock(mutex);
                                                events.push_back(std::get<JsonText>(data).text);
                                            }),
                                            std::move(watch), clock, io.get_executor());
        app->executor = io.get_executor();
        app->states.manage(p);
        register_position_commands(table);
    }
    // Gives the io context at most 50 turns to finish the command. One that never answers yields
    // "(no reply)", which fails the caller's comparison instead of hanging the test. Refusals come
    // back as text starting with "error: ".
    std::string run(const std::string& name, Json args) {
        auto out = testing::begin_command(table, app, name, std::move(args));
        for (int i = 0; i < 50 && !*out; ++i) settle();
        return out->value_or("(no reply)");
    }
    std::size_t event_count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
    // The enum's value is the index into the status's sources: radio 0, computer 1, usb 2.
    SourceSlot slot(PositionSource s) {
        return position_status_snapshot(*p).sources[static_cast<std::size_t>(s)];
    }
};

TEST_F(PositionCommands, PushedFixesErrorsAndTheirArguments) {
    make_state();
    // The null `sats` counts as absent, the unknown key `speed` is ignored, and the integer
    // latitude becomes 1.0, as the Fix compared below shows.
    const Json fix = {{"source", "computer"}, {"time", 5},         {"lat", 1},  {"lon", 2.5},
                      {"sats", nullptr},      {"kind", "browser"}, {"speed", 3}};
    Json usb_fix = fix;
    usb_fix["source"] = "usb";
    // Dropped without an event: a fix naming another source, a source that is off.
    EXPECT_EQ(run("position_push", {{"fix", usb_fix}}), "null");
    EXPECT_EQ(run("position_push", {{"fix", fix}}), "null");
    EXPECT_EQ(run("position_error", {{"source", "computer"}, {"error", "Denied"}}), "null");
    EXPECT_EQ(event_count(), 0u);

    EXPECT_NE(run("position_set", {{"source", "computer"}, {"on", true}}).find(R"("active":true)"),
              std::string::npos);
    EXPECT_EQ(run("position_push", {{"fix", fix}}), "null");
    EXPECT_EQ(slot(PositionSource::computer).fix,
              (Fix{PositionSource::computer, 5, 1.0, 2.5, {}, {}, {}, "browser"}));
    EXPECT_EQ(run("position_error", {{"source", "computer"}, {"error", "Denied"}}), "null");
    EXPECT_EQ(slot(PositionSource::computer).error, "Denied");
    // One each for the switch-on, the fix and the error; the calls made while the source was off
    // added none.
    EXPECT_EQ(event_count(), 3u);

    const std::string bad = "error: invalid args `fix` for command `position_push`: ";
    // Replies are compared whole, wording and key included. The first object lacks `source`,
    // `time` and `lon`, yet only `source` is reported: checking stops at the first problem.
    const std::pair<Json, std::string> refused[] = {
        {{{"lat", 1}}, bad + "missing field `source`"},
        {{{"source", "computer"}, {"lat", 1}, {"lon", 1}}, bad + "missing field `time`"},
        {{{"source", "gps"}, {"time", 1}, {"lat", 1}, {"lon", 1}},
         bad + "unknown variant `gps`, expected one of `radio`, `computer`, `usb` (key `source`)"},
        {{{"source", "computer"}, {"time", 1.5}, {"lat", 1}, {"lon", 1}},
         bad + "invalid type: floating point `1.5`, expected i64 (key `time`)"},
        {{{"source", "computer"}, {"time", 1}, {"lat", "1"}, {"lon", 1}},
         bad + "invalid type: string \"1\", expected f64 (key `lat`)"},
        {{{"source", "computer"}, {"time", 1}, {"lat", 1}, {"lon", 1}, {"sats", -1}},
         bad + "invalid value: integer `-1`, expected u32 (key `sats`)"},
    };
    for (const auto& [arg, want] : refused) EXPECT_EQ(run("position_push", {{"fix", arg}}), want);
    EXPECT_EQ(run("position_error", {{"source", "computer"}, {"error", nullptr}}),
              "error: invalid args `error` for command `position_error`: invalid type: null, "
              "expected a string");
    // Without a port the USB slot stays off. The computer's slot still has its earlier error,
    // which a fix let through by the cases above would have cleared.
    EXPECT_EQ(run("position_set", {{"source", "usb"}, {"on", true}}),
              "error: Choose the USB GPS's port");
    EXPECT_FALSE(slot(PositionSource::usb).on);
    EXPECT_EQ(slot(PositionSource::computer).error, "Denied");
}

// Values no reading can have are refused by name, and nothing is kept.
TEST_F(PositionCommands, ImpossibleFixValuesAndLongErrorsAreRefused) {
    make_state();
    run("position_set", {{"source", "computer"}, {"on", true}});
    // Valid as it stands, so when a case below replaces one key, the refusal can only come from
    // that key's value.
    const Json good = {{"source", "computer"}, {"time", 5}, {"lat", 1}, {"lon", 2}};
    const std::string bad =
        "error: invalid args `fix` for command `position_push`: invalid value: ";
    // Several values sit just past a limit, such as 33 bytes against 32, to catch a bound that is
    // off by one. The message shows the value in the type it arrived in: 500 as an integer, 2.5e7
    // as the floating point `25000000.0`.
    const std::tuple<const char*, Json, std::string> refused[] = {
        {"time", -1, "integer `-1`, expected a time from 0 to 253402300799999 ms after 1970"},
        {"time", 253402300800000,
         "integer `253402300800000`, expected a time from 0 to 253402300799999 ms after 1970"},
        {"alt", 1e308, "floating point `1e308`, expected an altitude from -1000 to 100000 metres"},
        {"lat", 1e308, "floating point `1e308`, expected a latitude from -90 to 90 degrees"},
        {"lat", -90.5, "floating point `-90.5`, expected a latitude from -90 to 90 degrees"},
        {"lon", 500, "integer `500`, expected a longitude from -180 to 180 degrees"},
        {"lon", -180.25, "floating point `-180.25`, expected a longitude from -180 to 180 degrees"},
        {"alt", -1001, "integer `-1001`, expected an altitude from -1000 to 100000 metres"},
        {"accuracy", -1, "integer `-1`, expected an accuracy from 0 to 20000000 metres"},
        {"accuracy", 2.5e7,
         "floating point `25000000.0`, expected an accuracy from 0 to 20000000 metres"},
        {"kind", std::string(33, 'g'), "a text of 33 bytes, expected at most 32 bytes"},
    };
    for (const auto& [key, value, want] : refused) {
        Json fix = good;
        fix[key] = value;
        EXPECT_EQ(run("position_push", {{"fix", fix}}), bad + want + " (key `" + key + "`)") << key;
    }
    EXPECT_EQ(slot(PositionSource::computer).fix, std::nullopt);
    // The edges are readings.
    Json edge = good;
    edge["time"] = 0;
    edge["alt"] = -1000;
    edge["accuracy"] = 0;
    edge["kind"] = std::string(32, 'g');
    edge["lat"] = -90;
    edge["lon"] = 180;
    EXPECT_EQ(run("position_push", {{"fix", edge}}), "null");
    EXPECT_EQ(
        slot(PositionSource::computer).fix,
        (Fix{PositionSource::computer, 0, -90.0, 180.0, -1000.0, 0.0, {}, std::string(32, 'g')}));

    // 10 << 20 is 10 × 1048576 = 10485760 bytes. The refusal gives the length and not the text, so
    // a huge argument isn't echoed in the reply.
    EXPECT_EQ(
        run("position_error", {{"source", "computer"}, {"error", std::string(10 << 20, 'x')}}),
        "error: invalid args `error` for command `position_error`: invalid value: a text of "
        "10485760 bytes, expected at most 500 bytes");
    EXPECT_EQ(slot(PositionSource::computer).error, std::nullopt);
    EXPECT_EQ(run("position_error", {{"source", "computer"}, {"error", std::string(500, 'x')}}),
              "null");
    EXPECT_EQ(slot(PositionSource::computer).error, std::string(500, 'x'));
}

// The channel settings are edited only after the first cycle has failed for want of them, so it
// takes the 60 s advance to make the source look at the channels again.
TEST_F(PositionCommands, RadioSourceAsksTheConnectedRadio) {
    start();
    make_state();
    run("position_set", {{"source", "radio"}, {"on", true}});
    // The simulated radio's channels carry no module settings: no channel shares positions.
    EXPECT_EQ(slot(PositionSource::radio).error, kSharingOffText);

    {
        // Changes the session's picture directly, with no exchange with the radio. Equal precision
        // on channels 0 and 1 makes a tie, which the channel asserted further down settles.
        auto& channels = session->picture.channels;
        ASSERT_GE(channels.size(), 2u);
        for (int i : {0, 1}) {
            channels[i].settings.emplace().module_settings.emplace().position_precision = 13;
        }
        channels[1].role = static_cast<std::int32_t>(proto::Channel::Role::SECONDARY);
        // A disabled channel is never asked, whatever its precision.
        ASSERT_GE(channels.size(), 3u);
        // Its 16 beats the 13 of the other two, so the request would go out on channel 2 if the
        // role weren't looked at.
        channels[2].settings.emplace().module_settings.emplace().position_precision = 16;
        channels[2].role = static_cast<std::int32_t>(proto::Channel::Role::DISABLED);
    }
    const std::size_t sent_before = sent_packets().size();
    advance(60s);
    const auto sent = sent_packets();
    ASSERT_GT(sent.size(), sent_before);
    const auto& asked = sent.back();
    // The request goes to the connected node itself; an empty payload with want_response asks for
    // a position without giving one.
    EXPECT_EQ(asked.to, own());
    EXPECT_EQ(asked.channel, 1u);  // equal precision: the later channel
    const auto& data = std::get<proto::ZoziPacket::decoded>(asked.payload_variant);
    EXPECT_EQ(data.portnum, 3);
    EXPECT_TRUE(data.want_response);
    EXPECT_TRUE(data.payload.empty());
    const auto fix = slot(PositionSource::radio).fix;
    ASSERT_TRUE(fix);
    EXPECT_NEAR(fix->lat, sim->config().own.latitude.value_or(0), 1e-6);
    EXPECT_EQ(fix->time, clock->unix_ms());
    EXPECT_EQ(slot(PositionSource::radio).error, std::nullopt);

    // A disconnect starts a cycle at once; the fix stays.
    spawn(radio::disconnect(radio));
    advance(3s);
    EXPECT_EQ(slot(PositionSource::radio).error, kNoRadioText);
    EXPECT_TRUE(slot(PositionSource::radio).fix);

    // Switched off: the task ends and reports nothing more.
    run("position_set", {{"source", "radio"}, {"on", false}});
    // Counted after the switch-off, so that its own event is left out. The 120 s are twice the
    // wait that brought a request above, enough for a task still running to show itself.
    const std::size_t before = event_count();
    advance(120s, 1s);
    EXPECT_EQ(event_count(), before);
    EXPECT_EQ(slot(PositionSource::radio), SourceSlot{});
}

// The same port checks as the serial monitor's, before a reader starts.
TEST_F(PositionCommands, UsbSourceRefusesANameThatIsNoPort) {
    make_state();
    auto pty = sim::PtyPair::open().value();
    // The first name is a real pty's path with a NUL added; C functions would stop at the NUL and
    // open the pty. It is built with std::string(1, '\0') because a plain "\0" literal would be
    // appended as nothing.
    const std::pair<std::string, std::string> refused[] = {
        {pty.slave_path() + std::string(1, '\0'), "A port name can't hold a NUL character"},
        {"/dev/ttyNOWHERE9", "/dev/ttyNOWHERE9 doesn't exist"},
    };
    for (const auto& [port, text] : refused)
        EXPECT_EQ(run("position_set", {{"source", "usb"}, {"on", true}, {"port", port}}),
                  "error: " + text);
    EXPECT_EQ(slot(PositionSource::usb), SourceSlot{});
}

TEST_F(PositionCommands, UsbSourceOnAPty) {
    make_state();
    auto pty = sim::PtyPair::open().value();
    const std::string on =
        run("position_set",
            {{"source", "usb"}, {"on", true}, {"port", pty.slave_path()}, {"baud", 4800}});
    EXPECT_NE(on.find(R"({"source":"usb","on":true,"fix":null,"error":null,"detail":null})"),
              std::string::npos)
        << on;
    // A sentence without a checksum is accepted. 5231.200 is 52 + 31.2 / 60 = 52.52 degrees,
    // 01324.300 is 13 + 24.3 / 60 = 13.405, and the accuracy is 5 × the hdop of 1.1 = 5.5 m.
    ASSERT_TRUE(pty.write_master(
        testing::bytes_of("$GNGGA,120000,5231.200,N,01324.300,E,1,07,1.1,40.0,M,,M,,\r\n")));
    std::string status;
    // The reader runs in real time on its own thread, so the status is polled for up to 500 × 10
    // ms = 5 s.
    for (int i = 0; i < 500; ++i) {
        status = run("position_status", Json::object());
        if (status.find(R"("fix":{"source":"usb")") != std::string::npos) break;
        std::this_thread::sleep_for(10ms);
    }
    // Compared as printed text, so the last digits of 52.519999999999996 depend on the order of
    // the arithmetic; the same sum done another way may print 52.52 and fail here.
    EXPECT_NE(
        status.find(
            R"("lat":52.519999999999996,"lon":13.405,"alt":40.0,"accuracy":5.5,"sats":7,"kind":"gps"},)"
            R"("error":null,"detail":")" +
            pty.slave_path() + R"( at 4800 baud"})"),
        std::string::npos)
        << status;
    run("position_set", {{"source", "usb"}, {"on", false}});
    EXPECT_EQ(slot(PositionSource::usb), SourceSlot{});
    // The reader lets the state go when it ends.
    for (int i = 0; i < 500 && p.use_count() > 2; ++i) std::this_thread::sleep_for(10ms);
    // While it runs, the reader holds a third reference, so a count of 2 shows that its thread has
    // finished with the state.
    EXPECT_EQ(p.use_count(), 2);  // this fixture and the managed states
}

}  // namespace
}  // namespace vantrel::position
