// The catalog: schema from nothing against a golden dump, migration of the oldest
// shape, newer schemas, recovery of damaged catalogs, locked catalogs left alone,
// and the reader's view while the writer holds a transaction.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <thread>
#include <vector>

#include "store/db.hpp"
#include "base/logger.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
using testkit::TempDir;

namespace {

// The log file of this test process; records are compared by what a test adds.
const fs::path& log_file() {
  // Runs once, at the first call, and starts the logger on a directory that is kept for the rest
  // of the process, because later tests go on writing to the same log. Taking a marker before
  // opening a catalog therefore also makes sure that the logger is ready.
  static TempDir* dir = [] {
    auto* d = new TempDir();
    logger::init(d->path());
    return d;
  }();
  static fs::path file = dir->path() / "corvane.log";
  return file;
}

// Returns the whole text of the log, not a number. log_since uses just its length to cut off the
// old part, which holds as long as the log is appended to: with 120 bytes before and 200 now, it
// returns the last 80.
std::string log_size_marker() { return testkit::read(log_file()); }
std::string log_since(const std::string& before) { return testkit::read(log_file()).substr(before.size()); }

// Collects the standard output of a shell command. The exit status is not looked at, and a command
// that cannot be started gives an empty string, so a problem shows up as a difference in the
// compared text.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Returns the first column of the first row. A statement that does not prepare gives -1 after
// recording the failure; a step that fails and a query without rows are both reported by the check
// on row.
int64_t scalar(sql::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  if (!st) return -1;
  auto row = st->step();
  EXPECT_TRUE(row && *row) << sql;
  return st->column_int64(0);
}

// The text counterpart of scalar, with an empty string in place of -1 when the statement does not
// prepare.
std::string text(sql::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  if (!st) return {};
  auto row = st->step();
  EXPECT_TRUE(row && *row) << sql;
  return st->column_text(0);
}

// Every table's PRAGMA table_info (cid, name, type, notnull, default, pk), every
// index with its definition, and the schema number: what a catalog looks like
// to the code that uses it, whatever statements made it.
std::string columns_dump(sql::Connection& c) {
  std::string out;
  std::vector<std::string> tables;
  // Sorting by name makes the dump independent of the order in which the tables were created, so a
  // migrated catalog can be compared with a fresh one.
  auto st = c.prepare("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name");
  while (st->step().value_or(false)) tables.push_back(st->column_text(0));
  for (const auto& t : tables) {
    out += "table " + t + "\n";
    auto info = c.prepare("SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
    info->bind(1, t);
    while (info->step().value_or(false)) {
      out += fmt::format("  {}|{}|{}|{}|{}|{}\n", info->column_int64(0), info->column_text(1), info->column_text(2),
                         info->column_int64(3), info->column_opt_text(4).value_or("NULL"), info->column_int64(5));
    }
  }
  // Indexes that SQLite makes by itself for UNIQUE and PRIMARY KEY have no SQL text, and the
  // condition leaves them out.
  auto idx = c.prepare("SELECT name, sql FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
  while (idx->step().value_or(false)) out += "index " + idx->column_text(0) + ": " + idx->column_text(1) + "\n";
  out += fmt::format("user_version {}\n", scalar(c, "PRAGMA user_version"));
  return out;
}

// `sqlite3 .schema` followed by columns_dump.
std::string full_dump(const fs::path& file) {
  // The path is put in single quotes for the shell, so a space in the temporary directory's name
  // does not split it.
  std::string out = "-- sqlite3 .schema\n" + run("sqlite3 '" + file.string() + "' .schema");
  auto c = db::open_reader(file);
  EXPECT_TRUE(c) << c.error();
  out += "-- columns\n" + columns_dump(*c);
  return out;
}

const fs::path kGolden = fs::path(CORVANE_SOURCE_DIR) / "tests/golden/catalog_schema.txt";

// Returns bare file names in sorted order, since directory iteration has no fixed order. A name
// sorts before longer names that begin with it, so "catalog-corrupt-1.db" comes ahead of
// "catalog-corrupt-1.db-wal", and the first entry is the catalog itself.
std::vector<fs::path> corrupt_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("catalog-corrupt-")) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(Db, NewCatalogMatchesGoldenAndSecondOpenChangesNothing) {
  TempDir dir;
  const fs::path file = dir / "catalog.db";
  const std::string before = log_size_marker();
  {
    // The inner scope closes this connection before the file is dumped by the sqlite3 tool and a
    // second connection.
    auto c = db::open(file);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(text(*c, "PRAGMA journal_mode"), "wal");
  }
  const std::string first = full_dump(file);
  // With the variable set, the golden file is rewritten before the comparison, so that run passes
  // and the new text has to be judged in the diff.
  if (std::getenv("CORVANE_UPDATE_GOLDEN")) testkit::write(kGolden, first);
  EXPECT_EQ(first, testkit::read(kGolden)) << "set CORVANE_UPDATE_GOLDEN=1 to rewrite " << kGolden;
  EXPECT_EQ(log_since(before), "") << "a new catalog logs nothing";

  { ASSERT_TRUE(db::open(file)); }
  // Opening an existing catalog runs the same set-up code again, which must neither alter the
  // schema nor log anything.
  EXPECT_EQ(full_dump(file), first);
  EXPECT_EQ(log_since(before), "");
}

TEST(Db, OldestShapeGainsEveryColumnAndKeepsRows) {
  TempDir dir;
  const fs::path file = dir / "catalog.db";
  {
    // Opened through the plain SQL layer, not db::open, because the latter would create the
    // current tables and leave nothing to migrate. The schema number stays at SQLite's default of
    // 0.
    auto c = sql::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec(R"(
      CREATE TABLE assets (id INTEGER PRIMARY KEY, hash TEXT NOT NULL, path TEXT NOT NULL, name TEXT NOT NULL,
                           format TEXT, width INTEGER NOT NULL, height INTEGER NOT NULL, ratio REAL NOT NULL);
      CREATE TABLE folders (id INTEGER PRIMARY KEY, name TEXT NOT NULL);
      CREATE TABLE tags (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
      CREATE TABLE asset_folders (asset_id INTEGER NOT NULL, folder_id INTEGER NOT NULL,
                                  PRIMARY KEY (asset_id, folder_id));
      CREATE TABLE asset_tags (asset_id INTEGER NOT NULL, tag_id INTEGER NOT NULL, PRIMARY KEY (asset_id, tag_id));
      INSERT INTO assets VALUES (1, 'ab12', 'originals/ab/ab12.png', 'one.png', 'png', 640, 480, 1.3333);
      INSERT INTO assets VALUES (2, 'cd34', '', 'two', NULL, 0, 0, 1.0);
      INSERT INTO folders VALUES (5, 'Moods');
      INSERT INTO asset_folders VALUES (1, 5);
    )"));
  }
  {
    auto c = db::open(file);
    ASSERT_TRUE(c) << c.error();
    TempDir fresh_dir;
    auto fresh = db::open(fresh_dir / "catalog.db");
    ASSERT_TRUE(fresh);
    // Compares columns and indexes, not the .schema text, since a table extended with ALTER TABLE
    // keeps a different CREATE statement from one made in a single step. The column number is part
    // of the dump, so added columns must also end up in the same order as in a new catalog.
    EXPECT_EQ(columns_dump(*c), columns_dump(*fresh));

    EXPECT_EQ(text(*c, "SELECT path || '|' || name || '|' || width || '|' || ratio FROM assets WHERE id = 1"),
              "originals/ab/ab12.png|one.png|640|1.3333");
    // Both old rows must get the default of the new column, including the second one with its
    // empty path, missing format and zero size.
    EXPECT_EQ(text(*c, "SELECT group_concat(thumb_status) FROM assets"), "pending,pending");
    // sum skips NULL values, so a total of 0 would also come out if just one row had been filled
    // in. The next query closes that gap by counting the NULLs.
    EXPECT_EQ(scalar(*c, "SELECT sum(rating) + sum(offloaded) FROM assets"), 0);
    EXPECT_EQ(scalar(*c, "SELECT count(*) FROM assets WHERE rating IS NULL OR offloaded IS NULL"), 0);
    EXPECT_EQ(scalar(*c, "SELECT count(*) FROM assets WHERE title IS NULL AND kind IS NULL AND deleted_at IS NULL"),
              2);
    EXPECT_EQ(scalar(*c, "SELECT pinned FROM asset_folders"), 0);
    // The old folders table had no uid column. The migration has to add it and also give the
    // existing folder a generated value: "c-" and 16 hex digits.
    EXPECT_TRUE(std::regex_match(text(*c, "SELECT uid FROM folders WHERE id = 5"), std::regex("c-[0-9a-f]{16}")));
    EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 1);
  }
}

TEST(Db, NewerSchemaIsKeptWithWarning) {
  TempDir dir;
  const fs::path file = dir / "catalog.db";
  {
    auto c = db::open(file);
    ASSERT_TRUE(c);
    // Imitates a catalog last used by a later version of the program, with the tables left as they
    // are.
    ASSERT_TRUE(c->exec("PRAGMA user_version = 3"));
  }
  const std::string before = log_size_marker();
  auto c = db::open(file);
  ASSERT_TRUE(c) << c.error();
  // The number must stay at 3. Lowering it to 1 would hide from the newer program that its own
  // schema is already in place.
  EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 3);
  EXPECT_NE(log_since(before).find("WARN Corvane::db: catalog written by a newer schema (v3 > v1); "
                                   "opening read-compatible"),
            std::string::npos)
      << log_since(before);
}

TEST(Db, CollectionUids) {
  const std::regex shape("c-[0-9a-f]{16}");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::regex_match(db::new_collection_uid(), shape));
  EXPECT_NE(db::new_collection_uid(), db::new_collection_uid());

