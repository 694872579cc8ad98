/*
 * Models a radio in memory: bytes from the program are cut into ToRadio frames and acted on, and
 * the answers are framed as FromRadio and queued for a front end to write. Data enters through
 * receive, goes by way of handle to the configuration, packet, hardware or admin code, and leaves
 * through emit or emit_bytes into out_, from which take_output hands over what is due. tick adds
 * noise, chatter and scripted traffic to the same queue. Private helpers rely on mutex_ being held
 * by their caller, and it is not recursive, so code under the lock must not call a method that
 * locks. connection_started belongs before the first bytes of each connection, as it clears
 * framing state and leftover output.
 */
#include "sim/sim_radio.h"

#include <cmath>
#include <ctime>

#include "proto/names.h"
#include "proto/ports.h"
#include "util/text.h"

namespace vantrel::sim {

using namespace proto;

namespace {

// These three are error codes passed to routing(), where 0 stands for a clean acknowledgement.
// kMaxRetransmit is such a code too, not a retry count: it reports a node that is unknown or does
// not answer.
constexpr std::int32_t kBadRequest = 32;
constexpr std::int32_t kBadSessionKey = 36;
constexpr std::int32_t kMaxRetransmit = 5;

std::uint32_t unix_now() {
    return static_cast<std::uint32_t>(std::time(nullptr));
}

}  // namespace

SimNode unknown_board_node() {
    SimNode n;
    n.num = 0x2FFF0250u;
    n.long_name = "Newer board";
    n.short_name = "NEW";
    n.hw_model = kUnknownHwModel;
    n.last_heard = unix_now();
    return n;
}

// Each node is built in turn from one generator, so the same count and seed give the same
// positions and passkeys, and a larger count only appends nodes. last_heard follows the wall clock
// and differs between runs.
std::vector<SimNode> make_nodes(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> offset(-0.08, 0.08);
    static constexpr std::int32_t kModels[] = {4, 9, 7, 43, 48};
    std::vector<SimNode> out;
    const std::uint32_t now = unix_now();
    for (std::size_t i = 0; i < count; ++i) {
        SimNode n;
        // The step of 0x10101 exceeds the largest seed part, 0xFF, so numbers within one list
        // differ. With seed 1 the third node (i = 2) gets 0x20000000 + 0x20202 + 1 = 0x20020203.
        n.num = 0x20000000u + static_cast<std::uint32_t>(i) * 0x10101u + (seed & 0xFF);
        char name[32];
        std::snprintf(name, sizeof name, "Node %02zu", i + 1);
        n.long_name = name;
        // The modulo keeps the short name at three characters: the hundredth node is "N00", and
        // names repeat from there on.
        std::snprintf(name, sizeof name, "N%02zu", (i + 1) % 100);
        n.short_name = name;
        n.hw_model = kModels[i % std::size(kModels)];
        if (i % 5 != 4) {  // every fifth node has no position
            n.latitude = 52.52 + offset(rng);
            n.longitude = 13.405 + offset(rng);
            n.altitude = 30 + static_cast<std::int32_t>(i % 40);
        }
        // Node i was last heard i minutes ago, so the list runs from most to least recently heard.
        n.last_heard = now - static_cast<std::uint32_t>(i) * 60;
        n.hops_away = static_cast<std::uint32_t>(i % 3);
        n.snr = 8.0f - static_cast<float>(i % 12);
        // Multiplication and modulo bind before the sum, giving 40 to 99: for i = 10, 70 % 60 =
        // 10, so the level is 50.
        n.battery_level = 40 + static_cast<std::uint32_t>(i * 7 % 60);
        for (auto& b : n.passkey) b = static_cast<std::uint8_t>(rng());
        out.push_back(std::move(n));
    }
    return out;
}

// config_ is declared before rng_, so it already holds the moved-in configuration when the seed is
// read from it.
SimRadio::SimRadio(SimConfig config) : config_(std::move(config)), rng_(config_.seed) {
    settings_[config_.own.num] = default_settings(config_.hop_limit, config_.channel_names);
    // Other nodes get a single unnamed channel. try_emplace keeps an existing entry, so a node
    // sharing the own number, or a duplicate, does not replace the settings made first.
    for (const auto& n : config_.nodes)
        settings_.try_emplace(n.num, default_settings(config_.hop_limit, {""}));
}

// Only per-connection state is reset. Settings, records, config_requests_ and rebooted_once_ carry
// over, so a switch that concerns the first request means the first in the radio's life, not in
// each connection.
void SimRadio::connection_started() {
    std::lock_guard lock(mutex_);
    // A half-received frame from the last connection would otherwise be joined to the first bytes
    // of this one.
    framer_ = {};
    frames_this_connection_ = 0;
    connection_start_ = SimClock::now();
    // Noise is counted from here, so time spent disconnected does not turn into a burst.
    noise_until_ = connection_start_;
    out_.clear();
}

// Records each chunk raw before parsing it, then adds one record per frame found. received_bytes
// tells the two apart by the fields left empty here. framer_ keeps an incomplete frame until later
// chunks finish it.
void SimRadio::receive(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    const auto now = SimClock::now();
    record({SimRecord::Dir::in, now, Bytes(bytes.begin(), bytes.end()), {}, {}, false});
    for (auto& item : link::stream_framer(framer_, bytes)) {
        const auto* f = item.as_frame();
        if (!f) continue;  // the program's wake-up bytes and stray text
        auto decoded = decode_to_radio(f->payload);
        if (!decoded.ok()) {
            record({SimRecord::Dir::in, now, f->payload, {}, {}, true});
            continue;
        }
        record({SimRecord::Dir::in, now, f->payload, decoded.value(), {}, false});
        // Stored before handling, so messages that the switches leave unanswered still show up in
        // received() and wait_until.
        received_.push_back(decoded.value());
        if (received_.size() > kMaxRecords)  // dropped a quarter at a time
            received_.erase(received_.begin(), received_.begin() + kMaxRecords / 4);
        // Runs with mutex_ held, so the answers are queued before waiting tests are woken below.
        handle(decoded.value());
    }
    changed_.notify_all();
}

void SimRadio::handle(const ToRadio& m) {
    // Neither case counts the request, so config_requests() stays unchanged while they are on.
    if (config_.switches.silent || config_.switches.noise_per_second) return;
    if (const auto* nonce = std::get_if<ToRadio::want_config_id>(&m.payload_variant)) {
        ++config_requests_;
        answer_config(*nonce);
    } else if (const auto* p = std::get_if<ToRadio::packet>(&m.payload_variant)) {
        handle_packet(*p);
    }
}

// Sends the whole configuration in a fixed order: my_info, metadata, channels, config sections,
// module sections, nodes, then the completion id. The switches are tested from the top, so an
// earlier one wins when several are set.
void SimRadio::answer_config(std::uint32_t nonce) {
    const SimSwitches& sw = config_.switches;
    // The counter was raised just before the call, so 1 means this is the first request.
    if (sw.answer_second_request && config_requests_ == 1) return;
    if (sw.no_config_answers) return;
    if (sw.console_only) {
        push_out(Bytes{});  // keeps the delay in order
        const std::string boot = "ESP-ROM:esp32s3-20210327\r\nwaiting for download\r\n";
        // Pushed directly rather than through emit_bytes, so the boot text is neither recorded nor
        // counted as a frame.
        push_out(Bytes(boot.begin(), boot.end()));
        return;
    }
    if (sw.undecodable) {
        emit_bytes(link::encode_frame(Bytes{0xFF, 0xFF, 0xFF}), true);
        return;
    }
    const SimNode& own = config_.own;
    FromRadio f;
    auto& my = f.payload_variant.emplace<FromRadio::my_info>();
    my.my_node_num = own.num;
    my.reboot_count = 3;
    my.min_app_version = 30200;
    my.pio_env = config_.pio_env;
    // The own node is counted along with the others.
    my.nodedb_count = static_cast<std::uint32_t>(config_.nodes.size() + 1);
    emit(f);
    // Happens once: the answer breaks off after `rebooted` with no completion id, and a repeated
    // request then gets the full answer.
    if (sw.rebooted && !rebooted_once_) {
        rebooted_once_ = true;
        FromRadio r;
        r.payload_variant.emplace<FromRadio::rebooted>(true);
        emit(r);
        return;
    }
    FromRadio meta;
    auto& md = meta.payload_variant.emplace<FromRadio::metadata>();
    md.firmware_version = config_.firmware_version;
    md.device_state_version = 24;
    md.hasBluetooth = true;
    md.hasPKC = true;
    md.hw_model = own.hw_model;
    md.excluded_modules = config_.excluded_modules;
    emit(meta);
    // The constructor made this entry, so at() finds it. Earlier admin writes and put_config show
    // up in the sections read from it.
    const SimSettings& kept = settings_.at(own.num);
    for (const auto& channel : kept.channels) {
        FromRadio c;
        c.payload_variant.emplace<FromRadio::channel>(channel);
        emit(c);
    }
    for (std::int32_t t = 0; t <= 7; ++t) {
        FromRadio c;
        c.payload_variant.emplace<FromRadio::config>(config_answer(kept, t, config_.hop_limit));
        emit(c);
    }
    for (std::int32_t t = 0; t <= 12; ++t) {
        FromRadio c;
        c.payload_variant.emplace<FromRadio::moduleConfig>(module_answer(kept, t));
        emit(c);
    }
    // This nonce asks for the configuration without node entries, so even the own node is left
    // out. The completion id still follows.
    if (nonce != kNoNodesNonce) {
        FromRadio o;
        o.payload_variant.emplace<FromRadio::node_info>(node_info(own));
        emit(o);
        for (const auto& n : config_.nodes) {
            FromRadio ni;
            ni.payload_variant.emplace<FromRadio::node_info>(node_info(n));
            emit(ni);
        }
    }
    FromRadio done;
    // Echoes the request's nonce so that the program can match the end of the answer to its
    // request, and therefore has to come last.
    done.payload_variant.emplace<FromRadio::config_complete_id>(nonce);
    emit(done);
    // Scripted traffic starts only after a complete answer. Until then next_traffic_ holds its
    // default value, which tick takes as not started.
    if (config_.traffic) next_traffic_ = SimClock::now() + *config_.traffic;
}

// Every packet first gets a queue status with its id, even one without a decoded payload. After
// that come the acknowledgement and then any response, all queued in that order.
void SimRadio::handle_packet(const ZoziPacket& p) {
    FromRadio q;
    auto& qs = q.payload_variant.emplace<FromRadio::queueStatus>();
    qs.free = 15;
    qs.maxlen = 16;
    qs.zozi_packet_id = p.id;
    emit(q);
    const auto* d = std::get_if<ZoziPacket::decoded>(&p.payload_variant);
    if (!d) return;
    // Admin messages branch off before the general acknowledgement because handle_admin sends its
    // own, after checks that can refuse the request.
    if (d->portnum == port_number(PortNum::ADMIN_APP)) {
        handle_admin(p, *d);
        return;
    }
    const bool to_own = p.to == 0 || p.to == config_.own.num;
    // For a broadcast, target can be null. The code below uses it only after ruling out
    // kBroadcastNode.
    const SimNode* target = to_own ? &config_.own : node(p.to);
    if (p.to != kBroadcastNode && (!target || !target->answers)) {
        if (p.want_ack) routing(config_.own.num, p, kMaxRetransmit);
        return;
    }
    if (p.want_ack) {
        // A broadcast has no single addressee, so the own radio acknowledges it.
        const std::uint32_t from = p.to == kBroadcastNode ? config_.own.num : target->num;
        // Unlike in handle_admin, an error code here does not end the handling: a response asked
        // for is still sent.
        routing(from, p, config_.switches.ack_error.value_or(0));
    }
    // Tested before want_response, so a pin write takes effect even though it asks for no
    // response.
    if (d->portnum == port_number(PortNum::REMOTE_HARDWARE_APP) && p.to != kBroadcastNode) {
        handle_hardware(target->num, p, *d);
        return;
    }
    if (!d->want_response || p.to == kBroadcastNode) return;
    switch (d->portnum) {
        case port_number(PortNum::TELEMETRY_APP): {
            Telemetry t;
            t.time = unix_now();
            auto& dm = t.variant.emplace<Telemetry::device_metrics>();
            dm.battery_level = target->battery_level;
            dm.voltage = 4.05f;
            dm.channel_utilization = 5.25f;
            dm.air_util_tx = 1.5f;
            dm.uptime_seconds = 3600;
            reply(target->num, p, port_number(PortNum::TELEMETRY_APP), encode_telemetry(t));
            break;
        }
        case port_number(PortNum::POSITION_APP):
            // A node without a position stays quiet here, though a wanted acknowledgement has
            // already gone out.
            if (target->latitude)
                reply(target->num, p, port_number(PortNum::POSITION_APP),
                      encode_position(position(*target)));
            break;
        case port_number(PortNum::NODEINFO_APP):
            reply(target->num, p, port_number(PortNum::NODEINFO_APP), encode_user(user(*target)));
            break;
        case port_number(PortNum::TRACEROUTE_APP): {
            RouteDiscovery r;
            // A node further away is reached through one relay, the first other node with
            // hops_away 0, however many hops it reports. Without such a node the route stays
            // empty.
            if (target->hops_away > 0) {
                for (const auto& n : config_.nodes)
                    if (n.hops_away == 0 && n.num != target->num) {
                        r.route.push_back(n.num);
                        r.route_back.push_back(n.num);
                        break;
                    }
            }
            const auto snr = static_cast<std::int32_t>(std::lround(target->snr * 4));
            // There is one reading per link, hence one more than there are relays, in units of a
            // quarter dB. For the second node of make_nodes (SNR 7, one hop), the route is the
            // first node and both lists hold 28, 28.
            r.snr_towards.assign(r.route.size() + 1, snr);
            r.snr_back.assign(r.route_back.size() + 1, snr);
            reply(target->num, p, port_number(PortNum::TRACEROUTE_APP), encode_route_discovery(r));
            break;
        }
        default:
            break;
    }
}

// A write sets the masked pins; a read answers with the masked levels.
void SimRadio::handle_hardware(std::uint32_t num, const ZoziPacket& p, const Data& d) {
    // Looks for a node it may change, because pin levels written here must be kept in config_ for
    // later reads.
    SimNode* found = num == config_.own.num ? &config_.own : nullptr;
    for (auto& n : config_.nodes)
        if (n.num == num) found = &n;
    if (!found) return;
    SimNode& target = *found;
    auto decoded = decode_hardware_message(d.payload);
    if (!decoded.ok()) return;
    const HardwareMessage& m = decoded.value();
    if (m.type == static_cast<std::int32_t>(HardwareMessage::Type::WRITE_GPIOS)) {
        // Pins outside the mask keep their level. With gpio 0101, mask 0011 and value 0010
        // (binary), 0100 survives, 0010 is added, and the result is 0110.
        target.gpio = (target.gpio & ~m.gpio_mask) | (m.gpio_value & m.gpio_mask);
    } else if (m.type == static_cast<std::int32_t>(HardwareMessage::Type::READ_GPIOS)) {
        HardwareMessage r;
        r.type = static_cast<std::int32_t>(HardwareMessage::Type::READ_GPIOS_REPLY);
        r.gpio_mask = m.gpio_mask;
        r.gpio_value = target.gpio;
        reply(target.num, p, port_number(PortNum::REMOTE_HARDWARE_APP), encode_hardware_message(r));
    }
}

// Checks run in a fixed order: reachable target, decodable message, session key, then the
// acknowledgement switch. Settings are touched only once all have passed.
void SimRadio::handle_admin(const ZoziPacket& p, const Data& d) {
    const bool local = p.to == 0 || p.to == config_.own.num;
    const SimNode* target = local ? &config_.own : node(p.to);
    if (!target || !target->answers) {
        if (p.want_ack) routing(config_.own.num, p, kMaxRetransmit);
        return;
    }
    auto decoded = decode_admin_message(d.payload);
    if (!decoded.ok()) {
        // Sent even when no acknowledgement was wanted, as is the session key refusal below.
        routing(target->num, p, kBadRequest);
        return;
    }
    const AdminMessage& req = decoded.value();
    const auto& v = req.payload_variant;
    const bool is_get_config = v.index() == AdminMessage::get_config_request;
    // A remote request must carry the target's passkey. Reading a config section is exempt because
    // its response carries that key, which is how the program obtains it. Local requests need
    // none.
    if (!local && !is_get_config && req.session_passkey != target->passkey) {
        routing(target->num, p, kBadSessionKey);
        return;
    }
    const std::int32_t ack = config_.switches.ack_error.value_or(0);
    if (p.want_ack) routing(target->num, p, ack);
    if (p.want_ack && ack != 0) return;  // refused: nothing is written or answered
    // Not null, since target was found by the same lookup. This form gives write access to the
    // node.
    SimNode& node_kept = *node(target->num);
    SimSettings& kept = settings_[target->num];
    if (settings_write(kept,
                       {node_kept.long_name, node_kept.short_name, node_kept.is_licensed,
                        node_kept.is_unmessagable},
                       req)) {
        // While an edit is open the node keeps its old position; a write handled after editing
        // ends brings the stored one over.
        if (const auto& fixed = kept.fixed_position; fixed && !kept.editing) {
            // Settings hold ten-millionths of a degree: 525200000 becomes 52.52. A coordinate left
            // out counts as 0. position() converts the other way.
            node_kept.latitude = fixed->latitude_i.value_or(0) * 1e-7;
            node_kept.longitude = fixed->longitude_i.value_or(0) * 1e-7;
            node_kept.altitude = fixed->altitude.value_or(0);
        }
    }
    if (!d.want_response) return;
    AdminMessage res;
    res.session_passkey = target->passkey;
    auto& rv = res.payload_variant;
    if (v.index() == AdminMessage::get_owner_request) {
        rv.emplace<AdminMessage::get_owner_response>(user(*target));
    } else if (const auto* t = std::get_if<AdminMessage::get_config_request>(&v)) {
        rv.emplace<AdminMessage::get_config_response>(config_answer(kept, *t, config_.hop_limit));
    } else if (const auto* t = std::get_if<AdminMessage::get_module_config_request>(&v)) {
        // The range test comes first because shifting a 32-bit value by a negative amount or by 32
        // or more is undefined. The shift binds before the mask, so 0b100 silences type 2.
        if (*t >= 0 && *t < 32 && (target->unanswered_modules >> *t & 1u)) return;
        rv.emplace<AdminMessage::get_module_config_response>(module_answer(kept, *t));
    } else if (const auto* i = std::get_if<AdminMessage::get_channel_request>(&v)) {
        // The request numbers channels from 1, so request 1 reads channel 0.
        rv.emplace<AdminMessage::get_channel_response>(
            channel_answer(kept, static_cast<std::int32_t>(*i) - 1));
    } else if (v.index() == AdminMessage::get_device_metadata_request) {
        auto& md = rv.emplace<AdminMessage::get_device_metadata_response>();
        md.firmware_version = config_.firmware_version;
        md.hw_model = target->hw_model;
        // The configured mask describes only the own radio; other nodes report nothing left out.
        md.excluded_modules = target == &config_.own ? config_.excluded_modules : 0;
    } else if (v.index() == AdminMessage::get_canned_message_module_messages_request) {
        if (config_.switches.no_extras) return;
        rv.emplace<AdminMessage::get_canned_message_module_messages_response>(kept.canned_messages);
    } else if (v.index() == AdminMessage::get_ringtone_request) {
        if (config_.switches.no_extras) return;
        rv.emplace<AdminMessage::get_ringtone_response>(kept.ringtone);
    } else if (v.index() == AdminMessage::get_ui_config_request) {
        rv.emplace<AdminMessage::get_ui_config_response>();
    } else {
        // Requests with no response type of their own, such as writes, are answered by a routing
        // code 0, unless the acknowledgement above has already delivered one.
        if (!p.want_ack) routing(target->num, p, 0);
        return;
    }
    reply(target->num, p, port_number(PortNum::ADMIN_APP), encode_admin_message(res));
}

// Builds a packet from a node back to the own radio, on the request's channel. request_id ties it
// to the request, while id is a fresh number of its own.
void SimRadio::reply(std::uint32_t from, const ZoziPacket& request, std::int32_t port,
                     Bytes payload) {
    ZoziPacket r;
    r.from = from;
    r.to = config_.own.num;
    r.channel = request.channel;
    r.id = next_packet_id_++;
    r.rx_time = unix_now();
    r.hop_limit = config_.hop_limit;
    r.hop_start = config_.hop_limit;
    // Only admin answers from other nodes are marked as encrypted with a public key.
    r.pki_encrypted = from != config_.own.num && port == port_number(PortNum::ADMIN_APP);
    auto& d = r.payload_variant.emplace<ZoziPacket::decoded>();
    d.portnum = port;
    d.payload = std::move(payload);
    d.request_id = request.id;
    FromRadio f;
    f.payload_variant.emplace<FromRadio::packet>(std::move(r));
    emit(std::move(f));
}

void SimRadio::routing(std::uint32_t from, const ZoziPacket& request, std::int32_t code) {
    Routing r;
    r.variant.emplace<Routing::error_reason>(code);
    reply(from, request, port_number(PortNum::ROUTING_APP), encode_routing(r));
}

// Numbers, encodes, counts, records and queues one message. Past close_after_frames the message is
// dropped without a trace, except that its id is used up.
void SimRadio::emit(FromRadio m) {
    m.id = next_from_radio_id_++;
    Bytes payload = encode_from_radio(m);
    if (config_.switches.close_after_frames &&
        frames_this_connection_ >= *config_.switches.close_after_frames)
        return;
    ++frames_this_connection_;
    ++frames_sent_;
    Bytes framed = link::encode_frame(payload);
    // The message is moved into the record here, so it has to be encoded before this point.
    record({SimRecord::Dir::out, SimClock::now(), framed, {}, std::move(m), false});
    push_out(std::move(framed));
}

// Queues bytes that are no FromRadio message, so the record has no from_radio. `frame` says
// whether they count as a frame; the close_after_frames limit is not applied to them.
void SimRadio::emit_bytes(Bytes b, bool frame) {
    if (frame) {
        ++frames_this_connection_;
        ++frames_sent_;
    }
    record({SimRecord::Dir::out, SimClock::now(), b, {}, {}, false});
    push_out(std::move(b));
}

void SimRadio::record(SimRecord r) {
    recorded_bytes_ += r.bytes.size();
    records_.push_back(std::move(r));
    // Drops the oldest records until both bounds hold. The newest one stays even if it alone
    // exceeds the byte bound.
    while (records_.size() > 1 &&
           (records_.size() > kMaxRecords || recorded_bytes_ > kMaxRecordedBytes)) {
        recorded_bytes_ -= records_.front().bytes.size();
        records_.pop_front();
    }
}

void SimRadio::push_out(Bytes bytes) {
    // The delay is fixed at queueing time, so changing it later does not move what already waits.
    // Output leaves strictly in queue order.
    const auto due = SimClock::now() + config_.switches.delay;
    if (!bytes.empty()) out_.emplace_back(due, std::move(bytes));
    changed_.notify_all();
}

void SimRadio::tick(SimClock::time_point now) {
    std::lock_guard lock(mutex_);
    if (const std::size_t rate = config_.switches.noise_per_second) {
        // The bytes due since the last tick, at most a quarter second's worth at once.
        noise_until_ = std::max(noise_until_, now - std::chrono::milliseconds(250));
        const auto due = std::chrono::duration_cast<std::chrono::microseconds>(now - noise_until_);
        // At most 64 KiB a tick, so that one write never waits long on a slow reader.
        const auto count = std::min<std::size_t>(
            static_cast<std::size_t>(due.count()) * rate / 1'000'000, 64u << 10);
        if (count == 0) return;
        // Advances only by the time the counted bytes stand for, so fractions are not lost. At 300
        // bytes a second, 5000 µs give 1 byte and move the mark by 3333 µs; the remaining 1667 µs
        // count in the next tick.
        noise_until_ += std::chrono::microseconds(count * 1'000'000 / rate);
        Bytes noise(count);
        for (auto& b : noise) b = static_cast<std::uint8_t>(rng_());
        noise_sent_ += count;
        push_out(std::move(noise));  // not recorded: the recording is for frames
        // Noise replaces chatter and traffic altogether.
        return;
    }
    if (config_.switches.chatter && !config_.switches.silent && now >= next_chatter_) {
        // Set from now rather than from the missed time, so a late tick yields one line and no
        // backlog. Traffic below does the same.
        next_chatter_ = now + *config_.switches.chatter;
        const std::string line =
            "\x1b[34mDEBUG\x1b[0m | [Router] chatter " + std::to_string(frames_sent_) + "\r\n";
        emit_bytes(Bytes(line.begin(), line.end()), false);
    }
    if (!config_.traffic || config_.nodes.empty() || config_.switches.silent ||
        next_traffic_ == SimClock::time_point{} || now < next_traffic_)
        return;
    next_traffic_ = now + *config_.traffic;
    // Each node has four steps in a row before the next one takes over, and the list then starts
    // again. Step 6 is the second node (6 / 4 = 1) with kind 2, telemetry.
    const SimNode& n = config_.nodes[traffic_step_ / 4 % config_.nodes.size()];
    switch (traffic_step_++ % 4) {
        case 0: {
            ZoziPacket p;
            p.from = n.num;
            p.to = kBroadcastNode;
            p.id = next_packet_id_++;
            p.rx_time = unix_now();
            p.rx_snr = n.snr;
            p.rx_rssi = -90;
            // The difference between start and limit tells the receiver the hops taken: 3 and 1
            // mean two hops. Both values are unsigned, so hops_away must not exceed hop_limit.
            p.hop_limit = config_.hop_limit - n.hops_away;
            p.hop_start = config_.hop_limit;
            auto& d = p.payload_variant.emplace<ZoziPacket::decoded>();
            d.portnum = port_number(PortNum::TEXT_MESSAGE_APP);
            const std::string text = "Hello from " + n.long_name;
            d.payload.assign(text.begin(), text.end());
            FromRadio f;
            f.payload_variant.emplace<FromRadio::packet>(std::move(p));
            emit(std::move(f));
            break;
        }
        case 1:
            // A node without a position uses up its step silently, leaving a gap of one interval.
            if (n.latitude) {
                ZoziPacket p;
                p.from = n.num;
                p.to = kBroadcastNode;
                p.id = next_packet_id_++;
                p.rx_time = unix_now();
                auto& d = p.payload_variant.emplace<ZoziPacket::decoded>();
                d.portnum = port_number(PortNum::POSITION_APP);
                d.payload = encode_position(position(n));
                FromRadio f;
                f.payload_variant.emplace<FromRadio::packet>(std::move(p));
                emit(std::move(f));
            }
            break;
        case 2: {
            Telemetry t;
            t.time = unix_now();
            t.variant.emplace<Telemetry::device_metrics>().battery_level = n.battery_level;
            ZoziPacket p;
            p.from = n.num;
            p.to = kBroadcastNode;
            p.id = next_packet_id_++;
            p.rx_time = unix_now();
            auto& d = p.payload_variant.emplace<ZoziPacket::decoded>();
            d.portnum = port_number(PortNum::TELEMETRY_APP);
            d.payload = encode_telemetry(t);
            FromRadio f;
            f.payload_variant.emplace<FromRadio::packet>(std::move(p));
            emit(std::move(f));
            break;
        }
        default: {
            FromRadio f;
            f.payload_variant.emplace<FromRadio::node_info>(node_info(n));
            emit(std::move(f));
            break;
        }
    }
}

std::vector<Bytes> SimRadio::take_output(SimClock::time_point now) {
    std::lock_guard lock(mutex_);
    std::vector<Bytes> out;
    // Stops at the first entry not yet due, so nothing overtakes an earlier write.
    while (!out_.empty() && out_.front().first <= now) {
        Bytes b = std::move(out_.front().second);
        out_.pop_front();
        if (config_.switches.one_byte_writes) {
            for (auto byte : b) out.push_back(Bytes{byte});
        } else {
            out.push_back(std::move(b));
        }
    }
    return out;
}

std::optional<SimClock::time_point> SimRadio::next_due() const {
    std::lock_guard lock(mutex_);
    if (out_.empty()) return std::nullopt;
    return out_.front().first;
}

bool SimRadio::one_byte_writes() const {
    std::lock_guard lock(mutex_);
    return config_.switches.one_byte_writes;
}

bool SimRadio::wants_close() const {
    std::lock_guard lock(mutex_);
    // This hang-up does not wait for queued output, so writes still pending may be lost.
    if (config_.switches.drop_after &&
        SimClock::now() - connection_start_ >= *config_.switches.drop_after)
        return true;
    // Waits for the queue to drain so that the last permitted frames get out. A limit of 0 closes
    // at once, before any frame.
    return config_.switches.close_after_frames &&
           frames_this_connection_ >= *config_.switches.close_after_frames && out_.empty();
}

// Scripted messages bypass the silent and noise switches, which only hold back answers and
// periodic output. The close_after_frames limit still applies in emit.
void SimRadio::send(FromRadio message) {
    std::lock_guard lock(mutex_);
    emit(std::move(message));
}

void SimRadio::send_packet(ZoziPacket packet) {
    FromRadio f;
    f.payload_variant.emplace<FromRadio::packet>(std::move(packet));
    send(std::move(f));
}

void SimRadio::send_text(std::uint32_t from, std::uint32_t to, std::uint32_t channel,
                         std::string text) {
    ZoziPacket p;
    p.from = from;
    p.to = to;
    p.channel = channel;
    {
        // The lock covers only the id and is released before send_packet, which leads to send and
        // takes the same mutex; holding it that long would deadlock.
        std::lock_guard lock(mutex_);
        p.id = next_packet_id_++;
    }
    p.rx_time = unix_now();
    auto& d = p.payload_variant.emplace<ZoziPacket::decoded>();
    d.portnum = port_number(PortNum::TEXT_MESSAGE_APP);
    d.payload.assign(text.begin(), text.end());
    send_packet(std::move(p));
}

void SimRadio::send_position(const SimNode& n) {
    ZoziPacket p;
    p.from = n.num;
    p.to = kBroadcastNode;
    {
        std::lock_guard lock(mutex_);
        p.id = next_packet_id_++;
    }
    auto& d = p.payload_variant.emplace<ZoziPacket::decoded>();
    d.portnum = port_number(PortNum::POSITION_APP);
    d.payload = encode_position(position(n));
    send_packet(std::move(p));
}

void SimRadio::send_node_info(const SimNode& n) {
    FromRadio f;
    f.payload_variant.emplace<FromRadio::node_info>(node_info(n));
    send(std::move(f));
}

void SimRadio::send_log_record(std::string source, std::string message) {
    FromRadio f;
    auto& r = f.payload_variant.emplace<FromRadio::log_record>();
    r.source = std::move(source);
    r.message = std::move(message);
    r.time = unix_now();
    send(std::move(f));
}

void SimRadio::send_console(std::string text) {
    std::lock_guard lock(mutex_);
    emit_bytes(Bytes(text.begin(), text.end()), false);
}

void SimRadio::send_raw_frame(Bytes payload) {
    std::lock_guard lock(mutex_);
    emit_bytes(link::encode_frame(payload), true);
}

void SimRadio::send_rebooted() {
    FromRadio f;
    f.payload_variant.emplace<FromRadio::rebooted>(true);
    send(std::move(f));
}

// Replaces all switches together. Counters and queued output stay as they are.
void SimRadio::set_switches(SimSwitches s) {
    std::lock_guard lock(mutex_);
    config_.switches = std::move(s);
}

std::vector<SimRecord> SimRadio::records() const {
    std::lock_guard lock(mutex_);
    return {records_.begin(), records_.end()};
}

std::vector<ToRadio> SimRadio::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<Bytes> SimRadio::received_bytes() const {
    std::lock_guard lock(mutex_);
    std::vector<Bytes> out;
    // Of the incoming records, those with neither a decoded message nor the undecodable mark are
    // the raw chunks; the others repeat frames cut from them.
    for (const auto& r : records_)
        if (r.dir == SimRecord::Dir::in && !r.to_radio && !r.undecodable_frame)
            out.push_back(r.bytes);
    return out;
}

std::size_t SimRadio::config_requests() const {
    std::lock_guard lock(mutex_);
    return config_requests_;
}

std::size_t SimRadio::frames_sent() const {
    std::lock_guard lock(mutex_);
    return frames_sent_;
}

std::size_t SimRadio::noise_sent() const {
    std::lock_guard lock(mutex_);
    return noise_sent_;
}

// Tests `pred` first, then again whenever input was handled or output queued, and returns its last
// result. `pred` runs with mutex_ held, so it must look only at its argument and call no locking
// method of the radio.
bool SimRadio::wait_until(const std::function<bool(const std::vector<ToRadio>&)>& pred,
                          std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(received_); });
}

