// The executor's device actions and the options that keep running: the restarts and resets,
// remote GPIO, the IP tunnel, and listening and replying.
#include "cli/action_families.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "changes/admin_messages.h"
#include "cli/families.h"
#include "cli/tunnel.h"
#include "firmware/wifi_update.h"
#include "proto/ports.h"
#include "proto/schema.h"
#include "radio/gpio.h"
#include "radio/requests.h"
#include "radio/session.h"
#include "util/float_text.h"
#include "util/int_text.h"
#include "util/text.h"
#include "util/utf8.h"
#include "vault/files.h"
#include "zozi/send.h"

namespace vantrel::cli {

namespace {

using proto::AdminMessage;

// One row ties an option name to the function that builds its admin message and to the text
// printed for it. The message is a plain function pointer, so the lambdas in the table can't
// capture anything. It is called only when the action is really sent, so a dry run builds no
// payload.
struct RestartAction {
    std::string_view option;
    AdminMessage (*message)();
    std::string_view label;
};
// restarts_family walks this table from top to bottom, so the order of the rows is the order of
// sending when several options are given: both resets go out before a shutdown, and a shutdown
// before a reboot. The 5 in the last two messages is repeated in their labels, so each pair must
// change together.
const RestartAction kRestartActions[] = {
    {"factory_reset",
     [] { return changes::admin_payload<AdminMessage::factory_reset_config>(std::int32_t{1}); },
     "Factory reset (settings)"},
    {"factory_reset_device",
     [] { return changes::admin_payload<AdminMessage::factory_reset_device>(std::int32_t{1}); },
     "Full factory reset"},
    {"enter_dfu", [] { return changes::admin_payload<AdminMessage::enter_dfu_mode_request>(true); },
     "Entering update mode"},
    {"shutdown",
     [] { return changes::admin_payload<AdminMessage::shutdown_seconds>(std::int32_t{5}); },
     "Shutting down in 5 seconds"},
    {"reboot", [] { return changes::admin_payload<AdminMessage::reboot_seconds>(std::int32_t{5}); },
     "Restarting in 5 seconds"},
};

// Raw values of HardwareMessage::type. gpio_watch sends kWatchGpios to ask for reports and takes
// only kGpiosChanged as a report.
constexpr std::int32_t kGpiosChanged = 3;
constexpr std::int32_t kWatchGpios = 2;
// Passed to gpio_read_pins for --gpio-rd. The watch has no such limit and waits for as long as the
// connection lasts.
constexpr auto kGpioReadWait = std::chrono::seconds(10);

// Sixteen characters hold the widest 64-bit value in hex, and to_chars writes no terminator, so
// the buffer can't run short. The digits are lower case without leading zeros or a prefix: 255
// gives "ff" and 0 gives "0". Callers write the "0x" themselves.
std::string hex_text(std::uint64_t v) {
    char buf[16];
    const auto end = std::to_chars(buf, buf + sizeof buf, v, 16).ptr;
    return std::string(buf, end);
}

// A command that runs until stopped: only the receiver's end or the caller stops it.
Error connection_closed_error() {
    return fail("The connection to the radio closed");
}

std::string node_text(std::uint32_t node) {
    return node == proto::kBroadcastNode ? std::string("^all") : node_id_text(node);
}

// Null when the payload is not the decoded alternative, for example when it is still encrypted.
// The pointer leads into the packet itself, so it must not outlive it.
const proto::Data* decoded_data(const proto::ZoziPacket& packet) {
    return std::get_if<proto::ZoziPacket::decoded>(&packet.payload_variant);
}

// Finds the GPIO channel, asks the node for change reports on the masked pins, then prints each
// matching report. The loop has no successful end: the task finishes with an error, either from
// the setup steps or when the receiver closes. It keeps references to context and state across its
// waits, so the caller must hold both until it is done, as gpio_family does by awaiting it.
runtime::Task<Status> gpio_watch(const CliContext& context, const CliState& state,
                                 std::uint64_t mask) {
    auto finding = radio::find_gpio_channel(context.session);
    VANTREL_CO_TRY_ASSIGN(channel, co_await std::move(finding));
    // Subscribed before the request goes out, so no change report is missed.
    auto receiver = context.session->from_radio.subscribe();
    auto hops = radio::session_hop_limit(context.session);
    const std::uint32_t hop_limit = co_await std::move(hops);
    proto::HardwareMessage watch;
    watch.type = kWatchGpios;
    watch.gpio_mask = mask;
    auto sending = radio::send_packet(
        context.session, radio::hardware_message_packet(hop_limit, state.dest, channel, watch));
    VANTREL_CO_TRY(co_await std::move(sending));
    const std::int32_t port = proto::port_number(proto::PortNum::REMOTE_HARDWARE_APP);
    for (;;) {
        auto receiving = receiver.recv();
        auto got = co_await std::move(receiving);
        using Kind = runtime::BroadcastItem<proto::FromRadio>::Kind;
        if (got.kind == Kind::closed) co_return connection_closed_error();
        // A lagged notice carries no packet to look at. Unlike listen_family, the watch passes
        // over it without a warning.
        if (got.kind != Kind::item) continue;
        const auto* packet = std::get_if<proto::FromRadio::packet>(&got.item->payload_variant);
        // The subscription carries all that the session publishes, so other kinds of message and
        // packets from other nodes are dropped here.
        if (!packet || packet->from != state.dest) continue;
        const proto::Data* data = decoded_data(*packet);
        if (!data || data->portnum != port) continue;
        auto message = proto::decode_hardware_message(data->payload);
        // A payload that doesn't decode, or a hardware message of another type such as a read
        // reply, is skipped and doesn't end the watch.
        if (!message.ok() || message.value().type != kGpiosChanged) continue;
        // Pins outside the mask are cleared before printing. With mask 0x6 (pins 1 and 2) and a
        // reported value of 13, the line shows 13 & 6 = 4, in decimal.
        const std::string c = std::to_string(message.value().gpio_value & mask);
        emit_did(context,
                 "Received RemoteHardware type=GPIOS_CHANGED, gpio_value=" + c + " value=" + c);
    }
}

// --- listening and replying ---

constexpr std::uint32_t kTextPort = 1;
// packet_line shows payloads on this port as text, as it does for kTextPort, but listen_family
// replies only to kTextPort.
constexpr std::uint32_t kRangeTestPort = 66;
// The least time between two replies, counted from the end of the last successful send. The texts
// in listen_family spell out the 5 seconds, so they must change with it.
constexpr auto kReplyPause = std::chrono::seconds(5);

}  // namespace

// Works in two passes: every pair is parsed first, so a malformed one is reported before any pin
// or level is judged, and only then are the bits built. Pin 2 at 1 and pin 4 at 0 give mask 0x14
// and value 0x4. No occurrences give a mask of 0.
Result<GpioPins> parse_gpio_write_pairs(const std::vector<OptionMap::Values>& occurrences) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (const OptionMap::Values& values : occurrences) {
        // A wrong number of values is turned into a failed parse so that one test below covers
        // both cases. The empty message is never shown, because that test returns its own.
        const auto pin =
            values.size() == 2 ? parse_u32(values[0]) : Result<std::uint32_t>(fail(""));
        const auto level =
            values.size() == 2 ? parse_u32(values[1]) : Result<std::uint32_t>(fail(""));
        if (!pin || !level) return fail("--gpio-wrb takes a pin number and 0 or 1");
        pairs.emplace_back(*pin, *level);
    }
    GpioPins pins;
    for (const auto& [pin, level] : pairs) {
        // Must come before the shifts, which are defined only for pins 0 to 63.
        VANTREL_TRY(radio::check_pin_level(pin, level));
        pins.mask |= std::uint64_t{1} << pin;
        // A pin to be set low has its bit in the mask but not in the value. That is what tells it
        // apart from a pin that is not to be touched.
        if (level == 1) pins.value |= std::uint64_t{1} << pin;
    }
    return pins;
}

