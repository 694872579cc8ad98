/*
 * Checks the list of known boards from its keys up to the file on disk. The first tests work on
 * values in memory: a USB device becomes a key, a list becomes JSON text, and text is parsed back
 * or refused as a whole. The later ones go through store_known_board and load_known_boards on
 * paths inside a fresh temporary folder. A store reads the present file, changes one entry and
 * replaces the file, so these tests look at both the result and what is left behind after a
 * refusal.
 */
#include "discovery/known_boards.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "vault/temp_folder.h"

namespace vantrel::discovery {
namespace {

// Binary mode keeps line ends and odd bytes as they are, so the comparisons are byte for byte. A
// file that cannot be opened gives an empty string here, not an error.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(KnownBoards, BoardKeys) {
    using platform::UsbPosition;
    // A serial number gives vendor:serial, and the serial may itself hold ':' or '@'. Without one,
    // or with an empty one, the key falls back to vendor:product@bus-ports, where bus "1" and
    // ports {4, 2} give "1-4.2". Ids are four lower-case hex digits, so 0x0403 keeps its leading
    // zero.
    struct Case {
        platform::UsbDetails usb;
        std::string key;
    } cases[] = {
        {{0x239A, 0x8029, "AB12CD", {}, {}, UsbPosition{"1", {2}}}, "239a:AB12CD"},
        {{0x1A86, 0x7523, std::nullopt, {}, {}, UsbPosition{"1", {4, 2}}}, "1a86:7523@1-4.2"},
        {{0x1A86, 0x7523, "", {}, {}, UsbPosition{"3", {1}}}, "1a86:7523@3-1"},
        {{0x1A86, 0x7523, std::nullopt, {}, {}, std::nullopt}, "1a86:7523@"},
        {{0x0403, 0x6001, "a:b@c", {}, {}, {}}, "0403:a:b@c"},
    };
    for (const auto& c : cases) EXPECT_EQ(board_key(c.usb), c.key);
}

TEST(KnownBoards, FileText) {
    EXPECT_EQ(known_boards_text({}), "{}");
    // Given out of key order on purpose: the text below starts with "1a86" because '1' sorts
    // before '2'. The quotes in the model name check the escaping.
    const KnownBoards boards = {{"239a:AB12CD", {"RAK4631", "rak4631"}},
                                {"1a86:7523@", {"T_BEAM \"v1\"", "tbeam"}}};
    EXPECT_EQ(known_boards_text(boards),
              "{\n"
              "  \"1a86:7523@\": {\n"
              "    \"hwModel\": \"T_BEAM \\\"v1\\\"\",\n"
              "    \"pioEnv\": \"tbeam\"\n"
              "  },\n"
              "  \"239a:AB12CD\": {\n"
              "    \"hwModel\": \"RAK4631\",\n"
              "    \"pioEnv\": \"rak4631\"\n"
              "  }\n"
              "}");
    // What is written must parse back to an equal list, escaped quotes included.
    EXPECT_EQ(*parse_known_boards(known_boards_text(boards)), boards);
}

TEST(KnownBoards, ReadingTheFile) {
    const KnownBoards one = {{"k", {"H", "P"}}};
    // Accepted forms: a board is an object with its members in any order, or a two-item array of
    // model, then environment. Unknown members are skipped, white space around the text is
    // allowed, and when a board key comes twice the last one wins.
    struct Case {
        std::string_view text;
        KnownBoards boards;
    } good[] = {
        {"{}", {}},
        {R"( {"k": {"pioEnv": "P", "hwModel": "H", "extra": [1, {"x": null}]}} )", one},
        {R"({"k": ["H", "P"]})", one},
        {"\n\t{\"k\": [\"x\", \"y\"], \"k\": [\"H\", \"P\"]}\r\n", one},
        {R"({"a": ["H", "P"], "b": {"hwModel": "h", "pioEnv": "p"}})",
         {{"a", {"H", "P"}}, {"b", {"h", "p"}}}},
    };
    for (const auto& c : good) {
        auto got = parse_known_boards(c.text);
        ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().cause;
        EXPECT_EQ(*got, c.boards) << c.text;
    }
    using namespace std::string_view_literals;
    // One bad board refuses the whole list, as the "ok" case shows. A member repeated inside a
    // board is refused too, even an unknown one, unlike a repeated board key. The sv suffix
    // matters for the NUL cases: a plain literal would end at the NUL, and the first of them would
    // shrink to a valid list.
    const std::string_view damaged[] = {
        "[]",
        "null",
        "",
        R"({"k": ["H", "P"]} x)",
        R"({"k": ["H", "P"]}{})",
        // A byte-order mark, and text hidden after a NUL byte.
        "\xEF\xBB\xBF{\"k\": [\"H\", \"P\"]}",
        "{\"k\": [\"H\", \"P\"]}\0{\"lost\""sv,
        "{\"k\": [\"H\0\", \"P\"]}"sv,
        R"({"k": {"hwModel": "H"}})",
        R"({"k": {"hwModel": "H", "pioEnv": "P", "hwModel": "H"}})",
        R"({"k": {"hwModel": "H", "pioEnv": "P", "x": 1, "x": 2}})",
        R"({"k": {"hwModel": 1, "pioEnv": "P"}})",
        R"({"k": {"hwModel": {"a": "b"}, "pioEnv": "P"}})",
        R"({"k": ["H"]})",
        R"({"k": ["H", "P", "X"]})",
        R"({"k": ["H", 2]})",
        R"({"k": ["H", ["P"]]})",
        R"({"ok": ["H", "P"], "k": "H"})",
        R"({"k": ["H", "P"])",
        "{\"k\": [\"H\xff\", \"P\"]}",
    };
    for (const auto text : damaged) {
        auto got = parse_known_boards(text);
        ASSERT_FALSE(got.ok()) << text;
        EXPECT_EQ(got.message(), "The list of known boards is damaged.");
        EXPECT_FALSE(got.error().cause.empty());
    }
}

TEST(KnownBoards, DeeplyNestedIgnoredMemberIsRefused) {
    // The parser skips unknown members but must still limit their depth. It has to return an error
    // here and not use up the stack on 100000 open brackets.
    std::string deep(100000, '[');
    const std::string text = R"({"k": {"hwModel": "H", "pioEnv": "P", "x": )" + deep;
    EXPECT_FALSE(parse_known_boards(text).ok());
}

TEST(KnownBoards, StoreReadsChangesAndReplacesTheFile) {
    vault::testing::TempFolder tmp;
    // Nothing in this test creates data/vantrel, so the first store succeeds only if the missing
    // folders are made along the way.
    const auto path = *known_boards_path(tmp.path() / "data" / "vantrel");
    EXPECT_EQ(path.filename(), "known-boards.json");
    EXPECT_FALSE(known_boards_path(std::nullopt));

    ASSERT_TRUE(store_known_board(path, "239a:AB12CD", {"RAK4631", "rak4631"}));
    // A hand edit in array form survives and comes back as an object.
    { std::ofstream(path) << R"({"239a:AB12CD": ["RAK4631", "rak4631"], "x": ["A", "a"]})"; }
    // Same key as the first store: the value is replaced and no second entry appears, while "x" is
    // carried over from the file.
    ASSERT_TRUE(store_known_board(path, "239a:AB12CD", {"TRACKER_T1000_E", "t1000-e"}));
    EXPECT_EQ(read_text(path),
              "{\n  \"239a:AB12CD\": {\n    \"hwModel\": \"TRACKER_T1000_E\",\n    \"pioEnv\": "
              "\"t1000-e\"\n  },\n  \"x\": {\n    \"hwModel\": \"A\",\n    \"pioEnv\": \"a\"\n  "
              "}\n}");
    // No temporary file may stay beside the list after a successful store.
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

    EXPECT_TRUE(load_known_boards(tmp.path() / "absent.json").empty());
    EXPECT_TRUE(load_known_boards(std::nullopt).empty());
}

// A file that is there but did not read (damaged, too large, no file at all) loads as empty
// and is never written over: the boards in it are not lost to the next store.
TEST(KnownBoards, AFileThatDidNotReadIsLeftAsItIs) {
    vault::testing::TempFolder tmp;
    const auto path = tmp.path() / "known-boards.json";
    // Valid on its own, so each case below fails for one reason only: the three bytes in front, or
    // the padding that takes the size past the limit. Trailing blanks alone would be accepted.
    const std::string boards = R"({"239a:AB12CD": ["RAK4631", "rak4631"]})";
    struct Case {
        std::string name;
        std::string text;
        std::string message;
    } cases[] = {
        {"damaged", "\xEF\xBB\xBF" + boards, "The list of known boards is damaged."},
        {"too large", boards + std::string(kMaxKnownBoardsBytes, ' '),
         "The list of known boards is larger than 4 MiB and was not read."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        { std::ofstream(path, std::ios::binary) << c.text; }
        EXPECT_TRUE(load_known_boards(path).empty());
        // The refusal repeats the reason the read failed and adds what was done about it, hence
        // the joined message below.
        const Status stored = store_known_board(path, "k", {"H", "P"});
        ASSERT_FALSE(stored.ok());
        EXPECT_EQ(stored.message(), c.message + " It is left as it is; the board is not saved.");
        EXPECT_EQ(read_text(path), c.text);
    }
    // A folder where the file should be cannot be read either.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    const Status stored = store_known_board(path, "k", {"H", "P"});
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.message(),
              "The list of known boards could not be read. It is left as it is; the board is "
              "not saved.");
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST(KnownBoards, ConcurrentStoresKeepEveryEntry) {
    vault::testing::TempFolder tmp;
    const auto path = tmp.path() / "known-boards.json";
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // Appended rather than `"k" + std::to_string(...)`, which g++ 12 at -O3 takes
                // for an overflowing copy (-Wstringop-overflow, a false positive).
                std::string key = "k";
                // Each thread has its own range of ten, so no keys collide: thread 0 stores k0 to
                // k4, thread 7 stores k70 to k74.
                key += std::to_string(t * 10 + i);
                (void)store_known_board(path, key, {"H", "P"});
            }
        });
    }
    for (auto& th : threads) th.join();
    // 8 threads times 5 keys. If two stores read the same old file, the later write would drop the
    // other's entry and the count would fall below 40; a failed store, whose result is ignored
    // above, would show here as well.
    EXPECT_EQ(load_known_boards(path).size(), 40u);
}

TEST(KnownBoards, UnwritableFolderFailsAndKeepsNothingHalfWritten) {
    vault::testing::TempFolder tmp;
    // A regular file stands where the parent folder would have to be, so the store can neither
    // create the folder nor write into it.
    const auto file = tmp.path() / "plain";
    { std::ofstream(file) << "x"; }
    EXPECT_FALSE(store_known_board(file / "known-boards.json", "k", {"H", "P"}));
    EXPECT_EQ(read_text(file), "x");
}

}  // namespace
}  // namespace vantrel::discovery
