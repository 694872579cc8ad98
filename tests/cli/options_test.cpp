// The option table and the parser: every error text, prefixes, inline values, kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "cli/options.h"

namespace vantrel::cli {
namespace {

// Checks the option table itself, the parser that turns words into a map of named values, and the
// number test that lets a word such as -12 be a value. The parse cases go through parsed(), which
// flattens the map or its error into one string to compare. They list their words as vectors,
// since split() cuts at whitespace and can't yield an empty word or one with a line break inside.
std::vector<std::string> split(std::string_view line) {
    std::vector<std::string> words;
    std::istringstream in{std::string(line)};
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// "name=v1|v2 name=..." for each kept occurrence in order, or "error: ..." for a failure.
std::string parsed(std::vector<std::string> words) {
    auto map = parse_cli_args(words);
    if (!map) return "error: " + map.message();
    std::string out;
    std::set<std::string> seen;
    for (const auto& name : map->order()) {
        // order() names an option once per appearance, while occurrences() already returns all
        // that were kept. Without the set, --get a --get b would print four entries instead of
        // two.
        if (!seen.insert(name).second) continue;
        for (const auto& occurrence : map->occurrences(name)) {
            out += (out.empty() ? "" : " ") + name + "=";
            // An occurrence without values and one holding a single empty value print alike:
            // --info gives info= and --dest= gives dest=.
            for (std::size_t i = 0; i < occurrence.size(); ++i)
                out += (i ? "|" : "") + occurrence[i];
        }
    }
    return out;
}

TEST(CliOptions, TheTableHoldsEveryOptionOnceWithALongSpelling) {
    // The count is fixed here, so adding or removing a row means changing this number too.
    EXPECT_EQ(kCliOptions.size(), 101u);
    std::set<std::string_view> names;
    for (const auto& row : kCliOptions) {
        // insert().second is false for a name already in the set, which is how a duplicate row
        // shows.
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_TRUE(row.display().starts_with("--")) << row.name;
        // A bare value stands in when the option comes without one, as --host gives localhost, so
        // just Optional rows may carry it.
        EXPECT_EQ(row.bare.has_value() && row.kind != ArgKind::Optional, false) << row.name;
    }
    std::set<std::string_view> repeatable;
    for (const auto& row : kCliOptions)
        if (row.repeatable) repeatable.insert(row.name);
    EXPECT_EQ(repeatable,
              (std::set<std::string_view>{"configure", "get", "set", "ch_set", "gpio_wrb"}));
    const auto subnet = std::find_if(kCliOptions.begin(), kCliOptions.end(),
                                     [](const CliOption& row) { return row.name == "tunnel_net"; });
    // Ends the test before subnet is dereferenced if the row is gone.
    ASSERT_NE(subnet, kCliOptions.end());
    EXPECT_EQ(subnet->display(), "--subnet");
    EXPECT_EQ(option_flag_text("ble_scan"), "--ble-scan");
}

// A unique prefix is enough: --sendt reaches sendtext, but --no fits four options and is refused.
// An exact spelling wins over longer ones, as with --set-owner. An inline value counts towards the
// number needed, so --set=lora.region still lacks 1 argument where --set lora.region is told 2.
// Inline values belong to long spellings; -s=COM3 is unrecognized. --dest given twice keeps its
// last value, and --pos-fields collects words until the next option.
TEST(CliOptions, ParsesLinesAsTheTableSays) {
    const struct {
        std::vector<std::string> words;
        std::string expected;
    } cases[] = {
        {{}, ""},
        {{"--dest=!a3f2c19e"}, "dest=!a3f2c19e"},
        {{"--dest="}, "dest="},
        {{"-s", "COM3"}, "port=COM3"},
        {{"--sendt", "hello"}, "sendtext=hello"},
        {{"--inf"}, "info="},
        {{"--set-is-unmessag", "true"}, "set_is_unmessageable=true"},
        {{"--set-owner", "Bob"}, "set_owner=Bob"},
        {{"--reboot"}, "reboot="},
        {{"--setalt", "-12"}, "setalt=-12"},
        {{"--setlat", "-33.9"}, "setlat=-33.9"},
        {{"--setlon", "-inf"}, "setlon=-inf"},
        {{"--setlat", "-1e3"}, "setlat=-1e3"},
        {{"--host"}, "host=localhost"},
        {{"--export-config"}, "export_config=-"},
        {{"--request-telemetry"}, "request_telemetry=device"},
        {{"--request-telemetry", "power"}, "request_telemetry=power"},
        {{"--port"}, "port="},
        {{"--pos-fields", "ALTITUDE", "SPEED", "--info"}, "pos_fields=ALTITUDE|SPEED info="},
        {{"--pos-fields", "", "-", "x"}, "pos_fields=|-|x"},
        {{"--pos-fields=A", "B"}, "pos_fields=A|B"},
        {{"--get", "a", "--get", "b"}, "get=a get=b"},
        {{"--dest", "1", "--dest", "2"}, "dest=2"},
        {{"--set=lora.region", "US"}, "set=lora.region|US"},
        {{"--set", "lora.hop_limit", "-3"}, "set=lora.hop_limit|-3"},
        {{"--set-time"}, "set_time=0"},
        {{"--set-time", "--info"}, "set_time=0 info="},
        {{"--ch-longmoderate"}, "ch_longmod="},
        {{"--seturl", "x"}, "ch_set_url=x"},
        {{"--subnet", "10.115.0.0"}, "tunnel_net=10.115.0.0"},
        {{"-h"}, "help="},
        // The failures, one of each text.
        {{"5"}, "error: unexpected value 5 (options start with --)"},
        {{"-5"}, "error: unexpected value -5 (options start with --)"},
        {{"-"}, "error: unexpected value - (options start with --)"},
        {{"--info", "extra"}, "error: unexpected value extra (options start with --)"},
        {{"Vantrel", "--info"}, "error: unexpected value Vantrel (options start with --)"},
        {{"-s=COM3"}, "error: unrecognized argument: -s=COM3"},
        {{"--nothing"}, "error: unrecognized argument: --nothing"},
        {{"--nothing=5"}, "error: unrecognized argument: --nothing"},
        {{"-x"}, "error: unrecognized argument: -x"},
        {{"--no"},
         "error: ambiguous option: --no could match --nodes, --no-nodes, --noproto, --no-time"},
        {{"--ch-se", "x"}, "error: ambiguous option: --ch-se could match --ch-set-url, --ch-set"},
        {{"--factory"},
         "error: ambiguous option: --factory could match --factory-reset, "
         "--factory-reset-config, --factory-reset-device"},
        {{"--info=x"}, "error: --info: ignored explicit argument"},
        {{"--info="}, "error: --info: ignored explicit argument"},
        {{"-h=1"}, "error: unrecognized argument: -h=1"},
        {{"--set", "lora.region"}, "error: --set: expected 2 arguments"},
        {{"--set", "lora.region", "--info"}, "error: --set: expected 2 arguments"},
        {{"--set=lora.region"}, "error: --set: expected 1 argument"},
        {{"--dest"}, "error: --dest: expected 1 argument"},
        {{"--serial", "--dest"}, "error: --dest: expected 1 argument"},
        {{"--sendtext", "--info"}, "error: --sendtext: expected 1 argument"},
        // A word from outside is shown cut short, with its control and format characters escaped.
        {{"ev\x1b[2J\u202eil"},
         "error: unexpected value ev\\x1b[2J\\xe2\\x80\\xaeil (options start with --)"},
        {{std::string(300, 'a')},
         "error: unexpected value " + std::string(160, 'a') + "\u2026 (options start with --)"},
        {{"--no\nthing"}, "error: unrecognized argument: --no\\nthing"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsed(c.words), c.expected) << ::testing::PrintToString(c.words);
}

TEST(CliOptions, TheMapAnswersByName) {
    auto map = parse_cli_args(split("--port --dest 1 --dest 2 --pos-fields A B --get x --get y"));
    ASSERT_TRUE(map.ok());
    EXPECT_TRUE(map->has("port"));
    // Given without a value, unlike info below, which wasn't given at all: value() is nullopt for
    // both, and has() tells them apart.
    EXPECT_EQ(map->value("port"), std::nullopt);
    EXPECT_EQ(map->value("dest"), "2");
    EXPECT_EQ(map->value("info"), std::nullopt);
    EXPECT_FALSE(map->has("info"));
    EXPECT_EQ(map->values("pos_fields"), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(map->values("info"), std::vector<std::string>{});
    EXPECT_EQ(map->occurrences("get").size(), 2u);
    EXPECT_EQ(map->value("get"), "y");
    // Both dest entries stay in the order although the first one's value was replaced.
    EXPECT_EQ(map->order(),
              (std::vector<std::string>{"port", "dest", "dest", "pos_fields", "get", "get"}));
}

// A leading minus doesn't make an option of a word that reads as a number; this is what lets
// --setalt -12 get its value.
TEST(CliOptions, NumbersAreValuesNotOptions) {
    for (const char* value :
         {"-5", "-0.25", "-1e3", "-inf", "-Infinity", "-nan", "+.5", "-5.", "1E+7"})
        EXPECT_FALSE(looks_like_option(value)) << value;
    // -e5 has no digits before the exponent, -1e none after it and -1.2.3 a second point, so none
    // of them is a number; --5 has two dashes.
    for (const char* option : {"--5", "-e5", "-.", "-1e", "-x", "-infinite", "-1.2.3"})
        EXPECT_TRUE(looks_like_option(option)) << option;
    EXPECT_FALSE(looks_like_option("-"));
    // Out of range isn't a failure: too large gives infinity, too small gives zero.
    EXPECT_EQ(parse_decimal_float("1e999"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(parse_decimal_float("1e-999"), 0.0);
    EXPECT_EQ(parse_decimal_float("+.5"), 0.5);
    EXPECT_EQ(parse_decimal_float("north"), std::nullopt);
}

}  // namespace
}  // namespace vantrel::cli
