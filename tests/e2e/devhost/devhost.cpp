// vantrel-devhost: the core with a fake shell, serving the embedded interface and the command
// and event bridge over loopback, so a plain browser can run the page in tests.
//     vantrel-devhost [--port N] [--data-dir DIR] [--until-stdin-closes 1] [--fake-devices 1]
//                     [--dialog-dir DIR] [--open-file PATH] [--map-service BASE]
//                     [--serial-port PATH]... [--runtime-dir DIR] [--flash-port PATH]
// --help prints that usage and ends.
// With --runtime-dir it serves the command pipe like the window does, under DIR, so the vantrel
// command works against it without a window (XDG_RUNTIME_DIR=DIR vantrel --info).
// With --fake-devices 1 the discovery lists a made-up USB serial radio (whose port does not
// exist, so its probe ends Unavailable) and a UF2 drive instead of this machine's devices, the
// Bluetooth scan finds one made-up radio, and the computer checks find that this user may not
// open its port.
// With --open-file an open dialog answers with PATH; without it, with --dialog-dir, the newest
// file in DIR whose extension the dialog's filters name. With --map-service area downloads read
// BASE/builds.json and the archives under BASE (a loopback server) instead of the public builds.
// Each --serial-port PATH is listed by `gps_ports` in place of this machine's serial ports, so
// a test can watch a pty of its own in the serial monitor.
// With --flash-port PATH the discovery and the flasher's port search list one USB serial radio
// (a CP2102 bridge, so an ESP32) on PATH instead of this machine's devices: a pty the ESP32
// simulator serves, so the page can flash it.
// The window's `tiles` scheme is served under /tiles/ (tiles://localhost/v/3/4/2 is
// /tiles/v/3/4/2 here). Prints the page's address (with its access token) as the first line on
// standard output.
// With --dialog-dir a save dialog answers DIR/<proposed name>.
// Only 127.0.0.1 is served; the bridge needs the token and the page's own Origin.
#include <sodium.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/assets.h"
#include "app/fake_shell.h"
#include "diagnostics/computer.h"
#include "fake_bluetooth.h"
#include "firmware/flash_env.h"
#include "json/json_cursor.h"
#include "json/json_parse.h"
#include "json/json_text.h"
#include "json/json_values.h"
#include "log/log.h"
#include "maps/builds.h"
#include "platform/crash_dumps.h"
#include "runtime/runtime.h"
#include "runtime/worker_pool.h"
#include "setup/discovery_state.h"
#include "setup/setup.h"
#include "setup/tiles_bridge.h"
#include "shell/event_queue.h"
#include "util/secure.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using vantrel::Json;
namespace shell = vantrel::shell;

namespace {

// Events go out together: an event waits up to kGather for the ones after it, and a frame of
// events holds up to the window's batch bound (shell::kMaxEventBatchBytes). A frame costs a
// browser far more than its bytes do (a radio's node table is thousands of events), so a burst
// costs the page tens of frames, not thousands.
constexpr std::chrono::milliseconds kGather{2};
// An HTTP connection that sends nothing this long is closed, so idle sockets don't pile up.
constexpr auto kHttpIdle = std::chrono::seconds(30);
// After a failed accept (no descriptor left, say), the next try waits this long.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

const vantrel::log::Target devhost_log{"vantrel_zozi_lib::devhost"};

struct Host;

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Host& host, tcp::socket socket)
        : host_(host), ws_(std::move(socket)), gather_(ws_.get_executor()) {}
    void start(http::request<http::string_body> request);
    // On the io thread; `event` marks an event, which shares a frame with the events beside it.
    void send(std::string text, bool event);

  private:
    void read();
    void write_next();
    void on_message(std::string& text);
    void answer(std::string id_text, const vantrel::Result<std::string>& outcome);

    Host& host_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::pair<std::string, bool>> outgoing_;  // (text, event)
    std::size_t outgoing_bytes_ = 0;                     // the texts' sizes in outgoing_
    bool cut_off_ = false;
    std::string frame_;  // the frame being written
    asio::steady_timer gather_;
    bool writing_ = false;
};

