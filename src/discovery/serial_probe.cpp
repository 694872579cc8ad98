/*
 * Asks a radio for its configuration and gathers the answers into one RadioInfo, which
 * node_summary can condense to an identity. A probe opens the port on the blocking pool, sends the
 * request, collects frames until enough is known, the link ends or the deadline passes, then sends
 * an optional admin message and a disconnect. Running out of time is no error: whatever arrived is
 * returned, possibly nothing, and only a failed opening yields a PortError. The admin message
 * depends on the collecting step, which supplies the node number it is addressed to.
 */
#include "discovery/serial_probe.h"

#include <algorithm>
#include <random>

#include "log/log.h"
#include "proto/names.h"
#include "proto/ports.h"
#include "runtime/runtime.h"
#include "runtime/with_deadline.h"
#include "util/text.h"

namespace vantrel::discovery {

namespace {

const vantrel::log::Target serial_probe_log{"vantrel_zozi_lib::discovery"};

// One generator per thread, seeded on that thread's first use, so draws need no lock.
std::mt19937& thread_rng() {
    thread_local std::mt19937 rng{std::random_device{}()};
    return rng;
}

link::Bytes want_config(std::uint32_t nonce) {
    proto::ToRadio m;
    m.payload_variant.emplace<proto::ToRadio::want_config_id>(nonce);
    return proto::to_radio_encode(m);
}

// The radio's own node entry is needed besides my_info, because node_summary takes the names from
// it; entries of other nodes do not count.
bool identity_known(const RadioInfo& info) {
    return info.my_info && info.metadata && info.nodes.count(info.my_info->my_node_num);
}

// A frame that does not decode, or carries no payload, changes nothing.
void apply_frame(RadioInfo& info, const link::Bytes& payload) {
    auto decoded = proto::decode_from_radio(payload);
    if (decoded && decoded->payload_variant.index() != 0) radio_info_apply(info, *decoded);
}

link::Bytes admin_packet(const proto::AdminMessage& admin, std::uint32_t to) {
    proto::AdminMessage message = admin;
    // Cleared on a copy, so the packet carries no passkey and the caller's message keeps its own.
    message.session_passkey.clear();
    proto::Data data;
    data.portnum = proto::port_number(proto::PortNum::ADMIN_APP);
    data.payload = proto::encode_admin_message(message);
    data.want_response = true;
    proto::ZoziPacket packet;
    packet.to = to;
    // Limits the id to 31 bits and sets the lowest one, so it is odd and never zero: a draw of
    // 0x80000000 is masked to 0 and becomes 1.
    packet.id = (thread_rng()() & 0x7FFFFFFFu) | 1u;
    packet.payload_variant.emplace<proto::ZoziPacket::decoded>(std::move(data));
    proto::ToRadio m;
    m.payload_variant.emplace<proto::ToRadio::packet>(std::move(packet));
    return proto::to_radio_encode(m);
}

// Replaces the stored section of the same kind (the variant's alternative) with `section`,
// which goes to the end.
template <class Section>
void replace_section(std::vector<Section>& sections, const Section& section) {
    std::erase_if(sections, [&](const Section& s) {
        return s.payload_variant.index() == section.payload_variant.index();
    });
    sections.push_back(section);
}

// Collects the radio's answers into `info` until it is known well enough or the link ends,
// repeating the request once after a wait that runs out before the radio said who it is.
// The probe's deadline cancels it.
runtime::Task<void> collect_answers(link::LinkHandle& link, const link::Bytes& request_bytes,
                                    bool wait_for_config_complete, RadioInfo& info,
                                    runtime::Clock& clock, std::chrono::milliseconds max_wait) {
    bool repeated = false;
    for (;;) {
        // Tested before each wait, so the frame that completes the picture ends the loop without
        // waiting for another.
        if (wait_for_config_complete ? info.complete : identity_known(info)) co_return;
        // The wait starts afresh for each item, so a radio that keeps sending never times out
        // here; only the deadline around this task bounds the total.
        auto got = co_await link.items.recv_until(clock, clock.now() + max_wait);
        if (got.status == runtime::RecvStatus::timed_out) {
            // Once my_info has arrived the radio is answering, and a repeat is not sent. With the
            // default 1500 ms wait and 4000 ms timeout, a silent radio gets the request at 0 and
            // about 1500 ms, the wait ending near 3000 ms sends nothing, and the deadline stops
            // the loop at 4000 ms.
            if (!info.my_info && !repeated) {
                (void)link.writer.send(request_bytes);
                repeated = true;
            }
            continue;
        }
        if (got.status == runtime::RecvStatus::closed) co_return;
        const link::LinkItem& item = *got.item;
        if (const auto* frame = item.as_frame()) {
            apply_frame(info, frame->payload);
        } else if (item.as_closed()) {
            co_return;
        }
    }
}

}  // namespace

void radio_info_apply(RadioInfo& info, const proto::FromRadio& message) {
    using F = proto::FromRadio;
    const auto& v = message.payload_variant;
    // Alternatives are picked by their index, not by type, which stays unambiguous even if two of
    // them hold the same type.
    if (const auto* my = std::get_if<F::my_info>(&v)) {
        info.my_info = *my;
    } else if (const auto* node = std::get_if<F::node_info>(&v)) {
        info.nodes.insert_or_assign(node->num, *node);
    } else if (const auto* meta = std::get_if<F::metadata>(&v)) {
        info.metadata = *meta;
    } else if (std::get_if<F::config_complete_id>(&v)) {
        info.complete = true;
    } else if (const auto* config = std::get_if<F::config>(&v)) {
        replace_section(info.config, *config);
    } else if (const auto* module = std::get_if<F::moduleConfig>(&v)) {
        replace_section(info.module_config, *module);
    } else if (const auto* channel = std::get_if<F::channel>(&v)) {
        // Removing the old entry first keeps one channel per index. With 0, 1 and 2 stored, a new
        // 1 gives 0, 2, 1, which the sort puts back in order.
        std::erase_if(info.channels,
                      [&](const proto::Channel& c) { return c.index == channel->index; });
        info.channels.push_back(*channel);
        std::stable_sort(info.channels.begin(), info.channels.end(),
                         [](const auto& a, const auto& b) { return a.index < b.index; });
    }
}

std::optional<RadioIdentity> node_summary(const RadioInfo& info) {
    if (!info.my_info) return std::nullopt;
    RadioIdentity id;
    id.nodeNum = info.my_info->my_node_num;
    std::int32_t hw = 0;
    // The node entry may be absent or have no user; the names then stay empty and the identity is
    // still returned.
    if (auto it = info.nodes.find(id.nodeNum); it != info.nodes.end() && it->second.user) {
        id.longName = it->second.user->long_name;
        id.shortName = it->second.user->short_name;
        hw = it->second.user->hw_model;
    }
    if (info.metadata) {
        id.firmware = info.metadata->firmware_version;
        // The metadata's model outranks the node entry's unless it is 0: 9 from the node with 0
        // here stays 9, while 43 here gives 43.
        if (info.metadata->hw_model != 0) hw = info.metadata->hw_model;
    }
    const auto name = proto::hw_model_known(hw) ? proto::hw_model_name(hw) : std::nullopt;
    // A number without a known name stays visible as text: 9999, if unnamed, becomes "HW_9999".
    id.hwModel = name ? std::string(*name) : "HW_" + std::to_string(hw);
    id.nodeId = node_id_text(id.nodeNum);
    id.pioEnv = info.my_info->pio_env;
    return id;
}

runtime::Task<RadioInfo> probe_link(link::LinkHandle link, ProbeRequest request,
                                    runtime::Clock& clock, ProbeTiming timing) {
    std::uint32_t nonce = thread_rng()();
    // Zero is never used as the nonce. A repeated request sends the same bytes and so the same
    // nonce.
    if (nonce == 0) nonce = 1;
    const link::Bytes request_bytes = want_config(nonce);
    (void)link.writer.send(request_bytes);

    RadioInfo info;
    // The collecting task holds references to `link`, `request_bytes` and `info`, so all three
    // must outlive it; they live in this coroutine, which awaits the task before going on.
    auto collecting = collect_answers(link, request_bytes, request.wait_for_config_complete, info,
                                      clock, timing.max_wait);
    auto limited = runtime::with_deadline(clock, request.timeout, std::move(collecting));
    (void)co_await std::move(limited);

    if (request.admin) {
        // Without my_info there is no node number to address, so the message is dropped and the
        // probe still ends normally.
        if (info.my_info) {
            (void)link.writer.send(admin_packet(*request.admin, info.my_info->my_node_num));
            co_await runtime::sleep_for(clock, timing.admin_pause);
        } else {
            serial_probe_log.debug("probe of {}: no node reported, admin message dropped",
                                   request.port);
        }
    }
    proto::ToRadio bye;
    bye.payload_variant.emplace<proto::ToRadio::disconnect>(true);
    (void)link.writer.send(proto::to_radio_encode(bye));
    co_await runtime::sleep_for(clock, timing.goodbye_pause);
    // Stopping comes after the goodbye pause, which gives the disconnect time to go out; raised
    // earlier, the flag could end the link before that.
    link.stop->store(true);
    link.writer.reset();
    co_return info;
}

runtime::Task<ProbeOutcome> probe_radio(ProbeRequest request, runtime::Clock& clock,
                                        ProbeTiming timing) {
    std::optional<link::SerialOpen> opened;
    std::optional<platform::PortError> task_failure;
    try {
        const std::string port = request.port;
        const link::LinkTiming link_timing = timing.link;
        // Passed as a pointer into the blocking call, so the caller's clock must outlive the
        // opening as well as the exchange.
        runtime::Clock* link_clock = &clock;
        auto open = [port, link_timing, link_clock] {
            return link::open_serial_link(port, link_timing, link_clock);
        };
        auto opening = runtime::run_blocking(std::move(open));
        opened.emplace(co_await std::move(opening));
    } catch (const std::exception& e) {
        // An exception from the opening is turned into the same error type as a refused port, so
        // callers handle one form. The exchange below is outside this handler.
        task_failure =
            platform::PortError{platform::PortError::Kind::Other, request.port, e.what()};
    }
    if (task_failure) co_return *task_failure;
    // `opened` holds a value here: had the opening thrown, the line above would have returned.
    if (auto* error = std::get_if<platform::PortError>(&*opened)) co_return *error;
    auto handle = std::get<link::LinkHandle>(std::move(*opened));
    // `request` is moved only now, as the error paths above still need its port.
    auto exchange = probe_link(std::move(handle), std::move(request), clock, timing);
    RadioInfo info = co_await std::move(exchange);
    co_return info;
}

}  // namespace vantrel::discovery
