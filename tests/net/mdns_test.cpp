/*
 * Checks the finding of radios on the local network, from the bookkeeping of answers up to the
 * finished list. MdnsResolver is fed messages directly and shows which questions it still has
 * open; MdnsQuerier and mdns_browse talk over real loopback sockets to a FakeMdnsResponder on
 * another thread; the scan functions turn resolved services into radios and JSON. Two kinds of
 * time are in play: the querier's rounds and deadlines follow a ManualClock that the tests
 * advance, while packets need real time, which pump_until gives them. A test therefore waits for
 * the packets first and moves the clock afterwards.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <set>

#include <nlohmann/json.hpp>

#include "fake_mdns_responder.h"
#include "net/mdns_querier.h"
#include "net/mdns_resolver.h"
#include "net/network_scan.h"
#include "runtime/run_util.h"

namespace vantrel::net {
namespace {

using namespace std::chrono_literals;
const std::string kService(MESHTASTIC_MDNS_SERVICE);

DnsRecord ptr(const std::string& instance) {
    return {kService, 12, 1, 4500, DnsPtr{instance + "." + kService}};
}
DnsRecord srv(const std::string& instance, std::uint16_t port, const std::string& host) {
    return {instance + "." + kService, 33, 1, 120, DnsSrv{0, 0, port, host}};
}
DnsRecord a(const std::string& host, Ipv4 address) {
    return {host, 1, 1, 120, DnsA{address}};
}
DnsRecord aaaa(const std::string& host) {
    Ipv6 v6{};
    v6[0] = 0xfe;
    v6[1] = 0x80;
    v6[15] = 1;
    return {host, 28, 1, 120, DnsAaaa{v6}};
}
// The flags 0x8400 mark an authoritative response. The response bit matters, because the resolver
// ignores messages without it.
DnsMessage response(std::vector<DnsRecord> records) {
    DnsMessage m;
    m.flags = 0x8400;
    m.records = std::move(records);
    return m;
}
// Takes the built bytes without checking for failure, so the records passed in must have names
// that can be written.
Bytes packet(std::vector<DnsRecord> records) {
    return *build_dns_message(response(std::move(records)));
}

// Each step answers the question the one before opened: PTR names an instance, SRV gives its port
// and host, and an address completes it. The PTR question stays open throughout, so further
// instances can still be found.
TEST(MdnsResolver, FollowsPtrThenSrvThenAddress) {
    MdnsResolver r(kService);
    auto kinds = [&] {
        std::vector<std::pair<std::string, std::uint16_t>> out;
        for (const auto& q : r.open_questions()) out.emplace_back(q.name, q.type);
        return out;
    };
    using Q = std::vector<std::pair<std::string, std::uint16_t>>;
    EXPECT_EQ(kinds(), (Q{{kService, 12}}));
    EXPECT_TRUE(r.take(response({ptr("node-a1b2")})).empty());
    EXPECT_EQ(kinds(), (Q{{kService, 12}, {"node-a1b2." + kService, 33}}));
    EXPECT_TRUE(r.take(response({srv("node-a1b2", 4403, "node.local.")})).empty());
    // The SRV question is gone and the host is asked for by both address types, 1 for IPv4 and 28
    // for IPv6.
    EXPECT_EQ(kinds(), (Q{{kService, 12}, {"node.local.", 1}, {"node.local.", 28}}));
    // Owner names compare without case; a goodbye (TTL 0) adds nothing.
    auto goodbye = a("NODE.local.", {10, 0, 0, 9});
    goodbye.ttl = 0;
    EXPECT_TRUE(r.take(response({goodbye})).empty());
    auto got = r.take(response({a("NODE.local.", {10, 0, 0, 5})}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (MdnsResolved{"node-a1b2." + kService, {{10, 0, 0, 5}}, {}, 4403}));
    // One IPv4 address is enough: the IPv6 question for the host closes as well.
    EXPECT_EQ(kinds(), (Q{{kService, 12}}));
    // The same answer again changes nothing; a new address reports the service again.
    EXPECT_TRUE(r.take(response({a("node.local.", {10, 0, 0, 5})})).empty());
    EXPECT_EQ(r.take(response({a("node.local.", {10, 0, 0, 6})})).size(), 1u);
    // Queries (not responses) and records of other services are not taken.
    DnsMessage query = response({ptr("other")});
    // Clearing the flags removes the response bit, which makes the same records a query.
    query.flags = 0;
    EXPECT_TRUE(r.take(query).empty());
    EXPECT_TRUE(r.take(response({{"_http._tcp.local.", 12, 1, 120, DnsPtr{"x._http._tcp.local."}}}))
                    .empty());
    EXPECT_EQ(kinds(), (Q{{kService, 12}}));
}

TEST(MdnsResolver, BoundsWhatTheNetworkCanMakeItKeep) {
    MdnsResolver r(kService);
    std::vector<DnsRecord> many;
    for (int i = 0; i < 200; ++i) {
        // Appended rather than `"n" + std::to_string(i)`, which g++ 12 at -O3 takes for an
        // overflowing copy (-Wstringop-overflow, a false positive).
        std::string name = "n";
        name += std::to_string(i);
        many.push_back(ptr(name));
    }
    (void)r.take(response(many));
    // An instance without an SRV record costs one open question, so the count is the PTR question
    // plus the instances kept. The 200 offered must stay above kMaxMdnsInstances for this to test
    // the bound.
    EXPECT_EQ(r.open_questions().size(), 1 + kMaxMdnsInstances);
}

// Runs the io_context until `done` holds; the responder answers on its own thread, so this
// waits in short real-time steps, with a generous guard against a lost packet.
template <class F>
bool pump_until(boost::asio::io_context& io, F done) {
    // Measured on the real clock, because a ManualClock would stand still while the other thread
    // works and the guard would not fire.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        // An io_context that has run out of work stays stopped, and run_for would then return at
        // once without handling anything new.
        io.restart();
        io.run_for(2ms);
    }
    return true;
}

MdnsQuerierOptions loopback(std::uint16_t port, std::vector<Ipv4> interfaces = {{127, 0, 0, 1}}) {
    MdnsQuerierOptions o;
    o.destination = {127, 0, 0, 1};
    o.port = port;
    o.interfaces = std::move(interfaces);
    o.listen_port = std::nullopt;
    return o;
}

// One run of a querier on a test io_context and manual clock, collecting what it resolves.
struct QuerierRun {
    runtime::ManualClock clock;  // outlives the io_context and what it still holds
    boost::asio::io_context io;
    // Declared after io, so it is destroyed first, while the io_context its sockets belong to
    // still exists.
    std::unique_ptr<MdnsQuerier> querier;
    std::vector<MdnsResolved> resolved;
    runtime::JoinHandle<void> handle;

    explicit QuerierRun(MdnsQuerierOptions options) {
        auto opened = MdnsQuerier::open(io.get_executor(), kService, std::move(options));
        // A constructor cannot use ASSERT, which returns on failure, so a failed open leaves
        // querier null and the tests check it before calling start.
        EXPECT_TRUE(opened.ok()) << opened.message();
        if (opened.ok()) querier = std::move(*opened);
    }
    // The deadline is fixed from the manual clock at this moment. The callback holds this, so the
    // object must stay in place until the run has ended.
    void start(std::chrono::seconds scan = 4s) {
        handle = runtime::spawn(
            io.get_executor(),
            querier->run_until(clock, clock.now() + scan,
                               [this](const MdnsResolved& r) { resolved.push_back(r); }),
            "querier");
    }
    // Past the deadline: the run ends.
    void finish() {
        // An hour is far beyond the default scan of 4 s. Tests call this before comparing resolved
        // in full, since nothing is added once the run has finished.
        clock.advance(1h);
        EXPECT_TRUE(pump_until(io, [&] { return handle.finished(); }));
    }
};

TEST(MdnsBrowse, CollectsFromALoopbackResponderUntilTheDeadline) {
    // One packet with everything, sent twice: two instances on one address, one IPv6 only.
    const Bytes answer =
        packet({ptr("node-a1b2"), ptr("node-c3d4"), ptr("six"), srv("node-a1b2", 4403, "a.local."),
                srv("node-c3d4", 4404, "a.local."), srv("six", 4403, "six.local."),
                a("a.local.", {192, 168, 1, 40}), aaaa("six.local.")});
    // The handler reads answer by reference on the responder's thread, which is why answer is
    // declared first and left unchanged.
    testing::FakeMdnsResponder responder([&](const DnsMessage&) {
        return std::vector<Bytes>{answer, answer};
    });
    runtime::ManualClock clock;
    boost::asio::io_context io;
    auto browse =
        runtime::spawn(io.get_executor(), mdns_browse(4, clock, loopback(responder.port())));
    // Both packets must have left before the clock moves, or the scan could reach its deadline
    // without having heard them.
    ASSERT_TRUE(pump_until(io, [&] { return responder.replies_sent() >= 2; }));
    runtime::testing::poll(io);
    // The scan lasts until its deadline even when the radios answered at once.
    clock.advance(3999ms);
    runtime::testing::poll(io);
    EXPECT_FALSE(browse.finished());
    // 3999 ms and this one make exactly the 4 s asked for, so the scan may end now and not a step
    // earlier.
    clock.advance(1ms);
    ASSERT_TRUE(pump_until(io, [&] { return browse.finished(); }));
    auto radios = runtime::testing::finish(io, browse);
    ASSERT_TRUE(radios.ok() && radios->ok());
    // Three instances give one radio: node-c3d4 shares the address of node-a1b2, and six has no
    // IPv4 address. The second copy of the packet adds nothing either.
    EXPECT_EQ(**radios, (std::vector<NetworkRadio>{{"node-a1b2", "192.168.1.40", 4403}}));
    const auto queries = responder.queries();
    ASSERT_FALSE(queries.empty());
    EXPECT_EQ(queries[0].message.questions,
              (std::vector<DnsQuestion>{{kService, 12, kDnsClassIn}}));
}

// The clock is not advanced until the service is resolved, so the follow-up questions have to go
// out as answers arrive and not with the next round. The instance "other" gets no SRV answer,
// which must not hold back node-a1b2.
TEST(MdnsQuerier, AsksForWhatTheFirstAnswerLeftOpen) {
    // A responder that answers each question on its own, as a plain unicast DNS server would.
    testing::FakeMdnsResponder responder([&](const DnsMessage& q) {
        std::vector<Bytes> out;
        for (const auto& question : q.questions) {
            if (question.type == 12) out.push_back(packet({ptr("node-a1b2"), ptr("other")}));
            if (question.type == 33 && dns_name_equal(question.name, "node-a1b2." + kService))
                out.push_back(packet({srv("node-a1b2", 4403, "n.local.")}));
            if (question.type == 1 && question.name == "n.local.")
                out.push_back(packet({a("n.local.", {10, 1, 2, 3})}));
        }
        return out;
    });
    QuerierRun run(loopback(responder.port()));
    ASSERT_TRUE(run.querier);
    run.start();
    ASSERT_TRUE(pump_until(run.io, [&] { return !run.resolved.empty(); }));
    run.finish();
    EXPECT_EQ(run.resolved,
              (std::vector<MdnsResolved>{{"node-a1b2." + kService, {{10, 1, 2, 3}}, {}, 4403}}));
}

// Every interface is asked, from its own address, and again each interval of the clock.
TEST(MdnsQuerier, AsksOnEveryInterfaceEachRound) {
    testing::FakeMdnsResponder responder([](const DnsMessage&) { return std::vector<Bytes>{}; });
    QuerierRun run(loopback(responder.port(), {{127, 0, 0, 1}, {127, 0, 0, 2}}));
    ASSERT_TRUE(run.querier);
    // A multiset keeps repeats, so the check sees how often each address asked and not merely that
    // it did.
    auto senders = [&] {
        std::multiset<std::string> out;
        for (const auto& q : responder.queries()) out.insert(q.from);
        return out;
    };
    run.start();
    ASSERT_TRUE(pump_until(run.io, [&] { return senders().size() == 2; }));
    EXPECT_EQ(senders(), (std::multiset<std::string>{"127.0.0.1", "127.0.0.2"}));
    // One second brings one more round: two interfaces asked twice make four queries.
    run.clock.advance(1s);
    ASSERT_TRUE(pump_until(run.io, [&] { return senders().size() == 4; }));
    EXPECT_EQ(senders(),
              (std::multiset<std::string>{"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2"}));
    run.finish();
}

TEST(MdnsQuerier, MulticastInterfacesAreTheUpOnesWithMulticast) {
    const std::vector<Ipv4Interface> listed = {
        {"lo", {127, 0, 0, 1}, true, false},    {"eth0", {192, 168, 1, 5}, true, true},
        {"eth0", {192, 168, 2, 5}, true, true},  // a second address of the same interface
        {"wlan0", {10, 0, 0, 7}, false, true},   // down
        {"wlan1", {10, 0, 1, 7}, true, true},
    };
    // The loopback interface lacks multicast and wlan0 is down, so both are left out. eth0 is
    // listed twice and counts once, with its first address.
    EXPECT_EQ(multicast_interfaces(listed), (std::vector<Ipv4>{{192, 168, 1, 5}, {10, 0, 1, 7}}));
    // All hundred share one address but have different names, so they count as separate interfaces
    // and the list is cut by kMaxMdnsInterfaces alone.
    std::vector<Ipv4Interface> many;
    for (int i = 0; i < 100; ++i)
        many.push_back({"if" + std::to_string(i), {10, 0, 0, 1}, true, true});
    EXPECT_EQ(multicast_interfaces(many).size(), kMaxMdnsInterfaces);
}

// Announcements that reach the listening socket count like answers to our own questions.
TEST(MdnsQuerier, KeepsAnnouncementsNobodyAskedFor) {
    testing::FakeMdnsResponder responder([](const DnsMessage&) { return std::vector<Bytes>{}; });
    auto options = loopback(responder.port());
    // Port 0 lets the system choose a free port for the listening socket; listen_port() then tells
    // the test where to send.
    options.listen_port = 0;
    QuerierRun run(options);
    ASSERT_TRUE(run.querier);
    const auto listening = run.querier->listen_port();
    ASSERT_TRUE(listening);
    run.start();
    // A first query shows that the querier is running before the announcement is sent.
    ASSERT_TRUE(pump_until(run.io, [&] { return !responder.queries().empty(); }));
    responder.announce(
        packet({ptr("quiet"), srv("quiet", 4403, "q.local."), a("q.local.", {10, 9, 8, 7})}),
        *listening);
    ASSERT_TRUE(pump_until(run.io, [&] { return !run.resolved.empty(); }));
    run.finish();
    EXPECT_EQ(run.resolved,
              (std::vector<MdnsResolved>{{"quiet." + kService, {{10, 9, 8, 7}}, {}, 4403}}));
}

TEST(MdnsQuerier, DamagedAnswersAreDroppedAndTheQuerierGoesOn) {
    // The usable packet is sent last, so the querier must get past the others to reach it: three
    // bytes, fewer than the 12 of a header; a PTR record with its last three bytes missing; and
    // 9500 zero bytes.
    testing::FakeMdnsResponder responder([&](const DnsMessage&) {
        Bytes damaged = packet({ptr("x")});
        damaged.resize(damaged.size() - 3);
        return std::vector<Bytes>{
            Bytes{1, 2, 3}, damaged, Bytes(9500, 0),
            packet({ptr("ok"), srv("ok", 1, "h.local."), a("h.local.", {1, 2, 3, 4})})};
    });
    QuerierRun run(loopback(responder.port()));
    ASSERT_TRUE(run.querier);
    run.start();
    ASSERT_TRUE(pump_until(run.io, [&] { return !run.resolved.empty(); }));
    run.finish();
    ASSERT_EQ(run.resolved.size(), 1u);
    EXPECT_EQ(run.resolved[0].full_name, "ok." + kService);
}

MdnsResolved resolved(std::string full, std::vector<Ipv4> v4, std::uint16_t port = 4403) {
    return MdnsResolved{std::move(full), std::move(v4), {}, port};
}

TEST(NetworkScan, KeepsTheFirstResolutionOfEachAddress) {
    const std::vector<MdnsResolved> heard = {
        resolved("node-a1b2._meshtastic._tcp.local.", {{192, 168, 1, 40}}),
        MdnsResolved{"v6._meshtastic._tcp.local.", {}, {Ipv6{}}, 1},
        resolved("node-a1b2._meshtastic._tcp.local.", {{192, 168, 1, 40}}, 9999),  // again
        resolved("other._meshtastic._tcp.local.", {{192, 168, 1, 40}}),            // same host
        resolved("plain-name.local.", {{10, 0, 0, 2}, {10, 0, 0, 3}}, 80),
        resolved("My\\.Radio._meshtastic._tcp.local.", {{10, 0, 0, 4}}),
        // Bytes that are no UTF-8 become U+FFFD, so the name is text for every writer.
        resolved("\xff"
                 "Bad._meshtastic._tcp.local.",
                 {{10, 0, 0, 5}}),
    };
    std::vector<NetworkRadio> radios;
    for (const auto& r : heard) add_network_radio(radios, r);
    // A name without the service suffix is kept whole, and an escaped dot becomes a plain one. The
    // string literals are split before "Bad" because B, a and d are hex digits and would be read
    // as part of the \x escape.
    EXPECT_EQ(radios, (std::vector<NetworkRadio>{{"node-a1b2", "192.168.1.40", 4403},
                                                 {"plain-name.local.", "10.0.0.2", 80},
                                                 {"My.Radio", "10.0.0.4", 4403},
                                                 {"\xEF\xBF\xBD"
                                                  "Bad",
                                                  "10.0.0.5", 4403}}));
    EXPECT_EQ(instance_name("\xfe"
                            "x.local."),
              "\xEF\xBF\xBD"
              "x.local.");
}

TEST(NetworkScan, ZeroSecondsEndsAtOnceAndAnUnrepresentableTimeIsRefused) {
    testing::FakeMdnsResponder responder([](const DnsMessage&) { return std::vector<Bytes>{}; });
    runtime::ManualClock clock;
    boost::asio::io_context io;
    // The clock is never advanced here, so the scan has to finish without waiting on it.
    auto none = runtime::testing::run_to_end(io, mdns_browse(0, clock, loopback(responder.port())));
    ASSERT_TRUE(none.ok() && none->ok());
    EXPECT_TRUE((*none)->empty());
    // A scan lasts a minute at most: a longer one would leave the page waiting for years.
    for (std::uint64_t huge : {std::uint64_t{61}, std::uint64_t{4294967296}, std::uint64_t{1} << 62,
                               ~std::uint64_t{0}}) {
        auto r =
            runtime::testing::run_to_end(io, mdns_browse(huge, clock, loopback(responder.port())));
        // Two results are nested: the outer one says the task ran to its end, the inner one is the
        // scan's own answer, and it is the inner one that must fail.
        ASSERT_TRUE(r.ok());
        ASSERT_FALSE(r->ok());
        EXPECT_EQ(r->message(), "That scan time is too long.");
    }
    // Covers both parts of the test: neither the scan of zero seconds nor a refused one puts a
    // query on the network.
    EXPECT_TRUE(responder.queries().empty());
}

TEST(NetworkScan, ResultJson) {
    // No radios must give an empty array and not null, so a reader can loop over the result
    // without a special case.
    EXPECT_EQ(network_radios_json({}).dump(), "[]");
    // Compared as parsed JSON, so the order of the keys does not matter, while port must be a
    // number and not a string.
    EXPECT_EQ(network_radios_json({{"node-a1b2", "192.168.1.40", 4403}}),
              nlohmann::json::parse(R"([{"name":"node-a1b2","host":"192.168.1.40","port":4403}])"));
}

}  // namespace
}  // namespace vantrel::net
