#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "fake_mdns_responder.h"
#include "net/mdns_querier.h"
#include "net/mdns_resolver.h"
#include "net/network_scan.h"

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
DnsMessage response(std::vector<DnsRecord> records) {
    DnsMessage m;
    m.flags = 0x8400;
    m.records = std::move(records);
    return m;
}
Bytes packet(std::vector<DnsRecord> records) {
    return *build_dns_message(response(std::move(records)));
}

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
    EXPECT_EQ(kinds(), (Q{{kService, 12}, {"node.local.", 1}, {"node.local.", 28}}));
    // Owner names compare without case; a goodbye (TTL 0) adds nothing.
    auto goodbye = a("NODE.local.", {10, 0, 0, 9});
    goodbye.ttl = 0;
    EXPECT_TRUE(r.take(response({goodbye})).empty());
    auto got = r.take(response({a("NODE.local.", {10, 0, 0, 5})}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (MdnsResolved{"node-a1b2." + kService, {{10, 0, 0, 5}}, {}, 4403}));
    EXPECT_EQ(kinds(), (Q{{kService, 12}}));
    // The same answer again changes nothing; a new address reports the service again.
    EXPECT_TRUE(r.take(response({a("node.local.", {10, 0, 0, 5})})).empty());
    EXPECT_EQ(r.take(response({a("node.local.", {10, 0, 0, 6})})).size(), 1u);
    // Queries (not responses) and records of other services are not taken.
    DnsMessage query = response({ptr("other")});
    query.flags = 0;
    EXPECT_TRUE(r.take(query).empty());
    EXPECT_TRUE(r.take(response({{"_http._tcp.local.", 12, 1, 120, DnsPtr{"x._http._tcp.local."}}}))
                    .empty());
    EXPECT_EQ(kinds(), (Q{{kService, 12}}));
}

TEST(MdnsResolver, BoundsWhatTheNetworkCanMakeItKeep) {
    MdnsResolver r(kService);
    std::vector<DnsRecord> many;
    for (int i = 0; i < 200; ++i) many.push_back(ptr("n" + std::to_string(i)));
    (void)r.take(response(many));
    EXPECT_EQ(r.open_questions().size(), 1 + kMaxMdnsInstances);
}

// Ends the stream once `wanted` events came, so loopback tests need not wait for a deadline.
class Counted final : public MdnsEventSource {
  public:
    Counted(MdnsEventSource& inner, std::size_t wanted) : inner_(inner), left_(wanted) {}
    MdnsEvent next(std::chrono::steady_clock::time_point) override {
        if (left_ == 0) return {MdnsNext::ended, std::nullopt};
        // A generous guard against a lost packet; normally answers come in microseconds.
        auto e = inner_.next(std::chrono::steady_clock::now() + 10s);
        if (e.kind == MdnsNext::event) --left_;
        return e;
    }

  private:
    MdnsEventSource& inner_;
    std::size_t left_;
};

MdnsQuerierOptions loopback(std::uint16_t port) {
    MdnsQuerierOptions o;
    o.destination = {127, 0, 0, 1};
    o.port = port;
    return o;
}

TEST(MdnsQuerier, CollectsFromALoopbackResponder) {
    // One packet with everything, sent twice: two instances on one address, one IPv6 only.
    const Bytes answer =
        packet({ptr("node-a1b2"), ptr("node-c3d4"), ptr("six"), srv("node-a1b2", 4403, "a.local."),
                srv("node-c3d4", 4404, "a.local."), srv("six", 4403, "six.local."),
                a("a.local.", {192, 168, 1, 40}), aaaa("six.local.")});
    testing::FakeMdnsResponder responder([&](const DnsMessage&) {
        return std::vector<Bytes>{answer, answer};
    });
    auto querier = MdnsQuerier::start(kService, loopback(responder.port()));
    ASSERT_TRUE(querier.ok()) << querier.message();
    Counted source(**querier, 3);  // node-a1b2, node-c3d4 and six, each reported once
    runtime::ManualClock clock;
    auto radios = collect_network_radios(source, clock, clock.now() + 4s);
    EXPECT_EQ(radios, (std::vector<NetworkRadio>{{"node-a1b2", "192.168.1.40", 4403}}));
    const auto queries = responder.queries();
    ASSERT_FALSE(queries.empty());
    EXPECT_EQ(queries[0].questions, (std::vector<DnsQuestion>{{kService, 12, kDnsClassIn}}));
}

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
    auto querier = MdnsQuerier::start(kService, loopback(responder.port()));
    ASSERT_TRUE(querier.ok());
    Counted source(**querier, 1);
    runtime::ManualClock clock;
    EXPECT_EQ(collect_network_radios(source, clock, clock.now() + 4s),
              (std::vector<NetworkRadio>{{"node-a1b2", "10.1.2.3", 4403}}));
}

