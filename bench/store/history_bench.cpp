// A radio's history at scale, at 10,000 and 200,000 messages, each beside its anchor:
// - an hour of heard packets from a live mesh of 200 nodes with no new message: the saves and
//   the bytes they write, beside what saving every 2-second tick that saw a change would write;
// - the message search, beside plain SQLite's LIKE over the same rows in a table without the
//   search table (and beside folding every row at each search, as it was);
// - one new message saved (appended to the journal), beside SQLite committing the same row to a
//   database file with synchronous=FULL: the time and the bytes written;
// - an hour of a live mesh with a text every second: the bytes written;
// - the open of the image and a journal of an hour of texts, beside the open of the same image
//   alone (what the journal adds is the difference).
// Search and open alternate with their anchors round by round; "ratio" is the median of the
// per-round ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "runtime/clock.h"
#include "store/conversations.h"
#include "store/records.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "store/tracks.h"
#include "util/text.h"
#include "vault/journal.h"
#include "vault/sealed.h"

namespace {

using vantrel::store::Store;
namespace sqlite = vantrel::store::sqlite;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 200;

// The messages table as plain SQLite keeps it, for the anchors.
constexpr const char* kPlainMessages =
    "CREATE TABLE messages (id INTEGER PRIMARY KEY, conv TEXT NOT NULL, packet_id INTEGER NOT "
    "NULL, from_node INTEGER NOT NULL, to_node INTEGER NOT NULL, channel INTEGER NOT NULL, text "
    "TEXT NOT NULL, time INTEGER NOT NULL, outgoing INTEGER NOT NULL, status TEXT NOT NULL, error "
    "TEXT, snr REAL, rssi INTEGER, hops INTEGER, via_mqtt INTEGER NOT NULL DEFAULT 0, pki INTEGER "
    "NOT NULL DEFAULT 0, reply_id INTEGER NOT NULL DEFAULT 0, emoji INTEGER NOT NULL DEFAULT 0)";

// The same rows in both: chat in several scripts, one message in a hundred naming a kestrel,
// one in twenty a reaction.
constexpr const char* kFill =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
    "INSERT INTO messages(conv, packet_id, from_node, to_node, channel, text, time, outgoing, "
    "status, snr, rssi, hops, emoji) "
    "SELECT 'ch:' || (i % 4), i, 1000 + i % 200, 4294967295, i % 4, "
    "CASE WHEN i % 20 = 0 THEN '👍' ELSE CASE i % 5 "
    "WHEN 0 THEN 'Grüße vom Hügel, Nachricht ' || i || ', alles klar über die Straße' "
    "WHEN 1 THEN 'Καλημέρα από τον λόφο, μήνυμα ' || i "
    "WHEN 2 THEN 'Привет с холма, сообщение номер ' || i || ', слышно хорошо' "
    "ELSE 'Message number ' || i || ' on the mesh, heard loud and clear from the hill' END || "
    "CASE WHEN i % 100 = 1 THEN ' and a Kestrel overhead' ELSE '' END END, "
    "1700000000000 + i * 1000, i % 7 = 0, 'received', -5.5, -100, i % 4, i % 20 = 0 FROM n";

struct History {
    std::filesystem::path folder = vantrel::bench::make_bench_folder("vantrel-history-bench");
    std::shared_ptr<vantrel::vault::Storage> storage;
    // The store's clock: the hours move it, so that its whole saves come as they would.
    std::shared_ptr<vantrel::runtime::ManualClock> clock =
        std::make_shared<vantrel::runtime::ManualClock>();
    std::shared_ptr<Store> store;
    sqlite::Database anchor;  // the same messages in plain SQLite
    std::string error;

