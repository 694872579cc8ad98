// The row changes of a store's database between two saves, kept as they commit, so that a save
// appends only them to the history's journal; and their replay onto an image at open. (The
// settings change sets sent to a radio are another thing: src/changes.)
//
// Every committed insert, update and delete of a row of "main" is kept with the table's name,
// the row id and the new row's values (SQLite's pre-update hook, which sees every writer of the
// connection and the triggers' own rows too). A statement or transaction that is rolled back
// takes its rows back out. Schema changes are not kept: they ask for a whole save instead.
// Their encoding, the journal record's payload, is written out in vault/journal.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/secure.h"

struct sqlite3;

namespace vantrel::store {

namespace sqlite {
class Database;
}

class ChangeLog {
  public:
    // Keeps the changes of `db`'s connection from now on; the log must outlive the hooks
    // (stop() or the connection's close).
    void start(sqlite::Database& db);
    void stop(sqlite::Database& db);

    // The committed changes since the last take, handed over, each row's once: a row changed
    // several times gives only its last state, where only its row id keeps it apart from the
    // others (no other unique key, so that rows apply alone in any order). Call with the
    // connection's lock; `db` is that connection.
    SecureBytes take(sqlite::Database& db);
    // Drops what is kept (a whole image was taken that holds it).
    void clear();
    bool empty() const noexcept { return committed_.empty(); }
    // A change that couldn't be kept (no memory): only a whole image saves it now.
    bool lost() const noexcept { return lost_; }

  private:
    static void on_change(void* self, sqlite3* db, int op, const char* schema, const char* table,
                          long long old_key, long long new_key);
    static int on_commit(void* self);
    static void on_rollback(void* self);

    void coalesce(sqlite3* db, SecureBytes& payload);
    bool rowid_only(sqlite3* db, std::string_view table);

    SecureBytes open_;       // the running transaction's changes
    SecureBytes committed_;  // changes committed since the last take
    bool lost_ = false;
    // Tables whose row id is their only unique key, as the schema said; asked once each.
    std::map<std::string, bool, std::less<>> rowid_only_;
};

// Applies the changes of `payloads` (each one or more saves' worth), in their order, to `db` in
// one transaction, its triggers off so that the rows they made are applied as they were kept,
// and without a rollback journal. Fails on a change that doesn't decode or apply, and then
// leaves `db` part-way: the caller drops it.
Status replay_changes(sqlite::Database& db,
                      std::span<const std::span<const std::uint8_t>> payloads);
inline Status replay_changes(sqlite::Database& db, const SecureBytes& payload) {
    const std::span<const std::uint8_t> one(payload);
    return replay_changes(db, std::span<const std::span<const std::uint8_t>>(&one, 1));
}

}  // namespace vantrel::store
