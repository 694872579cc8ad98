// The executor against the simulated radio: the families in their fixed order, what a dry run
// reports instead of sending, the first failure ending the call, and run_command through the
// dispatcher as the command box calls it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/cli_scenario.h"
#include "cli/commands/cli_commands.h"
#include "cli/executor.h"
#include "json/json_parse.h"
#include "proto/json_write.h"
#include "proto/ports.h"
#include "util/text.h"
#include "zozi/links.h"

namespace vantrel::cli {
namespace {

using namespace std::chrono_literals;
using A = proto::AdminMessage;
using testing::CliScenario;

// Runs command lines against the simulated radio and checks both the printed lines and the admin
// messages that arrive. Tests that watch the traffic note the admin messages received after
// connect and compare against that baseline, so messages from connecting don't count. The last
// three tests go through register_cli_commands instead and check the raw reply of run_command, a
// JSON list or an error text. info_prefixes cuts each line after its first colon; a line without
// one becomes empty, because npos + 1 wraps to 0.
std::vector<std::string> info_prefixes(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.substr(0, l.find(':') + 1));
    return out;
}

TEST_F(CliScenario, DryRunReportsEveryFamilyInItsOrderAndSendsNothing) {
    connect();
    const auto before = admin_kinds();
    // Given in the reverse of the executor's order.
    const auto got = run_line({"--debug", "--begin-edit", "--support", "--info", "--reset-nodedb",
                               "--set-favorite-node", "!0000002b", "--remove-node", "42"},
                              true);
    // Guards the fixed indexes below: the head uses 0 to 9 and the tail counts back from the end,
    // because the number of channel lines between them isn't fixed here.
    ASSERT_GE(got.size(), 12u);
    // The decimal 42 is read as a node number and printed in hex, 0x2a. The removal was typed last
    // but comes first.
    EXPECT_EQ(got[0], "did Would do: Removed !0000002a");
    EXPECT_EQ(got[1], "did Would do: Favourited !0000002b");
    EXPECT_EQ(got[2], "did Would do: Cleared the node list");
    EXPECT_EQ(got[3], "did Owner: Sim Radio (SIMR)");
    // Items 4 to 7 are compared by label only; what follows each colon isn't checked.
    EXPECT_EQ(info_prefixes({got.begin() + 4, got.begin() + 8}),
              (std::vector<std::string>{
                  "did My info:", "did Metadata:", "did Preferences:", "did Module preferences:"}));
    EXPECT_EQ(got[8], "did Channels:");
    EXPECT_TRUE(got[9].starts_with("did   Index 0: PRIMARY {")) << got[9];
    const std::size_t n = got.size();
    EXPECT_TRUE(got[n - 5].starts_with("did Primary channel URL: https://meshtastic.org/e/#"));
    EXPECT_EQ(got[n - 4], "did Vantrel 0.1.0 on linux x86_64");
    EXPECT_EQ(got[n - 3], "did Firmware 2.8.0.sim");
    EXPECT_EQ(got[n - 2],
              "warn --debug has no effect in Vantrel (changes are always applied together)");
    EXPECT_EQ(got[n - 1],
              "warn --begin-edit has no effect in Vantrel (changes are always applied together)");
    // Compares the whole list of kinds, so a dry run that sent even a read request would fail
    // here.
    EXPECT_EQ(admin_kinds(), before);
}

TEST_F(CliScenario, LiveNodeListActionsGoOutInTableOrder) {
    connect();
    const auto before = admin_kinds().size();
    // The favourite is typed first, yet the removal must be printed and sent first.
    const auto got = run_line(
        {"--set-favorite-node", node_id_text(node(1)), "--remove-node", node_id_text(node(0))},
        false);
    EXPECT_EQ(got, (std::vector<std::string>{"did Removed " + node_id_text(node(0)),
                                             "did Favourited " + node_id_text(node(1))}));
    const auto kinds = admin_kinds();
    // Two options make three messages: one for the removal and two for the favourite.
    ASSERT_EQ(kinds.size(), before + 3);
    EXPECT_EQ(kinds[before], A::remove_by_nodenum);
    EXPECT_EQ(kinds[before + 1], A::set_favorite_node);
    // A settings option (the favourite) ends with the owner question that confirms it.
    EXPECT_EQ(kinds[before + 2], A::get_owner_request);
}

TEST_F(CliScenario, TheFirstFailureEndsTheCallAndKeepsWhatWasPrinted) {
    connect();
    // Restarts come after the information family and before the ignored options.
    const auto got = run_line({"--debug", "--ota-update", "fw.bin", "--support"}, false);
    // The support lines stay because that family ran before the failure, and the --debug warning
    // is missing because its step was never reached. The case relies on no fw.bin in the working
    // directory.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "did Vantrel 0.1.0 on linux x86_64", "did Firmware 2.8.0.sim",
                       "error: Error: OTA firmware file not found: fw.bin (No such file or "
                       "directory)"}));
    // A bad node reference stops the node list before anything is sent.
    const auto before = admin_kinds().size();
    // --info comes after the node list, so the failed reference also keeps it from printing
    // anything.
    EXPECT_EQ(run_line({"--remove-node", "nonsense", "--info"}, false),
              std::vector<std::string>{"error: nonsense isn't a node ID (like !a3f2c19e)"});
    EXPECT_EQ(admin_kinds().size(), before);
}

