// radiosim: a simulated radio on a loopback TCP port or a pty, for running the program by hand
// and in end-to-end tests without hardware.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "proto/codec.h"
#include "proto/json_write.h"
#include "proto/ports.h"
#include "sim/sim_radio.h"
#include "sim/sim_server.h"
#include "util/int_text.h"
#include "util/text.h"

namespace {

// Turns the command line into a SimConfig, serves one SimRadio over TCP or a pty, and prints what
// the program sends it. The main thread looks at radio.received() about every 50 ms and offers
// each new packet to the four print functions. Each of them drops a packet that is for another
// port or doesn't decode, so at most one prints it. Node settings are applied after all the
// options are read, since they depend on several of them. Bad usage ends with 2, a server that
// can't start with 1, a signal with 0.
constexpr const char* kUsage =
    "usage: radiosim (--tcp PORT | --pty) [--nodes N] [--traffic SECONDS] [--traffic-ms MS]\n"
    "                [--seed N]\n"
    "                [--name LONG_NAME] [--silent] [--second-request] [--console-only]\n"
    "                [--undecodable] [--rebooted] [--close-after FRAMES] [--chatter MS]\n"
    "                [--one-byte-writes] [--delay MS] [--unknown-board]\n"
    "                [--noise BYTES_PER_SECOND] [--drop-after MS] [--unanswering N]\n"
    "                [--no-extras]\n"
    "Serves one simulated radio on 127.0.0.1:PORT (0: a free port) or on a new pty, and\n"
    "prints where (connect over TCP to 127.0.0.1, or over serial to the /dev/pts/N path). It\n"
    "answers the configuration exchange, acknowledges packets, keeps the settings it is sent\n"
    "(for itself and for its simulated remote nodes), answers admin, telemetry, position and\n"
    "traceroute requests, and prints one line per admin message, waypoint, text message and\n"
    "store-and-forward request received. It listens on 127.0.0.1 only.\n"
    "  --nodes N            other nodes in its node list (at most 2000)\n"
    "  --seed N             the seed the other nodes are made from (default 1): the same seed,\n"
    "                       the same nodes\n"
    "  --traffic SECONDS    mesh traffic every SECONDS (default 30; 0 for none)\n"
    "  --traffic-ms MS      mesh traffic every MS milliseconds instead (a faster mesh)\n"
    "  --name LONG_NAME     its own long name\n"
    "  --unknown-board      adds a node on a board number (250) newer than the program's tables\n"
    "  --unanswering N      the first N other nodes are deaf: what is sent to them fails as\n"
    "                       never acknowledged\n"
    "  --no-extras          leaves the requests for the canned messages and the ringtone\n"
    "                       unanswered\n"
    "Failure cases:\n"
    "  --silent             never answers anything\n"
    "  --second-request     ignores the first configuration request\n"
    "  --console-only       prints boot text instead of answering\n"
    "  --undecodable        answers every request with frames that are no radio message\n"
    "  --rebooted           answers the first configuration request with its own node's\n"
    "                       information, then a notice that it rebooted\n"
    "  --close-after FRAMES hangs up after sending that many frames\n"
    "  --chatter MS         a console line every MS milliseconds\n"
    "  --one-byte-writes    writes every byte on its own, with a pause\n"
    "  --delay MS           waits MS milliseconds before each answer\n"
    "  --noise BYTES_PER_SECOND  sends only random bytes, as a serial port at the wrong speed\n"
    "  --drop-after MS      hangs up each connection MS after it began (over TCP it then takes\n"
    "                       the next one)\n";

// Written by the handler and read by the main loop; volatile sig_atomic_t is the type the language
// allows for that.
volatile std::sig_atomic_t g_stop = 0;

// Sets the flag and nothing more, since stream output isn't allowed in a signal handler. The main
// loop sees it after its current pass.
void on_signal(int) {
    g_stop = 1;
}

// "radiosim: admin setFavoriteNode 305419896 for !0badcafe": which admin request reached the
// radio, with its value when that is a plain one (never a settings object, which may hold keys).
void print_admin(const vantrel::proto::ZoziPacket& p) {
    using namespace vantrel;
    // get_if gives null when the packet's payload is of another kind than decoded. The null test
    // must come first, as the port is read through the same pointer.
    const auto* d = std::get_if<proto::ZoziPacket::decoded>(&p.payload_variant);
    if (!d || d->portnum != vantrel::proto::port_number(vantrel::proto::PortNum::ADMIN_APP)) return;
    auto m = proto::decode_admin_message(d->payload);
    // A message that doesn't decode is passed over without a line, here and in the other print
    // functions.
    if (!m.ok()) return;
    auto j = proto::to_json(*m);
    if (!j.ok() || !j->is_object()) return;
    std::string line = "radiosim: admin";
    for (const auto& [key, value] : j->items()) {
        // Appended piece by piece: g++ 12 at -O3 takes `" " + key` for an overflowing copy
        // (-Wstringop-overflow, a false positive).
        line += ' ';
        line += key;
        // Strings, arrays and objects leave only their key in the line, so a request that carries
        // settings shows which one it was but not its contents.
        if (value.is_number() || value.is_boolean()) {
            line += ' ';
            line += value.dump();
        }
    }
    // std::endl flushes, so a test reading this output through a pipe sees the line at once.
    std::cout << line << " for " << vantrel::node_id_text(p.to) << std::endl;
}

// "radiosim: waypoint 12345 "Water" at 52.5200000,13.4050000 on channel 0": a waypoint shared
// through the radio.
void print_waypoint(const vantrel::proto::ZoziPacket& p) {
    using namespace vantrel;
    const auto* d = std::get_if<proto::ZoziPacket::decoded>(&p.payload_variant);
    if (!d || d->portnum != proto::port_number(proto::PortNum::WAYPOINT_APP)) return;
    auto w = proto::decode_as<proto::Waypoint>(d->payload);
    if (!w.ok()) return;
    // Coordinates are whole numbers of 1e-7 degree: 134050000 becomes 13.4050000. Seven decimals
    // show each unit, and a coordinate the waypoint doesn't carry prints as 0.0000000.
    std::cout << fmt::format("radiosim: waypoint {} \"{}\" at {:.7f},{:.7f} on channel {}", w->id,
                             w->name, w->latitude_i.value_or(0) * 1e-7,
                             w->longitude_i.value_or(0) * 1e-7, p.channel)
              << std::endl;
}

// "radiosim: text "Hi" to !a3f2c19e on channel 0": a text message the program sent.
void print_text(const vantrel::proto::ZoziPacket& p) {
    using namespace vantrel;
    const auto* d = std::get_if<proto::ZoziPacket::decoded>(&p.payload_variant);
    if (!d || d->portnum != proto::port_number(proto::PortNum::TEXT_MESSAGE_APP)) return;
    // The payload's bytes are taken as they are, with no check of their encoding, and a zero byte
    // doesn't end the text.
    const std::string text(d->payload.begin(), d->payload.end());
    std::cout << fmt::format("radiosim: text \"{}\" to {} on channel {}", text, node_id_text(p.to),
                             p.channel)
              << std::endl;
}

// "radiosim: store-and-forward {"rr":...} to !a3f2c19e on channel 1": a store-and-forward
// request the program sent, as our JSON of the message.
void print_store_forward(const vantrel::proto::ZoziPacket& p) {
    using namespace vantrel;
    const auto* d = std::get_if<proto::ZoziPacket::decoded>(&p.payload_variant);
    if (!d || d->portnum != proto::port_number(proto::PortNum::STORE_FORWARD_APP)) return;
    auto m = proto::decode_store_and_forward(d->payload);
    if (!m.ok()) return;
    // Turned into JSON whole, unlike an admin message, so this line shows the values of the
    // request too.
    auto j = proto::to_json(*m);
    if (!j.ok()) return;
    std::cout << fmt::format("radiosim: store-and-forward {} to {} on channel {}", j->dump(),
                             node_id_text(p.to), p.channel)
              << std::endl;
}

// Returns the exit status, so main can report and leave in one statement. The usage goes to
// stderr, while --help prints it to stdout with status 0.
int usage_error(const std::string& what) {
    std::cerr << "radiosim: " << what << "\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vantrel;
    // Starts past the program's name, so args[0] is the first option. The list isn't changed
    // afterwards, which keeps the reference a in the loop valid.
    std::vector<std::string> args(argv + 1, argv + argc);
    sim::SimConfig config;
    // Optional, because 0 is a real value here: it asks for a free port and can't also stand for
    // "not given".
    std::optional<std::uint16_t> tcp_port;
    bool pty = false;
    std::uint32_t nodes = 0;
    std::uint32_t traffic = 30;
    std::uint32_t traffic_ms = 0;
    bool unknown_board = false;
    std::uint32_t unanswering = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves the index only if there is a next argument. That one is taken whatever it looks
        // like: "--name --silent" names the radio "--silent" and doesn't silence it.
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        // The parser is passed in, so 16-bit and 32-bit options share this code. out is written
        // only after a successful parse and otherwise keeps its earlier value.
        const auto number = [&](auto parse, auto& out) -> bool {
            auto v = value();
            if (!v) return false;
            auto r = parse(*v);
            if (!r.ok()) return false;
            out = *r;
            return true;
        };
        // Options without a value leave this true. The others clear it on a missing or bad value,
        // and the single test after the chain reports it with the option's name.
        bool ok = true;
        std::uint32_t n = 0;
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (a == "--tcp") {
            std::uint16_t p = 0;
            ok = number(vantrel::parse_u16, p);
            // Set even when the number was bad, which does no harm: ok is then false and main
            // returns before the port is used.
            tcp_port = p;
        } else if (a == "--pty") {
            pty = true;
        } else if (a == "--nodes") {
            // The bound is looked at only after a successful parse; 2000 is accepted, 2001
            // refused.
            ok = number(vantrel::parse_u32, nodes) && nodes <= 2000;
        } else if (a == "--traffic") {
            ok = number(vantrel::parse_u32, traffic);
        } else if (a == "--traffic-ms") {
            // 0 is refused because traffic_ms uses it for "not given"; --traffic 0 is the way to
            // ask for no traffic.
            ok = number(vantrel::parse_u32, traffic_ms) && traffic_ms > 0;
        } else if (a == "--seed") {
            ok = number(vantrel::parse_u32, config.seed);
        } else if (a == "--name") {
            auto v = value();
            ok = v.has_value();
            if (ok) config.own.long_name = *v;
        } else if (a == "--silent") {
            config.switches.silent = true;
        } else if (a == "--second-request") {
            config.switches.answer_second_request = true;
        } else if (a == "--console-only") {
            config.switches.console_only = true;
        } else if (a == "--undecodable") {
            config.switches.undecodable = true;
        } else if (a == "--rebooted") {
            config.switches.rebooted = true;
        } else if (a == "--no-extras") {
            config.switches.no_extras = true;
        } else if (a == "--close-after") {
            ok = number(vantrel::parse_u32, n);
            config.switches.close_after_frames = n;
        } else if (a == "--chatter") {
            ok = number(vantrel::parse_u32, n) && n > 0;
            config.switches.chatter = std::chrono::milliseconds(n);
        } else if (a == "--one-byte-writes") {
            config.switches.one_byte_writes = true;
        } else if (a == "--delay") {
            ok = number(vantrel::parse_u32, n);
            config.switches.delay = std::chrono::milliseconds(n);
        } else if (a == "--noise") {
            ok = number(vantrel::parse_u32, n) && n > 0;
            config.switches.noise_per_second = n;
        } else if (a == "--drop-after") {
            ok = number(vantrel::parse_u32, n) && n > 0;
            config.switches.drop_after = std::chrono::milliseconds(n);
        } else if (a == "--unanswering") {
            // Compared with the node count only after the loop, since --nodes may come later on
            // the command line.
            ok = number(vantrel::parse_u32, unanswering);
        } else if (a == "--unknown-board") {
            unknown_board = true;
        } else {
            return usage_error("unknown option " + a);
        }
        if (!ok) return usage_error("bad or missing value for " + a);
    }
    // Equal means both or neither: with --tcp and --pty it is true == true, with none of them
    // false == false. Either way the choice of server isn't clear.
    if (pty == tcp_port.has_value()) return usage_error("give exactly one of --tcp and --pty");
    // Made after the loop, so --seed counts even when it follows --nodes.
    config.nodes = sim::make_nodes(nodes, config.seed);
    // Keeps the loop below within the list: --nodes 5 --unanswering 6 stops here.
    if (unanswering > config.nodes.size()) return usage_error("--unanswering is more than --nodes");
    for (std::uint32_t k = 0; k < unanswering; ++k) config.nodes[k].answers = false;
    // Added after the deaf nodes are marked, so --unanswering applies only to nodes from
    // make_nodes.
    if (unknown_board) config.nodes.push_back(sim::unknown_board_node());
    if (traffic > 0) config.traffic = std::chrono::seconds(traffic);
    // Comes second, so milliseconds win over seconds wherever the two options stand: --traffic 0
    // --traffic-ms 500 gives traffic every 500 ms. When both values are 0, the field keeps what
    // SimConfig gave it.
    if (traffic_ms > 0) config.traffic = std::chrono::milliseconds(traffic_ms);

