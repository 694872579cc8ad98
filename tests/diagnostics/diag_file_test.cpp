// The diagnostic file's text: the writer's exact bytes, the strict reader's texts and positions,
// and reading back what was written.
#include "diagnostics/diag_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace vantrel::diagnostics {
namespace {

// Gives the one fully populated File that both the byte comparison and the round trip use, so
// changing a value here means changing kFullText too. The texts must also stay within the reader's
// bounds, such as 11 bytes for a channel name and 39 for the radio's, or RoundTrip would be
// refused.
File full_file() {
    File f;
    f.format = "vantrel-diagnostics";
    f.version = 1;
    f.created = 1'700'000'000'000;
    f.since = 1'699'913'600'000;
    // These values are positional, and several neighbours are strings, so two swapped ones would
    // still compile. The order here is the key order in kFullText, where 0xA1 appears as 161. The
    // name mixes quotes, which must be escaped, with Cyrillic and an emoji, which are written as
    // they are.
    f.radio = RadioPart{0xA1,
                        "Alice \"A\" Ёж 🙂",
                        "2.7.11.ee68575",
                        "RAK4631",
                        "CLIENT",
                        "EU_868",
                        "LONG_FAST",
                        0,
                        12.5f,
                        3,
                        true,
                        "ALL",
                        false,
                        "oaGhoQ==",
                        82};
    f.channels = {{0, "", "PRIMARY", "default 1"}, {1, "Team", "SECONDARY", "66687aad"}};
    // -7.25 has an exact binary form, so the written text and the value read back can be compared
    // without a tolerance.
    f.about = AboutPart{0xB2, "Bob", "srKysg==", 1'699'999'000'000, 2, -7.25, true, false};
    // The second entry has no code, which is written as an explicit null and not left out, so each
    // record carries the same keys.
    f.sent = {{103, 1'699'999'500'000, true, "failed", "NO_ROUTE"},
              {101, 1'699'999'400'000, false, "confirmed", std::nullopt}};
    // The three entries separate cases that are easy to mix up: a negative time, absent snr and
    // hops written as null, and a hop count of 0, which must stay 0 and not turn into null. The
    // 1e-7f must come out in the shortest form that restores the float, not as the digits of its
    // widened double.
    f.received = {{201, 1'699'999'450'000, false, 5.0f, 1},
                  {202, -1, true, std::nullopt, std::nullopt},
                  {203, 0, false, 1e-7f, 0}};
    // A listening span has no key names: it is written as a bare two-element array, start first.
    f.listening = {{1'699'990'000'000, 1'699'999'900'000}};
    // A braced json list whose elements are all pairs starting with a string becomes an object.
    // Its keys are stored sorted, so "id" comes first here but "commands" leads in the written
    // text.
    f.checks = {nlohmann::json{{"id", "hops"},
                               {"level", "ok"},
                               {"title", "Hop limit 3"},
                               {"detail", "Up to\tthat."},
                               {"fix", nullptr},
                               {"fixLabel", nullptr},
                               {"commands", nlohmann::json::array()},
                               {"link", nullptr}}};
    return f;
}

// In a raw string a backslash stands for itself, so \" and \t below are JSON escapes of two
// characters each, although full_file holds a plain quote and a real tab. The records keep their
// declared key order, whereas the entry under checks is sorted by key. Nothing follows the last
// brace, not even a newline.
const char kFullText[] = R"({
  "format": "vantrel-diagnostics",
  "version": 1,
  "created": 1700000000000,
  "since": 1699913600000,
  "radio": {
    "num": 161,
    "name": "Alice \"A\" Ёж 🙂",
    "firmware": "2.7.11.ee68575",
    "hwModel": "RAK4631",
    "role": "CLIENT",
    "region": "EU_868",
    "preset": "LONG_FAST",
    "channelNum": 0,
    "frequencyOffset": 12.5,
    "hopLimit": 3,
    "txEnabled": true,
    "rebroadcast": "ALL",
    "licensed": false,
    "publicKey": "oaGhoQ==",
    "nodeCount": 82
  },
  "channels": [
    {
      "index": 0,
      "name": "",
      "role": "PRIMARY",
      "keyId": "default 1"
    },
    {
      "index": 1,
      "name": "Team",
      "role": "SECONDARY",
      "keyId": "66687aad"
    }
  ],
  "about": {
    "num": 178,
    "name": "Bob",
    "keyIHave": "srKysg==",
    "lastHeard": 1699999000000,
    "hopsAway": 2,
    "snr": -7.25,
    "favorite": true,
    "keyChanged": false
  },
  "sent": [
    {
      "packetId": 103,
      "time": 1699999500000,
      "pki": true,
      "outcome": "failed",
      "code": "NO_ROUTE"
    },
    {
      "packetId": 101,
      "time": 1699999400000,
      "pki": false,
      "outcome": "confirmed",
      "code": null
    }
  ],
  "received": [
    {
      "packetId": 201,
      "time": 1699999450000,
      "pki": false,
      "snr": 5.0,
      "hops": 1
    },
    {
      "packetId": 202,
      "time": -1,
      "pki": true,
      "snr": null,
      "hops": null
    },
    {
      "packetId": 203,
      "time": 0,
      "pki": false,
      "snr": 1e-7,
      "hops": 0
    }
  ],
  "listening": [
    [
      1699990000000,
      1699999900000
    ]
  ],
  "checks": [
    {
      "commands": [],
      "detail": "Up to\tthat.",
      "fix": null,
      "fixLabel": null,
      "id": "hops",
      "level": "ok",
      "link": null,
      "title": "Hop limit 3"
    }
  ]
})";

