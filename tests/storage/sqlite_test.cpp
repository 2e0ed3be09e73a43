#include "storage/sqlite.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

using quorvane::storage::Connection;

// A statement used again comes from the connection's cache: reset, with no
// binding left from its last use, and without the read it had left open.
TEST(StatementCache, ReusedStatementsStartClean) {
    qvtest::TempDir dir;
    auto db = Connection::open(dir / "t.sqlite3").value();
    ASSERT_TRUE(db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x INTEGER)").has_value());
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1), (2), (3)").has_value());
    {
        auto first = db.prepare("SELECT ?1, ?2").value();
        ASSERT_TRUE(first.bind(1, std::int64_t{7}).has_value());
        ASSERT_TRUE(first.bind(2, std::int64_t{8}).has_value());
        ASSERT_TRUE(first.step().value());
        EXPECT_EQ(first.column_int64(1), 8);
    }
    {
        auto again = db.prepare("SELECT ?1, ?2").value();
        ASSERT_TRUE(again.bind(1, std::int64_t{9}).has_value());
        ASSERT_TRUE(again.step().value());
        EXPECT_EQ(again.column_int64(0), 9);
        EXPECT_EQ(again.column_type(1), quorvane::storage::ColumnType::null);
    }
    {
        auto rows = db.prepare("SELECT x FROM t ORDER BY x").value();
        ASSERT_TRUE(rows.step().value());  // left in the middle of its rows
    }
    // Another connection can write and take the whole log back: no read is left.
    auto other = Connection::open(dir / "t.sqlite3").value();
    ASSERT_TRUE(other.exec("INSERT INTO t VALUES (4); PRAGMA wal_checkpoint(TRUNCATE)").has_value());
    auto rows = db.prepare("SELECT x FROM t ORDER BY x").value();
    std::vector<std::int64_t> seen;
    while (rows.step().value()) seen.push_back(rows.column_int64(0));
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3, 4}));
    // Two uses of one text at the same time each get a statement of their own.
    auto a = db.prepare("SELECT x FROM t WHERE x = ?1").value();
    auto b = db.prepare("SELECT x FROM t WHERE x = ?1").value();
    ASSERT_TRUE(a.bind(1, std::int64_t{1}).has_value());
    ASSERT_TRUE(b.bind(1, std::int64_t{2}).has_value());
    ASSERT_TRUE(a.step().value());
    ASSERT_TRUE(b.step().value());
    EXPECT_EQ(a.column_int64(0), 1);
    EXPECT_EQ(b.column_int64(0), 2);
}

}  // namespace
