// Surveys through the dispatcher against the simulated radio on the manual clock: the start
// rules, pings (and overlapping starts leaving one ping task), samples from heard packets
// through the mesh fan-out, the list commands, and the exports read back by Python's csv
// module, gpsbabel and xmllint.
#include "survey/commands/survey_commands.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "app/event_sink.h"
#include "app/fake_shell.h"
#include "position/commands/position_commands.h"
#include "radio/requests_fixture.h"
#include "setup/mesh_state.h"
#include "support/dispatch.h"
#include "support/mesh_fixture.h"
#include "survey/survey_list.h"
#include "vault/temp_folder.h"

namespace vantrel::survey {
namespace {

using namespace std::chrono_literals;

// The output of a shell command and whether it exited with 0.
std::pair<std::string, bool> run_tool(const std::string& command) {
    // The command runs through the shell, and only its standard output is caught unless the
    // command itself adds `2>&1`. The pipe is read to its end before `pclose`, which waits for the
    // command and returns its status; closing earlier could break a command still writing.
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {"", false};
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    return {out, ::pclose(pipe) == 0};
}

// Commands go through `table` to the states held by `app`. A packet handed to `sim` reaches `zozi`
// through the mesh hooks, and its fan-out passes it on to the recorder in `cell`, which is
// `surveys`. What either side sends to the page ends up in `shell`, where the tests read it back.
struct SurveyCommands : radio::testing::RequestScenario {
    std::shared_ptr<app::FakeShell> shell = std::make_shared<app::FakeShell>();
    std::shared_ptr<app::App> app = std::make_shared<app::App>();
    app::CommandTable table;
    // Declared before the history, so the folder is removed only after the stores inside it are
    // gone.
    vault::testing::TempFolder folder;
    std::shared_ptr<zozi::History> history;
    std::shared_ptr<zozi::Zozi> zozi;
    // The fan-out is built before the surveys exist, because SurveyState itself needs `zozi`. The
    // cell breaks that circle: the fan-out gets it empty, and begin() fills it once the surveys
    // are there.
    std::shared_ptr<runtime::SetOnceCell<zozi::SurveyRecorder>> cell =
        std::make_shared<runtime::SetOnceCell<zozi::SurveyRecorder>>();
    std::shared_ptr<position::PositionState> positions;
    std::shared_ptr<SurveyState> surveys;

    // Static and free of test state, so the export test can call it again and compare the name
    // read back from the CSV with the one the radio was given.
    static sim::SimConfig config() {
        auto c = three_nodes();
        c.nodes[0].long_name = "Ant\x01<&>\"x\", y";  // control byte, markup, quote and comma
        return c;
    }

