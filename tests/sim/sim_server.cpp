#include "sim/sim_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/fd_io.h"

namespace vantrel::sim {

namespace {

enum class PumpEnd { stopped, peer_closed, radio_closed };

// Carries bytes both ways until the peer ends, the radio hangs up or `stop` is set.
// `tolerate_hangup`: a pty master reads EIO while no program holds the port; keep waiting.
PumpEnd pump(int fd, SimRadio& radio, const std::atomic<bool>& stop, const std::atomic<bool>* drop,
             bool tolerate_hangup) {
    for (;;) {
        if (stop.load()) return PumpEnd::stopped;
        if (drop && drop->load()) return PumpEnd::radio_closed;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 5);
        if (r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
            std::uint8_t buf[1024];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                radio.receive(std::span(buf, static_cast<std::size_t>(n)));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (!tolerate_hangup) return PumpEnd::peer_closed;
                ::usleep(5000);
            }
        }
        const auto now = SimClock::now();
        radio.tick(now);
        for (const auto& chunk : radio.take_output(now)) {
            if (!write_fd(fd, chunk) && !tolerate_hangup) return PumpEnd::peer_closed;
        }
        if (radio.wants_close()) return PumpEnd::radio_closed;
    }
}

}  // namespace

Result<std::unique_ptr<SimTcpServer>> SimTcpServer::start(SimRadio& radio, std::uint16_t port) {
    auto listener = LoopbackListener::open(port);
    if (!listener.ok()) return std::move(listener).error();
    std::unique_ptr<SimTcpServer> s(new SimTcpServer(radio, std::move(*listener)));
    s->thread_ = std::thread([p = s.get()] { p->run(); });
    return s;
}

SimTcpServer::~SimTcpServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

void SimTcpServer::run() {
    while (!stop_.load()) {
        UniqueFd conn = listener_.accept(std::chrono::milliseconds(20));
        if (!conn) continue;
        ++connections_;
        drop_.store(false);
        radio_.connection_started();
        if (pump(conn.get(), radio_, stop_, &drop_, false) == PumpEnd::radio_closed)
            ::shutdown(conn.get(), SHUT_RDWR);
    }
}

Result<std::unique_ptr<SimPtyRadio>> SimPtyRadio::start(SimRadio& radio) {
    auto pty = PtyPair::open();
    if (!pty.ok()) return std::move(pty).error();
    const int slave = ::open(pty->slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return fail("Couldn't open the pty", std::strerror(errno));
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);  // no echo of the radio's own output before the program opens the port
    ::tcsetattr(slave, TCSANOW, &tio);
    std::unique_ptr<SimPtyRadio> s(new SimPtyRadio(radio, std::move(*pty), slave));
    radio.connection_started();
    s->thread_ = std::thread([p = s.get()] { p->run(); });
    return s;
}

SimPtyRadio::~SimPtyRadio() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    ::close(slave_);
}

void SimPtyRadio::run() {
    if (pump(pty_.master_fd(), radio_, stop_, nullptr, true) == PumpEnd::radio_closed)
        pty_.close_master();  // the program's serial link sees the hang-up
}

}  // namespace vantrel::sim
