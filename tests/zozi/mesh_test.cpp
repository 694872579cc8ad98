// Waypoints with their lock and expiry, store-and-forward routers and replayed texts, and the
// mesh fan-out.
#include <gtest/gtest.h>

#include "proto/ports.h"
#include "setup/mesh_state.h"
#include "zozi/fanout.h"
#include "zozi/packet.h"
#include "zozi_fixture.h"

namespace vantrel::zozi {
namespace {

using namespace testing;

// Hands packets straight to the packet handler under the node number kOwn instead of pumping a
// whole connection, so a test decides for itself whether a store is open.
class MeshTest : public ZoziTest {
  protected:
    // The message must hold a packet, otherwise std::get throws. A failed ASSERT_TRUE leaves only
    // this helper, and the calling test carries on with its next line.
    void handle(const proto::FromRadio& message) {
        const auto& p = std::get<proto::FromRadio::packet>(message.payload_variant);
        auto status = handle_packet_as(*zozi, kOwn, p);
        ASSERT_TRUE(status.ok()) << status.message();
    }
    // Only the events of one type.
    std::vector<std::string> of(const char* type) {
        // Taking the events empties the list, so events of other types are dropped here and can't
        // be looked at afterwards. The space after the type keeps a longer type name with the same
        // beginning from matching.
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
    // The packet id is the sum of both numbers, so waypoint 2 from node 5 comes as packet 7 each
    // time. The steps below rely on such repeats still being handled.
    return packet(Header{.from = from, .id = id + from, .channel = 1}, 8, encoded(w));
}

TEST_F(MeshTest, WaypointsHonourTheirLockAndExpiry) {
    // No store: announced even when expired.
    handle(waypoint(5, 1, 1, 0));
    // Without a store the event has no "updated" time, unlike the ones announced once a store is
    // open.
    EXPECT_EQ(
        of("waypoint"),
        std::vector<std::string>{
            R"(waypoint {"channel":1,"fromNode":5,"id":1,"waypoint":{"expire":1,"id":1,"name":"camp"}})"});

    ASSERT_TRUE(open_radio_store(*history, kOwn));
    // The steps share one stored row and depend on their order. Expiry is in seconds and 0 means
    // none; the clock stands at 1700000000000 ms, so an expiry of 1'700'000'000 is exactly now and
    // already counts as expired. Node 5's second copy has no lock, which is why node 6 can delete
    // the waypoint in the step after it.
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
        EXPECT_EQ(of("waypoint"),
                  want ? std::vector<std::string>{want} : std::vector<std::string>{});
    }
    // Waypoint 2 was deleted by its expired copy, and the expired waypoint 3 was announced without
    // being stored.
    EXPECT_EQ(count("SELECT count(*) FROM waypoints"), 0);
}

proto::FromRadio store_forward(std::uint32_t from, const proto::StoreAndForward& m,
                               std::uint32_t to = proto::kBroadcastNode, std::uint32_t id = 1) {
    return packet(Header{.from = from, .to = to, .id = id, .channel = 2}, 65, encoded(m));
}

TEST_F(MeshTest, StoreAndForwardRoutersAndReplayedTexts) {
    ASSERT_TRUE(open_radio_store(*history, kOwn));
    using SF = proto::StoreAndForward;
    // Builds a message with only its rr set; the payload variant is added afterwards where a case
    // needs one.
    auto with_rr = [](std::int32_t rr) {
        SF m;
        m.rr = rr;
        return m;
    };
    SF history_answer = with_rr(6);
    // The window is in milliseconds and the event reports minutes: 7'200'000 / 60'000 = 120.
    history_answer.variant.emplace<SF::history>(proto::StoreAndForward_History{12, 7'200'000, 0});
    SF stats = with_rr(7);
    stats.variant.emplace<SF::stats>();
    SF broadcast = with_rr(9);
    // The replayed text is stored under this original id, so the event shows packetId 500 and not
    // the id 1 of the packet that carried it. The stray byte 0xC0 is invalid UTF-8 and comes out
    // as the replacement character.
    broadcast.original_id = 500;
    broadcast.variant.emplace<SF::text>(bytes("old\xc0"));
    // With no original id set, the carrying packet's own id, 8 in the last step, becomes the
    // packetId.
    SF direct = with_rr(8);
    direct.variant.emplace<SF::text>(bytes("to you"));

    // The routers are the whole table expected after the step, not just the ones it adds.
    struct Step {
        proto::FromRadio message;
        std::vector<std::string> events;
        std::vector<std::uint32_t> routers;
    };
    // A message from kOwn leaves the router table alone, as the first and last steps show, and so
    // do rr 3 and rr 10 from node 20. The second copy of the broadcast gives no event, and the
    // next message gets row id 2, so the repeat wasn't stored.
    const std::vector<Step> steps = {
        {store_forward(kOwn, with_rr(2)),
         {R"(storeForward {"kind":"heartbeat","router":43981})"},
         {}},
        {store_forward(20, with_rr(3)), {}, {}},
        {store_forward(20, with_rr(10)), {}, {}},
        {store_forward(20, with_rr(4)), {}, {20}},
        {store_forward(21, history_answer),
         {R"(storeForward {"kind":"history","messages":12,"minutes":120,"router":21})"},
         {20, 21}},
        {store_forward(22, stats),
         {R"(storeForward {"kind":"stats","router":22,"stats":{}})"},
         {20, 21, 22}},
        {store_forward(20, broadcast),
         {R"(message {"id":1,"conv":"ch:2","packetId":500,"fromNode":20,"toNode":4294967295,"channel":2,"text":"old�","time":1700000000000,"outgoing":false,"status":"received","error":null,"snr":null,"rssi":null,"hops":null,"viaMqtt":false,"pki":false,"replyId":0,"emoji":false})"},
         {20, 21, 22}},
        {store_forward(20, broadcast), {}, {20, 21, 22}},
        {store_forward(kOwn, direct, 30, 8),
         {R"(message {"id":2,"conv":"dm:30","packetId":8,"fromNode":43981,"toNode":30,"channel":2,"text":"to you","time":1700000000000,"outgoing":false,"status":"received","error":null,"snr":null,"rssi":null,"hops":null,"viaMqtt":false,"pki":false,"replyId":0,"emoji":false})"},
         {20, 21, 22}},
    };
    for (const auto& step : steps) {
        handle(step.message);
        std::vector<std::string> events;
        // Packets may raise other events too; only the two types under test are compared.
        for (auto& e : take_events())
            if (e.rfind("storeForward", 0) == 0 || e.rfind("message", 0) == 0) events.push_back(e);
        EXPECT_EQ(events, step.events);
        std::vector<std::uint32_t> routers;
        for (auto& [node, t] : zozi->routers) routers.push_back(node);
        EXPECT_EQ(routers, step.routers);
    }
}

// Records what each destination of the fan-out receives, as "who type data" lines.
struct FanoutRig {
    struct Survey : SurveyRecorder {
        std::vector<std::string>* got;
        void record_heard(const Json& data) override {
            got->push_back("survey heard " + json::json_to_text(data));
        }
    };
    // Stands in for the script engine with a start time of 1'000'000, the moment against which a
    // node's firstSeen is judged.
    struct Scripts : ScriptTriggers {
        std::vector<std::string>* got;
        NodeArrivals arrivals{1'000'000};
        NodeArrivals& node_arrivals() override { return arrivals; }
        void fire_node_triggers(std::uint32_t num, bool is_new, const Json&) override {
            got->push_back("scripts node " + std::to_string(num) + (is_new ? " new" : " back"));
        }
        void match_message(Json data) override {
            got->push_back("scripts message " + json::json_to_text(data));
        }
    };

