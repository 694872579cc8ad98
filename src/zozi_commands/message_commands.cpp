/*
 * Answers the page's requests to send texts and reactions and to report how past messages were
 * delivered. The two sending commands run as tasks: they wait for a connected session, resolve the
 * conversation key to a target and reply with the stored message as JSON. The two report commands
 * run synchronously on whichever radio store the History has open at that moment, and hold it by
 * shared pointer while they read. `register_message_commands` binds all four to the command table.
 */
#include "zozi_commands/message_commands.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "delivery/delivery.h"
#include "delivery/report.h"
#include "json/json_text.h"
#include "radio/radio.h"
#include "zozi/conversation_key.h"
#include "zozi/send.h"

namespace vantrel::zozi {

namespace {

using app::Arg;
using app::OptArg;
using app::State;

// One day in milliseconds: 24 * 60 * 60 * 1000.
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::uint32_t kMaxHistoryDays = 90;
constexpr std::int64_t kMaxHistoryRecords = 5000;

// The parameters are taken by value because the coroutine outlives the call that starts it;
// references to the caller's strings could dangle at the first suspension. A failed connection or
// send ends the task early with that error, so JSON is written only for a message that
// `send_to_conversation` returned.
runtime::Task<Result<JsonText>> send_and_answer(std::shared_ptr<Zozi> mesh,
                                                std::shared_ptr<radio::Radio> radio,
                                                std::string key, std::string text,
                                                std::uint32_t reply_id, bool emoji) {
    auto connecting = radio::connected_session(std::move(radio));
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connecting));
    auto sending = send_to_conversation(std::move(mesh), std::move(session), std::move(key),
                                        std::move(text), reply_id, emoji);
    VANTREL_CO_TRY_ASSIGN(message, co_await std::move(sending));
    std::string out;
    json::JsonWriter w(out);
    store::write_message_json(w, message);
    co_return JsonText{std::move(out)};
}

// Gives a yes or no, so a record with several "confirmed" events still adds just 1 to its day. A
// record without events counts as not confirmed.
bool has_confirmation(const delivery::DeliveryRecord& r) {
    return std::any_of(r.events.begin(), r.events.end(),
                       [](const auto& e) { return e.kind == "confirmed"; });
}

// Rounds a time down to the start of its UTC day. For example, 90,000,000 gives day 1 and returns
// 86,400,000.
std::int64_t day_of(std::int64_t time) {
    std::int64_t day = time / kDayMs;
    // Integer division rounds towards zero, which would put times just before the epoch into day
    // 0. With -1 the quotient is 0 and the remainder -1, so the day becomes -1 and the result
    // -86,400,000.
    if (time % kDayMs < 0) --day;  // towards minus infinity
    return day * kDayMs;
}

struct HistoryRow {
    std::uint32_t node = 0;
    delivery::DeliveryTally tally;
    std::int64_t last_sent = 0;
    // Each entry is (day start, sent, confirmed), oldest day first.
    std::vector<std::tuple<std::int64_t, std::uint32_t, std::uint32_t>> days;
    std::optional<std::uint64_t> hops_away;
    std::optional<double> snr;
    bool one_way = false;
};

// The key names are what the page reads. A missing hop count or signal value is written as null,
// so every row has the same keys.
void write_row(json::JsonWriter& w, const HistoryRow& row) {
    w.begin_object();
    json::json_write_u32_field(w, "node", row.node);
    w.key("tally");
    delivery::write_delivery_tally(w, row.tally);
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
    if (row.hops_away) w.u64(*row.hops_away); else w.null();
    w.key("snr");
    if (row.snr) w.f64(*row.snr); else w.null();
    w.key("oneWay");
    w.boolean(row.one_way);
    w.end_object();
}

}  // namespace

// The key is parsed before anything is handed on, so a malformed one fails without a message being
// sent. The remaining values pass unchanged to `send_text_message`.
runtime::Task<Result<store::StoredMessage>> send_to_conversation(
    std::shared_ptr<Zozi> mesh, std::shared_ptr<radio::Session> session, std::string key,
    std::string text, std::uint32_t reply_id, bool emoji) {
    VANTREL_CO_TRY_ASSIGN(target, parse_conversation_key(key));
    auto sending = send_text_message(std::move(mesh), std::move(session),
                                     {.text = std::move(text),
                                      .to = target.to,
                                      .channel = target.channel,
                                      .reply_id = reply_id,
                                      .port = kTextMessagePort,
                                      .emoji = emoji});
    co_return co_await std::move(sending);
}

// Answers null both when no store is open and when the store has no record of this packet; only a
// failed read is an error.
Result<Json> delivery_answer(Zozi& mesh, std::uint32_t packet_id) {
    const std::uint32_t own = current_store_radio(*mesh.history).value_or(0);
    const auto store = current_store(*mesh.history);
    if (!store) return Json(nullptr);
    auto record = VANTREL_TRY_VALUE(delivery::load_delivery(*store, packet_id));
    if (!record) return Json(nullptr);
    const auto verdict = delivery::explain_delivery(*record, {store.get(), own});
    Json answer = Json::object();
    answer["delivery"] = delivery::delivery_record_json(*record);
    answer["verdict"] = delivery::delivery_verdict_json(verdict);
    return answer;
}

