// support_info's report without a radio, with the simulated radio and with pictures that lack
// parts; save_text through the dispatcher on the shared runtime.
#include "radio/commands/support_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "backup/tools.h"
#include "runtime/runtime.h"
#include "support/command_scenario.h"
#include "support/dispatch.h"
#include "util/base64.h"

namespace vantrel::radio {
namespace {

namespace testing = backup::testing;

namespace fs = std::filesystem;

// Registers the support commands on top of the scenario. The report can be drawn from the
// simulated radio or from a picture put together by hand, which allows states the simulator
// doesn't give.
struct SupportInfo : vantrel::testing::CommandScenario {
    SupportInfo() { register_support_commands(table); }

    // A session holding `picture`, reached through `target`.
    void picture(radio::RadioInfo info, link::ConnectTarget target) {
        vantrel::testing::connect_picture(*radio, std::move(info), std::move(target));
    }
    // The command answers with a JSON string, so parsing it takes off the quotes and turns the
    // escaped line breaks back into real ones. An "error: ..." answer is no JSON and makes the
    // parse throw.
    static std::string text(const std::string& answer) {
        return Json::parse(answer).get<std::string>();
    }
};

TEST_F(SupportInfo, NoRadioAndNoDevices) {
    no_radio();
    EXPECT_EQ(text(run("support_info", Json::object())),
              "Vantrel 0.1.0\nOS: linux x86_64\nNo radio connected\nUSB devices: 0\n");
    // The device count is the discovery's list, whatever its entries are.
    auto d = std::make_shared<discovery::Discovery>();
    // Two entries keep their default value and the third is a drive, yet all three count.
    d->devices.resize(3);
    d->devices[2].value = discovery::Uf2Drive{};
    app->states.manage(d);
    EXPECT_EQ(text(run("support_info", Json::object())),
              "Vantrel 0.1.0\nOS: linux x86_64\nNo radio connected\nUSB devices: 3\n");
}

TEST_F(SupportInfo, TheSimulatedRadioWithoutNamesOrKeys) {
    auto config = three_nodes();
    // Set here so that the 5 in the LoRa line can be traced to the radio's configuration.
    config.hop_limit = 5;
    connect(config);
    const std::string report = text(run("support_info", Json::object()));
    EXPECT_EQ(report,
              "Vantrel 0.1.0\nOS: linux x86_64\n"
              "Radio: RAK4631, firmware 2.8.0.sim, role 0\n"
              "Build: rak4631\n"
              "LoRa: EU_868, LONG_FAST, hop limit 5\n"
              "Connected via: Network sim:4403\n"
              "Nodes heard: 4\n"
              "USB devices: 0\n");
    // The texts to look for come from what the session holds, so names or keys added to the
    // simulator's configuration are covered without changing this test.
    const auto info = result_of(spawn(radio::session_radio_info(session)));
    std::vector<std::string> secrets;
    for (const auto& c : info.channels)
        if (c.settings) {
            secrets.push_back(c.settings->name);
            // Keys are raw bytes, so they are searched for in their base64 form.
            secrets.push_back(base64_encode(c.settings->psk));
        }
    for (const auto& [num, node] : info.nodes) {
        if (!node.user) continue;
        secrets.push_back(node.user->long_name);
        secrets.push_back(node.user->short_name);
        secrets.push_back(base64_encode(node.user->public_key));
    }
    // Guards the loop below: with hardly anything collected it would pass without having checked
    // much.
    EXPECT_GT(secrets.size(), 8u);
    for (const auto& s : secrets)
        if (!s.empty()) {
            EXPECT_EQ(report.find(s), std::string::npos) << s;
        }
}

TEST_F(SupportInfo, MissingPartsAndUnnamedNumbers) {
    no_radio();
    auto lora = [](std::int32_t region, std::int32_t preset, std::uint32_t hops) {
        proto::Config c;
        auto& l = c.payload_variant.emplace<proto::Config::lora>();
        l.region = region;
        l.modem_preset = preset;
        l.hop_limit = hops;
        return c;
    };
    // With neither metadata nor configuration the Radio, Build and LoRa lines are dropped
    // altogether; the connection and the node count of 0 remain.
    radio::RadioInfo bare;  // right after connecting: nothing reported yet
    radio::RadioInfo odd;
    odd.metadata.emplace();
    // A model number without a name is shown as a question mark, whereas the role is printed as
    // its number.
    odd.metadata->hw_model = 9999;
    odd.metadata->firmware_version = "2.7.1";
    odd.metadata->role = 12;
    // Two LoRa configurations give two lines in the same order. 38 and 17 have no names and become
    // question marks, 1 and 0 are US and LONG_FAST, and a hop limit of 0 is printed like any
    // other.
    odd.config = {lora(38, 17, 3), lora(1, 0, 0)};
    // Entries without a user or any other detail still count as heard nodes.
    odd.nodes[1] = {};
    odd.nodes[2] = {};
    struct Case {
        radio::RadioInfo info;
        link::ConnectTarget target;
        std::string middle;
    };
    const Case cases[] = {
        {bare, link::SerialTarget{"/dev/ttyACM0"},
         "Connected via: USB /dev/ttyACM0\nNodes heard: 0\n"},
        {odd, link::BleTarget{"AA:BB:CC:DD:EE:FF", "Meshtastic_1a2b"},
         "Radio: ?, firmware 2.7.1, role 12\n"
         "LoRa: ?, ?, hop limit 3\n"
         "LoRa: US, LONG_FAST, hop limit 0\n"
         "Connected via: Bluetooth Meshtastic_1a2b\nNodes heard: 2\n"},
        {bare, link::TcpTarget{"fe80::1", 4403},
         "Connected via: Network fe80::1:4403\nNodes heard: 0\n"},
    };
    for (const auto& c : cases) {
        // Each case replaces the session of the one before. For Bluetooth the report shows the
        // device's name, not its address.
        picture(c.info, c.target);
        EXPECT_EQ(text(run("support_info", Json::object())),
                  "Vantrel 0.1.0\nOS: linux x86_64\n" + c.middle + "USB devices: 0\n");
    }
    radio->slot.reset();
}

// save_text runs its write on the shared runtime's blocking pool.
struct SaveText : ::testing::Test {
    testing::Scratch scratch;
    std::shared_ptr<app::App> app = std::make_shared<app::App>();
    app::CommandTable table;

