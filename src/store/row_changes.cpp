/*
 * Records the row changes a SQLite connection commits as one byte payload, and applies such
 * payloads to a database again. The pre-update hook appends a change to open_; the commit hook
 * moves open_ into committed_, and a rollback discards it. take() hands committed_ over once
 * coalesce() has dropped the row states that a later one replaces. Replay decodes the same bytes
 * through Reader, prepares a table's statements when its name first appears, and runs the changes
 * in order in one transaction. The layout is written in on_change and put_value and read in
 * spans_of, skip_values, apply_all and bind_values, so these must change together.
 */
#include "store/row_changes.h"

// The pre-update hook's functions are declared only with this set; Debian's library has them.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>

#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"

namespace vantrel::store {

namespace {

// The first byte of a change in a payload. The numbers are kept in stored payloads, so an existing
// one can't be given another meaning.
enum Kind : std::uint8_t { kInsert = 1, kDelete = 2, kUpdate = 3 };
// The byte before each value, which also tells how to find the value's end: nothing follows kNull,
// 8 bytes follow kInteger and kReal, and a 4-byte size with that many bytes follows kText and
// kBlob.
enum ValueType : std::uint8_t { kNull = 0, kInteger = 1, kReal = 2, kText = 3, kBlob = 4 };

// Appends the low `bytes` bytes of v, lowest first, whatever the machine's own byte order. With v
// = 300 and bytes = 2 it writes 44 and then 1, which Reader::get joins again as 44 + 1 * 256.
// Higher bytes of v are dropped, so the caller picks a width that holds the value.
void put(SecureBytes& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_value(SecureBytes& out, sqlite3_value* value) {
    switch (value != nullptr ? sqlite3_value_type(value) : SQLITE_NULL) {
        case SQLITE_INTEGER:
            out.push_back(kInteger);
            put(out, static_cast<std::uint64_t>(sqlite3_value_int64(value)), 8);
            return;
        case SQLITE_FLOAT: {
            out.push_back(kReal);
            const double d = sqlite3_value_double(value);
            std::uint64_t bits = 0;
            // The bits of the double are copied rather than its number converted, so that
            // bind_values gets exactly the same double back.
            std::memcpy(&bits, &d, sizeof(bits));
            put(out, bits, 8);
            return;
        }
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
            const bool text = sqlite3_value_type(value) == SQLITE_TEXT;
            const auto* data = static_cast<const std::uint8_t*>(
                text ? static_cast<const void*>(sqlite3_value_text(value))
                     : sqlite3_value_blob(value));
            // The size is asked for after the text or blob pointer: sqlite3_value_text may convert
            // the value to UTF-8, and the byte count must be that of the converted text.
            const auto size = static_cast<std::uint32_t>(sqlite3_value_bytes(value));
            out.push_back(text ? kText : kBlob);
            put(out, size, 4);
            if (size > 0) out.insert(out.end(), data, data + size);
            return;
        }
        default:
            out.push_back(kNull);
    }
}

// Reads a payload front to back; every length is checked against what is left.
class Reader {
  public:
    // Keeps a view and no copy, so the payload must outlive the reader and the spans that bytes()
    // gives out. Copying a Reader is cheap and marks a place to come back to, as run_or_replace
    // does.
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
    bool done() const { return at_ == data_.size(); }
    std::size_t at() const { return at_; }
    bool get(std::uint64_t& v, int bytes) {
        // at_ never passes the size, so this subtraction can't wrap, while at_ + bytes could with
        // a huge length. On failure at_ stays where it was.
        if (data_.size() - at_ < static_cast<std::size_t>(bytes)) return false;
        v = 0;
        for (int i = 0; i < bytes; ++i) v |= std::uint64_t{data_[at_ + i]} << (8 * i);
        at_ += static_cast<std::size_t>(bytes);
        return true;
    }
    bool bytes(std::span<const std::uint8_t>& out, std::size_t size) {
        if (data_.size() - at_ < size) return false;
        out = data_.subspan(at_, size);
        at_ += size;
        return true;
    }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

// One change's place in a payload, as coalesce reads it.
struct Span {
    // `at` and `size` cover the whole encoded change, kind byte included, so that coalesce can
    // copy it without decoding it again. For a table named "log" with one integer column, a delete
    // takes 1 + 1 + 3 + 8 + 8 = 21 bytes and an insert 2 + 1 + 8 more, 32.
    std::size_t at = 0;
    std::size_t size = 0;
    std::uint8_t kind = 0;
    std::string_view table;
    std::int64_t old_id = 0;
    std::int64_t new_id = 0;
};

// Skips one change's values; false when they don't decode.
bool skip_values(Reader& in) {
    std::uint64_t count = 0;
    if (!in.get(count, 2)) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t type = 0;
        if (!in.get(type, 1)) return false;
        std::span<const std::uint8_t> skipped;
        std::uint64_t size = 0;
        switch (type) {
            case kNull:
                break;
            case kInteger:
            case kReal:
                // The eight bytes are read only to move past them; `size` is not a length here.
                if (!in.get(size, 8)) return false;
                break;
            case kText:
            case kBlob:
                if (!in.get(size, 4) || !in.bytes(skipped, static_cast<std::size_t>(size)))
                    return false;
                break;
            default:
                // The length of an unknown type isn't known either, so nothing after it could be
                // located.
                return false;
        }
    }
    return true;
}

// The changes of `payload` one by one; empty when one doesn't decode.
std::vector<Span> spans_of(std::span<const std::uint8_t> payload) {
    std::vector<Span> out;
    Reader in(payload);
    // A turn that succeeds consumes at least 18 bytes (kind, name length, two row ids), so the
    // loop ends.
    while (!in.done()) {
        Span s;
        s.at = in.at();
        std::uint64_t kind = 0;
        std::uint64_t name_size = 0;
        std::uint64_t old_key = 0;
        std::uint64_t new_key = 0;
        std::span<const std::uint8_t> name;
        if (!in.get(kind, 1) || !in.get(name_size, 1) ||
            !in.bytes(name, static_cast<std::size_t>(name_size)) || !in.get(old_key, 8) ||
            !in.get(new_key, 8))
            return {};
        // A delete ends after its two row ids, since on_change writes no values for it; reading a
        // count here would eat into the next change.
        if (kind != kDelete && !skip_values(in)) return {};
        s.kind = static_cast<std::uint8_t>(kind);
        // The name is a view into the payload, so the spans are good only while that buffer is
        // neither changed nor freed.
        s.table = std::string_view(reinterpret_cast<const char*>(name.data()), name.size());
        s.old_id = static_cast<std::int64_t>(old_key);
        s.new_id = static_cast<std::int64_t>(new_key);
        s.size = in.at() - s.at;
        out.push_back(s);
    }
    return out;
}

Error undecodable() {
    return fail("A change kept in the history's journal couldn't be read");
}

// Accepts ASCII letters, digits and underscores. apply_all checks a payload's table name with it
// before describe joins the name into SQL text, where a double quote would end the quoted name.
bool plain_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
              (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

// Owns one statement. A copy would finalize the same statement twice, so it stays where it was
// built: Table is made in place inside the map. Finalizing a null statement does nothing, which
// covers one that was never prepared.
struct Prepared {
    sqlite3_stmt* stmt = nullptr;
    ~Prepared() { sqlite3_finalize(stmt); }
};

// A table's statements of the replay. A change is tried first with the statement that fails
// on a conflict (OR FAIL): it checks every constraint before it writes, so its failure leaves
// the database as it was, and it needs no statement journal, the copy of each page it touches
// that a statement which may replace other rows keeps. Only a change that conflicts (a row's
// last state over its older one, a row in the place of another) runs again with OR REPLACE.
struct Table {
    int columns = 0;
    int rowid_column = -1;  // its INTEGER PRIMARY KEY, the row id itself; -1 without one
    // The OR REPLACE forms, and the delete, which needs no second form as it can't collide with
    // another row's key.
    Prepared insert, update, remove;
    Prepared insert_new, update_alone;  // the OR FAIL forms
};

Status prepare(sqlite3* db, const std::string& sql, Prepared& out) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &out.stmt, nullptr) != SQLITE_OK)
        return fail(sqlite3_errmsg(db));
    return {};
}