// NaN and the infinities have no digits to lay out, so they are spelled out before the shortest
// digits are asked for.
std::string format_snr(float snr) {
    if (std::isnan(snr)) return "NaN";
    if (std::isinf(snr)) return snr < 0 ? "-inf" : "inf";
    return layout_digits(shortest_digits(snr), FloatLayout{-400, 400, true, true});
}

// Builds the line piece by piece and leaves out what the packet doesn't carry. A payload that is
// neither decoded nor raw bytes adds nothing after the channel. A packet on channel 0 with an SNR
// of 6.25, no RSSI, hop_start 3 and hop_limit 1 has "ch 0" after its addresses and ends in "snr
// 6.25 hops 2".
std::string packet_line(const proto::ZoziPacket& packet) {
    std::string line = node_text(packet.from) + " \u2192 " + node_text(packet.to) + " ch " +
                       std::to_string(packet.channel);
    if (const proto::Data* data = decoded_data(packet)) {
        // A port number that the schema has no name for is shown as the number.
        const auto name = proto::enum_info_of<proto::PortNum>().name_of(data->portnum);
        line += " " + (name ? std::string(*name) : std::to_string(data->portnum));
        const auto port = static_cast<std::uint32_t>(data->portnum);
        if (port == kTextPort || port == kRangeTestPort) {
            const std::string_view bytes(reinterpret_cast<const char*>(data->payload.data()),
                                         data->payload.size());
            // Between quotes that a quote or backslash in the text can't end or fake, uncut.
            line += " " + quoted_one_line(utf8::decode_lossy(bytes),
                                          std::numeric_limits<std::size_t>::max());
        } else {
            line += " (" + std::to_string(data->payload.size()) + " bytes)";
        }
    } else if (std::holds_alternative<proto::Bytes>(packet.payload_variant)) {
        line += " encrypted";
    }
    // Zero stands for "not reported" here and for the RSSI below, so neither is printed at 0.
    if (packet.rx_snr != 0) line += " snr " + format_snr(packet.rx_snr);
    if (packet.rx_rssi && *packet.rx_rssi != 0) line += " rssi " + std::to_string(*packet.rx_rssi);
    // The hops taken are the limit the packet started with less what is left of it: 3 - 1 = 2.
    // With a hop_start of 0 there is nothing to subtract from, so the part is left out. A
    // hop_limit above hop_start gives 0 instead of going below it.
    if (packet.hop_start != 0)
        line += " hops " + std::to_string(packet.hop_start > packet.hop_limit
                                              ? packet.hop_start - packet.hop_limit
                                              : 0);
    return line;
}

