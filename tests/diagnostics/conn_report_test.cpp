// The connection test's report: which findings a result gives and their exact texts.
#include "diagnostics/conn_report.h"

#include <gtest/gtest.h>

#include <map>

#include "util/text.h"

namespace vantrel::diagnostics {
namespace {

constexpr std::uint32_t kNode = 10;  // stored under no name: "!0000000a"
constexpr std::uint32_t kHill = 0x100;
constexpr std::uint32_t kA = 0x200;
constexpr std::uint32_t kB = 0x300;

// Passed to conn_test_findings as its name lookup. An unlisted number falls back to its id text,
// so kNode appears as "!0000000a" in the expected sentences.
std::string name_of(std::uint32_t num) {
    static const std::map<std::uint32_t, std::string> names{
        {kHill, "Hilltop"}, {kA, "Alpha"}, {kB, "Bravo"}};
    const auto it = names.find(num);
    return it == names.end() ? node_id_text(num) : it->second;
}

// The SNR lists are Json and not vectors of numbers, so that a case can put a null among them for
// an unknown reading.
Json trace(std::vector<std::uint32_t> towards, std::vector<std::uint32_t> back, Json snr_towards,
           Json snr_back) {
    return Json{
        {"from", 1},    {"to", kHill},         {"towards", towards}, {"snrTowards", snr_towards},
        {"back", back}, {"snrBack", snr_back}, {"time", 5}};
}

// Time and code stay unset unless a case gives them. The target is always kHill, even in tests
// whose result is about kNode: the texts take the name from the result's node, not from the
// packets.
ConnTestPacket packet(std::string outcome, std::optional<std::int64_t> ms = std::nullopt,
                      std::optional<std::string> code = std::nullopt) {
    ConnTestPacket p;
    p.packetId = 1;
    p.to = kHill;
    p.outcome = std::move(outcome);
    p.ms = ms;
    p.code = std::move(code);
    return p;
}

// Returns the first match. A missing finding gives a readable marker text, so the comparison fails
// with a message that says what was absent.
std::string detail_of(const std::vector<Finding>& findings, std::string_view id) {
    for (const auto& f : findings)
        if (f.id == id) return f.detail;
    return "(no " + std::string(id) + " finding)";
}

// One row: a traceroute answer and the whole detail text it must produce. The name only labels
// failures.
struct TraceCase {
    const char* name;
    Json trace;
    std::string detail;
};

TEST(ConnTestReport, TracerouteAnswered) {
    // Expected whenever the way back isn't the way there in reverse. A → B there and B → A back is
    // the same path; A → B both ways is not.
    const std::string different =
        " The two directions take different paths, which is normal on a mesh but means one "
        "direction can work while the other doesn't.";
    const std::string big =
        " That's a big difference: the {} direction is much weaker, so "
        "messages that way are lost first.";
    auto big_for = [&](const char* way) {
        // Works on a copy, so the template keeps its placeholder for the next row. The 2 is the
        // length of "{}".
        std::string s = big;
        return s.replace(s.find("{}"), 2, way);
    };
    // With no readings at all, the signal sentence is left out.
    const Json none = Json::array();
    // The last SNR entry of each direction is the reading at its receiver: {2.0, 1.0} gives 1.0 dB
    // at Hilltop. The direction with the lower reading is the weaker one, and a gap counts from 8
    // dB: 6.5 against -3.0 is 9.5 and counts, 6.25 against -1.5 is 7.75 and doesn't. One decimal
    // is shown, with ties going to the even digit: 6.25 becomes 6.2 and 6.75 becomes 6.8. A null
    // in last place drops both readings, and route entries that aren't whole, non-negative numbers
    // are skipped.
    const TraceCase cases[] = {
        {"empty routes, no SNR", trace({}, {}, none, none), "There: directly. Back: directly."},
        {"back is there reversed", trace({kA, kB}, {kB, kA}, none, none),
         "There: through Alpha → Bravo. Back: through Bravo → Alpha."},
        {"back the same order", trace({kA, kB}, {kA, kB}, none, none),
         "There: through Alpha → Bravo. Back: through Alpha → Bravo." + different},
        {"one way direct", trace({kA}, {}, none, none),
         "There: through Alpha. Back: directly." + different},
        {"weaker return", trace({}, {}, {6.5}, {-3.0}),
         "There: directly. Back: directly. Signal at Hilltop: 6.5 dB; at your radio: -3.0 dB." +
             big_for("return")},
        {"weaker outgoing", trace({}, {}, {2.0, 1.0}, {9.5}),
         "There: directly. Back: directly. Signal at Hilltop: 1.0 dB; at your radio: 9.5 dB." +
             big_for("outgoing")},
        {"a gap of exactly 8 dB counts", trace({}, {}, {0}, {8}),
         "There: directly. Back: directly. Signal at Hilltop: 0.0 dB; at your radio: 8.0 dB." +
             big_for("outgoing")},
        {"7.5 dB apart is no big gap", trace({}, {}, {2.0}, {9.5}),
         "There: directly. Back: directly. Signal at Hilltop: 2.0 dB; at your radio: 9.5 dB."},
        {"halfway values round to even, small gap", trace({}, {}, {6.25}, {-1.5}),
         "There: directly. Back: directly. Signal at Hilltop: 6.2 dB; at your radio: -1.5 dB."},
        {"6.75 rounds up", trace({}, {}, {6.75}, {6.75}),
         "There: directly. Back: directly. Signal at Hilltop: 6.8 dB; at your radio: 6.8 dB."},
        {"last entry unknown", trace({}, {}, {9.0, nullptr}, {-9.0}),
         "There: directly. Back: directly."},
        {"junk in the route is skipped", Json{{"towards", {kA, -1, "x", 2.5}}, {"back", "no"}},
         "There: through Alpha. Back: directly." + different},
    };
    for (const auto& c : cases) {
        // Starts fresh for each row with no earlier route and no packets, so the traceroute
        // finding must be the only one.
        ConnTestResult r;
        r.node = kHill;
        r.trace = c.trace;
        const auto findings = conn_test_findings(r, name_of);
        // Stops before the indexing below if the list is empty.
        ASSERT_EQ(findings.size(), 1u) << c.name;
        EXPECT_EQ(findings[0].level, FindingLevel::ok) << c.name;
        EXPECT_EQ(findings[0].title, "Traceroute answered") << c.name;
        EXPECT_EQ(findings[0].detail, c.detail) << c.name;
    }
}

TEST(ConnTestReport, TracerouteFailedAndRouteChanged) {
    ConnTestResult r;
    r.node = kNode;
    // The report puts this text first and adds its own full stop, so the error carries none at the
    // end.
    r.traceError = "No answer from !0000000a within 50s (out of range, asleep, or busy?)";
    r.previousRoute = std::vector<std::uint32_t>{kA, kB};
    const auto failed = conn_test_findings(r, name_of);
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].level, FindingLevel::warn);
    EXPECT_EQ(failed[0].title, "Traceroute got no answer");
    EXPECT_EQ(failed[0].detail,
              "No answer from !0000000a within 50s (out of range, asleep, or busy?). A traceroute "
              "needs an answer from !0000000a; with none, it may be out of reach, or only "
              "reachable one way.");
    // Shared by both route changes below; only the two routes in front of it differ.
    const std::string tail =
        ". Radios remember the relay that worked last time (next-hop routing) and only relearn "
        "after a failure, so a changing route can cost the first message after each change.";
    EXPECT_EQ(failed[1].id, "routeChanged");
    EXPECT_EQ(failed[1].level, FindingLevel::info);
    EXPECT_EQ(failed[1].detail, "Last time it went Alpha → Bravo; now directly" + tail);

