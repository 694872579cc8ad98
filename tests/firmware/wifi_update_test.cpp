/*
 * Runs the WiFi update against a scripted peer on a loopback port, then checks its error text,
 * image check and command-line progress on their own. OtaPeer plays the radio's update service,
 * and WifiUpdateTest spawns it in SetUp() on the rig's io_context, which client and peer share. A
 * test sets the peer's script fields before it calls update() or wifi_road(), because serve()
 * reads them as each connection comes in. It then compares the bytes received, the accept times
 * and the reported steps. Times count from t0, so a test that runs several updates has to move t0
 * before each.
 */
#include "firmware/wifi_road.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <sodium.h>

#include "firmware/road_rig.h"
#include "proto/ports.h"
#include "vault/temp_folder.h"

namespace vantrel::firmware {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using testing::RoadRig;
using testing::write_text;
// Makes each awaited operation return its error code in a tuple instead of throwing, so a client
// that hangs up doesn't end serve() with an exception.
constexpr auto kPeerTuple = asio::as_tuple(asio::use_awaitable);

// Hashes with libsodium directly, so the expected value doesn't come from the update code under
// test. The width of two keeps leading zeros: a byte of 0x0a gives "0a", and the 32 bytes give 64
// characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, bytes.data(), bytes.size());
    std::string out;
    for (unsigned char c : d) out += fmt::format("{:02x}", c);
    return out;
}

// Builds a repeatable image: byte i is i * 13 + 1 cut to 8 bits, so byte 1 is 14 and byte 20 is
// 261 - 256 = 5. The first byte is then set to 0xE9, the mark of an ESP32 image, which
// check_ota_app_image() wants to see. With n = 0 there is no first byte to set and the result is
// empty.
Bytes app_image(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 1);
    if (n) b[0] = 0xE9;
    return b;
}

// The radio's update service on a loopback port: takes the "OTA" line, answers as scripted,
// reads the image and gives its verdict. Each connection follows the same script.
struct OtaPeer {
    // What happens once the whole image has been read. Close has no branch of its own in serve():
    // the loop iteration ends, the last pointer to the socket goes and the connection closes.
    // Silent looks the same to the client except that the socket is held in kept, so it stays open
    // with no answer.
    enum class Verdict { Ok, Err, Close, Silent, Reset };
    std::vector<std::string> before{"OK"};  // lines before the data; none: say nothing at all
    bool silent = false;
    bool refuse = false;                   // the lines before end the exchange
    bool stall = false;                    // after the lines before, nothing more is read
    std::optional<std::size_t> take_only;  // reads this much of the image, then stops reading
    Verdict verdict = Verdict::Ok;

    tcp::acceptor acceptor;
    std::vector<std::string> requests;
    std::vector<Bytes> received;
    std::vector<long long> accepted_ms;
    // A socket closes when its last shared_ptr goes, so a connection that isn't put here ends with
    // its loop iteration. Stalled and partly read connections are held here too.
    std::vector<std::shared_ptr<tcp::socket>> kept;  // silent connections stay open

