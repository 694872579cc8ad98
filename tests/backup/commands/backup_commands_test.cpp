/*
 * Runs the backup commands through the dispatcher and compares their replies, as text, with what
 * they leave on disk. The harness points the shell at a temporary folder and uses a clock that
 * moves only when told to, so file names and times are predictable. Tests connect a radio picture
 * before the commands that need one; reading a backup works without it, but its answer changes
 * once a radio is there to compare with. A helper that occupies the blocking pool shows that key
 * derivation and file work stay off the thread that runs the tasks. The command lines offered for
 * a restore are checked directly, without the dispatcher.
 */
#include "backup/commands/backup_commands.h"

#include <gtest/gtest.h>

#include "app/fake_shell.h"
#include "backup/age.h"
#include "backup/configure_yaml.h"
#include "backup/device_profile.h"
#include "backup/picture.h"
#include "backup/read_backup.h"
#include "backup/tools.h"
#include "radio/radio.h"
#include "runtime/runtime.h"
#include "support/dispatch.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace vantrel::backup {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::Scratch;

// The scratch member is built after the base and before the constructor's body, so its path is
// ready when the shell is made. It is also destroyed before the base.
struct Harness : vantrel::testing::PictureHarness {
    Scratch scratch;

    // The clock counts milliseconds: 999'500 is 999.5 seconds, which a backup's name and its
    // created time show as 999. After one more second they show 1000, so fractions are cut, not
    // rounded.
    Harness() : PictureHarness(std::make_shared<runtime::ManualClock>(999'500)) {
        app->shell = std::make_shared<app::FakeShell>(scratch.path());
        register_backup_commands(table, testing::kQuickWork);
    }
};

TEST(BackupCommands, BackupListDelete) {
    Harness h;
    // Without a radio a backup is an error, while listing still works and gives an empty list.
    EXPECT_EQ(h.run("backup_now", Json::object()), "error: No radio connected");
    EXPECT_EQ(h.run("list_backups", Json::object()), "[]");

    h.connect(testing::node_42_picture());
    // Node 42 is 2a in hexadecimal, padded to eight digits in file names as 0000002a and shown in
    // the list as !0000002a.
    const fs::path folder = h.scratch / "backups";
    // This radio has no link, so it sends neither text it is asked for.
    const std::string left_out =
        R"(,"leftOut":"The radio didn't send its canned messages and its ringtone when asked, so )"
        R"(the backup leaves them out."})";
    // A null passphrase counts as none, so the file is plain YAML with no .age ending.
    EXPECT_EQ(h.run("backup_now", {{"passphrase", nullptr}}),
              R"({"path":")" + (folder / "0000002a-999.yaml").string() + "\"" + left_out);
    // The name holds only the node and the second, so the clock must move for the next backup to
    // get a name of its own.
    h.clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(h.run("backup_now", {{"passphrase", "pw"}}),
              R"({"path":")" + (folder / "0000002a-1000.yaml.age").string() + "\"" + left_out);
    EXPECT_EQ(h.run("backup_now", {{"passphrase", 5}}).rfind("error: invalid args `passphrase`", 0),
              0u);

    // The newer backup comes first. Sorting the names downwards as text would give the opposite,
    // since "999" sorts after "1000".
    EXPECT_EQ(
        h.run("list_backups", Json::object()),
        R"([{"path":")" + (folder / "0000002a-1000.yaml.age").string() +
            R"(","name":"0000002a-1000.yaml.age","node":"!0000002a","created":1000,"encrypted":true},)"
            R"({"path":")" +
            (folder / "0000002a-999.yaml").string() +
            R"(","name":"0000002a-999.yaml","node":"!0000002a","created":999,"encrypted":false}])");
    // The argument is a name inside the backups folder, not a path, so one that climbs out with
    // ".." is refused even though its last part names a real backup.
    EXPECT_EQ(h.run("delete_backup", {{"name", "../0000002a-999.yaml"}}), "error: Not a backup");
    EXPECT_EQ(h.run("delete_backup", {{"name", "0000002a-999.yaml"}}), "null");
    // Only the plain backup was listed with "encrypted":false, so the absence of that text shows
    // it is gone.
    EXPECT_EQ(h.run("list_backups", Json::object()).find("\"encrypted\":false"), std::string::npos);

    auto partial = testing::node_42_picture();
    // A backup needs the complete configuration and refuses this picture; export_config, tested
    // below, accepts one like it.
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
    // The refused export must not leave even an empty file behind.
    EXPECT_FALSE(fs::exists(plain));

    auto picture = testing::node_42_picture();
    picture.complete = false;  // the export takes whatever the picture holds
    h.connect(picture);
    // The expected text is built from the same picture with the same writer, so this test pins
    // what the command puts in the file, while the layout itself is pinned by the tests of the
    // writer.
    const auto yaml = write_configure_yaml(build_channel_set(picture, std::nullopt, std::nullopt));
    ASSERT_TRUE(yaml);
    EXPECT_EQ(h.run("export_config", {{"path", plain.string()}, {"format", "yaml"}}), "null");
    EXPECT_EQ(read_file(plain), *yaml);

    const fs::path sealed = h.scratch / "radio.bin";
    EXPECT_EQ(h.run("export_config",
                    {{"path", sealed.string()}, {"format", "binary"}, {"passphrase", "pw"}}),
              "null");
    const std::string file = read_file(sealed);
    // The file was read into a string, but age_decrypt takes bytes, so the string's storage is
    // viewed as such; file has to outlive the call. The decrypted bytes must then equal the
    // encoded profile exactly.
    auto opened =
        age_decrypt({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()}, "pw");
    ASSERT_TRUE(opened) << opened.message();
    EXPECT_EQ(Bytes(opened->begin(), opened->end()),
              proto::encode_device_profile(build_channel_set(picture, std::nullopt, std::nullopt)));

    const std::string missing = (h.scratch / "no/such/folder/x.yaml").string();
    // The command doesn't create folders on the way to the path; it reports the one that is
    // absent.
    EXPECT_EQ(h.run("export_config", {{"path", missing}, {"format", "yaml"}}),
              "error: Couldn't write " + missing + ": its folder doesn't exist");
    // The path is the user's: a NUL in it is refused, not cut; a name as long as a name may be
    // is written.
    const std::string nul = (h.scratch / "nul.txt").string() + std::string("\0.png", 5);
    // The explicit length 5 keeps the NUL and the ".png" after it in the string; built from a
    // plain C string it would end before the NUL. The reply shows that NUL as a backslash and a
    // zero.
    EXPECT_EQ(h.run("export_config", {{"path", nul}, {"format", "yaml"}}),
              "error: Couldn't replace " + (h.scratch / "nul.txt").string() +
                  "\\0.png: a file name can't hold a NUL character");
    // 245 letters and the five characters of ".yaml" make 250 bytes, near the 255 that Linux
    // commonly allows for a name. A temporary name made by adding a longer suffix to this one
    // would not fit.
    const fs::path longest = h.scratch / (std::string(245, 'n') + ".yaml");
    EXPECT_EQ(h.run("export_config", {{"path", longest.string()}, {"format", "yaml"}}), "null");
    EXPECT_EQ(read_file(longest), *yaml);
    // Removed so that the listing at the end has just the two named exports to find.
    fs::remove(longest);
    EXPECT_EQ(
        h.run("export_config", {{"path", plain.string()}}).rfind("error: invalid args `format`", 0),
        0u);
    // Only the two formats there are; anything else is refused before the radio is read.
    const std::pair<Json, std::string> formats[] = {
        {"Binary", "invalid value: string \"Binary\""},
        {"", "invalid value: string \"\""},
        {"yml", "invalid value: string \"yml\""},
        {7, "invalid type: integer `7`"},
    };
    // The whole message is compared, so these rows also pin how a wrong value is shown: a string
    // in quotes, a number in backquotes. Format names are case-sensitive, which is why "Binary"
    // fails.
    for (const auto& [format, shown] : formats)
        EXPECT_EQ(
            h.run("export_config", {{"path", (h.scratch / "other").string()}, {"format", format}}),
            "error: invalid args `format` for command `export_config`: " + shown +
                ", expected `yaml` or `binary`")
            << format;
    // Nothing but the two exports is in the folder: no temporary file is left.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(h.scratch.path()))
        names.push_back(e.path().filename());
    // A directory is listed in no promised order, so the names are sorted before comparing. A file
    // left by one of the refused exports, such as "other" or "nul.txt", would show up here too.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"radio.bin", "radio.yaml"}));
}