// Reads the table's columns from the database being replayed onto and prepares its five
// statements. Parameters are numbered in column order, which is the order bind_values reads the
// values in; `name` must have passed plain_name.
Status describe(sqlite3* db, const std::string& name, Table& table) {
    Prepared info;
    VANTREL_TRY(prepare(db, "PRAGMA table_info(\"" + name + "\")", info));
    std::vector<std::string> columns;
    int keys = 0;
    int key_column = -1;
    bool integer_key = false;
    int rc = 0;
    while ((rc = sqlite3_step(info.stmt)) == SQLITE_ROW) {
        columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(info.stmt, 1)));
        const std::string type = reinterpret_cast<const char*>(sqlite3_column_text(info.stmt, 2));
        // Column 5 of table_info is the column's place in the primary key, counted from 1, or 0
        // when it isn't part of it.
        if (sqlite3_column_int(info.stmt, 5) > 0) {
            ++keys;
            key_column = static_cast<int>(columns.size()) - 1;
            integer_key = type == "INTEGER";
        }
    }
    if (rc != SQLITE_DONE) return fail(sqlite3_errmsg(db));
    // table_info gives no rows, and no error, for a table that doesn't exist.
    if (columns.empty()) return fail("A change kept in the history's journal names no table");
    table.columns = static_cast<int>(columns.size());
    // Only a single key column declared INTEGER is the row id itself. With a key of two columns
    // `keys` is 2, and the row id is a separate, hidden one.
    table.rowid_column = keys == 1 && integer_key ? key_column : -1;
    const bool own_rowid = table.rowid_column < 0;
    std::string names;
    std::string values;
    std::string sets;
    int n = 1;
    // A hidden row id is written explicitly as ?1. Otherwise SQLite would choose a new id for an
    // inserted row, and later changes that name the row by its id would miss it.
    if (own_rowid) {
        names = "rowid";
        values = "?1";
        sets = "rowid = ?1";
        n = 2;
    }
    for (const auto& column : columns) {
        const std::string p = "?" + std::to_string(n++);
        const std::string sep = names.empty() ? "" : ", ";
        names += sep + "\"" + column + "\"";
        values += sep + p;
        sets += sep + "\"" + column + "\" = " + p;
    }
    // For table "t" with columns a and b and a hidden row id, this gives INTO "t"(rowid, "a", "b")
    // VALUES (?1, ?2, ?3), and the update sets the same three and ends in WHERE rowid = ?4. With
    // an INTEGER PRIMARY KEY the columns start at ?1 instead.
    const std::string insert_tail = " INTO \"" + name + "\"(" + names + ") VALUES (" + values + ")";
    const std::string update_tail =
        " \"" + name + "\" SET " + sets + " WHERE rowid = ?" + std::to_string(n);
    VANTREL_TRY(prepare(db, "INSERT OR REPLACE" + insert_tail, table.insert));
    VANTREL_TRY(prepare(db, "INSERT OR FAIL" + insert_tail, table.insert_new));
    VANTREL_TRY(prepare(db, "UPDATE OR REPLACE" + update_tail, table.update));
    VANTREL_TRY(prepare(db, "UPDATE OR FAIL" + update_tail, table.update_alone));
    VANTREL_TRY(prepare(db, "DELETE FROM \"" + name + "\" WHERE rowid = ?1", table.remove));
    return {};
}

