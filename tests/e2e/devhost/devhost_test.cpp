// The development host as the page meets it: a process serving the bridge over loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "json/json_parse.h"
#include "sim/sim_radio.h"
#include "sim/sim_server.h"
#include "support/child_process.h"
#include "support/sanitizers.h"

namespace vantrel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using testing::ChildProcess;

// A running development host and the address it printed.
struct Host {
    std::unique_ptr<ChildProcess> process;
    std::uint16_t port = 0;
    std::string token;
};

Host start_host(std::vector<std::string> args, const ChildProcess::Options& options = {}) {
    args.insert(args.begin(), DEVHOST_PATH);
    Host host;
    host.process = ChildProcess::start(args, options);
    if (!host.process) {
        ADD_FAILURE() << "the development host didn't start";
        return host;
    }
    const auto line = host.process->read_line();
    const std::string prefix = "http://127.0.0.1:";
    if (!line || !line->starts_with(prefix)) {
        ADD_FAILURE() << "the host printed " << line.value_or("nothing") << "; "
                      << host.process->error_output();
        return host;
    }
    const auto token_at = line->find("/?token=");
    host.port = static_cast<std::uint16_t>(std::stoi(line->substr(prefix.size())));
    host.token = line->substr(token_at + 8);
    return host;
}

// The page's side of the bridge. Reads give up after a while rather than hang the test.
class Bridge {
  public:
    // `receive_buffer`: the socket's receive buffer in bytes (0: the system's own).
    explicit Bridge(const Host& host, int receive_buffer = 0) : ws_(io_) {
        auto& socket = ws_.next_layer();
        if (receive_buffer > 0) {
            socket.open(tcp::v4());
            ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                         sizeof receive_buffer);
        }
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), host.port));
        const timeval limit{20, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const std::string origin = "http://127.0.0.1:" + std::to_string(host.port);
        ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            req.set(beast::http::field::origin, origin);
        }));
        ws_.handshake(origin.substr(7), "/bridge?token=" + host.token);
        ws_.read_message_max(64u << 20);
    }

    void send(const std::string& text) { ws_.write(asio::buffer(text)); }

    // The next answer (a frame with an id), skipping events.
    Json answer() {
        for (;;) {
            beast::flat_buffer buffer;
            beast::error_code ec;
            ws_.read(buffer, ec);
            if (ec) {
                ADD_FAILURE() << "no answer came: " << ec.message();
                return Json();
            }
            auto frame = json::parse_json_text(beast::buffers_to_string(buffer.data()));
            if (frame && frame->contains("id")) return *frame;
        }
    }

    // Reads frames until the connection ends or `limit` frames came; how many came.
    int read_until_closed(int limit) {
        int frames = 0;
        for (; frames < limit; ++frames) {
            beast::flat_buffer buffer;
            beast::error_code ec;
            ws_.read(buffer, ec);
            if (ec) break;
        }
        return frames;
    }

    Json call(const std::string& cmd, Json args = Json::object()) {
        const std::uint64_t id = ++next_id_;
        send(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
        Json reply = answer();
        EXPECT_EQ(reply.value("id", Json()), Json(id)) << reply.dump();
        return reply;
    }

  private:
    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    std::uint64_t next_id_ = 1000;
};

