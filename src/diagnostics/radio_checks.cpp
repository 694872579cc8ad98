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
    if (r == 0) r = 0;
    return fmt::format("{:.0f}", r);
}

}  // namespace

Result<RadioFacts> radio_facts_from(radio::RadioInfo picture, store::Store* store,
                                    std::int64_t now_ms) {
    RadioFacts facts;
    const std::uint32_t own = picture.my_info ? picture.my_info->my_node_num : 0;
    if (picture.metadata) facts.firmware = picture.metadata->firmware_version;
    facts.node_count = picture.nodes.size();
    if (store) {
        auto rows =
            VANTREL_TRY_VALUE(store::telemetry_history(*store, own, now_ms - kTelemetryWindowMs));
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
        for (const auto& record : facts.deliveries) {
            for (auto e = record.events.rbegin(); e != record.events.rend() && !facts.queue; ++e)
                if (e->free && e->max) facts.queue.emplace(*e->free, *e->max);
            if (facts.queue) break;
        }
    }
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
    facts.picture = std::move(picture);
    return facts;
}

runtime::Task<Result<RadioFacts>> collect_radio_facts(std::shared_ptr<radio::Session> session,
                                                      std::shared_ptr<store::Store> store,
                                                      std::int64_t now_ms) {
    radio::RadioInfo picture = co_await radio::session_radio_info(std::move(session));
    co_return radio_facts_from(std::move(picture), store.get(), now_ms);
}