    // Both recorders keep a pointer to this list and the sink's lambdas capture the rig itself, so
    // a rig must not be copied or moved after construction. Sharing one list also records the
    // order in which the destinations are called.
    std::vector<std::string> got;
    std::shared_ptr<Survey> survey = std::make_shared<Survey>();
    std::shared_ptr<Scripts> scripts = std::make_shared<Scripts>();
    setup::MeshSinkCells cells;
    EventSink sink;

    // Passing false leaves both cells unset, as they are before the survey and the script engine
    // exist.
    explicit FanoutRig(bool with_states = true) {
        survey->got = &got;
        scripts->got = &got;
        if (with_states) {
            cells.survey->set(survey);
            cells.engine->set(scripts);
        }
        sink = mesh_event_fanout({EventSink([this](std::string_view type, JsonPayload data) {
                                      got.push_back("page " + std::string(type) + " " +
                                                    json::payload_text(std::move(data)));
                                  }),
                                  cells.survey,
                                  [this](proto::Position p) {
                                      got.push_back("positions " +
                                                    std::to_string(p.latitude_i.value_or(0)));
                                  },
                                  cells.engine});
    }
    // Empties the list as it returns it, so the next check sees only its own lines.
    std::vector<std::string> take() { return std::exchange(got, {}); }
};

TEST(MeshFanout, EachEventGoesWhereItBelongs) {
    struct Case {
        const char* type;
        JsonPayload data;
        std::vector<std::string> got;
    };
    // The scripts get a message before the page does, and only if it is neither outgoing nor an
    // emoji. The page receives JsonText with its keys in their given order, as "b" before "a"
    // shows, while a Json value is written with sorted keys. Node 7 is new because its firstSeen
    // equals the engine's start.
    const Case cases[] = {
        {"heard", Json{{"from", 5}}, {R"(survey heard {"from":5})"}},
        {"selfPosition", JsonText{R"({"latitudeI":1})"}, {"positions 1"}},
        // Not a position: shown to the page instead.
        {"selfPosition",
         JsonText{R"({"latitudeI":"north"})"},
         {R"(page zozi {"type":"selfPosition","data":{"latitudeI":"north"}})"}},
        {"message",
         JsonText{R"({"id":3,"conv":"ch:0"})"},
         {R"(scripts message {"conv":"ch:0","id":3})",
          R"(page zozi {"type":"message","data":{"id":3,"conv":"ch:0"}})"}},
        {"message",
         JsonText{R"({"id":4,"outgoing":true})"},
         {R"(page zozi {"type":"message","data":{"id":4,"outgoing":true}})"}},
        {"message",
         Json{{"id", 5}, {"emoji", true}},
         {R"(page zozi {"type":"message","data":{"emoji":true,"id":5}})"}},
        {"message",
         Json{{"id", 6}, {"emoji", false}, {"outgoing", false}},
         {R"(scripts message {"emoji":false,"id":6,"outgoing":false})",
          R"(page zozi {"type":"message","data":{"emoji":false,"id":6,"outgoing":false}})"}},
        {"node",
         Json{{"num", 7}, {"firstSeen", 1'000'000}, {"lastHeard", 1'000'000}},
         {"scripts node 7 new",
          R"(page zozi {"type":"node","data":{"firstSeen":1000000,"lastHeard":1000000,"num":7}})"}},
        {"status", Json{{"id", 3}}, {R"(page zozi {"type":"status","data":{"id":3}})"}},
        {"delivery",
         JsonText{R"({"b":1,"a":2})"},
         {R"(page zozi {"type":"delivery","data":{"b":1,"a":2}})"}},
        {"nodeRemoved", Json{{"num", 9}}, {R"(page zozi {"type":"nodeRemoved","data":{"num":9}})"}},
    };
    FanoutRig rig;
    for (const auto& c : cases) {
        rig.sink(c.type, c.data);
        EXPECT_EQ(rig.take(), c.got) << c.type << " " << json::payload_text(c.data);
    }
}

TEST(MeshFanout, EmptyOrDeadCellsSkipTheSurveyAndTheScripts) {
    // A "heard" event is meant for the survey alone, so with an empty cell it disappears, while
    // the message still reaches the page.
    FanoutRig empty(false);
    empty.sink("heard", Json{{"from", 5}});
    empty.sink("message", Json{{"id", 3}});
    EXPECT_EQ(empty.take(),
              (std::vector<std::string>{R"(page zozi {"type":"message","data":{"id":3}})"}));

    FanoutRig rig;
    // The rig holds the only owning pointers, since the cells don't keep their states alive. After
    // these resets the cells are set but dead, and the fan-out has to notice that on each event.
    rig.survey.reset();
    rig.scripts.reset();
    rig.sink("heard", Json{{"from", 5}});
    // First seen at 2'000'000, after the engine's start, this node would have fired the scripts as
    // new if they were still alive.
    rig.sink("node", Json{{"num", 7}, {"firstSeen", 2'000'000}});
    EXPECT_EQ(rig.take(),
              (std::vector<std::string>{
                  R"(page zozi {"type":"node","data":{"firstSeen":2000000,"num":7}})"}));

    // A cell is set once: a second state is ignored.
    runtime::SetOnceCell<SurveyRecorder> cell;
    auto first = std::make_shared<FanoutRig::Survey>();
    auto second = std::make_shared<FanoutRig::Survey>();
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_TRUE(cell.set(first));
    EXPECT_FALSE(cell.set(second));
    EXPECT_EQ(cell.get(), first);
}

TEST(NodeArrival, BoundariesOfTheHourAndTheEngineStart) {
    constexpr std::int64_t start = 1'000'000;
    constexpr std::int64_t hour = 3'600'000;
    struct Case {
        std::optional<std::int64_t> previous;
        std::int64_t last_heard;
        std::int64_t first_seen;
        Arrival want;
    };
    // Without a previous time, firstSeen decides: at or after the start means new. With one, only
    // the gap counts, and it must exceed 3'600'000 ms, so firstSeen is ignored even when it lies
    // after the start. The last two rows have a difference too large for 64 bits, which must not
    // wrap round and change the answer.
    const Case cases[] = {
        {std::nullopt, 0, start - 1, Arrival::none},  // known before the engine started
        {std::nullopt, 0, start, Arrival::new_node},
        {std::nullopt, 0, start + 1, Arrival::new_node},
        {5'000, 5'000 + hour, 0, Arrival::none},  // exactly one hour
        {5'000, 5'000 + hour + 1, 0, Arrival::returning},
        {5'000, 5'000 + hour + 1, start + 10, Arrival::returning},
        {5'000, 4'000, 0, Arrival::none},  // heard earlier than recorded
        {INT64_MIN, INT64_MAX, 0, Arrival::returning},
        {INT64_MAX, INT64_MIN, 0, Arrival::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(node_arrival(c.previous, c.last_heard, c.first_seen, start), c.want)
            << c.previous.value_or(-1) << " " << c.last_heard << " " << c.first_seen;
}

TEST(NodeArrival, NodeEventsKeepTheLastHeardTable) {
    constexpr std::int64_t hour = 3'600'000;
    FanoutRig rig;
    // Sends one node event and returns only what the scripts received, leaving out the line for
    // the page.
    auto node = [&](Json data) {
        rig.sink("node", std::move(data));
        std::vector<std::string> scripts;
        for (auto& line : rig.take())
            if (line.rfind("scripts", 0) == 0) scripts.push_back(line);
        return scripts;
    };
    using V = std::vector<std::string>;
    // First seen before the engine started: recorded, nothing fires.
    EXPECT_EQ(node({{"num", 7}, {"firstSeen", 10}, {"lastHeard", 2'000'000}}), V{});
    // The gap is exactly one hour, which is not yet a return.
    EXPECT_EQ(node({{"num", 7}, {"lastHeard", 2'000'000 + hour}}), V{});
    // Each event moves the recorded time: one hour after the last one still does not count.
    EXPECT_EQ(node({{"num", 7}, {"lastHeard", 2'000'000 + 2 * hour}}), V{});
    // The recorded time is now 2'000'000 + 2 * hour, so this gap is one hour and 1 ms, just enough
    // to fire.
    EXPECT_EQ(node({{"num", 7}, {"lastHeard", 2'000'001 + 3 * hour}}), V{"scripts node 7 back"});
    // Malformed fields count as 0: node 0, first seen at 0, before the start.
    EXPECT_EQ(node({{"num", -1}, {"firstSeen", "soon"}, {"lastHeard", 1.5}}), V{});
    // 4294967296 doesn't fit in 32 bits and counts as node 0. The event before it recorded node 0
    // at 0, because 1.5 isn't a whole number, so the gap is again one hour and 1 ms.
    EXPECT_EQ(node({{"num", 4294967296}, {"lastHeard", hour + 1}}), V{"scripts node 0 back"});
    // A payload that isn't an object counts as node 0 heard at 0. Nothing fires, but the recorded
    // time moves back from hour + 1 to 0, as the table below shows.
    EXPECT_EQ(node(Json("not an object")), V{});
    // The table is read under its own mutex, which stays held to the end of the test, so no
    // further node event may be sent after this line.
    std::lock_guard lock(rig.scripts->arrivals.mutex);
    EXPECT_EQ(rig.scripts->arrivals.last_heard,
              (std::map<std::uint32_t, std::int64_t>{{0, 0}, {7, 2'000'001 + 3 * hour}}));
}

}  // namespace
}  // namespace vantrel::zozi
