// The stored script records: the strict reader, the compact writer and the stored bounds.
#include <gtest/gtest.h>

#include "json/json_parse.h"
#include "script/records.h"

namespace vantrel::script {
namespace {

// Checks that script records survive the trip from JSON to a ScriptDef and back, and that
// malformed ones are refused with an exact message. This helper parses the text and hands the tree
// to the strict reader; text that isn't JSON fails the test but still goes on as a null tree, so
// the caller gets a result to look at. Whole lists go through script_defs_from_text instead, which
// takes the raw text. The last test covers the limits on the send interval and the form of script
// ids.
Result<ScriptDef> read(std::string_view text) {
    auto tree = json::parse_json(text);
    EXPECT_TRUE(tree.ok()) << text;
    return script_def_from_json(tree.ok() ? *tree : Json());
}

TEST(ScriptRecords, ReadsAndWritesEveryKeyInOrder) {
    // The keys stand in the writer's own order and without spaces, because the written record is
    // compared with this text character by character.
    const std::string text =
        R"({"id":"s0000002a","name":"Night \"watch\"","source":"log a\n","enabled":true,)"
        R"("background":true,"perms":{"settings":true,"danger":false},"sendIntervalSecs":60,)"
        R"("updated":-7})";
    const auto def = read(text);
    ASSERT_TRUE(def.ok()) << def.message();
    EXPECT_EQ(def->name, "Night \"watch\"");
    EXPECT_EQ(def->background, std::optional<bool>(true));
    EXPECT_EQ(def->perms, (Perms{true, false}));
    EXPECT_EQ(def->updated, -7);
    EXPECT_EQ(script_def_to_text(*def), text);
}

TEST(ScriptRecords, DefaultsAndShortForms) {
    // Only id, name and source are required. The rest default to disabled, no choice for
    // background, no permissions, 30 seconds and an update time of 0.
    const ScriptDef defaults{"s1", "n", "x", false, std::nullopt, {}, 30, 0};
    // Three spellings of the same record: an object with its keys in another order and an unknown
    // key that is ignored, an array by position, and an explicit null for background. A failed
    // read turns into an empty record, which can't equal the defaults.
    for (const char* text :
         {R"({"source":"x","name":"n","id":"s1","extra":[1,{"a":2}]})", R"(["s1","n","x"])",
          R"({"id":"s1","name":"n","source":"x","background":null})"})
        EXPECT_EQ(read(text).value_or(ScriptDef{}), defaults) << text;
    // The writer leaves nothing out: defaults are written in full, and an unset background becomes
    // null.
    EXPECT_EQ(script_def_to_text(defaults),
              R"({"id":"s1","name":"n","source":"x","enabled":false,"background":null,)"
              R"("perms":{"settings":false,"danger":false},"sendIntervalSecs":30,"updated":0})");
    // In the array form the fields follow the order of the written keys, and perms may itself be
    // an array of settings, then danger.
    const auto full = read(R"(["s1","n","x",true,false,[false,true],5,9])");
    ASSERT_TRUE(full.ok()) << full.message();
    EXPECT_EQ(*full, (ScriptDef{"s1", "n", "x", true, false, {false, true}, 5, 9}));
}

TEST(ScriptRecords, RefusesWhatDoesNotRead) {
    // Leaving perms out is fine, but once present it must be complete, and null is no substitute.
    // The numbers sit just outside their ranges: 4294967296 is 2^32, one past u32, and
    // 9223372036854775808 is 2^63, one past i64. Nothing is converted, so 1 is not true and 1.5 is
    // not cut to 1.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"id":"s1","name":"n"})", "missing field `source`"},
        {R"({"id":"s1","name":"n","source":"x","perms":{"settings":true}})",
         "missing field `danger`"},
        {R"({"id":"s1","name":"n","source":"x","perms":null})",
         "invalid type: null, expected struct Perms"},
        {R"({"id":"s1","name":"n","source":"x","perms":[true]})",
         "invalid length 1, expected struct Perms with 2 elements"},
        {R"({"id":"s1","name":"n","source":"x","enabled":1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"id":"s1","name":"n","source":"x","background":"yes"})",
         "invalid type: string \"yes\", expected a boolean or null"},
        {R"({"id":"s1","name":"n","source":"x","sendIntervalSecs":-1})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"id":"s1","name":"n","source":"x","sendIntervalSecs":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"id":"s1","name":"n","source":"x","updated":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"id":"s1","name":"n","source":"x","updated":1.5})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"id":7,"name":"n","source":"x"})", "invalid type: integer `7`, expected a string"},
        {R"(["s1","n"])", "invalid length 2, expected struct ScriptDef with 3 to 8 elements"},
        {R"("s1")", "invalid type: string \"s1\", expected struct ScriptDef"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.text).message(), c.message) << c.text;
}

TEST(ScriptRecords, TheVaultText) {
    EXPECT_EQ(script_defs_to_text({}), "[]");
    // Both record forms may be mixed in one list, and white space around it is accepted. Writing
    // it again turns the array form into full objects.
    const auto defs = script_defs_from_text(
        " \n[[\"a\",\"b\",\"c\"],{\"id\":\"d\",\"name\":\"e\",\"source\":\"f\"}]\n");
    ASSERT_TRUE(defs.ok()) << defs.message();
    ASSERT_EQ(defs->size(), 2u);
    EXPECT_EQ(script_defs_to_text(*defs),
              R"([{"id":"a","name":"b","source":"c","enabled":false,"background":null,)"
              R"("perms":{"settings":false,"danger":false},"sendIntervalSecs":30,"updated":0},)"
              R"({"id":"d","name":"e","source":"f","enabled":false,"background":null,)"
              R"("perms":{"settings":false,"danger":false},"sendIntervalSecs":30,"updated":0}])");
    // A repeated key is an error rather than the last value winning. Only part of the message is
    // compared, so other text may surround it.
    EXPECT_NE(script_defs_from_text(R"([{"id":"a","id":"b","name":"n","source":"x"}])")
                  .message()
                  .find("duplicate field `id`"),
              std::string::npos);
    // Anything but white space after the list makes the whole text fail.
    EXPECT_FALSE(script_defs_from_text("[] x").ok());
    EXPECT_EQ(script_defs_from_text("{}").message(), "invalid type: map, expected a sequence");
}

TEST(ScriptRecords, StoredBounds) {
    // The interval is held between 5 and 3600 seconds: 0 rises to 5, 100000 drops to 3600, and
    // values between pass unchanged.
    EXPECT_EQ(bounded_send_interval(0), 5u);
    EXPECT_EQ(bounded_send_interval(5), 5u);
    EXPECT_EQ(bounded_send_interval(30), 30u);
    EXPECT_EQ(bounded_send_interval(100000), 3600u);
    // An id is "s" and eight lowercase hex digits, padded with zeros; 0xffffffff fills all eight.
    EXPECT_EQ(script_id_text(0x2a), "s0000002a");
    EXPECT_EQ(script_id_text(0xffffffff), "sffffffff");
}

}  // namespace
}  // namespace vantrel::script
