// The radio store: one radio's history as an in-memory SQLite database, loaded from and saved
// to its sealed file "radios/<node as 8 hex digits>.vault" under the storage folder.
//
// Lock order: the save lock, then the storage's own locks (taken by the sealed-file routines);
// the save lock, then the connection lock. The connection lock is never held while a storage
// lock is taken, nor across file work.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "store/sqlite.h"
#include "util/result.h"

namespace vantrel::vault {
class Storage;
}

namespace vantrel::store {

class Store {
  public:
    Store(std::filesystem::path path, std::shared_ptr<vault::Storage> storage, sqlite::Database db);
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

    // Marks the database as holding changes that the sealed file lacks.
    void mark_dirty() noexcept { dirty_.store(true); }
    bool dirty() const noexcept { return dirty_.load(); }

    // Marks the store's data as wiped: it is never saved again (a save fails, the periodic save
    // ends), so a holder that lets go later can't write the history back.
    void discard() noexcept { discarded_.store(true); }
    bool discarded() const noexcept { return discarded_.load(); }

    const std::filesystem::path& path() const noexcept { return path_; }
    vault::Storage& storage() const noexcept { return *storage_; }
    // The retention limit of the storage settings; nullopt keeps everything.
    std::optional<std::uint32_t> retention_days() const;

  private:
    friend Status store_persist(Store& store);

    std::filesystem::path path_;
    std::shared_ptr<vault::Storage> storage_;
    std::mutex save_mutex_;  // one save at a time: they share the temporary file
    std::mutex mutex_;       // guards db_
    sqlite::Database db_;
    std::atomic<bool> dirty_{false};
    std::atomic<bool> discarded_{false};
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
                                          std::uint32_t node);

// Writes the database to its sealed file when it has unsaved changes.
Status store_persist(Store& store);

// Deletes rows older than the retention limit.
Status store_purge_retention(Store& store);

// Ends every survey left without an end at its last sample (or its start).
Status store_close_surveys(Store& store);

// Removes the location and/or chat data, compacts the database and saves it at once.
Result<ClearCounts> store_clear_data(Store& store, bool location, bool chat);

// One tick of the periodic save (every 2 s): on every 1800th tick the retention purge runs,
// then the store is saved; a failed save is logged and retried at a later tick. Returns false
// once the store is gone. `ticks` is the task's tick counter, starting at 0.
bool store_save_tick(const std::weak_ptr<Store>& weak, std::uint32_t& ticks);

// Milliseconds since the Unix epoch; 0 before it.
std::int64_t now_ms();

// a - b, clamped to the 64-bit range.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept;

}  // namespace vantrel::store