// The text goes in unchanged: "hi" with an SNR of 6.25 and a hop limit of 3 gives "got msg 'hi'
// with rxSnr: 6.25 and hopLimit: 3". The caller makes its own terminal form for printing.
std::string reply_text(std::string_view text, float snr, std::uint32_t hop_limit) {
    return "got msg '" + std::string(text) + "' with rxSnr: " + format_snr(snr) +
           " and hopLimit: " + std::to_string(hop_limit);
}

// The largest image --ota-update reads: well above any ESP32 app partition.
constexpr std::uint64_t kMaxOtaImageBytes = std::uint64_t{16} << 20;

// Only a failure of the update run itself gets this prefix; the refusals before it keep their own
// texts.
Error ota_update_failed_error(const Error& cause) {
    return prefixed("OTA update failed: ", cause);
}

// --ota-update: the app image to the connected radio's update service over the network.
runtime::Task<Status> ota_update_step(const CliContext& context, const CliState& state,
                                      const std::string& path_text) {
    // The image goes to the host of this session, so a remote destination is refused before the
    // file is even read.
    if (state.remote)
        co_return fail("--ota-update only works on the radio you're connected to (as in the CLI)");
    const std::optional<std::string> host = radio::connected_host(*context.session);
    if (!host)
        co_return fail(
            "Error: OTA update currently requires a TCP connection to the node (use --host).");
    const std::filesystem::path path(path_text);
    auto read = vault::read_whole_file(path, kMaxOtaImageBytes, vault::Links::follow);
    // There are two layers to tell apart: a failed result is a read error with its own message,
    // while a successful result without a value means that the file doesn't exist. Both end in the
    // same refusal, with the cause in brackets.
    if (!read || !*read) {
        const std::string cause = read ? "No such file or directory" : read.message();
        co_return fail("Error: OTA firmware file not found: " + one_line(path_text) + " (" + cause +
                       ")");
    }
    // The first star opens the result and the second the optional inside it. The bytes are moved
    // because an image may be up to 16 MiB.
    Bytes image = std::move(**read);
    // A path that ends in a slash has no file name, so the whole text is used as the name instead.
    const std::string name =
        path.has_filename() ? utf8::decode_lossy(path.filename().string()) : path_text;
    // Checked ahead of the dry-run branch, so a dry run also refuses a file that the real run
    // would refuse.
    VANTREL_CO_TRY(firmware::check_ota_app_image(image, name));
    if (context.dry_run) {
        emit_did(context, "Would update " + *host + " over WiFi with " + name + " (" +
                              std::to_string(image.size() / 1024) + " KB)");
        co_return Status{};
    }
    emit_did(context, "Triggering OTA update on " + *host + "...");
    // The image is moved into the update, so its size can't be read from here on. The progress
    // callback holds context by reference, which works because the update is awaited before this
    // function returns.
    auto updating = firmware::run_ota_update(
        context.session, *host, std::move(image),
        firmware::ota_cli_progress([&context](std::string line) { emit_did(context, line); }),
        *context.session->clock);
    Status done = co_await std::move(updating);
    if (!done) co_return ota_update_failed_error(done.error());
    emit_did(context, "OTA update completed successfully!");
    co_return Status{};
}

