/*
 * Drives the backup, listing, deleting and export commands by name and checks both the reply text
 * and the files left on disk. Each test builds its own Harness, whose constructor ties a fake
 * shell, a manual clock and a radio with no connection to one io_context. connect() puts a picture
 * in the radio's slot without network traffic, and run() sends one request, drains the io_context
 * and hands back the reply. Saving and exporting answer with an error until connect() has been
 * called.
 */
#include "backup_commands/backup_commands.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/fake_shell.h"
#include "backup/age.h"
#include "backup/configure_yaml.h"
#include "backup/device_profile.h"
#include "backup/picture.h"
#include "backup/tools.h"
#include "radio/radio.h"

namespace vantrel::backup {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::Scratch;

struct Harness {
    Scratch scratch;
    boost::asio::io_context io;
    app::CommandTable table;
    std::shared_ptr<app::App> app = std::make_shared<app::App>();
    // Counted in milliseconds: 999'500 falls in second 999, and one second later is 1'000'500,
    // second 1000, which gives the numbers in the file names below.
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>(999'500);
    std::shared_ptr<radio::Radio> radio;

    Harness() {
        app->shell = std::make_shared<app::FakeShell>(scratch.path());
        app->executor = io.get_executor();
        radio::RadioEnv env;
        env.executor = io.get_executor();
        env.clock = clock;
        radio = std::make_shared<radio::Radio>(std::move(env));
        app->states.manage(radio);
        register_backup_commands(table);
    }

    void connect(radio::RadioInfo picture) {
        auto session = std::make_shared<radio::Session>();
        session->picture = std::move(picture);
        radio->slot = radio::ActiveConnection{link::TcpTarget{"radio.local"}, session,
                                              link::make_stop_flag()};
    }

    // The reply lands in a local through a reference, so the handler has to finish inside
    // io.run(); if it never answers, the text stays "(no reply)". Failures come back as text too,
    // with "error: " before them.
    std::string run(const std::string& name, Json args) {
        std::string out = "(no reply)";
        app::handle_request(table, app,
                            app::CommandRequest{name, std::move(args),
                                                app::Reply([&](Result<std::string> r) {
                                                    out = r ? *r : "error: " + r.message();
                                                })});
        // An io_context that ran out of work stays stopped, and without restart() the next run()
        // would return at once.
        io.restart();
        io.run();
        return out;
    }
};

TEST(BackupCommands, BackupListDelete) {
    Harness h;
    EXPECT_EQ(h.run("backup_now", Json::object()), "error: No radio connected");
    EXPECT_EQ(h.run("list_backups", Json::object()), "[]");

    h.connect(testing::node_42_picture());
    const fs::path folder = h.scratch / "backups";
    // A null passphrase means none, so the file is plain YAML. The name is node 42 as eight hex
    // digits (0000002a), then the clock's second.
    EXPECT_EQ(h.run("backup_now", {{"passphrase", nullptr}}),
              "\"" + (folder / "0000002a-999.yaml").string() + "\"");
    h.clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(h.run("backup_now", {{"passphrase", "pw"}}),
              "\"" + (folder / "0000002a-1000.yaml.age").string() + "\"");
    // rfind with position 0 matches only at the start, so this checks a prefix and ignores the
    // details after it.
    EXPECT_EQ(h.run("backup_now", {{"passphrase", 5}}).rfind("error: invalid args `passphrase`", 0), 0u);

    EXPECT_EQ(h.run("list_backups", Json::object()),
              R"([{"path":")" + (folder / "0000002a-1000.yaml.age").string() +
                  R"(","name":"0000002a-1000.yaml.age","node":"!0000002a","created":1000,"encrypted":true},)"
                  R"({"path":")" + (folder / "0000002a-999.yaml").string() +
                  R"(","name":"0000002a-999.yaml","node":"!0000002a","created":999,"encrypted":false}])");
    // A name with a folder part is refused, though the bare name on the next line deletes a file.
    EXPECT_EQ(h.run("delete_backup", {{"name", "../0000002a-999.yaml"}}), "error: Not a backup");
    EXPECT_EQ(h.run("delete_backup", {{"name", "0000002a-999.yaml"}}), "null");
    EXPECT_EQ(h.run("list_backups", Json::object()).find("\"encrypted\":false"), std::string::npos);

    auto partial = testing::node_42_picture();
    partial.complete = false;
    h.connect(partial);
    EXPECT_EQ(h.run("backup_now", Json::object()),
              "error: the radio didn't send its full configuration");
}

TEST(BackupCommands, ExportWritesTheGivenPath) {
    Harness h;
    const fs::path plain = h.scratch / "radio.yaml";
    EXPECT_EQ(h.run("export_config", {{"path", plain.string()}, {"format", "yaml"}}),
              "error: No radio connected");
    EXPECT_FALSE(fs::exists(plain));

    auto picture = testing::node_42_picture();
    picture.complete = false;  // the export takes whatever the picture holds
    h.connect(picture);
    const auto yaml = write_configure_yaml(build_channel_set(picture, std::nullopt, std::nullopt));
    ASSERT_TRUE(yaml);
    EXPECT_EQ(h.run("export_config", {{"path", plain.string()}, {"format", "yaml"}}), "null");
    EXPECT_EQ(read_file(plain), *yaml);

    const fs::path sealed = h.scratch / "radio.bin";
    EXPECT_EQ(h.run("export_config",
                    {{"path", sealed.string()}, {"format", "binary"}, {"passphrase", "pw"}}),
              "null");
    const std::string file = read_file(sealed);
    auto opened = age_decrypt({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()}, "pw");
    ASSERT_TRUE(opened) << opened.message();
    // Binary means the encoded profile, and the passphrase wraps exactly those bytes in age, so
    // decrypting gives them back unchanged.
    EXPECT_EQ(Bytes(opened->begin(), opened->end()),
              proto::encode_device_profile(build_channel_set(picture, std::nullopt, std::nullopt)));

    const std::string missing = (h.scratch / "no/such/folder/x.yaml").string();
    EXPECT_EQ(h.run("export_config", {{"path", missing}, {"format", "yaml"}}).rfind("error: ", 0), 0u);
    EXPECT_EQ(h.run("export_config", {{"path", plain.string()}}).rfind("error: invalid args `format`", 0), 0u);
    // Nothing but the two exports is in the folder: no temporary file is left.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(h.scratch.path())) names.push_back(e.path().filename());
    // directory_iterator gives no fixed order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"radio.bin", "radio.yaml"}));
}

}  // namespace
}  // namespace vantrel::backup