// Binds the values of one change to ?first, ?first+1, ...; the row id column takes `key`.
Status bind_values(Reader& in, sqlite3_stmt* stmt, const Table& table, int first,
                   std::int64_t key) {
    // The stored values have no column names, only their order, so a count other than the table's
    // means they can't be matched to its columns.
    std::uint64_t count = 0;
    if (!in.get(count, 2) || count != static_cast<std::uint64_t>(table.columns))
        return undecodable();
    for (int i = 0; i < table.columns; ++i) {
        std::uint64_t type = 0;
        if (!in.get(type, 1)) return undecodable();
        const int index = first + i;
        int rc = SQLITE_OK;
        switch (type) {
            case kNull:
                rc = sqlite3_bind_null(stmt, index);
                break;
            case kInteger:
            case kReal: {
                std::uint64_t bits = 0;
                if (!in.get(bits, 8)) return undecodable();
                if (type == kInteger) {
                    rc = sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(bits));
                } else {
                    double d = 0;
                    std::memcpy(&d, &bits, sizeof(d));
                    rc = sqlite3_bind_double(stmt, index, d);
                }
                break;
            }
            case kText:
            case kBlob: {
                std::uint64_t size = 0;
                std::span<const std::uint8_t> data;
                if (!in.get(size, 4) || !in.bytes(data, static_cast<std::size_t>(size)))
                    return undecodable();
                const auto* p = reinterpret_cast<const char*>(data.data());
                // An empty value may come with a null pointer, which SQLite would bind as NULL, so
                // another pointer is passed for size 0. SQLITE_STATIC makes SQLite keep the
                // pointer without a copy, hence the payload must stay in place while the statement
                // may use it.
                rc = type == kText
                         ? sqlite3_bind_text64(stmt, index, size > 0 ? p : "", size, SQLITE_STATIC,
                                               SQLITE_UTF8)
                         : sqlite3_bind_blob64(stmt, index, size > 0 ? p : "", size, SQLITE_STATIC);
                break;
            }
            default:
                return undecodable();
        }
        if (rc != SQLITE_OK) return undecodable();
    }
    // Bound after the loop, so it replaces the value just bound for that column: the change's row
    // id decides which row is written.
    if (table.rowid_column >= 0 &&
        sqlite3_bind_int64(stmt, first + table.rowid_column, key) != SQLITE_OK)
        return undecodable();
    return {};
}