    explicit History(std::int64_t messages) {
        std::array<std::uint8_t, 32> key{};
        key.fill(0x42);
        storage = vantrel::vault::storage_for_tests(folder, key);
        auto opened =
            vantrel::store::store_open(storage, static_cast<std::uint32_t>(messages), clock);
        if (!opened) {
            error = opened.message();
            return;
        }
        store = *opened;
        if (auto filled = store->lock()->run(kFill, messages); !filled) {
            error = filled.message();
            return;
        }
        for (int node = 0; node < kNodes; ++node) {
            const vantrel::store::json info{
                {"user", {{"longName", "Node " + std::to_string(node)}, {"shortName", "N"}}},
                {"position", {{"latitudeI", 525000000 + node}, {"longitudeI", -12500000}}}};
            (void)vantrel::store::upsert_node(*store, 1000 + node, info,
                                              vantrel::store::NodeUpdate::record);
        }
        if (auto saved = vantrel::store::store_save_whole(*store); !saved) {
            error = saved.message();
            return;
        }
        auto db = sqlite::Database::open_memory();
        if (!db || !db->exec(kPlainMessages) || !db->run(kFill, messages)) {
            error = "the anchor's table couldn't be made";
            return;
        }
        anchor = std::move(*db);
    }
    ~History() {
        store.reset();
        std::error_code ec;
        if (!folder.empty()) std::filesystem::remove_all(folder, ec);
    }
};

History& history(std::int64_t messages) {
    static std::map<std::int64_t, std::unique_ptr<History>> made;
    auto& h = made[messages];
    if (!h) h = std::make_unique<History>(messages);
    return *h;
}

History* ready(benchmark::State& state) {
    History& h = history(state.range(0));
    if (!h.error.empty()) {
        state.SkipWithError(h.error.c_str());
        return nullptr;
    }
    return &h;
}

template <class Fn>
double seconds(Fn&& fn) {
    const auto start = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs `ours` and `anchor` in alternating order each iteration, then `after` untimed; the time
// is ours.
template <class Ours, class Anchor, class After>
void side_by_side(benchmark::State& state, Ours&& ours, Anchor&& anchor, After&& after) {
    std::vector<double> anchors, ratios;
    bool ours_first = true;
    for (auto _ : state) {
        double a = 0, b = 0;
        if (ours_first) {
            a = seconds(ours);
            b = seconds(anchor);
        } else {
            b = seconds(anchor);
            a = seconds(ours);
        }
        ours_first = !ours_first;
        after();
        state.SetIterationTime(a);
        anchors.push_back(b);
        ratios.push_back(a / b);
    }
    state.counters["anchor_ms"] = median(anchors) * 1e3;
    state.counters["ratio"] = median(ratios);
}

// Bytes this process has handed to write() and its kind so far.
std::uint64_t written_bytes() {
    std::ifstream in("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

vantrel::store::StoredMessage new_message(std::uint32_t packet) {
    vantrel::store::StoredMessage m;
    m.conv = "ch:0";
    m.packet_id = packet;
    m.from_node = 1000 + packet % kNodes;
    m.to_node = 4294967295u;
    m.text = "Message number " + std::to_string(packet) +
             " on the mesh, heard loud and clear from the hill";
    m.time = 1700000000000 + packet;
    m.status = "received";
    m.snr = -5.5;
    m.rssi = -100;
    m.hops = 1;
    return m;
}

// ---------------------------------------------------------------------------------------------
// An hour of heard packets

// Each node heard about every 30 s (its position, telemetry or node info, relayed or direct),
// 2-second ticks of the save task, no message.
void BM_HeardHour(benchmark::State& state) {
    History* h = ready(state);
    if (h == nullptr) return;
    using namespace std::chrono_literals;
    constexpr int kTicks = 1800;
    constexpr int kPacketsPerTick = kNodes * 2 / 30;
    double saves = 0, bytes = 0, every_tick_bytes = 0;
    for (auto _ : state) {
        saves = bytes = every_tick_bytes = 0;
        std::weak_ptr<Store> weak = h->store;
        vantrel::store::SaveTicks ticks;
        // The connection starts: a change, saved by the first tick.
        (void)vantrel::store::listening_begin(*h->store, 0);
        const auto start = Clock::time_point{};
        std::uint32_t packet = 0;
        for (int tick = 0; tick < kTicks; ++tick) {
            for (int i = 0; i < kPacketsPerTick; ++i, ++packet) {
                const std::uint32_t node = 1000 + packet * 7 % kNodes;
                vantrel::store::json heard{{"lastHeard", 1700000000 + tick * 2},
                                           {"snr", -5.25 + packet % 10},
                                           {"hopsAway", packet % 3}};
                if (packet % 3 == 0) {
                    heard["deviceMetrics"] = {{"batteryLevel", packet % 100}, {"voltage", 3.9}};
                    (void)vantrel::store::insert_telemetry(
                        *h->store, node, {{"deviceMetrics", heard["deviceMetrics"]}},
                        vantrel::store::Change::refresh);
                } else if (packet % 3 == 1) {
                    (void)vantrel::store::insert_position(*h->store, node, 52.5, -1.25, 80, 32,
                                                          vantrel::store::Change::refresh);
                }
                (void)vantrel::store::upsert_node(*h->store, node, heard,
                                                  vantrel::store::NodeUpdate::heard);
            }
            if (tick % 15 == 0) (void)vantrel::store::listening_touch(*h->store, tick);
            const bool pending = h->store->dirty() || h->store->refreshed();
            const auto size = static_cast<double>(std::filesystem::file_size(h->store->path()));
            h->clock->advance(2s);
            const std::uint64_t before = written_bytes();
            vantrel::store::store_save_tick(weak, ticks, start + tick * 2s, 60s);
            bytes += static_cast<double>(written_bytes() - before);
            if (pending) every_tick_bytes += size;
            if (pending && !h->store->dirty() && !h->store->refreshed()) ++saves;
        }
    }
    state.counters["saves_per_hour"] = saves;
    state.counters["MB_per_hour"] = bytes / 1e6;
    // The anchor: a save at each tick that found something unsaved.
    state.counters["every_tick_MB_per_hour"] = every_tick_bytes / 1e6;
}
BENCHMARK(BM_HeardHour)->Arg(10'000)->Arg(200'000)->Iterations(1)->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------------------------
// One new message

// The anchor: the same messages in a database file that SQLite commits to with
// synchronous=FULL, one row at a time.
struct DiskAnchor {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    explicit DiskAnchor(const std::filesystem::path& path, std::int64_t messages) {
        std::filesystem::remove(path);
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return;
        sqlite3_exec(db, kPlainMessages, nullptr, nullptr, nullptr);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, kFill, -1, &stmt, nullptr);
        sqlite3_bind_int64(stmt, 1, messages);
        sqlite3_step(stmt);
        sqlite3_finalize(stmt);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db,
                           "INSERT INTO messages(conv, packet_id, from_node, to_node, channel, "
                           "text, time, outgoing, status, snr, rssi, hops) VALUES "
                           "(?1, ?2, ?3, ?4, 0, ?5, ?6, 0, ?7, ?8, ?9, ?10)",
                           -1, &insert, nullptr);
    }
    ~DiskAnchor() {
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }
    bool add(const vantrel::store::StoredMessage& m) {
        sqlite3_bind_text(insert, 1, m.conv.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 2, m.packet_id);
        sqlite3_bind_int64(insert, 3, m.from_node);
        sqlite3_bind_int64(insert, 4, m.to_node);
        sqlite3_bind_text(insert, 5, m.text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 6, m.time);
        sqlite3_bind_text(insert, 7, m.status.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(insert, 8, *m.snr);
        sqlite3_bind_int64(insert, 9, *m.rssi);
        sqlite3_bind_int64(insert, 10, *m.hops);
        const bool done = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
        return done;
    }
};

// The message stored and its save done (appended to the journal and flushed), beside the
// anchor's insert with its commit; "bytes" and "anchor_bytes" are what each handed to write().
void BM_NewMessage(benchmark::State& state) {
    History* h = ready(state);
    if (h == nullptr) return;
    DiskAnchor anchor(h->folder / "anchor.db", state.range(0));
    if (anchor.insert == nullptr) {
        state.SkipWithError("the anchor's database couldn't be made");
        return;
    }
    static std::uint32_t packet = 5'000'000;  // new on every run: a repeated id is dropped
    std::vector<double> ours_bytes, anchor_bytes;
    bool failed = false;
    side_by_side(
        state,
        [&] {
            const std::uint64_t before = written_bytes();
            failed |= !vantrel::store::insert_message(*h->store, new_message(packet)).ok();
            failed |= !vantrel::store::store_persist(*h->store).ok();
            ours_bytes.push_back(static_cast<double>(written_bytes() - before));
        },
        [&] {
            const std::uint64_t before = written_bytes();
            failed |= !anchor.add(new_message(packet));
            anchor_bytes.push_back(static_cast<double>(written_bytes() - before));
        },
        [&] { ++packet; });
    if (failed) state.SkipWithError("a save failed");
    state.counters["bytes"] = median(ours_bytes);
    state.counters["anchor_bytes"] = median(anchor_bytes);
}
BENCHMARK(BM_NewMessage)
    ->Arg(10'000)
    ->Arg(200'000)
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// An hour of texts

// A text every second, each node heard as in BM_HeardHour, 2-second ticks of the save task on a
// clock that moves with them: every byte written in the hour, whole saves included.
void BM_TextHour(benchmark::State& state) {
    History* h = ready(state);
    if (h == nullptr) return;
    using namespace std::chrono_literals;
    constexpr int kTicks = 1800;
    constexpr int kPacketsPerTick = kNodes * 2 / 30;
    double bytes = 0, whole = 0;
    static std::uint32_t text = 6'000'000;
    for (auto _ : state) {
        bytes = whole = 0;
        std::weak_ptr<Store> weak = h->store;
        vantrel::store::SaveTicks ticks;
        const auto start = Clock::time_point{};
        std::uint32_t packet = 0;
        for (int tick = 0; tick < kTicks; ++tick) {
            for (int i = 0; i < 2; ++i)
                (void)vantrel::store::insert_message(*h->store, new_message(text++));
            for (int i = 0; i < kPacketsPerTick; ++i, ++packet) {
                const std::uint32_t node = 1000 + packet * 7 % kNodes;
                (void)vantrel::store::upsert_node(
                    *h->store, node, {{"lastHeard", 1700000000 + tick * 2}, {"snr", packet % 10}},
                    vantrel::store::NodeUpdate::heard);
            }
            h->clock->advance(2s);
            const auto image = std::filesystem::last_write_time(h->store->path());
            const std::uint64_t before = written_bytes();
            vantrel::store::store_save_tick(weak, ticks, start + tick * 2s, 60s);
            bytes += static_cast<double>(written_bytes() - before);
            if (std::filesystem::last_write_time(h->store->path()) != image) ++whole;
        }
    }
    state.counters["MB_per_hour"] = bytes / 1e6;
    state.counters["whole_saves"] = whole;
    state.counters["image_MB"] =
        static_cast<double>(std::filesystem::file_size(h->store->path())) / 1e6;
}
BENCHMARK(BM_TextHour)->Arg(10'000)->Arg(200'000)->Iterations(1)->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------------------------
// Search

constexpr const char* kQueries[] = {"quetzal", "kestrel"};  // in no message, in 1%

std::string plain_search_sql(const char* condition) {
    return std::string("SELECT ") + vantrel::store::kMessageColumns +
           " FROM messages WHERE emoji = 0 AND " + condition +
           " LIKE ?1 ESCAPE '\\' ORDER BY id DESC LIMIT 100";
}

std::size_t run_plain(sqlite::Database& db, const std::string& sql, const std::string& pattern) {
    auto stmt = db.prepare(sql);
    if (!stmt || !stmt->bind(1, pattern)) return 0;
    auto rows = vantrel::store::collect_message_rows(*stmt);
    return rows ? rows->size() : 0;
}

// The anchor takes the messages that the benchmarks before this one added to the store (an hour
// of texts, the new messages), so that both sides search the same rows.
bool anchor_catch_up(History& h) {
    std::int64_t last = 0;
    {
        auto newest = h.anchor.prepare("SELECT COALESCE(MAX(id), 0) FROM messages");
        if (!newest || !newest->step().ok()) return false;
        auto id = newest->column_int64(0);
        if (!id) return false;
        last = *id;
    }
    std::vector<vantrel::store::StoredMessage> added;
    {
        auto conn = h.store->lock();
        auto stmt = conn->prepare(std::string("SELECT ") + vantrel::store::kMessageColumns +
                                  " FROM messages WHERE id > ?1 ORDER BY id");
        if (!stmt || !stmt->bind(1, last)) return false;
        auto rows = vantrel::store::collect_message_rows(*stmt);
        if (!rows) return false;
        added = std::move(*rows);
    }
    auto insert =
        h.anchor.prepare(std::string("INSERT INTO messages(") + vantrel::store::kMessageColumns +
                         ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                         "?15, ?16, ?17, ?18)");
    if (!insert) return false;
    for (const auto& m : added) {
        insert->reset();
        if (!insert->bind_all(m.id, m.conv, m.packet_id, m.from_node, m.to_node, m.channel, m.text,
                              m.time, m.outgoing, m.status, m.error, m.snr, m.rssi, m.hops,
                              m.via_mqtt, m.pki, m.reply_id, m.emoji) ||
            !insert->run())
            return false;
    }
    return true;
}

void BM_Search(benchmark::State& state) {
    History* h = ready(state);
    if (h == nullptr) return;
    if (!anchor_catch_up(*h)) {
        state.SkipWithError("the anchor couldn't take the store's new messages");
        return;
    }
    const std::string query = kQueries[state.range(1)];
    const std::string sql = plain_search_sql("text");
    const std::string pattern = vantrel::store::like_pattern(query);
    std::size_t found = 0, anchor_found = 0;
    side_by_side(
        state,
        [&] {
            auto rows = vantrel::store::search_message_text(*h->store, query, 100);
            found = rows ? rows->size() : 0;
        },
        [&] { anchor_found = run_plain(h->anchor, sql, pattern); }, [] {});
    state.counters["found"] = static_cast<double>(found);
    state.counters["anchor_found"] = static_cast<double>(anchor_found);
}
BENCHMARK(BM_Search)
    ->ArgsProduct({{10'000, 200'000}, {0, 1}})
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

// How the search ran before: every row's text folded at each search, the lock held throughout.
void BM_SearchFoldingEveryRow(benchmark::State& state) {
    History* h = ready(state);
    if (h == nullptr) return;
    const std::string query = kQueries[state.range(1)];
    const std::string sql = plain_search_sql("fold_case(text)");
    const std::string pattern = vantrel::store::like_pattern(vantrel::fold_case(query));
    for (auto _ : state) benchmark::DoNotOptimize(run_plain(h->anchor, sql, pattern));
}
BENCHMARK(BM_SearchFoldingEveryRow)
    ->ArgsProduct({{10'000, 200'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Open

void BM_Open(benchmark::State& state) {
    History* h = ready(state);
    if (h == nullptr) return;
    const auto node = static_cast<std::uint32_t>(state.range(0));
    // The image, then an hour of texts in its journal: a save of two every 2 s, with no whole
    // save among them.
    bool failed = !vantrel::store::store_save_whole(*h->store);
    static std::uint32_t text = 7'000'000;
    for (int tick = 0; tick < 1800; ++tick) {
        for (int i = 0; i < 2; ++i)
            failed |= !vantrel::store::insert_message(*h->store, new_message(text++)).ok();
        failed |= !vantrel::store::store_persist(*h->store).ok();
    }
    // The anchor: the same image alone, as another radio's history without a journal.
    const std::uint32_t alone = node + 1;
    const auto alone_path = h->store->path().parent_path() / vantrel::store::store_file_name(alone);
    std::filesystem::copy_file(h->store->path(), alone_path,
                               std::filesystem::copy_options::overwrite_existing);
    std::size_t records = 0;
    {
        std::ifstream sealed(h->store->path(), std::ios::binary);
        vantrel::vault::ImageIdentity identity{};
        sealed.seekg(vantrel::vault::kSealedMagicSize);
        sealed.read(reinterpret_cast<char*>(identity.data()), identity.size());
        auto contents =
            vantrel::vault::read_journal(*h->storage, h->store->journal_path(), identity);
        if (contents) records = contents->payloads.size();
    }
    if (failed || records != 1800) {
        state.SkipWithError("the hour's journal couldn't be made");
        return;
    }
    std::shared_ptr<Store> opened;
    std::shared_ptr<Store> anchor;
    const auto open = [&](std::uint32_t which, std::shared_ptr<Store>& into) {
        auto store = vantrel::store::store_open(h->storage, which,
                                                std::make_shared<vantrel::runtime::ManualClock>());
        failed |= !store;
        if (store) into = *store;
    };
    side_by_side(
        state, [&] { open(node, opened); }, [&] { open(alone, anchor); },
        [&] {
            // The closes run outside the timed parts; neither writes.
            for (auto* s : {&opened, &anchor}) {
                if (*s) (*s)->discard();
                s->reset();
            }
        });
    if (failed) state.SkipWithError("the history didn't open");
    state.counters["file_MB"] =
        static_cast<double>(std::filesystem::file_size(h->store->path())) / 1e6;
    state.counters["journal_MB"] =
        static_cast<double>(std::filesystem::file_size(h->store->journal_path())) / 1e6;
}
BENCHMARK(BM_Open)->Arg(10'000)->Arg(200'000)->UseManualTime()->MinTime(2.0)->Unit(
    benchmark::kMillisecond);

}  // namespace