TEST(DevHost, AnswersEveryFrameItIsSent) {
    Host host = start_host({"--until-stdin-closes", "1"});
    ASSERT_TRUE(host.process);
    Bridge bridge(host);
    struct Case {
        std::string frame;
        Json id;
        bool ok;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"not json", nullptr, false, ""},
        {"[1,2]", nullptr, false, "The message is no JSON object with a numeric id."},
        {R"({"cmd":"app_info"})", nullptr, false,
         "The message is no JSON object with a numeric id."},
        // A frame that goes wrong after its id is answered to that id.
        {R"({"id":14,"cmd":"app_info","args":{"a":)", 14, false, "The JSON text is not valid."},
        {R"({"id":15,"cmd":"app_info","args":{}} trailing)", 15, false,
         "The JSON text is not valid."},
        {R"({"id":7,"cmd":"plugin:clipboard|write_text","args":{"text":5}})", 7, false,
         "invalid args `text` for command `plugin:clipboard|write_text`"},
        {R"({"id":8,"cmd":"plugin:clipboard|write_text","args":{"text":"kept"}})", 8, true, ""},
        {R"({"id":9,"cmd":"plugin:clipboard|read_text"})", 9, true, ""},
        {R"({"id":10,"cmd":"plugin:window|set_title","args":{"title":"x"}})", 10, true, ""},
        // A key given twice is refused where it stands, never read as the later one.
        {R"({"id":11,"cmd":"connection_test","args":{"plan":{"node":5,"packets":1,"node":6}}})", 11,
         false,
         "invalid args `plan` for command `connection_test`: duplicate field `node` at line 1 "
         "column 36"},
        {R"({"id":12,"cmd":"script_save","args":{"script":{"id":"a","name":"n","id":"b"}}})", 12,
         false, "invalid args `script` for command `script_save`: duplicate field `id`"},
        {R"({"id":13,"cmd":"plugin:clipboard|write_text","args":{"text":"a","text":"b"}})", 13,
         false, "invalid args `text` for command `plugin:clipboard|write_text`: duplicate field"},
    };
    for (const auto& c : cases) {
        bridge.send(c.frame);
        const Json reply = bridge.answer();
        EXPECT_EQ(reply.value("id", Json(-1)), c.id) << c.frame;
        EXPECT_EQ(reply.value("ok", !c.ok), c.ok) << c.frame << " -> " << reply.dump();
        if (!c.ok) {
            const std::string error = reply.value("error", "");
            EXPECT_FALSE(error.empty()) << c.frame;
            EXPECT_TRUE(error.starts_with(c.error_start)) << c.frame << " -> " << error;
        }
    }
    EXPECT_EQ(bridge.call("plugin:clipboard|read_text").value("value", ""), "kept");
    host.process->close_input();
    EXPECT_EQ(host.process->wait(), 0) << host.process->error_output();
}

// A page that stops reading (a stopped tab) while answers pile up is cut off before its
// backlog grows without end; the host goes on serving the pages that read.
TEST(DevHost, CutsOffAPageThatReadsNothingWhileItsBacklogGrows) {
    Host host = start_host({"--until-stdin-closes", "1"});
    ASSERT_TRUE(host.process);
    {
        Bridge writer(host);
        ASSERT_TRUE(writer
                        .call("plugin:clipboard|write_text",
                              Json{{"text", std::string(std::size_t{1} << 20, 'x')}})
                        .value("ok", false));
    }
    Bridge stalled(host, 64 << 10);
    constexpr int kAsked = 64;  // 64 MiB of answers
    for (int i = 0; i < kAsked; ++i)
        stalled.send(Json{{"id", i}, {"cmd", "plugin:clipboard|read_text"}}.dump());
    // Nothing is read until the host has said it cut the page off; then only what the sockets
    // held comes, and the connection ends.
    const auto cut_off = [&] {
        return host.process->error_output().find("a page read nothing") != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cut_off() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(cut_off()) << host.process->error_output();
    EXPECT_LT(stalled.read_until_closed(kAsked), kAsked);
    EXPECT_TRUE(Bridge(host).call("app_info").value("ok", false));
    host.process->close_input();
    EXPECT_EQ(host.process->wait(), 0) << host.process->error_output();
}

// The times (milliseconds of the day) of the log lines that hold `text`, oldest first; a line
// begins with its UTC time, "2026-03-02T09:00:00.123Z".
std::vector<long> times_of_lines(const std::string& log, std::string_view text) {
    std::vector<long> times;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(text) == std::string::npos || line.size() < 24 || line[10] != 'T') continue;
        const long h = std::stol(line.substr(11, 2)), m = std::stol(line.substr(14, 2));
        const long sec = std::stol(line.substr(17, 2)), ms = std::stol(line.substr(20, 3));
        times.push_back(((h * 60 + m) * 60 + sec) * 1000 + ms);
    }
    return times;
}