// Every parameter is bound again for each change; the bound texts point into the payloads, so
// the statements are finalized before the payloads go.
Status run(sqlite3* db, sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    // Reset comes before the result is judged, because a statement that has been stepped refuses
    // new bindings until it is reset. The reset after a failed step reports the same error, so the
    // message read next is still the right one.
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return fail(sqlite3_errmsg(db));
    return {};
}

// Runs the OR FAIL form of an insert or update; on a conflict, the OR REPLACE form, its values
// bound again from `values` (where the change's values start). `bind` binds one statement.
template <class Bind>
Status run_or_replace(sqlite3* db, sqlite3_stmt* first, sqlite3_stmt* replace, Reader& in,
                      Bind&& bind) {
    // Binding moves `in` past the values, so their start is remembered for the second try. `bind`
    // has to read from this same `in`, or going back would have no effect on it.
    const Reader values = in;
    VANTREL_TRY(bind(first));
    const int rc = sqlite3_step(first);
    sqlite3_reset(first);
    if (rc == SQLITE_DONE) return {};
    // The low byte is the primary result code, so the detailed constraint codes match too:
    // SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT. Another kind of
    // error wouldn't be cured by replacing rows and ends the replay.
    if ((rc & 0xff) != SQLITE_CONSTRAINT) return fail(sqlite3_errmsg(db));
    in = values;
    VANTREL_TRY(bind(replace));
    return run(db, replace);
}

// Each table's statements are prepared once for all of a replay's payloads.
using Tables = std::map<std::string, Table, std::less<>>;