    // Turns the same result from a failed traceroute into an answered one; the error has to go
    // before the trace is set.
    r.traceError.reset();
    r.trace = trace({kB}, {kB}, Json::array(), Json::array());
    // An empty route is a real earlier result, "directly", and is compared with the new one. An
    // unset optional means there is nothing to compare, and then no routeChanged finding appears.
    r.previousRoute = std::vector<std::uint32_t>{};
    EXPECT_EQ(detail_of(conn_test_findings(r, name_of), "routeChanged"),
              "Last time it went directly; now Bravo" + tail);
}

// One row: the packets of a run, whether a traceroute was answered before them, and everything the
// "packets" finding must say. `fix` is empty where no remedy is offered.
struct PacketsCase {
    const char* name;
    bool traced;
    std::vector<ConnTestPacket> packets;
    FindingLevel level;
    std::string title;
    std::string detail;
    std::optional<std::string> fix;
};

TEST(ConnTestReport, DirectPackets) {
    // Expected in one row only, where the traceroute was answered but no packet was confirmed.
    const std::string got_through =
        " The traceroute got through, so the radios can reach each other: the failures are "
        "intermittent (a weak hop, collisions on a busy mesh) rather than a missing route.";
    // The level follows the confirmed share: all is ok, some is a warning, none is a problem. A
    // packet still waiting counts in the total but not as failed. The average covers confirmed
    // packets: 1000, 2000 and 4000 ms make 2333 ms, shown as 2.3 s. Codes are listed in packet
    // order and come from failed packets, so the NO_ROUTE on a confirmed one isn't shown. A
    // relayed packet is counted apart from the failures: one repeated and two failed give "1 were
    // passed on" and "2 failed".
    const PacketsCase cases[] = {
        {"all confirmed",
         true,
         {packet("confirmed", 1000), packet("confirmed", 2000), packet("confirmed", 4000)},
         FindingLevel::ok,
         "3 of 3 test packets confirmed",
         "Confirmed ones took 2.3 s on average.",
         {}},
        {"relayed and failed after a traceroute",
         true,
         {packet("repeated", 800), packet("failed", {}, "NO_ROUTE"),
          packet("failed", {}, "MAX_RETRANSMIT")},
         FindingLevel::problem,
         "0 of 3 test packets confirmed",
         "1 were passed on by a relay but Hilltop never answered. 2 failed (NO_ROUTE, "
         "MAX_RETRANSMIT). " +
             got_through,
         {}},
        {"a key error offers the key exchange",
         true,
         {packet("confirmed", 1500), packet("failed", {}, "PKI_UNKNOWN_PUBKEY")},
         FindingLevel::warn,
         "1 of 2 test packets confirmed",
         "1 failed (PKI_UNKNOWN_PUBKEY). Confirmed ones took 1.5 s on average.",
         std::string("exchangeKeys")},
        {"send failures carry no code",
         false,
         {packet("failed"), packet("failed")},
         FindingLevel::problem,
         "0 of 2 test packets confirmed",
         "2 failed (). ",
         {}},
        {"a confirmed one keeps an earlier error's code; one without ms adds nothing",
         false,
         {packet("confirmed", {}, "NO_ROUTE"), packet("waiting")},
         FindingLevel::warn,
         "1 of 2 test packets confirmed",
         "Confirmed ones took 0.0 s on average.",
         {}},
    };
    for (const auto& c : cases) {
        ConnTestResult r;
        r.node = kHill;
        // Empty routes are enough to count as an answered traceroute, a direct one.
        if (c.traced) r.trace = trace({}, {}, Json::array(), Json::array());
        r.packets = c.packets;
        const auto findings = conn_test_findings(r, name_of);
        // The traced rows also have a traceroute finding, which comes earlier; the packets finding
        // is the last one here.
        const Finding& f = findings.back();
        EXPECT_EQ(f.id, "packets") << c.name;
        EXPECT_EQ(f.level, c.level) << c.name;
        EXPECT_EQ(f.title, c.title) << c.name;
        EXPECT_EQ(f.detail, c.detail) << c.name;
        EXPECT_EQ(f.fix, c.fix) << c.name;
        // The button's label must come and go together with the fix.
        EXPECT_EQ(f.fixLabel, c.fix ? std::optional<std::string>("Exchange keys") : std::nullopt)
            << c.name;
    }
}