TEST(DevHost, WaitsInsteadOfSpinningWhenItsDescriptorsRunOut) {
    // The sanitizers check memory through a pipe of their own; with no descriptor left their
    // check fails and they report a fault that is not there.
    if (runs_sanitized()) GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
    ChildProcess::Options options;
    options.open_files = 128;
    // Made-up devices: the real device listing's first pass can come while the descriptors are
    // out, and GLib ends the process when it can't make the pipes it needs.
    Host host = start_host({"--until-stdin-closes", "1", "--fake-devices", "1"}, options);
    ASSERT_TRUE(host.process);
    asio::io_context io;
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 160; ++i) {
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), host.port), ec);
        ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message() << "\n"
                         << host.process->error_output();
        idle.push_back(std::move(s));
    }
    // Accepts fail while the descriptors are out: a loop that tries again at once logs a failure
    // after a failure, one that pauses between tries logs one each pause (100 ms).
    const std::string failure = "accepting a connection failed";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (times_of_lines(host.process->error_output(), failure).size() < 4 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto times = times_of_lines(host.process->error_output(), failure);
    ASSERT_GE(times.size(), 4u) << host.process->error_output();
    constexpr long kDayMs = 86'400'000;
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_GE((times[i] - times[i - 1] + kDayMs) % kDayMs, 90)
            << "failure " << i << " came too soon after the one before:\n"
            << host.process->error_output();
    // With the idle connections gone, the host serves again.
    idle.clear();
    try {
        Bridge bridge(host);
        EXPECT_TRUE(bridge.call("app_info").value("ok", false));
    } catch (const std::exception& e) {
        FAIL() << e.what() << "\nhost: " << host.process->error_output();
    }
    host.process->close_input();
    EXPECT_EQ(host.process->wait(), 0) << host.process->error_output();
}

// VANTREL_LOG sets up the same logger in the tools as in the window: a directive with an
// unknown level is reported through it.
TEST(DevTools, InstallTheLoggerFromVantrelLog) {
    ChildProcess::Options options;
    options.env = {"VANTREL_LOG=warn,vantrel=loud"};
    const std::string warning = "ignoring log directive with unknown level: vantrel=loud";

    auto dev = ChildProcess::start({VANTREL_DEV_PATH, "help"}, options);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->wait(), 0);
    EXPECT_NE(dev->error_output().find(warning), std::string::npos) << dev->error_output();

    Host host = start_host({"--until-stdin-closes", "1"}, options);
    ASSERT_TRUE(host.process);
    host.process->close_input();
    EXPECT_EQ(host.process->wait(), 0);
    EXPECT_NE(host.process->error_output().find(warning), std::string::npos)
        << host.process->error_output();
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

enum class End { sigterm, input_closed };

// A private folder for one test's data, removed at the end.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vantrel-devhost-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Seventeen scripts of nearly 1 MiB each (the most a script may hold) once made the list of
// scripts longer than the host carries (16 MiB), for good: the save past the scripts' total is
// refused with a sentence, and the list still answers through the host.
TEST(DevHost, SeventeenLargeScriptsLeaveTheListReadable) {
    TempDir data;  // the scripts stay out of the shared default folder
    Host host = start_host({"--data-dir", data.path.string(), "--until-stdin-closes", "1"});
    ASSERT_TRUE(host.process);
    Bridge bridge(host);
    std::string source;
    while (source.size() + 4001 <= (1u << 20)) source += std::string(4000, '#') + "\n";
    int saved_count = 0;
    for (int i = 0; i < 17; ++i) {
        const Json saved = bridge.call(
            "script_save", {{"script", {{"id", ""}, {"name", "s"}, {"source", source}}}});
        if (saved.value("ok", false)) {
            ++saved_count;
            continue;
        }
        EXPECT_EQ(saved.value("error", ""),
                  "The scripts can take at most 8 MiB together, and this one would pass that; "
                  "delete a script or shorten one first.");
    }
    EXPECT_EQ(saved_count, 7);  // an eighth would pass 8 MiB with its JSON
    const Json listed = bridge.call("scripts_list");
    ASSERT_EQ(listed.value("ok", false), true) << listed.dump().substr(0, 300);
    EXPECT_EQ(listed["value"].size(), 7u);
    host.process->close_input();
    EXPECT_EQ(host.process->wait(), 0) << host.process->error_output();
}