    // In place before the address is printed, so a caller that reads it and stops the program at
    // once still gets the orderly end.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // Writing to a connection or pipe whose other end has closed would end the process by default;
    // ignored, it becomes an error of that write.
    std::signal(SIGPIPE, SIG_IGN);
    // Declared before both servers and so destroyed after them: each was started on this radio and
    // must not outlive it.
    sim::SimRadio radio(config);
    std::unique_ptr<sim::SimTcpServer> server;
    std::unique_ptr<sim::SimPtyRadio> serial;
    if (tcp_port) {
        auto s = sim::SimTcpServer::start(radio, *tcp_port);
        if (!s.ok()) {
            std::cerr << "radiosim: " << s.message() << "\n";
            return 1;
        }
        server = std::move(*s);
        // Asks the server for its port instead of printing tcp_port, because with --tcp 0 the
        // number is known only once it listens.
        std::cout << "radiosim: listening on 127.0.0.1:" << server->port() << std::endl;
    } else {
        auto s = sim::SimPtyRadio::start(radio);
        if (!s.ok()) {
            std::cerr << "radiosim: " << s.message() << "\n";
            return 1;
        }
        serial = std::move(*s);
        std::cout << "radiosim: serial port " << serial->port_path() << std::endl;
    }
    std::cout << "radiosim: node " << vantrel::node_id_text(config.own.num) << " \""
              << config.own.long_name << "\" with " << nodes << " other nodes" << std::endl;
    // The same first entries that were marked above, named so that a test knows which nodes to
    // expect no answer from.
    for (std::uint32_t k = 0; k < unanswering; ++k)
        std::cout << "radiosim: node " << vantrel::node_id_text(config.nodes[k].num) << " \""
                  << config.nodes[k].long_name << "\" does not answer" << std::endl;
    // How many entries of the recording have been handled. It is kept between passes, so each pass
    // starts where the last one ended.
    std::size_t printed = 0;
    // Tested only between passes: a signal that comes during the sleep still lets one more pass
    // print what had arrived.
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A copy, so the recording may grow while this pass prints; what is added meanwhile waits
        // for the next one.
        const auto got = radio.received();
        if (got.size() < printed) printed = 0;  // the bounded recording shrank: start over
        // With 10 handled and 13 recorded, this visits entries 10, 11 and 12. Messages that hold
        // no packet print nothing but are counted too, or they would be visited again.
        for (; printed < got.size(); ++printed)
            if (const auto* p =
                    std::get_if<proto::ToRadio::packet>(&got[printed].payload_variant)) {
                print_admin(*p);
                print_waypoint(*p);
                print_text(*p);
                print_store_forward(*p);
            }
    }
    return 0;
}
