#include "net/mdns_querier.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "log/log.h"

namespace vantrel::net {

namespace {

const vantrel::log::Target lg{"vantrel_zozi_lib::net"};

constexpr std::size_t kQuestionsPerPacket = 16;

Error os_error(std::string_view what) {
    return fail(
        fmt::format("The network scan could not start ({}: {}).", what, std::strerror(errno)));
}

}  // namespace

struct MdnsQuerier::State {
    std::string service;
    MdnsQuerierOptions options;
    int sock = -1;
    int wake = -1;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<MdnsResolved> events;
    bool ended = false;

    ~State() {
        if (sock >= 0) ::close(sock);
        if (wake >= 0) ::close(wake);
    }

    void send_questions(const std::vector<DnsQuestion>& questions, std::uint16_t id) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(options.port);
        std::memcpy(&to.sin_addr, options.destination.data(), 4);
        for (std::size_t i = 0; i < questions.size(); i += kQuestionsPerPacket) {
            DnsMessage query;
            query.id = id;
            const auto end = std::min(questions.size(), i + kQuestionsPerPacket);
            query.questions.assign(questions.begin() + i, questions.begin() + end);
            auto packet = build_dns_message(query);
            if (!packet.ok()) {
                lg.debug("mDNS query not written: {}", packet.error().cause);
                continue;
            }
            if (::sendto(sock, packet->data(), packet->size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
                lg.debug("mDNS query not sent: {}", std::strerror(errno));
        }
    }

    void run() {
        MdnsResolver resolver(service);
        std::set<std::pair<std::string, std::uint16_t>> asked;  // in this round
        const std::uint16_t id = static_cast<std::uint16_t>(::getpid() ^ ::time(nullptr));
        auto next_round = std::chrono::steady_clock::now();
        std::vector<std::uint8_t> buffer(kMaxDnsMessage + 1);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= next_round) {
                asked.clear();
                auto questions = resolver.open_questions();
                for (const auto& q : questions) asked.emplace(q.name, q.type);
                send_questions(questions, id);
                next_round = now + options.requery_interval;
            }
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(next_round - now);
            pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
            const int n = ::poll(fds, 2, static_cast<int>(std::max<long long>(wait.count(), 1)));
            if (n < 0 && errno != EINTR) {
                lg.warn("mDNS querier stopped: {}", std::strerror(errno));
                break;
            }
            if (fds[1].revents) break;  // shut down
            if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
            const ssize_t got = ::recv(sock, buffer.data(), buffer.size(), 0);
            if (got < 0) continue;
            if (static_cast<std::size_t>(got) > kMaxDnsMessage) continue;  // oversized: dropped
            auto message = parse_dns_message({buffer.data(), static_cast<std::size_t>(got)});
            if (!message.ok()) {
                lg.debug("mDNS answer dropped: {}", message.error().cause);
                continue;
            }
            auto resolved = resolver.take(*message);
            if (!resolved.empty()) {
                {
                    std::lock_guard lock(mutex);
                    for (auto& r : resolved) events.push_back(std::move(r));
                }
                cv.notify_all();
            }
            // Follow up at once on what this answer opened; the rest waits for the next round.
            std::vector<DnsQuestion> follow_up;
            for (const auto& q : resolver.open_questions())
                if (asked.emplace(q.name, q.type).second) follow_up.push_back(q);
            send_questions(follow_up, id);
        }
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        cv.notify_all();
    }
};

Result<std::unique_ptr<MdnsQuerier>> MdnsQuerier::start(std::string service_type,
                                                        MdnsQuerierOptions options) {
    auto st = std::make_shared<State>();
    st->service = std::move(service_type);
    st->options = options;
    st->sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (st->sock < 0) return os_error("socket");
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = 0;  // ephemeral: answers come back to us alone, as unicast
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(st->sock, reinterpret_cast<const sockaddr*>(&any), sizeof any) < 0)
        return os_error("bind");
    const unsigned char ttl = 255;
    ::setsockopt(st->sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    st->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (st->wake < 0) return os_error("eventfd");
    try {
        st->thread = std::thread([raw = st.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return fail("The network scan could not start its thread.", e.what());
    }
    return std::unique_ptr<MdnsQuerier>(new MdnsQuerier(std::move(st)));
}

MdnsQuerier::MdnsQuerier(std::shared_ptr<State> state) : state_(std::move(state)) {}

MdnsQuerier::~MdnsQuerier() {
    shutdown();
    if (state_->thread.joinable()) state_->thread.join();
}

void MdnsQuerier::shutdown() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(state_->wake, &one, sizeof one);
}

MdnsEvent MdnsQuerier::next(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    const bool ready = state_->cv.wait_until(
        lock, deadline, [&] { return !state_->events.empty() || state_->ended; });
    if (!state_->events.empty()) {
        MdnsEvent e{MdnsNext::event, std::move(state_->events.front())};
        state_->events.pop_front();
        return e;
    }
    if (!ready) return {MdnsNext::timed_out, std::nullopt};
    return {MdnsNext::ended, std::nullopt};
}

}  // namespace vantrel::net