// The shared runtime's blocking pool, every thread of it held until the test lets go.
struct HeldBlockingPool {
    // This must equal the number of blocking threads in the shared runtime. With a smaller number
    // a thread stays free and can run the work the test means to hold back; with a larger one
    // holding never gets there and the constructor waits out its 60 seconds.
    static constexpr int kThreads = 4;
    // Guards holding and released, which the pool's threads and the test's thread both use.
    std::mutex mutex;
    std::condition_variable cv;
    // Counts the pool threads now inside the posted task. It rises to kThreads as they are taken
    // and falls back to 0 as they leave, so the constructor and release() wait on the same
    // counter.
    int holding = 0;
    bool released = false;

    // The posted tasks keep a pointer to this object, so it must stay at one address until they
    // have left. The constructor returns once the threads are counted in, which makes the pool
    // busy before the test starts its commands.
    HeldBlockingPool() {
        for (int i = 0; i < kThreads; ++i)
            runtime::shared_runtime().post_blocking([this] {
                std::unique_lock lock(mutex);
                ++holding;
                cv.notify_all();
                // Waiting gives up the mutex, so the other threads can enter and count themselves
                // while this one is held.
                cv.wait(lock, [&] { return released; });
                --holding;
                // Notifying under the lock means release() can't see the count reach 0 and return,
                // letting the object be destroyed, while this call still uses the condition
                // variable.
                cv.notify_all();
            });
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return holding == kThreads; });
    }
    // Can be called twice: the test calls it to let the work go on, and the destructor calls it
    // again, when holding is already 0 and the wait ends at once.
    void release() {
        std::unique_lock lock(mutex);
        released = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return holding == 0; });
    }
    // A failed ASSERT leaves the test early; releasing here frees the shared pool for the tests
    // that follow in the same process.
    ~HeldBlockingPool() { release(); }
};

