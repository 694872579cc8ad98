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

constexpr std::int64_t kStaleMs = 21'600'000;  // older than this is stale
constexpr std::uint64_t kFullNodeList = 60;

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

const std::string* text_at(const Json& value, std::initializer_list<const char*> path) {
    const Json* v = member_at(value, path);
    return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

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

std::vector<std::string> pki_error_codes(const std::vector<delivery::DeliveryRecord>& deliveries) {
    std::vector<std::string> out;
    for (const auto& d : deliveries)
        for (const auto& e : d.events)
            if (e.kind == "error" && e.code &&
                (*e.code == "PKI_FAILED" || *e.code == "PKI_UNKNOWN_PUBKEY"))
                out.push_back(*e.code);
    return out;
}

std::string heard_age_text(std::int64_t age) {
    if (age > -kMinuteMs && age < kMinuteMs) return "just now";
    if (age >= kMinuteMs && age < kHourMs) return fmt::format("{} min ago", age / kMinuteMs);
    if (age >= kHourMs && age < 2 * kDayMs) return fmt::format("{} h ago", age / kHourMs);
    return fmt::format("{} days ago", age / kDayMs);
}

std::vector<Finding> node_diagnosis(const NodeFacts& facts) {
    std::vector<Finding> out;
    const Json& node = facts.node;
    const std::string* long_name = text_at(node, {"user", "longName"});
    const std::string name =
        long_name && !long_name->empty() ? *long_name : node_id_text(facts.num);
    const auto hops = hops_of(node);
    const auto snr = snr_of(node);
    const bool via_mqtt = is_true(node, {"viaMqtt"});
    const bool licensed =
        is_true(node, {"user", "isLicensed"}) || is_true(facts.own, {"user", "isLicensed"});
    const std::string* key = text_at(node, {"user", "publicKey"});
    const bool has_key = key && !key->empty();
    const bool heard = facts.last_heard != 0;
    const std::int64_t age = store::saturating_sub(facts.now, facts.last_heard);
    const bool stale = age > kStaleMs;
    const bool direct = hops && *hops == 0;

    // 1: last heard
    if (!heard) {
        out.push_back(make_finding(
            "heard", L::warn, "Never heard over the radio",
            fmt::format("Your radio knows {} from its node list, but Vantrel hasn't heard anything "
                        "from it since it started keeping history.",
                        name)));
    } else {
        std::string where;
        if (via_mqtt)
            where = " through the internet (MQTT), not over the radio";
        else if (hops && *hops >= 1)
            where = fmt::format(", {} hop{} away", *hops, *hops == 1 ? "" : "s");
        else if (direct)
            where = snr ? fmt::format(" directly, signal {:.1f} dB", *snr) : " directly";
        std::string detail = fmt::format("Heard{}.", where);
        if (stale)
            detail +=
                " It may be off, out of range, or moved. Messages to it will wait in relays' "
                "memory only briefly.";
        if (via_mqtt)
            detail +=
                " Direct messages may not reach it over the radio, and the internet path "
                "only carries messages if both ends and the channel allow MQTT.";
        const L level = via_mqtt ? L::info : stale ? L::warn : L::ok;
        out.push_back(make_finding(
            "heard", level, fmt::format("Last heard {}", heard_age_text(age)), std::move(detail)));
        // 2: weak signal
        if (direct && snr && *snr < -12.0)
            out.push_back(make_finding(
                "signal", L::warn, "Weak signal",
                fmt::format("You hear {} at {:.1f} dB, close to the limit. Its answers "
                            "(acknowledgements) may be lost even when your messages arrive.",
                            name, *snr)));
    }

    // 3: their key
    if (licensed)
        out.push_back(make_finding(
            "licensed", L::info, "Licensed (ham) mode: no encryption",
            "One of the two radios is set as licensed, which turns encryption off. Direct messages "
            "travel unencrypted on the channel, and keys don't matter."));
    else if (!has_key)
        out.push_back(with_fix(
            make_finding(
                "theirKey", L::warn, "Your radio doesn't have their key",
                fmt::format("Direct messages to {} can't be end-to-end encrypted, so they go out "
                            "with the channel's key instead. They only arrive if {} has the same "
                            "primary channel, and newer firmware may refuse them. Keys travel in "
                            "node info, which radios send every few hours.",
                            name, name)),
            "exchangeKeys", "Exchange keys now"));
    else
        out.push_back(make_finding("theirKey", L::ok, "Your radio has their key",
                                   "Direct messages to them are end-to-end encrypted."));

    // 4: key changed
    if (facts.key_changed)
        out.push_back(with_fix(
            make_finding(
                "keyChanged", L::warn, "Their key changed",
                fmt::format("{} now uses a different key than before. That's what a re-flashed or "
                            "factory-reset radio looks like (or, rarely, someone else using its "
                            "ID). Until both radios have each other's current key, direct "
                            "messages fail.",
                            name)),
            "acceptKey", "It's expected: accept the new key"));

    // 5: same key
    if (!facts.sharing_key_nodes.empty()) {
        std::string ids;
        for (std::uint32_t n : facts.sharing_key_nodes) {
            if (!ids.empty()) ids += ", ";
            ids += node_id_text(n);
        }
        out.push_back(make_finding(
            "sameKey", L::problem, "Another node has the same key",
            fmt::format("{} use{} the same public key as {}. Keys must be unique: two radios "
                        "restored from the same backup can't tell their direct messages apart. "
                        "Give one of them a new key (Radio settings → Security).",
                        ids, facts.sharing_key_nodes.size() == 1 ? "s" : "", name)));
    }

    // 6: our key
    if (!licensed) {
        const auto codes = pki_error_codes(facts.deliveries);
        if (!codes.empty()) {
            const bool failed = codes.front() == "PKI_FAILED";
            out.push_back(with_fix(
                make_finding(
                    "ourKey", L::problem,
                    failed ? "They can't decrypt your messages" : "They don't have your key",
                    fmt::format("{} answered {} of your recent messages with {}. {}", name,
                                codes.size(), codes.front(),
                                failed ? "The key it has for you doesn't match your radio's: one "
                                         "of you was re-flashed or reset."
                                       : "It may never have received your node info, or dropped "
                                         "you from a full node list.")),
                "exchangeKeys", "Exchange keys now"));
        } else {
            const bool confirmed_pki =
                std::any_of(facts.deliveries.begin(), facts.deliveries.end(), [](const auto& d) {
                    return d.pki &&
                           std::any_of(d.events.begin(), d.events.end(),
                                       [](const auto& e) { return e.kind == "confirmed"; });
                });
            if (facts.pki_direct_count != 0 || confirmed_pki) {
                out.push_back(make_finding(
                    "ourKey", L::ok, "They have your key",
                    fmt::format("{} has sent or confirmed end-to-end encrypted direct messages "
                                "with you.",
                                name)));
            } else {
                auto f = make_finding("ourKey", L::info, "Not known whether they have your key",
                                      "Nothing yet shows whether their radio has your key. A "
                                      "connection test or a key exchange settles it.");
                out.push_back(has_key ? with_fix(std::move(f), "exchangeKeys", "Exchange keys now")
                                      : std::move(f));
            }
        }
    }

    // 7: channels
    if (!facts.channel_counts.empty()) {
        std::string list;
        for (const auto& [index, count] : facts.channel_counts) {
            const auto it = std::find_if(facts.channels.begin(), facts.channels.end(),
                                         [&](const auto& c) { return c.first == index; });
            if (!list.empty()) list += ", ";
            list += fmt::format(
                "{} ({})",
                it != facts.channels.end() ? it->second : fmt::format("channel {}", index), count);
        }
        out.push_back(make_finding("channels", L::ok, "Channels you share",
                                   fmt::format("You've received their messages on {}.", list)));
    }

    // 8: the recent direct messages
    const auto tally = delivery::tally_delivery_outcomes(facts.deliveries);
    if (tally.sent != 0) {
        const std::uint64_t sum = std::uint64_t{tally.confirmed} + tally.unconfirmed + tally.failed;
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
        const bool one_way = poor && direct && snr && *snr > -5.0 && heard && age < kHourMs;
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
        out.push_back(std::move(f));
    }

    // 9: favourite
    if (is_true(node, {"isFavorite"}))
        out.push_back(make_finding("favourite", L::ok, "Favourite",
                                   "Your radio keeps it in its node list however busy the mesh "
                                   "gets."));
    else if (facts.node_count >= kFullNodeList)
        out.push_back(with_fix(
            make_finding(
                "favourite", L::warn, "Your node list is filling up",
                fmt::format("Your radio knows {} nodes. When the list is full, radios drop the "
                            "least recently heard nodes that aren't favourites, and their keys go "
                            "with them. Favourite {} here, and ask them to favourite you.",
                            facts.node_count, name)),
            "favourite", "Favourite it"));

    // 10: unmessagable
    if (is_true(node, {"user", "isUnmessagable"}))
        out.push_back(make_finding(
            "unmessagable", L::warn, "Set as not taking messages",
            fmt::format("{} says it's unattended (an infrastructure radio), so nobody may read "
                        "messages sent to it.",
                        name)));

    // 11: role
    if (const std::string* role = text_at(node, {"user", "role"})) {
        if (*role == "SENSOR" || *role == "TRACKER" || *role == "TAK_TRACKER" ||
            *role == "LOST_AND_FOUND")
            out.push_back(make_finding(
                "role", L::info,
                fmt::format("It's a {} radio", ascii_lowercase(enum_name_words(*role))),
                "Radios like this sleep between reports to save power and "
                "can miss messages sent while they sleep."));
        else if (*role == "CLIENT_MUTE")
            out.push_back(make_finding("role", L::info, "It doesn't relay",
                                       "Its role is Client mute: it receives, but never passes "
                                       "other radios' messages on."));
    }
    return out;
}

}  // namespace vantrel::diagnostics
