// Settings, information, requests, export and texts of the command line against the simulated
// radio: the admin messages in their order, what the radio keeps afterwards, the remote read,
// the lines of each request, the export file, and the send limit on the manual clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/cli_scenario.h"
#include "cli/commands/cli_commands.h"
#include "json/json_parse.h"
#include "util/text.h"

namespace vantrel::cli {
namespace {

namespace fs = std::filesystem;
using A = proto::AdminMessage;
using testing::CliScenario;
using Lines = std::vector<std::string>;

const std::string kWarnUnconfirmed =
    "warn The radio didn't confirm it got the changes. Check with --get, or try again.";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct SettingsScenario : CliScenario {
    fs::path file(const std::string& name) const { return folder.path() / name; }

    // The admin kinds received since `from`.
    std::vector<std::size_t> kinds_since(std::size_t from) const {
        auto all = admin_kinds();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }
    // The text packets the radio received.
    std::vector<proto::ZoziPacket> texts() const {
        std::vector<proto::ZoziPacket> out;
        for (const auto& p : sent_packets())
            if (const auto* d = std::get_if<proto::ZoziPacket::decoded>(&p.payload_variant))
                if (d->portnum == 1 || d->portnum == 256) out.push_back(p);
        return out;
    }
    // Starts the command line `words` with every permission and no output; its outcome is set
    // once it ends.
    std::shared_ptr<std::optional<Status>> start_line(std::vector<std::string> words) {
        CliContext context;
        context.session = session;
        context.perms = {true, true};
        return start(std::move(context), std::move(words));
    }
    const proto::Config::LoRaConfig& lora_of(std::uint32_t num) const {
        kept_ = sim->settings_of(num);
        return std::get<proto::Config::lora>(kept_.config.at(5).payload_variant);
    }

  private:
    mutable sim::SimSettings kept_;
};

// One settings transaction: begin, the section, commit; then the owner question that confirms
// it. The radio keeps the values, and --get shows them once the picture has caught up.
TEST_F(SettingsScenario, SetWritesOneTransactionTheRadioKeeps) {
    connect();
    const std::size_t before = admin_kinds().size();
    EXPECT_EQ(run_line({"--set", "lora.region", "US", "--set", "lora.hop_limit", "5"}, false),
              Lines{"did Wrote 1 settings update"});
    EXPECT_EQ(kinds_since(before),
              (std::vector<std::size_t>{A::begin_edit_settings, A::set_config,
                                        A::commit_edit_settings, A::get_owner_request}));
    EXPECT_EQ(lora_of(own()).hop_limit, 5u);
    EXPECT_EQ(lora_of(own()).region, 1);  // US
    advance(3s);
    EXPECT_EQ(run_line({"--get", "lora.hop_limit", "--get", "lora.region"}, false),
              (Lines{"did lora.hop_limit: 5", "did lora.region: US"}));
    // A channel left as it was adds nothing; a settings option still asks for the owner.
    const std::size_t after = admin_kinds().size();
    EXPECT_EQ(
        run_line({"--set", "lora.hop_limit", "6", "--ch-index", "1", "--ch-set", "name", "Team"},
                 false),
        Lines{"did Wrote 1 settings update"});
    EXPECT_EQ(run_line({"--ch-index", "1", "--ch-set", "name", "Team"}, false), Lines{});
    EXPECT_EQ(
        kinds_since(after),
        (std::vector<std::size_t>{A::begin_edit_settings, A::set_config, A::commit_edit_settings,
                                  A::get_owner_request, A::get_owner_request}));
}

TEST_F(SettingsScenario, OwnerPositionAndChannelsInTheirMessageOrder) {
    connect();
    const std::size_t before = admin_kinds().size();
    EXPECT_EQ(run_line({"--ch-index", "1", "--ch-set", "name", "Crew", "--setlat", "50.5",
                        "--setlon", "8.25", "--set-owner", "Alice", "--set-owner-short", "AL"},
                       false),
              Lines{"did Wrote 3 settings updates"});
    EXPECT_EQ(kinds_since(before),
              (std::vector<std::size_t>{A::begin_edit_settings, A::set_owner, A::set_channel,
                                        A::set_fixed_position, A::commit_edit_settings,
                                        A::get_owner_request}));
    EXPECT_EQ(sim->config().own.long_name, "Alice");
    EXPECT_EQ(sim->config().own.short_name, "AL");
    const auto kept = sim->settings_of(own());
    EXPECT_EQ(kept.channels.at(1).settings->name, "Crew");
    ASSERT_TRUE(kept.fixed_position);
    EXPECT_EQ(kept.fixed_position->latitude_i, 505000000);
    EXPECT_EQ(kept.fixed_position->longitude_i, 82500000);
    EXPECT_EQ(kept.fixed_position->altitude, 35);  // the own altitude kept
}

TEST_F(SettingsScenario, DryRunShowsCommandLinesAndSendsNothing) {
    connect();
    const std::size_t before = admin_kinds().size();
    EXPECT_EQ(run_line({"--set-time", "1700000000", "--set", "lora.hop_limit", "5", "--set-owner",
                        "Bob Smith", "--ch-longfast"},
                       true),
              (Lines{"did Would set the clock to 1700000000",
                     "did Would run: meshtastic --set lora.hop_limit 5 --set lora.modem_preset "
                     "LONG_FAST",
                     "did Would run: meshtastic --set-owner 'Bob Smith'"}));
    EXPECT_EQ(run_line({"--set-time"}, true), Lines{"did Would set the clock to 1700000000"});
    EXPECT_EQ(kinds_since(before), std::vector<std::size_t>{});
    EXPECT_EQ(
        run_line({"--set-time", "4294967296", "--set", "lora.hop_limit", "x"}, true),
        (Lines{"did Would set the clock to 1700000000",
               "error: lora.hop_limit can't be set to x (a whole number expected, got text)"}));
}

TEST_F(SettingsScenario, SetTimeIsConfirmedBeforeAFailingChange) {
    connect();
    const std::size_t before = admin_kinds().size();
    EXPECT_EQ(run_line({"--set-time", "12345", "--set", "lora.nosuch", "1"}, false)[0],
              "did Set the radio's clock");
    const auto sent = admin_messages();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(std::get<A::set_time_only>(sent.back().payload_variant), 12345u);
}

// The clock is set only once the radio has confirmed it: a radio that stays silent fails it.
TEST_F(SettingsScenario, SetTimeWaitsForTheRadiosAnswer) {
    connect();
    quiet();
    EXPECT_EQ(run_line({"--set-time", "12345"}, false), Lines{"error: The radio didn't answer"});
    EXPECT_TRUE(last_sent().want_ack);
}

// The next command sees what the last one wrote, without waiting of its own.
TEST_F(SettingsScenario, AWriteEndsOnceThePictureHoldsIt) {
    connect();
    EXPECT_EQ(run_line({"--set", "lora.hop_limit", "5"}, false),
              Lines{"did Wrote 1 settings update"});
    EXPECT_EQ(run_line({"--get", "lora.hop_limit"}, false), Lines{"did lora.hop_limit: 5"});
}

// A caller that goes away once the write has begun (Ctrl-C at the terminal): the write ends
// and the picture still catches up, so a later write of another field keeps this one.
TEST_F(SettingsScenario, AWriteWhoseCallerWentAwayStillRefreshesThePicture) {
    connect();
    const std::size_t before = admin_kinds().size();
    CliContext context;
    context.session = session;
    context.perms = {true, true};
    auto running = spawn([](CliContext c) -> runtime::Task<Status> {
        auto writing = run_cli_words(c, {"--set", "lora.hop_limit", "6"});
        co_return co_await std::move(writing);
    }(std::move(context)));
    for (int i = 0; i < 400 && kinds_since(before).empty(); ++i) advance(10ms, 10ms);
    // The edit has begun and isn't finished.
    ASSERT_FALSE(kinds_since(before).empty());
    ASSERT_EQ(kinds_since(before).front(), A::begin_edit_settings);
    ASSERT_LT(kinds_since(before).size(), 3u);
    running.abort();
    advance(10s);
    EXPECT_EQ(lora_of(own()).hop_limit, 6u);
    EXPECT_EQ(run_line({"--get", "lora.hop_limit"}, false), Lines{"did lora.hop_limit: 6"});
    EXPECT_EQ(run_line({"--set", "lora.tx_power", "18"}, false),
              Lines{"did Wrote 1 settings update"});
    EXPECT_EQ(lora_of(own()).hop_limit, 6u);
    EXPECT_EQ(lora_of(own()).tx_power, 18);
}

// A radio that never answers the configuration request after a write: the write is told at
// once, the picture holds what was written, and the next write of that section keeps it.
TEST_F(SettingsScenario, WithoutTheRefreshThePictureHoldsTheWrite) {
    connect();
    sim::SimSwitches no_refresh;
    no_refresh.no_config_answers = true;
    sim->set_switches(no_refresh);
    const auto started = clock->now();
    EXPECT_EQ(run_line({"--set", "lora.hop_limit", "6"}, false),
              Lines{"did Wrote 1 settings update"});
    EXPECT_EQ(run_line({"--get", "lora.hop_limit"}, false), Lines{"did lora.hop_limit: 6"});
    EXPECT_EQ(run_line({"--set", "lora.tx_power", "18"}, false),
              Lines{"did Wrote 1 settings update"});
    EXPECT_EQ(lora_of(own()).hop_limit, 6u);
    EXPECT_EQ(lora_of(own()).tx_power, 18);
    // None of the three waited for an answer that never comes.
    EXPECT_LT(clock->now() - started, 10s);
}

// Two command lines writing at once: each transaction ends before the other begins.
TEST_F(SettingsScenario, WritesOfTwoCommandsDoNotInterleave) {
    connect();
    const std::size_t before = admin_kinds().size();
    std::vector<std::shared_ptr<std::optional<Status>>> outs;
    for (const char* owner : {"First", "Second"})
        outs.push_back(start_line({"--set-owner", owner, "--set", "lora.hop_limit", "4", "--set",
                                   "device.role", "ROUTER"}));
    for (int i = 0; i < 2400 && !(*outs[0] && *outs[1]); ++i) advance(50ms, 50ms);
    ASSERT_TRUE(*outs[0] && *outs[1]);
    EXPECT_TRUE(**outs[0]) << (*outs[0])->message();
    EXPECT_TRUE(**outs[1]) << (*outs[1])->message();
    std::vector<std::size_t> edits;
    for (std::size_t kind : kinds_since(before))
        if (kind == A::begin_edit_settings || kind == A::commit_edit_settings)
            edits.push_back(kind);
    EXPECT_EQ(edits, (std::vector<std::size_t>{A::begin_edit_settings, A::commit_edit_settings,
                                               A::begin_edit_settings, A::commit_edit_settings}));
}

// Command lines started together, each with its own copy of the settings from its start:
// every write is built from what the one before it left on the radio, so two writers of
// different fields of one section both land, and two channel adds take two slots.
TEST_F(SettingsScenario, WritersCloseTogetherEachKeepWhatTheOtherWrote) {
    connect();
    const auto together = [&](std::vector<std::vector<std::string>> lines_of) {
        std::vector<std::shared_ptr<std::optional<Status>>> outs;
        for (auto& words : lines_of) {
            outs.push_back(start_line(std::move(words)));
            advance(300ms, 50ms);  // the second starts while the first is writing
        }
        for (int i = 0; i < 2400 && !(*outs[0] && *outs[1]); ++i) advance(50ms, 50ms);
        for (const auto& out : outs) {
            ASSERT_TRUE(*out);
            EXPECT_TRUE(**out) << (*out)->message();
        }
    };
    together({{"--set", "lora.hop_limit", "6"}, {"--set", "lora.tx_power", "19"}});
    EXPECT_EQ(lora_of(own()).hop_limit, 6u);
    EXPECT_EQ(lora_of(own()).tx_power, 19);

    together({{"--ch-add", "chanA"}, {"--ch-add", "chanB"}});
    std::vector<std::string> named;
    for (const auto& c : sim->settings_of(own()).channels)
        if (c.role == 2 && c.settings) named.push_back(c.settings->name);
    EXPECT_NE(std::find(named.begin(), named.end(), "chanA"), named.end());
    EXPECT_NE(std::find(named.begin(), named.end(), "chanB"), named.end());
}

// Our own export restores exactly what it holds, also settings that were at their defaults
// when it was written; a short hand-written file still changes only what it names.
TEST_F(SettingsScenario, OurExportBringsBackSettingsAtTheirDefaults) {
    connect();
    const fs::path exported = file("radio.yaml");
    ASSERT_EQ(run_line({"--export-config", exported.string()}, false),
              Lines{"did Exported configuration to " + exported.string()});
    ASSERT_EQ(run_line({"--set", "mqtt.enabled", "true", "--set", "position.fixed_position", "true",
                        "--set", "display.flip_screen", "true"},
                       false),
              Lines{"did Wrote 3 settings updates"});
    EXPECT_EQ(run_line({"--configure", exported.string()}, false),
              Lines{"did Wrote 3 settings updates"});
    const sim::SimSettings back = sim->settings_of(own());
    for (const auto& [number, c] : back.config) {
        if (const auto* p = std::get_if<proto::Config::position>(&c.payload_variant)) {
            EXPECT_FALSE(p->fixed_position);
        }
        if (const auto* d = std::get_if<proto::Config::display>(&c.payload_variant)) {
            EXPECT_FALSE(d->flip_screen);
        }
    }
    for (const auto& [number, m] : back.module_config) {
        if (const auto* q = std::get_if<proto::ModuleConfig::mqtt>(&m.payload_variant)) {
            EXPECT_FALSE(q->enabled);
        }
    }
    EXPECT_EQ(run_line({"--configure", exported.string()}, false), Lines{});  // nothing differs

    // An export of a radio at a fixed position, given back unchanged, sends nothing either.
    ASSERT_EQ(run_line({"--set", "position.fixed_position", "true"}, false),
              Lines{"did Wrote 1 settings update"});
    const fs::path placed = file("placed.yaml");
    ASSERT_EQ(run_line({"--export-config", placed.string()}, false),
              Lines{"did Exported configuration to " + placed.string()});
    ASSERT_NE(read_text(placed).find("location:"), std::string::npos);
    const std::size_t before = admin_kinds().size();
    EXPECT_EQ(run_line({"--configure", placed.string()}, true), Lines{});
    EXPECT_EQ(run_line({"--configure", placed.string()}, false), Lines{});
    for (std::size_t kind : kinds_since(before))  // questions only (canned messages, ringtone)
        EXPECT_TRUE(kind != A::begin_edit_settings && kind != A::set_fixed_position) << kind;
}

// A configure file is held to what --set is held to, and a misspelt key is named with its line
// before anything is sent.
TEST_F(SettingsScenario, AConfigureFileIsCheckedLikeASet) {
    connect();
    const std::size_t before = admin_kinds().size();
    const auto configure = [&](const std::string& body) {
        const fs::path path = file("check.yaml");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
        return run_line({"--configure", path.string()}, false);
    };
    EXPECT_EQ(configure("config:\n  lora:\n    region: EU_868\n    hopLimt: 5\n"),
              Lines{"error: Line 4: hopLimt isn't a setting of config.lora; check its spelling. "
                    "Nothing was changed."});
    EXPECT_EQ(configure("module_config:\n  mqtt:\n    enabled: true\n  telemtry:\n"
                        "    deviceUpdateInterval: 60\n"),
              Lines{"error: Line 4: telemtry isn't a setting of module_config; check its "
                    "spelling. Nothing was changed."});
    EXPECT_EQ(configure("config:\n  lora:\n    hopLimit: 9\n"),
              Lines{"error: Line 3: lora.hop_limit must be a whole number from 0 to 7, not 9. "
                    "Nothing was changed."});
    EXPECT_EQ(run_line({"--set", "lora.hop_limit", "9"}, false),
              Lines{"error: lora.hop_limit must be a whole number from 0 to 7, not 9."});
    // A number the schema lacks, typed by hand where the radio holds another, as --set
    // refuses it; values of the wrong kind in the same form.
    EXPECT_EQ(configure("config:\n  lora:\n    region: 99\n"),
              Lines{"error: Line 3: lora.region has no value numbered 99 (a number Vantrel "
                    "doesn't know goes to a radio only where it already holds it). Nothing was "
                    "changed."});
    EXPECT_EQ(configure("config:\n  device:\n    role: 19\n"),
              Lines{"error: Line 3: device.role has no value numbered 19 (a number Vantrel "
                    "doesn't know goes to a radio only where it already holds it). Nothing was "
                    "changed."});
    EXPECT_EQ(run_line({"--set", "device.role", "19"}, false),
              Lines{"error: device.role has no value numbered 19"});
    EXPECT_EQ(configure("config:\n  lora:\n    txPower: abc\n"),
              Lines{"error: Line 3: lora.tx_power must be a whole number from 0 to 30, not "
                    "\"abc\". Nothing was changed."});
    EXPECT_EQ(run_line({"--set-owner", ""}, false),
              Lines{"error: The owner's long name can't be empty"});
    EXPECT_EQ(run_line({"--set-owner", "\u200B\u2066"}, false),
              Lines{"error: The owner's long name has no character to see"});
    EXPECT_EQ(run_line({"--set-owner-short", "\u200B"}, false),
              Lines{"error: The owner's short name has no character to see"});
    // Names drawn as nothing, on the command line and in a file, and short names a radio can't
    // keep.
    for (const char* blank : {"\u3164", "\u115F", "\uFE0F", "\u2800"})
        EXPECT_EQ(run_line({"--set-owner", blank}, false),
                  Lines{"error: The owner's long name has no character to see"})
            << blank;
    EXPECT_EQ(run_line({"--set-owner-short", ""}, false),
              Lines{"error: The owner's short name can't be empty"});
    EXPECT_EQ(run_line({"--set-owner-short", "ABCDE"}, false),
              Lines{"error: The owner's short name is 5 bytes long; a radio keeps at most 4 (4 "
                    "letters, or one emoji)"});
    EXPECT_EQ(configure("owner: \"\u3164\"\n"),
              Lines{"error: Line 1: owner has no character to see; give it a name or leave it "
                    "out. Nothing was changed."});
    EXPECT_EQ(configure("owner: A\nowner_short: ABCDEF\n"),
              Lines{"error: Line 2: The owner's short name is 6 bytes long; a radio keeps at "
                    "most 4 (4 letters, or one emoji). Nothing was changed."});
    EXPECT_EQ(configure("owner: '   '\n"),
              Lines{"error: Line 1: owner has no character to see; give it a name or leave it "
                    "out. Nothing was changed."});
    EXPECT_EQ(admin_kinds().size(), before);
    // A location alone changes nothing, and says why.
    const std::string path = file("check.yaml").string();
    EXPECT_EQ(configure("location:\n  lat: 1.5\n  lon: 2.5\n"),
              Lines{"warn The location in " + path +
                    " changes nothing: a radio takes a fixed position only with fixedPosition: "
                    "true under config: position: in the same file."});
}

// A YAML our own export wrote, edited by hand, and one written by hand from nothing.
TEST_F(SettingsScenario, ConfigureFilesBecomeOneTransaction) {
    connect();
    const fs::path exported = file("radio.yaml");
    EXPECT_EQ(run_line({"--export-config", exported.string()}, false),
              Lines{"did Exported configuration to " + exported.string()});
    EXPECT_EQ(run_line({"--configure", exported.string()}, false), Lines{});  // nothing differs

    std::string yaml = read_text(exported);
    const auto at = yaml.find("hopLimit: 3");
    ASSERT_NE(at, std::string::npos) << yaml;
    yaml.replace(at, 11, "hopLimit: 6");
    std::ofstream(exported, std::ios::binary | std::ios::trunc) << yaml;
    EXPECT_EQ(run_line({"--import-config", exported.string()}, false),
              Lines{"did Wrote 1 settings update"});
    EXPECT_EQ(lora_of(own()).hop_limit, 6u);

    const fs::path hand = file("hand.yaml");
    std::ofstream(hand) << "# start of Meshtastic configure yaml\n"
                           "owner: Hand Made\n"
                           "owner_short: HM\n"
                           "config:\n"
                           "  lora:\n"
                           "    region: US\n"
                           "    hopLimit: 6\n";
    const std::size_t before = admin_kinds().size();
    EXPECT_EQ(run_line({"--configure", hand.string()}, false),
              Lines{"did Wrote 2 settings updates"});
    // A file without canned messages or a ringtone asks the radio for neither.
    EXPECT_EQ(kinds_since(before),
              (std::vector<std::size_t>{A::begin_edit_settings, A::set_owner, A::set_config,
                                        A::commit_edit_settings, A::get_owner_request}));
    // One that holds them has the radio's read first, to compare the file's with.
    std::ofstream(hand, std::ios::trunc) << "owner: Hand Made\nringtone: beep\n";
    const std::size_t again = admin_kinds().size();
    EXPECT_EQ(run_line({"--configure", hand.string()}, false),
              Lines{"did Wrote 1 settings update"});
    const auto asked = kinds_since(again);
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(std::vector<std::size_t>(asked.begin(), asked.begin() + 2),
              (std::vector<std::size_t>{A::get_canned_message_module_messages_request,
                                        A::get_ringtone_request}));
    EXPECT_EQ(sim->config().own.long_name, "Hand Made");
    EXPECT_EQ(lora_of(own()).region, 1);

    std::ofstream(file("sealed.age")) << "age-encryption.org/v1\n-> scrypt x 18\n";
    EXPECT_EQ(run_line({"--configure", file("sealed.age").string()}, false),
              Lines{"error: " + file("sealed.age").string() +
                    " is encrypted: decrypt it first (age -d), or restore it from Radio settings "
                    "\u203a Backup & restore"});
    EXPECT_EQ(
        run_line({"--configure", file("missing.yaml").string()}, false),
        Lines{"error: Couldn't read " + file("missing.yaml").string() + ": it doesn't exist"});
}

// A short hand-written file changes the fields it names and leaves the rest of each section as
// the radio holds it, also a field it names at its default.
TEST_F(SettingsScenario, AShortConfigureFileChangesOnlyWhatItNames) {
    connect();
    ASSERT_EQ(
        run_line({"--set", "device.tzdef", "CET-1CEST", "--set", "mqtt.address", "broker.example",
                  "--set", "mqtt.username", "me", "--set", "lora.tx_power", "20"},
                 false),
        Lines{"did Wrote 3 settings updates"});
    const auto write = [&](const std::string& body) {
        const fs::path path = file("short.yaml");
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            << "# start of Meshtastic configure yaml\n"
            << body;
        return run_line({"--configure", path.string()}, false);
    };
    EXPECT_EQ(write("config:\n  lora:\n    hopLimit: 5\n    region: EU_868\n"),
              Lines{"did Wrote 1 settings update"});
    EXPECT_EQ(lora_of(own()).hop_limit, 5u);
    EXPECT_EQ(lora_of(own()).region, 3);
    EXPECT_TRUE(lora_of(own()).tx_enabled);
    EXPECT_TRUE(lora_of(own()).use_preset);
    EXPECT_EQ(lora_of(own()).tx_power, 20);

    EXPECT_EQ(write("config:\n  device:\n    role: ROUTER\n"),
              Lines{"did Wrote 1 settings update"});
    const auto device =
        std::get<proto::Config::device>(sim->settings_of(own()).config.at(0).payload_variant);
    EXPECT_EQ(device.role, 2);
    EXPECT_EQ(device.tzdef, "CET-1CEST");
    EXPECT_EQ(device.node_info_broadcast_secs, 10800u);

    EXPECT_EQ(write("module_config:\n  mqtt:\n    enabled: true\n"),
              Lines{"did Wrote 1 settings update"});
    const auto mqtt = std::get<proto::ModuleConfig::mqtt>(
        sim->settings_of(own()).module_config.at(0).payload_variant);
    EXPECT_TRUE(mqtt.enabled);
    EXPECT_EQ(mqtt.address, "broker.example");
    EXPECT_EQ(mqtt.username, "me");

    // Named at their defaults: the file turns them off; the rest stays.
    EXPECT_EQ(write("config:\n  lora:\n    tx_enabled: false\nmodule_config:\n  mqtt:\n"
                    "    enabled: false\n"),
              Lines{"did Wrote 2 settings updates"});
    EXPECT_FALSE(lora_of(own()).tx_enabled);
    EXPECT_EQ(lora_of(own()).hop_limit, 5u);
    const auto off = std::get<proto::ModuleConfig::mqtt>(
        sim->settings_of(own()).module_config.at(0).payload_variant);
    EXPECT_FALSE(off.enabled);
    EXPECT_EQ(off.address, "broker.example");
}

// Several edits of one section in one command line: each short file, and a --set before them,
// keeps what the ones before it changed.
TEST_F(SettingsScenario, ShortFilesAndSetsOfOneSectionAllLand) {
    connect();
    const auto yaml = [&](const std::string& name, const std::string& body) {
        const fs::path path = file(name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
        return path.string();
    };
    const std::string hops = yaml("hops.yaml", "config:\n  lora:\n    hop_limit: 5\n");
    const std::string power = yaml("power.yaml", "config:\n  lora:\n    tx_power: 18\n");
    EXPECT_EQ(run_line({"--configure", hops, "--configure", power}, false),
              Lines{"did Wrote 1 settings update"});
    EXPECT_EQ(lora_of(own()).hop_limit, 5u);
    EXPECT_EQ(lora_of(own()).tx_power, 18);

    const std::string more = yaml("more.yaml", "config:\n  lora:\n    tx_power: 20\n");
    EXPECT_EQ(run_line({"--set", "lora.hop_limit", "6", "--configure", more}, false),
              Lines{"did Wrote 1 settings update"});
    EXPECT_EQ(lora_of(own()).hop_limit, 6u);
    EXPECT_EQ(lora_of(own()).tx_power, 20);
}

// The export holds channel keys: a new file is private; one replaced keeps the mode its owner
// gave it.
TEST_F(SettingsScenario, ExportWritesAPrivateYamlFile) {
    connect();
    const fs::path path = file("export.yaml");
    std::ofstream(path) << "old and longer content than nothing\n";
    ::chmod(path.c_str(), 0644);
    EXPECT_EQ(run_line({"--export-config", path.string(), "--export-format", "json"}, true),
              Lines{"did Would write the settings to " + path.string()});
    EXPECT_EQ(read_text(path), "old and longer content than nothing\n");
    EXPECT_EQ(run_line({"--export-config", path.string(), "--export-format", "json"}, false),
              Lines{"did Exported configuration to " + path.string()});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const fs::path fresh = file("fresh.yaml");
    EXPECT_EQ(run_line({"--export-config", fresh.string(), "--export-format", "json"}, false),
              Lines{"did Exported configuration to " + fresh.string()});
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string script =
        "import sys,yaml; d=yaml.safe_load(open(sys.argv[1])); "
        "assert d['owner']=='Sim Radio' and d['owner_short']=='SIMR', d; "
        "assert d['config']['lora']['hopLimit']==3, d; "
        "assert d['channel_url'].startswith('https://meshtastic.org/e/#'), d; "
        "assert d['canned_messages']=='Hi|Bye|Yes|No', d";
    EXPECT_EQ(
        std::system((std::string(VANTREL_PYTHON) + " -c \"" + script + "\" '" + path.string() + "'")
                        .c_str()),
        0);
    EXPECT_EQ(fs::directory_iterator(folder.path()) == fs::directory_iterator(), false);
    for (const auto& entry : fs::directory_iterator(folder.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".vantrel")) << entry.path();

    const auto printed = run_line({"--export-config"}, true);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_TRUE(printed[0].starts_with("did # start of Meshtastic configure yaml\n")) << printed[0];
    EXPECT_EQ(run_line({"--dest", node_id_text(node(0)), "--export-config"}, false),
              Lines{"error: Exporting another node's settings isn't supported (the CLI doesn't "
                    "either)"});
}

// An export without the canned messages and the ringtone the radio didn't send says so, on the
// warning stream, so a printed document stays whole.
TEST_F(SettingsScenario, AnExportSaysWhatTheRadioDidntSend) {
    auto config = three_nodes();
    config.switches.no_extras = true;
    connect(config);
    const fs::path path = file("export.yaml");
    const std::string warning =
        "warn The radio didn't send its canned messages and its ringtone when asked, so the "
        "export leaves them out.";
    EXPECT_EQ(run_line({"--export-config", path.string()}, false),
              (Lines{"did Exported configuration to " + path.string(), warning}));
    EXPECT_EQ(read_text(path).find("canned_messages"), std::string::npos);
    const auto printed = run_line({"--export-config"}, false);
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_TRUE(printed[0].starts_with("did # start of Meshtastic configure yaml\n")) << printed[0];
    EXPECT_EQ(printed[1], warning);
}

TEST_F(SettingsScenario, RemoteSettingsAreReadOverTheMesh) {
    auto config = three_nodes();
    config.nodes[1].unanswered_modules = 1;  // leaves the MQTT question unanswered
    config.nodes[2].answers = false;
    connect(config);
    const std::string id0 = node_id_text(node(0)), id1 = node_id_text(node(1));
    const std::string reading = "did Reading settings from " + id1 + " over the mesh\u2026";
    EXPECT_EQ(run_line({"--dest", id1, "--get", "lora.region", "--get", "mqtt.enabled"}, true),
              (Lines{reading, "did lora.region: EU_868", "did mqtt.enabled: False"}));
    const std::string id2 = node_id_text(node(2));
    EXPECT_EQ(run_line({"--dest", id2, "--get", "lora.region"}, false),
              (Lines{"did Reading settings from " + id2 + " over the mesh\u2026",
                     "error: Nobody repeated it or answered, after every retry"}));

    // A dry run reads, then shows the lines with the destination; a live run writes there and
    // asks the connected radio nothing afterwards, and tells of the node's settings as they now
    // stand (the page's "remote-settings").
    std::vector<std::pair<std::uint32_t, std::uint32_t>> told;  // node, hop limit
    remote_written = [&](const radio::RemoteSettings& known) {
        for (const auto& c : known.config)
            if (const auto* l = std::get_if<proto::Config::lora>(&c.payload_variant))
                told.emplace_back(known.node, l->hop_limit);
    };
    EXPECT_EQ(run_line({"--dest", id0, "--set", "lora.hop_limit", "6"}, true),
              (Lines{"did Reading settings from " + id0 + " over the mesh\u2026",
                     "did Would run: meshtastic --dest " + id0 + " --set lora.hop_limit 6"}));
    EXPECT_EQ(lora_of(node(0)).hop_limit, 3u);
    EXPECT_EQ(run_line({"--dest", id0, "--set", "lora.hop_limit", "6"}, false),
              (Lines{"did Reading settings from " + id0 + " over the mesh\u2026",
                     "did Wrote 1 settings update to " + id0}));
    EXPECT_EQ(lora_of(node(0)).hop_limit, 6u);
    EXPECT_EQ(admin_kinds().back(), A::commit_edit_settings);
    EXPECT_EQ(told, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{node(0), 6u}}));