TEST(DiagFileText, WriterBytes) {
    EXPECT_EQ(diag_file_to_json(full_file()), kFullText);
}

// Starts from a default File to cover what full_file has no room for: empty lists written as []
// without a line break, an absent about part as null, and the zero and empty defaults of the
// header.
TEST(DiagFileText, EmptyPartsStayOnTheirLine) {
    File f;
    // JSON has no way to write infinity, so the writer puts null in its place.
    f.radio.frequencyOffset = std::numeric_limits<float>::infinity();
    f.radio.publicKey = "a\x01z";
    const std::string text = diag_file_to_json(f);
    // rfind with position 0 can match only at the very start, so this checks a prefix without
    // searching the whole text.
    EXPECT_EQ(text.rfind("{\n  \"format\": \"\",\n  \"version\": 0,\n  \"created\": 0,\n", 0), 0u);
    EXPECT_NE(text.find("\n    \"frequencyOffset\": null,\n"), std::string::npos);
    EXPECT_NE(text.find("\n    \"publicKey\": \"a\\u0001z\",\n"), std::string::npos);
    EXPECT_NE(
        text.find("\n  \"channels\": [],\n  \"about\": null,\n  \"sent\": [],\n  \"received\": "
                  "[],\n  \"listening\": [],\n  \"checks\": []\n}"),
        std::string::npos);
    // The search above would also match in the middle of a longer text, so this line makes sure
    // that no newline follows the closing brace.
    EXPECT_EQ(text.back(), '}');
}

TEST(DiagFileText, RoundTrip) {
    const File f = full_file();
    auto back = diag_file_from_json(diag_file_to_json(f));
    ASSERT_TRUE(back.ok()) << back.message();
    // Compares whole Files, which works only because full_file holds no NaN: a NaN never equals
    // itself. That case is tested separately with isnan.
    EXPECT_EQ(*back, f);
}