SimSettings SimRadio::settings_of(std::uint32_t num) const {
    std::lock_guard lock(mutex_);
    auto it = settings_.find(num);
    // An unknown number gives default settings and, unlike put_config, creates no entry.
    return it == settings_.end() ? SimSettings{} : it->second;
}

void SimRadio::put_config(std::uint32_t num, std::int32_t type, proto::Config section) {
    std::lock_guard lock(mutex_);
    // Writes directly, with no session key, acknowledgement or open edit involved.
    settings_[num].config[type] = std::move(section);
}

SimNode* SimRadio::node(std::uint32_t num) {
    // Dropping const is sound here because this overload runs on a non-const radio, whose config_
    // is writable.
    return const_cast<SimNode*>(std::as_const(*this).node(num));
}

const SimNode* SimRadio::node(std::uint32_t num) const {
    // The own node is tested first, so it wins over another node with the same number. The pointer
    // leads into config_, whose node list is not resized after construction.
    if (num == config_.own.num) return &config_.own;
    for (const auto& n : config_.nodes)
        if (n.num == num) return &n;
    return nullptr;
}

User SimRadio::user(const SimNode& n) const {
    User u;
    u.id = node_id_text(n.num);
    u.long_name = n.long_name;
    u.short_name = n.short_name;
    u.hw_model = n.hw_model;
    u.public_key = Bytes(32, static_cast<std::uint8_t>(n.num & 0xFF));
    u.is_licensed = n.is_licensed;
    u.is_unmessagable = n.is_unmessagable;
    return u;
}