    // Port 0 lets the system pick a free port. The acceptor is bound and listening as soon as it
    // is constructed, so a client can connect even before serve() has run.
    explicit OtaPeer(asio::io_context& io)
        : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        // A small window, so a peer that stops reading soon stops the sender's writes.
        acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    }
    // Reads back the port the system chose. Call it while the acceptor is open, since
    // local_endpoint() throws on a closed one.
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    // Closes the connections kept open; with bytes still unread, the system resets them.
    void close_kept() {
        for (auto& socket : kept) socket->close();
        kept.clear();
    }

    // Handles one connection at a time: the next accept starts only when the current script has
    // ended or its socket was put in kept. The clock function is taken by value, so it lives in
    // the coroutine's own frame for as long as the loop runs.
    runtime::Task<void> serve(std::function<long long()> now_ms) {
        for (;;) {
            auto [ec, accepted] = co_await acceptor.async_accept(kPeerTuple);
            // Closing the acceptor makes the pending accept fail, and this is the loop's one
            // return.
            if (ec) co_return;
            accepted_ms.push_back(now_ms());
            auto socket = std::make_shared<tcp::socket>(std::move(accepted));
            std::string line;
            auto [rec, rn] = co_await asio::async_read_until(*socket, asio::dynamic_buffer(line),
                                                             '\n', kPeerTuple);
            // The accept time is already recorded here, so a client that connects and leaves
            // without a full line counts as an attempt but adds no request.
            if (rec) continue;
            requests.push_back(line);
            if (silent) {
                kept.push_back(socket);
                continue;
            }
            std::string answer;
            for (const auto& l : before) answer += l + "\n";
            co_await asio::async_write(*socket, asio::buffer(answer), kPeerTuple);
            if (refuse) continue;
            if (stall) {
                kept.push_back(socket);
                continue;
            }
            // Takes the number between "OTA " and the next space. For "OTA 2500 <hash>" the space
            // is at index 8, so 8 - 4 = 4 characters are read, "2500".
            const std::size_t size = std::stoul(line.substr(4, line.find(' ', 4) - 4));
            if (take_only) {  // closed later by close_kept()
                Bytes part(*take_only);
                co_await asio::async_read(*socket, asio::buffer(part), kPeerTuple);
                kept.push_back(socket);
                continue;
            }
            // The buffer has exactly the announced size, so the read ends after that many bytes.
            // If the client closes sooner, the read fails and the partial image is not added to
            // received.
            Bytes image(size);
            auto [dec, dn] = co_await asio::async_read(*socket, asio::buffer(image), kPeerTuple);
            if (dec) continue;
            received.push_back(std::move(image));
            if (verdict == Verdict::Silent) kept.push_back(socket);
            if (verdict == Verdict::Reset) {  // closed with a reset, not a goodbye
                // A line first: it carries the acknowledgement of every byte, which the reset
                // itself doesn't.
                co_await asio::async_write(*socket, asio::buffer(std::string("working\n")),
                                           kPeerTuple);
                // Has to come before close(): with a linger time of zero, close() drops the
                // connection with a reset instead of the normal shutdown.
                socket->set_option(asio::socket_base::linger(true, 0));
                socket->close();
            }
            if (verdict == Verdict::Ok)
                co_await asio::async_write(*socket, asio::buffer(std::string("OK\n")), kPeerTuple);
            if (verdict == Verdict::Err)
                co_await asio::async_write(*socket, asio::buffer(std::string("ERR bad image\n")),
                                           kPeerTuple);
        }
    }
};

// Turns a progress report into short text, so a whole run can be compared as a list of strings.
// Only the sending step carries numbers.
std::string step_text(const OtaProgress& p) {
    switch (p.step) {
        case OtaProgress::Step::RequestingRestart:
            return "requesting restart";
        case OtaProgress::Step::WaitingForRestart:
            return "waiting for restart";
        case OtaProgress::Step::Erasing:
            return "erasing";
        case OtaProgress::Step::Sending:
            return fmt::format("sending {} of {}", p.sent, p.total);
        case OtaProgress::Step::Verifying:
            return "verifying";
    }
    // Reached only by a value outside the named steps. The switch has no default, so a compiler
    // that checks enum switches can point out a step added later.
    return "?";
}

// Joins the rig's simulated radio, which gets the restart request, with the peer, which gets the
// image. The base class is constructed first, so io exists when peer is built from it.
struct WifiUpdateTest : RoadRig {
    OtaPeer peer{io};
    std::vector<std::string> reports;

