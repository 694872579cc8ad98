/*
 * Wraps SQLite connections and prepared statements so that a failure comes back as a Result or
 * Status carrying SQLite's message. A connection is opened by one of two factories and compiles
 * SQL into statements, which are bound, stepped and read column by column. Each statement also
 * keeps the raw connection handle, because SQLite stores error text on the connection and not on
 * the statement. Column getters check index and stored type before reading, so SQLite's silent
 * conversions don't turn a wrong type into a plausible value.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <limits>

#include "util/text.h"

namespace vantrel::store::sqlite {

namespace {

std::string_view type_name(ColumnType type) {
    switch (type) {
        case ColumnType::integer:
            return "Integer";
        case ColumnType::real:
            return "Real";
        case ColumnType::text:
            return "Text";
        case ColumnType::blob:
            return "Blob";
        case ColumnType::null:
            return "Null";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "Unknown";
}

// fold_case(text): the text with its case folded in every script, so that a search can compare
// folded texts (SQLite's own LIKE folds only ASCII letters). Anything but text gives null.
void fold_case_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_null(ctx);
        return;
    }
    // The text is fetched before its byte count is asked for, so the count belongs to the UTF-8
    // form that the pointer refers to.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const std::string folded =
        fold_case(std::string_view(bytes, static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))));
    // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because `folded` is destroyed
    // on return.
    sqlite3_result_text64(ctx, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Database

Database::~Database() {
    close();
}

Database& Database::operator=(Database&& other) noexcept {
    // Without this check a self-move would close the connection and leave the object empty.
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

void Database::close() noexcept {
    // The handle is cleared as it is closed, so a second close, or the destructor after one, does
    // nothing. With statements still unfinalized, sqlite3_close_v2 puts off freeing the connection
    // until the last of them is finalized.
    if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Result<Database> Database::open_memory() {
    sqlite3* db = nullptr;
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(":memory:", &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed.
        // It is null when SQLite couldn't allocate one, so the text then comes from the code
        // alone. The message is copied first, since closing frees it.
        std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return fail(std::move(message));
    }
    sqlite3_extended_result_codes(db, 1);
    // Registered before the connection is handed out, so that SQL and triggers can call fold_case
    // from the start. SQLITE_INNOCUOUS keeps it callable from triggers even where SQLite distrusts
    // the schema.
    const int fn = sqlite3_create_function_v2(
        db, "fold_case", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
        fold_case_function, nullptr, nullptr, nullptr);
    if (fn != SQLITE_OK) {
        std::string message = sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        return fail(std::move(message));
    }
    return Database(db);
}

// Without the create flag a missing file is an error. SQLite reads the file lazily, so one that
// isn't a database may fail only at the first statement. fold_case isn't registered here, and SQL
// that calls it won't prepare.
Result<Database> Database::open_read_only(const std::string& path, int busy_timeout_ms) {
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return fail(std::move(message));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busy_timeout_ms);
    return Database(db);
}

// Stops at the first failing statement; those before it keep their effect unless the batch opened
// a transaction.
Status Database::exec(const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    // SQLite allocates the message, so it is copied before being freed.
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return fail(std::move(text));
}

// Compiles only the first statement in `sql`; the end of it isn't reported. The length is passed
// as an int, hence the size check: 2147483647 bytes pass, one more is refused.
Result<Statement> Database::prepare(std::string_view sql) {
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return fail("string or blob too big");
    sqlite3_stmt* stmt = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return last_error();
    }
    // SQLite reports success with a null statement when the text is empty or only a comment.
    if (stmt == nullptr) return fail("not an SQL statement");
    return Statement(stmt, db_);
}

// Rows changed by triggers aren't counted: deleting 3 messages gives 3, even if a trigger deletes
// 3 more rows elsewhere.
std::int64_t Database::changes() const noexcept {
    return sqlite3_changes64(db_);
}

std::int64_t Database::last_insert_rowid() const noexcept {
    return sqlite3_last_insert_rowid(db_);
}

Error Database::last_error() const {
    return fail(db_ != nullptr ? sqlite3_errmsg(db_) : "the database is closed");
}

// ---------------------------------------------------------------------------------------------
// Statement

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The statement held so far is finalized before its handle is overwritten, or it would
        // leak and keep its connection from being freed.
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

// Must be called right after the failing call, as a later call on the same connection can replace
// the message.
Error Statement::error() const {
    return fail(sqlite3_errmsg(db_));
}

Status Statement::check_bind(int rc) const {
    if (rc == SQLITE_OK) return {};
    return error();
}

Status Statement::bind(int index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind(int index, double value) {
    return check_bind(sqlite3_bind_double(stmt_, index, value));
}

// The bytes are copied, so the caller's string may go away before the statement is stepped.
Status Statement::bind(int index, std::string_view value) {
    return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                                          SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, Null) {
    return check_bind(sqlite3_bind_null(stmt_, index));
}

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return error();
}

// Any rows produced are discarded.
Status Statement::run() {
    while (VANTREL_TRY_VALUE(step())) continue;
    return {};
}

// The return code is ignored because it repeats the failure of the last step, which step() has
// already reported.
void Statement::reset() noexcept {
    sqlite3_reset(stmt_);
}

int Statement::column_count() const noexcept {
    return sqlite3_column_count(stmt_);
}

// Ask before reading the value: SQLite leaves the type undefined once a read has converted it.
ColumnType Statement::column_type(int index) const noexcept {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER:
            return ColumnType::integer;
        case SQLITE_FLOAT:
            return ColumnType::real;
        case SQLITE_TEXT:
            return ColumnType::text;
        case SQLITE_BLOB:
            return ColumnType::blob;
        default:
            return ColumnType::null;
    }
}

// Takes the getters' out-of-range indexes too, so the range is tested before the name is looked
// up. A NULL in column 2, `snr`, read as a real gives "Invalid column type Null at index: 2, name:
// snr (expected Real)".
Error Statement::type_error(int index, ColumnType wanted) const {
    if (index < 0 || index >= column_count())
        return fail(fmt::format("Invalid column index: {}", index));
    const char* name = sqlite3_column_name(stmt_, index);
    return fail(fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                            type_name(column_type(index)), index, name != nullptr ? name : "",
                            type_name(wanted)));
}

Result<std::int64_t> Statement::column_int64(int index) const {
    if (index < 0 || index >= column_count() || column_type(index) != ColumnType::integer)
        return type_error(index, ColumnType::integer);
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<double> Statement::column_double(int index) const {
    // A bad index is treated as null here only to reach type_error, which then reports the index
    // itself.
    const auto type = index >= 0 && index < column_count() ? column_type(index) : ColumnType::null;
    if (type != ColumnType::real && type != ColumnType::integer)
        return type_error(index, ColumnType::real);
    return sqlite3_column_double(stmt_, index);
}

Result<std::string> Statement::column_text(int index) const {
    if (index < 0 || index >= column_count() || column_type(index) != ColumnType::text)
        return type_error(index, ColumnType::text);
    const auto* data = sqlite3_column_text(stmt_, index);
    // Taking the length from SQLite, not from a terminator, keeps text with embedded zero bytes
    // whole.
    const int size = sqlite3_column_bytes(stmt_, index);
    if (data == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

// Any nonzero integer is true, so 2 reads as true although bind() stores only 0 and 1.
Result<bool> Statement::column_bool(int index) const {
    return VANTREL_TRY_VALUE(column_int64(index)) != 0;
}

Result<std::optional<std::int64_t>> Statement::column_optional_int64(int index) const {
    // Only a stored NULL gives an empty optional. A bad index or another type falls through to
    // column_int64 and fails there, so a mistake isn't taken for a missing value; the other
    // optional getters work alike.
    if (index >= 0 && index < column_count() && column_type(index) == ColumnType::null)
        return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(VANTREL_TRY_VALUE(column_int64(index)));
}

Result<std::optional<double>> Statement::column_optional_double(int index) const {
    if (index >= 0 && index < column_count() && column_type(index) == ColumnType::null)
        return std::optional<double>();
    return std::optional<double>(VANTREL_TRY_VALUE(column_double(index)));
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
    if (index >= 0 && index < column_count() && column_type(index) == ColumnType::null)
        return std::optional<std::string>();
    return std::optional<std::string>(VANTREL_TRY_VALUE(column_text(index)));
}

Result<std::string> Statement::column_blob(int index) const {
    if (index < 0 || index >= column_count() || column_type(index) != ColumnType::blob)
        return type_error(index, ColumnType::blob);
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
    const int size = sqlite3_column_bytes(stmt_, index);
    // SQLite returns a null pointer for a zero-length blob, which is a valid empty value.
    if (data == nullptr) return std::string();
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace vantrel::store::sqlite