  TempDir dir;
  auto c = db::open(dir / "catalog.db");
  ASSERT_TRUE(c);
  // Covers the three states a uid can be in: NULL, empty and already set. The first two get a new
  // value, while the third must survive because it already identifies the folder.
  ASSERT_TRUE(c->exec("INSERT INTO folders (id, name, uid) VALUES (1, 'a', NULL), (2, 'b', ''), (3, 'c', 'c-keep')"));
  db::backfill_folder_uids(*c);
  EXPECT_TRUE(std::regex_match(text(*c, "SELECT uid FROM folders WHERE id = 1"), shape));
  EXPECT_TRUE(std::regex_match(text(*c, "SELECT uid FROM folders WHERE id = 2"), shape));
  EXPECT_EQ(text(*c, "SELECT uid FROM folders WHERE id = 3"), "c-keep");
  // DISTINCT leaves out NULL, so a count of 3 shows both that each folder has a uid and that no
  // two are the same.
  EXPECT_EQ(scalar(*c, "SELECT count(DISTINCT uid) FROM folders"), 3);

  // The length is given explicitly because the bytes begin with a zero, at which a string_view
  // made from the bare literal would end. The leading "00" also shows that small bytes keep both
  // digits.
  EXPECT_EQ(hex_lower(std::string_view("\x00\xab\x7f", 3)), "00ab7f");
  EXPECT_EQ(hex_lower(std::string_view()), "");
}