// Runs --reboot-ota, then --ota-update, then the table. The first failure ends the family: later
// actions are not sent, and those already sent are not taken back.
runtime::Task<Status> restarts_family(const CliContext& context, const OptionMap& options,
                                      CliState& state) {
    // Handled outside the table because its dry-run text and its sent text differ, while a table
    // row has one label for both.
    if (options.has("reboot_ota")) {
        if (context.dry_run) {
            emit_did(context,
                     "Would tell the radio to restart into its update mode in 10 seconds "
                     "(firmware before 2.7.18)");
        } else {
            auto sending = send_admin(
                context, state,
                changes::admin_payload<AdminMessage::reboot_ota_seconds>(std::int32_t{10}));
            VANTREL_CO_TRY(co_await std::move(sending));
            emit_did(context, "Telling node to reboot to OTA in 10 seconds");
        }
    }
    if (auto path = options.value("ota_update")) {
        auto updating = ota_update_step(context, state, *path);
        VANTREL_CO_TRY(co_await std::move(updating));
    }
    for (const RestartAction& action : kRestartActions) {
        if (!options.has(action.option)) continue;
        if (context.dry_run) {
            emit_did(context, "Would do: " + std::string(action.label));
            continue;
        }
        auto sending = send_admin(context, state, action.message());
        VANTREL_CO_TRY(co_await std::move(sending));
        // Printed only once the send has succeeded, so the label never announces a restart that
        // failed to go out.
        emit_did(context, std::string(action.label));
    }
    co_return Status{};
}

