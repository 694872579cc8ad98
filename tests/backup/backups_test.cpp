/*
 * Runs the backup functions against scratch folders and checks the names, contents and permission
 * bits they leave on disk. The expected text comes from passing the same node picture through
 * build_channel_set and write_configure_yaml, so a plain backup must equal that text and an
 * encrypted one must decrypt to it. The export checks follow the same path but compare bytes in
 * memory. One test changes the file size limit and a signal handler for the whole process, and
 * puts both back before checking its results.
 */
#include "backup/backups.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "backup/age.h"
#include "backup/configure_yaml.h"
#include "backup/device_profile.h"
#include "backup/picture.h"
#include "backup/tools.h"
#include "support/bytes.h"

namespace vantrel::backup {
namespace {

namespace fs = std::filesystem;
using testing::node_42_picture;
using testing::read_file;
using testing::Scratch;
using testing::write_file;

// The mask drops the file type bits and keeps the permission, set-id and sticky bits, so results
// compare directly with values such as 0600. If stat fails, the test is marked failed and the
// zeroed struct yields 0.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Directory order is unspecified, so the names are sorted to allow comparison with a fixed list.
// The error code overload makes a missing folder give an empty list instead of an exception.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

using vantrel::testing::bytes_of;

// The node number becomes eight lower-case hex digits, so 42 is 0000002a, and the creation time
// follows in decimal. Without a node number the prefix is "radio".
TEST(Backups, FileNames) {
    EXPECT_EQ(backup_file_name(42, 999, false), "0000002a-999.yaml");
    EXPECT_EQ(backup_file_name(42, 999, true), "0000002a-999.yaml.age");
    EXPECT_EQ(backup_file_name(0xdeadbeef, 0, false), "deadbeef-0.yaml");
    EXPECT_EQ(backup_file_name(std::nullopt, 7, false), "radio-7.yaml");
}

// The name alone decides the result: no file exists behind these paths. The text before the dash
// becomes the node with "!" in front, even when it is empty, and the digits end at the first dot
// or at the end of the name. A leading plus is accepted if digits follow. The largest accepted
// time is 2^64 - 1; one more is refused rather than wrapped.
TEST(Backups, ParsesEntryNames) {
    struct Case {
        const char* name;
        const char* node;  // nullptr: left out
        std::uint64_t created;
        bool encrypted;
    };
    const Case cases[] = {
        {"0000002a-999.yaml.age", "!0000002a", 999, true},
        {"radio-5.yaml", "!radio", 5, false},
        {"-7.yaml", "!", 7, false},
        {"x-+9", "!x", 9, false},
        {"x-3.txt", "!x", 3, false},
        {"x-18446744073709551615.yaml", "!x", 18446744073709551615u, false},
        {"x-18446744073709551616.yaml", nullptr, 0, false},
        {"x-1-2.yaml", nullptr, 0, false},
        {"x-.yaml", nullptr, 0, false},
        {"x-+.yaml", nullptr, 0, false},
        {"x- 1.yaml", nullptr, 0, false},
        {"notes.txt", nullptr, 0, false},
    };
    for (const auto& c : cases) {
        auto entry = parse_backup_entry(fs::path("/b") / c.name);
        if (!c.node) {
            EXPECT_FALSE(entry) << c.name;
            continue;
        }
        // This has to stop the test on failure, because the next check dereferences the entry.
        ASSERT_TRUE(entry) << c.name;
        EXPECT_EQ(*entry, (BackupEntry{std::string("/b/") + c.name, c.name, c.node, c.created,
                                       c.encrypted}));
    }
}

TEST(Backups, WritesPlainAndEncryptedPrivateFiles) {
    Scratch scratch;
    const fs::path folder = scratch / "data/vantrel/backups";
    const auto picture = node_42_picture();
    const auto expected =
        write_configure_yaml(build_channel_set(picture, std::nullopt, std::nullopt));
    ASSERT_TRUE(expected);
    EXPECT_NE(expected->find("owner: Base camp\n"), std::string::npos) << *expected;

    // No password and an empty password both mean a plain file. The second pass uses the same
    // time, so it also shows that an existing backup of that name is replaced.
    for (const std::optional<std::string>& none :
         {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        auto path = write_settings_backup(folder, picture, std::nullopt, std::nullopt, none, 999);
        ASSERT_TRUE(path) << path.message();
        EXPECT_EQ(*path, folder / "0000002a-999.yaml");
        EXPECT_EQ(read_file(*path), *expected);
        EXPECT_EQ(mode_of(*path), 0600u);
    }
    // Both the backup folder and the parents created on the way to it must be closed to other
    // users.
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(scratch / "data"), 0700u);

    auto sealed = write_settings_backup(folder, picture, std::nullopt, std::nullopt,
                                        std::string("s3cret"), 1000, testing::kQuickWork);
    ASSERT_TRUE(sealed) << sealed.message();
    EXPECT_EQ(*sealed, folder / "0000002a-1000.yaml.age");
    EXPECT_EQ(mode_of(*sealed), 0600u);
    // Written at the factor asked for, and opened at the one the file names.
    EXPECT_NE(read_file(*sealed).find(" 10\n"), std::string::npos);
    auto opened = age_decrypt(bytes_of(read_file(*sealed)), "s3cret");
    ASSERT_TRUE(opened) << opened.message();
    EXPECT_EQ(std::string(opened->begin(), opened->end()), *expected);
    // The order is by character, not by time: "1000" sorts before "999" because '1' is less than
    // '9'.
    EXPECT_EQ(names_in(folder),
              (std::vector<std::string>{"0000002a-1000.yaml.age", "0000002a-999.yaml"}));

    // The node number in the file name comes from my_info, so clearing it gives the "radio"
    // prefix.
    auto anonymous = picture;
    anonymous.my_info.reset();
    auto path =
        write_settings_backup(folder, anonymous, std::nullopt, std::nullopt, std::nullopt, 5);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->filename(), "radio-5.yaml");
}

TEST(Backups, WritesNothingWithoutAFullPictureOrAFolder) {
    Scratch scratch;
    const fs::path folder = scratch / "backups";
    // An incomplete picture is refused before the folder is created, which the check for a missing
    // folder relies on.
    auto partial = node_42_picture();
    partial.complete = false;
    EXPECT_EQ(write_settings_backup(folder, partial, std::nullopt, std::nullopt, std::nullopt, 1)
                  .message(),
              "the radio didn't send its full configuration");
    EXPECT_FALSE(fs::exists(folder));
    // No per-user folder: nothing goes to a shared temporary folder instead.
    EXPECT_FALSE(write_settings_backup(std::nullopt, node_42_picture(), std::nullopt, std::nullopt,
                                       std::nullopt, 1));
    auto bad = node_42_picture();
    // The byte 0xff can't occur in valid UTF-8, so the YAML writer has to fail, and that message
    // must reach the caller.
    bad.nodes[42].user->long_name = "bad \xff name";
    EXPECT_EQ(
        write_settings_backup(folder, bad, std::nullopt, std::nullopt, std::nullopt, 1).message(),
        "The settings hold text that isn't valid UTF-8, so they can't be written as YAML");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{});
}

