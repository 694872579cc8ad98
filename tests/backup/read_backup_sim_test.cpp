// Backups, exports and read_backup against the simulated radio: the canned messages and the
// ringtone it holds go into backups and exports, and are left out of a restore's plan.
#include "backup/read_backup.h"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "backup/backup_open.h"
#include "backup/backups.h"
#include "backup/tools.h"
#include "changes/apply.h"
#include "radio/requests_fixture.h"

namespace vantrel::backup {
namespace {

using ReadBackupScenario = radio::testing::RequestScenario;

TEST_F(ReadBackupScenario, LeavesOutTheExtrasTheRadioHolds) {
    start();
    testing::Scratch scratch;
    const auto plan_of = [&](const std::string& yaml, std::optional<std::uint32_t> dest) {
        testing::write_file(scratch / "x.yaml", "# x\n" + yaml);
        auto answer =
            result_of(spawn(read_backup(radio, (scratch / "x.yaml").string(), std::nullopt, dest)));
        EXPECT_TRUE(answer) << answer.message();
        return answer ? Json::parse(answer->text)["changes"] : Json();
    };
    const Json ringtone = {{{"kind", "ringtone"}, {"value", "other"}}};
    // The simulated radio's canned messages are "Hi|Bye|Yes|No".
    EXPECT_EQ(plan_of("canned_messages: Hi|Bye|Yes|No\nringtone: other\n", std::nullopt), ringtone);
    EXPECT_EQ(plan_of("canned_messages: Hi|Bye|Yes|No\nringtone: other\n", node(0)), ringtone);
    EXPECT_EQ(plan_of("canned_messages: Hi|Bye\n", std::nullopt),
              (Json{{{"kind", "cannedMessages"}, {"value", "Hi|Bye"}}}));
}

TEST_F(ReadBackupScenario, BackupsAndExportsCarryTheExtras) {
    start();
    testing::Scratch scratch;
    const auto backup =
        result_of(spawn(backup_radio_settings(session, scratch.path(), std::nullopt, 7)));
    ASSERT_TRUE(backup) << backup.message();
    EXPECT_EQ(backup->left_out, std::nullopt);
    const std::string yaml = testing::read_file(backup->path);
    EXPECT_NE(yaml.find("canned_messages: \"Hi|Bye|Yes|No\"\n"), std::string::npos) << yaml;
    EXPECT_NE(yaml.find("ringtone: \"24:d=32,o=5,b=565:f6,p,f6\"\n"), std::string::npos) << yaml;

    const auto path = scratch / "radio.bin";
    ASSERT_TRUE(
        result_of(spawn(export_settings(session, path, ExportFormat::binary, std::nullopt))));
    const std::string bytes = testing::read_file(path);
    auto opened = open_backup_file(Bytes(bytes.begin(), bytes.end()), std::nullopt);
    ASSERT_TRUE(opened) << opened.message();
    EXPECT_EQ(opened->canned_messages, "Hi|Bye|Yes|No");
    EXPECT_EQ(opened->ringtone, "24:d=32,o=5,b=565:f6,p,f6");
}

// A restore of our own backup brings back settings that were at their defaults when it was
// taken: they are in the plan once the radio holds other values.
TEST_F(ReadBackupScenario, ARestoreBringsBackSettingsThatWereAtTheirDefaults) {
    start();
    testing::Scratch scratch;
    const auto backup =
        result_of(spawn(backup_radio_settings(session, scratch.path(), std::nullopt, 7)));
    ASSERT_TRUE(backup) << backup.message();
    auto set = changes::change_set_from_json(Json::parse(R"([
        {"kind":"module","section":"mqtt","field":"enabled","value":true},
        {"kind":"config","section":"position","field":"fixed_position","value":true},
        {"kind":"config","section":"display","field":"flip_screen","value":true}])"));
    ASSERT_TRUE(set);
    auto applying = spawn(changes::apply_changes(radio, std::nullopt, *set));
    advance(10s);
    ASSERT_TRUE(result_of(std::move(applying)));
    auto answer =
        result_of(spawn(read_backup(radio, backup->path.string(), std::nullopt, std::nullopt)));
    ASSERT_TRUE(answer) << answer.message();
    std::set<std::string> sections;
    const Json parsed = Json::parse(answer->text);
    for (const Json& change : parsed["changes"])
        if (change.contains("section")) sections.insert(change["section"].get<std::string>());
    EXPECT_EQ(sections, (std::set<std::string>{"display", "mqtt", "position"}));
}

// A backup says which of the two texts it asked for and didn't get, and nothing of a text the
// firmware leaves out (which is never asked for).
TEST_F(ReadBackupScenario, ABackupSaysWhichExtrasTheRadioDidntSend) {
    start();
    testing::Scratch scratch;
    struct Case {
        bool answers;
        std::uint32_t excluded;
        std::optional<std::string> left_out;
    };
    const Case cases[] = {
        {true, 0, std::nullopt},
        {false, 0,
         "The radio didn't send its canned messages and its ringtone when asked, so the backup "
         "leaves them out."},
        {false, 0x40,
         "The radio didn't send its ringtone when asked, so the backup leaves it out."},
        {false, 0x04,
         "The radio didn't send its canned messages when asked, so the backup leaves them out."},
        {false, 0x44, std::nullopt},
    };
    std::uint64_t seconds = 10;
    for (const auto& c : cases) {
        sim::SimSwitches switches;
        switches.no_extras = !c.answers;
        sim->set_switches(switches);
        proto::FromRadio meta;
        meta.payload_variant.emplace<proto::FromRadio::metadata>().excluded_modules = c.excluded;
        sim->send(meta);
        settle();
        auto backing_up =
            spawn(backup_radio_settings(session, scratch.path(), std::nullopt, ++seconds));
        advance(std::chrono::seconds(16));
        const auto backup = result_of(std::move(backing_up));
        ASSERT_TRUE(backup) << backup.message();
        EXPECT_EQ(backup->left_out, c.left_out) << c.excluded;
        const std::string yaml = testing::read_file(backup->path);
        EXPECT_EQ(yaml.find("canned_messages:") != std::string::npos,
                  c.answers && !(c.excluded & 0x40))
            << yaml;
    }
}

// A path the export can't write is refused before the radio is asked for anything: the
// radio here never answers, so a read would still be waiting.
TEST_F(ReadBackupScenario, AnExportRefusesItsPathBeforeAskingTheRadio) {
    start();
    quiet();
    testing::Scratch scratch;
    const std::size_t asked = sim->received().size();
    const std::pair<std::string, std::string> refused[] = {
        {"radio.yaml", "Couldn't save radio.yaml: give its whole path, starting with /"},
        {(scratch / "no/such/x.yaml").string(),
         "Couldn't write " + (scratch / "no/such/x.yaml").string() + ": its folder doesn't exist"},
        {scratch.path().string(),
         "Couldn't replace " + scratch.path().string() + ": it is a folder"},
    };
    for (const auto& [path, text] : refused) {
        // The folder is asked on the blocking pool, before the radio.
        auto exporting = spawn(export_settings(session, path, ExportFormat::yaml, std::nullopt));
        EXPECT_EQ(result_of(std::move(exporting)).message(), text) << path;
    }
    EXPECT_EQ(sim->received().size(), asked);
    EXPECT_FALSE(std::filesystem::exists("radio.yaml"));
}

}  // namespace
}  // namespace vantrel::backup
