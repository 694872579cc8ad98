// The device actions, the GPIO watch and listening and replying against the simulated radio:
// what goes out, what is printed, and the endless loops ending when their task is dropped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/cli_scenario.h"
#include "proto/ports.h"
#include "util/text.h"

namespace vantrel::cli {
namespace {

using namespace std::chrono_literals;
using A = proto::AdminMessage;
using testing::CliScenario;
using Lines = std::vector<std::string>;

struct Endless : CliScenario {
    runtime::JoinHandle<void> task;

    // Starts a command line as the vantrel command runs it; it runs until aborted.
    void start_line(std::vector<std::string> words) {
        CliContext context;
        context.session = session;
        context.mesh = zozi;
        context.perms = {true, true};
        context.terminal = true;
        context.sink = [this](CliLine l) {
            lines.push_back(std::string(cli_level_text(l.level)) + " " + l.text);
        };
        task = spawn([](CliContext c, std::vector<std::string> w) -> runtime::Task<void> {
            auto running = run_cli_words(c, std::move(w));
            const Status done = co_await std::move(running);
            ADD_FAILURE() << "the endless command ended: " << (done ? "ok" : done.message());
        }(std::move(context), std::move(words)));
        advance(1s);
    }
    Lines take_lines() { return std::exchange(lines, {}); }
    // Drops the command as the pipe does when its client hangs up.
    void stop() {
        task.abort();
        advance(1s);
        EXPECT_TRUE(task.finished());
    }
    proto::ZoziPacket packet_from(std::uint32_t from, std::uint32_t channel, std::int32_t port,
                                  proto::Bytes payload) {
        proto::ZoziPacket p;
        p.from = from;
        p.to = proto::kBroadcastNode;
        p.channel = channel;
        p.id = ++next_id;
        p.rx_snr = 6;
        p.hop_start = 3;
        p.hop_limit = 3;
        auto& d = p.payload_variant.emplace<proto::ZoziPacket::decoded>();
        d.portnum = port;
        d.payload = std::move(payload);
        return p;
    }
    proto::ZoziPacket text_from(std::uint32_t from, std::uint32_t channel, std::string text) {
        return packet_from(from, channel, 1, proto::Bytes(text.begin(), text.end()));
    }
    std::uint32_t next_id = 0x5000;
};

TEST_F(CliScenario, RestartsGoOutInTableOrderWithTheirLabels) {
    connect();
    const auto before = admin_kinds().size();
    EXPECT_EQ(run_line({"--reboot", "--shutdown", "--reboot-ota"}, false),
              (Lines{"did Telling node to reboot to OTA in 10 seconds",
                     "did Shutting down in 5 seconds", "did Restarting in 5 seconds"}));
    const auto messages = admin_messages();
    ASSERT_EQ(messages.size(), before + 3);
    EXPECT_EQ(std::get<A::reboot_ota_seconds>(messages[before].payload_variant), 10);
    EXPECT_EQ(std::get<A::shutdown_seconds>(messages[before + 1].payload_variant), 5);
    EXPECT_EQ(std::get<A::reboot_seconds>(messages[before + 2].payload_variant), 5);
    // Both factory resets and the update mode, each with its value.
    EXPECT_EQ(run_line({"--factory-reset-device", "--enter-dfu", "--factory-reset"}, false),
              (Lines{"did Factory reset (settings)", "did Full factory reset",
                     "did Entering update mode"}));
    const auto resets = admin_messages();
    ASSERT_EQ(resets.size(), before + 6);
    EXPECT_EQ(std::get<A::factory_reset_config>(resets[before + 3].payload_variant), 1);
    EXPECT_EQ(std::get<A::factory_reset_device>(resets[before + 4].payload_variant), 1);
    EXPECT_TRUE(std::get<A::enter_dfu_mode_request>(resets[before + 5].payload_variant));
}

TEST_F(Endless, GpioWatchReportsTheDestinationsChangesUntilDropped) {
    connect();
    const std::string dest = node_id_text(node(0));
    start_line({"--dest", dest, "--gpio-watch", "0x10"});
    EXPECT_EQ(take_lines(),
              Lines{"did Watching GPIO mask 0x10 from " + dest + ". Press ctrl-c to exit"});
    const proto::ZoziPacket watch = last_sent();
    EXPECT_EQ(watch.to, node(0));
    EXPECT_EQ(watch.channel, 2u);  // the channel named "gpio"
    const auto& data = std::get<proto::ZoziPacket::decoded>(watch.payload_variant);
    ASSERT_EQ(data.portnum, proto::port_number(proto::PortNum::REMOTE_HARDWARE_APP));
    const auto sent = proto::decode_hardware_message(data.payload);
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(sent.value().type, 2);
    EXPECT_EQ(sent.value().gpio_mask, 0x10u);

    const auto changed = [&](std::uint32_t from, std::int32_t type, std::uint64_t value) {
        proto::HardwareMessage m;
        m.type = type;
        m.gpio_value = value;
        return packet_from(from, 2, proto::port_number(proto::PortNum::REMOTE_HARDWARE_APP),
                           proto::encode_hardware_message(m));
    };
    sim->send_packet(changed(node(1), 3, 0x10));  // another node
    sim->send_packet(changed(node(0), 5, 0x10));  // not a change report
    sim->send_packet(changed(node(0), 3, 0x30));
    advance(1s);
    EXPECT_EQ(take_lines(),
              Lines{"did Received RemoteHardware type=GPIOS_CHANGED, gpio_value=16 value=16"});
    stop();
}

TEST_F(Endless, ListenAndReplyPaceTheirAnswers) {
    connect();
    mesh(std::nullopt);
    start_line({"--listen", "--reply"});
    EXPECT_EQ(take_lines(), (Lines{"did Listening for packets (Ctrl+C to stop)",
                                   "did Replying to messages on channel 0, at most one every 5 "
                                   "seconds (Ctrl+C to stop)"}));
    const std::string from = node_id_text(node(0));
    const std::string line_start = "did " + from + " \u2192 ^all ch ";
    sim->send_packet(text_from(node(0), 0, "hello"));
    advance(1s);
    const std::string reply = "got msg 'hello' with rxSnr: 6.0 and hopLimit: 3";
    // The radio's own acknowledgement of the broadcast reply is listed too.
    const std::string acked = "did " + node_id_text(own()) + " \u2192 " + node_id_text(own()) +
                              " ch 0 ROUTING_APP (2 bytes) hops 0";
    EXPECT_EQ(take_lines(), (Lines{line_start + "0 TEXT_MESSAGE_APP \"hello\" snr 6.0 hops 0",
                                   "did message: hello",
                                   "did Received channel 0. Sending reply: " + reply, acked}));
    const proto::ZoziPacket answer = last_sent();
    EXPECT_EQ(answer.to, proto::kBroadcastNode);
    const auto& d = std::get<proto::ZoziPacket::decoded>(answer.payload_variant);
    EXPECT_EQ(std::string(d.payload.begin(), d.payload.end()), reply);
    const auto sent_before = sent_packets().size();

    // The own radio's text is listed, never answered; other channels wait.
    sim->send_packet(text_from(own(), 0, "mine"));
    sim->send_packet(text_from(node(0), 1, "elsewhere"));
    advance(2s);
    EXPECT_EQ(take_lines(), (Lines{"did " + node_id_text(own()) +
                                       " \u2192 ^all ch 0 TEXT_MESSAGE_APP \"mine\" snr 6.0 hops 0",
                                   line_start + "1 TEXT_MESSAGE_APP \"elsewhere\" snr 6.0 hops 0",
                                   "did Ignored message on channel 1 (waiting for channel 0)"}));
    sim->send_packet(text_from(node(0), 0, "soon"));
    advance(1s);
    EXPECT_EQ(take_lines(),
              (Lines{line_start + "0 TEXT_MESSAGE_APP \"soon\" snr 6.0 hops 0", "did message: soon",
                     "warn Not replying: less than 5 seconds since the last reply"}));
    EXPECT_EQ(sent_packets().size(), sent_before);
    advance(2s);  // 5 s after the reply
    sim->send_packet(text_from(node(0), 0, "later"));
    advance(1s);
    const auto got = take_lines();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2],
              "did Received channel 0. Sending reply: got msg 'later' with rxSnr: 6.0 and "
              "hopLimit: 3");
    EXPECT_EQ(got[3], acked);
    EXPECT_EQ(sent_packets().size(), sent_before + 1);
    stop();
}