    // The radio's store is open before the connection, so the node list lands in it.
    void begin() {
        history = testing::test_history(folder.path(), io.get_executor(), clock);
        zozi::MeshSinks sinks;
        // The sinks hold the shell weakly: they don't keep it alive, and an event that comes after
        // it is gone is dropped.
        std::weak_ptr<app::FakeShell> weak = shell;
        sinks.page = EventSink([weak](std::string_view type, JsonPayload data) {
            if (auto s = weak.lock()) s->emit(type, std::move(data));
        });
        sinks.survey = cell;
        zozi =
            std::make_shared<zozi::Zozi>(history, zozi::mesh_event_fanout(std::move(sinks)), clock);
        ASSERT_NE(zozi::open_radio_store(*history, sim::SimConfig{}.own.num), nullptr);
        // The inner function reads the member `zozi` each time it is called instead of holding a
        // copy, so it adds no owner that would outlive the reset in TearDown().
        customize_env = [this](radio::RadioEnv& env) {
            setup::attach_mesh_hooks(env, [this] { return zozi; });
        };
        start(config());
        // From here on `radio` is used, so start() must have run: both the positions and the
        // surveys subscribe to its state.
        positions = std::make_shared<position::PositionState>(
            EventSink([weak](std::string_view type, JsonPayload data) {
                if (auto s = weak.lock()) s->emit(type, std::move(data));
            }),
            radio->state.subscribe(), clock, io.get_executor());
        surveys = std::make_shared<SurveyState>(zozi, positions, radio->state.subscribe(),
                                                app::wrapped_sink(shell, "survey"), clock,
                                                io.get_executor());
        // Only now can heard packets reach the surveys. Without this line every command would
        // still answer, but no sample would be recorded.
        cell->set(surveys);
        app->shell = shell;
        app->executor = io.get_executor();
        app->states.manage(radio);
        app->states.manage(zozi);
        app->states.manage(positions);
        app->states.manage(surveys);
        position::register_position_commands(table);
        register_survey_commands(table);
    }
    void TearDown() override {
        // The survey is stopped while everything it uses still exists, so no ping task is left
        // behind. The check covers a begin() that returned early on its assertion and never made
        // the surveys.
        if (surveys) stop_survey(*surveys);
        app.reset();
        cell.reset();
        surveys.reset();
        positions.reset();
        zozi.reset();
        history.reset();
        // The base goes last, since the objects released above were built on its radio, clock and
        // io_context.
        RequestScenario::TearDown();
    }
    // Returns the reply as text, with "error: " in front when the command failed. The command runs
    // only while settle() turns the io_context, so it gets up to 50 rounds; one that never answers
    // gives "(no reply)" instead of hanging the test.
    std::string run(const std::string& name, Json args = Json::object()) {
        auto out = testing::begin_command(table, app, name, std::move(args));
        for (int i = 0; i < 50 && !*out; ++i) settle();
        return out->value_or("(no reply)");
    }
    // `shell` also holds the mesh and position events, so the name sorts them out. Each text is an
    // object with `type` and `data`, in the order sent.
    std::vector<std::string> survey_events() {
        std::vector<std::string> got;
        for (const auto& e : shell->events())
            if (e.name == "survey") got.push_back(e.text);
        return got;
    }
    // Gives the text of every ping sent since the start of the test, not just of the current
    // survey. Packets whose payload is not the decoded kind are passed over, as are other ports
    // and packets to a single node.
    std::vector<std::string> pings() {
        std::vector<std::string> out;
        for (const auto& p : sent_packets()) {
            const auto* d = std::get_if<proto::ZoziPacket::decoded>(&p.payload_variant);
            if (d && d->portnum == kRangeTestPort && p.to == proto::kBroadcastNode)
                out.emplace_back(d->payload.begin(), d->payload.end());
        }
        return out;
    }
    // A packet heard from node `i` of the simulated mesh.
    void hear(std::size_t i, std::optional<std::uint32_t> seq, float snr, bool mqtt = false) {
        proto::ZoziPacket p;
        p.from = node(i);
        p.to = proto::kBroadcastNode;
        // Each packet gets an id of its own, 0x5000, 0x5001 and so on, so that none can pass for a
        // repeat of an earlier one.
        p.id = 0x5000 + static_cast<std::uint32_t>(sent_heard_++);
        p.rx_snr = snr;
        p.rx_rssi = -100;
        // Three hops allowed at the start and two left means one hop travelled, the `hops` of 1
        // the samples are checked for.
        p.hop_start = 3;
        p.hop_limit = 2;
        p.via_mqtt = mqtt;
        auto& d = p.payload_variant.emplace<proto::ZoziPacket::decoded>();
        // With a number the packet is a range test ping such as "seq 7"; without one it is a
        // "hello" on another port, which a range test must leave out.
        const std::string text = seq ? "seq " + std::to_string(*seq) : "hello";
        d.portnum = seq ? kRangeTestPort : 1;
        d.payload.assign(text.begin(), text.end());
        sim->send_packet(std::move(p));
        // Lets the packet travel all the way to the recorder, so a caller can check samples and
        // events straight away.
        settle();
    }
    // An error reply is not JSON, so a start that was refused throws here and fails the test at
    // the cause.
    std::int64_t started_id(const std::string& reply) {
        return Json::parse(reply).at("id").get<std::int64_t>();
    }

