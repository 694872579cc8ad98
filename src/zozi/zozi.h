// The mesh state: the History (the storage and the open radio store), the mesh event sink, the
// packet statistics and the store-and-forward routers.
//
// Lock order: History::open_mutex, then store_mutex, then storage_mutex, then error_mutex. Only
// open_mutex is held across file work (the reading of one radio's file, so that two openers
// never make two copies); the others guard a pointer or a text and are held for that only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/credential_store.h"
#include "proto/codec.h"
#include "runtime/clock.h"
#include "runtime/event_sink.h"
#include "runtime/task.h"
#include "store/save_task.h"
#include "util/result.h"
#include "vault/settings.h"

namespace vantrel::vault {
class Storage;
}
namespace vantrel::store {
class Store;
}

namespace vantrel::zozi {

// Every duration of the mesh side.
struct ZoziTiming {
    store::SaveTiming store_save;
    // A message refreshes the open listening row when the last refresh is older than this.
    std::chrono::milliseconds listening_refresh{30000};
    std::chrono::milliseconds stats_minute{60000};
    // Buckets older than the newest minute minus this are dropped (the last 60 minutes stay).
    std::chrono::milliseconds stats_window{3540000};
    // A direct message's follow-up waits the base plus this much per hop (hop limit 0 counts
    // as 1) before it closes a delivery that got no final answer.
    std::chrono::milliseconds followup_base{30000};
    std::chrono::milliseconds followup_per_hop{10000};
};

// How the History reaches the storage folder's key and the runtime.
struct HistoryEnv {
    std::shared_ptr<platform::CredentialStore> credentials;  // null: the key file is used
    std::string service;                                     // the credential entry's service
    runtime::Executor executor;                              // where save tasks run
    std::shared_ptr<runtime::Clock> clock;
    ZoziTiming timing;
};

struct History {
    History(std::filesystem::path folder, HistoryEnv env);
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    const std::filesystem::path folder;
    const HistoryEnv env;
    std::atomic<bool> auto_open{true};

    std::mutex storage_mutex;
    std::shared_ptr<vault::Storage> storage;  // under storage_mutex

    std::mutex error_mutex;
    std::optional<std::string> last_error;  // under error_mutex
    // Under error_mutex: why the connected radio's history couldn't be opened, until a history
    // opens, the connection ends or the storage is made anew.
    std::optional<std::string> store_error;
    std::optional<std::uint32_t> store_error_node;  // whose history `store_error` is about

    std::mutex open_mutex;  // one store opening at a time
    std::mutex store_mutex;
    // Under store_mutex: the store open now, with its radio's node number.
    std::optional<std::pair<std::uint32_t, std::shared_ptr<store::Store>>> store;
    // Under store_mutex: every radio store still alive, so that one radio's file is never held
    // in memory twice (two copies would overwrite each other's changes when saved).
    std::map<std::uint32_t, std::weak_ptr<store::Store>> open_stores;
};

// Opens the storage in the History's folder; success fills `storage` and clears `last_error`,
// failure records its full text in `last_error`.
void storage_open(History& history, vault::NewStorage made = vault::NewStorage::keep_data);
// The opened storage, opened first when needed and `auto_open` is set.
Result<std::shared_ptr<vault::Storage>> storage_handle(History& history);
std::shared_ptr<store::Store> current_store(History& history);
std::optional<std::uint32_t> current_store_radio(History& history);
// The store of radio `node`, opened (with its periodic save) when it isn't the open one; null
// when the storage is missing or locked, or the store can't be opened (the reason goes to
// `last_error`).
std::shared_ptr<store::Store> open_radio_store(History& history, std::uint32_t node);
// The failure of a history command while no history is open: why the radio's history couldn't
// be opened, when it couldn't, else kHistoryNotOpenText.
Error history_not_open(History& history);
// Why the last radio's history couldn't be opened; none while that isn't known.
std::optional<std::string> history_open_error(History& history);

// The end of a connection: takes the open store out of the slot, closes its listening row at
// `now`, ends every text still "sending" (`delivery::close_open_deliveries`, telling `sink`)
// and saves it at once. Errors are dropped.
void close_listening(History& history, std::int64_t now, const EventSink& sink = {});

struct PacketStats {
    std::deque<std::pair<std::uint64_t, std::uint64_t>> per_minute;  // (minute start, count)
    std::uint64_t since = 0;
    std::uint64_t total = 0;
    std::uint64_t encrypted = 0;
    std::uint64_t via_mqtt = 0;
    std::map<std::string, std::uint64_t> by_port;
};

void count_packet(PacketStats& stats, const proto::ZoziPacket& packet, std::uint64_t now,
                  const ZoziTiming& timing = {});

struct Zozi {
    Zozi(std::shared_ptr<History> history, EventSink sink, std::shared_ptr<runtime::Clock> clock,
         ZoziTiming timing = {});
    Zozi(const Zozi&) = delete;
    Zozi& operator=(const Zozi&) = delete;

    const std::shared_ptr<History> history;
    const EventSink sink;
    const std::shared_ptr<runtime::Clock> clock;
    const ZoziTiming timing;

    std::mutex stats_mutex;
    PacketStats stats;  // under stats_mutex

    std::mutex routers_mutex;
    std::map<std::uint32_t, std::uint64_t> routers;  // under routers_mutex

    // When the event pump last refreshed the open listening row; only pumps use it.
    std::atomic<std::uint64_t> listening_touched{0};

    // Under seen_mutex: the latest (sender, packet id) pairs of positions and telemetry, so
    // that an answer handled by its request and again by the pump is recorded once.
    std::mutex seen_mutex;
    std::deque<std::pair<std::uint32_t, std::uint32_t>> seen;
    // Under seen_mutex: nodes already logged for a record with a number our tables lack.
    std::set<std::uint32_t> unknown_logged;

    // Milliseconds since the Unix epoch; 0 before it.
    std::uint64_t now_ms() const;
};

inline constexpr std::string_view kHistoryNotOpenText =
    "This radio's history isn't open (locked, or not connected)";

inline constexpr std::size_t kSeenPackets = 256;
inline constexpr std::size_t kUnknownLoggedNodes = 4096;

}  // namespace vantrel::zozi
