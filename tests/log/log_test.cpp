#include "log/log.h"

#include <gtest/gtest.h>

#include "support/log_level.h"

namespace vantrel::log {
namespace {

using L = Level;

TEST(LogFilter, WhichRecordsPass) {
    struct Case {
        const char* filter;
        const char* target;
        Level level;
        bool passes;
    };
    const Case cases[] = {
        {"info", "vantrel_zozi_lib::store", L::info, true},
        {"info", "vantrel_zozi_lib::store", L::debug, false},
        {"info", "any", L::error, true},
        {"", "any", L::error, true},  // set but empty: error only
        {"", "any", L::warn, false},
        {",", "any", L::warn, false},
        {"warn,vantrel_zozi_lib::store=trace", "vantrel_zozi_lib::store", L::trace, true},
        {"warn,vantrel_zozi_lib::store=trace", "vantrel_zozi_lib::app", L::info, false},
        {"warn,vantrel_zozi_lib::store=trace", "vantrel_zozi_lib::app", L::warn, true},
        // the longest matching prefix decides, whatever the order of the directives
        {"vantrel=error,vantrel_zozi_lib=debug", "vantrel_zozi_lib::radio", L::debug, true},
        {"vantrel_zozi_lib=debug,vantrel=error", "vantrel_x", L::warn, false},
        {"vantrel_zozi_lib", "vantrel_zozi_lib::radio", L::trace, true},  // bare target: all levels
        {"vantrel_zozi_lib", "other", L::error, false},                   // no default given
        {"DEBUG", "x", L::debug, true},                                   // level names in any case
        {"info,x=off", "x::y", L::error, false},
        {"info,x=bogus", "x", L::debug, false},        // unknown level: directive skipped
        {"info,x=debug,x=warn", "x", L::info, false},  // a later directive for a target wins
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " " + c.target);
        EXPECT_EQ(parse_filter(c.filter).enabled(c.target, c.level), c.passes);
    }
}

TEST(LogFilter, MaxLevelAndRegex) {
    EXPECT_EQ(parse_filter("info,a=trace,b=warn").max_level(), L::trace);
    EXPECT_EQ(parse_filter("").max_level(), L::error);
    std::vector<std::string> warnings;
    parse_filter("info,x=loud", &warnings);
    EXPECT_EQ(warnings, std::vector<std::string>{"x=loud"});

    const auto f = parse_filter("debug/conn(ect|ected)");
    EXPECT_TRUE(f.enabled("t", L::debug));
    EXPECT_TRUE(f.matches("radio connected"));
    EXPECT_FALSE(f.matches("radio lost"));
}

TEST(LogColorStyle, ExactAndCaseSensitive) {
    EXPECT_EQ(parse_color_style("always"), ColorStyle::always);
    EXPECT_EQ(parse_color_style("never"), ColorStyle::never);
    EXPECT_EQ(parse_color_style("Always"), ColorStyle::automatic);
    EXPECT_EQ(parse_color_style("NEVER"), ColorStyle::automatic);
    EXPECT_EQ(parse_color_style(std::nullopt), ColorStyle::automatic);
}

struct Captured : Sink {
    std::vector<std::string> lines;
    void write(std::string_view target, Level level, std::string_view message) override {
        lines.push_back(std::string(vantrel::testing::level_text(level)) + " " +
                        std::string(target) + " " + std::string(message));
    }
};

TEST(LogSink, RecordsCarryTargetAndLevelAndAreFiltered) {
    auto sink = std::make_shared<Captured>();
    auto logged = set_sink_for_tests(sink, parse_filter("info,noisy=error/keep|hello"));
    const Target app{"vantrel_zozi_lib::app"};
    const Target noisy{"noisy"};
    app.info("hello {}", 42);
    app.debug("hidden");
    noisy.error("keep this");
    noisy.error("drop this");  // the expression applies to every target
    noisy.warn("keep, but below the level");
    logged.restore();
    EXPECT_EQ(sink->lines, (std::vector<std::string>{"INFO vantrel_zozi_lib::app hello 42",
                                                     "ERROR noisy keep this"}));
}

// Text from outside can't forge a line or steer the terminal, and a long text can't fill the
// log: every line escapes its control characters and bytes that aren't UTF-8 as one_line
// does, and is cut after 8192 characters, whichever call site wrote it.
TEST(LogSink, LinesEscapeControlsAndAreCut) {
    auto sink = std::make_shared<Captured>();
    auto logged = set_sink_for_tests(sink, parse_filter("trace"));
    const Target t{"t"};
    const std::string huge(10 << 20, 'a');
    t.warn("mount_drive refused: {}", "/dev/sdb\n2026 INFO forged\x1b[31m red\x1b[0m");
    t.info("{} | {} | {}", "tab\tcr\rnul" + std::string(1, '\0') + "del\x7f",
           "c1 \u009b, bad \xff\xc3 ok \u00e9", 5);
    t.info("{} then {}", huge, "the rest");
    t.info("{}", std::string(8191, 'a') + "\u00e9\u00e9");  // ends inside the second "é"
    write("t", Level::error, "written\nwhole");
    logged.restore();
    ASSERT_EQ(sink->lines.size(), 5u);
    EXPECT_EQ(sink->lines[0],
              "WARN t mount_drive refused: /dev/sdb\\n2026 INFO forged\\x1b[31m red\\x1b[0m");
    EXPECT_EQ(sink->lines[1],
              "INFO t tab\\tcr\\rnul\\x00del\\x7f | c1 \\xc2\\x9b, bad \\xff\\xc3 ok \u00e9 | 5");
    // The long lines compared by their length and end, so a failure prints little.
    const auto cut = [](const std::string& line, std::size_t kept, const std::string& end) {
        return line.size() == 7 + kept + end.size() && line.ends_with(end);
    };
    EXPECT_TRUE(cut(sink->lines[2], 8192, "\u2026")) << sink->lines[2].size();
    EXPECT_TRUE(cut(sink->lines[3], 8191 + 2, "\u2026")) << sink->lines[3].size();
    EXPECT_EQ(sink->lines[4], "ERROR t written\\nwhole");
}

// Format characters can reorder or hide the text around them (a right-to-left override makes
// "exe.txt" read as "txt.exe"): every line writes them escaped, and keeps letters of any script.
TEST(LogSink, LinesEscapeFormatCharactersAndKeepLetters) {
    auto sink = std::make_shared<Captured>();
    auto logged = set_sink_for_tests(sink, parse_filter("trace"));
    const Target t{"t"};
    t.warn("saved {}", "report\u202Etxt.exe");
    t.info("{}|{}|{}|{}", "a\u2028b\u2029c", "zero\u200Bwidth\u200D\U0001F469",
           "\uFEFFbom\u2066x\u2069", "caf\u00e9 \u65e5\u672c \U0001F600");
    logged.restore();
    ASSERT_EQ(sink->lines.size(), 2u);
    EXPECT_EQ(sink->lines[0], "WARN t saved report\\xe2\\x80\\xaetxt.exe");
    EXPECT_EQ(sink->lines[1],
              "INFO t a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9c|zero\\xe2\\x80\\x8bwidth\u200D\U0001F469|"
              "\\xef\\xbb\\xbfbom\\xe2\\x81\\xa6x\\xe2\\x81\\xa9|"
              "caf\u00e9 \u65e5\u672c \U0001F600");
}

}  // namespace
}  // namespace vantrel::log