Result<JsonText> delivery_history(Zozi& mesh, std::uint32_t days) {
    const auto now = static_cast<std::int64_t>(mesh.now_ms());
    const auto store = current_store(*mesh.history);
    if (!store) return fail("This radio's history isn't open (locked, or not connected)");
    // 0 becomes 1 and 365 becomes 90. The window is counted back from the present moment, not from
    // midnight, so at noon UTC a one-day report reaches back to noon yesterday and can fill two
    // day entries.
    days = std::clamp<std::uint32_t>(days, 1, kMaxHistoryDays);
    const auto records = VANTREL_TRY_VALUE(delivery::load_deliveries(
        *store, now - std::int64_t{days} * kDayMs, std::nullopt, kMaxHistoryRecords));

    // A broadcast has no single receiver whose link could be judged, so it is left out. A list is
    // created only when a record is pushed into it, so none is empty and `front()` below is valid.
    std::map<std::uint32_t, std::vector<delivery::DeliveryRecord>> by_node;  // ascending nodes
    for (const auto& r : records)
        if (r.to_node != delivery::kBroadcast) by_node[r.to_node].push_back(r);

    std::vector<HistoryRow> rows;
    for (const auto& [node, list] : by_node) {
        HistoryRow row;
        row.node = node;
        row.tally = delivery::tally_delivery_outcomes(list);
        // Taking the first record as the latest relies on `load_deliveries` returning the newest
        // first. The reverse walk below relies on the same order to go from oldest to newest.
        row.last_sent = list.front().time;
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            const std::int64_t day = day_of(it->time);
            const std::uint32_t confirmed = has_confirmation(*it) ? 1 : 0;
            // In time order the records of one day are neighbours, so comparing with the last
            // entry is enough. Two records on day D, one of them confirmed, then a confirmed one
            // on day E give (D, 2, 1) and (E, 1, 1).
            if (!row.days.empty() && std::get<0>(row.days.back()) == day) {
                ++std::get<1>(row.days.back());
                std::get<2>(row.days.back()) += confirmed;
            } else {
                row.days.emplace_back(day, 1, confirmed);
            }
        }
        // A failed read ends the whole report with its error, while a node without a stored row
        // merely keeps its hop count and signal value empty.
        const auto stored = VANTREL_TRY_VALUE(delivery::find_node_row(*store, node));
        if (stored && stored->info.is_object()) {
            const Json& info = stored->info;
            // A negative number would turn into a huge unsigned one, so it is ignored. The
            // unsigned test comes first because a value above the signed range could look negative
            // when read as `int64_t`.
            if (auto h = info.find("hopsAway"); h != info.end() && h->is_number_integer() &&
                                                (h->is_number_unsigned() || h->get<std::int64_t>() >= 0))
                row.hops_away = h->get<std::uint64_t>();
            if (auto s = info.find("snr"); s != info.end() && s->is_number())
                row.snr = s->get<double>();
        }
        // Only these three outcomes count as answered; anything else in the tally doesn't affect
        // the verdict below.
        const std::uint32_t answered =
            row.tally.confirmed + row.tally.unconfirmed + row.tally.failed;
        // Flags a direct neighbour with a good signal that confirms less than half. With 1
        // confirmed of 3 answered, 2 < 3 holds; with 2 of 4, 4 < 4 doesn't. An unknown hop count
        // never equals 0, and a signal value of exactly -5.0 is too low.
        row.one_way = answered >= 3 && row.hops_away == 0u &&
                      2 * row.tally.confirmed < answered && row.snr && *row.snr > -5.0;
        rows.push_back(std::move(row));
    }
    // The rows arrive in ascending node order, and the stable sort keeps that order between nodes
    // with the same last time.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const HistoryRow& a, const HistoryRow& b) { return a.last_sent > b.last_sent; });

    std::string out;
    json::JsonWriter w(out);
    w.begin_array();
    for (const auto& row : rows) write_row(w, row);
    w.end_array();
    return JsonText{std::move(out)};
}

void register_message_commands(app::CommandTable& table) {
    // The argument list must follow the order of the lambda's parameters. `conv` and `text` are
    // both strings, so swapping them would still compile.
    table.async(
        "send_message",
        [](std::shared_ptr<Zozi> mesh, std::shared_ptr<radio::Radio> radio, std::string conv,
           std::string text, std::optional<std::uint32_t> reply_id) {
            // Without a `replyId` the message is sent with reply id 0.
            return send_and_answer(std::move(mesh), std::move(radio), std::move(conv),
                                   std::move(text), reply_id.value_or(0), false);
        },
        State<Zozi>{"zozi"}, State<radio::Radio>{"radio"}, Arg<std::string>{"conv"},
        Arg<std::string>{"text"}, OptArg<std::uint32_t>{"replyId"});
    table.async(
        "send_reaction",
        [](std::shared_ptr<Zozi> mesh, std::shared_ptr<radio::Radio> radio, std::string conv,
           std::uint32_t reply_id, std::string emoji) {
            // The reaction travels as an ordinary text whose body is the emoji, with the emoji
            // flag set. Here `replyId` is required, as a reaction belongs to a message.
            return send_and_answer(std::move(mesh), std::move(radio), std::move(conv),
                                   std::move(emoji), reply_id, true);
        },
        State<Zozi>{"zozi"}, State<radio::Radio>{"radio"}, Arg<std::string>{"conv"},
        Arg<std::uint32_t>{"replyId"}, Arg<std::string>{"emoji"});
    table.sync(
        "delivery",
        [](std::shared_ptr<Zozi> mesh, std::uint32_t packet_id) {
            return delivery_answer(*mesh, packet_id);
        },
        State<Zozi>{"zozi"}, Arg<std::uint32_t>{"packetId"});
    table.sync(
        "delivery_history",
        [](std::shared_ptr<Zozi> mesh, std::uint32_t days) { return delivery_history(*mesh, days); },
        State<Zozi>{"zozi"}, Arg<std::uint32_t>{"days"});
}

}  // namespace vantrel::zozi