// A text from the mesh can neither steer the terminal nor forge a line of the output: its
// control characters, bidi controls and line breaks are printed as escapes, in the packet
// line and in the reply's lines alike.
TEST_F(Endless, ListenAndReplyShowHostileTextOnOneLine) {
    connect();
    mesh(std::nullopt);
    start_line({"--listen", "--reply"});
    (void)take_lines();
    sim->send_packet(
        text_from(node(0), 0,
                  "esc \x1b[2J \x1b[31mRED \x1b]0;pwned\x07 \u202Eend\n--factory-reset\" "
                  "snr"));
    advance(1s);
    const std::string shown =
        "esc \\x1b[2J \\x1b[31mRED \\x1b]0;pwned\\x07 \\xe2\\x80\\xaeend\\n--factory-reset\" snr";
    const auto got = take_lines();
    ASSERT_GE(got.size(), 3u);
    // Between the packet line's quotes a quote of the text is escaped too, so it can't end them.
    std::string quoted = shown;
    quoted.replace(quoted.find("\" snr"), 1, "\\\"");
    EXPECT_EQ(got[0], "did " + node_id_text(node(0)) + " \u2192 ^all ch 0 TEXT_MESSAGE_APP \"" +
                          quoted + "\" snr 6.0 hops 0");
    EXPECT_EQ(got[1], "did message: " + shown);
    EXPECT_EQ(got[2], "did Received channel 0. Sending reply: got msg '" + shown +
                          "' with rxSnr: 6.0 and hopLimit: 3");
    stop();
}

