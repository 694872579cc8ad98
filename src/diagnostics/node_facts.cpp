/*
 * Gathers what node_diagnosis judges about one node from two sources: the history store and the
 * radio's picture held by the session. collect_node_facts waits for the picture and hands it to
 * node_facts_from, which does the work without suspending. There the node's number is set first,
 * since count_received queries by it, and the radio's record is laid over the stored one. A failed
 * store query ends the gathering with its error, while a record that can't be rendered is left
 * out.
 */
#include "diagnostics/node_facts.h"

#include <fmt/format.h>

#include "proto/json_write_records.h"
#include "proto/ports.h"
#include "store/records.h"
#include "store/sqlite.h"

namespace vantrel::diagnostics {

namespace {

constexpr std::uint32_t kBroadcast = proto::kBroadcastNode;

// Joins the table to itself and leaves out the node's own row. Without the test for an empty key,
// all nodes stored with an empty key would count as sharing one.
constexpr const char* kSharedKeySql =
    "SELECT b.num FROM nodes a JOIN nodes b ON a.public_key = b.public_key AND a.num != b.num "
    "WHERE a.num = ?1 AND a.public_key IS NOT NULL AND a.public_key != ''";
// The four columns must stay in the order count_received reads them, as it takes them one after
// another without naming them.
constexpr const char* kReceivedCountsSql =
    "SELECT channel, to_node, pki, COUNT(*) FROM messages WHERE from_node = ?1 AND outgoing = 0 "
    "AND emoji = 0 GROUP BY 1, 2, 3";

Result<std::uint32_t> u32_column(store::sqlite::Row& row) {
    const std::int64_t v = VANTREL_TRY_VALUE(row.int64());
    // Refuses instead of cutting off: a stored -1 would otherwise turn into node or count
    // 4294967295.
    if (v < 0 || v > 0xFFFFFFFFll)
        return fail(fmt::format("The stored number {} doesn't fit in 32 bits.", v));
    return static_cast<std::uint32_t>(v);
}

Result<std::vector<std::uint32_t>> sharing_key_nodes(store::Store& store, std::uint32_t num) {
    auto conn = store.lock();
    auto stmt = VANTREL_TRY_VALUE(conn->prepare(kSharedKeySql));
    VANTREL_TRY(stmt.bind_all(num));
    return store::sqlite::read_rows(stmt, [](const store::sqlite::Statement& s) {
        store::sqlite::Row row(s);
        return u32_column(row);
    });
}

Status count_received(store::Store& store, NodeFacts& facts) {
    struct Group {
        std::uint32_t channel, to_node, count;
        bool pki;
    };
    auto conn = store.lock();
    auto stmt = VANTREL_TRY_VALUE(conn->prepare(kReceivedCountsSql));
    VANTREL_TRY(stmt.bind_all(facts.num));
    auto groups = VANTREL_TRY_VALUE(
        store::sqlite::read_rows(stmt, [](const store::sqlite::Statement& s) -> Result<Group> {
            store::sqlite::Row row(s);
            Group g{};
            g.channel = VANTREL_TRY_VALUE(u32_column(row));
            g.to_node = VANTREL_TRY_VALUE(u32_column(row));
            g.pki = VANTREL_TRY_VALUE(row.boolean());
            g.count = VANTREL_TRY_VALUE(u32_column(row));
            return g;
        }));
    for (const auto& g : groups) {
        // Broadcasts count towards their channel, and groups that differ only in pki are added
        // together: 5 and 2 on channel 0 give 7. Direct messages count only if encrypted, because
        // they serve as proof that the node has the own key.
        if (g.to_node == kBroadcast) {
            auto it = std::find_if(facts.channel_counts.begin(), facts.channel_counts.end(),
                                   [&](const auto& p) { return p.first == g.channel; });
            if (it == facts.channel_counts.end())
                facts.channel_counts.emplace_back(g.channel, g.count);
            else
                it->second += g.count;
        } else if (g.pki) {
            facts.pki_direct_count += g.count;
        }
    }
    return {};
}

}  // namespace

Result<NodeFacts> node_facts_from(const radio::RadioInfo& picture, store::Store& store,
                                  std::uint32_t num, std::int64_t now_ms) {
    NodeFacts facts;
    facts.num = num;
    facts.now = now_ms;
    const auto row = VANTREL_TRY_VALUE(delivery::find_node_row(store, num));
    if (row) {
        facts.node = row->info;
        // Taken from the store alone, so a node the radio lists but the store doesn't know stays
        // at 0 and is diagnosed as never heard.
        facts.last_heard = row->last_heard;
        facts.key_changed = row->key_changed;
    }
    if (const auto it = picture.nodes.find(num); it != picture.nodes.end()) {
        if (auto rendered = proto::node_info_to_json(it->second))
            store::merge_json(facts.node, *rendered);
    }
    facts.own = nullptr;
    if (picture.my_info) {
        const auto it = picture.nodes.find(picture.my_info->my_node_num);
        if (it != picture.nodes.end()) {
            if (auto rendered = proto::node_info_to_json(it->second))
                facts.own = std::move(*rendered);
        }
    }
    facts.sharing_key_nodes = VANTREL_TRY_VALUE(sharing_key_nodes(store, num));
    VANTREL_TRY(count_received(store, facts));
    facts.deliveries = VANTREL_TRY_VALUE(
        delivery::load_deliveries(store, now_ms - kNodeDeliveriesMs, num, kNodeDeliveriesLimit));
    for (const auto& channel : picture.channels) {
        if (!channel.settings) continue;
        const auto index = static_cast<std::uint32_t>(channel.index);
        facts.channels.emplace_back(index, channel.settings->name.empty()
                                               ? fmt::format("channel {}", index)
                                               : channel.settings->name);
    }
    facts.node_count = picture.nodes.size();
    return facts;
}

runtime::Task<Result<NodeFacts>> collect_node_facts(std::shared_ptr<radio::Session> session,
                                                    std::shared_ptr<store::Store> store,
                                                    std::uint32_t num, std::int64_t now_ms) {
    // The store pointer is a parameter by value, so the store stays alive across this wait
    // whatever the caller releases meanwhile.
    const radio::RadioInfo picture = co_await radio::session_radio_info(std::move(session));
    co_return node_facts_from(picture, *store, num, now_ms);
}

}  // namespace vantrel::diagnostics