// Decodes and runs one payload's changes in order, stopping at the first failure with the earlier
// ones already applied. `tables` is filled as names turn up and carried over to the next payload.
Status apply_all(sqlite3* db, std::span<const std::uint8_t> payload, Tables& tables) {
    Reader in(payload);
    while (!in.done()) {
        std::uint64_t kind = 0;
        std::uint64_t name_size = 0;
        std::uint64_t old_key = 0;
        std::uint64_t new_key = 0;
        std::span<const std::uint8_t> name_bytes;
        if (!in.get(kind, 1) || !in.get(name_size, 1) ||
            !in.bytes(name_bytes, static_cast<std::size_t>(name_size)) || !in.get(old_key, 8) ||
            !in.get(new_key, 8))
            return undecodable();
        const std::string_view name(reinterpret_cast<const char*>(name_bytes.data()),
                                    name_bytes.size());
        if (!plain_name(name)) return undecodable();
        auto found = tables.find(name);
        if (found == tables.end()) {
            // The entry is added before describe fills it. If describe fails, the error ends the
            // replay, so the incomplete entry isn't used.
            found = tables.try_emplace(std::string(name)).first;
            VANTREL_TRY(describe(db, found->first, found->second));
        }
        Table& table = found->second;
        const auto old_id = static_cast<sqlite3_int64>(old_key);
        const auto new_id = static_cast<sqlite3_int64>(new_key);
        switch (kind) {
            case kInsert: {
                // ?1 is taken by the hidden row id when the table has one, so the columns start at
                // ?2; otherwise they start at ?1.
                const int first = table.rowid_column < 0 ? 2 : 1;
                VANTREL_TRY(run_or_replace(db, table.insert_new.stmt, table.insert.stmt, in,
                                           [&](sqlite3_stmt* stmt) -> Status {
                                               if (first == 2) sqlite3_bind_int64(stmt, 1, new_id);
                                               return bind_values(in, stmt, table, first, new_id);
                                           }));
                break;
            }
            case kUpdate: {
                const int first = table.rowid_column < 0 ? 2 : 1;
                VANTREL_TRY(
                    run_or_replace(db, table.update_alone.stmt, table.update.stmt, in,
                                   [&](sqlite3_stmt* stmt) -> Status {
                                       if (first == 2) sqlite3_bind_int64(stmt, 1, new_id);
                                       VANTREL_TRY(bind_values(in, stmt, table, first, new_id));
                                       // The WHERE parameter follows the last column. With two
                                       // columns and a hidden row id it is 2 + 2 = ?4, as describe
                                       // numbered it. It takes the old id, while the SET part
                                       // takes the new one, so a row that moved is found and moved
                                       // again.
                                       sqlite3_bind_int64(stmt, first + table.columns, old_id);
                                       return {};
                                   }));
                break;
            }
            case kDelete:
                sqlite3_bind_int64(table.remove.stmt, 1, old_id);
                // Deleting a row that isn't there succeeds. That matters for a row inserted and
                // deleted between two takes, of which coalesce may leave just the delete.
                VANTREL_TRY(run(db, table.remove.stmt));
                break;
            default:
                return undecodable();
        }
    }
    return {};
}

}  // namespace

// SQLite holds one hook of each sort per connection, so these replace any set earlier. They keep
// `this` as a plain pointer, so the log mustn't be moved or destroyed while they are set.
void ChangeLog::start(sqlite::Database& db) {
    sqlite3_preupdate_hook(db.handle(), &ChangeLog::on_change, this);
    sqlite3_commit_hook(db.handle(), &ChangeLog::on_commit, this);
    sqlite3_rollback_hook(db.handle(), &ChangeLog::on_rollback, this);
}

void ChangeLog::stop(sqlite::Database& db) {
    if (!db.is_open()) return;
    sqlite3_preupdate_hook(db.handle(), nullptr, nullptr);
    sqlite3_commit_hook(db.handle(), nullptr, nullptr);
    sqlite3_rollback_hook(db.handle(), nullptr, nullptr);
}

SecureBytes ChangeLog::take(sqlite::Database& db) {
    SecureBytes out;
    // The swap leaves committed_ empty for the next changes. open_ isn't touched: a transaction
    // still running is handed over by a take after its commit.
    out.swap(committed_);
    coalesce(db.handle(), out);
    return out;
}