// Connects to the simulated radio and waits until its history is open.
bool connect_and_open_history(Bridge& bridge, std::uint16_t radio_port) {
    const Json target = {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", radio_port}};
    const Json connected = bridge.call("connect", {{"target", target}});
    if (!connected.value("ok", false)) {
        ADD_FAILURE() << connected.dump();
        return false;
    }
    for (int i = 0; i < 1000; ++i) {
        if (bridge.call("messages", {{"conv", "ch:0"}}).value("ok", false)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the radio's history never opened";
    return false;
}

class NormalEnd : public ::testing::TestWithParam<End> {};

// Messages the page has seen go out are in the history after the host ends normally, even those
// sent within the last save interval.
TEST_P(NormalEnd, KeepsEveryMessageSent) {
    sim::SimConfig config;
    sim::SimRadio radio(config);
    auto server = sim::SimTcpServer::start(radio);
    ASSERT_TRUE(server.ok()) << server.message();
    const std::uint16_t radio_port = (*server)->port();
    TempDir data;
    ASSERT_FALSE(data.path.empty());
    const std::vector<std::string> args = {"--data-dir", data.path.string(), "--until-stdin-closes",
                                           "1"};
    constexpr int kMessages = 12;
    {
        Host host = start_host(args);
        ASSERT_TRUE(host.process);
        Bridge bridge(host);
        ASSERT_TRUE(connect_and_open_history(bridge, radio_port));
        for (int i = 0; i < kMessages; ++i) {
            const Json sent = bridge.call(
                "send_message", {{"conv", "ch:0"}, {"text", "message " + std::to_string(i)}});
            ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
        }
        if (GetParam() == End::sigterm)
            host.process->signal(SIGTERM);
        else
            host.process->close_input();
        EXPECT_EQ(host.process->wait(), 0) << host.process->error_output();
    }
    Host again = start_host(args);
    ASSERT_TRUE(again.process);
    Bridge bridge(again);
    ASSERT_TRUE(connect_and_open_history(bridge, radio_port));
    const Json stored = bridge.call("messages", {{"conv", "ch:0"}, {"limit", 100}});
    std::vector<std::string> texts;
    for (const auto& m : stored.value("value", Json::array())) texts.push_back(m.value("text", ""));
    std::vector<std::string> want;
    for (int i = 0; i < kMessages; ++i) want.push_back("message " + std::to_string(i));
    EXPECT_EQ(texts, want) << stored.dump();
    again.process->close_input();
    EXPECT_EQ(again.process->wait(), 0) << again.process->error_output();
}

// The vantrel command (the program's executable given words) against the host's command pipe.
struct Companion {
    int status = -1;
    std::string out, err;
};
Companion run_vantrel(const std::filesystem::path& runtime_dir, std::vector<std::string> words) {
    words.insert(words.begin(), VANTREL_PATH);
    ChildProcess::Options options;
    options.env = {"XDG_RUNTIME_DIR=" + runtime_dir.string()};
    auto child = ChildProcess::start(words, options);
    Companion c;
    if (!child) return c;
    while (auto line = child->read_line()) c.out += *line + "\n";
    c.status = child->wait();
    c.err = child->error_output();
    return c;
}

TEST(DevHost, ServesTheVantrelCommandOverItsPipe) {
    sim::SimConfig config;
    sim::SimRadio radio(config);
    auto server = sim::SimTcpServer::start(radio);
    ASSERT_TRUE(server.ok()) << server.message();
    TempDir data;
    TempDir runtime_dir;
    Host host = start_host({"--data-dir", data.path.string(), "--runtime-dir",
                            runtime_dir.path.string(), "--until-stdin-closes", "1"});
    ASSERT_TRUE(host.process);

    Companion c = run_vantrel(runtime_dir.path, {"--info"});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "Vantrel isn't connected to a radio\n");

    Bridge bridge(host);
    ASSERT_TRUE(connect_and_open_history(bridge, (*server)->port()));
    c = run_vantrel(runtime_dir.path, {"--info"});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_TRUE(c.out.starts_with("Owner: Sim Radio (SIMR)\nMy info: {")) << c.out;
    c = run_vantrel(runtime_dir.path, {"--set", "lora.hop_limit", "5"});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_TRUE(c.out.starts_with("Wrote 1 settings update")) << c.out;
    // The program's picture of the radio comes from the radio: a radio restarts after a LoRa
    // change, so here the connection is made again.
    EXPECT_TRUE(bridge.call("disconnect").value("ok", false));
    ASSERT_TRUE(connect_and_open_history(bridge, (*server)->port()));
    c = run_vantrel(runtime_dir.path, {"--get", "lora.hop_limit"});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "lora.hop_limit: 5\n");
    // Output the terminal refuses fails the command.
    ChildProcess::Options to_full;
    to_full.env = {"XDG_RUNTIME_DIR=" + runtime_dir.path.string()};
    to_full.stdout_file = "/dev/full";
    auto full = ChildProcess::start({VANTREL_PATH, "--info"}, to_full);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->wait(), 1);
    EXPECT_EQ(full->error_output(),
              "Couldn't write the command's output: No space left on device\n");
    c = run_vantrel(runtime_dir.path, {"--sendtext", "hi"});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "Sending text message hi to ^all on channelIndex:0\n");
    // Refusals come back as one line on standard error and status 1.
    c = run_vantrel(runtime_dir.path, {"--port", "/dev/ttyUSB0"});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "--port isn't used here: commands go to the radio Vantrel is connected to\n");
    // Paths reach the host made absolute against the command's own folder.
    c = run_vantrel(runtime_dir.path, {"--configure", "no-such-file.yaml"});
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.err.find("Couldn't read " +
                         (std::filesystem::current_path() / "no-such-file.yaml").string()),
              std::string::npos)
        << c.err;

    // --listen runs until Ctrl-C.
    ChildProcess::Options listening;
    listening.env = {"XDG_RUNTIME_DIR=" + runtime_dir.path.string()};
    auto listen = ChildProcess::start({VANTREL_PATH, "--listen"}, listening);
    ASSERT_TRUE(listen);
    EXPECT_EQ(listen->read_line(), "Listening for packets (Ctrl+C to stop)");
    radio.send_text(config.nodes.empty() ? 0x1234 : config.nodes[0].num, 0xFFFFFFFF, 0, "ping");
    const auto heard = listen->read_line();
    ASSERT_TRUE(heard);
    EXPECT_NE(heard->find("TEXT_MESSAGE_APP \"ping\""), std::string::npos) << *heard;
    listen->signal(SIGINT);
    EXPECT_EQ(listen->wait(), 130);
    // The host serves on after the cancelled request.
    c = run_vantrel(runtime_dir.path, {"--version"});
    EXPECT_EQ(c.status, 0) << c.err;

    host.process->close_input();
    EXPECT_EQ(host.process->wait(), 0) << host.process->error_output();
    // With nothing serving the pipe the command says so.
    c = run_vantrel(runtime_dir.path, {"--info"});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "Vantrel isn't running, so there is nothing to send the command to.\n");
}

