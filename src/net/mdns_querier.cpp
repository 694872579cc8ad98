/*
 * Looks for one service type over multicast DNS until a deadline. open() makes the sockets, one
 * per usable interface plus an optional listener on a given port, and run_until() then runs an
 * asking loop beside a receive loop for each socket. A round sends the resolver's open questions;
 * a packet heard goes to the resolver, which may yield results for the callback and new questions
 * to send at once. The loops share a single State without locks because they run on its strand.
 */
#include "net/mdns_querier.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <span>

#include "log/log.h"
#include "runtime/with_deadline.h"

namespace vantrel::net {

namespace asio = boost::asio;
using asio::ip::udp;
using Strand = asio::strand<runtime::Executor>;

namespace {

const vantrel::log::Target mdns_querier_log{"vantrel_zozi_lib::net"};

constexpr std::size_t kQuestionsPerPacket = 16;
constexpr std::size_t kMaxListedInterfaces = 1024;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::ip::address_v4 address_of(const Ipv4& a) {
    return asio::ip::address_v4(a);
}

Error open_error(std::string_view what, const boost::system::error_code& ec) {
    return fail(fmt::format("The network scan could not start ({}: {}).", what, ec.message()));
}

// A query socket on one interface (any interface for `iface` none), on an ephemeral port.
Result<udp::socket> query_socket(Strand strand, std::optional<Ipv4> iface) {
    udp::socket s(strand);
    boost::system::error_code ec;
    s.open(udp::v4(), ec);
    if (ec) return open_error("socket", ec);
    const auto local = iface ? address_of(*iface) : asio::ip::address_v4::any();
    // Port 0 lets the system pick a free port. Replies sent back to that port arrive here, which
    // is why each query socket also gets a receive loop.
    s.bind(udp::endpoint(local, 0), ec);
    if (ec) return open_error("bind", ec);
    if (iface) s.set_option(asio::ip::multicast::outbound_interface(local), ec);
    s.set_option(asio::ip::multicast::hops(255), ec);
    // Sends never wait: a query that finds the send buffer full is dropped (and asked again).
    s.non_blocking(true, ec);
    return s;
}

// Runs every task at once until all have ended; cancelling it cancels them all.
runtime::Task<void> all_of(std::vector<runtime::Task<void>> tasks) {
    if (tasks.empty()) co_return;
    // Peels off one task and joins it with the rest, so A, B, C becomes A && (B && C). With &&, an
    // exception from one side cancels the other.
    auto first = std::move(tasks.front());
    tasks.erase(tasks.begin());
    if (tasks.empty()) {
        co_await std::move(first);
        co_return;
    }
    using namespace asio::experimental::awaitable_operators;
    auto rest = all_of(std::move(tasks));
    auto both = std::move(first) && std::move(rest);
    co_await std::move(both);
}

}  // namespace

// Keeps the first usable address of each interface name, up to kMaxMdnsInterfaces, so an interface
// with two addresses isn't asked on twice.
std::vector<Ipv4> multicast_interfaces(const std::vector<Ipv4Interface>& interfaces) {
    std::vector<Ipv4> out;
    std::set<std::string> seen;
    for (const auto& i : interfaces) {
        if (out.size() == kMaxMdnsInterfaces) break;
        // The order of the tests matters: a name enters `seen` only for an entry that is up and
        // can multicast, so an unusable entry doesn't shut out a later usable one of the same
        // name.
        if (!i.up || !i.multicast || !seen.insert(i.name).second) continue;
        out.push_back(i.address);
    }
    return out;
}

Result<std::vector<Ipv4Interface>> list_ipv4_interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return fail("The network interfaces could not be listed.", std::strerror(errno));
    std::vector<Ipv4Interface> out;
    // The cap counts the IPv4 entries kept, not the entries walked.
    for (const ifaddrs* i = list; i && out.size() < kMaxListedInterfaces; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        Ipv4Interface e;
        e.name = i->ifa_name ? i->ifa_name : "";
        std::memcpy(e.address.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr,
                    4);
        e.up = (i->ifa_flags & IFF_UP) != 0;
        e.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
        out.push_back(std::move(e));
    }
    ::freeifaddrs(list);
    return out;
}

// Held by shared_ptr from the querier and from the running loops, so the sockets outlive a receive
// in progress. Receive loops refer to sockets inside query_sockets and listener, so neither may
// change while a run is going on.
struct MdnsQuerier::State {
    explicit State(Strand s) : strand(std::move(s)) {}

