/*
 * Pins the JSON text that findings are written as, and how firmware version strings are read.
 * Findings are built with `make_finding` and `with_fix`, then written either as a whole text or
 * onto the end of one already begun. The version tests cover the parsing into numbers and the
 * yes-or-no answer on whether a firmware is recent.
 */
#include "diagnostics/findings.h"

#include <gtest/gtest.h>

namespace vantrel::diagnostics {
namespace {

TEST(Findings, JsonBytes) {
    auto with_everything = with_fix(make_finding("x", FindingLevel::problem, "T", "D"), "f", "L");
    with_everything.commands = {"a b", "c"};
    with_everything.link = "https://x.example/";
    const std::pair<std::vector<Finding>, std::string> cases[] = {
        {{}, "[]"},
        {{make_finding("ble", FindingLevel::ok, "Bluetooth is available", "")},
         R"([{"id":"ble","level":"ok","title":"Bluetooth is available","detail":"","fix":null,)"
         R"("fixLabel":null,"commands":[],"link":null}])"},
        {{make_finding("q", FindingLevel::info, "say \"hi\"\nback\\slash → \x01", "d"),
          make_finding("w", FindingLevel::warn, "", "")},
         R"([{"id":"q","level":"info","title":"say \"hi\"\nback\\slash → \u0001","detail":"d",)"
         R"("fix":null,"fixLabel":null,"commands":[],"link":null},{"id":"w","level":"warn",)"
         R"("title":"","detail":"","fix":null,"fixLabel":null,"commands":[],"link":null}])"},
        {{with_everything},
         R"([{"id":"x","level":"problem","title":"T","detail":"D","fix":"f","fixLabel":"L",)"
         R"("commands":["a b","c"],"link":"https://x.example/"}])"},
    };
    for (const auto& [findings, text] : cases) {
        auto out = findings_to_json(findings);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(*out, text);
    }
    // Appended to a text under construction.
    std::string out = "{\"checks\":";
    // The text already in `out` must stay; the list is added after it.
    write_findings_json({}, out);
    EXPECT_EQ(out, "{\"checks\":[]");
}

TEST(Findings, WithFixReplacesOnlyTheFix) {
    auto f = with_fix(with_fix(make_finding("a", FindingLevel::warn, "t", "d"), "one", "One"),
                      "two", "Two");
    EXPECT_EQ(f.fix, "two");
    EXPECT_EQ(f.fixLabel, "Two");
    EXPECT_EQ(f.title, "t");
    EXPECT_EQ(f.link, std::nullopt);
    EXPECT_TRUE(f.commands.empty());
}

TEST(Findings, FirmwareVersionNumbers) {
    // Reading stops at the first part that isn't a number and after three numbers at most. "2.x.1"
    // therefore gives {2}, and 4294967296, too large for 32 bits, gives nothing.
    const std::pair<const char*, std::vector<std::uint32_t>> cases[] = {
        {"2.7.11.ee68575", {2, 7, 11}},
        {"2.5.6-beta", {2, 5, 6}},
        {"2-7", {2, 7}},
        {"2.x.1", {2}},
        {"v2.7", {}},
        {"", {}},
        {"+2.7", {2, 7}},
        {"2..7", {2}},
        {"4294967296.1", {}},
        {"4294967295.0", {4294967295u, 0}},
        {"1.2.3.4.5", {1, 2, 3}},
        {"+.1", {}},
        {" 2.7", {}},
    };
    for (const auto& [text, numbers] : cases)
        EXPECT_EQ(firmware_version_numbers(text), numbers) << text;
}

TEST(Findings, RecentFirmware) {
    // Recent means 2.5 or later, and two numbers are needed to tell, so "3" and "2.x" are not.
    // Parts compare as numbers: "2.10.0" counts as later than 2.5.
    const std::pair<const char*, bool> cases[] = {
        {"2.5.0.abc", true}, {"2.5", true},  {"2.4.9", false}, {"3.0", true},    {"3", false},
        {"", false},         {"10.0", true}, {"2.x", false},   {"1.9.9", false}, {"2.10.0", true},
    };
    for (const auto& [text, recent] : cases) EXPECT_EQ(firmware_is_recent(text), recent) << text;
}

}  // namespace
}  // namespace vantrel::diagnostics