struct Host {
    asio::io_context io;
    std::string token;
    std::string origin;
    vantrel::app::AppContext context;
    std::shared_ptr<vantrel::app::FakeShell> shell;
    vantrel::setup::Application application;
    vantrel::runtime::WorkerPool commands{1, 1024};
    // The desktop's facilities the page calls, answered the way an accepting user would; run
    // on the io thread.
    vantrel::app::CommandTable plugins;
    std::set<std::shared_ptr<Session>> sessions;
    std::string clipboard;
    // Where a save dialog puts the proposed file name and where an open dialog picks the newest
    // matching file; without it every dialog is cancelled.
    std::optional<std::filesystem::path> dialog_dir;
    // What an open dialog answers, before the dialog folder's newest file.
    std::optional<std::string> open_file;
    // The serial ports `gps_ports` lists instead of the machine's, when any are given.
    std::vector<std::string> serial_ports;

    void broadcast(std::string text) {
        asio::post(io, [this, text = std::move(text)] {
            for (const auto& s : sessions) s->send(text, true);
        });
    }
};

std::string query_value(std::string_view target, std::string_view key) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == key && eq != std::string_view::npos)
            return std::string(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

void Session::start(http::request<http::string_body> request) {
    ws_.read_message_max(shell::kMaxAnswerBytes);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return;
        self->host_.sessions.insert(self);
        self->read();
    });
}

void Session::read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) {
            self->host_.sessions.erase(self);
            return;
        }
        // As the window does: a frame may hold a passphrase, so the read buffer is zeroed once
        // its text is taken, and that text once the request is read from it.
        const auto bytes = self->buffer_.data();
        std::string text(static_cast<const char*>(bytes.data()), bytes.size());
        vantrel::secure_zero(bytes.data(), bytes.size());
        self->buffer_.consume(self->buffer_.size());
        self->on_message(text);
        self->read();
    });
}

void Session::send(std::string text, bool event) {
    if (cut_off_) return;
    // A page that reads nothing while this much waits for it (a stopped or hung tab) is cut
    // off, as the window cuts off its page, so its backlog can't grow without end; the page
    // connects again when it can.
    if (outgoing_bytes_ + text.size() > shell::kMaxEventBacklogBytes) {
        devhost_log.warn("a page read nothing while {} MiB waited for it; its connection is closed",
                         shell::kMaxEventBacklogBytes >> 20);
        cut_off_ = true;
        outgoing_.clear();
        outgoing_bytes_ = 0;
        beast::error_code ignored;
        ws_.next_layer().socket().close(ignored);  // the pending read and write end with errors
        return;
    }
    outgoing_bytes_ += text.size();
    outgoing_.emplace_back(std::move(text), event);
    if (writing_) return;
    writing_ = true;
    if (!event) return write_next();
    gather_.expires_after(kGather);
    gather_.async_wait([self = shared_from_this()](beast::error_code) { self->write_next(); });
}

// Consecutive queued events go on as one frame, a JSON array of them; an answer has a frame of
// its own, after the events queued before it.
void Session::write_next() {
    if (outgoing_.empty()) {
        writing_ = false;
        return;
    }
    writing_ = true;
    auto [text, event] = std::move(outgoing_.front());
    outgoing_.pop_front();
    outgoing_bytes_ -= text.size();
    if (event && !outgoing_.empty() && outgoing_.front().second) {
        frame_ = "[";
        frame_ += text;
        while (!outgoing_.empty() && outgoing_.front().second &&
               frame_.size() + outgoing_.front().first.size() < shell::kMaxEventBatchBytes) {
            frame_ += ',';
            frame_ += outgoing_.front().first;
            outgoing_bytes_ -= outgoing_.front().first.size();
            outgoing_.pop_front();
        }
        frame_ += ']';
    } else {
        frame_ = std::move(text);
    }
    ws_.text(true);
    ws_.async_write(asio::buffer(frame_),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) {
                            self->outgoing_.clear();
                            self->outgoing_bytes_ = 0;
                            self->writing_ = false;
                            return;
                        }
                        self->write_next();
                    });
}

