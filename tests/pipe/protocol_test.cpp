/*
 * Pins down the pipe's wire format: a request is one JSON line with words, dryRun and show, and
 * replies are JSON lines of type line or done. The writers are compared byte for byte and the
 * readers are fed literal lines, so no socket is needed. The last test covers the step before
 * reading, which cuts lines out of a receive buffer.
 */
#include <gtest/gtest.h>

#include "pipe/protocol.h"

namespace vantrel::pipe {
namespace {

TEST(PipeProtocol, WritesRequestsAndRepliesAsCompactLines) {
    EXPECT_EQ(
        request_line({{"--set", "lora.region", "EU_868"}, false, false}),
        "{\"words\":[\"--set\",\"lora.region\",\"EU_868\"],\"dryRun\":false,\"show\":false}\n");
    EXPECT_EQ(request_line({{}, false, true}), "{\"words\":[],\"dryRun\":false,\"show\":true}\n");
    EXPECT_EQ(reply_line({"error", "Vantrel isn't connected to a radio"}),
              "{\"type\":\"line\",\"level\":\"error\",\"text\":\"Vantrel isn't connected to a "
              "radio\"}\n");
    // The UTF-8 bytes pass through as they are, while the quote and the newline are escaped, so a
    // text can't end its line early.
    EXPECT_EQ(reply_line({"did", "Zo\xC3\xAB \"q\"\n"}),
              "{\"type\":\"line\",\"level\":\"did\",\"text\":\"Zo\xC3\xAB \\\"q\\\"\\n\"}\n");
    EXPECT_EQ(done_line(false), "{\"type\":\"done\",\"ok\":false}\n");
}

TEST(PipeProtocol, ReadsRequestObjectsAndArrays) {
    struct Case {
        std::string_view line;
        std::optional<Request> want;  // none: refused
    };
    // A request needs words exactly once, unknown keys are skipped, and missing flags are false.
    // The array form gives words first and may leave the flags out.
    const Case cases[] = {
        {R"({"words":[]})", Request{}},
        {R"({"show":true,"words":["--info"],"other":1})", Request{{"--info"}, false, true}},
        {R"({"words":["a"],"dryRun":true})", Request{{"a"}, true, false}},
        {R"([["a"]])", Request{{"a"}, false, false}},
        {R"([["a"],true,true])", Request{{"a"}, true, true}},
        {R"({"show":true})", std::nullopt},
        {R"({"words":[],"words":[]})", std::nullopt},
        {R"({"words":[1]})", std::nullopt},
        {R"({"words":[],"show":"yes"})", std::nullopt},
        {R"({"words":[]} x)", std::nullopt},
        {R"([])", std::nullopt},
        {"", std::nullopt},
        {R"("words")", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = read_request(c.line);
        if (c.want) {
            ASSERT_TRUE(got.ok()) << c.line << ": " << got.message();
            EXPECT_EQ(*got, *c.want) << c.line;
        } else {
            ASSERT_FALSE(got.ok()) << c.line;
            // A refusal also has to say where in the line it happened.
            EXPECT_NE(got.message().find(" at line "), std::string::npos) << got.message();
        }
    }
}

TEST(PipeProtocol, ReadsRepliesWithTheTypeAnywhere) {
    EXPECT_EQ(*read_reply(R"({"text":"x","level":"warn","type":"line","more":0})"),
              Reply(LineReply{"warn", "x"}));
    EXPECT_EQ(*read_reply(R"({"ok":true,"type":"done"})"), Reply(DoneReply{true}));
    for (std::string_view bad : {R"({"type":"other"})", R"({"type":"done"})",
                                 R"({"type":"line","level":"did"})", R"([1])", "{"})
        EXPECT_FALSE(read_reply(bad).ok()) << bad;
}

TEST(PipeProtocol, TakesLinesWithoutTheirEnds) {
    std::string buffer = "one\r\ntwo\nthree";
    EXPECT_EQ(take_line(buffer), "one");
    EXPECT_EQ(take_line(buffer), "two");
    // Without a newline the rest stays in the buffer, so later bytes can complete it.
    EXPECT_EQ(take_line(buffer), std::nullopt);
    EXPECT_EQ(buffer, "three");
}

}  // namespace
}  // namespace vantrel::pipe
