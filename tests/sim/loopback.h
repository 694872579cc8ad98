// A TCP listener on 127.0.0.1 for tests and the simulated radio. Never any other address.
#pragma once

#include <chrono>
#include <cstdint>

#include "util/result.h"

namespace vantrel::sim {

// An owned descriptor.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() {
        const int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset();
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

class LoopbackListener {
  public:
    // Port 0 takes a free port. A backlog of 0 lets one connection wait in the queue and
    // leaves later connection attempts unanswered.
    static Result<LoopbackListener> open(std::uint16_t port = 0, int backlog = 16);
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_.get(); }
    // One accepted connection, or an empty descriptor when `limit` passes.
    UniqueFd accept(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void close() { fd_.reset(); }

  private:
    LoopbackListener(UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
    UniqueFd fd_;
    std::uint16_t port_ = 0;
};

// A client socket to 127.0.0.1:`port`: connected, or with `wait` false still connecting.
Result<UniqueFd> connect_loopback(std::uint16_t port, bool wait = true);

}  // namespace vantrel::sim
