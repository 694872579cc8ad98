/*
 * Reads and sets pins on another node by sending hardware messages over the channel named gpio.
 * Both requests look that channel up first and fail without sending when there is none. A write is
 * done once send_packet is, while a read waits for the node's answer, checks its type and cuts the
 * value to the mask. The last two functions check pins, levels and masks given as numbers or text.
 */
#include "radio/gpio.h"

#include "proto/ports.h"
#include "radio/requests.h"
#include "util/hex.h"
#include "util/text.h"

namespace vantrel::radio {

namespace {

constexpr std::int32_t kWriteGpios = 1;
constexpr std::int32_t kReadGpios = 4;
constexpr std::int32_t kReadGpiosReply = 5;
constexpr std::int32_t kChannelDisabled = 0;

// One leading plus is dropped before the digits are parsed, so +10 and 10 both give 16.
std::optional<std::uint64_t> hex_u64(std::string_view digits) {
    if (digits.starts_with('+')) digits.remove_prefix(1);
    return parse_hex_digits(digits);
}

}  // namespace

runtime::Task<Result<std::uint32_t>> find_gpio_channel(std::shared_ptr<Session> session) {
    const RadioInfo info = co_await session_radio_info(session);
    // Disabled channels are skipped even when they still carry the name, and the result is the
    // channel's own index, not its place in the list.
    for (const auto& channel : info.channels)
        if (channel.role != kChannelDisabled && channel.settings &&
            channel.settings->name == "gpio")
            co_return static_cast<std::uint32_t>(channel.index);
    co_return fail(
        "No channel named \"gpio\". Add one with the same key on both radios (Radio settings "
        "\u203A Channels, or --ch-add gpio), so only your radios can use this");
}

runtime::Task<Status> gpio_write_pins(std::shared_ptr<Session> session, std::uint32_t node,
                                      std::uint64_t mask, std::uint64_t value) {
    VANTREL_CO_TRY(one_node(node));  // a write to every node at once is no one's pin
    auto found = find_gpio_channel(session);
    VANTREL_CO_TRY_ASSIGN(channel, co_await std::move(found));
    const std::uint32_t hop = co_await session_hop_limit(session);
    proto::HardwareMessage message;
    message.type = kWriteGpios;
    message.gpio_mask = mask;
    message.gpio_value = value;
    auto sent = send_packet(session, hardware_message_packet(hop, node, channel, message));
    co_return co_await std::move(sent);
}

runtime::Task<Result<std::uint64_t>> gpio_read_pins(std::shared_ptr<Session> session,
                                                    std::uint32_t node, std::uint64_t mask,
                                                    runtime::Duration timeout) {
    auto found = find_gpio_channel(session);
    VANTREL_CO_TRY_ASSIGN(channel, co_await std::move(found));
    proto::HardwareMessage message;
    message.type = kReadGpios;
    message.gpio_mask = mask;
    auto asked =
        request_with_answer(session, proto::port_number(proto::PortNum::REMOTE_HARDWARE_APP), node,
                            channel, proto::encode_hardware_message(message), timeout);
    VANTREL_CO_TRY_ASSIGN(answer, co_await std::move(asked));
    const auto& data = std::get<proto::ZoziPacket::decoded>(answer.payload_variant);
    auto reply = proto::decode_hardware_message(data.payload);
    if (!reply.ok())
        co_return fail(node_id_text(node) + " sent a GPIO answer that can't be read",
                       reply.error().text());
    // Another type of hardware message can be decoded just as well, but its gpio_value must not be
    // passed off as pin levels.
    if (reply.value().type != kReadGpiosReply)
        co_return fail(
            "The node answered, but not with pin values (is Remote Hardware on, and the pins "
            "allowed?)");
    // Pins that weren't asked for are cleared: with mask 0x10 and a gpio_value of 0x30 the result
    // is 0x10.
    co_return reply.value().gpio_value& mask;
}

Status check_pin_level(std::uint32_t pin, std::uint32_t level) {
    // Bit 63 is the highest of a 64-bit mask; a larger pin has no bit, and shifting by it would be
    // undefined.
    if (pin > 63) return fail("GPIO " + std::to_string(pin) + " doesn't exist (0 to 63)");
    if (level > 1) return fail("A pin is set to 0 or 1, not " + std::to_string(level));
    return {};
}

Result<std::uint64_t> parse_hex_u64(std::string_view text) {
    // 0x0x10 is cut down to 10, which gives 16, the bit of GPIO 4. The prefix is matched in lower
    // case only, and a failure quotes the input untrimmed.
    std::string_view rest = trim(text);
    while (rest.starts_with("0x")) rest.remove_prefix(2);
    if (auto value = hex_u64(rest)) return *value;
    return fail(std::string(text) + " isn't a pin mask in hexadecimal (like 0x10 for GPIO 4)");
}

}  // namespace vantrel::radio
