// The radio event pump into a real store: any run of FromRadio frames (each a 2-byte
// little-endian length and its bytes; a frame that doesn't decode is skipped, as the session
// skips it) goes through the pump after the radio's own node info, and then the store is
// sound: its database checks, it saves, and the history opened again from its image and
// journal holds the same rows.
#include <boost/asio/io_context.hpp>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "history_fuzz.h"
#include "proto/engine.h"
#include "radio/session.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "store/store.h"
#include "support/mesh_fixture.h"
#include "zozi/pump.h"
#include "zozi/zozi.h"

namespace {

using namespace vantrel;

constexpr std::uint32_t kOwn = 0x0000abcd;
constexpr std::size_t kMaxFrames = 64;

const char* const kTables[] = {"messages",       "reads",       "nodes",     "positions",
                               "telemetry",      "traceroutes", "waypoints", "surveys",
                               "survey_samples", "deliveries",  "listening", "receipts",
                               "message_search"};

// Every table's rows as one text, to compare two opens of one history.
std::string rows_of(store::Store& store) {
    std::string out;
    auto conn = store.lock();
    for (const char* table : kTables) {
        auto stmt =
            conn->prepare(std::string("SELECT count(*) || ':' || total(rowid) FROM ") + table);
        if (!stmt || !stmt->step().value_or(false)) fuzz::fault(std::string("no table ") + table);
        out += std::string(table) + " " + stmt->column_text(0).value_or("?") + "\n";
    }
    auto all = conn->prepare(
        "SELECT group_concat(id || text || status, '|') FROM messages UNION ALL "
        "SELECT group_concat(num || info || last_heard, '|') FROM nodes UNION ALL "
        "SELECT group_concat(packet_id || events, '|') FROM deliveries");
    while (all && all->step().value_or(false))
        out += all->column_optional_text(0).value_or(std::nullopt).value_or("") + "\n";
    return out;
}

}  // namespace

VANTREL_FUZZ_TARGET(pump) {
    std::vector<proto::FromRadio> frames;
    {
        proto::MyNodeInfo mine;
        mine.my_node_num = kOwn;
        proto::FromRadio first;
        first.payload_variant = mine;
        frames.push_back(std::move(first));
    }
    for (std::size_t at = 0; at + 2 <= size && frames.size() <= kMaxFrames;) {
        const std::size_t n = data[at] | (std::size_t{data[at + 1]} << 8);
        at += 2;
        const std::size_t take = std::min(n, size - at);
        auto decoded = proto::decode_as<proto::FromRadio>({data + at, take});
        at += take;
        if (decoded) frames.push_back(std::move(*decoded));
    }

    fuzz::TempFolder folder("pump");
    boost::asio::io_context io;
    auto clock = std::make_shared<runtime::ManualClock>();
    std::vector<std::string> events;
    std::mutex events_mutex;
    auto history = vantrel::testing::test_history(folder.path, io.get_executor(), clock);
    auto zozi = std::make_shared<zozi::Zozi>(
        history, vantrel::testing::text_event_sink(events, events_mutex), clock);
    auto session = std::make_shared<radio::Session>();
    session->picture.my_info = proto::MyNodeInfo{};
    session->picture.my_info->my_node_num = kOwn;

    const auto poll = [&] {
        io.restart();
        io.poll();
    };
    {
        auto [tx, rx] = radio::PumpQueue::create();
        for (auto& m : frames) tx.send(std::move(m));
        { auto closed = std::move(tx); }
        auto done = runtime::spawn(io.get_executor(),
                                   zozi::radio_event_pump(std::move(rx), zozi, session), "pump");
        poll();
        // Whatever a step waits for ends within its own time limits.
        for (int i = 0; i < 120 && !done.finished(); ++i) {
            clock->advance(std::chrono::seconds(5));
            poll();
        }
        fuzz::check(done.finished(), "the pump didn't finish");
    }

    auto store = zozi::current_store(*history);
    fuzz::check(store != nullptr, "the own node's history didn't open");
    fuzz::check(fuzz::integrity(*store) == "ok",
                "the database doesn't check: " + fuzz::integrity(*store));
    const std::string live = rows_of(*store);
    const Status saved = store::store_persist(*store);
    fuzz::check(saved.ok(), "the save failed: " + (saved.ok() ? "" : saved.message()));

    // Opened again from what the save left, image and journal: the history the pump has open,
    // which is another node's when the input's own node info names one.
    {
        const auto node = zozi::current_store_radio(*history);
        fuzz::check(node.has_value(), "no history is open");
        auto reopened = store::store_open(history->storage, *node, clock);
        fuzz::check(reopened.ok(),
                    "the saved history didn't open: " + (reopened ? "" : reopened.message()));
        fuzz::check(rows_of(**reopened) == live, "the history opened again holds other rows");
        (*reopened)->discard();
    }

    store.reset();
    zozi.reset();
    history.reset();
    session.reset();
    clock->advance(zozi::ZoziTiming{}.store_save.interval);
    poll();
    return 0;
}