// All three options need one definite node, so a broadcast destination is refused first, even in a
// dry run. Pins and masks are parsed in a dry run too, so mistakes in them still show. The write
// is awaited before the read starts, and the watch comes last because nothing after it would run.
runtime::Task<Status> gpio_family(const CliContext& context, const OptionMap& options,
                                  CliState& state) {
    if (state.dest == proto::kBroadcastNode)
        co_return fail("Warning: Must use a destination node ID.");
    const std::string node = node_id_text(state.dest);
    if (options.has("gpio_wrb")) {
        VANTREL_CO_TRY_ASSIGN(pins, parse_gpio_write_pairs(options.occurrences("gpio_wrb")));
        emit_did(context, "Writing GPIO mask 0x" + hex_text(pins.mask) + " with value 0x" +
                              hex_text(pins.value) + " to " + node);
        if (!context.dry_run) {
            // Waited for before a write, and again before a read, but only inside the dry-run
            // check, so a dry run has no wait.
            auto waiting = wait_send_limit(context);
            co_await std::move(waiting);
            auto writing =
                radio::gpio_write_pins(context.session, state.dest, pins.mask, pins.value);
            VANTREL_CO_TRY(co_await std::move(writing));
        }
    }
    if (options.has("gpio_rd")) {
        VANTREL_CO_TRY_ASSIGN(mask, radio::parse_hex_u64(options.value("gpio_rd").value_or("")));
        emit_did(context, "Reading GPIO mask 0x" + hex_text(mask) + " from " + node);
        if (!context.dry_run) {
            auto waiting = wait_send_limit(context);
            co_await std::move(waiting);
            auto reading = radio::gpio_read_pins(context.session, state.dest, mask, kGpioReadWait);
            VANTREL_CO_TRY_ASSIGN(value, co_await std::move(reading));
            // Printed in decimal although the mask above is in hex: pins 2 and 4 high read as 20.
            const std::string r = std::to_string(value);
            emit_did(context, "Received RemoteHardware type=READ_GPIOS_REPLY, gpio_value=" + r +
                                  " value=" + r);
        }
    }
    if (options.has("gpio_watch")) {
        // Checked here and not at the top, so that writing and reading pins also work without a
        // terminal.
        if (!context.terminal)
            co_return fail(
                "--gpio-watch keeps running, so it works from the vantrel command. In scripts, "
                "read pins with --gpio-rd.");
        VANTREL_CO_TRY_ASSIGN(mask, radio::parse_hex_u64(options.value("gpio_watch").value_or("")));
        emit_did(context, "Watching GPIO mask 0x" + hex_text(mask) + " from " + node +
                              ". Press ctrl-c to exit");
        if (!context.dry_run) {
            auto watching = gpio_watch(context, state, mask);
            VANTREL_CO_TRY(co_await std::move(watching));
        }
    }
    co_return Status{};
}

// The dry run and the real run build the address with the same call from the subnet and the
// radio's own number, so the address shown is the one that would be used. The need for a terminal
// holds for a dry run as well.
runtime::Task<Status> tunnel_family(const CliContext& context, const OptionMap& options,
                                    CliState& state) {
    if (!context.terminal)
        co_return fail(
            "--tunnel keeps running, so it works from the vantrel command (as an "
            "administrator).");
    const std::string subnet = options.value("tunnel_net").value_or("10.115");
    if (context.dry_run) {
        emit_did(context, "Would start the IP tunnel as " + tunnel_address(subnet, state.own_num));
        co_return Status{};
    }
    cli_warn(context, "The tunnel uses a lot of airtime. Keep it to experiments, not a busy mesh.");
    auto running = run_tunnel(context, state, tunnel_address(subnet, state.own_num));
    co_return co_await std::move(running);
}