TEST(DiagFileText, NullFrequencyOffsetReadsAsNaN) {
    File f;
    // The writer turns a NaN into null and the reader turns null back into NaN. Infinity is
    // written as null too, so it doesn't survive a round trip as infinity.
    f.radio.frequencyOffset = std::nanf("");
    auto back = diag_file_from_json(diag_file_to_json(f));
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_TRUE(std::isnan(back->radio.frequencyOffset));
    // Numbers beyond a float's range are infinite, not undefined.
    auto wide = diag_file_from_json(
        R"({"radio":{"frequencyOffset":-1e300},"received":[[1,2,false,1e39]]})");
    // -1e300 and 1e39 fit a double but not a float, whose largest finite value is about 3.4e38, so
    // they become infinite. 1e999 is beyond even a double and is refused in the table of malformed
    // texts. The received record is given as an array of four values, which leaves out the
    // trailing hops.
    ASSERT_TRUE(wide.ok()) << wide.message();
    EXPECT_EQ(wide->radio.frequencyOffset, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(wide->received.at(0).snr, std::numeric_limits<float>::infinity());
}

TEST(DiagFileText, LenientShapes) {
    // Defaults for what is missing, unknown and miscapitalised keys skipped, records as arrays.
    auto empty = diag_file_from_json(" {} ");
    ASSERT_TRUE(empty.ok());
    // Missing keys are no error: a bare object, even with spaces around it, gives the same File as
    // default construction.
    EXPECT_EQ(*empty, File{});

    auto f = diag_file_from_json(
        R"({"note":{"a":[1,{"b":null}]},"Format":"x","radio":["n",1],"about":null,)"
        R"("checks":[5,"t",null,{"z":1,"z":2}]})");
    ASSERT_FALSE(f.ok());  // "n" is no u32: the array form takes values in key order
    EXPECT_EQ(f.message(), "invalid type: string \"n\", expected u32 at line 1 column 54");

    // The fourth value lands on hwModel, which expects a string. The error for a map points at its
    // opening brace, column 68, while the one above for the string "n" points at its closing
    // quote, column 54.
    f = diag_file_from_json(
        R"({"note":{"a":[1,{"b":null}]},"Format":"x","radio":[7,"Seven","2.5",{"x":1}],)"
        R"("about":null,"checks":[5,"t",null,{"z":1,"z":2}],"radio2":[]})");
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.message(), "invalid type: map, expected a string at line 1 column 68");

    f = diag_file_from_json(
        R"({"note":{"a":[1,{"b":null}]},"Format":"x","radio":[7,"Seven","2.5"],)"
        R"("about":null,"checks":[5,"t",null,{"z":1,"z":2}],"radio2":[]})");
    ASSERT_TRUE(f.ok()) << f.message();
    // Keys are matched by exact case, so "Format" counts as unknown and the format keeps its
    // default.
    EXPECT_EQ(f->format, "");
    EXPECT_EQ(f->radio.num, 7u);
    EXPECT_EQ(f->radio.name, "Seven");
    EXPECT_EQ(f->radio.firmware, "2.5");
    // The radio array stops after three values, and the fields behind them keep their defaults, as
    // missing keys do.
    EXPECT_EQ(f->radio.hopLimit, 0u);
    EXPECT_FALSE(f->about);
    // A repeated key inside a check is allowed and the last value wins, leaving z as 2. A repeated
    // key of a record itself is an error, as the `sent` and `name` rows of the table show.
    EXPECT_EQ(f->checks, (std::vector<nlohmann::json>{5, "t", nullptr, {{"z", 2}}}));
}

