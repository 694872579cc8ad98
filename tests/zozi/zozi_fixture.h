// A real radio store behind a History and a Zozi whose sink records every event as text, a
// session that knows its own node number, and helpers that script FromRadio messages.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "proto/codec.h"
#include "proto/ports.h"
#include "radio/session.h"
#include "runtime/runtime.h"
#include "store/store.h"
#include "support/mesh_fixture.h"
#include "vault/temp_folder.h"
#include "zozi/pump.h"
#include "zozi/zozi.h"

namespace vantrel::zozi::testing {

inline constexpr std::uint32_t kOwn = 0x0000abcd;

class ZoziTest : public ::testing::Test {
  protected:
    ZoziTest() {
        history = vantrel::testing::test_history(folder.path(), io.get_executor(), clock);
        zozi = std::make_shared<Zozi>(
            history, vantrel::testing::text_event_sink(events, events_mutex), clock);
        session = std::make_shared<radio::Session>();
        session->picture.my_info = proto::MyNodeInfo{};
        session->picture.my_info->my_node_num = kOwn;
    }

    // The stores' save tasks sleep on the test clock: with every holder of a store gone, one
    // more interval lets each task see that and end, rather than outlive the test.
    ~ZoziTest() override {
        zozi.reset();
        history.reset();
        session.reset();
        clock->advance(ZoziTiming{}.store_save.interval);
        poll();
    }

    void poll() {
        io.restart();
        io.poll();
    }

    // Runs the messages through the pump, one after the other.
    void pump(std::vector<proto::FromRadio> script) {
        auto [tx, rx] = radio::PumpQueue::create();
        for (auto& m : script) tx.send(std::move(m));
        { auto dropped = std::move(tx); }
        auto done = runtime::spawn(io.get_executor(),
                                   radio_event_pump(std::move(rx), zozi, session), "pump");
        poll();
        ASSERT_TRUE(done.finished());
    }

    // The events since the last call, with the store's own wall-clock times blanked.
    std::vector<std::string> take_events() {
        static const std::regex wall(R"re("(firstSeen|lastHeard)":\d{13})re");
        std::vector<std::string> out;
        std::lock_guard lock(events_mutex);
        for (auto& e : events) out.push_back(std::regex_replace(e, wall, "\"$1\":T"));
        events.clear();
        return out;
    }

    std::int64_t count(const std::string& sql) {
        auto store = current_store(*history);
        if (!store) return -1;
        auto conn = store->lock();
        auto stmt = conn->prepare(sql);
        EXPECT_TRUE(stmt.ok()) << sql;
        if (!stmt || !stmt->step().value_or(false)) return -1;
        return stmt->column_int64(0).value_or(-1);
    }

    // The first column of the first row as text ("NULL" for none).
    std::string text(const std::string& sql) {
        auto store = current_store(*history);
        if (!store) return "no store";
        auto conn = store->lock();
        auto stmt = conn->prepare(sql);
        EXPECT_TRUE(stmt.ok()) << sql;
        if (!stmt || !stmt->step().value_or(false)) return "no row";
        return stmt->column_optional_text(0).value_or(std::nullopt).value_or("NULL");
    }

    vault::testing::TempFolder folder;
    boost::asio::io_context io;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<History> history;
    std::shared_ptr<Zozi> zozi;
    std::shared_ptr<radio::Session> session;
    std::mutex events_mutex;
    std::vector<std::string> events;
};

inline proto::FromRadio my_info(std::uint32_t node) {
    proto::MyNodeInfo info;
    info.my_node_num = node;
    proto::FromRadio m;
    m.payload_variant = info;
    return m;
}

inline proto::FromRadio queue_status(std::int32_t res, std::uint32_t id) {
    proto::QueueStatus status{res, 10, 16, id};
    proto::FromRadio m;
    m.payload_variant = status;
    return m;
}

struct Header {
    std::uint32_t from = 5;
    std::uint32_t to = proto::kBroadcastNode;
    std::uint32_t id = 100;
    std::uint32_t channel = 0;
    float snr = 0;
    std::uint32_t hop_start = 0;
    std::uint32_t hop_limit = 0;
    std::uint32_t request_id = 0;
    std::uint32_t reply_id = 0;
    std::uint32_t emoji = 0;
    std::optional<std::uint32_t> rx_time = std::nullopt;
};

inline proto::FromRadio packet(const Header& h, std::int32_t port, proto::Bytes payload) {
    proto::ZoziPacket p;
    p.from = h.from;
    p.to = h.to;
    p.id = h.id;
    p.channel = h.channel;
    p.rx_snr = h.snr;
    p.hop_start = h.hop_start;
    p.hop_limit = h.hop_limit;
    p.rx_time = h.rx_time;
    proto::Data data;
    data.portnum = port;
    data.payload = std::move(payload);
    data.request_id = h.request_id;
    data.reply_id = h.reply_id;
    data.emoji = h.emoji;
    p.payload_variant = std::move(data);
    proto::FromRadio m;
    m.payload_variant = std::move(p);
    return m;
}

inline proto::Bytes bytes(std::string_view text) {
    return proto::Bytes(text.begin(), text.end());
}

template <class T>
proto::Bytes encoded(const T& record) {
    return proto::encode_as(record);
}

}  // namespace vantrel::zozi::testing
