// A loopback HTTP server for the download tests and by hand (firmsim): serves routes set by the
// test (a status, a body, with or without a declared length, a body cut off part way, byte
// ranges of it, sent slowly, or a server that stops answering) and counts the requests for each
// path. One request per connection, one connection at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vantrel::sim {

struct HttpRoute {
    HttpRoute(int status = 200, std::string body = {}, bool declare_length = true,
              std::optional<std::size_t> cut_after = std::nullopt)
        : status(status),
          body(std::move(body)),
          declare_length(declare_length),
          cut_after(cut_after) {}
    int status = 200;
    std::string body;
    bool declare_length = true;  // false: chunked, no Content-Length
    bool until_close = false;    // with declare_length false: neither, the body ends at the close
    // Send the full Content-Length but close the connection after this many body bytes.
    std::optional<std::size_t> cut_after;
    // Send the full Content-Length and this many body bytes, then nothing more until the client
    // closes the connection.
    std::optional<std::size_t> stall_after;
    // Read the request and never answer it, until the client closes the connection.
    bool silent = false;
    // Send the body in pieces of `trickle_bytes` with this pause between two (0: all at once).
    std::chrono::milliseconds trickle{0};
    std::size_t trickle_bytes = 1;
    // A request for "bytes=FIRST-LAST" is answered 206 with those bytes of the body and their
    // Content-Range; the trickle then holds only for ranges that start at `trickle_from` or later.
    bool ranges = false;
    std::size_t trickle_from = 0;
};

class HttpSim {
  public:
    HttpSim();  // listens on 127.0.0.1 at a free port
    ~HttpSim();
    HttpSim(const HttpSim&) = delete;
    HttpSim& operator=(const HttpSim&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base() const;  // "http://127.0.0.1:PORT"

    void set(const std::string& path, HttpRoute route);
    void remove(const std::string& path);
    // Paths without a route are answered from the files below `folder` (by hand: firmsim).
    void serve_folder(std::filesystem::path folder);
    int hits(const std::string& path) const;
    int total_hits() const;

  private:
    void serve();
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, HttpRoute> routes_;
    std::filesystem::path folder_;
    std::map<std::string, int> hits_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace vantrel::sim
