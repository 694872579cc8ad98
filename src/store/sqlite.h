// A thin owning wrapper over the SQLite C interface: one connection, prepared statements,
// positional binding, stepping, column reads that check the stored type, and a row reader
// that takes the columns in order, so that a record reader is a straight sequence.
// A connection opened without SQLite's own mutex must be used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vantrel::store::sqlite {

struct Null {};
inline constexpr Null null{};

class Statement;

class Database {
  public:
    Database() = default;
    ~Database();
    Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // A new, empty in-memory database without SQLite's connection mutex.
    static Result<Database> open_memory();
    // An existing database file opened read-only, without SQLite's connection mutex; a locked
    // database is waited for up to `busy_timeout_ms`.
    static Result<Database> open_read_only(const std::string& path, int busy_timeout_ms);

    bool is_open() const noexcept { return db_ != nullptr; }
    sqlite3* handle() const noexcept { return db_; }
    void close() noexcept;

    // Runs a batch of statements without parameters.
    Status exec(const char* sql);
    Result<Statement> prepare(std::string_view sql);
    // Prepares `sql`, binds the values to ?1, ?2, ... and runs it to the end.
    template <class... Ts>
    Status run(std::string_view sql, const Ts&... values);
    // Rows changed by the most recent INSERT, UPDATE or DELETE.
    std::int64_t changes() const noexcept;
    std::int64_t last_insert_rowid() const noexcept;
    // The connection's message for its most recent failure.
    Error last_error() const;

  private:
    explicit Database(sqlite3* db) noexcept : db_(db) {}
    sqlite3* db_ = nullptr;
};

// The storage class of a column value, as SQLite reports it.
enum class ColumnType { integer, real, text, blob, null };

class Statement {
  public:
    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept
        : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1.
    Status bind(int index, std::int64_t value);
    Status bind(int index, std::uint32_t value) { return bind(index, std::int64_t{value}); }
    Status bind(int index, std::int32_t value) { return bind(index, std::int64_t{value}); }
    Status bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
    Status bind(int index, double value);
    Status bind(int index, float value) { return bind(index, static_cast<double>(value)); }
    Status bind(int index, std::string_view value);
    Status bind(int index, const std::string& value) {
        return bind(index, std::string_view(value));
    }
    Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Status bind(int index, Null);
    template <class T>
    Status bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, null);
    }
    // Binds the values to ?1, ?2, ... in order; stops at the first failure.
    template <class... Ts>
    Status bind_all(const Ts&... values) {
        [[maybe_unused]] int index = 0;
        Status status;
        ((status.ok() ? (void)(status = bind(++index, values)) : (void)0), ...);
        return status;
    }

    // True when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps to the end, for statements that return no rows.
    Status run();
    // Makes the statement ready to run again; the bindings stay.
    void reset() noexcept;

    int column_count() const noexcept;
    ColumnType column_type(int index) const noexcept;
    // Columns are numbered from 0. A NULL or a value of another type fails; integers are
    // accepted where a real is asked for.
    Result<std::int64_t> column_int64(int index) const;
    Result<double> column_double(int index) const;
    Result<std::string> column_text(int index) const;
    Result<bool> column_bool(int index) const;
    Result<std::optional<std::int64_t>> column_optional_int64(int index) const;
    Result<std::optional<double>> column_optional_double(int index) const;
    Result<std::optional<std::string>> column_optional_text(int index) const;
    // A blob column's bytes; a value of any other type (text included) fails.
    Result<std::string> column_blob(int index) const;

  private:
    friend class Database;
    Statement(sqlite3_stmt* stmt, sqlite3* db) noexcept : stmt_(stmt), db_(db) {}
    Error error() const;
    Error type_error(int index, ColumnType wanted) const;
    Status check_bind(int rc) const;

    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

template <class... Ts>
Status Database::run(std::string_view sql, const Ts&... values) {
    Statement stmt = VANTREL_TRY_VALUE(prepare(sql));
    VANTREL_TRY(stmt.bind_all(values...));
    return stmt.run();
}

// The columns of a statement's current row, read in order from `first`. A column that holds
// no value of the wanted type fails with the column's index, name and stored type.
class Row {
  public:
    explicit Row(const Statement& stmt, int first = 0) noexcept : stmt_(stmt), next_(first) {}

    Result<std::int64_t> int64() { return stmt_.column_int64(next_++); }
    Result<double> real() { return stmt_.column_double(next_++); }
    Result<std::string> text() { return stmt_.column_text(next_++); }
    Result<bool> boolean() { return stmt_.column_bool(next_++); }
    Result<std::optional<std::int64_t>> optional_int64() {
        return stmt_.column_optional_int64(next_++);
    }
    Result<std::optional<double>> optional_real() { return stmt_.column_optional_double(next_++); }
    Result<std::optional<std::string>> optional_text() {
        return stmt_.column_optional_text(next_++);
    }

    // An integer column holding a narrower type: its low bits, as the type's own values were
    // stored.
    template <class T>
    Result<T> integer() {
        return static_cast<T>(VANTREL_TRY_VALUE(int64()));
    }
    template <class T>
    Result<std::optional<T>> optional_integer() {
        const std::optional<std::int64_t> value = VANTREL_TRY_VALUE(optional_int64());
        if (!value) return std::optional<T>();
        return std::optional<T>(static_cast<T>(*value));
    }
    // A real column holding a 32-bit float.
    Result<std::optional<float>> optional_f32() {
        const std::optional<double> value = VANTREL_TRY_VALUE(optional_real());
        if (!value) return std::optional<float>();
        return std::optional<float>(static_cast<float>(*value));
    }

  private:
    const Statement& stmt_;
    int next_;
};

// What a row reader (a callable taking the statement on a row) returns on success.
template <class Read>
using row_value_t = typename std::invoke_result_t<Read&, const Statement&>::value_type;

// The next row of a bound statement read by `read`; nullopt when the statement is done.
template <class Read>
Result<std::optional<row_value_t<Read>>> read_next(Statement& stmt, Read read) {
    if (!VANTREL_TRY_VALUE(stmt.step())) return std::optional<row_value_t<Read>>();
    return std::optional<row_value_t<Read>>(VANTREL_TRY_VALUE(read(std::as_const(stmt))));
}

// Every remaining row of a bound statement, each read by `read`, in the statement's order.
template <class Read>
Result<std::vector<row_value_t<Read>>> read_rows(Statement& stmt, Read read) {
    std::vector<row_value_t<Read>> rows;
    while (VANTREL_TRY_VALUE(stmt.step()))
        rows.push_back(VANTREL_TRY_VALUE(read(std::as_const(stmt))));
    return rows;
}

}  // namespace vantrel::store::sqlite
