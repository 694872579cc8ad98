/*
 * Picks relay reports out of the radio's log text and records each as an event under the packet id
 * it names. watch_rebroadcasts receives the lines one by one and asks for a target for each;
 * note_rebroadcast parses the line and stores the event. Lines without the phrase, a readable id
 * or a non-zero relay are dropped silently.
 */
#include "delivery/rebroadcast.h"

#include <charconv>

#include "delivery/delivery.h"
#include "log/log.h"
#include "util/hex.h"
#include "util/int_text.h"

namespace vantrel::delivery {

namespace {

const log::Target rebroadcast_log{"vantrel_zozi_lib::zozi"};

std::optional<std::uint32_t> parse_hex_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    const auto value = parse_hex_digits(text, UINT32_MAX);
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// The whole text has to be the number: "5.25" is read, "5.25dB" gives nothing because parsing
// stops at the d.
std::optional<float> parse_float(std::string_view text) {
    if (text.empty()) return std::nullopt;
    float value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// The result is a view into line, so it lives no longer than that buffer. A key at the very end
// gives an empty text, not nothing.
std::optional<std::string_view> log_field_value(std::string_view line, std::string_view key) {
    const auto at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = line.substr(at + key.size());
    return rest.substr(0, rest.find_first_of(" )"));
}

void note_rebroadcast(const RebroadcastTarget& target, std::string_view line) {
    const auto at = line.find("rebroadcasting for us");
    if (at == std::string_view::npos) return;
    const std::string_view rest = line.substr(at);
    const auto id_text = log_field_value(rest, "id=0x");
    const auto id = id_text ? parse_hex_u32(*id_text) : std::nullopt;
    if (!id) return;
    const auto relay_text = log_field_value(rest, "relay=0x");
    const auto relay = relay_text ? parse_hex_u32(*relay_text) : std::nullopt;
    if (!relay || *relay == 0) return;
    // Signal readings are optional: one that is absent or unreadable stays empty and the event is
    // still recorded.
    std::optional<float> snr;
    if (auto v = log_field_value(rest, "rxSNR=")) snr = parse_float(*v);
    std::optional<std::int32_t> rssi;
    if (auto v = log_field_value(rest, "rxRSSI=")) {
        if (auto n = parse_i32(*v)) rssi = *n;
    }
    if (!target.store || !target.own) return;
    DeliveryEvent event{.t = target.now_ms, .kind = DeliveryKind::relay_heard};
    event.relay = *relay;
    event.via = resolve_relay_node(*target.store, *target.own, *relay);
    event.snr = snr;
    event.rssi = rssi;
    if (auto recorded =
            record_delivery_event(target.sink, *target.store, *target.own, *id, std::move(event));
        !recorded)
        rebroadcast_log.warn("delivery: {}", recorded.message());
}

runtime::Task<void> watch_rebroadcasts(
    runtime::Broadcast<std::string>::Receiver lines,
    std::function<std::optional<RebroadcastTarget>()> find_target) {
    for (;;) {
        auto next = lines.recv();
        auto item = co_await std::move(next);
        using Kind = runtime::BroadcastItem<std::string>::Kind;
        if (item.kind == Kind::closed) co_return;
        if (item.kind == Kind::lagged || !item.item) continue;
        // Asked anew for each line and dropped at the end of the round, so this loop doesn't hold
        // the store while it waits for the next line.
        const auto target = find_target();
        if (!target) co_return;
        note_rebroadcast(*target, *item.item);
    }
}

}  // namespace vantrel::delivery