// Key derivation (a second of CPU and 256 MiB at the real work factor) and the file's reading
// or writing go to the blocking pool: while it is held, four of each command at once leave the
// thread that runs the tasks free, so another command answers at once.
TEST(BackupCommands, KeyWorkAndFilesNeverHoldTheThreadThatRunsTheTasks) {
    Harness h;
    h.connect(testing::node_42_picture());
    // Another command on the same thread: it answers from its first step.
    h.table.async("quick", []() -> runtime::Task<Result<JsonText>> { co_return JsonText{"1"}; });
    const std::string sealed = (h.scratch / "sealed.yaml.age").string();
    // The file that read_backup opens is made before the pool is held, because this export itself
    // needs the pool to finish.
    ASSERT_EQ(h.run("export_config", {{"path", sealed}, {"format", "yaml"}, {"passphrase", "pw"}}),
              "null");
    struct Case {
        const char* command;
        Json args;
    };
    const Case cases[] = {
        {"backup_now", {{"passphrase", "pw"}}},
        {"export_config",
         {{"path", (h.scratch / "out.yaml.age").string()},
          {"format", "yaml"},
          {"passphrase", "pw"}}},
        {"read_backup", {{"path", sealed}, {"passphrase", "pw"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        h.clock->advance(std::chrono::seconds(1));  // a backup's name holds its second
        // Held before the commands begin; otherwise some of their work could already be running on
        // a pool thread.
        auto held = std::make_unique<HeldBlockingPool>();
        // Each entry is empty until its command replies, so has_value() tells whether an answer
        // has come.
        std::vector<std::shared_ptr<std::optional<std::string>>> slow;
        for (int i = 0; i < 4; ++i)
            slow.push_back(vantrel::testing::begin_command(h.table, h.app, c.command, c.args));
        // Queued after the four slow commands on the same thread, so a slow command that blocked
        // the thread would keep this one from answering.
        auto quick = vantrel::testing::begin_command(h.table, h.app, "quick", Json::object());
        // While the slow work waits in the other pool this io context can run out of handlers, and
        // would then stop. The guard keeps it alive, and restart() clears the stopped state an
        // earlier run may have left.
        auto guard = boost::asio::make_work_guard(h.io);
        h.io.restart();
        for (int turns = 0; !quick->has_value() && turns < 100'000; ++turns) h.io.run_one();
        ASSERT_EQ(quick->value_or("(no reply)"), "1");
        // No slow command may have answered yet; a reply here would mean its work was done
        // somewhere other than the held pool.
        for (const auto& s : slow) EXPECT_FALSE(s->has_value()) << s->value_or("");
        held->release();
        const auto all_answered = [&] {
            return std::all_of(slow.begin(), slow.end(),
                               [](const auto& s) { return s->has_value(); });
        };
        // The deadline uses real time, since the harness clock moves only when the test advances
        // it.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Waiting at most 100 ms per turn lets the loop look at the deadline again even when no
        // handler becomes ready.
        while (!all_answered() && std::chrono::steady_clock::now() < limit)
            h.io.run_one_for(std::chrono::milliseconds(100));
        for (const auto& s : slow)
            EXPECT_EQ(s->value_or("(no reply)").rfind("error", 0), std::string::npos)
                << s->value_or("");
        guard.reset();
        held.reset();
    }
}

TEST(BackupCommands, RestoreCommandLines) {
    struct Case {
        const char* path;
        std::optional<std::uint32_t> dest;
        std::vector<std::string> lines;
    };
    // Only the file's name is used, so the lines are meant to be run in its folder. A destination
    // is written as eight hex digits, so 7 becomes !00000007, and quoted because of the "!". A
    // name with a space is quoted as well, and a quote inside it closes the quoting, is escaped,
    // and opens it again. The byte 0xff is not valid UTF-8 and becomes U+FFFD. The .age ending is
    // matched in lower case only, so ".AGE" gets no decryption step, and a path ending in "/"
    // leaves an empty name.
    const Case cases[] = {
        {"/home/me/backups/a.yaml", std::nullopt, {"meshtastic --configure a.yaml"}},
        {"a.yaml.age",
         0x0a1b2c3d,
         {"age -d -o a.yaml a.yaml.age", "meshtastic --dest '!0a1b2c3d' --configure a.yaml"}},
        {"/x/my radio.yaml.age",
         7,
         {"age -d -o 'my radio.yaml' 'my radio.yaml.age'",
          "meshtastic --dest '!00000007' --configure 'my radio.yaml'"}},
        {"/x/a.yaml.AGE", std::nullopt, {"meshtastic --configure a.yaml.AGE"}},
        {"/x/it's\xff.bin", std::nullopt, {"meshtastic --configure 'it'\\''s\xEF\xBF\xBD.bin'"}},
        {"/x/", std::nullopt, {"meshtastic --configure ''"}},
    };
    for (const auto& c : cases) EXPECT_EQ(restore_cli_lines(c.path, c.dest), c.lines) << c.path;
}

TEST(BackupCommands, ReadBackupAnswers) {
    Harness h;
    // The link carries no LoRa settings, so the region among the expected changes can only come
    // from the file's config section.
    const std::string link =
        encode_channel_link(testing::node_42_picture().channels, std::nullopt, true);
    const std::string yaml =
        "# start of Meshtastic configure yaml\nowner: Base camp\nchannel_url: " + link +
        "\ncanned_messages: hi|there\nmodule_config:\n  mqtt:\n" +
        "    enabled: true\nconfig:\n  lora: {region: EU_868}\n";
    const fs::path plain = h.scratch / "b.yaml";
    testing::write_file(plain, yaml);
    // The same text is sealed, so the plain and encrypted files must give the same changes and
    // differ only in their command lines.
    auto sealed = age_encrypt({reinterpret_cast<const std::uint8_t*>(yaml.data()), yaml.size()},
                              "pw", testing::kQuickWork);
    ASSERT_TRUE(sealed);
    const fs::path encrypted = h.scratch / "b.yaml.age";
    testing::write_file(encrypted, std::string(sealed->begin(), sealed->end()));

    // No radio: everything is new, and the canned messages are kept.
    const std::string changes =
        R"([{"kind":"owner","field":"long_name","value":"Base camp"},)"
        R"({"kind":"channel","channel":{"index":0,"role":"PRIMARY","settings":{"name":"base"}}},)"
        R"({"kind":"configSection","section":"lora","value":{"region":"EU_868"}},)"
        R"({"kind":"moduleSection","section":"mqtt","value":{"enabled":true}},)"
        R"({"kind":"cannedMessages","value":"hi|there"}])";
    // The file puts module_config before config, yet lora is listed before mqtt: the reply's order
    // doesn't follow the file's.
    EXPECT_EQ(h.run("read_backup", {{"path", plain.string()}, {"passphrase", nullptr}}),
              R"({"owner":"Base camp","channels":1,"sections":["lora","mqtt"],"changes":)" +
                  changes + R"(,"cli":["meshtastic --configure b.yaml"]})");
    EXPECT_EQ(
        h.run("read_backup",
              {{"path", encrypted.string()}, {"passphrase", "pw"}, {"dest", 0x0a1b2c3d}}),
        R"({"owner":"Base camp","channels":1,"sections":["lora","mqtt"],"changes":)" + changes +
            R"(,"cli":["age -d -o b.yaml b.yaml.age","meshtastic --dest '!0a1b2c3d' --configure b.yaml"]})");
    // The file is recognised as encrypted without a passphrase, and the reply asks for one instead
    // of reporting bad YAML.
    EXPECT_EQ(h.run("read_backup", {{"path", encrypted.string()}}),
              "error: This backup is encrypted: enter its passphrase");
    EXPECT_EQ(h.run("read_backup", {{"path", (h.scratch / "none.yaml").string()}}),
              "error: Couldn't read the file: No such file or directory (" +
                  (h.scratch / "none.yaml").string() + ")");
    // A folder can't be read as a backup; only the start of the message is pinned.
    EXPECT_EQ(h.run("read_backup", {{"path", h.scratch.path().string()}})
                  .rfind("error: Couldn't read the file: ", 0),
              0u);
    EXPECT_EQ(h.run("read_backup", {{"path", plain.string()}, {"dest", "x"}})
                  .rfind("error: invalid args `dest`", 0),
              0u);
    EXPECT_EQ(h.run("read_backup", Json::object()).rfind("error: invalid args `path`", 0), 0u);

    // A backup of the connected radio itself, read against it: nothing to change, its fixed
    // position included.
    auto picture = testing::node_42_picture();
    // From here on the file is compared with this radio. The picture written to the file is the
    // one connected, so no difference may remain.
    h.connect(picture);
    const fs::path own = h.scratch / "own.yaml";
    testing::write_file(
        own, *write_configure_yaml(build_channel_set(picture, std::nullopt, std::nullopt)));
    EXPECT_EQ(h.run("read_backup", {{"path", own.string()}}),
              R"({"owner":"Base camp","channels":1,"sections":[],"changes":[],)"
              R"("cli":["meshtastic --configure own.yaml"]})");
}

}  // namespace
}  // namespace vantrel::backup