    void SetUp() override {
        sim_target["host"] = "127.0.0.1";
        start();
        t0 = clock->now();
        // t0 is set before the peer starts, so the accept times it records count from there. The
        // lambda holds this, so the coroutine must not outlive the fixture.
        runtime::spawn(io.get_executor(), peer.serve([this] { return elapsed_ms(); }), "peer");
    }
    void TearDown() override {
        // Ends serve() through its failed accept before the rig is taken down.
        peer.acceptor.close();
        RoadRig::TearDown();
    }
    // Sets only the port; whatever else OtaOptions holds keeps its default.
    OtaOptions options() {
        OtaOptions o;
        o.port = peer.port();
        return o;
    }
    // Runs one update to its end and returns its Status. The outer layers of out tell whether the
    // run finished at all; if not, a separate text is returned, so that it can't pass for one of
    // the update's own errors.
    Status update(Bytes image, OtaOptions o) {
        auto out = drive(run_ota_update(
            session, "127.0.0.1", std::move(image),
            [this](const OtaProgress& p) {
                reports.push_back(step_text(p));
                // The last write returned: the bytes are in the sender's buffer, not the radio.
                if (p.step == OtaProgress::Step::Verifying && peer.take_only) peer.close_kept();
            },
            *clock, o));
        if (!out || !out->ok()) return fail("the update did not end");
        return std::move(**out);
    }
    // The OTA requests the radio received.
    std::vector<proto::AdminMessage::OTAEvent> ota_requests() const {
        std::vector<proto::AdminMessage::OTAEvent> out;
        for (const auto& p : sent_packets()) {
            const auto* d = std::get_if<proto::ZoziPacket::decoded>(&p.payload_variant);
            if (!d || d->portnum != proto::port_number(proto::PortNum::ADMIN_APP)) continue;
            auto m = proto::decode_admin_message(d->payload);
            if (!m.ok()) continue;
            if (auto* e = std::get_if<proto::AdminMessage::ota_request>(&m->payload_variant))
                out.push_back(*e);
        }
        return out;
    }
};

TEST_F(WifiUpdateTest, TheServiceReceivesTheImageTheRequestLineHashes) {
    // Both "ERASING" lines are reported, while the unknown "hello" is passed over without ending
    // the exchange. Only "OK" starts the data, which goes out in steps of 1024 bytes: 1024, 2048,
    // then the remaining 452 to reach 2500.
    peer.before = {"ERASING", "hello", "ERASING", "OK"};
    const Bytes image = app_image(2500);
    const Status done = update(image, options());
    ASSERT_TRUE(done.ok()) << done.message();
    ASSERT_EQ(peer.received.size(), 1u);
    EXPECT_EQ(peer.received[0], image);
    EXPECT_EQ(peer.requests,
              std::vector<std::string>{"OTA 2500 " + sha256_hex(peer.received[0]) + "\n"});
    EXPECT_EQ(peer.accepted_ms, std::vector<long long>{5000});
    const auto asked = ota_requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].reboot_ota_mode, 2);
    // The radio gets the hash as raw bytes, whereas the request line carries it as hex. The format
    // applies to each joined byte, which makes the two comparable.
    EXPECT_EQ(fmt::format("{:02x}", fmt::join(asked[0].ota_hash, "")), sha256_hex(image));
    EXPECT_EQ(reports,
              (std::vector<std::string>{"requesting restart", "waiting for restart", "erasing",
                                        "erasing", "sending 1024 of 2500", "sending 2048 of 2500",
                                        "sending 2500 of 2500", "verifying"}));
}