// Every frame gets one answer: `id_text` is the request's id, or null for a frame without one.
void Session::answer(std::string id_text, const vantrel::Result<std::string>& outcome) {
    // A valid answer goes on as it stands, so its member order reaches the page.
    std::string text = "{\"id\":" + id_text + ",\"ok\":";
    if (!outcome) {
        text += "false,\"error\":";
        vantrel::json::append_string(text, outcome.message());
    } else {
        // The window hands the page any answer; one this host can't carry is an error, never
        // a value it isn't.
        auto parsed = vantrel::json::parse_json_text(*outcome);
        if (!parsed) return answer(std::move(id_text), vantrel::fail(parsed.message()));
        text += "true,\"value\":";
        text += *outcome;
    }
    text += "}";
    asio::post(host_.io,
               [self = shared_from_this(), text = std::move(text)] { self->send(text, false); });
}

// The text of the member `key` of a well-formed JSON object's text, if it has one.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key) {
    vantrel::json::JsonCursor c(text);
    c.skip_space();
    c.advance();  // {
    c.skip_space();
    while (!c.at_end() && c.peek() != '}') {
        std::string name;
        (void)c.string(name);
        c.skip_space();
        c.advance();  // :
        c.skip_space();
        const std::size_t start = c.pos();
        if (!c.skip(1, std::numeric_limits<std::size_t>::max())) return std::nullopt;
        if (name == key) return text.substr(start, c.pos() - start);
        c.skip_space();
        if (!c.at_end() && c.peek() == ',') c.advance();
        c.skip_space();
    }
    return std::nullopt;
}