TEST(MdnsQuerier, DamagedAnswersAreDroppedAndTheQuerierGoesOn) {
    testing::FakeMdnsResponder responder([&](const DnsMessage&) {
        Bytes damaged = packet({ptr("x")});
        damaged.resize(damaged.size() - 3);
        return std::vector<Bytes>{
            Bytes{1, 2, 3}, damaged, Bytes(9500, 0),
            packet({ptr("ok"), srv("ok", 1, "h.local."), a("h.local.", {1, 2, 3, 4})})};
    });
    auto querier = MdnsQuerier::start(kService, loopback(responder.port()));
    ASSERT_TRUE(querier.ok());
    auto e = (*querier)->next(std::chrono::steady_clock::now() + 10s);
    ASSERT_EQ(e.kind, MdnsNext::event);
    EXPECT_EQ(e.resolved->full_name, "ok." + kService);
    (*querier)->shutdown();
    EXPECT_EQ((*querier)->next(std::chrono::steady_clock::now() + 10s).kind, MdnsNext::ended);
}

// A scripted event stream; it ends when the script does.
class Scripted final : public MdnsEventSource {
  public:
    explicit Scripted(std::deque<MdnsEvent> events) : events_(std::move(events)) {}
    MdnsEvent next(std::chrono::steady_clock::time_point) override {
        ++calls;
        if (events_.empty()) return {MdnsNext::ended, std::nullopt};
        auto e = std::move(events_.front());
        events_.pop_front();
        return e;
    }
    int calls = 0;

  private:
    std::deque<MdnsEvent> events_;
};

MdnsEvent resolved(std::string full, std::vector<Ipv4> v4, std::uint16_t port = 4403) {
    return {MdnsNext::event, MdnsResolved{std::move(full), std::move(v4), {}, port}};
}

TEST(NetworkScan, KeepsTheFirstResolutionOfEachAddress) {
    const MdnsEvent v6_only{MdnsNext::event,
                            MdnsResolved{"v6._meshtastic._tcp.local.", {}, {Ipv6{}}, 1}};
    Scripted source({
        resolved("node-a1b2._meshtastic._tcp.local.", {{192, 168, 1, 40}}),
        v6_only,
        resolved("node-a1b2._meshtastic._tcp.local.", {{192, 168, 1, 40}}, 9999),  // again
        resolved("other._meshtastic._tcp.local.", {{192, 168, 1, 40}}),            // same host
        resolved("plain-name.local.", {{10, 0, 0, 2}, {10, 0, 0, 3}}, 80),
        resolved("My\\.Radio._meshtastic._tcp.local.", {{10, 0, 0, 4}}),
        {MdnsNext::timed_out, std::nullopt},
        resolved("late._meshtastic._tcp.local.", {{10, 0, 0, 5}}),
    });
    runtime::ManualClock clock;
    EXPECT_EQ(collect_network_radios(source, clock, clock.now() + 4s),
              (std::vector<NetworkRadio>{{"node-a1b2", "192.168.1.40", 4403},
                                         {"plain-name.local.", "10.0.0.2", 80},
                                         {"My.Radio", "10.0.0.4", 4403}}));
}

TEST(NetworkScan, ZeroSecondsEndsAtOnceAndAnUnrepresentableTimeIsRefused) {
    runtime::ManualClock clock;
    Scripted source({resolved("a._meshtastic._tcp.local.", {{1, 2, 3, 4}})});
    EXPECT_TRUE(collect_network_radios(source, clock, clock.now()).empty());
    EXPECT_EQ(source.calls, 0);

    testing::FakeMdnsResponder responder([](const DnsMessage&) { return std::vector<Bytes>{}; });
    auto none = mdns_browse(0, clock, loopback(responder.port()));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    for (std::uint64_t huge : {std::uint64_t{1} << 62, ~std::uint64_t{0}}) {
        auto r = mdns_browse(huge, clock, loopback(responder.port()));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.message(), "That scan time is too long.");
    }
}

TEST(NetworkScan, ResultJson) {
    EXPECT_EQ(network_radios_json({}).dump(), "[]");
    EXPECT_EQ(network_radios_json({{"node-a1b2", "192.168.1.40", 4403}}),
              nlohmann::json::parse(R"([{"name":"node-a1b2","host":"192.168.1.40","port":4403}])"));
}

}  // namespace
}  // namespace vantrel::net
