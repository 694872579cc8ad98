/*
 * Turns stored delivery records into a JSON array that tells, for each node written to directly,
 * how its messages fared. The records of the window are grouped by destination, each group is
 * boiled down to a row with totals and per-day counts, and the node's stored hop count and signal
 * reading are added. The rows are then sorted and written out. The row building relies on the
 * records arriving newest first.
 */
#include "delivery/node_tally.h"

#include <algorithm>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "delivery/delivery.h"
#include "delivery/report.h"
#include "json/json_integer.h"
#include "json/json_text.h"
#include "proto/ports.h"
#include "util/time_units.h"

namespace vantrel::delivery {

namespace {

constexpr std::uint32_t kMaxTallyDays = 90;
constexpr std::int64_t kMaxTallyRecords = 5000;

bool has_confirmation(const DeliveryRecord& r) {
    return std::any_of(r.events.begin(), r.events.end(),
                       [](const auto& e) { return e.kind == DeliveryKind::confirmed; });
}

// Gives the start of the day as a multiple of kDayMs. C++ division rounds towards zero, so a time
// of -1 would land on day 0; the correction puts it at -kDayMs.
std::int64_t day_of(std::int64_t time) {
    std::int64_t day = time / kDayMs;
    if (time % kDayMs < 0) --day;  // towards minus infinity
    return day * kDayMs;
}

struct NodeTallyRow {
    std::uint32_t node = 0;
    DeliveryTally tally;
    std::int64_t last_sent = 0;
    // Day start, messages sent, messages confirmed; oldest day first, and a day without messages
    // has no entry.
    std::vector<std::tuple<std::int64_t, std::uint32_t, std::uint32_t>> days;
    std::optional<std::uint64_t> hops_away;
    std::optional<double> snr;
    bool one_way = false;
};

void write_row(json::JsonWriter& w, const NodeTallyRow& row) {
    w.begin_object();
    json::json_write_u32_field(w, "node", row.node);
    w.key("tally");
    write_delivery_tally(w, row.tally);
    w.key("lastSent");
    w.i64(row.last_sent);
    w.key("days");
    w.begin_array();
    for (const auto& [day, sent, confirmed] : row.days) {
        w.begin_array();
        w.i64(day);
        w.u32(sent);
        w.u32(confirmed);
        w.end_array();
    }
    w.end_array();
    w.key("hopsAway");
    if (row.hops_away)
        w.u64(*row.hops_away);
    else
        w.null();
    w.key("snr");
    if (row.snr)
        w.f64(*row.snr);
    else
        w.null();
    w.key("oneWay");
    w.boolean(row.one_way);
    w.end_object();
}

}  // namespace

Result<JsonText> tally_by_node(store::Store& store, std::int64_t now, std::uint32_t days) {
    days = std::clamp<std::uint32_t>(days, 1, kMaxTallyDays);
    // Packets on the private port (the connection test's, the command line's --private sends)
    // are no messages; their records stay for the test to judge by.
    const auto records = VANTREL_TRY_VALUE(
        load_deliveries(store, now - std::int64_t{days} * kDayMs, std::nullopt, kMaxTallyRecords,
                        proto::port_number(proto::PortNum::PRIVATE_APP)));

    std::map<std::uint32_t, std::vector<DeliveryRecord>> by_node;  // ascending nodes
    for (const auto& r : records)
        if (r.to_node != proto::kBroadcastNode) by_node[r.to_node].push_back(r);

    std::vector<NodeTallyRow> rows;
    for (const auto& [node, list] : by_node) {
        NodeTallyRow row;
        row.node = node;
        row.tally = tally_delivery_outcomes(list);
        // A list exists only once a record was pushed into it, so it has a front, and that is the
        // newest record.
        row.last_sent = list.front().time;
        // Going from oldest to newest keeps records of one day side by side, so comparing with the
        // last entry is enough to merge them.
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            const std::int64_t day = day_of(it->time);
            const std::uint32_t confirmed = has_confirmation(*it) ? 1 : 0;
            if (!row.days.empty() && std::get<0>(row.days.back()) == day) {
                ++std::get<1>(row.days.back());
                std::get<2>(row.days.back()) += confirmed;
            } else {
                row.days.emplace_back(day, 1, confirmed);
            }
        }
        const auto stored = VANTREL_TRY_VALUE(find_node_row(store, node));
        if (stored && stored->info.is_object()) {
            const Json& info = stored->info;
            if (const Json* h = json::json_member(info, "hopsAway"))
                row.hops_away = json::read_json_integer<std::uint64_t>(*h).value;
            if (auto s = info.find("snr"); s != info.end() && s->is_number())
                row.snr = s->get<double>();
        }
        const std::uint32_t answered =
            row.tally.confirmed + row.tally.unconfirmed + row.tally.failed;
        // More than half of at least three outcomes must lack a confirmation: 1 confirmed of 3
        // qualifies (2 < 3), 2 of 4 doesn't (4 < 4 is false). An unknown hop count doesn't equal
        // 0, so it rules the flag out, as does a missing snr.
        row.one_way = answered >= 3 && row.hops_away == 0u && 2 * row.tally.confirmed < answered &&
                      row.snr && *row.snr > -5.0;
        rows.push_back(std::move(row));
    }
    // The map yields ascending node numbers, and the stable sort keeps that order among nodes with
    // the same last_sent.
    std::stable_sort(rows.begin(), rows.end(), [](const NodeTallyRow& a, const NodeTallyRow& b) {
        return a.last_sent > b.last_sent;
    });

    std::string out;
    json::JsonWriter w(out);
    w.begin_array();
    for (const auto& row : rows) write_row(w, row);
    w.end_array();
    return JsonText{std::move(out)};
}

}  // namespace vantrel::delivery
