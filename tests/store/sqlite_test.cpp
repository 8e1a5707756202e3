// The SQLite wrapper: typed binding round trips, errors as values, transactions.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "store/sqlite.hpp"
#include "testkit.hpp"

namespace {

// Each open of ":memory:" makes a separate, empty database that lasts as long as its connection,
// so tests cannot see each other's tables.
sql::Connection memory_db() {
  auto c = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

// The name is joined into the SQL because a table cannot be a bound parameter. value_or(false)
// turns a failed step into a failed expectation.
int64_t count(sql::Connection& c, const char* table) {
  auto st = c.prepare(std::string("SELECT count(*) FROM ") + table);
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->step().value_or(false));
  return st->column_int64(0);
}

}  // namespace

TEST(Sqlite, BindAndReadEveryType) {
  auto c = memory_db();
  ASSERT_TRUE(c.exec("CREATE TABLE t (i INTEGER, d REAL, s TEXT, b BLOB, n TEXT, o INTEGER)"));
  auto ins = c.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  ASSERT_TRUE(ins) << ins.error();
  // The length of 22 is given because the text has a NUL after its first character, where a plain
  // C string would end.
  const std::string text("a\0b'; DROP TABLE t; --", 22);  // bound, so quotes and NULs are plain data
  const std::vector<uint8_t> blob{0, 1, 255};
  // 1 << 40 does not fit in 32 bits, which would show a narrowed integer. Both nullptr and an
  // empty optional must arrive as NULL.
  ASSERT_TRUE(ins->bind_all(int64_t{1} << 40, 2.5, text, blob, nullptr, std::optional<int>{}).run());
  EXPECT_EQ(c.last_insert_rowid(), 1);
  EXPECT_EQ(c.changes(), 1);
  // SQLite refuses new bindings on a statement that has been stepped until it is reset.
  ins->reset();
  ASSERT_TRUE(ins->bind_all(7, 0.0, "", std::vector<uint8_t>{}, std::optional<std::string>{"x"}, std::optional<int>{3})
                  .run());

  auto q = c.prepare("SELECT i, d, s, b, n, o FROM t ORDER BY rowid");
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->step().value());
  EXPECT_EQ(q->column_int64(0), int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(q->column_double(1), 2.5);
  EXPECT_EQ(q->column_text(2), text);
  EXPECT_EQ(q->column_blob(3), blob);
  EXPECT_TRUE(q->column_is_null(4));
  EXPECT_EQ(q->column_opt_text(4), std::nullopt);
  EXPECT_EQ(q->column_opt_int64(5), std::nullopt);
  ASSERT_TRUE(q->step().value());
  // Empty text and an empty blob are values, not NULL.
  EXPECT_FALSE(q->column_is_null(2));
  EXPECT_EQ(q->column_opt_text(2), std::string());
  EXPECT_FALSE(q->column_is_null(3));
  EXPECT_EQ(q->column_opt_text(4), "x");
  EXPECT_EQ(q->column_opt_int64(5), 3);
  // The end of the rows is the value false and not an error, so value() holds a result here too.
  EXPECT_EQ(q->step().value(), false);
  EXPECT_EQ(count(c, "t"), 2);
}

TEST(Sqlite, ErrorsCarrySqliteMessages) {
  auto c = memory_db();
  auto bad = c.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("syntax error"), std::string::npos) << bad.error();

  ASSERT_TRUE(c.exec("CREATE TABLE u (k TEXT UNIQUE)"));
  auto ins = c.prepare("INSERT INTO u VALUES (?1)");
  ASSERT_TRUE(ins->bind(1, "a").run());
  ins->reset();
  auto dup = ins->bind(1, "a").run();
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("UNIQUE constraint failed"), std::string::npos) << dup.error();
  // This is SQLite's extended code, which tells a UNIQUE conflict from other constraint failures.
  EXPECT_EQ(c.error_code(), SQLITE_CONSTRAINT_UNIQUE);

  // A bind to a parameter that does not exist is reported by the next step.
  ins->reset();
  // bind returns the statement for chaining and so has no result of its own to hold the error.
  auto wrong = ins->bind(2, "b").step();
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("range"), std::string::npos) << wrong.error();

  // A failed open leaves no connection to ask for its code, so it comes back through a pointer.
  int code = 0;
  auto missing = sql::Connection::open("/nonexistent-dir/x.db", SQLITE_OPEN_READONLY, &code);
  ASSERT_FALSE(missing);
  // The low byte is the primary code; an extended variant of it sets higher bits.
  EXPECT_EQ(code & 0xff, SQLITE_CANTOPEN);
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  auto c = memory_db();
  ASSERT_TRUE(c.exec("CREATE TABLE t (x INTEGER)"));
  {
    auto tx = sql::Transaction::begin(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (1)"));
  }  // dropped: rolled back
  EXPECT_EQ(count(c, "t"), 0);
  {
    // A deferred transaction takes no lock until its first statement needs one; commit must work
    // the same for this kind.
    auto tx = sql::Transaction::begin(c, sql::Transaction::Kind::Deferred);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit());  // finished
  }
  EXPECT_EQ(count(c, "t"), 1);
  {
    // After the rollback `tx` is still in scope while `again` begins, so a finished transaction
    // must not stand in the way of a new one. Neither commits, and the count stays at 1.
    auto tx = sql::Transaction::begin(c);
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (3)"));
    tx->rollback();
    // The connection is usable for a new transaction at once.
    auto again = sql::Transaction::begin(c);
    ASSERT_TRUE(again) << again.error();
  }
  EXPECT_EQ(count(c, "t"), 1);
}