    Strand strand;
    std::string service;
    MdnsQuerierOptions options;
    std::vector<udp::socket> query_sockets;  // one per interface
    std::optional<udp::socket> listener;

    // The run's state, touched only on the strand.
    runtime::Clock* clock = nullptr;
    MdnsResolvedFn on_resolved;
    std::optional<MdnsResolver> resolver;
    std::set<std::pair<std::string, std::uint16_t>> asked;  // in this round

    // Hearing announcements is optional: on failure the listener stays empty and the run goes on
    // with the query sockets. options.listen_port must be set. Up to the bind, a step runs only if
    // the last one succeeded, so the log shows the first error.
    void open_listener(const std::vector<Ipv4>& interfaces) {
        udp::socket s(strand);
        boost::system::error_code ec;
        s.open(udp::v4(), ec);
        // Shared with the system's own responder, which holds the mDNS port too.
        if (!ec) s.set_option(udp::socket::reuse_address(true), ec);
        if (!ec) s.bind(udp::endpoint(asio::ip::address_v4::any(), *options.listen_port), ec);
        if (ec) {
            mdns_querier_log.debug("mDNS announcements are not heard: {}", ec.message());
            return;
        }
        const auto group = address_of(options.destination);
        if (group.is_multicast()) {
            if (interfaces.empty()) s.set_option(asio::ip::multicast::join_group(group), ec);
            for (const auto& i : interfaces) {
                s.set_option(asio::ip::multicast::join_group(group, address_of(i)), ec);
                if (ec)
                    mdns_querier_log.debug("mDNS group not joined on {}: {}",
                                           address_of(i).to_string(), ec.message());
            }
        }
        listener.emplace(std::move(s));
    }

    // Every question on every interface, at most kQuestionsPerPacket to a packet.
    void send(const std::vector<DnsQuestion>& questions) {
        const udp::endpoint to(address_of(options.destination), options.port);
        // 40 questions go out as packets of 16, 16 and 8; with no questions, nothing is sent.
        for (std::size_t i = 0; i < questions.size(); i += kQuestionsPerPacket) {
            DnsMessage query;  // id 0, as multicast queries carry
            const auto end = std::min(questions.size(), i + kQuestionsPerPacket);
            query.questions.assign(questions.begin() + static_cast<std::ptrdiff_t>(i),
                                   questions.begin() + static_cast<std::ptrdiff_t>(end));
            auto packet = build_dns_message(query);
            if (!packet.ok()) {
                mdns_querier_log.debug("mDNS query not written: {}", packet.error().cause);
                continue;
            }
            for (auto& s : query_sockets) {
                boost::system::error_code ec;
                s.send_to(asio::buffer(*packet), to, 0, ec);
                if (ec) mdns_querier_log.debug("mDNS query not sent: {}", ec.message());
            }
        }
    }

    void ask_open_questions() {
        // Starts a new round: questions still open are sent again, and `asked` then holds exactly
        // those.
        asked.clear();
        const auto questions = resolver->open_questions();
        for (const auto& q : questions) asked.emplace(q.name, q.type);
        send(questions);
    }

    // One packet heard, an answer to us or an announcement to everyone alike.
    void take(std::span<const std::uint8_t> packet) {
        auto message = parse_dns_message(packet);
        if (!message.ok()) {
            mdns_querier_log.debug("mDNS answer dropped: {}", message.error().cause);
            return;
        }
        for (const auto& r : resolver->take(*message))
            if (on_resolved) on_resolved(r);
        // Follow up at once on what this answer opened; the rest waits for the next round.
        std::vector<DnsQuestion> follow_up;
        // emplace tells whether the pair is new, so a question goes out once a round however many
        // packets leave it open, for instance when one answer is heard on two sockets.
        for (const auto& q : resolver->open_questions())
            if (asked.emplace(q.name, q.type).second) follow_up.push_back(q);
        send(follow_up);
    }
};

