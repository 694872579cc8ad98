/*
 * Feeds JSON texts through the change reader and compares either the change written back or the
 * exact error text. The main path runs from a text through parse and change_from_json to written,
 * which sends the change through write_change_json and parses the output again. Round trips that
 * start from change values and a check of the raw written bytes cover the writer. Owner name
 * faults and device action names have tables of their own. The helpers keep no state between
 * calls, so the tests can run in any order.
 */
#include "changes/change.h"

#include <gtest/gtest.h>

#include "changes/device_action.h"
#include "json/json_parse.h"
#include "json/json_text.h"

namespace vantrel::changes {
namespace {

// A text that doesn't parse is recorded as a failure, yet the caller still gets a default Json and
// runs on, so a mismatch reported right after it may only be a consequence. ASSERT_TRUE can't be
// used here, because it needs a function that returns void.
Json parse(std::string_view text) {
    auto v = json::parse_json(text);
    EXPECT_TRUE(v.ok()) << text;
    return v ? *v : Json();
}

// The change as the writer writes it, read back as a value.
Json written(const Change& change) {
    // The writer fills this string, so it is declared first and parsed only after the whole change
    // is written.
    std::string out;
    json::JsonWriter w(out);
    write_change_json(w, change);
    return parse(out);
}

// Folds success and failure into one string, so one table column can hold both. Members the reader
// has no use for drop out on the way: `"note":1` in the first config case is gone from the result.
// The members come out sorted by name, so this helper says nothing about the order in which the
// writer puts them.
std::string read_one(std::string_view text) {
    auto c = change_from_json(parse(text));
    return c ? "ok " + json::json_to_text(written(*c)) : "err " + c.message();
}

// The tail of the unknown variant messages, compared letter by letter. A new kind has to be added
// here at the same place where the reader lists it.
const std::string kKinds =
    "one of `config`, `module`, `configSection`, `moduleSection`, `owner`, `channel`, "
    "`cannedMessages`, `ringtone`, `fixedPosition`, `removeFixedPosition`";

// The rows fix which error wins when an input has several. With `"section":1,"field":2` both types
// are wrong and `field` is reported, since it sorts before `section`. With only `"lon":true`
// given, the wrong type is reported although `lat` and `alt` are missing.
TEST(ChangeReader, ReadsEachKindOrGivesTheReaderText) {
    // `in` is JSON text, and `out` is the full string that read_one must return for it, prefix
    // included.
    struct Case {
        std::string in, out;
    };
    // Numbers are strict one way only: 52 is taken for an f64 and written as 52.0, but 10.0 and
    // 1e1 are refused for an i32. The i32 range ends exactly at -2147483648; one less is an
    // invalid value, not an invalid type. An unknown kind of 70 characters is cut to 64 and an
    // ellipsis. In the array form the length leaves out the tag, so `["config","lora"]` has length
    // 1, and a wrong element type is reported before a short length.
    const Case cases[] = {
        // every kind, read and written back
        {R"({"kind":"config","section":"lora","field":"region","value":"EU_868","note":1})",
         R"(ok {"field":"region","kind":"config","section":"lora","value":"EU_868"})"},
        {R"({"value":[1,2],"field":"ignoreIncoming","section":"lora","kind":"module"})",
         R"(ok {"field":"ignoreIncoming","kind":"module","section":"lora","value":[1,2]})"},
        {R"({"kind":"configSection","section":"device","value":{"role":"ROUTER"}})",
         R"(ok {"kind":"configSection","section":"device","value":{"role":"ROUTER"}})"},
        {R"({"kind":"moduleSection","section":"mqtt","value":null})",
         R"(ok {"kind":"moduleSection","section":"mqtt","value":null})"},
        {R"({"kind":"owner","field":"longName","value":null})",
         R"(ok {"field":"longName","kind":"owner","value":null})"},
        {R"({"kind":"channel","channel":{"index":1}})",
         R"(ok {"channel":{"index":1},"kind":"channel"})"},
        {R"({"kind":"cannedMessages","value":"a|b"})",
         R"(ok {"kind":"cannedMessages","value":"a|b"})"},
        {R"({"kind":"ringtone","value":"x:d=4"})", R"(ok {"kind":"ringtone","value":"x:d=4"})"},
        {R"({"kind":"fixedPosition","lat":52,"lon":4.5,"alt":10})",
         R"(ok {"alt":10,"kind":"fixedPosition","lat":52.0,"lon":4.5})"},
        {R"({"kind":"fixedPosition","lat":-1,"lon":0,"alt":-2147483648})",
         R"(ok {"alt":-2147483648,"kind":"fixedPosition","lat":-1.0,"lon":0.0})"},
        {R"({"kind":"removeFixedPosition","lat":"x"})", R"(ok {"kind":"removeFixedPosition"})"},
        // the tag
        {R"({"kind":"Config","section":"lora"})",
         "err unknown variant `Config`, expected " + kKinds},
        {R"({"Kind":"config"})", "err missing field `kind`"},
        {R"({"kind":3})", "err invalid type: integer `3`, expected variant identifier"},
        {R"("config")",
         "err invalid type: string \"config\", expected internally tagged enum Change"},
        {"null", "err invalid type: null, expected internally tagged enum Change"},
        {R"({"kind":")" + std::string(70, 'x') + R"("})",
         "err unknown variant `" + std::string(64, 'x') + "\u2026`, expected " + kKinds},
        {"{\"kind\":\"\u202Econfig\\n\"}",
         "err unknown variant `\\xe2\\x80\\xaeconfig\\n`, expected " + kKinds},
        // field types
        {R"({"kind":"fixedPosition","lat":52,"lon":4.5,"alt":10.5})",
         "err invalid type: floating point `10.5`, expected i32 (key `alt`)"},
        {R"({"kind":"fixedPosition","lat":52,"lon":4.5,"alt":10.0})",
         "err invalid type: floating point `10.0`, expected i32 (key `alt`)"},
        {R"({"kind":"fixedPosition","lat":52,"lon":4.5,"alt":1e1})",
         "err invalid type: floating point `10.0`, expected i32 (key `alt`)"},
        {R"({"kind":"fixedPosition","lat":52,"lon":4.5,"alt":3000000000})",
         "err invalid value: integer `3000000000`, expected i32 (key `alt`)"},
        {R"({"kind":"fixedPosition","lat":52,"lon":4.5,"alt":-2147483649})",
         "err invalid value: integer `-2147483649`, expected i32 (key `alt`)"},
        {R"({"kind":"fixedPosition","lat":"52","lon":4.5,"alt":1})",
         "err invalid type: string \"52\", expected f64 (key `lat`)"},
        {R"({"kind":"fixedPosition","lat":{},"lon":4.5,"alt":1})",
         "err invalid type: map, expected f64 (key `lat`)"},
        {R"({"kind":"config","section":5,"field":"f","value":1})",
         "err invalid type: integer `5`, expected a string (key `section`)"},
        {R"({"kind":"cannedMessages","value":["a"]})",
         "err invalid type: sequence, expected a string (key `value`)"},
        // type errors in byte order of the member names, before missing fields
        {R"({"kind":"fixedPosition","lon":true})",
         "err invalid type: boolean `true`, expected f64 (key `lon`)"},
        {R"({"kind":"config","value":3,"section":1,"field":2})",
         "err invalid type: integer `2`, expected a string (key `field`)"},
        // missing fields in the order of the kind's fields
        {R"({"kind":"channel"})", "err missing field `channel`"},
        {R"({"kind":"config","value":1})", "err missing field `section`"},
        {R"({"kind":"fixedPosition","lat":1,"lon":2})", "err missing field `alt`"},
        // the array form
        {R"(["config","lora","region","EU_868"])",
         R"(ok {"field":"region","kind":"config","section":"lora","value":"EU_868"})"},
        {R"(["removeFixedPosition"])", R"(ok {"kind":"removeFixedPosition"})"},
        {"[]", "err missing field `kind`"},
        {R"([1])", "err invalid type: integer `1`, expected variant identifier"},
        {R"(["config","lora"])",
         "err invalid length 1, expected struct variant Change::Config with 3 elements"},
        {R"(["channel"])",
         "err invalid length 0, expected struct variant Change::Channel with 1 element"},
        {R"(["fixedPosition",1,2.5])",
         "err invalid length 2, expected struct variant Change::FixedPosition with 3 elements"},
        {R"(["fixedPosition","x"])", "err invalid type: string \"x\", expected f64 (key `lat`)"},
        {R"(["ringtone","a","b"])", "err invalid length 2, expected 1 element in sequence"},
        {R"(["owner","a",1,2])", "err invalid length 3, expected 2 elements in sequence"},
        {R"(["removeFixedPosition",1])", "err invalid length 1, expected 0 elements in sequence"},
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the trace names the input that
    // failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(read_one(c.in), c.out);
    }
}

// A set keeps the order and the duplicates of its array: b, a, b stays three changes.
TEST(ChangeReader, ChangeSets) {
    // An empty array is a valid set without changes, not an error. The ASSERT has to come before
    // the result is dereferenced.
    auto empty = change_set_from_json(Json::array());
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    auto two = change_set_from_json(parse(
        R"([{"kind":"ringtone","value":"b"},{"kind":"ringtone","value":"a"},{"kind":"ringtone","value":"b"}])"));
    ASSERT_TRUE(two.ok());
    // The extra parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ(*two, (ChangeSet{RingtoneChange{"b"}, RingtoneChange{"a"}, RingtoneChange{"b"}}));

    // One unreadable element fails the whole set, even after a good one, and the message doesn't
    // say which element it was.
    auto bad = change_set_from_json(parse(R"([{"kind":"removeFixedPosition"},{"kind":"owner"}])"));
    // The message is asked for only when there is an error; an unexpected success shows up as an
    // empty string that doesn't match.
    EXPECT_EQ(bad.ok() ? "" : bad.message(), "missing field `field`");
    // Spelling out std::pair turns both literals into `const char*`, so the two entries have the
    // same type despite their different lengths, as the loop's list requires.
    for (auto [text, message] : {std::pair{"{}", "invalid type: map, expected a sequence"},
                                 std::pair{"null", "invalid type: null, expected a sequence"}}) {
        auto r = change_set_from_json(parse(text));
        EXPECT_EQ(r.ok() ? "" : r.message(), message);
    }
}

// Starts from change values instead of texts, so it proves that the reader takes what the writer
// produces. The list is kept by hand: a new kind is covered only once it is added here. Field
// names come back as they were given, `tx_power` included, and an empty ringtone stays empty.
TEST(ChangeReader, EveryKindSurvivesWritingAndReading) {
    const ChangeSet all = {
        ConfigChange{"lora", "tx_power", Json(27)},
        ModuleChange{"mqtt", "address", Json("it's")},
        ConfigSectionChange{"display", parse(R"({"screenOnSecs":30,"flipScreen":true})")},
        ModuleSectionChange{"telemetry", parse(R"({"deviceUpdateInterval":900})")},
        OwnerChange{"is_licensed", Json(true)},
        ChannelChange{parse(R"({"index":2,"role":"SECONDARY","settings":{"name":"x"}})")},
        CannedMessagesChange{"yes|no"},
        RingtoneChange{""},
        FixedPositionChange{-33.86, 151.21, -12},
        RemoveFixedPositionChange{},
    };
    for (const auto& change : all) {
        SCOPED_TRACE(change_kind(change));
        auto back = change_from_json(written(change));
        // Stops the test at the first change that can't be read, because the next line
        // dereferences the result.
        ASSERT_TRUE(back.ok()) << back.message();
        EXPECT_EQ(*back, change);
    }
    // JSON has no NaN, so the writer puts null in its place. That makes this the one value here
    // that doesn't survive the trip: the reader wants a number for `lat` and refuses the null.
    const Json not_finite = written(FixedPositionChange{std::nan(""), 1, 2});
    EXPECT_EQ(json::json_to_text(not_finite),
              R"({"alt":2,"kind":"fixedPosition","lat":null,"lon":1.0})");
    auto refused = change_from_json(not_finite);
    EXPECT_EQ(refused.ok() ? "" : refused.message(),
              "invalid type: null, expected f64 (key `lat`)");
}

// Compares the raw text, because parsing it back would sort the members and hide their order. The
// kind `owner` shows the difference: here it comes before `field`, in the reader's table after it.
TEST(ChangeWriter, PutsTheKindFirstAndTheFieldsInTheirOrder) {
    const std::pair<Change, std::string_view> cases[] = {
        {ConfigChange{"lora", "region", Json("EU_868")},
         R"({"kind":"config","section":"lora","field":"region","value":"EU_868"})"},
        {OwnerChange{"long_name", Json("Ann")},
         R"({"kind":"owner","field":"long_name","value":"Ann"})"},
        {FixedPositionChange{std::nan(""), 1, 2},
         R"({"kind":"fixedPosition","lat":null,"lon":1.0,"alt":2})"},
        {RemoveFixedPositionChange{}, R"({"kind":"removeFixedPosition"})"},
    };
    // Each case gets a new string, so the text compared holds one change only.
    for (const auto& [change, text] : cases) {
        std::string out;
        json::JsonWriter w(out);
        write_change_json(w, change);
        EXPECT_EQ(out, text);
    }
}

// The owner's names as a radio takes them: not empty, a character to see, within the bytes it
// keeps.
TEST(OwnerNames, WhatARadioCantTake) {
    struct Case {
        bool short_name;
        const char* name;
        const char* fault;  // empty: taken
    };
    // Lengths are counted in bytes of UTF-8, not in letters: three umlauts take 2 bytes each and
    // make 6, while one emoji takes 4 and just fits. The blank short name, two code points of 3
    // bytes each, is over the limit too but is reported as having nothing to see, so that check
    // comes before the length. The names of 4 and 39 bytes sit exactly on the limits.
    const Case cases[] = {
        {false, "", "The owner's long name can't be empty"},
        {true, "", "The owner's short name can't be empty"},
        {false, "\u3164", "The owner's long name has no character to see"},
        {true, "\u2800\uFE0F", "The owner's short name has no character to see"},
        {true, "ABCDE",
         "The owner's short name is 5 bytes long; a radio keeps at most 4 (4 letters, or one "
         "emoji)"},
        {true, "\u00C4\u00D6\u00DC",
         "The owner's short name is 6 bytes long; a radio keeps at "
         "most 4 (4 letters, or one emoji)"},
        {false, "0123456789012345678901234567890123456789",
         "The owner's long name is 40 bytes long; a radio keeps at most 39"},
        {true, "ABCD", ""},
        {true, "\U0001F600", ""},
        {false, "012345678901234567890123456789012345678", ""},
    };
    for (const auto& c : cases) {
        // No fault comes back as an empty optional, which value_or turns into the empty text of
        // the accepted rows.
        const auto fault = owner_name_fault(c.short_name, c.name);
        EXPECT_EQ(fault.value_or(""), c.fault) << c.name;
    }
}

TEST(DeviceActionReader, NamesAndTheirTexts) {
    const std::string names =
        "one of `reboot`, `shutdown`, `factoryResetConfig`, `factoryResetDevice`, `resetNodeDb`, "
        "`setTime`, `enterDfu`";
    struct Case {
        std::string in, out;
    };
    // An action is either a bare name or a map with one key whose value is null. Names are
    // case-sensitive, and two keys are refused even when both are known actions.
    const Case cases[] = {
        {R"("reboot")", "--reboot"},
        {R"("enterDfu")", "--enter-dfu"},
        {R"({"factoryResetDevice":null})", "--factory-reset-device"},
        {R"("Reboot")", "err unknown variant `Reboot`, expected " + names},
        {R"({"nap":null})", "err unknown variant `nap`, expected " + names},
        {R"({"reboot":5})", "err invalid type: integer `5`, expected unit variant"},
        {R"({"reboot":null,"shutdown":null})",
         "err invalid value: map, expected map with a single key"},
        {R"(3)", "err invalid type: integer `3`, expected string or map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto a = device_action_from_json(parse(c.in));
        // An action that was read shows as its command line option, which starts with `--`, so it
        // can't be mistaken for an error text.
        EXPECT_EQ(a ? std::string(device_action_option(*a)) : "err " + a.message(), c.out);
    }
}

}  // namespace
}  // namespace vantrel::changes