// The frame's id where it can be read before the frame goes wrong (the page writes it first):
// a refused frame is then answered to the call that sent it, which would never settle on null.
std::string readable_id(std::string_view text) {
    const auto id = member_text(text, "id");
    if (!id || id->empty() || id->size() > 20 ||
        !std::all_of(id->begin(), id->end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "null";
    const auto value = vantrel::json::parse_json(*id);
    return value && value->is_number_unsigned() ? std::string(*id) : "null";
}

void Session::on_message(std::string& text) {
    auto message = vantrel::json::parse_json_text(text);
    // The frame's text and its tree are zeroed once the request is read from them, whatever
    // the outcome (the arguments then hold the only copy, which the dispatcher zeroes).
    const auto forget = [&] {
        if (message) vantrel::json::wipe_strings(*message);
        vantrel::secure_zero(text.data(), text.size());
    };
    if (!message) {
        const std::string id = readable_id(text);
        forget();
        return answer(id, vantrel::fail(message.message()));
    }
    if (!message->is_object() || !message->contains("id") ||
        !(*message)["id"].is_number_unsigned()) {
        forget();
        return answer("null", vantrel::fail("The message is no JSON object with a numeric id."));
    }
    const std::string id = std::to_string((*message)["id"].get<std::uint64_t>());
    const Json& cmd_value = (*message)["cmd"];
    const std::string cmd = cmd_value.is_string() ? cmd_value.get<std::string>() : "";
    auto reply = [self = shared_from_this(), id](vantrel::Result<std::string> outcome) {
        self->answer(id, outcome);
    };
    // The arguments are read from their own text, as the window reads them, so that a key
    // given twice is refused rather than read as the later one.
    Json args = Json::object();
    if (const auto args_text = member_text(text, "args")) {
        auto read = vantrel::app::parse_arguments(cmd, *args_text);
        if (!read) {
            forget();
            return reply(read.error());
        }
        args = std::move(*read);
    }
    forget();
    if (cmd == "gps_ports" && !host_.serial_ports.empty()) {
        Json list = Json::array();
        for (const auto& p : host_.serial_ports)
            list.push_back(Json{{"port", p}, {"label", "Test serial port"}, {"likelyGps", false}});
        return reply(vantrel::json::json_to_text(list));
    }
    if (cmd.rfind("plugin:", 0) == 0) {
        // Facilities the host lacks (the window's title, say) succeed doing nothing.
        if (!host_.plugins.find(cmd)) return reply(std::string("null"));
        return vantrel::app::handle_request(
            host_.plugins, host_.application.app,
            vantrel::app::CommandRequest{cmd, std::move(args), vantrel::app::Reply(reply)});
    }
    auto request = std::make_shared<vantrel::app::CommandRequest>(
        vantrel::app::CommandRequest{cmd, std::move(args), vantrel::app::Reply(reply)});
    Host& host = host_;
    if (!host.commands.post([&host, request] {
            vantrel::app::handle_request(*host.application.commands, host.application.app,
                                         std::move(*request));
        })) {
        request->reply.error(vantrel::app::kBusyText);
    }
}

// What an open dialog picks in the dialog folder: the file changed last whose extension one of
// the filters names (any file without filters), so a test chooses a file by writing it.
std::optional<std::filesystem::path> newest_matching(const std::filesystem::path& dir,
                                                     const Json& filters) {
    std::set<std::string> extensions;
    if (filters.is_array())
        for (const Json& f : filters)
            if (f.is_object() && f.contains("extensions") && f["extensions"].is_array())
                for (const Json& e : f["extensions"])
                    if (e.is_string()) extensions.insert("." + e.get<std::string>());
    std::optional<std::filesystem::path> best;
    std::filesystem::file_time_type best_time{};
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        if (!extensions.empty() && !extensions.count(entry.path().extension().string())) continue;
        const auto time = entry.last_write_time(ec);
        if (ec) continue;
        if (!best || time > best_time) {
            best = entry.path();
            best_time = time;
        }
    }
    return best;
}

void register_plugins(Host& host) {
    using vantrel::app::Arg;
    auto& t = host.plugins;
    t.sync("plugin:dialog|confirm", [] { return true; });
    t.sync(
        "plugin:dialog|open",
        [&host](const std::optional<Json>& filters) {
            if (host.open_file) return Json(*host.open_file);
            if (!host.dialog_dir) return Json(nullptr);
            auto chosen = newest_matching(*host.dialog_dir, filters ? *filters : Json());
            return chosen ? Json(chosen->string()) : Json(nullptr);
        },
        vantrel::app::OptArg<Json>{"filters"});
    t.sync(
        "plugin:dialog|save",
        [&host](const std::optional<std::string>& proposed) {
            if (!host.dialog_dir || !proposed) return Json(nullptr);
            return Json((*host.dialog_dir / std::filesystem::path(*proposed).filename()).string());
        },
        vantrel::app::OptArg<std::string>{"defaultPath"});
    t.sync(
        "plugin:clipboard|write_text", [&host](const std::string& text) { host.clipboard = text; },
        Arg<std::string>{"text"});
    t.sync("plugin:clipboard|read_text", [&host] { return host.clipboard; });
}

void serve_http(Host& host, std::shared_ptr<beast::tcp_stream> stream) {
    auto buffer = std::make_shared<beast::flat_buffer>();
    auto parser = std::make_shared<http::request_parser<http::string_body>>();
    parser->body_limit(1u << 20);
    stream->expires_after(kHttpIdle);
    http::async_read(
        *stream, *buffer, *parser,
        [&host, stream, buffer, parser](beast::error_code ec, std::size_t) {
            if (ec) return;
            auto request = parser->release();
            const std::string target(request.target());
            if (target.rfind("/bridge", 0) == 0 && websocket::is_upgrade(request)) {
                const bool token_ok = query_value(target, "token") == host.token;
                const bool origin_ok = request[http::field::origin] == host.origin;
                if (token_ok && origin_ok) {
                    stream->expires_never();  // the bridge stays open while the page is
                    std::make_shared<Session>(host, stream->release_socket())
                        ->start(std::move(request));
                    return;
                }
                auto res = std::make_shared<http::response<http::string_body>>(
                    http::status::forbidden, request.version());
                res->set(http::field::content_type, "text/plain");
                res->body() = "Forbidden";
                res->prepare_payload();
                http::async_write(*stream, *res, [stream, res](beast::error_code, std::size_t) {});
                return;
            }
            auto res = std::make_shared<http::response<http::string_body>>();
            res->version(request.version());
            res->keep_alive(request.keep_alive());
            if (request.method() != http::verb::get && request.method() != http::verb::head) {
                res->result(http::status::method_not_allowed);
                res->body() = "Method not allowed";
            } else if (target.rfind("/tiles/", 0) == 0) {
                vantrel::setup::TileAnswer tile = vantrel::setup::tiles_answer(
                    *host.application.app,
                    vantrel::setup::tile_request_path(std::string_view(target).substr(6)));
                res->result(static_cast<http::status>(tile.status));
                if (!tile.media_type.empty()) res->set(http::field::content_type, tile.media_type);
                for (const auto& [name, value] : tile.headers) res->set(name, value);
                if (request.method() == http::verb::get) res->body() = std::move(tile.body);
            } else {
                vantrel::app::AssetResponse asset =
                    vantrel::app::serve_asset(host.context.assets, target);
                res->result(static_cast<http::status>(asset.status));
                res->set(http::field::content_type, asset.media_type);
                res->set("Content-Security-Policy", vantrel::app::served_csp(host.context));
                res->set(http::field::cache_control, "no-store");
                if (request.method() == http::verb::get) res->body() = std::move(asset.body);
            }
            res->prepare_payload();
            http::async_write(*stream, *res,
                              [&host, stream, res](beast::error_code ec, std::size_t) {
                                  if (!ec && res->keep_alive()) serve_http(host, stream);
                              });
        });
}

void accept(Host& host, tcp::acceptor& acceptor, asio::steady_timer& pause) {
    acceptor.async_accept([&host, &acceptor, &pause](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) {
            serve_http(host, std::make_shared<beast::tcp_stream>(std::move(socket)));
            return accept(host, acceptor, pause);
        }
        // Out of descriptors the next accept fails at once again: wait instead of spinning.
        devhost_log.warn("accepting a connection failed: {}", ec.message());
        pause.expires_after(kAcceptPause);
        pause.async_wait([&host, &acceptor, &pause](beast::error_code waited) {
            if (!waited) accept(host, acceptor, pause);
        });
    });
}

