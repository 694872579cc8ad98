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
    constexpr auto big = std::numeric_limits<std::int64_t>::min();
    ASSERT_TRUE(db.run("INSERT INTO t VALUES (?1, ?2, ?3, ?4)", big, 2.5, std::string("h\0i", 3),
                       std::optional<std::int64_t>())
                    .ok());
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
    auto message = [](const auto& result) -> std::string {
        return result.ok() ? "ok" : result.message();
    };
    EXPECT_EQ(message(stmt->column_int64(0)),
              "Invalid column type Text at index: 0, name: info (expected Integer)");
    EXPECT_EQ(message(stmt->column_text(1)),
              "Invalid column type Null at index: 1, name: gone (expected Text)");
    EXPECT_EQ(message(stmt->column_int64(2)),
              "Invalid column type Real at index: 2, name: num (expected Integer)");
    EXPECT_EQ(message(stmt->column_int64(5)), "Invalid column index: 5");
    EXPECT_EQ(message(stmt->column_optional_text(1)), "ok");
}

TEST(Sqlite, FailuresCarrySqliteMessages) {
    auto db = memory_db();
    auto bad = db.prepare("SELEC 1");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.message(), "near \"SELEC\": syntax error");

    ASSERT_TRUE(db.exec("CREATE TABLE t(a INTEGER NOT NULL)").ok());
    auto missing = db.run("INSERT INTO t VALUES (?1)", null);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.message(), "NOT NULL constraint failed: t.a");

    auto range = db.prepare("SELECT ?1");
    ASSERT_TRUE(range.ok());
    EXPECT_FALSE(range->bind(2, std::int64_t{1}).ok());
}

}  // namespace
}  // namespace vantrel::store::sqlite
