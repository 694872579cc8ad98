/*
 * Checks the wrapper around SQLite on in-memory databases: binding values and reading them back,
 * reading rows into structs, and the text of its errors. Each test makes its own database with
 * memory_db(), so no table carries over from one test to another. A statement is prepared, bound
 * if it has parameters, and stepped onto a row before its columns are read. Error messages are
 * mostly compared in full, so a change of wording in the wrapper shows up here.
 */
#include "store/sqlite.h"

#include <gtest/gtest.h>

#include <limits>

namespace vantrel::store::sqlite {
namespace {

Database memory_db() {
    auto db = Database::open_memory();
    EXPECT_TRUE(db.ok());
    return std::move(*db);
}

TEST(Sqlite, BoundValuesReadBackWithTheirTypes) {
    auto db = memory_db();
    ASSERT_TRUE(db.exec("CREATE TABLE t(i INTEGER, r REAL, s TEXT, n INTEGER)").ok());
    // The lowest 64-bit value, -2^63. Cut down to 32 bits it would read back as 0.
    constexpr auto big = std::numeric_limits<std::int64_t>::min();
    // The length 3 keeps the bytes after the NUL; text handled as a C string would come back as
    // "h". The empty optional is stored as NULL.
    ASSERT_TRUE(db.run("INSERT INTO t VALUES (?1, ?2, ?3, ?4)", big, 2.5, std::string("h\0i", 3),
                       std::optional<std::int64_t>())
                    .ok());
    // The unsigned value has to widen to 4294967295; taken as a signed 32-bit number it would be
    // stored as -1.
    ASSERT_TRUE(db.run("INSERT INTO t VALUES (?1, ?2, ?3, ?4)", std::uint32_t{0xFFFFFFFF},
                       std::int32_t{-3}, "x", std::optional<std::int64_t>(9))
                    .ok());

    auto stmt = db.prepare("SELECT i, r, s, n FROM t ORDER BY rowid");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(*stmt->column_int64(0), big);
    EXPECT_EQ(*stmt->column_double(1), 2.5);
    EXPECT_EQ(*stmt->column_text(2), std::string("h\0i", 3));
    EXPECT_EQ(*stmt->column_optional_int64(3), std::nullopt);
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(*stmt->column_int64(0), 0xFFFFFFFF);
    EXPECT_EQ(*stmt->column_double(1), -3.0);  // an integer stored in a REAL column
    EXPECT_EQ(*stmt->column_optional_int64(3), 9);
    EXPECT_FALSE(*stmt->step());
}

TEST(Sqlite, ColumnOfTheWrongTypeFails) {
    auto db = memory_db();
    auto stmt = db.prepare("SELECT 'text' AS info, NULL AS gone, 1.5 AS num");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(*stmt->step());
    // Turns results of different value types into one string, so successes and errors can be
    // compared alike.
    auto message = [](const auto& result) -> std::string {
        return result.ok() ? "ok" : result.message();
    };
    EXPECT_EQ(message(stmt->column_int64(0)),
              "Invalid column type Text at index: 0, name: info (expected Integer)");
    EXPECT_EQ(message(stmt->column_text(1)),
              "Invalid column type Null at index: 1, name: gone (expected Text)");
    EXPECT_EQ(message(stmt->column_int64(2)),
              "Invalid column type Real at index: 2, name: num (expected Integer)");
    // An index past the last column is an error of its own and isn't read as NULL.
    EXPECT_EQ(message(stmt->column_int64(5)), "Invalid column index: 5");
    EXPECT_EQ(message(stmt->column_optional_text(1)), "ok");
}

TEST(Sqlite, RowReaderTakesColumnsInOrderAndStopsAtTheFirstBadOne) {
    auto db = memory_db();
    ASSERT_TRUE(db.exec("CREATE TABLE t(n INTEGER, name TEXT, f REAL)").ok());
    // Wider than 32 bits on purpose: the unsigned 32-bit read below keeps the low half, so
    // 0x1FFFFFFFF becomes 0xFFFFFFFF. In the next row -2 becomes 0xFFFFFFFE.
    ASSERT_TRUE(
        db.run("INSERT INTO t VALUES (?1, ?2, ?3)", std::int64_t{0x1FFFFFFFF}, "a", null).ok());
    ASSERT_TRUE(db.run("INSERT INTO t VALUES (?1, ?2, ?3)", std::int64_t{-2}, "b", 2.5).ok());
    struct Read {
        std::uint32_t n;
        std::string name;
        std::optional<float> f;
    };
    // The row moves one column on with each read, so these calls must follow the order of the
    // SELECT. The first failing read returns its error from the lambda.
    auto read = [](const Statement& stmt) -> Result<Read> {
        Row row(stmt);
        Read r;
        r.n = VANTREL_TRY_VALUE(row.integer<std::uint32_t>());
        r.name = VANTREL_TRY_VALUE(row.text());
        r.f = VANTREL_TRY_VALUE(row.optional_f32());
        return r;
    };
    auto stmt = db.prepare("SELECT n, name, f FROM t ORDER BY rowid");
    ASSERT_TRUE(stmt.ok());
    auto rows = read_rows(*stmt, read);
    ASSERT_TRUE(rows.ok()) << rows.message();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].n, 0xFFFFFFFFu);
    EXPECT_EQ((*rows)[0].f, std::nullopt);
    EXPECT_EQ((*rows)[1].n, 0xFFFFFFFEu);
    EXPECT_EQ((*rows)[1].name, "b");
    EXPECT_EQ((*rows)[1].f, 2.5f);

    // The second column holds a number: that column's error ends the read.
    auto swapped = db.prepare("SELECT n, n AS count, f FROM t ORDER BY rowid");
    ASSERT_TRUE(swapped.ok());
    auto bad = read_next(*swapped, read);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.message(),
              "Invalid column type Integer at index: 1, name: count (expected Text)");

    auto empty = db.prepare("SELECT n, name, f FROM t WHERE n = 7");
    ASSERT_TRUE(empty.ok());
    // Finding no row is a success with an empty optional, which keeps it apart from a failed read.
    auto none = read_next(*empty, read);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

TEST(Sqlite, FailuresCarrySqliteMessages) {
    auto db = memory_db();
    auto bad = db.prepare("SELEC 1");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.message(), "near \"SELEC\": syntax error");

    ASSERT_TRUE(db.exec("CREATE TABLE t(a INTEGER NOT NULL)").ok());
    // The statement itself is valid, so this error comes from running it, unlike the syntax error
    // above, which prepare reports.
    auto missing = db.run("INSERT INTO t VALUES (?1)", null);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.message(), "NOT NULL constraint failed: t.a");

    auto range = db.prepare("SELECT ?1");
    ASSERT_TRUE(range.ok());
    // The statement has one parameter, so binding index 2 is out of range.
    EXPECT_FALSE(range->bind(2, std::int64_t{1}).ok());
}

}  // namespace
}  // namespace vantrel::store::sqlite
