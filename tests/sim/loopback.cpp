#include "sim/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vantrel::sim {

// Moving onto itself must do nothing, as reset would close the descriptor that is about to be
// taken.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = o.release();
    }
    return *this;
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {
sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}
}  // namespace

Result<LoopbackListener> LoopbackListener::open(std::uint16_t port, int backlog) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail("socket failed", std::strerror(errno));
    // Lets a fixed port be bound again while connections of an earlier listener linger in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback_address(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return fail("Couldn't listen on 127.0.0.1:" + std::to_string(port) + ": " +
                    std::strerror(errno));
    if (::listen(fd.get(), backlog) != 0) return fail("listen failed", std::strerror(errno));
    // For port 0 the real port is known only after bind, so it is read back into `a`.
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return LoopbackListener(std::move(fd), ntohs(a.sin_port));
}

UniqueFd LoopbackListener::accept(std::chrono::milliseconds limit) {
    pollfd p{fd_.get(), POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return UniqueFd();
    UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (c) {
        // Small writes go out at once instead of being held back to be joined with later ones.
        const int one = 1;
        ::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return c;
}

Result<UniqueFd> connect_loopback(std::uint16_t port, bool wait) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0));
    if (!fd) return fail("socket failed", std::strerror(errno));
    sockaddr_in a = loopback_address(port);
    // Without `wait` the socket is non-blocking and EINPROGRESS counts as success; the caller has
    // to wait until it is writable to learn the outcome, and it stays non-blocking.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
        (wait || errno != EINPROGRESS))
        return fail(std::strerror(errno));
    return fd;
}

}  // namespace vantrel::sim
