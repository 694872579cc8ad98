#include "cli/mesh_families.h"

#include <string>

#include <nlohmann/json.hpp>

#include "cli/node_ref.h"
#include "json/json_integer.h"
#include "proto/ports.h"
#include "radio/session.h"
#include "util/float_text.h"
#include "util/text.h"
#include "zozi/links.h"
#include "zozi/mesh_requests.h"
#include "zozi/send.h"

namespace vantrel::cli {

namespace {

std::uint32_t channel_of(const CliState& state) {
    // Without a chosen index the channel is 0, for the check, the sends and the printed lines
    // alike.
    return state.ch_index.value_or(0);
}

// Against the connected radio's channels as copied when the command began.
Status channel_enabled(const CliState& state) {
    return zozi::check_channel_enabled(state.picture.channels, channel_of(state));
}

Status mesh_ready(const CliContext& context) {
    if (!context.mesh) return fail("Vantrel's mesh state isn't ready yet");
    return {};
}

Status needs_destination(const CliState& state) {
    // These requests wait for one node's answer, and the broadcast address names no single node.
    if (state.dest == kBroadcastNode) return fail("Must use a destination node ID.");
    return {};
}

std::string dest_text(std::uint32_t dest) {
    // Prints the broadcast number in the form parse_destination reads, so the shown text can be
    // typed back.
    return dest == kBroadcastNode ? std::string("^all") : node_id_text(dest);
}

std::string channel_suffix(const CliState& state) {
    return " on channelIndex:" + std::to_string(channel_of(state));
}

runtime::Task<Status> traceroute(const CliContext& context, const OptionMap& options,
                                 CliState& state) {
    VANTREL_CO_TRY(channel_enabled(state));
    // The node comes from the option's own value and not from state.dest, which is why
    // needs_destination has no part here.
    VANTREL_CO_TRY_ASSIGN(node, parse_destination(options.value("traceroute").value_or("")));
    if (context.dry_run) {
        emit_did(context, "Would trace the route to " + node_id_text(node));
        co_return Status{};
    }
    VANTREL_CO_TRY(mesh_ready(context));
    auto waiting = wait_send_limit(context);
    co_await std::move(waiting);
    // Said only after the send limit has let the command through, so the line doesn't appear while
    // the request is still held back.
    emit_did(context, "Sending traceroute request to " + node_id_text(node) +
                          channel_suffix(state) + " (this could take a while)");
    // The index is only checked and shown: the request goes out on the primary channel.
    auto tracing = zozi::request_traceroute(context.mesh, context.session, node);
    VANTREL_CO_TRY_ASSIGN(record, co_await std::move(tracing));
    emit_did(context, traceroute_text(record));
    co_return Status{};
}

runtime::Task<Status> request_telemetry(const CliContext& context, const OptionMap& options,
                                        CliState& state) {
    // The same word as the option table's bare value, used if the map holds no value.
    const std::string kind = options.value("request_telemetry").value_or("device");
    VANTREL_CO_TRY(needs_destination(state));
    VANTREL_CO_TRY(channel_enabled(state));
    const std::string to = node_id_text(state.dest);
    if (context.dry_run) {
        emit_did(context, "Would ask " + to + " for " + kind + " telemetry");
        co_return Status{};
    }
    VANTREL_CO_TRY(mesh_ready(context));
    auto waiting = wait_send_limit(context);
    co_await std::move(waiting);
    emit_did(context, "Sending " + kind + " telemetry request to " + to + channel_suffix(state) +
                          " (this could take a while)");
    // Unlike the traceroute, this request is handed the channel index that was checked and shown.
    auto asking = zozi::request_node_telemetry(context.mesh, context.session, kind, state.dest,
                                               channel_of(state));
    VANTREL_CO_TRY_ASSIGN(telemetry, co_await std::move(asking));
    emit_did(context, "Telemetry received: " + zozi::telemetry_json_string(telemetry));
    co_return Status{};
}

runtime::Task<Status> request_position(const CliContext& context, CliState& state) {
    VANTREL_CO_TRY(needs_destination(state));
    VANTREL_CO_TRY(channel_enabled(state));
    const std::string to = node_id_text(state.dest);
    if (context.dry_run) {
        emit_did(context, "Would ask " + to + " for its position");
        co_return Status{};
    }
    VANTREL_CO_TRY(mesh_ready(context));
    auto waiting = wait_send_limit(context);
    co_await std::move(waiting);
    emit_did(context, "Sending position request to " + to + channel_suffix(state) +
                          " (this could take a while)");
    auto asking = zozi::request_node_position(context.mesh, context.session, state.dest);
    // Success alone leads to the line below; the position itself isn't printed.
    VANTREL_CO_TRY(co_await std::move(asking));
    emit_did(context, "Position received");
    co_return Status{};
}

// --- the route text ---

std::string id_of(const Json& record, std::string_view key) {
    // A missing key or a value that isn't an integer reads as node 0, so an incomplete record
    // still gives a line instead of an error.
    const Json* v = json::json_member(record, key);
    const auto n = v ? json::read_json_integer<std::uint64_t>(*v).value : std::nullopt;
    return node_id_text(static_cast<std::uint32_t>(n.value_or(0)));
}

std::string id_of_value(const Json& v) {
    // The same reading for an element of a hop list, which has no key to look up.
    const auto n = json::read_json_integer<std::uint64_t>(v).value;
    return node_id_text(static_cast<std::uint32_t>(n.value_or(0)));
}

std::string snr_of(const Json& record, std::string_view key, std::size_t i) {
    const Json* list = json::json_member(record, key);
    // A missing list, an index past its end and an entry that isn't a number all give the same
    // mark, so a hop stays in the route even when its reading is lost.
    if (!list || !list->is_array() || i >= list->size() || !(*list)[i].is_number()) return "(?dB)";
    const double db = (*list)[i].get<double>();
    return "(" + layout_digits(shortest_digits(db), FloatLayout{-400, 400, true, false}) + "dB)";
}

std::string hop(const std::string& id, const std::string& snr) {
    return " --> " + id + " " + snr;
}

std::size_t array_size(const Json& record, std::string_view key) {
    // Anything but an array counts as 0. The loops in traceroute_text rely on this: they
    // dereference json_member without a check, and run only when the list is there.
    const Json* list = json::json_member(record, key);
    return list && list->is_array() ? list->size() : 0;
}

}  // namespace

std::string traceroute_text(const Json& record) {
    std::string text = "Route traced towards destination:\n" + id_of(record, "from");
    // Reading i belongs to the arrival at hop i, and reading n to the arrival at the destination,
    // so a full snrTowards is one longer than towards. With one hop B and the readings 6 and 3,
    // the sender leads to B with 6, then to the destination with 3.
    const std::size_t n = array_size(record, "towards");
    for (std::size_t i = 0; i < n; ++i)
        text += hop(id_of_value((*json::json_member(record, "towards"))[i]),
                    snr_of(record, "snrTowards", i));
    text += hop(id_of(record, "to"), snr_of(record, "snrTowards", n));
    const std::size_t m = array_size(record, "back");
    // A way back without hops has an empty back list but can still have a reading, so either list
    // opens this part. With m at 0 the line goes straight from the destination to the sender and
    // uses reading 0.
    if (m != 0 || array_size(record, "snrBack") != 0) {
        text += "\nRoute traced back to us:\n" + id_of(record, "to");
        for (std::size_t i = 0; i < m; ++i)
            text += hop(id_of_value((*json::json_member(record, "back"))[i]),
                        snr_of(record, "snrBack", i));
        text += hop(id_of(record, "from"), snr_of(record, "snrBack", m));
    }
    return text;
}

runtime::Task<Status> sendtext_family(const CliContext& context, const OptionMap& options,
                                      CliState& state) {
    // A missing text becomes an empty one, and text_message_fault below judges it like any other.
    const std::string text = options.value("sendtext").value_or("");
    VANTREL_CO_TRY(channel_enabled(state));
    // Before any line that echoes it, so a text that can't go is never shown as sent.
    VANTREL_CO_TRY(zozi::text_message_fault(text));
    const std::string to = dest_text(state.dest);
    const std::string channel = std::to_string(channel_of(state));
    if (context.dry_run) {
        emit_did(context, "Would send \"" + text + "\" to " + to + " on channel " + channel);
        co_return Status{};
    }
    VANTREL_CO_TRY(mesh_ready(context));
    const bool is_private = options.has("private");
    auto waiting = wait_send_limit(context);
    co_await std::move(waiting);
    zozi::SendRequest request;
    request.text = text;
    request.to = state.dest;
    request.channel = channel_of(state);
    // --private changes the port number only; the destination and the channel are the same either
    // way.
    request.port = proto::port_number(is_private ? proto::PortNum::PRIVATE_APP
                                                 : proto::PortNum::TEXT_MESSAGE_APP);
    const bool ack = options.has("ack");
    // The clock is read after the send limit's wait, so time spent held back isn't taken from the
    // wait for the acknowledgement. Without --ack the request keeps its default wait.
    if (ack) {
        // Any --timeout: the wait ends at the clock's end at the latest.
        const runtime::TimePoint now = context.session->clock->now();
        request.wait = state.timeout_deadline(now) - now;
    }
    // Said once it is handed to the radio, before any acknowledgement wait, so a wait given up
    // (Ctrl-C, the time-out) still shows that it went; a send that fails before (the link gone
    // while the send limit held it back) leaves only its error.
    request.on_handed = [&context, line = "Sending text message " + text + " to " + to +
                                          " on channelIndex:" + channel +
                                          (is_private ? " using PRIVATE_APP port" : "")] {
        // The callback owns its line, which therefore survives the move of the request. The
        // context is held by reference and has to live until the send is over.
        emit_did(context, line);
    };
    auto sending = zozi::send_text_message(context.mesh, context.session, std::move(request));
    VANTREL_CO_TRY(co_await std::move(sending));
    // An error from the send has already returned above, so this line stands for a send that
    // succeeded with --ack given.
    if (ack) emit_did(context, "Received an ACK.");
    co_return Status{};
}

runtime::Task<Status> node_requests_family(const CliContext& context, const OptionMap& options,
                                           CliState& state) {
    // The order is fixed here and doesn't follow the command line. The first request that fails
    // keeps the later ones from starting. Each one runs to its end before the next begins, and
    // waits for the send limit on its own.
    if (options.has("traceroute")) {
        auto running = traceroute(context, options, state);
        VANTREL_CO_TRY(co_await std::move(running));
    }
    if (options.has("request_telemetry")) {
        auto running = request_telemetry(context, options, state);
        VANTREL_CO_TRY(co_await std::move(running));
    }
    if (options.has("request_position")) {
        auto running = request_position(context, state);
        VANTREL_CO_TRY(co_await std::move(running));
    }
    co_return Status{};
}

}  // namespace vantrel::cli