// A write that fails half-way (the file size limit stops it) or at the rename (a folder is in
// the way) leaves neither a partial backup nor the temporary file, and keeps what was there.
TEST(Backups, AFailedWriteLeavesNothingBehind) {
    Scratch scratch;
    const fs::path folder = scratch.path();
    write_file(folder / "0000002a-2.yaml", "older backup");
    // A directory already holds the name that time 3 produces, and a file can't be renamed over a
    // directory.
    fs::create_directory(folder / "0000002a-3.yaml");
    auto blocked = write_settings_backup(folder, node_42_picture(), std::nullopt, std::nullopt,
                                         std::nullopt, 3);
    EXPECT_FALSE(blocked);

    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the code under test can report.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays as it was, so the old soft limit can be
    // restored without privileges.
    struct rlimit small = old;
    // Sixteen bytes is less than any backup of this picture needs: the owner line alone takes 17
    // with its newline.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto cut = write_settings_backup(folder, node_42_picture(), std::nullopt, std::nullopt,
                                     std::nullopt, 2);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    // Checked only after the limit is restored, since it would also apply to test output going to
    // a file.
    EXPECT_FALSE(cut);
    EXPECT_EQ(read_file(folder / "0000002a-2.yaml"), "older backup");
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"0000002a-2.yaml", "0000002a-3.yaml"}));
}

