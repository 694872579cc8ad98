// The radio store: one radio's history as an in-memory SQLite database, loaded from and saved
// to its sealed file "radios/<node as 8 hex digits>.vault" under the storage folder.
//
// A save appends what changed since the last one to the journal beside it,
// "radios/<node>.journal" (vault/journal.h): one sealed record of the committed row changes
// (store/row_changes.h), flushed before the save counts as done. The whole image is written again,
// and the journal removed, when the journal has grown past a quarter of the image (at most once
// every five minutes while changes keep coming), when the schema changed or the database was
// compacted, after a re-key, and when the store is closed. The open reads the image and
// replays its journal.
//
// Lock order: the save lock, then the storage's own locks (taken by the sealed-file routines);
// the save lock, then the connection lock. The connection lock is never held while a storage
// lock is taken, nor across file work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "store/row_changes.h"
#include "store/sqlite.h"
#include "util/result.h"
#include "vault/journal.h"

namespace vantrel::vault {
class Storage;
}
namespace vantrel::runtime {
class Clock;
}

namespace vantrel::store {

// How soon a write must reach the sealed file.
enum class Change {
    kept,     // a user would miss it: saved by the next periodic save
    refresh,  // the radio reports it again: it may wait for the refresh limit
};

class Store {
  public:
    // Every "now" of the store (row times, the retention cutoff) is read from `clock`.
    Store(std::filesystem::path path, std::shared_ptr<vault::Storage> storage, sqlite::Database db,
          std::shared_ptr<runtime::Clock> clock);
    // Saves a dirty store one last time (a failure is ignored), then closes the database.
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The connection with the store's lock held; hold it for one operation's statements only.
    class Connection {
      public:
        sqlite::Database& db() noexcept { return *db_; }
        sqlite::Database* operator->() noexcept { return db_; }

      private:
        friend class Store;
        Connection(std::mutex& mutex, sqlite::Database& db) : lock_(mutex), db_(&db) {}
        std::unique_lock<std::mutex> lock_;
        sqlite::Database* db_;
    };
    Connection lock() { return Connection(mutex_, db_); }

    // Marks the database as holding changes that the sealed file lacks and that a user would
    // miss after a crash: the next periodic save writes them.
    void mark_dirty() noexcept { dirty_.store(true); }
    bool dirty() const noexcept { return dirty_.load(); }
    // Marks it as holding refreshes only, which the radio reports again (when a node was last
    // heard, its signal and battery, other nodes' positions and telemetry): they are written
    // with the next save of a change, or by the periodic save once they have waited its limit.
    void mark_refreshed() noexcept { refreshed_.store(true); }
    bool refreshed() const noexcept { return refreshed_.load(); }
    void mark(Change change) noexcept {
        if (change == Change::kept)
            mark_dirty();
        else
            mark_refreshed();
    }

    // Marks the store's data as wiped: it is never saved again (a save fails, the periodic save
    // ends), so a holder that lets go later can't write the history back.
    void discard() noexcept { discarded_.store(true); }
    bool discarded() const noexcept { return discarded_.load(); }

    // Asks for the next save to write the whole image (and start the journal again).
    void need_whole_save() noexcept { whole_due_.store(true); }

    // Test seam: the file work of saves goes through `files` from now on.
    void use_files(std::shared_ptr<vault::FileLayer> files);

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path journal_path() const { return vault::journal_path(path_); }
    vault::Storage& storage() const noexcept { return *storage_; }
    // The retention limit of the storage settings; nullopt keeps everything.
    std::optional<std::uint32_t> retention_days() const;
    // Milliseconds since the Unix epoch on the store's clock; 0 before it.
    std::int64_t now_ms() const;

    // Why rows older than the retention are still kept: the last purge's failure in words for
    // the user, until a purge goes through. None while nothing is kept past the retention.
    std::optional<std::string> purge_problem() const;
    void set_purge_problem(std::optional<std::string> problem);

  private:
    friend Status store_persist(Store& store);
    friend Status store_save_whole(Store& store);
    friend Result<std::shared_ptr<Store>> store_open(std::shared_ptr<vault::Storage> storage,
                                                     std::uint32_t node,
                                                     std::shared_ptr<runtime::Clock> clock);
    Status save(bool whole);
    Status write_whole(bool changed, bool refreshed);
    Status append(bool changed, bool refreshed);

