// A scripted mDNS responder on 127.0.0.1 for the querier's tests: it answers every query it
// receives with what its handler returns, to the address and port the query came from, and
// sends announcements nobody asked for when the test says so.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/dns_message.h"

namespace vantrel::net::testing {

// The handler runs on the responder's own thread, so whatever it captures by reference must
// outlive this object and must not be changed by the test meanwhile.
class FakeMdnsResponder {
  public:
    using Handler = std::function<std::vector<Bytes>(const DnsMessage& query)>;

    explicit FakeMdnsResponder(Handler handler) : handler_(std::move(handler)) {
        sock_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // The port is left at 0, so the system picks a free one and getsockname reads it back;
        // responders in parallel tests do not collide.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, because run uses the socket from its first step.
        thread_ = std::thread([this] { run(); });
    }
    ~FakeMdnsResponder() {
        // The thread must be joined before the socket is closed, or run could poll a closed
        // descriptor. An idle thread notices the flag within about 20 ms.
        stop_ = true;
        thread_.join();
        ::close(sock_);
    }

    struct Query {
        DnsMessage message;
        std::string from;  // the sender's address, dotted
    };

    std::uint16_t port() const { return port_; }
    // Returns a copy taken under the lock, since the responder's thread may be appending.
    std::vector<Query> queries() const {
        std::lock_guard lock(mutex_);
        return queries_;
    }
    std::size_t replies_sent() const { return replies_; }

    // An unsolicited packet to 127.0.0.1:port.
    void announce(const Bytes& packet, std::uint16_t port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ::sendto(sock_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
    }

  private:
    void run() {
        std::vector<std::uint8_t> buf(9000);
        while (!stop_) {
            pollfd fd{sock_, POLLIN, 0};
            // The short timeout lets the loop look at stop_ again when no packet arrives.
            if (::poll(&fd, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(sock_, buf.data(), buf.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            auto query = parse_dns_message({buf.data(), static_cast<std::size_t>(n)});
            if (!query.ok()) continue;
            char address[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
            {
                // The query is recorded before any reply goes out, so a test that has seen an
                // answer also finds its query. The lock is released before the handler runs, so a
                // handler may call queries().
                std::lock_guard lock(mutex_);
                queries_.push_back({*query, address});
            }
            for (const auto& reply : handler_(*query)) {
                ::sendto(sock_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         len);
                // Counted after the send, so a test waiting on replies_sent() knows the packet has
                // left.
                ++replies_;
            }
        }
    }

    Handler handler_;
    int sock_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> replies_{0};
    mutable std::mutex mutex_;
    std::vector<Query> queries_;
    std::thread thread_;
};

}  // namespace vantrel::net::testing