// A CP2102 bridge (so an ESP32, by its USB ids) on `port`.
vantrel::discovery::PortEntry cp2102_entry(std::string port, std::string serial,
                                           std::uint8_t hub_port) {
    namespace d = vantrel::discovery;
    vantrel::platform::UsbDetails usb{
        0x10C4,         0xEA60,   std::move(serial),
        "Silicon Labs", "CP2102", vantrel::platform::UsbPosition{"1", {hub_port}}};
    d::PortEntry e;
    e.port = std::move(port);
    e.key = d::port_key(usb, e.port);
    e.guess = d::classify_adapter(usb.vid, usb.pid);
    e.usb = std::move(usb);
    return e;
}

std::vector<vantrel::discovery::PortEntry> fake_ports() {
    return {cp2102_entry("/dev/vantrel-devhost-none", "0001", 4)};
}

void add_fake_devices(vantrel::app::App& app) {
    namespace d = vantrel::discovery;
    auto sources = std::make_shared<vantrel::setup::DeviceSources>();
    sources->list_ports = fake_ports;
    sources->scan_drives = [] {
        return std::vector<d::Uf2Drive>{{"uf2:/media/devhost/RAK4631", "RAK4631",
                                         "nRF52840-RAK4631", "RAK4631", "/media/devhost/RAK4631",
                                         "/dev/vantrel-devhost-none1", d::BoardFamily::nrf52}};
    };
    app.states.manage(sources);
    // The computer checks see the same made-up adapter, whose port this user may not open.
    auto computer = std::make_shared<vantrel::diagnostics::ComputerEnv>();
    computer->list_adapters = fake_ports;
    computer->list_usb_devices = [] { return std::vector<vantrel::platform::UsbDeviceListing>{}; };
    computer->port_access = [](const std::string&) {
        return vantrel::platform::PortAccess{false, "dialout"};
    };
    computer->modem_manager_running = [] { return false; };
    computer->bluetooth = []() -> vantrel::runtime::Task<vantrel::Status> {
        co_return vantrel::fail("The dev host has no Bluetooth adapter.");
    };
    app.states.manage(computer);
    vantrel::devhost::use_fake_bluetooth();
}

