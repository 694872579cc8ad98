/*
 * Gathers facts about the own radio and turns them into findings on its settings, air time, send
 * queue and recent deliveries. radio_facts_from combines the radio's picture with the history
 * store, if there is one; collect_radio_facts merely waits for the picture first.
 * radio_config_checks then looks up the config sections once in a RadioView and runs the
 * kRadioChecks functions over it in table order. The checks don't affect each other, and one whose
 * config section or measured value is absent stays silent.
 */
#include "diagnostics/radio_checks.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "diagnostics/value_names.h"
#include "proto/tables.h"
#include "store/tracks.h"

namespace vantrel::diagnostics {

namespace {

constexpr std::int32_t kClientMute = 1;

// Gives the first config entry that holds the wanted section, or null, which the checks take as
// "not known" rather than as default settings. Index picks the variant alternative and has to
// belong to Section. The pointer leads into picture.config, so that picture must stay in place.
template <class Section, std::size_t Index>
const Section* first_section(const radio::RadioInfo& picture) {
    for (const auto& c : picture.config)
        if (const auto* s = std::get_if<Index>(&c.payload_variant)) return s;
    return nullptr;
}

std::optional<double> json_number(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// A number rounded to a whole one, halves to the even neighbour; never "-0".
std::string whole_text(double value) {
    double r = std::nearbyint(value);
    // -0.3 rounds to -0.0, which equals 0 but would print as "-0"; assigning 0 drops the sign.
    if (r == 0) r = 0;
    return fmt::format("{:.0f}", r);
}

}  // namespace

// Takes the picture by value because it ends up inside the facts. A null store is allowed:
// deliveries and queue then stay empty and the air figures come from the picture.
Result<RadioFacts> radio_facts_from(radio::RadioInfo picture, store::Store* store,
                                    std::int64_t now_ms) {
    RadioFacts facts;
    const std::uint32_t own = picture.my_info ? picture.my_info->my_node_num : 0;
    if (picture.metadata) facts.firmware = picture.metadata->firmware_version;
    facts.node_count = picture.nodes.size();
    if (store) {
        auto rows =
            VANTREL_TRY_VALUE(store::telemetry_history(*store, own, now_ms - kTelemetryWindowMs));
        // Searches from the back of the history for an entry with deviceMetrics and stops at the
        // first, even if a figure is missing there; entries further forward don't fill the gap.
        // Both figures thus come from one report.
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
            if (!it->data.is_object()) continue;
            const auto metrics = it->data.find("deviceMetrics");
            if (metrics == it->data.end()) continue;
            if (metrics->is_object()) {
                facts.channel_utilization = json_number(*metrics, "channelUtilization");
                facts.air_util_tx = json_number(*metrics, "airUtilTx");
            }
            break;
        }
        facts.deliveries = VANTREL_TRY_VALUE(delivery::load_deliveries(
            *store, now_ms - kRecentDeliveriesMs, std::nullopt, kRecentDeliveriesLimit));
        // Looks for the latest queue state: records newest first, and each record's events from
        // the back. Both numbers must be present in the same event, since a free count means
        // nothing against another event's maximum. A free count of 0 is a value like any other and
        // ends the search.
        for (const auto& record : facts.deliveries) {
            for (auto e = record.events.rbegin(); e != record.events.rend() && !facts.queue; ++e)
                if (e->free && e->max) facts.queue.emplace(*e->free, *e->max);
            if (facts.queue) break;
        }
    }
    // Falls back to the radio's own node entry when history gave no utilization. Both figures are
    // reset before being filled, so they don't mix two sources; if that entry has no metrics, an
    // air_util_tx found in history stays.
    if (!store || !facts.channel_utilization) {
        const auto node = picture.my_info ? picture.nodes.find(own) : picture.nodes.end();
        if (node != picture.nodes.end() && node->second.device_metrics) {
            const auto& m = *node->second.device_metrics;
            facts.channel_utilization.reset();
            facts.air_util_tx.reset();
            if (m.channel_utilization) facts.channel_utilization = *m.channel_utilization;
            if (m.air_util_tx) facts.air_util_tx = *m.air_util_tx;
        }
    }
    // Has to come last: the code above still reads picture and holds iterators into it.
    facts.picture = std::move(picture);
    return facts;
}

runtime::Task<Result<RadioFacts>> collect_radio_facts(std::shared_ptr<radio::Session> session,
                                                      std::shared_ptr<store::Store> store,
                                                      std::int64_t now_ms) {
    radio::RadioInfo picture = co_await radio::session_radio_info(std::move(session));
    // radio_facts_from borrows the store through a bare pointer; the parameter held by this
    // coroutine keeps it alive until the call is done.
    co_return radio_facts_from(std::move(picture), store.get(), now_ms);
}

namespace {

using proto::Config;
using RL = FindingLevel;

// The facts with the first LoRa, device and security sections looked up once.
struct RadioView {
    const RadioFacts& facts;
    const Config::LoRaConfig* lora;
    const Config::DeviceConfig* device;
    const Config::SecurityConfig* security;
};

using RadioFinding = std::optional<Finding>;

RadioFinding region_check(const RadioView& v) {
    if (!v.lora || v.lora->region != 0) return std::nullopt;
    return make_finding(
        "region", RL::problem, "No LoRa region set",
        "The radio won't transmit until its region is set (Radio settings → LoRa).");
}

RadioFinding tx_check(const RadioView& v) {
    if (!v.lora || v.lora->tx_enabled) return std::nullopt;
    return make_finding(
        "tx", RL::problem, "Transmitting is turned off",
        "LoRa transmit is disabled: the radio listens but nothing you send leaves it.");
}

RadioFinding air_settings_check(const RadioView& v) {
    // Gives info whenever there is a LoRa section: one radio alone can't show a mismatch, so the
    // text just lists the values to compare.
    const auto* lora = v.lora;
    if (!lora) return std::nullopt;
    // With a preset in use, bandwidth, spreading factor and coding rate are not shown, as the
    // preset determines them. Without one they are spelled out, as in "custom (bandwidth 250,
    // spreading factor 11, coding rate 5)".
    const std::string preset =
        lora->use_preset
            ? enum_name_up_to<Config::LoRaConfig::ModemPreset>(lora->modem_preset, kLastPreset)
            : fmt::format("custom (bandwidth {}, spreading factor {}, coding rate {})",
                          lora->bandwidth, lora->spread_factor, lora->coding_rate);
    const std::string slot =
        lora->channel_num == 0 ? std::string("default") : std::to_string(lora->channel_num);
    const std::string offset =
        lora->frequency_offset == 0
            ? std::string()
            : fmt::format(", offset {} Hz", plain_float_text(lora->frequency_offset));
    return make_finding(
        "airSettings", RL::info, "What other radios must match to hear this one",
        fmt::format("Region {}, preset {}, frequency slot {}{}. Radios that differ in any of "
                    "these can't hear each other at all; exchange diagnostic files to compare.",
                    enum_name_up_to<Config::LoRaConfig::RegionCode>(lora->region, kLastRegion),
                    preset, slot, offset));
}

RadioFinding hops_check(const RadioView& v) {
    if (!v.lora) return std::nullopt;
    // The tests go upwards, so each range starts where the last ended: 0 is a problem, 1 and 2 are
    // info, 3 and 4 ok, 5 and more a warning.
    const std::uint32_t hops = v.lora->hop_limit;
    if (hops == 0)
        return make_finding(
            "hops", RL::problem, "Hop limit is 0",
            "Messages can't be relayed at all: only radios in direct range hear them.");
    if (hops <= 2)
        return make_finding("hops", RL::info, fmt::format("Hop limit {}", hops),
                            "Messages travel at most that many relays; with relays in "
                            "between, a recipient further away never gets them.");
    if (hops <= 4)
        return make_finding("hops", RL::ok, fmt::format("Hop limit {}", hops),
                            "Up to that many relays may pass your messages on.");
    return make_finding(
        "hops", RL::warn, fmt::format("Hop limit {}", hops),
        "A high hop limit makes every message take up more of a busy mesh's air time, for "
        "you and everyone else. 3 is usual.");
}

RadioFinding role_check(const RadioView& v) {
    if (!v.device || v.device->role != kClientMute) return std::nullopt;
    return make_finding("role", RL::info, "This radio doesn't relay",
                        "Its role is Client mute: it never passes other radios' "
                        "messages on, so it can't help messages between others.");
}

RadioFinding rebroadcast_check(const RadioView& v) {
    if (!v.device) return std::nullopt;
    const std::int32_t mode = v.device->rebroadcast_mode;
    // Only modes 2 to 5 are reported; values outside, including numbers a newer firmware may add,
    // give nothing.
    if (mode < 2 || mode > 5) return std::nullopt;
    const auto name = proto::enum_info_of<Config::DeviceConfig::RebroadcastMode>().name_of(mode);
    return make_finding(
        "rebroadcast", RL::warn,
        fmt::format("Relays only some messages ({})", enum_name_words(name.value_or(""))),
        "This radio ignores some messages it hears instead of passing them on. Others in "
        "your group relying on it as a relay may lose messages.");
}

RadioFinding firmware_check(const RadioView& v) {
    const std::string& firmware = v.facts.firmware;
    // Empty means the radio sent no metadata or no version in it; calling that old would be a
    // guess.
    if (firmware.empty()) return std::nullopt;
    if (firmware_is_recent(firmware))
        return make_finding(
            "firmware", RL::info, fmt::format("Firmware {}", firmware),
            "Radios on very different versions (2.5 vs 2.7) disagree on routing details; if "
            "direct messages fail between two radios, compare versions.");
    return make_finding(
        "firmware", RL::warn, fmt::format("Firmware {}", firmware),
        "Firmware before 2.5 doesn't encrypt direct messages end to end and doesn't report "
        "key problems. Mixed with newer radios, direct messages between them can fail "
        "silently.");
}

RadioFinding own_key_check(const RadioView& v) {
    // Needs a version of 2.5 or later, as older firmware doesn't encrypt direct messages end to
    // end. A missing security section is no finding either: it doesn't show that the key is empty.
    if (!firmware_is_recent(v.facts.firmware) || !v.security || !v.security->public_key.empty())
        return std::nullopt;
    return make_finding(
        "ownKey", RL::problem, "This radio has no key",
        "Without a key, nobody can send it end-to-end encrypted direct messages. Generate one "
        "under Radio settings → Security.");
}

RadioFinding node_list_check(const RadioView& v) {
    const std::uint64_t count = v.facts.node_count;
    if (count >= 80)
        return make_finding(
            "nodeList", RL::warn, fmt::format("{} nodes in the node list", count),
            "The list is about full. New nodes push out the least recently heard non-favourites, "
            "keys and all; that's a common reason direct messages to someone you talked to last "
            "week fail. Favourite the people you message.");
    return make_finding("nodeList", RL::ok, fmt::format("{} nodes in the node list", count),
                        "Room to spare.");
}

RadioFinding channel_util_check(const RadioView& v) {
    if (!v.facts.channel_utilization) return std::nullopt;
    const double u = *v.facts.channel_utilization;
    // Judged on the unrounded figure and with strict bounds: exactly 25 is fine and exactly 40
    // merely busy. 40.4 is already a problem although the title shows 40%.
    const RL level = u > 40 ? RL::problem : u > 25 ? RL::warn : RL::ok;
    const char* words = level == RL::problem ? "very busy: many messages will collide and be lost"
                        : level == RL::warn
                            ? "busy: radios start holding back, and some messages collide"
                            : "fine";
    return make_finding(
        "channelUtil", level, fmt::format("Air {}% in use", whole_text(u)),
        fmt::format("How much of the time your radio hears something being transmitted: {}.",
                    words));
}

RadioFinding air_tx_check(const RadioView& v) {
    const auto& tx = v.facts.air_util_tx;
    // The negated comparison drops a NaN as well; exactly 7 stays silent, 7.1 is reported.
    if (!tx || !(*tx > 7)) return std::nullopt;
    return make_finding(
        "airTx", RL::warn, fmt::format("Transmitting {:.1f}% of the time", *tx),
        "Close to the limits many regions set (10% an hour in Europe). Past them, the radio "
        "refuses to send.");
}

RadioFinding queue_check(const RadioView& v) {
    // Warns when less than a quarter is free: with 16 places, 3 free give 12 < 16 and warn, 4 free
    // give 16 and don't. A maximum of 0 never warns.
    const auto& queue = v.facts.queue;
    // In 64 bits: a 32-bit product wraps for large free counts and would report a queue that
    // has plenty of room as nearly full.
    if (!queue || std::uint64_t{queue->first} * 4 >= queue->second) return std::nullopt;
    return make_finding(
        "queue", RL::warn, "Send queue nearly full",
        fmt::format("Only {} of {} places free in the radio's send queue: it can't transmit as "
                    "fast as things are queued (busy air or duty-cycle limit).",
                    queue->first, queue->second));
}

RadioFinding recent_check(const RadioView& v) {
    const auto tally = delivery::tally_delivery_outcomes(v.facts.deliveries);
    if (tally.sent == 0) return std::nullopt;
    const std::uint64_t settled = std::uint64_t{tally.confirmed} + tally.unconfirmed + tally.failed;
    // Warns from five outcomes on when fewer than half are confirmed: 2 of 5 (4 < 5) warn, 3 of 6
    // (6 against 6) don't. Otherwise the line is plain information, even if all were confirmed.
    // The tally in node_diagnosis.cpp judges a single node from three outcomes on.
    const RL level =
        settled >= 5 && 2 * std::uint64_t{tally.confirmed} < settled ? RL::warn : RL::info;
    return make_finding("recent", level, "Direct messages in the last day",
                        fmt::format("{} sent, {} confirmed, {} never confirmed, {} failed.",
                                    tally.sent, tally.confirmed, tally.unconfirmed, tally.failed));
}

// The checks in the order their findings are listed; each gives at most one.
constexpr RadioFinding (*kRadioChecks[])(const RadioView&) = {
    region_check,        // "region"
    tx_check,            // "tx"
    air_settings_check,  // "airSettings"
    hops_check,          // "hops"
    role_check,          // "role"
    rebroadcast_check,   // "rebroadcast"
    firmware_check,      // "firmware"
    own_key_check,       // "ownKey"
    node_list_check,     // "nodeList"
    channel_util_check,  // "channelUtil"
    air_tx_check,        // "airTx"
    queue_check,         // "queue"
    recent_check,        // "recent"
};

}  // namespace

std::vector<Finding> radio_config_checks(const RadioFacts& facts) {
    // The section pointers are taken from facts.picture itself, not from a copy, so they stay good
    // for all checks below.
    const RadioView view{
        .facts = facts,
        .lora = first_section<Config::LoRaConfig, Config::lora>(facts.picture),
        .device = first_section<Config::DeviceConfig, Config::device>(facts.picture),
        .security = first_section<Config::SecurityConfig, Config::security>(facts.picture),
    };
    std::vector<Finding> out;
    for (const auto check : kRadioChecks)
        if (auto f = check(view)) out.push_back(std::move(*f));
    return out;
}

}  // namespace vantrel::diagnostics
