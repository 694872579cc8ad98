// The texts of the device actions, GPIO, the tunnel and listening, and what they refuse
// outside a terminal, on a session with a picture and no link.
#include <gtest/gtest.h>

#include <fstream>

#include "cli/action_families.h"
#include "cli/cli_harness.h"
#include "cli/tunnel.h"
#include "proto/ports.h"
#include "vault/temp_folder.h"

namespace vantrel::cli {
namespace {

using testing::Harness;
using Lines = std::vector<std::string>;

// None of these runs sets context.terminal, and each must give exactly one line, the refusal. A
// "Watching" or "Listening" line printed ahead of it would fail the comparison.
TEST(CliActions, OutsideATerminalTheEndlessOptionsAreRefusedBeforeAnyLine) {
    Harness h;
    const std::string listen =
        "error: --listen and --reply keep running, so they work from the vantrel command. In "
        "scripts, use \"when message \u2026\"; in the app, Logs \u203a Packets.";
    const std::string watch =
        "error: --gpio-watch keeps running, so it works from the vantrel command. In scripts, "
        "read pins with --gpio-rd.";
    const std::string tunnel =
        "error: --tunnel keeps running, so it works from the vantrel command (as an "
        "administrator).";
    // The refusal must not depend on dry_run. A dry run outside a terminal gets the same error,
    // not the "Would" line that the next test gets with terminal set.
    for (bool dry : {false, true}) {
        h.context.dry_run = dry;
        EXPECT_EQ(h.run({"--listen"}), Lines{listen});
        EXPECT_EQ(h.run({"--reply"}), Lines{listen});
        EXPECT_EQ(h.run({"--tunnel"}), Lines{tunnel});
        EXPECT_EQ(h.run({"--dest", "!0000002a", "--gpio-watch", "0x10"}), Lines{watch});
    }
}

// Output follows the table's order, not the order typed: --reboot is given first but reported last
// of the actions, and --reboot-ota comes out ahead of all of them. The options without effect
// still warn, after the actions.
TEST(CliActions, DryRunsDescribeEveryActionInTableOrder) {
    Harness h;
    h.context.dry_run = true;
    h.context.terminal = true;
    EXPECT_EQ(
        h.run({"--reboot", "--shutdown", "--enter-dfu", "--factory-reset-device",
               "--factory-reset-config", "--reboot-ota", "--wait-to-disconnect", "--debug"}),
        (Lines{"did Would tell the radio to restart into its update mode in 10 seconds "
               "(firmware before 2.7.18)",
               "did Would do: Factory reset (settings)", "did Would do: Full factory reset",
               "did Would do: Entering update mode", "did Would do: Shutting down in 5 seconds",
               "did Would do: Restarting in 5 seconds",
               "warn --wait-to-disconnect has no effect in Vantrel (changes are always "
               "applied together)",
               "warn --debug has no effect in Vantrel (changes are always applied "
               "together)"}));
    // The two --gpio-wrb pairs merge into one write: pins 4 and 5 give mask 0x10 | 0x20 = 0x30,
    // and only pin 4 is high, so the value is 0x10. Masks are read as hexadecimal even without a
    // prefix, so "10" is printed as 0x10. --subnet replaces only the first two parts of the
    // tunnel's address.
    EXPECT_EQ(h.run({"--dest", "!0000002a", "--gpio-wrb", "4", "1", "--gpio-wrb", "5", "0",
                     "--gpio-rd", "0x0f", "--gpio-watch", "10", "--tunnel", "--subnet", "192.168",
                     "--listen", "--reply", "--ch-index", "1"}),
              (Lines{"did Writing GPIO mask 0x30 with value 0x10 to !0000002a",
                     "did Reading GPIO mask 0xf from !0000002a",
                     "did Watching GPIO mask 0x10 from !0000002a. Press ctrl-c to exit",
                     "did Would start the IP tunnel as 192.168.202.254",
                     "did Would show every packet the radio receives",
                     "did Would reply to every message on channel 1"}));
    // A pin read needs one particular node, so leaving out --dest and naming the broadcast address
    // end in the same error.
    EXPECT_EQ(h.run({"--gpio-rd", "0x10"}),
              Lines{"error: Warning: Must use a destination node ID."});
    EXPECT_EQ(h.run({"--dest", "^all", "--gpio-rd", "0x10"}),
              Lines{"error: Warning: Must use a destination node ID."});
    // The mask is parsed in a dry run too, so a bad digit is reported instead of described as a
    // read.
    EXPECT_EQ(h.run({"--dest", "!0000002a", "--gpio-rd", "0xg"}),
              Lines{"error: 0xg isn't a pin mask in hexadecimal (like 0x10 for GPIO 4)"});
}

// --ota-update checks where it may run and what it is given before anything leaves; a dry run
// says what it would send.
TEST(CliActions, OtaUpdateChecksBeforeItSends) {
    vault::testing::TempFolder temp;
    // The stream is a temporary, so it is flushed and closed at the end of its statement. The file
    // is therefore complete before its path is handed to a command.
    const auto write = [&](const std::string& name, std::vector<std::uint8_t> bytes) {
        const auto p = temp.path() / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return p.string();
    };
    // 1023 bytes is one short of a kilobyte, so the expected "(0 KB)" below pins down that the
    // size is rounded down. The first byte 0xE9 is what opens an ESP32 image.
    std::vector<std::uint8_t> app(1023, 0);
    app[0] = 0xE9;
    const std::string good = write("firmware-heltec-v3-2.7.15.bin", app);
    // Same bytes as the good image, so only the name can get it refused. The capitals show that
    // the match on "factory" ignores case.
    const std::string factory = write("FIRMWARE-2.7.15.FACTORY.BIN", app);
    const std::string other = write("notes.bin", std::vector<std::uint8_t>(2048, 0x20));
    const std::string missing = (temp.path() / "gone.bin").string();

    // This session has no tcp_host, so even a valid image is refused, in a dry run as well.
    Harness serial;
    serial.context.dry_run = true;
    EXPECT_EQ(serial.run({"--ota-update", good}),
              Lines{"error: Error: OTA update currently requires a TCP connection to the node "
                    "(use --host)."});

    Harness h;
    h.session->tcp_host = "192.168.1.40";
    h.context.dry_run = true;
    struct Case {
        std::vector<std::string> words;
        Lines want;
    };
    // The last case reuses the good image, so the refusal can only come from --dest. Messages show
    // the bare file name, not the folder it was read from.
    const Case cases[] = {
        {{"--ota-update", good},
         {"did Would update 192.168.1.40 over WiFi with firmware-heltec-v3-2.7.15.bin (0 KB)"}},
        {{"--ota-update", factory},
         {"error: FIRMWARE-2.7.15.FACTORY.BIN is a full (factory) image. Updating over WiFi "
          "needs the app-only .bin from the same release."}},
        {{"--ota-update", other}, {"error: notes.bin isn't an ESP32 firmware image"}},
        {{"--dest", "!0000002a", "--ota-update", good},
         {"error: --ota-update only works on the radio you're connected to (as in the CLI)"}},
    };
    for (const auto& c : cases) EXPECT_EQ(h.run(c.words), c.want) << c.words.back();
    // The text after the opening bracket isn't compared, only the part before it. The size check
    // comes first because gone[0] on an empty list would be out of bounds.
    const Lines gone = h.run({"--ota-update", missing});
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_TRUE(gone[0].starts_with("error: Error: OTA firmware file not found: " + missing + " ("))
        << gone[0];
}

TEST(CliActions, GpioPairsBecomeOneMaskAndValue) {
    // An empty error means the pairs must parse and match mask and value. Otherwise only the
    // message is compared, and the zeros are placeholders.
    struct Case {
        std::vector<std::vector<std::string>> pairs;
        std::uint64_t mask, value;
        std::string error;
    };
    // A later 0 doesn't clear an earlier 1 for the same pin: 0x10 | 0 stays 0x10. Pin 63 needs the
    // 64-bit 1ull, as shifting a plain int that far is undefined. 4294967296 is 2^32 and counts as
    // malformed, unlike 64, which is a number but no pin.
    const Case cases[] = {
        {{{"4", "1"}, {"5", "0"}}, 0x30, 0x10, ""},
        {{{"4", "1"}, {"4", "0"}}, 0x10, 0x10, ""},  // levels combine by OR
        {{{"+63", "1"}}, 1ull << 63, 1ull << 63, ""},
        {{{"64", "1"}}, 0, 0, "GPIO 64 doesn't exist (0 to 63)"},
        {{{"3", "2"}}, 0, 0, "A pin is set to 0 or 1, not 2"},
        {{{"-4", "1"}}, 0, 0, "--gpio-wrb takes a pin number and 0 or 1"},
        {{{"4", " 1"}}, 0, 0, "--gpio-wrb takes a pin number and 0 or 1"},
        {{{"4294967296", "1"}}, 0, 0, "--gpio-wrb takes a pin number and 0 or 1"},
        // A malformed pair anywhere is reported before a range fault.
        {{{"64", "1"}, {"x", "1"}}, 0, 0, "--gpio-wrb takes a pin number and 0 or 1"},
    };
    for (const Case& c : cases) {
        const auto got = parse_gpio_write_pairs(c.pairs);
        if (c.error.empty()) {
            // The assertion leaves the test on failure, so got is dereferenced only when it holds
            // a value.
            ASSERT_TRUE(got.ok()) << got.message();
            EXPECT_EQ(got->mask, c.mask);
            EXPECT_EQ(got->value, c.value);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.message(), c.error);
        }
    }
}

// A node is found by the low 16 bits of its number, which form the last two parts of the address:
// 0xa3f2c19e ends in 0xc1, 0x9e, so it answers to 193.158.
TEST(CliActions, TunnelPacketsGoToTheNodeTheirAddressNames) {
    const std::array<std::uint8_t, 4> own = {10, 115, 202, 254};
    const std::vector<std::uint32_t> nodes = {0xa3f2c19e, 0x1234002a};
    // Builds just enough of an IPv4 packet: the version in the high half of byte 0, a header
    // length of 5 words (20 bytes) in the low half, and the destination address in bytes 16 to 19.
    const auto to = [&](std::array<std::uint8_t, 4> address, std::uint8_t version = 4) {
        std::vector<std::uint8_t> packet(28, 0);
        packet[0] = static_cast<std::uint8_t>(version << 4 | 5);
        std::copy(address.begin(), address.end(), packet.begin() + 16);
        return tunnel_destination(packet, own, nodes);
    };
    EXPECT_EQ(to({10, 115, 0, 42}), 0x1234002au);
    EXPECT_EQ(to({10, 115, 193, 158}), 0xa3f2c19eu);
    // The subnet's all-ones address maps to the mesh broadcast, though no listed node ends in
    // 0xffff.
    EXPECT_EQ(to({10, 115, 255, 255}), proto::kBroadcastNode);
    EXPECT_EQ(to({10, 115, 0, 43}), std::nullopt);     // no such node
    EXPECT_EQ(to({10, 116, 0, 42}), std::nullopt);     // outside the subnet
    EXPECT_EQ(to({10, 115, 0, 42}, 6), std::nullopt);  // not IPv4
    // 19 bytes is one short of an IPv4 header, so the last byte of the address would lie past the
    // end.
    EXPECT_EQ(tunnel_destination(std::vector<std::uint8_t>(19, 0x45), own, nodes), std::nullopt);
}

TEST(CliActions, TunnelAddressAndPacketLines) {
    EXPECT_EQ(tunnel_address("10.115", 0xa3f2c19e), "10.115.193.158");
    // At least one decimal is kept, and more only where the value needs them.
    EXPECT_EQ(format_snr(6.0f), "6.0");
    EXPECT_EQ(format_snr(6.25f), "6.25");
    EXPECT_EQ(format_snr(-7.5f), "-7.5");

    proto::ZoziPacket text;
    text.from = 0x0000002a;
    text.to = proto::kBroadcastNode;
    text.rx_snr = 6;
    text.hop_start = 3;
    text.hop_limit = 3;
    auto& d = text.payload_variant.emplace<proto::ZoziPacket::decoded>();
    d.portnum = 1;
    // 0xff can't occur in UTF-8, so the line shows the replacement character, bytes EF BF BD, in
    // its place.
    d.payload = {'h', 'i', 0xff};
    EXPECT_EQ(packet_line(text),
              "!0000002a \u2192 ^all ch 0 TEXT_MESSAGE_APP \"hi\xEF\xBF\xBD\" snr 6.0 hops 0");

    // A quote or backslash in the text can't end the quotes early or pass for an escape.
    proto::ZoziPacket quoting = text;
    // The payload holds a typed backslash and n as well as a real line break. The first prints
    // with its backslash doubled and the second as a single \n, so a reader can tell them apart.
    std::get<proto::ZoziPacket::decoded>(quoting.payload_variant).payload = {
        's', 'a', 'y', ' ', '"', 'x', '"', ' ', '\\', 'n', '\n'};
    EXPECT_EQ(
        packet_line(quoting),
        "!0000002a \u2192 ^all ch 0 TEXT_MESSAGE_APP \"say \\\"x\\\" \\\\n\\n\" snr 6.0 hops 0");

    // Port 999 has no name, so the number and payload size are printed instead of text. An SNR of
    // 0 is left out while the RSSI is shown.
    proto::ZoziPacket other = text;
    other.to = 0x0badcafe;
    other.channel = 2;
    other.rx_snr = 0;
    other.rx_rssi = -97;
    other.hop_start = 2;
    other.hop_limit = 3;  // more left than it started with: 0 hops
    std::get<proto::ZoziPacket::decoded>(other.payload_variant).portnum = 999;
    EXPECT_EQ(packet_line(other), "!0000002a \u2192 !0badcafe ch 2 999 (3 bytes) rssi -97 hops 0");

    // Emplacing the encrypted form discards the decoded one, so no port or size is printed. With
    // RSSI and hop_start both 0, those parts disappear as well.
    proto::ZoziPacket sealed = other;
    sealed.payload_variant.emplace<proto::ZoziPacket::encrypted>(proto::Bytes{1, 2});
    sealed.rx_rssi = 0;
    sealed.hop_start = 0;
    EXPECT_EQ(packet_line(sealed), "!0000002a \u2192 !0badcafe ch 2 encrypted");
    // The reply quotes hop_limit as it stands, the hops left, whereas the packet line shows hops
    // used, start minus limit.
    EXPECT_EQ(reply_text("hi", 6.25f, 2), "got msg 'hi' with rxSnr: 6.25 and hopLimit: 2");
}

}  // namespace
}  // namespace vantrel::cli