// The ESP32 simulator's pty, as the discovery and the flasher see it.
std::vector<vantrel::discovery::PortEntry> flash_ports(const std::string& port) {
    return {cp2102_entry(port, "espsim", 5)};
}

void add_flash_port(vantrel::app::App& app, const std::string& port) {
    auto sources = std::make_shared<vantrel::setup::DeviceSources>();
    sources->list_ports = [port] { return flash_ports(port); };
    sources->scan_drives = [] { return std::vector<vantrel::discovery::Uf2Drive>{}; };
    app.states.manage(sources);
}

}  // namespace

int main(int argc, char** argv) {
    // It runs the real core: storage passphrases, backups, keys.
    if (auto off = vantrel::platform::disable_crash_dumps(); !off)
        std::fprintf(stderr, "%s (%s)\n", off.message().c_str(), off.error().cause.c_str());
    unsigned short port = 0;
    std::optional<std::filesystem::path> data_dir;
    bool until_stdin_closes = false;
    bool fake_devices = false;
    std::optional<std::filesystem::path> dialog_dir;
    std::optional<std::string> open_file;
    std::optional<std::string> map_service;
    std::vector<std::string> serial_ports;
    bool serve_pipe = false;
    std::optional<std::string> flash_port;
    constexpr const char* kUsage =
        "usage: vantrel-devhost [--port N] [--data-dir DIR] [--until-stdin-closes 1] "
        "[--fake-devices 1] [--dialog-dir DIR] [--open-file PATH] "
        "[--map-service BASE] [--serial-port PATH]... [--runtime-dir DIR]"
        " [--flash-port PATH]\n"
        "Serves the page to a browser on 127.0.0.1 against the core, without the window, and\n"
        "prints the page's address with its token; the window's tiles scheme is served under\n"
        "/tiles/ (/tiles/v/3/4/2.pbf). VANTREL_LOG sets its log filter.\n"
        "  --port N               the port to listen on (0, the default: a free one)\n"
        "  --data-dir DIR         the data folder (default: the program's own)\n"
        "  --until-stdin-closes 1 ends, saving the history, when standard input closes\n"
        "  --fake-devices 1       made-up devices instead of this machine's: a USB serial radio\n"
        "                         whose port does not exist, a UF2 drive, and one radio the\n"
        "                         Bluetooth scan finds\n"
        "  --dialog-dir DIR       a save dialog answers with the proposed file name in DIR, an\n"
        "                         open dialog with DIR's newest file of the kinds it asks for\n"
        "  --open-file PATH       an open dialog answers PATH\n"
        "  --map-service BASE     area downloads read BASE/builds.json and the archives under\n"
        "                         BASE (a loopback server) instead of the public map builds\n"
        "  --serial-port PATH     listed as a serial port for a GPS (and the serial monitor) in\n"
        "                         place of this machine's (may repeat)\n"
        "  --runtime-dir DIR      serves the vantrel command's socket under DIR (which must\n"
        "                         exist, mode 0700), as XDG_RUNTIME_DIR does\n"
        "  --flash-port PATH      the device list (and the flasher's port search) holds one USB\n"
        "                         serial ESP32 on PATH, such as the pty espsim prints\n";
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::cout << kUsage;
            return 0;
        }
        // Every other flag takes a value: one without is a mistake, not a server to start.
        if (i + 1 == argc) {
            std::cerr << "vantrel-devhost: " << flag << " needs a value\n" << kUsage;
            return 2;
        }
        if (flag == "--port")
            port = static_cast<unsigned short>(std::stoi(argv[i + 1]));
        else if (flag == "--data-dir")
            data_dir = argv[i + 1];
        else if (flag == "--until-stdin-closes")
            until_stdin_closes = std::string(argv[i + 1]) == "1";
        else if (flag == "--fake-devices")
            fake_devices = std::string(argv[i + 1]) == "1";
        else if (flag == "--dialog-dir")
            dialog_dir = argv[i + 1];
        else if (flag == "--runtime-dir")
            serve_pipe = ::setenv("XDG_RUNTIME_DIR", argv[i + 1], 1) == 0;
        else if (flag == "--open-file")
            open_file = argv[i + 1];
        else if (flag == "--map-service")
            map_service = argv[i + 1];
        else if (flag == "--serial-port")
            serial_ports.emplace_back(argv[i + 1]);
        else if (flag == "--flash-port")
            flash_port = argv[i + 1];
        else {
            std::cerr << kUsage;
            return 2;
        }
    }
    vantrel::log::init_from_env();
    if (sodium_init() < 0) return 1;
    unsigned char raw[24];
    randombytes_buf(raw, sizeof raw);
    char hex[sizeof raw * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);

    Host host;
    host.token = hex;
    host.dialog_dir = dialog_dir;
    host.open_file = open_file;
    host.serial_ports = std::move(serial_ports);
    host.context = vantrel::app::make_app_context(vantrel::app::embedded_assets());
    // Every event goes on to the pages and none is read back here, so the shell keeps no copy
    // (its 4096 parsed events were some 8 MB of a long run's memory).
    host.shell = std::make_shared<vantrel::app::FakeShell>(data_dir, 0);
    host.shell->set_listener([&host](const vantrel::app::FakeShell::Event& e) {
        // The payload's text goes on as it stands, so its member order reaches the page.
        std::string msg = "{\"event\":";
        vantrel::json::append_string(msg, e.name);
        msg += ",\"payload\":" + e.text + "}";
        host.broadcast(std::move(msg));
    });
    auto application = vantrel::setup::setup_app(
        host.shell, vantrel::runtime::shared_runtime().executor(), [&](vantrel::app::App& app) {
            if (fake_devices) add_fake_devices(app);
            if (flash_port) add_flash_port(app, *flash_port);
            if (map_service)
                app.states.manage(std::make_shared<vantrel::maps::MapDownloads>(
                    vantrel::maps::MapBuildService{*map_service + "/builds.json", *map_service}));
            if (serve_pipe) app.states.manage(std::make_shared<vantrel::setup::ServeCommandPipe>());
        });
    if (!application) {
        std::cerr << "vantrel-devhost: " << application.message() << "\n";
        return 1;
    }
    host.application = std::move(*application);
    // The flasher finds the radio again after its restart by the same listing.
    if (flash_port) {
        if (auto env = host.application.app->states.get<vantrel::firmware::FlashEnv>())
            env->list_adapters = [port = *flash_port] { return flash_ports(port); };
    }
    register_plugins(host);

    tcp::acceptor acceptor(host.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const auto bound = acceptor.local_endpoint().port();
    host.origin = "http://127.0.0.1:" + std::to_string(bound);
    std::cout << host.origin << "/?token=" << host.token << std::endl;
    asio::steady_timer accept_pause(host.io);
    accept(host, acceptor, accept_pause);
    asio::signal_set signals(host.io, SIGINT, SIGTERM);
    signals.async_wait([&](beast::error_code, int) { host.io.stop(); });
    asio::posix::stream_descriptor input(host.io);
    char scratch[256];
    std::function<void()> watch_input = [&] {
        input.async_read_some(asio::buffer(scratch), [&](beast::error_code ec, std::size_t) {
            if (ec)
                host.io.stop();
            else
                watch_input();
        });
    };
    if (until_stdin_closes) {
        input.assign(::dup(0));
        watch_input();
    }
    host.io.run();
    // Every normal end (a signal, the input closing) closes and saves the history, then stops
    // the runtime, so that no task outlives the application it uses.
    // A request still running (a slow map file, say) holds neither: the process ends without it.
    const std::size_t busy =
        host.commands.abandon() + vantrel::setup::end_application(host.application);
    vantrel::runtime::shared_runtime().stop();
    if (busy > 0) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}
