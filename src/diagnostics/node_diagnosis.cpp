/*
 * Judges from gathered node facts whether messages to one other node can get through, and words
 * the outcome as findings. node_diagnosis first condenses the facts into a NodeView, then runs the
 * functions of kNodeFindings over it in table order and keeps what they return. The finding
 * functions don't call each other, but some stay silent or leave out a remedy because another one
 * already covers the case, so changing one may mean changing its partner. Nothing here waits,
 * reads the store or changes the facts.
 */
#include "diagnostics/node_diagnosis.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

#include "json/json_integer.h"
#include "store/store.h"
#include "util/text.h"
#include "util/time_units.h"

namespace vantrel::diagnostics {

namespace {

using Json = nlohmann::json;
using L = FindingLevel;

// Six hours (6 × 3,600,000 ms). The comparison is strict, so a node heard exactly six hours ago
// still counts as fresh.
constexpr std::int64_t kStaleMs = 21'600'000;  // older than this is stale
constexpr std::uint64_t kFullNodeList = 60;

// Follows the keys one level at a time and gives null at the first one missing, so callers need no
// check per level. The pointer leads into value itself and is good only as long as that JSON lives
// unchanged.
const Json* member_at(const Json& value, std::initializer_list<const char*> path) {
    const Json* at = &value;
    for (const char* key : path)
        if (at = json::json_member(*at, key); !at) return nullptr;
    return at;
}

bool is_true(const Json& value, std::initializer_list<const char*> path) {
    const Json* v = member_at(value, path);
    return v && v->is_boolean() && v->get<bool>();
}

// Null covers both a missing member and one that isn't text. An empty text comes back as a
// non-null pointer, which is why node_view also tests for empty.
const std::string* text_at(const Json& value, std::initializer_list<const char*> path) {
    const Json* v = member_at(value, path);
    return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// A missing count stays unknown instead of becoming 0, because 0 means heard directly and would
// switch on the signal and one-way judgements.
std::optional<std::uint64_t> hops_of(const Json& node) {
    const Json* v = member_at(node, {"hopsAway"});
    if (!v) return std::nullopt;
    return json::read_json_integer<std::uint64_t>(*v).value;
}

std::optional<double> snr_of(const Json& node) {
    const Json* v = member_at(node, {"snr"});
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

}  // namespace

// Keeps duplicates and the order given: our_key_finding uses the size as its count and the first
// entry to choose its wording. With deliveries newest first, that entry comes from the newest
// message that has such an error.
std::vector<std::string> pki_error_codes(const std::vector<delivery::DeliveryRecord>& deliveries) {
    std::vector<std::string> out;
    for (const auto& d : deliveries)
        for (const auto& e : d.events)
            if (e.kind == delivery::DeliveryKind::error && e.code &&
                (*e.code == "PKI_FAILED" || *e.code == "PKI_UNKNOWN_PUBKEY"))
                out.push_back(*e.code);
    return out;
}

// Divides whole numbers, so parts are dropped: 119 minutes read "1 h ago" and 47 hours "47 h ago",
// while 48 hours are the first to read in days, "2 days ago".
std::string heard_age_text(std::int64_t age) {
    // The lower bound lets a time slightly ahead of the own clock, say 20 seconds, read as now
    // too.
    if (age > -kMinuteMs && age < kMinuteMs) return "just now";
    if (age >= kMinuteMs && age < kHourMs) return fmt::format("{} min ago", age / kMinuteMs);
    if (age >= kHourMs && age < 2 * kDayMs) return fmt::format("{} h ago", age / kHourMs);
    return fmt::format("{} days ago", age / kDayMs);
}

namespace {

// What the findings read, worked out once from the facts.
struct NodeView {
    // A reference, not a copy: the facts must outlive the view. node_diagnosis keeps to this, as
    // its view ends with the call.
    const NodeFacts& facts;
    std::string name{};
    std::optional<std::uint64_t> hops{};
    std::optional<double> snr{};
    bool via_mqtt = false;
    bool licensed = false;  // either radio
    bool has_key = false;   // the own radio holds theirs
    bool heard = false;
    std::int64_t age = 0;  // since last heard, ms
    bool stale = false;
    bool direct = false;  // hops known and 0
};

NodeView node_view(const NodeFacts& facts) {
    const Json& node = facts.node;
    NodeView v{.facts = facts};
    const std::string* long_name = text_at(node, {"user", "longName"});
    v.name = long_name && !long_name->empty() ? *long_name : node_id_text(facts.num);
    v.hops = hops_of(node);
    v.snr = snr_of(node);
    v.via_mqtt = is_true(node, {"viaMqtt"});
    v.licensed =
        is_true(node, {"user", "isLicensed"}) || is_true(facts.own, {"user", "isLicensed"});
    const std::string* key = text_at(node, {"user", "publicKey"});
    v.has_key = key && !key->empty();
    v.heard = facts.last_heard != 0;
    // For a node never heard, last_heard is 0 and the age becomes the whole of now, which also
    // makes it stale. Findings that use the age therefore look at heard first. The saturating
    // subtraction keeps extreme stored times from overflowing.
    v.age = store::saturating_sub(facts.now, facts.last_heard);
    v.stale = v.age > kStaleMs;
    v.direct = v.hops && *v.hops == 0;
    return v;
}

using NodeFinding = std::optional<Finding>;

// Each text brings its own leading blank or comma because it lands right behind "Heard": one hop
// gives "Heard, 1 hop away." and a direct node "Heard directly, signal 6.5 dB.". MQTT is tested
// first, so such a node isn't described by its hops or signal. With hops unknown the text is empty
// and the sentence is just "Heard.".
std::string where_heard(const NodeView& v) {
    if (v.via_mqtt) return " through the internet (MQTT), not over the radio";
    if (v.hops && *v.hops >= 1)
        return fmt::format(", {} hop{} away", *v.hops, *v.hops == 1 ? "" : "s");
    if (v.direct) return v.snr ? fmt::format(" directly, signal {:.1f} dB", *v.snr) : " directly";
    return "";
}

NodeFinding heard_finding(const NodeView& v) {
    if (!v.heard)
        return make_finding(
            "heard", L::warn, "Never heard over the radio",
            fmt::format("Your radio knows {} from its node list, but Vantrel hasn't heard anything "
                        "from it since it started keeping history.",
                        v.name));
    std::string detail = fmt::format("Heard{}.", where_heard(v));
    if (v.stale)
        detail +=
            " It may be off, out of range, or moved. Messages to it will wait in relays' "
            "memory only briefly.";
    if (v.via_mqtt)
        detail +=
            " Direct messages may not reach it over the radio, and the internet path "
            "only carries messages if both ends and the channel allow MQTT.";
    // MQTT outranks staleness: a node last heard seven hours ago over the internet gets info, not
    // warn, though its detail carries both extra sentences. Heard over the radio, the same age
    // gives warn.
    const L level = v.via_mqtt ? L::info : v.stale ? L::warn : L::ok;
    return make_finding("heard", level, fmt::format("Last heard {}", heard_age_text(v.age)),
                        std::move(detail));
}

NodeFinding signal_finding(const NodeView& v) {
    // Only a direct node qualifies, since the figure describes the last stretch the packet
    // travelled: with relays in between it would be the relay's signal, not theirs. The bound is
    // strict, so -12.0 dB stays silent and -12.1 dB warns.
    if (!(v.heard && v.direct && v.snr && *v.snr < -12.0)) return std::nullopt;
    return make_finding(
        "signal", L::warn, "Weak signal",
        fmt::format("You hear {} at {:.1f} dB, close to the limit. Its answers "
                    "(acknowledgements) may be lost even when your messages arrive.",
                    v.name, *v.snr));
}

NodeFinding their_key_finding(const NodeView& v) {
    // Comes before the key test: with encryption off a missing key does no harm, and offering a
    // key exchange would mislead. our_key_finding returns nothing for licensed radios for the same
    // reason.
    if (v.licensed)
        return make_finding(
            "licensed", L::info, "Licensed (ham) mode: no encryption",
            "One of the two radios is set as licensed, which turns encryption off. Direct messages "
            "travel unencrypted on the channel, and keys don't matter.");
    if (!v.has_key)
        return with_fix(
            make_finding(
                "theirKey", L::warn, "Your radio doesn't have their key",
                fmt::format("Direct messages to {} can't be end-to-end encrypted, so they go out "
                            "with the channel's key instead. They only arrive if {} has the same "
                            "primary channel, and newer firmware may refuse them. Keys travel in "
                            "node info, which radios send every few hours.",
                            v.name, v.name)),
            "exchangeKeys", "Exchange keys now");
    return make_finding("theirKey", L::ok, "Your radio has their key",
                        "Direct messages to them are end-to-end encrypted.");
}

NodeFinding key_changed_finding(const NodeView& v) {
    if (!v.facts.key_changed) return std::nullopt;
    return with_fix(
        make_finding(
            "keyChanged", L::warn, "Their key changed",
            fmt::format("{} now uses a different key than before. That's what a re-flashed or "
                        "factory-reset radio looks like (or, rarely, someone else using its "
                        "ID). Until both radios have each other's current key, direct "
                        "messages fail.",
                        v.name)),
        "acceptKey", "It's expected: accept the new key");
}

NodeFinding same_key_finding(const NodeView& v) {
    const auto& sharing = v.facts.sharing_key_nodes;
    if (sharing.empty()) return std::nullopt;
    std::string ids;
    for (std::uint32_t n : sharing) {
        if (!ids.empty()) ids += ", ";
        ids += node_id_text(n);
    }
    return make_finding(
        "sameKey", L::problem, "Another node has the same key",
        fmt::format("{} use{} the same public key as {}. Keys must be unique: two radios "
                    "restored from the same backup can't tell their direct messages apart. "
                    "Give one of them a new key (Radio settings → Security).",
                    ids, sharing.size() == 1 ? "s" : "", v.name));
}

// A sent end-to-end message that the node confirmed.
bool confirmed_pki(const std::vector<delivery::DeliveryRecord>& deliveries) {
    return std::any_of(deliveries.begin(), deliveries.end(), [](const auto& d) {
        // Both conditions must hold in the same record: a confirmation of an unencrypted message
        // proves nothing about keys.
        return d.pki && std::any_of(d.events.begin(), d.events.end(), [](const auto& e) {
                   return e.kind == delivery::DeliveryKind::confirmed;
               });
    });
}

NodeFinding our_key_finding(const NodeView& v) {
    if (v.licensed) return std::nullopt;
    // Errors are tested before the signs of success below, so one key error among the loaded
    // deliveries decides the finding even if other messages were confirmed.
    const auto codes = pki_error_codes(v.facts.deliveries);
    if (!codes.empty()) {
        const bool failed = codes.front() == "PKI_FAILED";
        return with_fix(
            make_finding(
                "ourKey", L::problem,
                failed ? "They can't decrypt your messages" : "They don't have your key",
                fmt::format("{} answered {} of your recent messages with {}. {}", v.name,
                            codes.size(), codes.front(),
                            failed ? "The key it has for you doesn't match your radio's: one "
                                     "of you was re-flashed or reset."
                                   : "It may never have received your node info, or dropped "
                                     "you from a full node list.")),
            "exchangeKeys", "Exchange keys now");
    }
    // Either direction is proof: they need your public key to encrypt a message to you and to
    // decrypt one from you.
    if (v.facts.pki_direct_count != 0 || confirmed_pki(v.facts.deliveries))
        return make_finding(
            "ourKey", L::ok, "They have your key",
            fmt::format("{} has sent or confirmed end-to-end encrypted direct messages with you.",
                        v.name));
    auto f = make_finding("ourKey", L::info, "Not known whether they have your key",
                          "Nothing yet shows whether their radio has your key. A "
                          "connection test or a key exchange settles it.");
    // When their key is missing too, their_key_finding already offers the same exchange, so this
    // finding goes without the remedy.
    if (!v.has_key) return f;
    return with_fix(std::move(f), "exchangeKeys", "Exchange keys now");
}

NodeFinding channels_finding(const NodeView& v) {
    const NodeFacts& facts = v.facts;
    if (facts.channel_counts.empty()) return std::nullopt;
    std::string list;
    for (const auto& [index, count] : facts.channel_counts) {
        // A copy for the lambda: clang before 16 refuses to capture a structured binding.
        const auto wanted = index;
        // Counts come from stored messages and names from the radio's present channels, so an
        // index may have no name. It then reads like "channel 3 (2)", beside, say, "Hiking (12)".
        const auto it = std::find_if(facts.channels.begin(), facts.channels.end(),
                                     [&](const auto& c) { return c.first == wanted; });
        if (!list.empty()) list += ", ";
        list += fmt::format(
            "{} ({})", it != facts.channels.end() ? it->second : fmt::format("channel {}", index),
            count);
    }
    return make_finding("channels", L::ok, "Channels you share",
                        fmt::format("You've received their messages on {}.", list));
}

NodeFinding tally_finding(const NodeView& v) {
    const auto tally = delivery::tally_delivery_outcomes(v.facts.deliveries);
    if (tally.sent == 0) return std::nullopt;
    const std::uint64_t sum = std::uint64_t{tally.confirmed} + tally.unconfirmed + tally.failed;
    // At least three outcomes are needed before a rate is judged, and testing that first also
    // rules out dividing by 0. One confirmed of three gives 33 and is poor, two of four give 50
    // and aren't.
    const bool poor = sum >= 3 && std::uint64_t{tally.confirmed} * 100 / sum < 50;
    std::string detail =
        fmt::format("{} of {} direct messages confirmed", tally.confirmed, tally.sent);
    if (tally.unconfirmed != 0)
        detail += fmt::format(", {} passed on but never confirmed", tally.unconfirmed);
    if (tally.failed != 0) {
        std::string labels;
        for (const auto& [label, count] : tally.errors) {
            if (!labels.empty()) labels += ", ";
            labels += fmt::format("{} ×{}", label, count);
        }
        detail += fmt::format(", {} failed ({})", tally.failed, labels);
    }
    detail += ".";
    // Suspects a one-way link only when every sign agrees: a poor rate, no relay in between, a
    // signal above -5 dB, and heard within the last hour. An older or relayed signal would say
    // little about the link as it is now.
    const bool one_way = poor && v.direct && v.snr && *v.snr > -5.0 && v.heard && v.age < kHourMs;
    // A rate that isn't poor still drops to info once a single outcome isn't a confirmation: three
    // of four confirmed give info, four of four give ok.
    const L level = poor ? L::warn : tally.confirmed != sum ? L::info : L::ok;
    auto f = make_finding("tally", level, "Your recent messages to them", std::move(detail));
    if (one_way) {
        f.detail +=
            " You hear them well and directly, yet they don't answer: the link "
            "probably works one way only (their radio transmits stronger or from "
            "higher up than yours, or something near them drowns your signal). A "
            "connection test shows each direction.";
        f.fix = "testConnection";
        f.fixLabel = "Test the connection";
    }
    return f;
}

NodeFinding favourite_finding(const NodeView& v) {
    if (is_true(v.facts.node, {"isFavorite"}))
        return make_finding("favourite", L::ok, "Favourite",
                            "Your radio keeps it in its node list however busy the mesh gets.");
    if (v.facts.node_count < kFullNodeList) return std::nullopt;
    return with_fix(
        make_finding(
            "favourite", L::warn, "Your node list is filling up",
            fmt::format("Your radio knows {} nodes. When the list is full, radios drop the "
                        "least recently heard nodes that aren't favourites, and their keys go "
                        "with them. Favourite {} here, and ask them to favourite you.",
                        v.facts.node_count, v.name)),
        "favourite", "Favourite it");
}

NodeFinding unmessagable_finding(const NodeView& v) {
    if (!is_true(v.facts.node, {"user", "isUnmessagable"})) return std::nullopt;
    return make_finding(
        "unmessagable", L::warn, "Set as not taking messages",
        fmt::format("{} says it's unattended (an infrastructure radio), so nobody may read "
                    "messages sent to it.",
                    v.name));
}

NodeFinding role_finding(const NodeView& v) {
    const std::string* role = text_at(v.facts.node, {"user", "role"});
    if (!role) return std::nullopt;
    // Roles are compared as enum names. Underscores become blanks before lowercasing, so
    // LOST_AND_FOUND reads "It's a lost and found radio".
    if (*role == "SENSOR" || *role == "TRACKER" || *role == "TAK_TRACKER" ||
        *role == "LOST_AND_FOUND")
        return make_finding("role", L::info,
                            fmt::format("It's a {} radio", ascii_lowercase(enum_name_words(*role))),
                            "Radios like this sleep between reports to save power and "
                            "can miss messages sent while they sleep.");
    if (*role == "CLIENT_MUTE")
        return make_finding("role", L::info, "It doesn't relay",
                            "Its role is Client mute: it receives, but never passes "
                            "other radios' messages on.");
    return std::nullopt;
}

// The findings in the order they are listed; each gives at most one.
constexpr NodeFinding (*kNodeFindings[])(const NodeView&) = {
    heard_finding,         // "heard": never, or when last heard
    signal_finding,        // "signal"
    their_key_finding,     // "licensed" or "theirKey"
    key_changed_finding,   // "keyChanged"
    same_key_finding,      // "sameKey"
    our_key_finding,       // "ourKey"
    channels_finding,      // "channels"
    tally_finding,         // "tally"
    favourite_finding,     // "favourite"
    unmessagable_finding,  // "unmessagable"
    role_finding,          // "role"
};

}  // namespace

std::vector<Finding> node_diagnosis(const NodeFacts& facts) {
    const NodeView view = node_view(facts);
    std::vector<Finding> out;
    for (const auto finding : kNodeFindings)
        if (auto f = finding(view)) out.push_back(std::move(*f));
    return out;
}

}  // namespace vantrel::diagnostics