// Whether every user may run `program`: each folder above it and the file itself let others
// search and execute.
bool runnable_by_others(const std::filesystem::path& program) {
    std::filesystem::path at = std::filesystem::absolute(program);
    for (;;) {
        struct stat st {};
        if (::stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
        if (at == at.root_path()) return true;
        at = at.parent_path();
    }
}

// Who the programs below run as: the test's own user, or nobody when the test runs as root and
// nobody can reach the programs. A process that can't be dumped has its /proc files owned by
// root, which tells the two states apart only for a user other than root; as root, only the
// crash below shows it.
uid_t program_user() {
    if (::geteuid() != 0) return ::geteuid();
    for (const char* program : {VANTREL_PATH, VANTREL_DEV_PATH, DEVHOST_PATH})
        if (!runnable_by_others(program)) return 0;
    return 65534;
}

// Whether the kernel would dump `pid` (and let its user read its memory and environment), as
// far as a program run as `user` shows it (root's are always owned by root).
bool dumpable(pid_t pid, uid_t user) {
    if (user == 0) return false;
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid) + "/environ").c_str(), &st) != 0) {
        ADD_FAILURE() << "process " << pid << " is gone";
        return true;
    }
    return st.st_uid != 0;
}

// A loopback port that takes one connection and never answers it.
struct SilentPort {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int peer = -1;
    std::uint16_t port = 0;
    SilentPort() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 1) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~SilentPort() {
        if (peer >= 0) ::close(peer);
        ::close(fd);
    }
    bool accepted() {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) return false;
        peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        return peer >= 0;
    }
};

