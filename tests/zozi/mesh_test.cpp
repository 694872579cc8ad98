// Waypoints with their lock and expiry, store-and-forward routers and replayed texts, and the
// mesh fan-out.
#include <gtest/gtest.h>

#include "zozi/packet.h"
#include "zozi_commands/zozi_commands.h"
#include "zozi_fixture.h"

namespace vantrel::zozi {
namespace {

using namespace testing;

class MeshTest : public ZoziTest {
  protected:
    void handle(const proto::FromRadio& message) {
        const auto& p = std::get<proto::FromRadio::packet>(message.payload_variant);
        auto status = handle_packet_as(*zozi, kOwn, p);
        ASSERT_TRUE(status.ok()) << status.message();
    }
    // Only the events of one type.
    std::vector<std::string> of(const char* type) {
        std::vector<std::string> out;
        for (auto& e : take_events())
            if (e.rfind(std::string(type) + " ", 0) == 0) out.push_back(e);
        return out;
    }
};

proto::FromRadio waypoint(std::uint32_t from, std::uint32_t id, std::uint32_t expire,
                          std::uint32_t locked_to) {
    proto::Waypoint w;
    w.id = id;
    w.name = "camp";
    w.expire = expire;
    w.locked_to = locked_to;
    return packet(Header{.from = from, .id = id + from, .channel = 1}, 8, encoded(w));
}

TEST_F(MeshTest, WaypointsHonourTheirLockAndExpiry) {
    // No store: announced even when expired.
    handle(waypoint(5, 1, 1, 0));
    EXPECT_EQ(of("waypoint"), std::vector<std::string>{
        R"(waypoint {"channel":1,"fromNode":5,"id":1,"waypoint":{"expire":1,"id":1,"name":"camp"}})"});

    ASSERT_TRUE(open_radio_store(*history, kOwn));
    const std::vector<std::pair<proto::FromRadio, const char*>> steps = {
        {waypoint(5, 2, 0, 5),
         R"(waypoint {"channel":1,"fromNode":5,"id":2,"updated":1700000000000,"waypoint":{"id":2,"lockedTo":5,"name":"camp"}})"},
        // Locked to 5: another node changes nothing, even with an expired copy.
        {waypoint(6, 2, 0, 0), nullptr},
        {waypoint(6, 2, 1, 0), nullptr},
        // The owner replaces it, and may expire it.
        {waypoint(5, 2, 0, 0),
         R"(waypoint {"channel":1,"fromNode":5,"id":2,"updated":1700000000000,"waypoint":{"id":2,"name":"camp"}})"},
        {waypoint(6, 2, 1'600'000'000, 0), R"(waypoint {"deleted":true,"id":2})"},
        // Expired with no row: still announced as deleted.
        {waypoint(6, 3, 1'700'000'000, 0), R"(waypoint {"deleted":true,"id":3})"},
    };
    for (const auto& [message, want] : steps) {
        handle(message);
        EXPECT_EQ(of("waypoint"), want ? std::vector<std::string>{want} : std::vector<std::string>{});
    }
    EXPECT_EQ(count("SELECT count(*) FROM waypoints"), 0);
}

proto::FromRadio store_forward(std::uint32_t from, const proto::StoreAndForward& m,
                               std::uint32_t to = kBroadcast, std::uint32_t id = 1) {
    return packet(Header{.from = from, .to = to, .id = id, .channel = 2}, 65, encoded(m));
}

TEST_F(MeshTest, StoreAndForwardRoutersAndReplayedTexts) {
    ASSERT_TRUE(open_radio_store(*history, kOwn));
    using SF = proto::StoreAndForward;
    auto with_rr = [](std::int32_t rr) {
        SF m;
        m.rr = rr;
        return m;
    };
    SF history_answer = with_rr(6);
    history_answer.variant.emplace<SF::history>(proto::StoreAndForward_History{12, 7'200'000, 0});
    SF stats = with_rr(7);
    stats.variant.emplace<SF::stats>();
    SF broadcast = with_rr(9);
    broadcast.original_id = 500;
    broadcast.variant.emplace<SF::text>(bytes("old\xc0"));
    SF direct = with_rr(8);
    direct.variant.emplace<SF::text>(bytes("to you"));

    struct Step {
        proto::FromRadio message;
        std::vector<std::string> events;
        std::vector<std::uint32_t> routers;
    };
    const std::vector<Step> steps = {
        {store_forward(kOwn, with_rr(2)), {R"(storeForward {"kind":"heartbeat","router":43981})"}, {}},
        {store_forward(20, with_rr(3)), {}, {}},
        {store_forward(20, with_rr(10)), {}, {}},
        {store_forward(20, with_rr(4)), {}, {20}},
        {store_forward(21, history_answer),
         {R"(storeForward {"kind":"history","messages":12,"minutes":120,"router":21})"}, {20, 21}},
        {store_forward(22, stats), {R"(storeForward {"kind":"stats","router":22,"stats":{}})"},
         {20, 21, 22}},
        {store_forward(20, broadcast),
         {R"(message {"channel":2,"conv":"ch:2","emoji":false,"error":null,"fromNode":20,"hops":null,"id":1,"outgoing":false,"packetId":500,"pki":false,"replyId":0,"rssi":null,"snr":null,"status":"received","text":"old�","time":1700000000000,"toNode":4294967295,"viaMqtt":false})"},
         {20, 21, 22}},
        {store_forward(20, broadcast), {}, {20, 21, 22}},
        {store_forward(kOwn, direct, 30, 8),
         {R"(message {"channel":2,"conv":"dm:30","emoji":false,"error":null,"fromNode":43981,"hops":null,"id":2,"outgoing":false,"packetId":8,"pki":false,"replyId":0,"rssi":null,"snr":null,"status":"received","text":"to you","time":1700000000000,"toNode":30,"viaMqtt":false})"},
         {20, 21, 22}},
    };
    for (const auto& step : steps) {
        handle(step.message);
        std::vector<std::string> events;
        for (auto& e : take_events())
            if (e.rfind("storeForward", 0) == 0 || e.rfind("message", 0) == 0) events.push_back(e);
        EXPECT_EQ(events, step.events);
        std::vector<std::uint32_t> routers;
        for (auto& [node, t] : zozi->routers) routers.push_back(node);
        EXPECT_EQ(routers, step.routers);
    }
}

TEST(MeshFanout, EachEventGoesWhereItBelongs) {
    std::vector<std::string> got;
    auto recorder = [&](const char* who) {
        return EventSink([&got, who](std::string_view type, JsonPayload data) {
            got.push_back(std::string(who) + " " + std::string(type) + " " +
                          json::payload_text(std::move(data)));
        });
    };
    auto sink = mesh_event_fanout(
        {recorder("page"), recorder("survey"), recorder("positions"), recorder("scripts")});
    sink("heard", Json{{"from", 5}});
    sink("selfPosition", JsonText{R"({"latitudeI":1})"});
    sink("message", JsonText{R"({"id":3,"conv":"ch:0"})"});
    EXPECT_EQ(got, (std::vector<std::string>{
                       R"(survey heard {"from":5})",
                       R"(positions selfPosition {"latitudeI":1})",
                       R"(scripts message {"id":3,"conv":"ch:0"})",
                       R"(page zozi {"type":"message","data":{"id":3,"conv":"ch:0"}})",
                   }));
    // With no survey recorder, a "heard" reaches nobody.
    got.clear();
    mesh_event_fanout({recorder("page"), {}, {}, {}})("heard", Json{{"from", 5}});
    EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace vantrel::zozi