TEST(Db, AddColumnIgnoresDuplicatesAndLogsOtherFailures) {
  TempDir dir;
  auto c = db::open(dir / "catalog.db");
  ASSERT_TRUE(c);
  const std::string before = log_size_marker();
  // The column already exists in a new catalog, so SQLite reports a duplicate. That must stay
  // silent, as it is the normal result when the same column is added again.
  db::add_column(*c, "assets", "title TEXT");
  EXPECT_EQ(log_since(before), "");
  // Other failures do not reach the caller as an error; the log line is where they appear, so its
  // text is checked with the table, the column and SQLite's reason.
  db::add_column(*c, "no_such_table", "x TEXT");
  EXPECT_NE(log_since(before).find("schema: ALTER no_such_table ADD x TEXT failed: no such table: no_such_table"),
            std::string::npos)
      << log_since(before);
}

TEST(Db, DamagedCatalogIsMovedAsideWithItsCompanions) {
  struct Case {
    const char* what;
    bool random_bytes;  // else: a real catalog with a page scribbled over
  };
  for (const Case& k : {Case{"random bytes", true}, Case{"scribbled page", false}}) {
    SCOPED_TRACE(k.what);
    TempDir dir;
    const fs::path file = dir / "catalog.db";
    if (k.random_bytes) {
      std::string noise(8192, '\0');
      util::random_bytes(std::span(reinterpret_cast<uint8_t*>(noise.data()), noise.size()));
      testkit::write(file, noise);
      // The companion belongs to the damaged file. Left in place, it would lie next to the rebuilt
      // catalog under the name SQLite uses for that catalog's own log.
      testkit::write(dir / "catalog.db-wal", "not a log either");
    } else {
      {
        auto c = db::open(file);
        ASSERT_TRUE(c);
        // 2000 rows, each with a different 32-character hash, make the file large enough for
        // damage in the middle to leave its beginning untouched.
        ASSERT_TRUE(c->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                            "INSERT INTO assets (hash, path, name, width, height, ratio) "
                            "SELECT printf('%032d', i), '', 'n' || i, 1, 1, 1.0 FROM n"));
      }  // closing checkpoints the log into the file
      std::string bytes = testkit::read(file);
      // Makes sure that the file is longer than 32768 bytes, so the range overwritten next lies
      // wholly inside it.
      ASSERT_GT(bytes.size(), 4096u * 8);
      // Overwrites bytes 16384 to 24575 with a pattern. The file header stays intact, so the file
      // still looks like a catalog at first sight and the damage has to be found by looking
      // further in.
      for (size_t i = 4096 * 4; i < 4096 * 6; ++i) bytes[i] = static_cast<char>(i * 7);
      testkit::write(file, bytes);
    }

    const std::string before = log_size_marker();
    auto opened = db::open_or_recover(file);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->notice, std::string(db::kRecoveredNotice));
    // The message is spelled out as well as compared with the constant, so a change to the wording
    // shown to the user is noticed.
    EXPECT_EQ(opened->notice,
              "The catalog cache was damaged and has been rebuilt from your files. Thumbnails may take a moment to "
              "reappear.");
    // The replacement starts out empty and at the current schema number; rows from the damaged
    // file are not carried over.
    EXPECT_EQ(scalar(opened->conn, "SELECT count(*) FROM assets"), 0);
    EXPECT_EQ(scalar(opened->conn, "PRAGMA user_version"), 1);
    EXPECT_NE(log_since(before).find("ERROR Corvane::db: catalog " + file.string()), std::string::npos);

    auto aside = corrupt_files(dir.path());
    ASSERT_GE(aside.size(), 1u);
    std::smatch m;
    const std::string main_name = aside[0].string();
    ASSERT_TRUE(std::regex_match(main_name, m, std::regex(R"(catalog-corrupt-(\d+)\.db)"))) << main_name;
    // The name carries the time of the move in Unix seconds. The allowance of 5 seconds covers the
    // time between the move and this check.
    EXPECT_NEAR(std::stoll(m[1]), util::unix_seconds(), 5);
    if (k.random_bytes) {
      // The log moved with the same timestamp and its bytes intact (the failed
      // opening may have made a "-shm", which then moves too).
      const fs::path wal = dir.path() / (main_name + "-wal");
      ASSERT_TRUE(fs::exists(wal));
      EXPECT_TRUE(testkit::read(wal) == "not a log either");
      // Companions take the new catalog name plus their own ending, so the whole set can be put
      // together again by its common prefix.
      for (const auto& f : aside) EXPECT_TRUE(f.string().starts_with(main_name)) << f;
    }
  }
}