namespace {

// Has no exit of its own; the deadline set in run_on_strand, or the caller's cancellation, ends
// it.
runtime::Task<void> ask_loop(std::shared_ptr<MdnsQuerier::State> st) {
    for (;;) {
        st->ask_open_questions();
        co_await runtime::sleep_for(*st->clock, st->options.requery_interval);
    }
}

runtime::Task<void> receive_loop(std::shared_ptr<MdnsQuerier::State> st, udp::socket& socket) {
    // One byte over the limit: a longer datagram is cut to the buffer and arrives as n = 9001,
    // which the size check drops. With 9000 bytes it would pass for a whole packet.
    std::vector<std::uint8_t> buffer(kMaxDnsMessage + 1);
    for (;;) {
        auto [ec, n] = co_await socket.async_receive(asio::buffer(buffer), kTuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec == asio::error::connection_refused) continue;  // an unreachable port, told late
        // Ends this socket's loop only; the other sockets go on.
        if (ec) {
            mdns_querier_log.debug("mDNS socket stopped: {}", ec.message());
            co_return;
        }
        if (n > kMaxDnsMessage) continue;  // oversized: dropped
        // take() doesn't suspend, so receive loops on the strand can't interleave within it, and
        // the buffer is free for the next packet when it returns.
        st->take(std::span(buffer.data(), n));
    }
}

runtime::Task<void> run_on_strand(std::shared_ptr<MdnsQuerier::State> st, runtime::Clock& clock,
                                  runtime::TimePoint deadline, MdnsResolvedFn on_resolved) {
    // Set before the loops start, as they use the clock and the resolver without checks. The
    // resolver is new for each run, so nothing it learned in an earlier run carries over.
    st->clock = &clock;
    st->on_resolved = std::move(on_resolved);
    st->resolver.emplace(st->service);
    std::vector<runtime::Task<void>> loops;
    loops.push_back(ask_loop(st));
    // Three query sockets and a listener make 1 + 3 + 1 = 5 tasks.
    for (auto& s : st->query_sockets) loops.push_back(receive_loop(st, s));
    if (st->listener) loops.push_back(receive_loop(st, *st->listener));
    auto all = all_of(std::move(loops));
    auto limited = runtime::with_deadline_at(clock, deadline, std::move(all));
    co_await std::move(limited);
    st->on_resolved = nullptr;
}

}  // namespace

// Interfaces are best effort: a failed listing or a failed socket is logged and passed over. The
// call fails only when no interface gave a query socket and the default one can't be made either.
Result<std::unique_ptr<MdnsQuerier>> MdnsQuerier::open(runtime::Executor executor,
                                                       std::string service_type,
                                                       MdnsQuerierOptions options) {
    auto st = std::make_shared<State>(asio::make_strand(executor));
    st->service = std::move(service_type);
    st->options = std::move(options);

    std::vector<Ipv4> interfaces;
    if (st->options.interfaces) {
        interfaces = *st->options.interfaces;
        if (interfaces.size() > kMaxMdnsInterfaces) interfaces.resize(kMaxMdnsInterfaces);
    } else if (auto listed = list_ipv4_interfaces(); listed.ok()) {
        interfaces = multicast_interfaces(*listed);
    } else {
        mdns_querier_log.debug("{} ({})", listed.message(), listed.error().cause);
    }
    for (const auto& i : interfaces) {
        auto s = query_socket(st->strand, i);
        if (!s.ok()) {
            mdns_querier_log.debug("not asking on {}: {}", address_of(i).to_string(), s.message());
            continue;
        }
        st->query_sockets.push_back(std::move(*s));
    }
    if (st->query_sockets.empty()) {
        // No interface to name: the system's default one, as for any datagram.
        st->query_sockets.push_back(VANTREL_TRY_VALUE(query_socket(st->strand, std::nullopt)));
    }
    if (st->options.listen_port) st->open_listener(interfaces);
    return std::unique_ptr<MdnsQuerier>(new MdnsQuerier(std::move(st)));
}

MdnsQuerier::MdnsQuerier(std::shared_ptr<State> state) : state_(std::move(state)) {}

MdnsQuerier::~MdnsQuerier() = default;

// Asks the socket rather than the options, so a listen_port of 0 gives the port the system chose.
std::optional<std::uint16_t> MdnsQuerier::listen_port() const {
    if (!state_->listener) return std::nullopt;
    boost::system::error_code ec;
    const auto local = state_->listener->local_endpoint(ec);
    if (ec) return std::nullopt;
    return local.port();
}

// One run at a time: clock, callback and resolver live in the shared State, and a second run would
// replace them under the first. The callback is called on the strand, and the clock must live
// until the run ends.
runtime::Task<void> MdnsQuerier::run_until(runtime::Clock& clock, runtime::TimePoint deadline,
                                           MdnsResolvedFn on_resolved) {
    if (clock.now() >= deadline) co_return;
    auto body = run_on_strand(state_, clock, deadline, std::move(on_resolved));
    // Moves the work to the strand while the caller waits on its own executor; cancelling the
    // caller passes on to the spawned coroutine.
    auto running = asio::co_spawn(state_->strand, std::move(body), asio::use_awaitable);
    co_await std::move(running);
}

}  // namespace vantrel::net