    std::filesystem::path path_;
    std::shared_ptr<vault::Storage> storage_;
    std::shared_ptr<runtime::Clock> clock_;
    std::mutex save_mutex_;  // one save at a time: they share the temporary file
    std::mutex mutex_;       // guards db_ and changes_
    sqlite::Database db_;
    ChangeLog changes_;

    // What is on disk, guarded by save_mutex_.
    std::shared_ptr<vault::FileLayer> files_;
    std::optional<vault::ImageIdentity> image_;  // none until an image was read or written
    std::uint64_t image_size_ = 0;
    bool journal_follows_ = false;      // the journal file holds this image's records
    std::uint64_t journal_length_ = 0;  // of them: the next record goes after them
    std::uint64_t next_seq_ = 1;
    vault::RecordTag last_tag_{};       // the tag of the journal's last record
    std::uint64_t key_generation_ = 0;  // the storage's re-key count the journal was started at
    std::chrono::steady_clock::time_point last_whole_;
    std::atomic<bool> whole_due_{false};
    std::atomic<bool> dirty_{false};
    std::atomic<bool> refreshed_{false};
    std::atomic<bool> discarded_{false};
    mutable std::mutex problem_mutex_;  // guards purge_problem_
    std::optional<std::string> purge_problem_;
};

// What a clear removed.
struct ClearCounts {
    std::int64_t messages = 0;
    std::int64_t surveys = 0;
    std::int64_t positions = 0;  // positions, node positions and waypoints

    friend bool operator==(const ClearCounts&, const ClearCounts&) = default;
};

// The file name of a node's history: 8 lower-case hexadecimal digits and ".vault".
std::string store_file_name(std::uint32_t node);

// Opens the history of one radio: reads its sealed file (none gives an empty database),
// applies the schema, purges by retention and closes surveys left running.
Result<std::shared_ptr<Store>> store_open(std::shared_ptr<vault::Storage> storage,
                                          std::uint32_t node,
                                          std::shared_ptr<runtime::Clock> clock);

// Saves what the sealed files lack, changes or refreshes: appended to the journal, or as the
// whole image when one is due.
Status store_persist(Store& store);

// Writes the whole image now when the files lack anything or the journal holds records, and
// removes the journal: before a re-key, a lock or a close, so that what was deleted leaves the
// files and nothing waits under an old key.
Status store_save_whole(Store& store);

// The database as it stands (its image with the journal replayed, when opened): a copy of
// the SQLite file's bytes.
Result<SecureBytes> store_image(Store& store);

// Deletes rows older than the retention limit.
Status store_purge_retention(Store& store);

// Ends every survey left without an end at its last sample (or its start).
Status store_close_surveys(Store& store);

// Which data a clear removes.
struct ClearChoice {
    bool location = false;  // surveys, positions (node positions too) and waypoints
    bool chat = false;      // messages with their reads, deliveries, receipts and listening
};

// Compacts the database (VACUUM) on `conn`, the store's held connection, and asks for the next
// save to write the whole image: a compaction may give the rows of a table without an INTEGER
// PRIMARY KEY other row ids, which journal records made before it would name.
Status store_compact(Store& store, Store::Connection& conn);

// Removes the chosen data, compacts the database and saves it at once.
Result<ClearCounts> store_clear_data(Store& store, ClearChoice choice);

// What the periodic save keeps from one tick to the next.
struct SaveTicks {
    std::uint32_t count = 0;  // towards the hourly purge
    // When a tick first found refreshes waiting with no change to save them with.
    std::optional<std::chrono::steady_clock::time_point> refreshes_since;
};

// One tick of the periodic save (every 2 s), at `now`: on every 1800th tick the retention purge
// runs; then the store is saved if it holds a change, or refreshes that have waited
// `refresh_wait` since a tick first found them. A failed save is logged and retried at a later
// tick. Returns false once the store is gone.
bool store_save_tick(const std::weak_ptr<Store>& weak, SaveTicks& ticks,
                     std::chrono::steady_clock::time_point now,
                     std::chrono::milliseconds refresh_wait);

// a - b, clamped to the 64-bit range.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept;

}  // namespace vantrel::store
