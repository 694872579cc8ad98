/*
 * Turns the result of a connection test into findings in plain language. conn_test_findings
 * decides which findings apply and leaves the trace and the two packet lists to helpers that make
 * one finding each; conn_test_report does the same with names from the history store. The trace is
 * read leniently: a missing or mistyped list counts as empty instead of failing the report. Names
 * come in through a function, so the wording doesn't depend on where they are stored.
 */
#include "diagnostics/conn_report.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "delivery/report.h"
#include "store/store.h"

namespace vantrel::diagnostics {

namespace {

// Below this much difference the two directions count as about equally strong.
constexpr double kBigSnrGapDb = 8.0;

// Entries that aren't numbers become empty optionals instead of being dropped: [5.5, null] gives
// two entries, the second empty. Otherwise back() would pick up the reading of an earlier hop.
std::vector<std::optional<double>> snr_list(const Json& trace, const char* key) {
    std::vector<std::optional<double>> out;
    if (!trace.is_object()) return out;
    const auto it = trace.find(key);
    if (it == trace.end() || !it->is_array()) return out;
    for (const Json& v : *it)
        out.push_back(v.is_number() ? std::optional<double>(v.get<double>()) : std::nullopt);
    return out;
}

// An empty route means no relay in between. For relays A and B and the prefix "through " the text
// is "through A → B".
std::string way(const NodeNamer& name, const std::vector<std::uint32_t>& route,
                const char* before) {
    if (route.empty()) return "directly";
    return before + route_names(name, route);
}

Finding trace_answered(const Json& trace, const std::string& target, const NodeNamer& name) {
    const auto towards = route_list(trace, "towards").value_or(std::vector<std::uint32_t>{});
    const auto back = route_list(trace, "back").value_or(std::vector<std::uint32_t>{});
    std::string detail =
        "There: " + way(name, towards, "through ") + ". Back: " + way(name, back, "through ") + ".";
    // The way back is listed from the target's side, so the same path appears reversed: towards
    // [1, 2] and back [2, 1] match, while [1, 2] both ways doesn't. Passing both ends of each
    // range makes a difference in length count too.
    if (!std::equal(towards.begin(), towards.end(), back.rbegin(), back.rend()))
        detail +=
            " The two directions take different paths, which is normal on a mesh but means one "
            "direction can work while the other doesn't.";
    const auto snr_there = snr_list(trace, "snrTowards");
    const auto snr_back = snr_list(trace, "snrBack");
    // The last entry of each list is the reading where that way ends: at the target going there,
    // at this radio coming back. The comparison needs both readings.
    if (!snr_there.empty() && !snr_back.empty() && snr_there.back() && snr_back.back()) {
        const double t = *snr_there.back();
        const double b = *snr_back.back();
        detail += fmt::format(" Signal at {}: {:.1f} dB; at your radio: {:.1f} dB.", target, t, b);
        // With 6.0 dB at the target and -3.5 dB here the gap is 9.5 dB, and the return direction
        // is named as the weaker one. A gap of exactly 8.0 dB counts as big.
        if (std::fabs(t - b) >= kBigSnrGapDb)
            detail += fmt::format(
                " That's a big difference: the {} direction is much weaker, so messages that way "
                "are lost first.",
                b > t ? "outgoing" : "return");
    }
    return make_finding("trace", FindingLevel::ok, "Traceroute answered", std::move(detail));
}

// Outcomes are compared as text, so the words used here must be the ones conn_test_verdict and
// test_packet write.
std::size_t count_outcome(const std::vector<ConnTestPacket>& packets, std::string_view outcome) {
    return static_cast<std::size_t>(
        std::count_if(packets.begin(), packets.end(),
                      [&](const ConnTestPacket& p) { return p.outcome == outcome; }));
}

Finding direct_packets(const ConnTestResult& result, const std::string& target) {
    const auto& packets = result.packets;
    const std::size_t n = packets.size();
    const std::size_t c = count_outcome(packets, "confirmed");
    const std::size_t r = count_outcome(packets, "repeated");
    const std::size_t f = count_outcome(packets, "failed");
    std::vector<std::string> codes;
    for (const auto& p : packets)
        if (p.code) codes.push_back(*p.code);

    // Needs at least one packet, which the caller checks: with none, c == n would make 0 of 0 a
    // success. Of 3 packets, 3 confirmed is ok, 1 or 2 a warning and 0 a problem.
    const FindingLevel level = c == n   ? FindingLevel::ok
                               : c == 0 ? FindingLevel::problem
                                        : FindingLevel::warn;
    std::string detail;
    if (r > 0)
        detail += fmt::format("{} were passed on by a relay but {} never answered. ", r, target);
    if (f > 0) detail += fmt::format("{} failed ({}). ", f, fmt::join(codes, ", "));
    if (c > 0) {
        std::int64_t total = 0;
        for (const auto& p : packets)
            if (p.outcome == "confirmed") total += p.ms.value_or(0);
        // c is above zero here, so the division is defined. It works in whole milliseconds: 1200
        // and 2001 ms average to 1600, shown as 1.6 s.
        const std::int64_t average = total / static_cast<std::int64_t>(c);
        detail += fmt::format("Confirmed ones took {:.1f} s on average.",
                              static_cast<double>(average) / 1000.0);
    }
    // Made with an empty detail because the text can still grow below; it is moved in at the end.
    Finding finding =
        make_finding("packets", level, fmt::format("{} of {} test packets confirmed", c, n), "");
    // One code starting with PKI is enough to offer the key exchange, which then takes the place
    // of the remark about the traceroute.
    const bool key_trouble = std::any_of(codes.begin(), codes.end(), [](const std::string& code) {
        return code.starts_with("PKI");
    });
    if (key_trouble) {
        finding.fix = "exchangeKeys";
        finding.fixLabel = "Exchange keys";
    } else if (result.trace && c < n) {
        detail +=
            " The traceroute got through, so the radios can reach each other: the failures are "
            "intermittent (a weak hop, collisions on a busy mesh) rather than a missing route.";
    }
    finding.detail = std::move(detail);
    return finding;
}

Finding channel_packets(const ConnTestResult& result, const std::string& target) {
    const std::size_t m = result.channelPackets.size();
    // A repeat is already the success a channel message can show, so repeated counts here together
    // with confirmed. For direct packets only confirmed counts.
    const std::size_t p = count_outcome(result.channelPackets, "confirmed") +
                          count_outcome(result.channelPackets, "repeated");
    const std::size_t dc = count_outcome(result.packets, "confirmed");
    const std::size_t dn = result.packets.size();
    // Compares counts, not shares. With 3 channel packets passed on and 1 of 3 direct ones
    // confirmed the longer text appears; with 2 against 2 it is the short one.
    const std::string comparison =
        p > dc ? fmt::format(
                     "So the channel looking more reliable ({} vs {} of {}) doesn't mean it "
                     "reached {}: only the direct packets prove that.",
                     p, dc, dn, target)
               : std::string("Here both did about as well.");
    return make_finding("channelCompare", FindingLevel::info,
                        fmt::format("{} of {} channel packets passed on", p, m),
                        "A channel message counts as sent as soon as one neighbour repeats it; "
                        "nobody confirms reading it. " +
                            comparison);
}

}  // namespace

// The arrow stands only between names, so an empty route gives an empty string; way() is what puts
// "directly" in its place.
std::string route_names(const NodeNamer& name, std::span<const std::uint32_t> route) {
    std::string out;
    for (std::size_t i = 0; i < route.size(); ++i) {
        if (i > 0) out += " \u2192 ";
        out += name(route[i]);
    }
    return out;
}

std::vector<Finding> conn_test_findings(const ConnTestResult& result, const NodeNamer& name) {
    const std::string target = name(result.node);
    std::vector<Finding> out;
    // The test sets either the trace or its error. With neither, the traceroute was switched off
    // and no trace finding appears.
    if (result.trace) {
        out.push_back(trace_answered(*result.trace, target, name));
    } else if (result.traceError) {
        out.push_back(make_finding(
            "trace", FindingLevel::warn, "Traceroute got no answer",
            fmt::format("{}. A traceroute needs an answer from {}; with none, it may be out of "
                        "reach, or only reachable one way.",
                        *result.traceError, target)));
    }
    // The test sets previousRoute only when the route differs from the stored one, so its presence
    // alone decides here.
    if (result.previousRoute) {
        // An empty route is a real value: a change from [7] to [] reads as the name of node 7 last
        // time and "directly" now.
        const auto now = result.trace ? route_towards(*result.trace) : std::nullopt;
        const std::vector<std::uint32_t> empty;
        out.push_back(make_finding(
            "routeChanged", FindingLevel::info, "The route changed",
            fmt::format("Last time it went {}; now {}. Radios remember the relay that worked last "
                        "time (next-hop routing) and only relearn after a failure, so a changing "
                        "route can cost the first message after each change.",
                        way(name, *result.previousRoute, ""), way(name, now.value_or(empty), ""))));
    }
    if (!result.packets.empty()) out.push_back(direct_packets(result, target));
    if (!result.channelPackets.empty()) out.push_back(channel_packets(result, target));
    if (result.cancelled)
        out.push_back(make_finding("cancelled", FindingLevel::info, "Stopped early",
                                   "The test was stopped before it finished."));
    return out;
}

std::vector<Finding> conn_test_report(zozi::Zozi& mesh, const ConnTestResult& result) {
    // This pointer keeps the store alive while the context below holds only a raw pointer to it.
    // The naming function refers to that context and is used only within this call.
    const std::shared_ptr<store::Store> store = zozi::current_store(*mesh.history);
    const delivery::ExplainContext context{store.get(), 0};
    return conn_test_findings(
        result, [&](std::uint32_t num) { return delivery::node_display_name(context, num); });
}

}  // namespace vantrel::diagnostics
