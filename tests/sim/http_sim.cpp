/*
 * Answers HTTP requests on a thread of its own, one connection after the other, with blocking
 * calls. Each request is counted and its route copied under the mutex, and the answer is then sent
 * without the lock, so routes can be changed while a slow answer is under way. The head and body
 * are written by hand rather than through Beast, which lets a route promise a length and then send
 * less. The destructor raises the stop flag, wakes the accept and joins the thread.
 */
#include "sim/http_sim.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>

#include <poll.h>

namespace vantrel::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// The acceptor is built on `io`, so `io` has to be declared first. Port 0 lets the system choose a
// free port, which the constructor reads back before the thread starts.
struct HttpSim::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

HttpSim::HttpSim() : impl_(std::make_unique<Impl>()) {
    port_ = impl_->acceptor.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
}

HttpSim::~HttpSim() {
    // Set before the connection below, so that the thread woken by it sees the flag and leaves its
    // loop instead of serving.
    stopping_ = true;
    // Wakes the blocking accept.
    try {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    } catch (...) {
    }
    thread_.join();
}

std::string HttpSim::base() const {
    return fmt::format("http://127.0.0.1:{}", port_);
}

void HttpSim::set(const std::string& path, HttpRoute route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
}

void HttpSim::remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    routes_.erase(path);
}

void HttpSim::serve_folder(std::filesystem::path folder) {
    std::lock_guard lock(mutex_);
    folder_ = std::move(folder);
}

namespace {

// The file below `folder` that `path` names; no route out of it.
std::optional<std::string> file_below(const std::filesystem::path& folder,
                                      const std::string& path) {
    // Any ".." refuses the path, even inside a file name such as "a..b".
    if (folder.empty() || path.find("..") != std::string::npos) return std::nullopt;
    // relative_path drops the leading slash; joined with an absolute path, `folder` would be
    // replaced rather than extended.
    std::ifstream in(folder / std::filesystem::path(path).relative_path(), std::ios::binary);
    if (!in || std::filesystem::is_directory(folder / std::filesystem::path(path).relative_path()))
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sends nothing more and waits for the client to close the connection (what it sends is dropped)
// or the server to stop.
void hold_until_closed(tcp::socket& socket, const std::atomic<bool>& stopping) {
    beast::error_code ec;
    char sink[512];
    while (!ec && !stopping) {
        // Polls in steps of 100 ms, because a blocking read would not notice `stopping` while the
        // client stays silent. The client's close makes the read fail, which ends the loop.
        pollfd p{socket.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) socket.read_some(asio::buffer(sink), ec);
    }
}

// The first and last byte of a "bytes=FIRST-LAST" Range header.
std::optional<std::pair<std::size_t, std::size_t>> asked_range(
    const bhttp::request<bhttp::string_body>& req) {
    const auto it = req.find(bhttp::field::range);
    if (it == req.end()) return std::nullopt;
    const std::string value(it->value());
    std::size_t first = 0, last = 0;
    char end = 0;
    // The extra %c catches anything after the second number: "bytes=0-99" converts 2 values and is
    // taken, "bytes=0-99,200-299" converts 3 and "bytes=100-" only 1, so both count as no range.
    if (std::sscanf(value.c_str(), "bytes=%zu-%zu%c", &first, &last, &end) != 2 || last < first)
        return std::nullopt;
    return std::pair{first, last};
}

}  // namespace

int HttpSim::hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    // Looks up with find, as a path never requested has no entry and gives 0.
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

int HttpSim::total_hits() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [path, count] : hits_) n += count;
    return n;
}

void HttpSim::serve() {
    while (!stopping_) {
        tcp::socket socket(impl_->io);
        beast::error_code ec;
        impl_->acceptor.accept(socket, ec);
        if (ec || stopping_) continue;
        beast::flat_buffer buffer;
        bhttp::request<bhttp::string_body> req;
        bhttp::read(socket, buffer, req, ec);
        if (ec) continue;
        // The target is used as it was sent, so a query string is part of the key for routes and
        // hits.
        const std::string path(req.target());
        HttpRoute route{404, "not here"};
        {
            std::lock_guard lock(mutex_);
            // Counted before the lookup, so requests answered 404 or left unanswered count too.
            ++hits_[path];
            if (auto it = routes_.find(path); it != routes_.end())
                route = it->second;
            else if (auto file = file_below(folder_, path))
                route = HttpRoute{200, std::move(*file)};
        }
        if (route.silent) {
            hold_until_closed(socket, stopping_);
            continue;
        }
        std::string content_range;
        if (auto range = asked_range(req);
            route.ranges && range && range->first < route.body.size()) {
            // A range that runs past the end is shortened: for a body of 1000 bytes, 900-1999
            // gives "bytes 900-999/1000" and 100 bytes. The header is made before the body is cut
            // down, as it needs the full size.
            const std::size_t last = std::min(range->second, route.body.size() - 1);
            content_range = fmt::format("Content-Range: bytes {}-{}/{}\r\n", range->first, last,
                                        route.body.size());
            if (range->first < route.trickle_from) route.trickle = {};
            route.status = 206;
            route.body = route.body.substr(range->first, last - range->first + 1);
        }
        // Leaves the head open; each branch below adds its own last header, if any, and the empty
        // line that ends it.
        std::string head =
            fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\n{}", route.status, content_range);
        if (route.declare_length)
            head += fmt::format("Content-Length: {}\r\n\r\n", route.body.size());
        else if (route.until_close)
            head += "\r\n";
        else
            head += "Transfer-Encoding: chunked\r\n\r\n";
        asio::write(socket, asio::buffer(head), ec);
        if (ec) continue;
        if (!route.declare_length && !route.until_close) {
            // Two chunks, then the end.
            const std::size_t half = route.body.size() / 2;
            for (auto part : {route.body.substr(0, half), route.body.substr(half)}) {
                // A chunk of size 0 would end the body early. A body of one byte splits into 0 and
                // 1, so its first part is skipped.
                if (part.empty()) continue;
                const std::string chunk = fmt::format("{:x}\r\n{}\r\n", part.size(), part);
                asio::write(socket, asio::buffer(chunk), ec);
            }
            asio::write(socket, asio::buffer(std::string("0\r\n\r\n")), ec);
        } else if (route.stall_after) {
            const std::size_t n = std::min(*route.stall_after, route.body.size());
            asio::write(socket, asio::buffer(route.body.data(), n), ec);
            // Keeping the socket open is what makes this a stall: the client goes on waiting for
            // the rest of the length it was told.
            if (!ec) hold_until_closed(socket, stopping_);
            continue;
        } else if (route.trickle.count() > 0) {
            // The pause comes before every piece but the first: 10 bytes in pieces of 4 go out as
            // 4, 4 and 2 with two pauses. `trickle_bytes` has to be at least 1 for `at` to
            // advance.
            for (std::size_t at = 0; at < route.body.size() && !ec && !stopping_;
                 at += route.trickle_bytes) {
                if (at > 0) std::this_thread::sleep_for(route.trickle);
                const std::size_t n = std::min(route.trickle_bytes, route.body.size() - at);
                asio::write(socket, asio::buffer(route.body.data() + at, n), ec);
            }
        } else {
            // The declared length still covers the whole body, so a client sees a cut one end too
            // soon.
            const std::size_t n =
                route.cut_after ? std::min(*route.cut_after, route.body.size()) : route.body.size();
            asio::write(socket, asio::buffer(route.body.data(), n), ec);
        }
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }
}

}  // namespace vantrel::sim