    const auto info = run_line({"--dest", id0, "--info"}, false);
    ASSERT_GE(info.size(), 6u);
    EXPECT_EQ(info[1], "did Owner: Sim Radio (SIMR)");  // the connected radio's
    EXPECT_NE(info[4].find("\"hopLimit\":6"), std::string::npos) << info[4];  // the node's
}

// Two command lines writing different fields of one remote node's LoRa section, started
// together so that each reads the node before either writes: the second is built on what the
// first wrote, so both land.
TEST_F(SettingsScenario, TwoWritersOfOneRemoteNodeBothLand) {
    connect();
    const std::string id = node_id_text(node(0));
    std::vector<std::shared_ptr<std::optional<Status>>> outs;
    for (const char* key : {"lora.hop_limit", "lora.tx_power"}) {
        CliContext context;
        context.session = session;
        context.perms = {true, true};
        auto out = outs.emplace_back(std::make_shared<std::optional<Status>>());
        const std::vector<std::string> words{"--dest", id, "--set", key,
                                             key == std::string("lora.hop_limit") ? "6" : "16"};
        // Both started before either runs a step.
        (void)runtime::spawn(
            io.get_executor(),
            [](CliContext c, std::vector<std::string> w,
               std::shared_ptr<std::optional<Status>> o) -> runtime::Task<void> {
                auto running = run_cli_words(c, std::move(w));
                o->emplace(co_await std::move(running));
            }(std::move(context), words, out),
            "line");
    }
    for (int i = 0; i < 4800 && !(*outs[0] && *outs[1]); ++i) advance(50ms, 50ms);
    for (const auto& out : outs) {
        ASSERT_TRUE(*out);
        EXPECT_TRUE(**out) << (*out)->message();
    }
    EXPECT_EQ(lora_of(node(0)).hop_limit, 6u);
    EXPECT_EQ(lora_of(node(0)).tx_power, 16);
}

TEST_F(SettingsScenario, WithoutAnAnswerTheChangesAreUnconfirmed) {
    connect();
    quiet();
    EXPECT_EQ(run_line({"--set-owner", "Quiet"}, false),
              (Lines{"did Wrote 1 settings update", kWarnUnconfirmed}));
    EXPECT_EQ(run_line({"--set-owner", "Quiet"}, true),
              Lines{"did Would run: meshtastic --set-owner Quiet"});
}

TEST_F(SettingsScenario, NodeRequestsPrintWhatCameBack) {
    auto config = three_nodes();
    config.nodes[0].snr = 6.25f;
    connect(config);
    mesh(std::nullopt);
    const std::string id = node_id_text(node(0));
    const std::string me = node_id_text(own());
    EXPECT_EQ(
        run_line({"--traceroute", id}, false),
        (Lines{"did Sending traceroute request to " + id +
                   " on channelIndex:0 (this could take a while)",
               "did Route traced towards destination:\n" + me + " --> " + id +
                   " (6.25dB)\nRoute traced back to us:\n" + id + " --> " + me + " (6.25dB)"}));
    const auto telemetry =
        run_line({"--dest", id, "--ch-index", "1", "--request-telemetry"}, false);
    ASSERT_EQ(telemetry.size(), 2u);
    EXPECT_EQ(telemetry[0], "did Sending device telemetry request to " + id +
                                " on channelIndex:1 (this could take a while)");
    const std::string received = "did Telemetry received: ";
    ASSERT_TRUE(telemetry[1].starts_with(received)) << telemetry[1];
    auto parsed = json::parse_json(telemetry[1].substr(received.size()));
    ASSERT_TRUE(parsed.ok()) << telemetry[1];
    EXPECT_EQ((*parsed)["deviceMetrics"]["batteryLevel"], sim->config().nodes[0].battery_level);
    EXPECT_EQ(sent_packets().back().channel, 1u);
    EXPECT_EQ(run_line({"--dest", id, "--request-position"}, false),
              (Lines{"did Sending position request to " + id +
                         " on channelIndex:0 (this could take a while)",
                     "did Position received"}));

    const std::size_t before = sent_packets().size();
    EXPECT_EQ(
        run_line({"--dest", id, "--request-position", "--traceroute", id, "--request-telemetry",
                  "power"},
                 true),
        (Lines{"did Would trace the route to " + id, "did Would ask " + id + " for power telemetry",
               "did Would ask " + id + " for its position"}));
    EXPECT_EQ(sent_packets().size(), before);
    EXPECT_EQ(run_line({"--request-telemetry"}, true),
              Lines{"error: Must use a destination node ID."});
    EXPECT_EQ(run_line({"--ch-index", "5", "--traceroute", id}, true),
              Lines{"error: 5 is not a valid channel. Channel must not be DISABLED."});
}

TEST_F(SettingsScenario, TextMessagesAndTheSendLimit) {
    connect();
    mesh(std::nullopt);
    const std::string id = node_id_text(node(0));
    EXPECT_EQ(run_line({"--sendtext", "hello there"}, true),
              Lines{"did Would send \"hello there\" to ^all on channel 0"});
    EXPECT_TRUE(texts().empty());
    EXPECT_EQ(run_line({"--sendtext", "hello", "--ch-index", "1"}, false),
              Lines{"did Sending text message hello to ^all on channelIndex:1"});
    EXPECT_EQ(run_line({"--sendtext", "psst", "--dest", id, "--private", "--ack"}, false),
              (Lines{"did Sending text message psst to " + id +
                         " on channelIndex:0 using PRIVATE_APP port",
                     "did Received an ACK."}));
    const auto sent = texts();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].to, 0xFFFFFFFFu);
    EXPECT_EQ(sent[0].channel, 1u);
    EXPECT_EQ(std::get<proto::ZoziPacket::decoded>(sent[1].payload_variant).portnum, 256);
    // A text that can't go is refused before any line shows it, in a dry run too.
    for (const bool dry_run : {false, true}) {
        EXPECT_EQ(run_line({"--sendtext", "  "}, dry_run), Lines{"error: Nothing to send"});
        EXPECT_EQ(run_line({"--sendtext", std::string(600, 'x')}, dry_run),
                  Lines{"error: Too long: 600 of 200 bytes"});
        EXPECT_EQ(run_line({"--sendtext", std::string(120000, 'y')}, dry_run),
                  Lines{"error: Too long: 120000 of 200 bytes"});
    }
    EXPECT_EQ(texts().size(), 2u);
    EXPECT_EQ(run_line({"--sendtext", "x", "--ch-index", "6"}, true),
              Lines{"error: 6 is not a valid channel. Channel must not be DISABLED."});

    // Handed to the radio, then the wait for its acknowledgement: the line comes first.
    quiet();
    const auto unanswered =
        run_line({"--sendtext", "anyone", "--dest", id, "--ack", "--timeout", "5"}, false);
    ASSERT_EQ(unanswered.size(), 2u);
    EXPECT_EQ(unanswered[0], "did Sending text message anyone to " + id + " on channelIndex:0");
    EXPECT_TRUE(unanswered[1].starts_with("error: ")) << unanswered[1];
    sim->set_switches(sim::SimSwitches{});

    // A script's limiter: the first step goes at once, the next waits out the interval.
    send_limit = std::make_shared<SendLimit>(clock, clock->now(), 30);
    EXPECT_EQ(run_line({"--sendtext", "one"}, false),
              Lines{"did Sending text message one to ^all on channelIndex:0"});
    const auto first = clock->now();
    advance(29500ms);
    EXPECT_EQ(run_line({"--sendtext", "two"}, false),
              (Lines{"warn Send limit: waiting 1s before transmitting",
                     "did Sending text message two to ^all on channelIndex:0"}));
    EXPECT_GE(clock->now() - first, 30s);
    EXPECT_EQ(texts().size(), 5u);
}

TEST_F(SettingsScenario, RunCommandAppliesThroughTheDispatcher) {
    connect();
    mesh(std::nullopt);
    register_cli_commands(table);
    EXPECT_EQ(
        run("run_command",
            {{"line", "--set lora.hop_limit 4 --pos-fields ALTITUDE"}, {"dryRun", true}}),
        R"x([{"level":"did","text":"Would run: meshtastic --set position.position_flags 1 --set lora.hop_limit 4"}])x");
    auto out = vantrel::testing::begin_command(
        table, app, "run_command", {{"line", "--set lora.hop_limit 4"}, {"dryRun", false}});
    for (int i = 0; i < 200 && !*out; ++i) advance(50ms, 50ms);
    EXPECT_EQ(out->value_or("(no reply)"),
              R"x([{"level":"did","text":"Wrote 1 settings update"}])x");
    EXPECT_EQ(lora_of(own()).hop_limit, 4u);
}

}  // namespace
}  // namespace vantrel::cli