TEST(Backups, ListsNewestFirstAndDeletes) {
    Scratch scratch;
    const fs::path folder = scratch.path();
    // Every file holds just "x", so listing depends on names and not on contents. The last three
    // names don't parse as backups and are left out.
    for (const char* name :
         {"a-10.yaml", "b-30.yaml.age", "c-20.yaml", "notes.txt", "x-1-2.yaml", ".hidden"})
        write_file(folder / name, "x");
    std::vector<std::string> names;
    for (const auto& e : list_backups(folder)) names.push_back(e.name);
    // Sorted by the time in the name, 30, 20, 10, which differs from alphabetical order.
    EXPECT_EQ(names, (std::vector<std::string>{"b-30.yaml.age", "c-20.yaml", "a-10.yaml"}));

    // Quotes inside strings must be escaped, while the time stays a bare number and the flag a
    // bare boolean.
    EXPECT_EQ(
        backup_entries_json({BackupEntry{"/b/\"q\"-3", "\"q\"-3", "!\"q\"", 3, true}}),
        R"([{"path":"/b/\"q\"-3","name":"\"q\"-3","node":"!\"q\"","created":3,"encrypted":true}])");
    EXPECT_EQ(backup_entries_json({}), "[]");
    EXPECT_TRUE(list_backups(folder / "missing").empty());
    EXPECT_TRUE(list_backups(std::nullopt).empty());

    // Parent steps, both kinds of slash, a drive prefix and a leading dot are refused by name,
    // whether or not such a file exists.
    for (const char* refused : {"../x", "a\\b", "C:x", ".hidden", "sub/a-10.yaml"})
        EXPECT_EQ(delete_backup(folder, refused).message(), "Not a backup") << refused;
    EXPECT_TRUE(fs::exists(folder / ".hidden"));
    // A NUL would cut the name to another backup's.
    EXPECT_EQ(delete_backup(folder, std::string("a-10.yaml\0x", 11)).message(), "Not a backup");
    EXPECT_TRUE(fs::exists(folder / "a-10.yaml"));
    ASSERT_TRUE(delete_backup(folder, "c-20.yaml"));
    EXPECT_FALSE(fs::exists(folder / "c-20.yaml"));
    // A well-formed name with no file behind it fails with a different message from a refused
    // name.
    auto gone = delete_backup(folder, "c-20.yaml");
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.message().find("doesn't exist"), std::string::npos) << gone.message();
    // The empty name is the folder itself, which is never removed.
    EXPECT_FALSE(delete_backup(folder, ""));
    EXPECT_TRUE(fs::exists(folder / "a-10.yaml"));
}

// The binary export of an empty picture, byte for byte: field 3 (the link without channels),
// fields 4 and 5 present and empty, field 10 false; a licensed owner ends in 50 01.
TEST(Export, BinaryBytes) {
    auto to_hex = [](const Bytes& b) {
        std::string out;
        // Two hex digits, a space and the terminating NUL fill the buffer exactly.
        char buf[4];
        for (auto v : b) {
            std::snprintf(buf, sizeof buf, "%02X ", v);
            out += buf;
        }
        return out;
    };
    const std::string link = "https://meshtastic.org/e/#";
    std::string link_hex;
    for (unsigned char c : link) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02X ", c);
        link_hex += buf;
    }
    auto empty = export_bytes(build_channel_set({}, std::nullopt, std::nullopt),
                              ExportFormat::binary, std::nullopt);
    ASSERT_TRUE(empty);
    // A protobuf tag is the field number times 8 plus the wire type: field 3 with type 2 is 1A,
    // and field 10 with type 0 is 50. The second 1A is the length of the link, 26 bytes.
    EXPECT_EQ(to_hex(*empty), "1A 1A " + link_hex + "22 00 2A 00 50 00 ");

    auto picture = node_42_picture();
    picture.nodes[42].user->is_licensed = true;
    const auto profile = build_channel_set(picture, std::string("Hi|Bye"), std::string(""));
    auto binary = export_bytes(profile, ExportFormat::binary, std::nullopt);
    ASSERT_TRUE(binary);
    // Each byte prints as three characters, so the last six are the final two bytes.
    EXPECT_EQ(to_hex(*binary).substr(to_hex(*binary).size() - 6), "50 01 ");
    auto back = proto::decode_device_profile(*binary);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, profile);
    EXPECT_EQ(profile.canned_messages, "Hi|Bye");
    // An empty ringtone is stored as absent, unlike the canned messages, which keep their text.
    EXPECT_FALSE(profile.ringtone);
    EXPECT_EQ(profile.fixed_position, picture.nodes[42].position);

    auto sealed =
        export_bytes(profile, ExportFormat::binary, std::string("pw"), testing::kQuickWork);
    ASSERT_TRUE(sealed);
    // Encryption wraps the finished export, so opening it must give back the same bytes as the
    // plain one.
    auto opened = age_decrypt(*sealed, "pw");
    ASSERT_TRUE(opened);
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), *binary);

    const auto yaml = write_configure_yaml(profile);
    // As with backups, an empty password leaves the export unencrypted.
    auto text = export_bytes(profile, ExportFormat::yaml, std::string(""));
    ASSERT_TRUE(text);
    EXPECT_EQ(std::string(text->begin(), text->end()), *yaml);
    // The formats by name; any other name is none.
    EXPECT_EQ(parse_export_format("yaml"), ExportFormat::yaml);
    EXPECT_EQ(parse_export_format("binary"), ExportFormat::binary);
    // Matching is exact, including case.
    for (const char* other : {"Binary", "", "yml"})
        EXPECT_EQ(parse_export_format(other), std::nullopt) << other;
}

}  // namespace
}  // namespace vantrel::backup