// Root only: the device is made in a network namespace of this thread's own, left at the end.
TEST_F(Endless, TheTunnelCarriesIpPacketsBothWays) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a network device needs root";
    const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    struct Back {
        int fd;
        ~Back() {
            ::setns(fd, CLONE_NEWNET);
            ::close(fd);
        }
    } back{home};
    connect();
    start_line({"--tunnel"});
    EXPECT_EQ(
        take_lines(),
        (Lines{"warn The tunnel uses a lot of airtime. Keep it to experiments, not a busy mesh.",
               "did IP tunnel up as 10.115.202.254/16 on vantrel0 (Ctrl+C to stop)"}));
    const std::uint32_t peer = node(0);
    const std::string peer_address =
        "10.115." + std::to_string((peer >> 8) & 0xFF) + "." + std::to_string(peer & 0xFF);
    // Out: a datagram to the peer's address goes to the peer on the tunnel's port.
    const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, peer_address.c_str(), &to.sin_addr);
    ASSERT_EQ(::sendto(out, "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);
    ::close(out);
    advance(1s);
    const proto::ZoziPacket sent = last_sent();
    EXPECT_EQ(sent.to, peer);
    const auto& data = std::get<proto::ZoziPacket::decoded>(sent.payload_variant);
    EXPECT_EQ(data.portnum, proto::port_number(proto::PortNum::IP_TUNNEL_APP));
    ASSERT_EQ(data.payload.size(), 30u);
    EXPECT_EQ(std::string(data.payload.end() - 2, data.payload.end()), "hi");

    // In: the peer's packet on the tunnel's port reaches a socket on this end's address.
    const int in = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in here{};
    here.sin_family = AF_INET;
    here.sin_port = htons(4242);
    ::inet_pton(AF_INET, "10.115.202.254", &here.sin_addr);
    ASSERT_EQ(::bind(in, reinterpret_cast<sockaddr*>(&here), sizeof here), 0);
    proto::Bytes reply = data.payload;  // the same datagram turned round, to port 4242
    std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
    reply[22] = 0x10;
    reply[23] = 0x92;
    reply[26] = reply[27] = 0;  // no UDP checksum
    reply[28] = 'o';
    reply[29] = 'k';
    sim->send_packet(
        packet_from(peer, 0, proto::port_number(proto::PortNum::IP_TUNNEL_APP), reply));
    advance(1s);
    char got[8] = {};
    pollfd p{in, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(::recv(in, got, sizeof got, 0), 2);
    EXPECT_EQ(std::string(got, 2), "ok");
    ::close(in);
    stop();
}

}  // namespace
}  // namespace vantrel::cli
