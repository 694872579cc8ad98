// Remote GPIO: the pin-mask reader, the "gpio" channel, and writing and reading pins of a
// simulated node on the manual clock.
#include "radio/gpio.h"

#include <gtest/gtest.h>

#include "proto/ports.h"
#include "radio/requests.h"
#include "radio/requests_fixture.h"
#include "support/channels.h"
#include "util/text.h"

namespace vantrel::radio {
namespace {

using testing::RequestScenario;

// Expected word for word both from the channel lookup and from the pin requests, which pass the
// lookup's failure on to their caller.
const std::string kNoChannel =
    "No channel named \"gpio\". Add one with the same key on both radios (Radio settings \u203A "
    "Channels, or --ch-add gpio), so only your radios can use this";
// Expected when the answer decodes as a hardware message but holds no pin values. An answer that
// can't be decoded gets another text.
const std::string kNotPins =
    "The node answered, but not with pin values (is Remote Hardware on, and the pins allowed?)";

TEST(PinMask, ReadsHexadecimalTheWayUsersTypeIt) {
    // An empty optional marks input that must be refused. Leading zeros don't count against the 64
    // bits: sixteen zeros and a 1 read as 1, while a 1 and sixteen zeros is 2^64 and overflows. A
    // repeated lowercase 0x is accepted, an uppercase 0X is not.
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"0x10", 16},
        {" \t0x10\u00A0", 16},
        {"10", 16},
        {"+ff", 255},
        {"0x0x10", 16},
        {"0xFFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFu},
        {"00000000000000001", 1},
        {"0000ffffffffffffffff", 0xFFFFFFFFFFFFFFFFu},
        {"10000000000000000", std::nullopt},
        {"0X10", std::nullopt},
        {"-1", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"0x", std::nullopt},
        {"", std::nullopt},
        {"0x+", std::nullopt},
        {"++1", std::nullopt},
        {"1 0", std::nullopt},
        {"0xg", std::nullopt},
    };
    for (const auto& [text, value] : cases) {
        const auto got = parse_hex_u64(text);
        if (value) {
            ASSERT_TRUE(got.ok()) << text;
            EXPECT_EQ(*got, *value) << text;
        } else {
            ASSERT_FALSE(got.ok()) << text;
            // The message quotes the input as it was given, so an empty mask yields a text that
            // begins with a space.
            EXPECT_EQ(got.message(),
                      text + " isn't a pin mask in hexadecimal (like 0x10 for GPIO 4)");
        }
    }
}

using vantrel::testing::channel;

TEST(GpioChannel, IsTheFirstEnabledChannelNamedExactlyGpio) {
    // A match needs the exact name: another case, a trailing space or a missing name doesn't
    // count. With matches at 3 and 5 the answer is 3, and index 0 is a valid answer, distinct from
    // finding none.
    const std::pair<std::vector<proto::Channel>, std::optional<std::uint32_t>> cases[] = {
        {{channel(0, 1, ""), channel(1, 2, "Team")}, std::nullopt},
        {{channel(0, 1, ""), channel(3, 0, "gpio")}, std::nullopt},  // disabled
        {{channel(2, 2, "GPIO"), channel(3, 2, "gpio "), channel(4, 2, std::nullopt)},
         std::nullopt},
        {{channel(0, 1, ""), channel(3, 2, "gpio"), channel(5, 2, "gpio")}, 3},
        {{channel(0, 1, "gpio")}, 0},
    };
    for (const auto& [channels, index] : cases) {
        boost::asio::io_context io;
        auto session = std::make_shared<Session>();
        session->picture.channels = channels;
        auto got = runtime::testing::run_to_end(io, find_gpio_channel(session));
        // Two layers: the outer result says whether the task ran to its end, the inner one holds
        // the lookup's answer. Hence the double dereference below.
        ASSERT_TRUE(got.ok());
        if (index) {
            ASSERT_TRUE(got->ok()) << got->message();
            EXPECT_EQ(**got, *index);
        } else {
            EXPECT_EQ(got->message(), kNoChannel) << channels.size();
        }
    }
}

TEST_F(RequestScenario, GpioWriteAndReadWithMasks) {
    sim::SimConfig config = three_nodes();
    config.nodes[0].gpio = 0xFF;
    start(config);

    auto read = spawn(gpio_read_pins(session, node(0), 0x30, 10s));
    auto pins = result_of(read);
    ASSERT_TRUE(pins.ok()) << pins.message();
    // Only pins inside the mask are reported: 0xFF & 0x30 = 0x30.
    EXPECT_EQ(*pins, 0x30u);
    const proto::ZoziPacket ask = last_sent();
    EXPECT_EQ(ask.channel, 2u);
    EXPECT_EQ(std::get<proto::ZoziPacket::decoded>(ask.payload_variant).portnum, 2);

    auto write = spawn(gpio_write_pins(session, node(0), 0x30, 0x10));
    // The clock has not been advanced since the spawn, so the write must finish without waiting
    // for time to pass.
    ASSERT_TRUE(write.finished());
    EXPECT_TRUE(result_of(write).ok());
    // The mask picks pins 4 and 5 and the value sets only pin 4, so pin 5 is cleared and the rest
    // keep their state: (0xFF & ~0x30) | 0x10 = 0xDF.
    EXPECT_EQ(sim->config().nodes[0].gpio, 0xDFu);
    const proto::ZoziPacket set = last_sent();
    EXPECT_EQ(set.to, node(0));
    EXPECT_EQ(set.channel, 2u);
    EXPECT_TRUE(set.want_ack);
    EXPECT_EQ(set.hop_limit, 3u);
    EXPECT_EQ(pending(), 0u);  // nobody waits for the write's acknowledgement
    // A second write at once is not rate-limited.
    EXPECT_TRUE(result_of(spawn(gpio_write_pins(session, node(0), 0x1, 0x1))).ok());
    EXPECT_EQ(sim->config().nodes[0].gpio, 0xDFu | 0x1u);

    // An answer of another type, or one that does not decode.
    quiet();
    // The lone byte 0x08 announces a varint field whose value never follows, so decoding the
    // second payload runs out of data.
    for (const auto& [payload, text] : std::vector<std::pair<proto::Bytes, std::string>>{
             {proto::encode_hardware_message(proto::HardwareMessage{}), kNotPins}, {{0x08}, ""}}) {
        auto h = spawn(gpio_read_pins(session, node(0), 0x30, 10s));
        // The answer must carry the id of the request just sent, so last_sent() is read after the
        // spawn.
        answer(node(0), last_sent().id, proto::port_number(proto::PortNum::REMOTE_HARDWARE_APP),
               payload);
        auto got = result_of(h);
        ASSERT_FALSE(got.ok());
        if (!text.empty())
            EXPECT_EQ(got.message(), text);
        else {
            EXPECT_EQ(got.message(),
                      node_id_text(node(0)) + " sent a GPIO answer that can't be read");
            // The decoder's own wording stays in the cause, apart from the message. rfind at
            // position 0 tests for a prefix and leaves the rest open.
            EXPECT_EQ(got.error().cause.rfind("failed to decode Protobuf message: ", 0), 0u);
        }
    }
    auto late = spawn(gpio_read_pins(session, node(0), 0x30, 10s));
    // Nobody answers here; the limit is the 10s given by the caller, and it reappears in the
    // message.
    advance(10s);
    EXPECT_EQ(result_of(late).message(), "No answer from " + node_id_text(node(0)) +
                                             " within 10s (out of range, asleep, or busy?)");
}

TEST_F(RequestScenario, GpioWithoutTheChannel) {
    start();
    // Rename the "gpio" channel.
    proto::FromRadio renamed;
    // Same index as the existing channel, so this replaces it. The new name differs only in case,
    // which is enough to lose the match.
    renamed.payload_variant.emplace<proto::FromRadio::channel>(channel(2, 2, "Gpio"));
    sim->send(renamed);
    // The session must have taken in the renamed channel before the requests look it up.
    settle();
    const std::size_t before = sent_packets().size();
    EXPECT_EQ(result_of(spawn(gpio_write_pins(session, node(0), 1, 1))).message(), kNoChannel);
    EXPECT_EQ(result_of(spawn(gpio_read_pins(session, node(0), 1, 10s))).message(), kNoChannel);
    // Both requests fail before anything is handed to the radio.
    EXPECT_EQ(sent_packets().size(), before);
}

}  // namespace
}  // namespace vantrel::radio