    SaveText() {
        app->executor = runtime::shared_runtime().executor();
        register_support_commands(table);
    }
    std::string save(const fs::path& path, const std::string& text) {
        // The reply refers to this local promise. That holds because get() below does not return
        // before the reply has set a value; a command that never replied would hang the test here.
        std::promise<std::string> answer;
        auto got = answer.get_future();
        app::handle_request(
            table, app,
            app::CommandRequest{"save_text", Json{{"path", path.string()}, {"text", text}},
                                app::Reply([&](Result<std::string> r) {
                                    answer.set_value(r ? *r : "error: " + r.message());
                                })});
        return got.get();
    }
    std::vector<std::string> names(const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
        // The order of a directory listing is unspecified, so it is sorted before it is compared.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(SaveText, WritesExactlyTheTextAndNothingBeside) {
    const fs::path file = scratch / "log.txt";
    // Saving an empty text still has to create the file.
    EXPECT_EQ(save(file, ""), "null");
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(save(file, "a much longer first text\r\nwith two lines\n"), "null");
    // Shorter than the text before it, so writing over the old file without cutting it would leave
    // the end of the first text behind.
    EXPECT_EQ(save(file, "h\u00E9\n\u2603\n"), "null");
    EXPECT_EQ(testing::read_file(file), "h\xC3\xA9\n\xE2\x98\x83\n");  // no BOM, no old tail
    // The full listing also shows that no temporary file was left in the folder.
    EXPECT_EQ(names(scratch.path()), (std::vector<std::string>{"log.txt"}));
}

// The page names a file by its whole path; a relative one would land wherever the program
// was started. A new file is private, like the other exports; a replaced one keeps its mode.
TEST_F(SaveText, NeedsAWholePathAndWritesPrivateFiles) {
    // An empty path counts as relative too, and the message then has nothing between "save" and
    // the colon.
    for (const std::string relative : {"notes.txt", "./notes.txt", "../notes.txt", ""})
        EXPECT_EQ(save(relative, "x"),
                  "error: Couldn't save " + relative + ": give its whole path, starting with /");
    EXPECT_FALSE(fs::exists("notes.txt"));

    const fs::path fresh = scratch / "positions.csv";
    EXPECT_EQ(save(fresh, "lat,lon\n"), "null");
    // The mask keeps the nine permission bits and drops set-id and sticky bits from the
    // comparison.
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // From 0600 to 0640. A replacement written as a fresh private file would lose the group's read
    // bit unless the old mode is carried over.
    fs::permissions(fresh, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(save(fresh, "again"), "null");
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// In plain words, never the system's bare text with its number.
TEST_F(SaveText, FailuresSayWhatWasWrong) {
    const fs::path missing = scratch / "no" / "such" / "x.txt";
    EXPECT_EQ(save(missing, "x"),
              "error: Couldn't save " + missing.string() + ": its folder doesn't exist");
    // Missing parent folders are reported, not created, not even the first of them.
    EXPECT_FALSE(fs::exists(scratch / "no"));

    const fs::path folder = scratch / "folder";
    fs::create_directory(folder);
    EXPECT_EQ(save(folder, "x"), "error: Couldn't save " + folder.string() + ": it is a folder");
    EXPECT_TRUE(fs::is_directory(folder));
    // The folder must also stay empty: nothing may be written into it before the refusal.
    EXPECT_TRUE(names(folder).empty());

    // A path under a file: refused whoever runs the test.
    EXPECT_EQ(save(scratch / "a", "file"), "null");
    EXPECT_EQ(save(scratch / "a" / "b.txt", "x"), "error: Couldn't save " +
                                                      (scratch / "a" / "b.txt").string() +
                                                      ": a part of its path isn't a folder");
    EXPECT_EQ(names(scratch.path()), (std::vector<std::string>{"a", "folder"}));
}

// Targets a rename would harm are refused and left as they are; a name near the file system's
// limit still works; a NUL inside the path is refused rather than cutting the name short.
TEST_F(SaveText, RefusesTargetsThatAreNotPlainFilesAndNamesWithNul) {
    const fs::path fifo = scratch / "pipe";
    // Opening a pipe for writing blocks until there is a reader. The kind of the target must
    // therefore be known before it is opened, or the save below would never answer.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(save(fifo, "x"),
              "error: Couldn't save " + fifo.string() + ": it isn't a regular file");
    EXPECT_TRUE(fs::is_fifo(fifo));

    const fs::path one = scratch / "one.txt", two = scratch / "two.txt";
    EXPECT_EQ(save(one, "shared"), "null");
    // Replacing one.txt by a rename would give that name a new file while two.txt kept the old
    // content, so the two would silently stop being the same file.
    fs::create_hard_link(one, two);
    EXPECT_EQ(save(one, "x"), "error: Couldn't save " + one.string() +
                                  ": it has other names (hard links) that a replacement would "
                                  "part from it");
    EXPECT_EQ(testing::read_file(two), "shared");

    // File names on common Linux file systems end at 255 bytes. With 250 used, a temporary name
    // made by adding more than 5 bytes to this one would be too long.
    const fs::path longest = scratch / std::string(250, 'n');
    EXPECT_EQ(save(longest, "long"), "null");
    EXPECT_EQ(testing::read_file(longest), "long");

    // The NUL is added as a string of its own length, since a literal containing it would end
    // there. Cut at the NUL the name would be nul.txt, which is why the last line checks for that
    // file.
    const std::string with_nul = (scratch / "nul.txt").string() + std::string(1, '\0') + ".png";
    std::promise<std::string> answer;
    auto got = answer.get_future();
    app::handle_request(table, app,
                        app::CommandRequest{"save_text", Json{{"path", with_nul}, {"text", "x"}},
                                            app::Reply([&](Result<std::string> r) {
                                                answer.set_value(r ? *r : "error: " + r.message());
                                            })});
    // The message leaves the path out, unlike the other errors, which name it.
    EXPECT_EQ(got.get(),
              "error: Couldn't save the file: its name holds a NUL character, which no "
              "file name can hold");
    EXPECT_FALSE(fs::exists(scratch / "nul.txt"));
}

TEST_F(SaveText, AReadOnlyFolderKeepsTheOldFile) {
    // Root passes over the permission bits, so the save would succeed and there would be nothing
    // to test.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    const fs::path folder = scratch / "ro";
    fs::create_directory(folder);
    EXPECT_EQ(save(folder / "keep.txt", "old"), "null");
    // Without write permission no entry in the folder can be created or renamed, though keep.txt
    // itself is still writable. The save has to fail instead of falling back to writing into the
    // old file.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(save(folder / "keep.txt", "new"),
              "error: Couldn't save " + (folder / "keep.txt").string() + ": permission was denied");
    // Gives the folder its rights back before the checks, which also lets the scratch folder be
    // cleared away afterwards.
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(testing::read_file(folder / "keep.txt"), "old");
    EXPECT_EQ(names(folder), (std::vector<std::string>{"keep.txt"}));
}

}  // namespace
}  // namespace vantrel::radio
