/*
 * Runs a connection test between the connected radio and another node and answers it as JSON.
 * connection_test checks the plan and claims the single running slot, conn_test_run does the
 * traceroute and then sends the packets one at a time, and the report turns what was collected
 * into findings. Once a packet is sent, its fate is read by polling its delivery record in the
 * history store. ConnTestFlags ties the calls together: running bars a second test, and cancel is
 * set from outside and polled along the way. Progress goes out through the sink as "connTest"
 * events.
 */
#include "diagnostics/conn_test.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "delivery/report.h"
#include "diagnostics/conn_report.h"
#include "json/json_text.h"
#include "proto/ports.h"
#include "radio/requests.h"
#include "runtime/runtime.h"
#include "store/store.h"
#include "store/tracks.h"
#include "zozi/mesh_requests.h"
#include "zozi/send.h"

namespace vantrel::diagnostics {

namespace {

// A key of its own has 16 or 32 bytes; an empty key is no encryption, one byte a published one.
constexpr std::size_t kOwnKeyBytes = 16;

bool has_kind(const delivery::DeliveryRecord& record, delivery::DeliveryKind kind) {
    return std::any_of(record.events.begin(), record.events.end(),
                       [&](const delivery::DeliveryEvent& e) { return e.kind == kind; });
}

// The pointer leads into the record's own event list, so it is valid only while the record lives
// unchanged.
const delivery::DeliveryEvent* first_of(const delivery::DeliveryRecord& record,
                                        delivery::DeliveryKind kind) {
    for (const auto& e : record.events)
        if (e.kind == kind) return &e;
    return nullptr;
}

// Searches from the back, so a later event of the kind wins over an earlier one.
const delivery::DeliveryEvent* last_of(const delivery::DeliveryRecord& record,
                                       delivery::DeliveryKind kind) {
    for (auto it = record.events.rbegin(); it != record.events.rend(); ++it)
        if (it->kind == kind) return &*it;
    return nullptr;
}

Status check_channel(const radio::RadioInfo& picture, std::uint32_t index) {
    const auto it = std::find_if(
        picture.channels.begin(), picture.channels.end(), [&](const proto::Channel& c) {
            // The sign is tested before the cast, as an index of -1 would otherwise turn into
            // 4294967295.
            return c.index >= 0 && static_cast<std::uint32_t>(c.index) == index;
        });
    if (it == picture.channels.end()) return fail(fmt::format("No channel {}", index));
    // Missing settings, role 0 or a short key each refuse the channel: a key of 1 byte fails, one
    // of 16 or 32 bytes passes.
    if (!it->settings || it->role == 0 || it->settings->psk.size() < kOwnKeyBytes)
        return fail("Test packets only go to channels with a key of their own, never a public one");
    return {};
}

// A closed store, a failed read and an empty history all give nothing, which leaves the test
// without an earlier route to compare.
std::optional<Json> previous_trace(zozi::Zozi& mesh, std::uint32_t node) {
    const auto store = zozi::current_store(*mesh.history);
    if (!store) return std::nullopt;
    auto rows = store::load_traceroutes(*store, node, 1);
    if (!rows || rows->empty()) return std::nullopt;
    return std::move(rows->front().data);
}

// A closed store, a failed read and a missing record look alike to the caller: no record yet, so
// the polling goes on.
std::optional<delivery::DeliveryRecord> read_delivery(zozi::Zozi& mesh, std::uint32_t id) {
    const auto store = zozi::current_store(*mesh.history);
    if (!store) return std::nullopt;
    auto record = delivery::load_delivery(*store, id);
    if (!record || !*record) return std::nullopt;
    return std::move(**record);
}

// The traceroute step: the answer or its failure, and the earlier route when it differs.
runtime::Task<void> trace_step(std::shared_ptr<zozi::Zozi> mesh,
                               std::shared_ptr<radio::Session> session, ConnTestResult& result,
                               const std::optional<Json>& previous) {
    // result and previous refer to the caller's variables, so the caller has to await this task
    // while both still exist.
    mesh->sink("connTest", Json{{"step", "trace"}});
    auto tracing = zozi::request_traceroute(mesh, session, result.node);
    Result<Json> answer = co_await std::move(tracing);
    // A failed traceroute is noted in the result and not returned as an error, so the packets are
    // still sent.
    if (!answer) {
        result.traceError = answer.message();
    } else {
        result.trace = std::move(*answer);
        // Without a readable earlier route there is nothing to report. Otherwise [7] before and []
        // now differ, and the earlier one is kept.
        const auto before = previous ? route_towards(*previous) : std::nullopt;
        if (before && route_towards(*result.trace) != before) result.previousRoute = before;
    }
    Json done = Json::object();
    done["step"] = "traceDone";
    done["trace"] = result.trace ? *result.trace : Json(nullptr);
    done["error"] = result.traceError ? Json(*result.traceError) : Json(nullptr);
    mesh->sink("connTest", std::move(done));
}

// One round of test packets. The last member refers to the list in the result that this round
// fills, so even a const Phase can add to it.
struct Phase {
    const char* label;
    std::uint32_t to;
    std::uint32_t channel;
    std::uint32_t count;
    std::vector<ConnTestPacket>& packets;
};

// Sends one test packet and waits until its delivery record decides it, the wait runs out or a
// stop is asked for.
runtime::Task<ConnTestPacket> test_packet(std::shared_ptr<zozi::Zozi> mesh,
                                          std::shared_ptr<radio::Session> session,
                                          const Phase& phase, std::uint32_t k,
                                          runtime::Duration wait, ConnTestFlags& flags,
                                          const ConnTestTiming& timing) {
    zozi::SendRequest request;
    request.text = fmt::format("Vantrel connection test {}/{}", k, phase.count);
    request.to = phase.to;
    request.channel = phase.channel;
    request.reply_id = 0;
    // The packet goes out on the PRIVATE_APP port, not the text message port, although
    // send_text_message sends it.
    request.port = proto::port_number(proto::PortNum::PRIVATE_APP);
    request.emoji = false;
    auto sending = zozi::send_text_message(mesh, session, std::move(request));
    auto sent = co_await std::move(sending);
    // Without a successful send there is no packet to follow, so the send error becomes the title
    // and the outcome is decided at once.
    if (!sent) {
        ConnTestPacket failed;
        failed.to = phase.to;
        failed.outcome = "failed";
        failed.title = sent.message();
        co_return failed;
    }
    const std::uint32_t id = sent->packet_id;
    // Two clocks are in use: sent_at is wall time, to be set against the event times in the
    // history, while the deadline belongs to the clock that also drives the sleep.
    const auto sent_at = static_cast<std::int64_t>(mesh->now_ms());
    const runtime::TimePoint deadline = mesh->clock->now() + wait;
    for (;;) {
        // Reading the record before looking at the deadline lets an answer that came in during the
        // last sleep still count.
        auto record = read_delivery(*mesh, id);
        if (record && conn_test_decided(*record))
            co_return conn_test_verdict(id, phase.to, record, sent_at, true);
        // A stop or the end of the wait gives a verdict on what is known so far, which may be
        // "repeated" or "waiting".
        if (mesh->clock->now() >= deadline || flags.cancel.load())
            co_return conn_test_verdict(id, phase.to, record, sent_at, false);
        auto sleeping = runtime::sleep_for(*mesh->clock, timing.poll);
        co_await std::move(sleeping);
    }
}

// Clears the running mark however the test ends: an answer, an error, or the task destroyed.
struct RunningMark {
    std::atomic<bool>& running;
    ~RunningMark() { running.store(false); }
};

}  // namespace

// A function-local static, so the start and the cancel command see the same flags for as long as
// the program runs.
ConnTestFlags& conn_test_flags() {
    static ConnTestFlags flags;
    return flags;
}

// No list and an empty list differ: the first gives nullopt, the second a route without relays.
// Entries that aren't integers of zero or more are dropped, so [5, -1, "x", 9] becomes [5, 9].
std::optional<std::vector<std::uint32_t>> route_list(const Json& trace, const char* key) {
    if (!trace.is_object()) return std::nullopt;
    const auto it = trace.find(key);
    if (it == trace.end() || !it->is_array()) return std::nullopt;
    std::vector<std::uint32_t> out;
    for (const Json& v : *it) {
        // The JSON library keeps signed and unsigned integers apart, and a positive number set
        // from a signed value in code is stored as signed, so both kinds are accepted.
        if (v.is_number_unsigned())
            out.push_back(static_cast<std::uint32_t>(v.get<std::uint64_t>()));
        else if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
            out.push_back(static_cast<std::uint32_t>(v.get<std::int64_t>()));
    }
    return out;
}

std::optional<std::vector<std::uint32_t>> route_towards(const Json& trace) {
    return route_list(trace, "towards");
}

// A broadcast has no single addressee to confirm it, so a repeat settles it. A direct packet goes
// on waiting after a repeat, since the target's answer may still come.
bool conn_test_decided(const delivery::DeliveryRecord& record) {
    for (const auto& e : record.events)
        if (delivery::is_final_event(e.kind)) return true;
    return record.to_node == proto::kBroadcastNode &&
           has_kind(record, delivery::DeliveryKind::repeated);
}

// Reduces the events to one outcome, in the order confirmed, error, repeated, so a confirmation
// outweighs an error. When none of them is recorded, a direct packet is "waiting" if not final and
// "unconfirmed" if final; a broadcast is "unconfirmed" either way.
ConnTestPacket conn_test_verdict(std::uint32_t packet_id, std::uint32_t to,
                                 const std::optional<delivery::DeliveryRecord>& record,
                                 std::int64_t sent_at, bool final) {
    ConnTestPacket p;
    p.packetId = packet_id;
    p.to = to;
    if (!record) {
        p.outcome = "waiting";
        return p;
    }
    const auto* confirmed = first_of(*record, delivery::DeliveryKind::confirmed);
    const auto* repeated = first_of(*record, delivery::DeliveryKind::repeated);
    const auto* error = last_of(*record, delivery::DeliveryKind::error);
    if (confirmed)
        p.outcome = "confirmed";
    else if (error)
        p.outcome = "failed";
    else if (repeated)
        p.outcome = "repeated";
    else if (final || record->to_node == proto::kBroadcastNode)
        p.outcome = "unconfirmed";
    else
        p.outcome = "waiting";
    // Measured to the first confirmation, or else to the first repeat: sent at 10000 and confirmed
    // at 12400 gives 2400 ms. With neither it stays unset.
    if (confirmed)
        p.ms = confirmed->t - sent_at;
    else if (repeated)
        p.ms = repeated->t - sent_at;
    if (confirmed) p.hops = confirmed->hops;
    if (error) p.code = error->code;
    return p;
}

// The packet as progress events carry it. write_packets writes the same members for the final
// result, so change both together.
Json conn_test_packet_json(const ConnTestPacket& packet) {
    Json o = Json::object();
    o["packetId"] = packet.packetId;
    o["to"] = packet.to;
    o["outcome"] = packet.outcome;
    o["title"] = packet.title;
    o["ms"] = packet.ms ? Json(*packet.ms) : Json(nullptr);
    o["hops"] = packet.hops ? Json(*packet.hops) : Json(nullptr);
    o["code"] = packet.code ? Json(*packet.code) : Json(nullptr);
    return o;
}

namespace {

// Writes straight into the text, so the members come out in the order of these calls.
void write_packets(json::JsonWriter& w, const std::vector<ConnTestPacket>& packets) {
    w.begin_array();
    for (const auto& p : packets) {
        w.begin_object();
        json::json_write_u32_field(w, "packetId", p.packetId);
        json::json_write_u32_field(w, "to", p.to);
        json::json_write_str_field(w, "outcome", p.outcome);
        json::json_write_str_field(w, "title", p.title);
        json::json_write_opt_i64_field(w, "ms", p.ms);
        json::json_write_opt_u32_field(w, "hops", p.hops);
        json::json_write_opt_str_field(w, "code", p.code);
        w.end_object();
    }
    w.end_array();
}

}  // namespace

// An absent trace or route is written as null instead of being left out, so each result has the
// same members.
std::string conn_test_result_json(const ConnTestResult& result) {
    std::string out;
    json::JsonWriter w(out);
    w.begin_object();
    json::json_write_u32_field(w, "node", result.node);
    json::json_write_i64_field(w, "started", result.started);
    w.key("trace");
    if (result.trace)
        json::write_json_value(w, *result.trace);
    else
        w.null();
    json::json_write_opt_str_field(w, "traceError", result.traceError);
    w.key("previousRoute");
    if (result.previousRoute)
        json::json_write_u32_array(w, *result.previousRoute);
    else
        w.null();
    w.key("packets");
    write_packets(w, result.packets);
    w.key("channelPackets");
    write_packets(w, result.channelPackets);
    json::json_write_bool_field(w, "cancelled", result.cancelled);
    // The findings writer appends the array where the value is due; it is the last member.
    w.key("findings");
    write_findings_json(result.findings, out);
    w.end_object();
    return out;
}

runtime::Task<Result<ConnTestResult>> conn_test_run(std::shared_ptr<zozi::Zozi> mesh,
                                                    std::shared_ptr<radio::Session> session,
                                                    ConnTestPlan plan, ConnTestFlags& flags,
                                                    ConnTestTiming timing) {
    auto picturing = radio::session_radio_info(session);
    const radio::RadioInfo picture = co_await std::move(picturing);
    // Checked before the traceroute and the packets, so a refused channel ends the test before
    // either goes out.
    if (plan.channel) VANTREL_CO_TRY(check_channel(picture, *plan.channel));

    ConnTestResult result;
    result.node = plan.node;
    result.started = static_cast<std::int64_t>(mesh->now_ms());
    // Read before the new traceroute stores its own row.
    const std::optional<Json> previous = previous_trace(*mesh, plan.node);
    if (plan.traceroute) {
        auto tracing = trace_step(mesh, session, result, previous);
        co_await std::move(tracing);
    }

    auto hop_asking = radio::session_hop_limit(session);
    const std::uint32_t hops = co_await std::move(hop_asking);
    // The wait grows with the hop limit: a base of 20 s and 10 s per hop would give 50 s at 3
    // hops.
    const runtime::Duration wait = timing.packet_base + timing.packet_per_hop * hops;
    // The direct packets come first, then the broadcast ones. Without a channel the second count
    // is 0, so its loop doesn't run and the fallback channel 0 isn't used for it.
    const Phase phases[] = {
        {"packet", plan.node, 0, plan.packets, result.packets},
        {"channel", proto::kBroadcastNode, plan.channel.value_or(0),
         plan.channel ? plan.packets : 0, result.channelPackets},
    };
    for (const Phase& phase : phases) {
        for (std::uint32_t k = 1; k <= phase.count; ++k) {
            // The break leaves only the inner loop, but the flag stays set, so a following round
            // stops before its first packet too.
            if (flags.cancel.load()) {
                result.cancelled = true;
                break;
            }
            mesh->sink("connTest", Json{{"step", phase.label}, {"i", k}, {"of", phase.count}});
            auto testing = test_packet(mesh, session, phase, k, wait, flags, timing);
            ConnTestPacket packet = co_await std::move(testing);
            Json done = Json::object();
            done["step"] = std::string(phase.label) + "Done";
            done["i"] = k;
            done["packet"] = conn_test_packet_json(packet);
            mesh->sink("connTest", std::move(done));
            phase.packets.push_back(std::move(packet));
            // The pause follows each packet, the last one included; a stop asked for meanwhile is
            // noticed when it ends.
            auto pausing = runtime::sleep_for(*mesh->clock, timing.pause);
            co_await std::move(pausing);
        }
    }
    // Comes last because the report reads what the steps above collected, including the cancelled
    // mark.
    result.findings = conn_test_report(*mesh, result);
    co_return result;
}

// The checks come before the running slot is claimed, so a refused request leaves the flags of a
// test in progress alone.
runtime::Task<Result<std::string>> connection_test(std::shared_ptr<zozi::Zozi> mesh,
                                                   std::shared_ptr<radio::Radio> radio,
                                                   ConnTestPlan plan, ConnTestFlags& flags,
                                                   ConnTestTiming timing) {
    auto connecting = radio::connected_session(std::move(radio));
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connecting));
    if (plan.packets < 1 || plan.packets > kMaxTestPackets)
        co_return fail(fmt::format("Between 1 and {} test packets", kMaxTestPackets));
    VANTREL_CO_TRY(radio::one_node(plan.node));
    // A test of the radio's own node would send nothing, yet its traceroute "answers" at once
    // and the report would read that as a link between two radios.
    const std::optional<std::uint32_t> own = co_await radio::session_own_node_num(session);
    // If the radio's own number isn't known, the test goes ahead.
    if (own && *own == plan.node) co_return fail(kOwnNodeTestText);
    // The packets' fates are read from their delivery records: without the history none
    // would be seen, however the radio answered.
    if (!zozi::current_store(*mesh->history)) co_return zozi::history_not_open(*mesh->history);
    // exchange sets the flag and tells its old value in one step, so of two calls at the same
    // moment only one goes on. The other returns before a RunningMark exists and so doesn't clear
    // the flag of the running test.
    if (flags.running.exchange(true)) co_return fail("A connection test is already running");
    const RunningMark mark{flags.running};
    // Drops a stop left over from earlier. It happens after the slot is claimed, because otherwise
    // a refused second call could wipe out a stop meant for the running test.
    flags.cancel.store(false);
    auto running = conn_test_run(std::move(mesh), std::move(session), plan, flags, timing);
    VANTREL_CO_TRY_ASSIGN(result, co_await std::move(running));
    co_return conn_test_result_json(result);
}

// Returns without waiting. With no test running it has no effect, since the next test clears the
// flag when it starts.
void connection_test_cancel(ConnTestFlags& flags) {
    flags.cancel.store(true);
}

}  // namespace vantrel::diagnostics