Position SimRadio::position(const SimNode& n) const {
    Position p;
    // Rounded, since a product just under a whole number would be cut one unit short. 52.52
    // becomes 525200000, and even 180 degrees fits in 32 bits.
    if (n.latitude) p.latitude_i = static_cast<std::int32_t>(std::lround(*n.latitude * 1e7));
    if (n.longitude) p.longitude_i = static_cast<std::int32_t>(std::lround(*n.longitude * 1e7));
    p.altitude = n.altitude;
    p.time = n.last_heard;
    p.location_source = 2;  // internal GPS
    p.precision_bits = 32;
    return p;
}

NodeInfo SimRadio::node_info(const SimNode& n) const {
    NodeInfo info;
    info.num = n.num;
    info.user = user(n);
    if (n.latitude) info.position = position(n);
    info.snr = n.snr;
    info.last_heard = n.last_heard;
    auto& dm = info.device_metrics.emplace();
    dm.battery_level = n.battery_level;
    dm.voltage = 3.95f;
    dm.channel_utilization = n.channel_utilization;
    dm.air_util_tx = n.air_util_tx;
    // The own node has no distance to itself, so the field stays unset rather than 0.
    if (n.num != config_.own.num) info.hops_away = n.hops_away;
    return info;
}

}  // namespace vantrel::sim