namespace {

// A child process that opens `file`, takes a write lock (optionally in exclusive
// locking mode, which shuts out readers too), adds a row without committing and
// holds the lock until `release()`.
class LockHolder {
 public:
  LockHolder(const fs::path& file, bool exclusive) {
    // The ready pipe carries one byte from child to parent that tells whether the lock was taken.
    // The done pipe carries no data: closing it is the signal to let go.
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) throw std::runtime_error("pipe");
    // The other program is played by a real process. The child opens its own handle after the
    // fork, as SQLite connections must not be carried across one; callers therefore close theirs
    // before making a holder.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      // The child has just closed its copy of the write end of done. If that stayed open, the read
      // below would not see the end of the file and the child would wait forever.
      sqlite3* h = nullptr;
      int rc = sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr);
      std::string sql = exclusive ? "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;" : "BEGIN IMMEDIATE;";
      sql += "INSERT INTO assets (hash, path, name, width, height, ratio) VALUES ('uncommitted', '', 'u', 1, 1, 1);";
      if (rc == SQLITE_OK) rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
      // A failure to open, to lock or to insert all ends up as 'n', since a later step runs only
      // when rc is still SQLITE_OK.
      char ok = rc == SQLITE_OK ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(done[0], &c, 1);  // returns when the parent closes its end
      // _exit skips the destructors and exit handlers of the test program that the child got as a
      // copy from its parent.
      _exit(0);                         // no commit: the row is dropped
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    // Starts as 'n', so a child that dies before it writes its byte counts as not holding the
    // lock.
    char ok = 'n';
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    locked_ = ok == 'y';
  }
  // Also covers a test that returns early on a failed assertion, so no child is left behind
  // holding the lock.
  ~LockHolder() { release(); }
  bool locked() const { return locked_; }
  void release() {
    // Makes a second call harmless: the test releases by hand and the destructor releases again.
    // Waiting for the child to exit means that its locks are gone by the time this returns.
    if (pid_ <= 0) return;
    ::close(done_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  // Write end of the done pipe; the child holds its lock for as long as this stays open.
  int done_ = -1;
  bool locked_ = false;
};

}  // namespace

