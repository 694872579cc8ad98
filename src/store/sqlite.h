// A thin owning wrapper over the SQLite C interface: one connection, prepared statements,
// positional binding, stepping and column reads that check the stored type.
// A connection opened without SQLite's own mutex must be used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
    auto stmt = prepare(sql);
    if (!stmt) return std::move(stmt).error();
    VANTREL_TRY(stmt->bind_all(values...));
    return stmt->run();
}

}  // namespace vantrel::store::sqlite