TEST_F(WifiUpdateTest, EachEndingOfTheExchangeHasItsText) {
    const std::string unreachable =
        ". Is the radio on the same network, with firmware 2.7.18 or later?";
    // One script with the error text, accept times and end time it must give, all counted from the
    // start of the case. The first attempt comes at 5000. A failure that may be retried is
    // followed by 2 s, after the fifth attempt as well: 13000 + 2000 = 15000. Where each attempt
    // first waits out 60 s, they are 62 s apart, so the last starts at 253000 and the update ends
    // at 315000.
    struct Case {
        std::string name;
        std::function<void(OtaPeer&)> script;
        std::string error;
        std::vector<long long> attempts_ms;
        long long ended_ms;
        std::size_t image_bytes = 3000;
    };
    const std::vector<Case> cases = {
        {"refused before the data",
         [](OtaPeer& p) {
             // "ERR " is cut off and the rest is quoted. Before the data the text says "refused",
             // after it "rejected". Either answer is final: there is no second attempt and no 2 s
             // wait, so the update ends at 5000, when it connected.
             p.before = {"ERASING", "ERR busy"};
             p.refuse = true;
         },
         "The radio refused the update: busy",
         {5000},
         5000},
        {"rejected after the data",
         [](OtaPeer& p) { p.verdict = OtaPeer::Verdict::Err; },
         "The radio rejected the firmware: bad image",
         {5000},
         5000},
        // The radio's reason is quoted on one line.
        {"refused with escape bytes",
         [](OtaPeer& p) {
             // The escape byte 0x1b and the delete byte 0x7f come out as the visible text \x1b and
             // \x7f, while the printable "[2J" between them stays as it is.
             p.before = {"ERR bad\033[2J\x7f"};
             p.refuse = true;
         },
         "The radio refused the update: bad\\x1b[2J\\x7f",
         {5000},
         5000},
        // Sent whole, then no verdict: the radio may have taken it, so nothing is sent again.
        {"closed after the data",
         [](OtaPeer& p) { p.verdict = OtaPeer::Verdict::Close; },
         "The whole firmware was sent, but no verdict came from the radio (The connection "
         "closed). It may have taken the update: once it has restarted, connect to it and check "
         "its firmware version before trying again.",
         {5000},
         5000},
        // The system's words stay the logged cause.
        {"reset after the data",
         [](OtaPeer& p) { p.verdict = OtaPeer::Verdict::Reset; },
         "The whole firmware was sent, but no verdict came from the radio (The connection "
         "closed). It may have taken the update: once it has restarted, connect to it and check "
         "its firmware version before trying again.",
         {5000},
         5000},
        // Half taken, then closed once the last write returned: the bytes weren't taken, so the
        // whole image goes again at each attempt.
        {"closed half way through the data",
         [](OtaPeer& p) { p.take_only = 1000001; },
         "The connection closed" + unreachable,
         {5000, 7000, 9000, 11000, 13000},
         15000,
         2000003},
        {"silent after the data",
         [](OtaPeer& p) { p.verdict = OtaPeer::Verdict::Silent; },
         "The whole firmware was sent, but no verdict came from the radio (No answer from the "
         "update service within 60 s). It may have taken the update: once it has restarted, "
         "connect to it and check its firmware version before trying again.",
         {5000},
         65000},
        // A line feed that never comes: the line is cut off at 8 KiB and the attempt fails.
        {"an endless line",
         [](OtaPeer& p) {
             // The 9000 characters alone pass the limit of 8192, so the client gives up before it
             // has a complete line.
             p.before = {std::string(9000, 'x')};
             p.refuse = true;
         },
         "The update service sent a line longer than 8192 bytes" + unreachable,
         {5000, 7000, 9000, 11000, 13000},
         15000},
        {"never answers",
         [](OtaPeer& p) { p.silent = true; },
         "No answer from the update service within 60 s" + unreachable,
         {5000, 67000, 129000, 191000, 253000},
         315000},
        // Says "OK", then reads nothing: the image is larger than both sides' buffers.
        {"stops reading the data",
         [](OtaPeer& p) { p.stall = true; },
         "The update service stopped taking data for 60 s" + unreachable,
         {5000, 67000, 129000, 191000, 253000},
         315000,
         8 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one peer, so each field a script may change goes back to its default
        // first. Otherwise a refuse or take_only from one case would carry over to the next.
        peer.before = {"OK"};
        peer.silent = peer.refuse = peer.stall = false;
        peer.take_only.reset();
        peer.verdict = OtaPeer::Verdict::Ok;
        c.script(peer);
        peer.accepted_ms.clear();
        peer.received.clear();
        // Moves the zero point, so each case expects its first attempt at 5000 however much time
        // the earlier cases used.
        t0 = clock->now();
        const Status done = update(app_image(c.image_bytes), options());
        EXPECT_EQ(done.message(), c.error);
        EXPECT_EQ(peer.accepted_ms, c.attempts_ms);
        EXPECT_EQ(elapsed_ms(), c.ended_ms);
        // Drops the sockets this case left open, which closes them before the next case starts.
        peer.kept.clear();
    }
}

TEST_F(WifiUpdateTest, NoListenerMeansFiveConnectFailures) {
    OtaOptions o = options();
    {
        // Borrows a free port from the system and gives it back at the end of the block, so
        // nothing listens on it and a connect is refused at once.
        tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        o.port = closed.local_endpoint().port();
    }
    const Status done = update(app_image(100), o);
    EXPECT_EQ(done.message(), fmt::format("Couldn't connect to 127.0.0.1:{}: it refused the "
                                          "connection. Is the radio on the same network, with "
                                          "firmware 2.7.18 or later?",
                                          o.port));
    // The 5 s before the first attempt plus five times 2 s. Refused connects use no time of their
    // own, and the waiting step is reported once, not once per attempt.
    EXPECT_EQ(elapsed_ms(), 15000);
    EXPECT_EQ(reports, (std::vector<std::string>{"requesting restart", "waiting for restart"}));
}

TEST_F(WifiUpdateTest, TheWifiRoadSendsTheChosenAppImage) {
    vault::testing::TempFolder folder;
    const Bytes image = app_image(2500);
    write_text(folder.path() / "firmware-heltec-v3-2.7.15.bin",
               std::string(image.begin(), image.end()));
    WifiRoadEnv env;
    env.sink = sink();
    env.clock = clock;
    env.firmware = std::make_shared<Firmware>();
    // With the rig's connected radio in place, the first run can ask for the restart. The copy
    // made further down clears only this field, so its failure comes from the missing connection
    // alone.
    env.radio = radio;
    env.options = options();
    FlashRequest request;
    request.device_key = "wifi";
    request.source = FileSource{(folder.path() / "firmware-heltec-v3-2.7.15.bin").string()};
    auto out = drive(wifi_road(env, request));
    ASSERT_TRUE(out && out->ok());
    ASSERT_TRUE((*out)->ok()) << (*out)->message();
    EXPECT_EQ((**out)->note, "Your settings, channels and keys are kept.");
    // No version is claimed: the road ends when the radio restarts, without reading back what it
    // runs.
    EXPECT_FALSE((**out)->verified_version);
    ASSERT_EQ(peer.received.size(), 1u);
    EXPECT_EQ(peer.received[0], image);
    // Image preparation reads the file on the blocking pool, so only the order is compared here.
    std::vector<std::string> texts;
    // Drops everything up to the first space and keeps the JSON. If there were no space, npos + 1
    // wraps to 0 and the event would stay whole.
    for (const auto& e : taken()) texts.push_back(e.substr(e.find(' ') + 1));
    // The common tail of the events. The percentages before it are sent / total: 1024 of 2500 is
    // 40.96 and 2048 is 81.92. No erasing event is expected, because the peer's default script
    // answers "OK" straight away.
    const std::string n = R"(,"instructions":null})";
    EXPECT_EQ(
        texts,
        (std::vector<std::string>{
            R"({"stage":"prepare","message":"Getting firmware ready","percent":0.0)" + n,
            R"({"stage":"prepare","message":"Flashing an app-only image at 0x10000; the OTA loader is left as it is.","percent":null)" +
                n,
            R"({"stage":"bootloader","message":"Asking the radio to restart into its update mode","percent":null)" +
                n,
            R"({"stage":"bootloader","message":"Waiting for it to restart","percent":null)" + n,
            R"({"stage":"write","message":"Sending the firmware over WiFi","percent":40.96)" + n,
            R"({"stage":"write","message":"Sending the firmware over WiFi","percent":81.92)" + n,
            R"({"stage":"write","message":"Sending the firmware over WiFi","percent":100.0)" + n,
            R"({"stage":"verify","message":"The radio is checking the firmware","percent":null)" +
                n,
            R"({"stage":"reboot","message":"The radio is restarting with the new firmware; Vantrel reconnects by itself","percent":null)" +
                n,
        }));

    // Without a connection, or for a full install, nothing is sent.
    WifiRoadEnv unconnected = env;
    unconnected.radio = nullptr;
    auto none = drive(wifi_road(unconnected, request));
    ASSERT_TRUE(none && none->ok());
    EXPECT_EQ((*none)->message(), "Connect to the radio over the network first");
    request.mode = InstallMode::Full;
    // Clears what came before, so the final check speaks for the full install alone: it must be
    // turned down before any event is reported.
    events.clear();
    auto full = drive(wifi_road(env, request));
    ASSERT_TRUE(full && full->ok());
    EXPECT_EQ((*full)->message(), "Over WiFi, Vantrel can only update (erasing needs USB)");
    EXPECT_TRUE(taken().empty());
}

// The last failure goes in unchanged (a full stop of its own gives two) and keeps its cause.
TEST(OtaUnreachable, TheLastFailureIsInsertedUnchanged) {
    const std::pair<std::string, std::string> cases[] = {
        {"Connection refused.",
         "Connection refused.. Is the radio on the same network, with firmware 2.7.18 or later?"},
        {"", ". Is the radio on the same network, with firmware 2.7.18 or later?"},
    };
    for (const auto& [last, text] : cases) {
        const Error error = ota_unreachable_error(fail(last, "connect: refused"));
        EXPECT_EQ(error.message, text);
        EXPECT_EQ(error.cause, "connect: refused");
    }
}

TEST(OtaAppImage, OnlyAnAppOnlyEsp32ImagePasses) {
    // The content is checked before the name: bytes that don't start with 0xE9 are called no ESP32
    // image even under a factory name. The name test ignores case and needs something before the
    // ending, so "HELTEC.Factory.BIN" is turned down while plain "factory.bin" passes.
    const Bytes app = app_image(16);
    EXPECT_TRUE(check_ota_app_image(app, "firmware.bin").ok());
    EXPECT_EQ(check_ota_app_image({}, "firmware.bin").message(),
              "firmware.bin isn't an ESP32 firmware image");
    EXPECT_EQ(check_ota_app_image(Bytes{0x00, 0xE9}, "x.factory.bin").message(),
              "x.factory.bin isn't an ESP32 firmware image");
    EXPECT_EQ(check_ota_app_image(app, "HELTEC.Factory.BIN").message(),
              "HELTEC.Factory.BIN is a full (factory) image. Updating over WiFi needs the app-only "
              ".bin from the same release.");
    EXPECT_TRUE(check_ota_app_image(app, "factory.bin").ok());
}

// Feeds the printer the steps of a whole update without a network and collects its lines. Sending
// advances by 1024 and is capped at size, so 4000 gives 1024, 2048, 3072 and 4000. A size of 0
// gives no sending step.
std::vector<std::string> cli_lines(std::uint64_t size) {
    std::vector<std::string> lines;
    const auto progress = ota_cli_progress([&](std::string l) { lines.push_back(std::move(l)); });
    progress({OtaProgress::Step::RequestingRestart});
    progress({OtaProgress::Step::WaitingForRestart});
    progress({OtaProgress::Step::Erasing});
    for (std::uint64_t sent = 0; sent < size;) {
        sent = std::min<std::uint64_t>(sent + 1024, size);
        progress({OtaProgress::Step::Sending, sent, size});
    }
    progress({OtaProgress::Step::Verifying});
    return lines;
}

TEST(OtaCliProgress, PrintsEachTenPercentOnce) {
    // Percentages are rounded down to a multiple of ten: 1024 of 4000 is 25.6 and prints 20, 2048
    // is 51.2 and prints 50, 3072 is 76.8 and prints 70. The restart request prints nothing, so
    // the first line is the one for the wait.
    EXPECT_EQ(cli_lines(4000), (std::vector<std::string>{
                                   "Waiting for device to reboot into OTA mode...",
                                   "Device is erasing flash...",
                                   "[ 20%] Sent 1024 of 4000 bytes...",
                                   "[ 50%] Sent 2048 of 4000 bytes...",
                                   "[ 70%] Sent 3072 of 4000 bytes...",
                                   "[100%] Sent 4000 of 4000 bytes...",
                                   "Firmware sent, waiting for verification...",
                               }));
    std::vector<std::string> sending;
    for (int i = 1; i <= 10; ++i)
        sending.push_back(fmt::format("[{:>3}%] Sent {} of 10240 bytes...", i * 10, i * 1024));
    const auto lines = cli_lines(10240);
    // Two lines before the data, ten while sending and one after it. The comparison below skips
    // the first two and the last.
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end() - 1), sending);
    // Spells one line out, because the expected list is itself built with a format string. This
    // pins the padding to three places.
    EXPECT_EQ(lines[2], "[ 10%] Sent 1024 of 10240 bytes...");
}

}  // namespace
}  // namespace vantrel::firmware