std::vector<Finding> radio_config_checks(const RadioFacts& facts) {
    using L = FindingLevel;
    using proto::Config;
    std::vector<Finding> out;
    const auto* lora = first_section<Config::LoRaConfig, Config::lora>(facts.picture);
    const auto* device = first_section<Config::DeviceConfig, Config::device>(facts.picture);
    const auto* security = first_section<Config::SecurityConfig, Config::security>(facts.picture);

    if (lora) {
        if (lora->region == 0)
            out.push_back(make_finding(
                "region", L::problem, "No LoRa region set",
                "The radio won't transmit until its region is set (Radio settings → LoRa)."));
        if (!lora->tx_enabled)
            out.push_back(make_finding(
                "tx", L::problem, "Transmitting is turned off",
                "LoRa transmit is disabled: the radio listens but nothing you send leaves it."));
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
        out.push_back(make_finding(
            "airSettings", L::info, "What other radios must match to hear this one",
            fmt::format("Region {}, preset {}, frequency slot {}{}. Radios that differ in any of "
                        "these can't hear each other at all; exchange diagnostic files to compare.",
                        enum_name_up_to<Config::LoRaConfig::RegionCode>(lora->region, kLastRegion),
                        preset, slot, offset)));
        const std::uint32_t hops = lora->hop_limit;
        if (hops == 0)
            out.push_back(make_finding(
                "hops", L::problem, "Hop limit is 0",
                "Messages can't be relayed at all: only radios in direct range hear them."));
        else if (hops <= 2)
            out.push_back(make_finding("hops", L::info, fmt::format("Hop limit {}", hops),
                                       "Messages travel at most that many relays; with relays in "
                                       "between, a recipient further away never gets them."));
        else if (hops <= 4)
            out.push_back(make_finding("hops", L::ok, fmt::format("Hop limit {}", hops),
                                       "Up to that many relays may pass your messages on."));
        else
            out.push_back(make_finding(
                "hops", L::warn, fmt::format("Hop limit {}", hops),
                "A high hop limit makes every message take up more of a busy mesh's air time, for "
                "you and everyone else. 3 is usual."));
    }

    if (device) {
        if (device->role == kClientMute)
            out.push_back(make_finding("role", L::info, "This radio doesn't relay",
                                       "Its role is Client mute: it never passes other radios' "
                                       "messages on, so it can't help messages between others."));
        const std::int32_t mode = device->rebroadcast_mode;
        if (mode >= 2 && mode <= 5) {
            const auto name =
                proto::enum_info_of<Config::DeviceConfig::RebroadcastMode>().name_of(mode);
            out.push_back(make_finding(
                "rebroadcast", L::warn,
                fmt::format("Relays only some messages ({})", enum_name_words(name.value_or(""))),
                "This radio ignores some messages it hears instead of passing them on. Others in "
                "your group relying on it as a relay may lose messages."));
        }
    }

    const bool recent = firmware_is_recent(facts.firmware);
    if (!facts.firmware.empty()) {
        if (recent)
            out.push_back(make_finding(
                "firmware", L::info, fmt::format("Firmware {}", facts.firmware),
                "Radios on very different versions (2.5 vs 2.7) disagree on routing details; if "
                "direct messages fail between two radios, compare versions."));
        else
            out.push_back(make_finding(
                "firmware", L::warn, fmt::format("Firmware {}", facts.firmware),
                "Firmware before 2.5 doesn't encrypt direct messages end to end and doesn't report "
                "key problems. Mixed with newer radios, direct messages between them can fail "
                "silently."));
    }
    if (recent && security && security->public_key.empty())
        out.push_back(make_finding(
            "ownKey", L::problem, "This radio has no key",
            "Without a key, nobody can send it end-to-end encrypted direct messages. Generate one "
            "under Radio settings → Security."));

    if (facts.node_count >= 80)
        out.push_back(make_finding(
            "nodeList", L::warn, fmt::format("{} nodes in the node list", facts.node_count),
            "The list is about full. New nodes push out the least recently heard non-favourites, "
            "keys and all; that's a common reason direct messages to someone you talked to last "
            "week fail. Favourite the people you message."));
    else
        out.push_back(make_finding("nodeList", L::ok,
                                   fmt::format("{} nodes in the node list", facts.node_count),
                                   "Room to spare."));

    if (facts.channel_utilization) {
        const double u = *facts.channel_utilization;
        const L level = u > 40 ? L::problem : u > 25 ? L::warn : L::ok;
        const char* words =
            level == L::problem ? "very busy: many messages will collide and be lost"
            : level == L::warn  ? "busy: radios start holding back, and some messages collide"
                                : "fine";
        out.push_back(make_finding(
            "channelUtil", level, fmt::format("Air {}% in use", whole_text(u)),
            fmt::format("How much of the time your radio hears something being transmitted: {}.",
                        words)));
    }
    if (facts.air_util_tx && *facts.air_util_tx > 7)
        out.push_back(make_finding(
            "airTx", L::warn, fmt::format("Transmitting {:.1f}% of the time", *facts.air_util_tx),
            "Close to the limits many regions set (10% an hour in Europe). Past them, the radio "
            "refuses to send."));
    // In 64 bits: a 32-bit product wraps for large free counts and would report a queue that
    // has plenty of room as nearly full.
    if (facts.queue && std::uint64_t{facts.queue->first} * 4 < facts.queue->second)
        out.push_back(make_finding(
            "queue", L::warn, "Send queue nearly full",
            fmt::format("Only {} of {} places free in the radio's send queue: it can't transmit as "
                        "fast as things are queued (busy air or duty-cycle limit).",
                        facts.queue->first, facts.queue->second)));

    const auto tally = delivery::tally_delivery_outcomes(facts.deliveries);
    if (tally.sent > 0) {
        const std::uint64_t settled =
            std::uint64_t{tally.confirmed} + tally.unconfirmed + tally.failed;
        const L level =
            settled >= 5 && 2 * std::uint64_t{tally.confirmed} < settled ? L::warn : L::info;
        out.push_back(make_finding(
            "recent", level, "Direct messages in the last day",
            fmt::format("{} sent, {} confirmed, {} never confirmed, {} failed.", tally.sent,
                        tally.confirmed, tally.unconfirmed, tally.failed)));
    }
    return out;
}

}  // namespace vantrel::diagnostics