struct Malformed {
    std::string text;
    std::string error;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Malformed. The cut at 60 bytes keeps the printed parameter short for rows with a million
// brackets.
void PrintTo(const Malformed& m, std::ostream* os) {
    *os << m.text.substr(0, 60);
}

class DiagFileMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(DiagFileMalformed, GivesItsTextAndPlace) {
    auto got = diag_file_from_json(GetParam().text);
    ASSERT_FALSE(got.ok()) << GetParam().text;
    EXPECT_EQ(got.message(), GetParam().error) << GetParam().text;
}

// The arguments run in the opposite order to the std::string constructor's. A char and a count
// convert to each other silently, so a swapped call would compile and build the wrong text.
std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

// Integers fail in two ways. One that fits 64 bits but not its field is an invalid value:
// 4294967296 for a u32, or 9223372036854775808 for an i64. One past 64 bits, 18446744073709551616,
// is read as floating point and so is an invalid type. Arrays standing for records may be short
// but not long, so a sixteenth radio value is refused, whereas a listening span needs exactly two
// values.
INSTANTIATE_TEST_SUITE_P(
    Table, DiagFileMalformed,
    ::testing::Values(
        Malformed{"", "EOF while parsing a value at line 1 column 0"},
        Malformed{" \n", "EOF while parsing a value at line 2 column 0"},
        Malformed{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        Malformed{"{} x", "trailing characters at line 1 column 4"},
        Malformed{"5", "invalid type: integer `5`, expected struct File at line 1 column 1"},
        Malformed{"\"x\"", "invalid type: string \"x\", expected struct File at line 1 column 3"},
        Malformed{R"({"radio":null})",
                  "invalid type: null, expected struct RadioPart at line 1 column 13"},
        Malformed{R"({"about":true})",
                  "invalid type: boolean `true`, expected struct AboutPart at line 1 column 13"},
        Malformed{R"({"sent":[],"sent":[]})", "duplicate field `sent` at line 1 column 17"},
        Malformed{R"({"radio":{"name":"a","name":"b"}})",
                  "duplicate field `name` at line 1 column 27"},
        Malformed{R"({"version":1.0})",
                  "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
        Malformed{"{\n  \"version\": 2e0\n}",
                  "invalid type: floating point `2.0`, expected u32 at line 2 column 16"},
        Malformed{R"({"radio":{"hopLimit":-1}})",
                  "invalid value: integer `-1`, expected u32 at line 1 column 23"},
        Malformed{R"({"version":4294967296})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        Malformed{R"({"radio":{"nodeCount":18446744073709551616}})",
                  "invalid type: floating point `1.8446744073709552e+19`, expected usize at line 1 "
                  "column 42"},
        Malformed{R"({"created":9223372036854775808})",
                  "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 30"},
        Malformed{R"({"format":5})",
                  "invalid type: integer `5`, expected a string at line 1 column 11"},
        Malformed{R"({"radio":{"txEnabled":"yes"}})",
                  "invalid type: string \"yes\", expected a boolean at line 1 column 27"},
        Malformed{R"({"radio":{"frequencyOffset":"1"}})",
                  "invalid type: string \"1\", expected f32 at line 1 column 31"},
        Malformed{R"({"about":{"snr":[]}})",
                  "invalid type: sequence, expected f64 at line 1 column 17"},
        Malformed{R"({"channels":{}})",
                  "invalid type: map, expected a sequence at line 1 column 13"},
        Malformed{R"({"listening":[[1,2,3]]})", "trailing characters at line 1 column 20"},
        Malformed{R"({"listening":[[1]]})",
                  "invalid length 1, expected a tuple of size 2 at line 1 column 17"},
        Malformed{R"({"listening":[5]})",
                  "invalid type: integer `5`, expected a tuple of size 2 at line 1 column 15"},
        Malformed{R"({"listening":[[1,2],]})", "trailing comma at line 1 column 21"},
        Malformed{R"({"sent":[["a"]]})",
                  "invalid type: string \"a\", expected u32 at line 1 column 13"},
        Malformed{R"({"radio":[1,"","","","","","",0,0,0,false,"",false,"",0,9]})",
                  "trailing characters at line 1 column 57"},
        Malformed{R"({"format":"a\qb"})", "invalid escape at line 1 column 14"},
        Malformed{R"({"format":"\ud800"})", "unexpected end of hex escape at line 1 column 18"},
        Malformed{R"({"format":"\udc00x"})",
                  "lone leading surrogate in hex escape at line 1 column 17"},
        Malformed{"{\"format\":\"a\x01\"}",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                  "column 13"},
        Malformed{"{\"format\":\"a\xFF\"}", "invalid unicode code point at line 1 column 13"},
        Malformed{R"({"format":"abc)", "EOF while parsing a string at line 1 column 14"},
        Malformed{R"({"format" 1})", "expected `:` at line 1 column 11"},
        Malformed{R"({"format":"a" "b"})", "expected `,` or `}` at line 1 column 15"},
        Malformed{R"({"sent":[] "b"})", "expected `,` or `}` at line 1 column 12"},
        Malformed{R"({"checks":[1 2]})", "expected `,` or `]` at line 1 column 14"},
        Malformed{R"({format:1})", "key must be a string at line 1 column 2"},
        Malformed{R"({"version":01})", "invalid number at line 1 column 13"},
        Malformed{R"({"radio":{"frequencyOffset":1e999}})",
                  "number out of range at line 1 column 33"},
        Malformed{R"({"extra":tru})", "expected ident at line 1 column 13"},
        Malformed{R"({"extra":[1,2,]})", "trailing comma at line 1 column 15"},
        Malformed{R"({"radio":{"name":"x",}})", "trailing comma at line 1 column 22"},
        Malformed{"[", "EOF while parsing a list at line 1 column 1"},
        Malformed{R"({"radio":{)", "EOF while parsing an object at line 1 column 10"},
        Malformed{R"({"extra":[{"a":)", "EOF while parsing a value at line 1 column 15"},
        // The 128th level: only value trees reach it.
        Malformed{R"({"checks":[)" + repeat('[', 126),
                  "recursion limit exceeded at line 1 column 137"},
        // A skipped value has no nesting limit: a million unclosed brackets run to the end.
        Malformed{R"({"x":)" + repeat('[', 1'000'000),
                  "EOF while parsing a list at line 1 column 1000005"},
        Malformed{R"({"x":)" + repeat('{', 1'000'000), "key must be a string at line 1 column 7"}));

// A list longer than any export writes is refused at the first entry past its bound, before
// the rest takes memory; a list at its bound reads.
TEST(DiagFileText, ListsAreBounded) {
    struct Bound {
        std::string key;
        // The shortest text that reads as one entry. Records may be empty in either form, {} or
        // [], but a listening span needs both its numbers. Its length also feeds the expected
        // column below.
        std::string entry;
        std::size_t max;
    };
    const std::vector<Bound> bounds = {{"channels", "{}", kDiagMaxChannels},
                                       {"sent", "[]", kDiagMaxSent},
                                       {"received", "{}", kDiagMaxReceived},
                                       {"listening", "[0,0]", kDiagMaxListening},
                                       {"checks", "0", kDiagMaxChecks}};
    for (const Bound& b : bounds) {
        const auto file = [&](std::size_t n) {
            std::string text = "{\"" + b.key + "\":[";
            for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + b.entry;
            return text + "]}";
        };
        auto at = diag_file_from_json(file(b.max));
        EXPECT_TRUE(at.ok()) << b.key << ": " << at.message();
        auto over = diag_file_from_json(file(b.max + 1));
        ASSERT_FALSE(over.ok()) << b.key;
        // The opening brace, quoted key, colon and bracket take the key's length plus 5, and each
        // accepted entry adds its own length and a comma. One more is the first byte of the
        // refused entry. With a bound of 2, `channels` and {} would give 8 + 6 + 2 * 3 = 20.
        const std::size_t column = b.key.size() + 6 + b.max * (b.entry.size() + 1);
        EXPECT_EQ(over.message(), "the list `" + b.key + "` holds more than " +
                                      std::to_string(b.max) + " entries at line 1 column " +
                                      std::to_string(column));
    }
    // The checks' text together: 1 MiB reads, one byte more doesn't.
    const auto checks = [](std::size_t bytes) {
        // Each string's two quotes count towards the total, hence the 2 taken from each half, but
        // the comma between them doesn't. The second half takes the odd byte. Below 4 bytes the
        // unsigned subtraction would wrap.
        return "{\"checks\":[\"" + std::string(bytes / 2 - 2, 'a') + "\",\"" +
               std::string(bytes - bytes / 2 - 2, 'b') + "\"]}";
    };
    EXPECT_TRUE(diag_file_from_json(checks(kDiagMaxChecksBytes)).ok());
    auto over = diag_file_from_json(checks(kDiagMaxChecksBytes + 1));
    ASSERT_FALSE(over.ok());
    // The error points at the start of the entry that crosses the bound, not at the byte that
    // does. The first string takes 524288 bytes after the 11 of the opening, then comes a comma,
    // so the second string opens at column 524301.
    EXPECT_EQ(over.message(),
              "the list `checks` holds more than 1048576 bytes of text at line 1 "
              "column " +
                  std::to_string(12 + kDiagMaxChecksBytes / 2 + 1));
}

// Each text is bounded as the radio bounds it: at its bound it reads, one byte more is refused
// with the field's name, so a made-up file can't swell the comparison's answer.
TEST(DiagFileText, TextsAreBounded) {
    struct Bound {
        std::string before, after;  // the document around the text
        std::string field;
        std::size_t max;
    };
    // The limits are written out as numbers, so changing one in the reader means changing its row
    // here. The firmware row gives the radio as an array, where no key is present, yet the message
    // must still name the field.
    const std::vector<Bound> bounds = {
        {R"({"radio":{"name":")", R"("}})", "`name` of RadioPart", 39},
        {R"({"radio":[0,"",")", R"("]})", "`firmware` of RadioPart", 64},
        {R"({"radio":{"publicKey":")", R"("}})", "`publicKey` of RadioPart", 64},
        {R"({"channels":[{"name":")", R"("}]})", "`name` of ChannelPart", 11},
        {R"({"channels":[{"keyId":")", R"("}]})", "`keyId` of ChannelPart", 64},
        {R"({"about":{"name":")", R"("}})", "`name` of AboutPart", 39},
        {R"({"about":{"keyIHave":")", R"("}})", "`keyIHave` of AboutPart", 64},
        {R"({"sent":[{"outcome":")", R"("}]})", "`outcome` of Sent", 64},
        {R"({"sent":[{"code":")", R"("}]})", "`code` of Sent", 64},
        {R"({"format":")", R"("})", "`format` of File", 64},
    };
    for (const Bound& b : bounds) {
        // Two-byte characters: the bound counts bytes, and an odd one ends in an ASCII byte.
        const auto text = [](std::size_t bytes) {
            // For 39 bytes this gives 19 two-byte letters and an x, and for 40 bytes 20 letters.
            // That second text has only 20 characters, so a reader that counted characters would
            // wrongly accept it.
            std::string t;
            while (t.size() + 2 <= bytes) t += "Ж";
            if (t.size() < bytes) t += "x";
            return t;
        };
        auto at = diag_file_from_json(b.before + text(b.max) + b.after);
        EXPECT_TRUE(at.ok()) << b.field << ": " << at.message();
        auto over = diag_file_from_json(b.before + text(b.max + 1) + b.after);
        ASSERT_FALSE(over.ok()) << b.field;
        // Only the start of the message is compared, so the column's number is left open here.
        EXPECT_TRUE(over.message().starts_with("the field " + b.field + " is longer than " +
                                               std::to_string(b.max) + " bytes at line 1 column "))
            << over.message();
    }
    // A 30 MB name is refused like one byte too many.
    auto huge =
        diag_file_from_json(R"({"radio":{"name":")" + std::string(30'000'000, 'n') + R"("}})");
    ASSERT_FALSE(huge.ok());
    EXPECT_TRUE(
        huge.message().starts_with("the field `name` of RadioPart is longer than 39 bytes"));
}

// A key no record has is passed over at any depth, bounded only by the text: 100,000 levels of
// arrays and of objects in unknown keys leave the file readable, and its known keys read.
TEST(DiagFileText, AnUnknownKeyIsSkippedAtAnyDepth) {
    constexpr std::size_t kLevels = 100'000;
    std::string objects;
    for (std::size_t i = 0; i < kLevels; ++i) objects += R"({"k":)";
    objects += "1" + repeat('}', kLevels);
    // The arrays sit under an unknown key of the file, the objects under an unknown key inside
    // radio, so skipping is tested at both levels. Both go far past the 127 levels that a check
    // may reach, because a skipped value is never built into a tree.
    auto f = diag_file_from_json(R"({"x":)" + repeat('[', kLevels) + repeat(']', kLevels) +
                                 R"(,"radio":{"name":"far","y":)" + objects + "}}");
    ASSERT_TRUE(f.ok()) << f.message();
    EXPECT_EQ(f->radio.name, "far");
}

TEST(DiagFileText, NestingUpToTheLimitReads) {
    // File, checks and 125 levels inside it: 127 in all.
    const std::string nested = repeat('[', 125) + repeat(']', 125);
    auto f = diag_file_from_json(R"({"checks":[)" + nested + R"(],"x":)" + nested + "}");
    ASSERT_TRUE(f.ok()) << f.message();
    // However deep it goes, the nested array is a single entry of checks. The same text under "x"
    // is skipped and adds nothing.
    EXPECT_EQ(f->checks.size(), 1u);
}

}  // namespace
}  // namespace vantrel::diagnostics