// One loop serves both options: each packet is printed first if listening, then goes through the
// reply filters if replying. Past the dry run there is no successful end, only a closed connection
// or a reply that can't be sent.
runtime::Task<Status> listen_family(const CliContext& context, const OptionMap& options,
                                    CliState& state) {
    const bool listening = options.has("listen");
    const bool replying = options.has("reply");
    if (!context.terminal)
        co_return fail(
            "--listen and --reply keep running, so they work from the vantrel command. In "
            "scripts, use \"when message \u2026\"; in the app, Logs \u203a Packets.");
    const std::uint32_t reply_channel = state.ch_index.value_or(0);
    const std::string channel_text = std::to_string(reply_channel);
    if (context.dry_run) {
        if (listening) emit_did(context, "Would show every packet the radio receives");
        if (replying) emit_did(context, "Would reply to every message on channel " + channel_text);
        co_return Status{};
    }
    auto asking = radio::session_own_node_num(context.session);
    // Needed to leave out the radio's own texts below. If the number isn't known, 0 takes its
    // place.
    const std::uint32_t own = (co_await std::move(asking)).value_or(0);
    auto receiver = context.session->from_radio.subscribe();
    if (listening) emit_did(context, "Listening for packets (Ctrl+C to stop)");
    if (replying)
        emit_did(context, "Replying to messages on channel " + channel_text +
                              ", at most one every 5 seconds (Ctrl+C to stop)");
    runtime::Clock& clock = *context.session->clock;
    // Empty until the first reply has gone out, so the first message is never held back by the
    // pause.
    std::optional<runtime::TimePoint> last_reply;
    for (;;) {
        auto receiving = receiver.recv();
        auto got = co_await std::move(receiving);
        using Kind = runtime::BroadcastItem<proto::FromRadio>::Kind;
        if (got.kind == Kind::closed) co_return connection_closed_error();
        // The receiver fell behind and got.missed items were dropped. Such a notice has no item,
        // so it must be dealt with before got.item is read.
        if (got.kind == Kind::lagged) {
            cli_warn(context,
                     "Missed " + std::to_string(got.missed) + " messages (too many at once)");
            continue;
        }
        const auto* packet = std::get_if<proto::FromRadio::packet>(&got.item->payload_variant);
        if (!packet) continue;
        // Comes before the reply filters, so encrypted packets, other ports and other channels are
        // listed too.
        if (listening) emit_did(context, packet_line(*packet));
        if (!replying) continue;
        const proto::Data* data = decoded_data(*packet);
        // A reply is itself a text message, so without the check on the sender the radio could
        // answer its own replies without end.
        if (!data || static_cast<std::uint32_t>(data->portnum) != kTextPort || packet->from == own)
            continue;
        const std::string text = utf8::decode_lossy(std::string_view(
            reinterpret_cast<const char*>(data->payload.data()), data->payload.size()));
        if (packet->channel != reply_channel) {
            emit_did(context, "Ignored message on channel " + std::to_string(packet->channel) +
                                  " (waiting for channel " + channel_text + ")");
            continue;
        }
        emit_did(context, "message: " + terminal_text(text));
        // Messages that arrive within the pause are dropped, not queued, and don't lengthen it.
        // After a reply sent at second 10, a message at second 14 gets no answer and one at second
        // 15 does.
        if (last_reply && clock.now() - *last_reply < kReplyPause) {
            cli_warn(context, "Not replying: less than 5 seconds since the last reply");
            continue;
        }
        const std::string answer = reply_text(text, packet->rx_snr, packet->hop_limit);
        emit_did(context,
                 "Received channel " + channel_text + ". Sending reply: " + terminal_text(answer));
        zozi::SendRequest request;
        request.text = answer;
        // The answer goes to everyone on the channel, not just to the sender of the message.
        request.to = proto::kBroadcastNode;
        request.channel = reply_channel;
        auto sending = zozi::send_text_message(context.mesh, context.session, std::move(request));
        // A reply that can't be sent ends the whole command, listening included.
        VANTREL_CO_TRY(co_await std::move(sending));
        // Set after the send has finished, so time spent sending doesn't use up the pause.
        last_reply = clock.now();
    }
}

}  // namespace vantrel::cli