TEST(ConnTestReport, ChannelPacketsAgainstDirectOnes) {
    const std::string start =
        "A channel message counts as sent as soon as one neighbour repeats it; nobody confirms "
        "reading it. ";
    ConnTestResult r;
    r.node = kNode;
    // One of three direct packets is confirmed, which is the 1 in "3 vs 1 of 3" below.
    r.packets = {packet("confirmed", 100), packet("failed"), packet("waiting")};
    // A repeated channel packet and a confirmed one both count as passed on, so this makes 3 of 3.
    r.channelPackets = {packet("repeated", 5), packet("repeated", 5), packet("confirmed", 5)};
    auto findings = conn_test_findings(r, name_of);
    ASSERT_EQ(findings.back().id, "channelCompare");
    EXPECT_EQ(findings.back().title, "3 of 3 channel packets passed on");
    EXPECT_EQ(findings.back().detail,
              start +
                  "So the channel looking more reliable (3 vs 1 of 3) doesn't mean it reached "
                  "!0000000a: only the direct packets prove that.");

    // Unconfirmed ones don't count, which leaves 1 of 3. That equals the direct result, so the
    // warning about the channel looking more reliable gives way to the neutral sentence.
    r.channelPackets = {packet("repeated", 5), packet("unconfirmed"), packet("unconfirmed")};
    findings = conn_test_findings(r, name_of);
    EXPECT_EQ(findings.back().title, "1 of 3 channel packets passed on");
    EXPECT_EQ(findings.back().detail, start + "Here both did about as well.");
}

TEST(ConnTestReport, StoppedBeforeTheFirstPacket) {
    ConnTestResult r;
    r.node = kHill;
    // Nothing else is set, neither trace nor error nor packets, so no finding about them may
    // appear beside the note that the test was stopped.
    r.cancelled = true;
    const auto findings = conn_test_findings(r, name_of);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0], make_finding("cancelled", FindingLevel::info, "Stopped early",
                                        "The test was stopped before it finished."));
}

}  // namespace
}  // namespace vantrel::diagnostics