TEST(Db, LockedCatalogIsNotMovedAside) {
  // Shortens the waits for a lock so that the exclusive case fails quickly. The setting is shared
  // by the whole process, which is why the end of the test puts the usual values back.
  db::testing::set_lock_waits(50, 10);
  for (bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive lock" : "write lock");
    TempDir dir;
    const fs::path file = dir / "catalog.db";
    {
      auto c = db::open(file);
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->exec("INSERT INTO assets (hash, path, name, width, height, ratio) VALUES ('h', '', 'n', 1, 1, 1)"));
    }
    LockHolder holder(file, exclusive);
    ASSERT_TRUE(holder.locked());
    auto opened = db::open_or_recover(file);
    if (exclusive) {
      // Not even a reader gets in: start-up fails with a clear error.
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), "The catalog " + file.string() + " is in use by another program: database is locked");
    } else {
      // A write-ahead-log catalog stays readable while another process writes.
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(opened->notice, std::nullopt);
    }
    // This holds for both kinds of lock: being busy is not damage, and moving the file away would
    // take the catalog from the program that is using it.
    EXPECT_TRUE(corrupt_files(dir.path()).empty());
    holder.release();
    auto after = db::open_or_recover(file);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->notice, std::nullopt);
    // The row committed before the lock is still there, and the one the child inserted without
    // committing is gone, so the count is 1 and not 2.
    EXPECT_EQ(scalar(after->conn, "SELECT count(*) FROM assets"), 1);
  }
  db::testing::set_lock_waits(db::kBusyTimeoutMs, 1000);
}