TEST_F(CliScenario, DeviceMetadataExtrasAndContacts) {
    connect();
    // The ringtone is asked for first but the canned messages are printed first: here too the
    // executor's order wins over the typed one.
    EXPECT_EQ(run_line({"--get-ringtone", "--get-canned-message"}, false),
              (std::vector<std::string>{"did canned_plugin_message:Hi|Bye|Yes|No",
                                        "did ringtone:24:d=32,o=5,b=565:f6,p,f6"}));
    auto got = run_line({"--device-metadata"}, false);
    // The second entry is a single line of output whose text holds the whole JSON object, line
    // breaks included, hence two entries.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "did firmware_version: 2.8.0.sim");
    EXPECT_TRUE(got[1].starts_with("did {\n  \"firmwareVersion\": \"2.8.0.sim\"")) << got[1];
    proto::SharedContact contact;
    contact.node_num = node(2);
    contact.user.emplace().long_name = "Node 03";
    const std::string link = zozi::contact_link(contact);
    const std::string id = node_id_text(node(2));
    const auto before = admin_kinds().size();
    EXPECT_EQ(run_line({"--add-contact", link}, true),
              std::vector<std::string>{"did Would add contact " + id});
    EXPECT_EQ(admin_kinds().size(), before);
    EXPECT_EQ(run_line({"--add-contact", link}, false),
              std::vector<std::string>{"did Added contact " + id});
    // Adding a contact live makes two admin messages; only the kind of the first is checked.
    ASSERT_EQ(admin_kinds().size(), before + 2);
    EXPECT_EQ(admin_kinds()[before], A::add_contact);
    // Both bad links fail in a dry run too, so the link is decoded before anything is reported as
    // done. A contact link with nothing after the # gets its own text, apart from words that
    // aren't a link at all.
    EXPECT_EQ(run_line({"--add-contact", "https://meshtastic.org/v/#"}, true),
              std::vector<std::string>{"error: That contact link is empty"});
    EXPECT_EQ(run_line({"--add-contact", "no link"}, true),
              std::vector<std::string>{"error: That isn't a contact link"});
}

TEST_F(CliScenario, RunCommandAnswersTheLinesThroughTheDispatcher) {
    connect();
    mesh(std::nullopt);
    register_cli_commands(table);
    const std::string reply = run("run_command", {{"line", "meshtastic --info"}, {"dryRun", true}});
    auto parsed = json::parse_json(reply);
    ASSERT_TRUE(parsed.ok()) << reply;
    ASSERT_TRUE(parsed->is_array());
    // Seven covers the owner, the four info lines, the channel heading and at least one channel.
    ASSERT_GE(parsed->size(), 7u);
    EXPECT_EQ((*parsed)[0], (Json{{"level", "did"}, {"text", "Owner: Sim Radio (SIMR)"}}));
    // The raw text is checked as well, which pins the order of the keys and the lack of spaces in
    // the reply.
    EXPECT_TRUE(reply.starts_with(R"x([{"level":"did","text":"Owner: Sim Radio (SIMR)"},)x"))
        << reply;

    // A line holding just a comment, or just the program's name, is no error: it answers an empty
    // list.
    EXPECT_EQ(run("run_command", {{"line", "  # a comment"}, {"dryRun", false}}), "[]");
    EXPECT_EQ(run("run_command", {{"line", "vantrel"}, {"dryRun", false}}), "[]");
    // A line that can't be split into words fails the command itself, with no list. Refusals from
    // the executor, as in the next cases, come back as a successful reply holding a line of level
    // error.
    EXPECT_EQ(run("run_command", {{"line", "--sendtext 'open"}, {"dryRun", false}}),
              "error: unclosed ' quote");
    // The program's name is matched with its case, so Meshtastic counts as a stray value.
    EXPECT_EQ(
        run("run_command", {{"line", "Meshtastic --info"}, {"dryRun", true}}),
        R"x([{"level":"error","text":"unexpected value Meshtastic (options start with --)"}])x");
    // The refusal comes before any family runs, so --support leaves no line even though it was
    // typed first.
    EXPECT_EQ(
        run("run_command", {{"line", "--support --slog"}, {"dryRun", false}}),
        R"x([{"level":"error","text":"--slog isn't built into Vantrel: it needs equipment plugged into this computer, which isn't supported"}])x");
    // The # starts a comment in the middle of a line too, so --reboot is never read as an option.
    EXPECT_EQ(run("run_command", {{"line", "--version #--reboot"}, {"dryRun", false}}),
              R"x([{"level":"did","text":"Vantrel 0.1.0 (meshtastic CLI 2.7.11 compatible)"}])x");
    // dryRun has no default: leaving it out fails while the arguments are read, before the line is
    // looked at.
    EXPECT_EQ(run("run_command", {{"line", "--info"}}),
              "error: invalid args `dryRun` for command `run_command`: command run_command "
              "missing required key dryRun");
}

// Through a reconnect window the session stays without its link: no answers from the lost
// connection's picture.
TEST_F(CliScenario, RunCommandRefusesASessionWhoseLinkHasGone) {
    connect();
    mesh(std::nullopt);
    register_cli_commands(table);
    session->drop_writer();
    // One line that reads the picture, one that reads a setting and one that transmits; all three
    // must be refused alike.
    for (const char* line : {"--info", "--get lora.hop_limit", "--sendtext hello"})
        EXPECT_EQ(run("run_command", {{"line", line}, {"dryRun", false}}),
                  "error: No radio connected")
            << line;
}

TEST_F(CliScenario, RunCommandNeedsAConnectedRadioFirst) {
    no_radio();
    mesh(std::nullopt);
    register_cli_commands(table);
    // The radio is checked before the line is split: an empty line and an open quote, which answer
    // [] and a quote error when connected, both give the connection error here.
    for (const char* line : {"--info", "", "--sendtext 'open"})
        EXPECT_EQ(run("run_command", {{"line", line}, {"dryRun", true}}),
                  "error: No radio connected")
            << line;
}

}  // namespace
}  // namespace vantrel::cli