// Counts the table's unique indexes. An INTEGER PRIMARY KEY has no index of its own and so doesn't
// count, while a UNIQUE column or a key of another type does. If the query fails the answer is
// false, which makes coalesce keep the table's changes as they are.
bool ChangeLog::rowid_only(sqlite3* db, std::string_view table) {
    if (auto known = rowid_only_.find(table); known != rowid_only_.end()) return known->second;
    bool only = false;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM pragma_index_list(?1) WHERE \"unique\"", -1,
                           &stmt, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(stmt, 1, table.data(), static_cast<int>(table.size()),
                          SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        only = sqlite3_column_int64(stmt, 0) == 0;
    sqlite3_finalize(stmt);
    rowid_only_.emplace(std::string(table), only);
    return only;
}

// Rewrites `payload` with one change per row for the tables that allow it. It leaves the payload
// alone when a change doesn't decode, when no row repeats, or when memory runs out.
void ChangeLog::coalesce(sqlite3* db, SecureBytes& payload) {
    const std::vector<Span> spans = spans_of(payload);
    if (spans.size() < 2) return;
    // A table with a row moved to another row id keeps its changes as they came.
    std::set<std::string_view> moved;
    // An update from id 5 to id 9 affects two rows' places, so keeping just the last change of
    // each id could lose the removal of row 5.
    for (const Span& s : spans)
        if (s.kind == kUpdate && s.old_id != s.new_id) moved.insert(s.table);
    using Key = std::pair<std::string_view, std::int64_t>;
    std::map<Key, std::size_t> last;
    std::map<Key, std::size_t> times;
    std::vector<bool> alone(spans.size(), false);
    bool repeated = false;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const Span& s = spans[i];
        alone[i] = !moved.contains(s.table) && rowid_only(db, s.table);
        if (!alone[i]) continue;
        // SQLite defines only the old id for a delete and only the new id for an insert, so the
        // key comes from the one that has a meaning.
        const Key key{s.table, s.kind == kDelete ? s.old_id : s.new_id};
        // Later changes overwrite the index, so after the loop `last` holds the final one. Row 7
        // inserted at 0 and updated at 1 and 2 ends with last = 2 and times = 3: changes 0 and 1
        // are skipped and 2 is written as an insert.
        last[key] = i;
        repeated = ++times[key] > 1 || repeated;
    }
    if (!repeated) return;
    SecureBytes out;
    try {
        // The result is never longer than the payload, so this one allocation is enough and the
        // later inserts don't move the buffer.
        out.reserve(payload.size());
        for (std::size_t i = 0; i < spans.size(); ++i) {
            const Span& s = spans[i];
            const Key key{s.table, s.kind == kDelete ? s.old_id : s.new_id};
            if (alone[i] && last[key] != i) continue;
            const std::size_t start = out.size();
            out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(s.at),
                       payload.begin() + static_cast<std::ptrdiff_t>(s.at + s.size));
            // A row's last state applied alone: an update becomes an insert (of every column),
            // which also makes the row when the image lacks it (it was inserted in this save).
            if (alone[i] && times[key] > 1 && s.kind == kUpdate) out[start] = kInsert;
        }
    } catch (const std::bad_alloc&) {
        wipe_buffer(std::move(out));
        return;  // kept as they came
    }
    // The names in spans, moved, last and times all point into the old payload, so none of them
    // may be used from here on.
    wipe_buffer(std::move(payload));
    payload = std::move(out);
}

// Also forgets a lost change, but leaves open_ alone, so a transaction still running keeps what it
// has recorded so far.
void ChangeLog::clear() {
    wipe_buffer(std::move(committed_));
    committed_ = SecureBytes();
    lost_ = false;
    rowid_only_.clear();  // a whole image follows a schema change
}