TEST(Db, ReaderSeesLastCommittedRowsDuringWrite) {
  TempDir dir;
  const fs::path file = dir / "catalog.db";
  auto w = db::open(file);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->exec("INSERT INTO tags (name) VALUES ('committed')"));
  db::Db writer(std::move(*w));
  auto r = db::open_reader(file);
  ASSERT_TRUE(r) << r.error();
  db::Reader reader(std::move(*r));

  auto wc = writer.lock();
  // An immediate transaction takes SQLite's write lock at once, before the first change, so the
  // reader below really works alongside an active writer.
  auto tx = sql::Transaction::begin(*wc, sql::Transaction::Kind::Immediate);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(wc->exec("INSERT INTO tags (name) VALUES ('pending')"));
  {
    // The inner scope gives the reader's lock back before it is taken again after the commit.
    auto rc = reader.lock();
    EXPECT_EQ(text(*rc, "SELECT group_concat(name) FROM tags"), "committed");
    // The reader cannot write.
    EXPECT_FALSE(rc->exec("INSERT INTO tags (name) VALUES ('x')"));
  }
  ASSERT_TRUE(tx->commit());
  auto rc = reader.lock();
  // The names come from an ordered subquery so that they are joined in order of insertion. The
  // same reader connection now sees the new row without being opened again.
  EXPECT_EQ(text(*rc, "SELECT group_concat(name, ',') FROM (SELECT name FROM tags ORDER BY id)"), "committed,pending");
}

TEST(Db, ReaderDoesNotCreateMissingFile) {
  TempDir dir;
  EXPECT_FALSE(db::open_reader(dir / "none.db"));
  // A reader that left an empty file behind would make a missing catalog look like an existing one
  // at the next start.
  EXPECT_FALSE(fs::exists(dir / "none.db"));
}

// A background pass taking the catalog a share at a time must let a command
// that waits for it go first, rather than take it straight back (which the
// mutex alone mostly lets the releasing thread do).
TEST(Guarded, LockAfterOthersLetsTheWaitingGoFirst) {
  TempDir dir;
  auto conn = db::open(dir / "catalog.db");
  ASSERT_TRUE(conn) << conn.error();
  db::Db shared(std::move(*conn));
  // The outcome depends on how threads are scheduled, so several rounds make it unlikely that the
  // right order comes about by luck.
  for (int round = 0; round < 5; ++round) {
    std::mutex order_mu;
    std::vector<std::string> order;
    // Both threads call this while holding the catalog's lock, so the order of the names is the
    // order in which the lock was granted. The vector still gets its own mutex, which keeps that
    // independent of the lock under test.
    auto record = [&](const char* who) {
      std::lock_guard g(order_mu);
      order.push_back(who);
    };
    std::thread command;
    {
      auto share = shared.lock();
      // Lives in the inner scope, which is long enough: the thread writes it once, and the loop
      // below does not end before that write.
      std::atomic<bool> asking{false};
      command = std::thread([&] {
        asking = true;
        auto c = shared.lock();
        record("command");
      });
      // On a loaded machine the thread may start late: the moment to let go is
      // once it is waiting, not a fixed time after it was made.
      while (!asking) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The flag is set just before the thread calls lock, so it does not prove that the thread is
      // waiting yet. The pause covers that gap while this thread still holds the share.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    {
      // The share was given back at the end of the scope above, and this thread asks again at
      // once, which is the moment when a plain lock could win over the waiting command.
      auto next_share = shared.lock_after_others();
      record("pass");
    }
    // Joining first makes sure that both entries are recorded before the list is read.
    command.join();
    EXPECT_EQ(order, (std::vector<std::string>{"command", "pass"})) << "round " << round;
  }
}