  private:
    std::size_t sent_heard_ = 0;
};

TEST_F(SurveyCommands, StartRules) {
    begin();
    const Json range = {{"kind", "rangeTest"}, {"name", "x"}};
    // With the store closed there is nowhere to keep samples. This is tried first with arguments
    // that are otherwise valid, so that the missing store is the only reason to refuse.
    zozi::close_listening(*history, clock->unix_ms());
    EXPECT_EQ(run("survey_start", range), std::string("error: ") + kNoStoreText);
    ASSERT_NE(zozi::open_radio_store(*history, own()), nullptr);
    // No position source is on yet, which a wardrive needs. The range test further down is refused
    // for its ping interval only.
    EXPECT_EQ(run("survey_start", {{"kind", "wardrive"}, {"name", ""}}),
              std::string("error: ") + kNoSourceText);
    // 14 is the largest interval refused; the next test runs with 15. Zero is refused as well and
    // does not mean "no pings".
    for (int secs : {0, 14}) {
        Json args = range;
        args["pingSecs"] = secs;
        EXPECT_EQ(run("survey_start", args), std::string("error: ") + kPingTooOftenText);
    }
    EXPECT_EQ(run("survey_start", {{"kind", "walk"}, {"name", ""}}),
              "error: invalid args `kind` for command `survey_start`: unknown variant `walk`, "
              "expected one of `rangeTest`, `wardrive`");
    // Stopping when nothing runs is no error and answers with the idle status. Neither this nor
    // the refused starts above may send the page an event, which the next check shows.
    EXPECT_EQ(run("survey_stop"), R"({"active":null,"pingSecs":null,"pingsSent":0})");
    EXPECT_TRUE(survey_events().empty());

    // A source that is on without a fix is enough; a blank name is the label and the time.
    run("position_set", {{"source", "computer"}, {"on", true}});
    const std::string started =
        run("survey_start", {{"kind", "wardrive"}, {"name", "  "}, {"pingSecs", 15}});
    const Json summary = Json::parse(started);
    EXPECT_TRUE(summary.at("name").get<std::string>().starts_with("Wardriving 20")) << started;
    // Only the label, the century and the length are compared, 11 characters for "Wardriving " and
    // 16 for date and minutes, so the check holds in whatever time zone the name is written.
    EXPECT_EQ(summary.at("name").get<std::string>().size(),
              std::string("Wardriving 2023-11-14 22:13").size());
    // The status carries the summary exactly as the start returned it. `pingSecs` is null although
    // 15 was asked for, because the interval means nothing to a wardrive.
    EXPECT_EQ(run("survey_status"),
              R"({"active":)" + started + R"(,"pingSecs":null,"pingsSent":0})");
    EXPECT_TRUE(pings().empty());  // wardriving never pings
    EXPECT_NE(run("position_status").find(R"("recording":["Wardriving"])"), std::string::npos);

    // Gives the second survey a later start than the first; the list below has the newer one in
    // front.
    advance(1s);
    // A name too long is refused before the running survey is touched.
    EXPECT_EQ(run("survey_start", {{"kind", "rangeTest"}, {"name", std::string(101, 'n')}}),
              "error: A survey's name can be at most 100 characters long.");
    // The same answer as before the refused start: the wardrive still runs, so the name is checked
    // before the old survey is ended.
    EXPECT_EQ(run("survey_status"),
              R"({"active":)" + started + R"(,"pingSecs":null,"pingsSent":0})");
    // Starting while another survey runs is allowed and replaces it. The spaces around the name
    // are trimmed.
    const std::string renamed = run("survey_start", {{"kind", "rangeTest"}, {"name", " Hill "}});
    EXPECT_EQ(Json::parse(renamed).at("name"), "Hill");
    const Json list = Json::parse(run("surveys_list"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(list[1].at("ended").is_null());  // the first ended when the second started
    EXPECT_TRUE(list[0].at("ended").is_null());
    // The positions name what is recording, so the label has to change with the survey:
    // "Wardriving" must be gone and not stand beside the new one.
    EXPECT_NE(run("position_status").find(R"("recording":["Range test"])"), std::string::npos);
}

TEST_F(SurveyCommands, OverlappingStartsLeaveOnePingTask) {
    begin();
    const Json range = {{"kind", "rangeTest"}, {"name", "a"}, {"pingSecs", 15}};
    run("survey_start", range);
    EXPECT_EQ(pings(), std::vector<std::string>{"seq 1"});  // at once
    // Less than one interval, so the first survey is replaced while its task waits for its second
    // ping.
    advance(5s);
    run("survey_start", range);
    // The second survey pings at 0, 15, 30, 45 and 60 s, which gives seq 1 to 5 after the first
    // survey's single seq 1. A first task still alive would add pings 10, 25, 40 and 55 s into
    // this minute.
    advance(60s);
    // The first task ended with its survey; the second alone pings, every 15 s from its start.
    EXPECT_EQ(pings(),
              (std::vector<std::string>{"seq 1", "seq 1", "seq 2", "seq 3", "seq 4", "seq 5"}));
    const Json status = Json::parse(run("survey_status"));
    EXPECT_EQ(status.at("pingSecs"), 15);
    // Five and not six: the count starts again with each survey.
    EXPECT_EQ(status.at("pingsSent"), 5);
    EXPECT_EQ(Json::parse(run("survey_stop")).at("pingsSent"), 5);  // kept after the stop
    // Four more intervals with no new ping show that the stop ended the task as well, not just the
    // survey.
    advance(60s);
    EXPECT_EQ(pings().size(), 6u);
}

TEST_F(SurveyCommands, SamplesFromHeardPacketsAndTheirExports) {
    begin();
    run("position_set", {{"source", "computer"}, {"on", true}});
    // The fix takes its time from the manual clock, because its age is measured on that clock; a
    // real time would make it look far too old or too new.
    const Json fix = {{"source", "computer"}, {"time", clock->unix_ms()},
                      {"lat", 52.5},          {"lon", 13.4},
                      {"alt", 40.5},          {"accuracy", 8}};
    run("position_push", {{"fix", fix}});
    const std::int64_t id =
        started_id(run("survey_start", {{"kind", "rangeTest"}, {"name", "Park <&>"}}));
    // Four packets, two samples: only the first and the last carry a number and came by radio. The
    // skipped seq 8 makes a wrongly kept packet easy to spot in the checks below.
    hear(0, 7, 6.25f);
    hear(1, std::nullopt, 1.0f);  // a range test records numbered packets only
    hear(1, 8, -7.25f, true);     // never a packet relayed through MQTT
    hear(1, 9, -3.0f);
    const Json samples = Json::parse(run("survey_samples", {{"id", id}}));
    ASSERT_EQ(samples.size(), 2u) << samples;
    EXPECT_EQ(samples[0].at("fromNode"), node(0));
    EXPECT_EQ(samples[0].at("seq"), 7);
    EXPECT_EQ(samples[0].at("snr"), 6.25);
    EXPECT_EQ(samples[0].at("rssi"), -100);
    EXPECT_EQ(samples[0].at("hops"), 1);
    EXPECT_EQ(samples[0].at("source"), "computer");
    EXPECT_EQ(samples[0].at("lat"), 52.5);
    EXPECT_GT(samples[0].at("distance").get<double>(), 0);
    // Status changes go out on the same channel, so the events are counted by type. Exactly two
    // means the packets left out were not announced either.
    std::size_t sample_events = 0;
    for (const auto& e : survey_events())
        sample_events += e.starts_with(R"({"type":"surveySample")");
    EXPECT_EQ(sample_events, 2u);

    // A fix older than two minutes is not used.
    clock->advance(120s);
    // The packet is still recorded; the old fix costs the sample its position and distance, but
    // not its signal values.
    hear(2, 10, 0.0f);
    const Json third = Json::parse(run("survey_samples", {{"id", id}})).at(2);
    EXPECT_TRUE(third.at("lat").is_null());
    EXPECT_TRUE(third.at("distance").is_null());

    // Exports the survey to `survey.<format>` in the temporary folder and returns the path for the
    // tools below. "null" is the reply of a command that succeeds with nothing to return.
    const auto write = [&](const std::string& format) {
        const auto path = folder.path() / ("survey." + format);
        EXPECT_EQ(run("survey_export", {{"id", id}, {"format", format}, {"path", path.string()}}),
                  "null");
        return path.string();
    };
    // The CSV reads back to the same samples.
    const auto csv = write("csv");
    // `newline=""` leaves line ends to the csv module, which needs that to read quoted fields
    // unchanged. DictReader takes its keys from the header row and gives every value as text,
    // hence the comparisons with "7" and "52.500000".
    const auto [rows, csv_ok] = run_tool(
        "python3 -c 'import csv,json,sys; print(json.dumps(list(csv.DictReader(open(sys.argv[1], "
        "newline=\"\")))))' " +
        csv);
    ASSERT_TRUE(csv_ok) << rows;
    const Json read = Json::parse(rows);
    ASSERT_EQ(read.size(), 3u);
    // The name comes back byte for byte, control byte, quote and comma included: the CSV quotes
    // but replaces nothing, unlike the XML documents.
    EXPECT_EQ(read[0].at("from_name"), config().nodes[0].long_name);
    EXPECT_EQ(read[0].at("seq"), "7");
    EXPECT_EQ(read[0].at("snr_db"), "6.25");
    EXPECT_EQ(read[0].at("lat"), "52.500000");
    EXPECT_EQ(read[0].at("alt_m"), "40.5");
    EXPECT_EQ(read[0].at("accuracy_m"), "8");
    EXPECT_EQ(read[0].at("position_source"), "computer");
    EXPECT_EQ(read[1].at("seq"), "9");
    // The third sample was heard without a usable fix. It keeps its row in the CSV, with empty
    // position fields.
    EXPECT_EQ(read[2].at("lat"), "");

    // The GPX and the KML are documents other readers take, the control byte included.
    const auto gpx = write("gpx");
    // With `--noout` xmllint only parses, and its exit status says whether the document is well
    // formed. A raw 0x01 from the node's name would fail here.
    EXPECT_TRUE(run_tool("xmllint --noout " + gpx + " 2>&1").second);
    const auto [points, gpx_ok] = run_tool("gpsbabel -i gpx -f " + gpx + " -o csv -F - 2>&1");
    EXPECT_TRUE(gpx_ok) << points;
    // The description starts "Heard Ant"; gpsbabel's csv output drops the space.
    EXPECT_NE(points.find("52.50000, 13.40000, HeardAnt"), std::string::npos) << points;
    const auto kml = write("kml");
    EXPECT_TRUE(run_tool("xmllint --noout " + kml + " 2>&1").second);
    const auto [marks, kml_ok] = run_tool("gpsbabel -i kml -f " + kml + " -o csv -F - 2>&1");
    EXPECT_TRUE(kml_ok) << marks;
    // The same point as from the GPX, latitude first, shows that the KML's longitude-first order
    // was written the right way round.
    EXPECT_NE(marks.find("52.50000, 13.40000, HeardAnt"), std::string::npos) << marks;

    // Format names are matched exactly, so "CSV" is unknown. Both this and the unknown survey are
    // refused before the file is made, which the check on `elsewhere` shows.
    const std::string elsewhere = (folder.path() / "other.csv").string();
    EXPECT_EQ(run("survey_export", {{"id", id}, {"format", "CSV"}, {"path", elsewhere}}),
              "error: Unknown format");
    EXPECT_EQ(run("survey_export", {{"id", id + 100}, {"format", "csv"}, {"path", elsewhere}}),
              "error: No such survey");
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
    // A relative path would depend on the folder the program happens to run in, so it is refused
    // with a text that says what to give instead.
    EXPECT_EQ(run("survey_export", {{"id", id}, {"format", "csv"}, {"path", "other.csv"}}),
              "error: Couldn't save other.csv: give its whole path, starting with /");
    // A file that can't be written is no export: the answer says so.
    const std::string unwritable = (folder.path() / "no-such-folder" / "x.csv").string();
    const std::string refused =
        run("survey_export", {{"id", id}, {"format", "csv"}, {"path", unwritable}});
    // The system's reason follows the colon, so only the part before it is compared. The missing
    // folder is not created on the way.
    EXPECT_TRUE(refused.starts_with("error: Couldn't save " + unwritable + ": ")) << refused;
    EXPECT_FALSE(std::filesystem::exists(unwritable));

    // Renaming, then deleting the running survey, which ends it first.
    std::string longest;
    for (int i = 0; i < 100; ++i) longest += "\u00e9";  // two bytes each
    // The limit counts characters after trimming: 100 times é is 200 bytes, and 102 characters
    // with the two spaces, yet it is accepted. One more letter makes 101 and is refused, leaving
    // the stored name as it was.
    EXPECT_EQ(run("survey_rename", {{"id", id}, {"name", " " + longest + " "}}), "null");
    EXPECT_EQ(Json::parse(run("surveys_list"))[0].at("name"), longest);
    EXPECT_EQ(run("survey_rename", {{"id", id}, {"name", longest + "e"}}),
              "error: A survey's name can be at most 100 characters long.");
    EXPECT_EQ(Json::parse(run("surveys_list"))[0].at("name"), longest);
    // A blank name is stored as empty here, whereas survey_start fills in the label and the time.
    EXPECT_EQ(run("survey_rename", {{"id", id}, {"name", "  "}}), "null");
    EXPECT_EQ(Json::parse(run("surveys_list"))[0].at("name"), "");
    EXPECT_EQ(run("survey_delete", {{"id", id}}), "null");
    // The idle status as the last event tells the page that the survey it was showing has ended.
    EXPECT_EQ(survey_events().back(),
              R"({"type":"surveyStatus","data":{"active":null,"pingSecs":null,"pingsSent":0}})");
    EXPECT_EQ(run("surveys_list"), "[]");
    // The samples of a deleted survey are an empty list and no error, unlike the export, which
    // answers "No such survey".
    EXPECT_EQ(run("survey_samples", {{"id", id}}), "[]");
}

TEST_F(SurveyCommands, StopAllEndsTheSurveyAndEverySource) {
    begin();
    run("position_set", {{"source", "computer"}, {"on", true}});
    run("survey_start", {{"kind", "wardrive"}, {"name", "w"}});
    // A default PositionStatus is the state with nothing on and nothing recording, so equal texts
    // mean that both the source and the survey's hold on the positions are gone.
    EXPECT_EQ(run("position_stop_all"),
              position::position_status_json(position::PositionStatus{}).text);
    EXPECT_EQ(run("survey_status"), R"({"active":null,"pingSecs":null,"pingsSent":0})");
}

TEST_F(SurveyCommands, ASurveyEndsWhenItsStoreIsNoLongerOpen) {
    begin();
    run("survey_start", {{"kind", "rangeTest"}, {"name", "r"}});
    zozi::close_listening(*history, clock->unix_ms());
    ASSERT_NE(zozi::open_radio_store(*history, 0x1234), nullptr);  // another radio's store
    // A numbered packet that the range test would record if its own store were still open. The
    // survey must end instead of writing into the other radio's store, and the status shows it
    // idle.
    hear(0, 1, 1.0f);
    EXPECT_EQ(run("survey_status"), R"({"active":null,"pingSecs":null,"pingsSent":0})");
}

// A wardrive of many hours: its GPX is far past what one answer may carry, and is written whole
// to the chosen file, which other readers take; the page is shown the survey thinned evenly,
// in an answer well within the bound, first and last sample kept.
TEST_F(SurveyCommands, ALongSurveyExportsWholeAndIsShownThinned) {
    begin();
    auto store = zozi::current_store(*history);
    ASSERT_NE(store, nullptr);
    // The survey is written straight into the store and not started by a command, so none is
    // running and the samples need no packets.
    const std::int64_t id =
        *store::insert_survey(*store, "wardrive", "Long drive", 1'700'000'000'000);
    constexpr std::size_t kSamples = 90'001;
    {
        // The block gives the connection back before the commands below use the same store.
        auto conn = store->lock();
        // The recursive query counts `i` from 0 to 90,000. Samples are 200 ms apart, so the drive
        // lasts 18,000 s or five hours, and each moves north by 0.000001 degrees, the smallest
        // step the exports can write.
        ASSERT_TRUE(conn->run(
            "INSERT INTO survey_samples(survey, time, from_node, snr, rssi, hops, lat, lon, alt, "
            "accuracy, source, distance) WITH RECURSIVE r(i) AS (SELECT 0 UNION ALL SELECT i + 1 "
            "FROM r WHERE i + 1 < ?2) SELECT ?1, 1700000000000 + i * 200, ?3, -5.25, -110, 2, "
            "52.5 + i * 1e-6, 13.4, 40.5, 8, 'usb', 1234.5 FROM r",
            id, static_cast<std::int64_t>(kSamples), node(0)));
    }
    const auto gpx = folder.path() / "long.gpx";
    EXPECT_EQ(run("survey_export", {{"id", id}, {"format", "gpx"}, {"path", gpx.string()}}),
              "null");
    // 16 << 20 is 16 MiB. The check makes sure the survey really is too large for one answer, as
    // otherwise the test would show nothing about writing straight to the file.
    EXPECT_GT(std::filesystem::file_size(gpx), std::size_t{16} << 20);
    // The elements lie in the GPX namespace, where a plain `//trkpt` would match none;
    // `local-name()` compares without it. One track point per sample proves that nothing was
    // thinned or cut short.
    const auto [count, counted] =
        run_tool("xmllint --xpath 'count(//*[local-name()=\"trkpt\"])' " + gpx.string());
    EXPECT_TRUE(counted) << count;
    EXPECT_EQ(count, std::to_string(kSamples) + "\n");

    const std::string shown = run("survey_samples", {{"id", id}});
    EXPECT_LT(shown.size(), std::size_t{16} << 20);
    const Json samples = Json::parse(shown);
    // More samples than the limit are thinned to exactly the limit, not just to somewhere below
    // it.
    ASSERT_EQ(samples.size(), kMaxShownSamples);
    EXPECT_EQ(samples.front().at("time"), 1'700'000'000'000);
    // The last sample has `i` = 90,000 and so lies 18,000,000 ms after the first. Picking every
    // n-th sample from the front could miss it.
    EXPECT_EQ(samples.back().at("time"), 1'700'000'000'000 + (kSamples - 1) * 200);
    // The list still gives the full 90,001, so the page can tell that what it shows is thinned.
    EXPECT_EQ(Json::parse(run("surveys_list"))[0].at("samples"), kSamples);
}

}  // namespace
}  // namespace vantrel::survey