// Runs inside the writer's statement, before the row is changed. The new values can be asked for
// only during this call, so they are encoded here and now. Other schemas, such as temp, and
// SQLite's own tables are passed over.
void ChangeLog::on_change(void* self, sqlite3* db, int op, const char* schema, const char* table,
                          long long old_key, long long new_key) {
    auto& log = *static_cast<ChangeLog*>(self);
    if (std::strcmp(schema, "main") != 0 || std::strncmp(table, "sqlite_", 7) == 0) return;
    const std::size_t name_size = std::strlen(table);
    // The length before this change, so that one which fails halfway can be cut off and open_
    // still ends on a whole change.
    const std::size_t mark = log.open_.size();
    try {
        // The name's length is stored in one byte. A longer name goes the same way as a lack of
        // memory: nothing of the change is kept and lost_ is set.
        if (name_size > 255) throw std::bad_alloc();  // no table of ours has such a name
        SecureBytes& out = log.open_;
        out.push_back(op == SQLITE_INSERT ? kInsert : op == SQLITE_DELETE ? kDelete : kUpdate);
        out.push_back(static_cast<std::uint8_t>(name_size));
        out.insert(out.end(), table, table + name_size);
        put(out, static_cast<std::uint64_t>(old_key), 8);
        put(out, static_cast<std::uint64_t>(new_key), 8);
        if (op == SQLITE_DELETE) return;
        const int columns = sqlite3_preupdate_count(db);
        put(out, static_cast<std::uint64_t>(columns), 2);
        for (int i = 0; i < columns; ++i) {
            sqlite3_value* value = nullptr;
            if (sqlite3_preupdate_new(db, i, &value) != SQLITE_OK) value = nullptr;
            put_value(out, value);
        }
    } catch (const std::bad_alloc&) {
        // Not kept: the next save writes the whole image instead.
        log.open_.resize(mark);
        log.lost_ = true;
    }
}

// Moves the transaction's changes behind those already committed, which keeps commit order.
// Returning 0 lets the commit go on, where another value would turn it into a rollback; a lack of
// memory is therefore noted in lost_ and doesn't stop the commit.
int ChangeLog::on_commit(void* self) {
    auto& log = *static_cast<ChangeLog*>(self);
    try {
        if (log.committed_.empty())
            log.committed_.swap(log.open_);
        else
            log.committed_.insert(log.committed_.end(), log.open_.begin(), log.open_.end());
    } catch (const std::bad_alloc&) {
        log.lost_ = true;
    }
    // Needed after the append and after a failure, where open_ still holds this transaction's
    // changes and they would be added again at the next commit.
    log.open_.clear();
    return 0;
}

void ChangeLog::on_rollback(void* self) {
    static_cast<ChangeLog*>(self)->open_.clear();
}

Status replay_changes(sqlite::Database& db,
                      std::span<const std::span<const std::uint8_t>> payloads) {
    sqlite3* handle = db.handle();
    int was = 1;
    // -1 reads the setting without changing it, so that it can be put back at the end.
    sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_TRIGGER, -1, &was);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    // No rollback journal: a replay that fails leaves a database that is dropped, so the copy
    // of every page it touches would be work for nothing.
    Status applied = db.exec("PRAGMA journal_mode = OFF");
    // The journal mode is set before BEGIN because SQLite doesn't let it change to or from OFF
    // inside a transaction.
    if (applied) applied = db.exec("BEGIN");
    if (applied) {
        // Shared by the payloads, so a table that appears in several of them is described and
        // prepared once.
        Tables tables;
        for (const auto& payload : payloads) {
            applied = apply_all(handle, payload, tables);
            if (!applied) break;
        }
        tables.clear();  // finalized before the transaction ends
        if (applied)
            applied = db.exec("COMMIT");
        else
            (void)db.exec("ROLLBACK");
    }
    // Later transactions roll back as ever.
    if (auto restored = db.exec("PRAGMA journal_mode = MEMORY"); !restored && applied)
        applied = restored;
    // Reached after success and after failure alike, so the connection gets its own trigger
    // setting back in both cases.
    sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_TRIGGER, was, nullptr);
    return applied;
}

}  // namespace vantrel::store
