#include "sim/sim_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "sim/fd_io.h"

namespace vantrel::sim {

namespace {

enum class PumpEnd { stopped, peer_closed, radio_closed };
enum class Transport { socket, pty };

// Between the writes of one byte each: long enough for a reader to see them one by one.
constexpr auto kOneBytePause = std::chrono::milliseconds(1);

// Pushes written bytes on their way: a pty waits until they have left, a socket sends at
// once anyway (no-delay is set on it).
void flush(int fd, Transport transport) {
    if (transport == Transport::pty) ::tcdrain(fd);
}

// Waits until the program has read everything the radio wrote to the pty, so that a hang-up
// loses nothing; gives up after a while when nobody reads. The bytes pass through the
// terminal layer a moment after the write, hence several quiet looks in a row.
void drain_pty(int slave) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int quiet_looks = 0;
    while (quiet_looks < 3 && std::chrono::steady_clock::now() < limit) {
        int waiting = 0;
        if (::ioctl(slave, FIONREAD, &waiting) != 0) return;
        quiet_looks = waiting == 0 ? quiet_looks + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Carries bytes both ways until the peer ends, the radio hangs up or `stop` is set.
PumpEnd pump(int fd, Transport transport, SimRadio& radio, const std::atomic<bool>& stop,
             const std::atomic<bool>* drop) {
    // A pty master reads EIO while no program holds the port; keep waiting then.
    const bool tolerate_hangup = transport == Transport::pty;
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
        const bool paced = radio.one_byte_writes();
        for (const auto& chunk : radio.take_output(now)) {
            if (!write_fd(fd, chunk) && !tolerate_hangup) return PumpEnd::peer_closed;
            if (paced) {
                flush(fd, transport);
                std::this_thread::sleep_for(kOneBytePause);
            }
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
        drop_.store(false);
        radio_.connection_started();
        ++connections_;  // after the fresh start, so that a test may script the radio now
        const int on = 1;
        ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (pump(conn.get(), Transport::socket, radio_, stop_, &drop_) == PumpEnd::radio_closed)
            ::shutdown(conn.get(), SHUT_RDWR);
    }
}

Result<std::unique_ptr<SimPtyRadio>> SimPtyRadio::start(SimRadio& radio) {
    auto pty = PtyPair::open();
    if (!pty.ok()) return std::move(pty).error();
    auto slave_fd = pty->open_raw_slave();
    if (!slave_fd.ok()) return std::move(slave_fd).error();
    const int slave = *slave_fd;
    std::unique_ptr<SimPtyRadio> s(new SimPtyRadio(radio, std::move(*pty), slave));
    radio.connection_started();
    s->thread_ = std::thread([p = s.get()] { p->run(); });
    return s;
}

SimPtyRadio::~SimPtyRadio() {
    stop_.store(true);
    // A write into a full pty nobody reads never returns: empty it until the pump has ended.
    ::fcntl(slave_, F_SETFL, ::fcntl(slave_, F_GETFL) | O_NONBLOCK);
    std::uint8_t sink[4096];
    while (!pump_ended_.load())
        if (::read(slave_, sink, sizeof sink) <= 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (thread_.joinable()) thread_.join();
    ::close(slave_);
}

void SimPtyRadio::run() {
    if (pump(pty_.master_fd(), Transport::pty, radio_, stop_, nullptr) == PumpEnd::radio_closed) {
        drain_pty(slave_);
        pty_.close_master();  // the program's serial link sees the hang-up
    }
    pump_ended_.store(true);
}

}  // namespace vantrel::sim