// Files whose names begin with "core" in `folder`.
std::vector<std::string> core_files(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().starts_with("core")) found.push_back(e.path().string());
    return found;
}

// The host, the vantrel command and vantrel-dev, each caught while it runs, can't be dumped:
// their memory stays closed to other processes of their user, and a crash with no limit on core
// files leaves none.
TEST(DevHost, ProgramsThatMayHoldKeysCanNotBeDumped) {
    sim::SimConfig config;
    sim::SimRadio radio(config);
    auto server = sim::SimTcpServer::start(radio);
    ASSERT_TRUE(server.ok()) << server.message();
    TempDir data;
    TempDir runtime_dir;
    const uid_t user = program_user();
    ASSERT_EQ(::chown(data.path.c_str(), user, user), 0);
    ASSERT_EQ(::chown(runtime_dir.path.c_str(), user, user), 0);
    ChildProcess::Options options;
    options.env = {"HOME=" + data.path.string(), "XDG_RUNTIME_DIR=" + runtime_dir.path.string()};
    options.cwd = data.path.string();
    options.core_size = RLIM_INFINITY;
    if (user != ::geteuid()) options.user = user;

    // The switch for a bug report keeps the host dumpable, as the system has it.
    ChildProcess::Options allowed = options;
    allowed.env.push_back("VANTREL_ALLOW_CORE_DUMPS=1");
    Host kept =
        start_host({"--data-dir", data.path.string(), "--until-stdin-closes", "1"}, allowed);
    ASSERT_TRUE(kept.process);
    if (user != 0) {
        EXPECT_TRUE(dumpable(kept.process->pid(), user));
    }
    kept.process->close_input();
    EXPECT_EQ(kept.process->wait(), 0) << kept.process->error_output();

    Host host = start_host({"--data-dir", data.path.string(), "--runtime-dir",
                            runtime_dir.path.string(), "--until-stdin-closes", "1"},
                           options);
    ASSERT_TRUE(host.process);
    Bridge bridge(host);
    ASSERT_TRUE(connect_and_open_history(bridge, (*server)->port()));
    auto listen = ChildProcess::start({VANTREL_PATH, "--listen"}, options);
    ASSERT_TRUE(listen);
    ASSERT_EQ(listen->read_line(), "Listening for packets (Ctrl+C to stop)")
        << listen->error_output();
    SilentPort silent;
    ASSERT_NE(silent.port, 0);
    const Json target = {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", silent.port}};
    auto dev = ChildProcess::start(
        {VANTREL_DEV_PATH, "admin", target.dump(), R"({"getOwnerRequest":true})"}, options);
    ASSERT_TRUE(dev);
    ASSERT_TRUE(silent.accepted()) << dev->error_output();

    const std::vector<std::pair<std::string, ChildProcess*>> programs = {
        {"vantrel --listen", listen.get()},
        {"vantrel-dev admin", dev.get()},
        {"vantrel-devhost", host.process.get()}};
    for (const auto& [name, child] : programs) {
        EXPECT_FALSE(dumpable(child->pid(), user)) << name;
        child->signal(SIGSEGV);
        EXPECT_NE(child->wait(), 0) << name;
        EXPECT_FALSE(child->core_dumped()) << name;
        EXPECT_EQ(core_files(data.path), std::vector<std::string>()) << name;
        for (const auto& core : core_files(data.path)) std::filesystem::remove(core);
    }
}

INSTANTIATE_TEST_SUITE_P(DevHost, NormalEnd, ::testing::Values(End::sigterm, End::input_closed),
                         [](const auto& info) {
                             return info.param == End::sigterm ? "Sigterm" : "InputClosed";
                         });

}  // namespace
}  // namespace vantrel
