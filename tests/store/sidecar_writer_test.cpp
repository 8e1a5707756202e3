// The metadata writer against a real catalog: which columns reach the file,
// when a file is (not) written, what is kept of the file on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "store/db.hpp"
#include "base/logger.hpp"
#include "store/sidecar.hpp"
#include "testkit.hpp"
#include "base/util.hpp"

namespace {

namespace fs = std::filesystem;

// The log file is process-wide; every test of this program shares one.
const fs::path& log_dir() {
  // The lambda runs on the first call and its result is kept, so logger::init happens once however
  // many tests call this.
  static const fs::path dir = [] {
    fs::path d = util::private_temp_dir() / "sidecar-writer-log";
    fs::create_directories(d);
    logger::init(d);
    return d;
  }();
  return dir;
}

// The whole log so far, lines of earlier tests included. A test must therefore look for text with
// its own path or id in it, or compare the log before and after.
std::string log_text() { return testkit::read(logger::file()); }

// Gives each test a fresh catalog and an empty vault in a temporary folder. Member order matters:
// vault_ is built from dir_, and conn_, declared last, is destroyed before the folder object is.
class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    log_dir();
    auto c = db::open(dir_ / "catalog.db");
    ASSERT_TRUE(c) << c.error();
    conn_ = std::move(*c);
    fs::create_directories(vault_);
  }

  // A failed ASSERT returns from this helper and not from the calling test, so the test runs on
  // with the failure recorded.
  void exec(const std::string& sql) {
    auto r = conn_.exec(sql);
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
  }
  // Inserts a row with fixed sizes and the name "n-" plus the hash, and returns its id. The values
  // are pasted into the SQL, so they must hold no single quote; more_cols and more_vals each begin
  // with a comma and must list the same number of entries.
  int64_t insert_item(const std::string& hash, const std::string& path, const std::string& more_cols = "",
                      const std::string& more_vals = "") {
    exec("INSERT INTO assets (hash, path, name, width, height, ratio" + more_cols + ") VALUES ('" + hash + "', '" +
         path + "', 'n-" + hash + "', 10, 20, 0.5" + more_vals + ")");
    return conn_.last_insert_rowid();
  }
  std::optional<int64_t> sidecar_mtime(const char* table, int64_t id) {
    // A table name cannot be a bound parameter, so it is joined into the text; the id is bound.
    auto st = conn_.prepare(std::string("SELECT sidecar_mtime FROM ") + table + " WHERE id = ?1");
    st->bind(1, id);
    (void)st->step();
    return st->column_opt_int64(0);
  }
  // Sets access and modification time to a whole second, so that mtime_ms must then give sec *
  // 1000 exactly.
  static void set_mtime(const fs::path& p, int64_t sec) {
    timespec t[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
  }

  testkit::TempDir dir_;
  fs::path vault_ = dir_ / "vault";
  sql::Connection conn_;
};

TEST_F(Writer, FirstWriteFillsEveryFieldFromTheCatalog) {
  // The values mix filled, blank and NULL columns to show which of them reach the file. The title
  // ' A ' keeps its spaces, while the blank description, the empty kind and the ocr_text of an
  // ideographic space and a tab are left out. Zero is a value: file_created_at 0 becomes
  // 1970-01-01T00:00:00Z and animated 0 becomes false. An empty site_name still gives a [bookmark]
  // table, and of page_meta the words stay but the empty keyword list goes.
  int64_t id = insert_item(
      "0123456789abcdef", "originals/01/0123456789abcdef.mp4",
      ", format, size, title, description, rating, kind, created_at, file_created_at, deleted_at, source_url, "
      "ocr_text, duration, animated, site_name, content_media, page_meta, content, video_path",
      ", 'mp4', 4096, ' A ', '   ', 3, '', 1709967900, 0, NULL, 'https://e.x/v', '\u3000\t', 61.28, 0, '', "
      "'{\"a\": 1}', '{\"words\": 7, \"keywords\": []}', '', NULL");
  // Ids run zeta, Alpha, beta, but the file must list Alpha, beta, zeta, so the order comes from
  // the names.
  exec("INSERT INTO tags (id, name) VALUES (1, 'zeta'), (2, 'Alpha'), (3, 'beta')");
  exec("INSERT INTO asset_tags VALUES (" + std::to_string(id) + ", 1), (" + std::to_string(id) + ", 2), (" +
       std::to_string(id) + ", 3)");
  // Collections are written by uid and not by name or id. Folder 3 has none, so it must be missing
  // from both lists below although it is pinned; of the other two, only folder 1 is pinned, which
  // leaves "c-b".
  exec("INSERT INTO folders (id, name, uid) VALUES (1, 'B', 'c-b'), (2, 'A', 'c-a'), (3, 'none', NULL)");
  exec("UPDATE folders SET uid = NULL WHERE id = 3");
  exec("INSERT INTO asset_folders (asset_id, folder_id, pinned) VALUES (" + std::to_string(id) + ", 1, 1), (" +
       std::to_string(id) + ", 2, NULL), (" + std::to_string(id) + ", 3, 1)");
  // Inserted out of order: the file must sort markers by time, 12.5 before 40, and omit the empty
  // label.
  exec("INSERT INTO markers (asset_id, t, label, created_at) VALUES (" + std::to_string(id) + ", 40, '', 0), (" +
       std::to_string(id) + ", 12.5, 'Lights on', 0)");

  // Taken before the write, so that `updated` can be held between this second and the one read
  // after it.
  int64_t before = util::unix_seconds();
  auto r = sidecar::write_for(conn_, vault_, id);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  // An item with a stored file has its metadata beside that file, under the full file name plus
  // ".corvane".
  fs::path file = vault_ / "originals/01/0123456789abcdef.mp4.corvane";
  std::string text = testkit::read(file);
  auto s = sidecar::Sidecar::from_toml(text);
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->updated);
  auto updated = sidecar::parse_rfc3339(*s->updated);
  ASSERT_TRUE(updated);
  EXPECT_GE(*updated, before);
  EXPECT_LE(*updated, util::unix_seconds());
  // Compares the complete text, which fixes key order and layout as well as values: lists of
  // several entries take a line each, a list of one stays inline, and the marker time 40 is
  // written as 40.0. The `updated` value is taken from the file itself because it depends on the
  // clock.
  EXPECT_EQ(text,
            "spec = 1\n"
            "name = \"n-0123456789abcdef\"\n"
            "added = \"2024-03-09T07:05:00Z\"\n"
            "file_created = \"1970-01-01T00:00:00Z\"\n"
            "updated = \"" + *s->updated + "\"\n"
            "title = \" A \"\n"
            "rating = 3\n"
            "tags = [\n"
            "    \"Alpha\",\n"
            "    \"beta\",\n"
            "    \"zeta\",\n"
            "]\n"
            "collections = [\n"
            "    \"c-a\",\n"
            "    \"c-b\",\n"
            "]\n"
            "pinned = [\"c-b\"]\n"
            "source_url = \"https://e.x/v\"\n"
            "\n"
            "[[markers]]\n"
            "t = 12.5\n"
            "label = \"Lights on\"\n"
            "\n"
            "[[markers]]\n"
            "t = 40.0\n"
            "\n"
            "[file]\n"
            "width = 10\n"
            "height = 20\n"
            "size = 4096\n"
            "format = \"mp4\"\n"
            "duration = 61.28\n"
            "animated = false\n"
            "\n"
            "[bookmark]\n"
            "site = \"\"\n"
            "\n"
            "[page]\n"
            "words = 7\n");
  // The catalog must record the file's modification time in milliseconds as it stands after the
  // write.
  EXPECT_EQ(sidecar_mtime("assets", id), sidecar::mtime_ms(file));
}

TEST_F(Writer, UnchangedRecordWritesNothing) {
  int64_t id = insert_item("a", "");
  ASSERT_TRUE(sidecar::write_for(conn_, vault_, id).value());
  // With no stored path the file goes under meta, in a folder named by the first two characters of
  // the hash. A hash as short as "a" goes to 00.
  fs::path file = vault_ / "meta/00/a.corvane";
  std::string bytes = testkit::read(file);
  // An old file time and the made-up record 42 act as markers: a rewrite would change the first,
  // and an update of the catalog the second.
  set_mtime(file, 1'000'000'000);
  exec("UPDATE assets SET sidecar_mtime = 42 WHERE id = " + std::to_string(id));

  EXPECT_FALSE(sidecar::write_for(conn_, vault_, id).value());
  EXPECT_EQ(testkit::read(file), bytes);
  EXPECT_EQ(sidecar::mtime_ms(file), 1'000'000'000'000);
  EXPECT_EQ(sidecar_mtime("assets", id), 42);
  // The full pass must reach the same verdict as write_for and count no file.
  EXPECT_EQ(sidecar::write_all(conn_, vault_).value(), 0u);
}

TEST_F(Writer, RatingChangeKeepsUnknownKeysAndRefreshesUpdated) {
  int64_t id = insert_item("0123", "");
  ASSERT_TRUE(sidecar::write_for(conn_, vault_, id).value());
  fs::path file = vault_ / "meta/01/0123.corvane";
  // Another writer's keys, in this writer's layout, with an old `updated`.
  auto s = sidecar::Sidecar::from_toml(testkit::read(file)).value();
  // The old date is recognisable later, and together with the two unknown keys it must not count
  // as a difference: the next write_for returns false.
  s.updated = "2001-01-01T00:00:00Z";
  s.extra.insert("from_elsewhere", "kept");
  s.extra.insert("table_elsewhere", toml::table{{"x", 1}});
  testkit::write(file, s.to_toml().value());
  EXPECT_FALSE(sidecar::write_for(conn_, vault_, id).value());

  // A change in a known field makes the file due. The rewrite must then take over the unknown keys
  // from disk and set a new `updated`.
  exec("UPDATE assets SET rating = 5 WHERE id = " + std::to_string(id));
  EXPECT_TRUE(sidecar::write_for(conn_, vault_, id).value());
  auto after = sidecar::Sidecar::from_toml(testkit::read(file)).value();
  EXPECT_EQ(after.rating, 5);
  EXPECT_NE(after.updated, "2001-01-01T00:00:00Z");
  EXPECT_EQ(after.extra, s.extra);
}

TEST_F(Writer, LaterSpecIsLeftUntouched) {
  int64_t id = insert_item("abcd", "");
  fs::path file = vault_ / "meta/ab/abcd.corvane";
  // A spec number above the writer's own 1. Overwriting such a file could lose data this writer
  // does not understand, so bytes and recorded time must both stay.
  const std::string bytes = "spec = 2\nname = \"from the future\"\n";
  testkit::write(file, bytes);
  exec("UPDATE assets SET sidecar_mtime = 7 WHERE id = " + std::to_string(id));
  EXPECT_FALSE(sidecar::write_for(conn_, vault_, id).value());
  EXPECT_EQ(testkit::read(file), bytes);
  EXPECT_EQ(sidecar_mtime("assets", id), 7);
  // The message holds this test's own file path, so an earlier test's line in the shared log
  // cannot match.
  EXPECT_NE(log_text().find("WARN Corvane::sidecar: sidecar " + file.string() + ": spec 2 > 1, left untouched"),
            std::string::npos);
}

TEST_F(Writer, UnreadableFileIsReplaced) {
  int64_t id = insert_item("ef01", "");
  fs::path file = vault_ / "meta/ef/ef01.corvane";
  // Valid TOML, but the rating is a string, so it does not read as a record. Nothing is carried
  // over from such a file: the unknown key `kept` must be gone afterwards.
  testkit::write(file, "spec = 1\nkept = \"no\"\nrating = \"bad\"\n");
  EXPECT_TRUE(sidecar::write_for(conn_, vault_, id).value());
  auto s = sidecar::Sidecar::from_toml(testkit::read(file));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->updated);
  EXPECT_TRUE(s->extra.empty());
}

TEST_F(Writer, MissingItemIsNoError) {
  // The log is shared by all tests, so silence can be shown only by comparing it before and after.
  std::string log_before = log_text();
  auto r = sidecar::write_for(conn_, vault_, 999);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(log_text(), log_before);
}

TEST_F(Writer, TouchLogsAFailureAndGoesOn) {
  int64_t bad = insert_item("bad1", "originals/zz/x.jpg");
  // The failing id comes first in the list, so a file for the second one proves that touch went on
  // after the error.
  int64_t good = insert_item("good", "");
  // A plain file at the place of the folder makes it impossible to write the metadata beside
  // originals/zz/x.jpg.
  testkit::write(vault_ / "originals/zz", "a file where a folder should be");
  std::vector<int64_t> ids = {bad, good};
  sidecar::touch(conn_, vault_, ids);
  EXPECT_TRUE(fs::exists(vault_ / "meta/go/good.corvane"));
  EXPECT_NE(log_text().find("sidecar: write failed for asset " + std::to_string(bad) + ": "), std::string::npos);
  // Unlike touch, write_all hands the failure back to its caller.
  auto all = sidecar::write_all(conn_, vault_);
  EXPECT_FALSE(all);
}

TEST_F(Writer, Collections) {
  // Folder 2 has folder 1 as parent, which the file must express by uid, "c-top". The quotes in
  // its name check the escaping, and its NULL colour must leave no key.
  exec("INSERT INTO folders (id, name, parent_id, icon, color, uid) VALUES "
       "(1, 'Top', NULL, NULL, '#ff0000', 'c-top'), (2, 'Nested \"q\"', 1, 'moon', NULL, 'c-nested')");
  exec("INSERT INTO folders (id, name) VALUES (3, 'no uid')");
  // Makes sure that the row has no uid, whatever the insert put there.
  exec("UPDATE folders SET uid = NULL WHERE id = 3");
  ASSERT_TRUE(sidecar::write_collection(conn_, vault_, 2));
  EXPECT_EQ(testkit::read(vault_ / "collections/c-nested.toml"),
            "spec = 1\nname = \"Nested \\\"q\\\"\"\nparent = \"c-top\"\nicon = \"moon\"\n");
  EXPECT_EQ(sidecar_mtime("folders", 2), sidecar::mtime_ms(vault_ / "collections/c-nested.toml"));
  EXPECT_EQ(sidecar::write_collection(conn_, vault_, 3).error(), "collection has no uid");
  EXPECT_EQ(sidecar::write_collection(conn_, vault_, 99).error(), "Query returned no rows");

  int64_t id = insert_item("abab", "");
  // The count covers items and not collections: c-top.toml is written in the same call, yet the
  // result is 1. The folder without a uid, an error in write_collection, does not fail the pass.
  auto n = sidecar::write_all(conn_, vault_);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(testkit::read(vault_ / "collections/c-top.toml"), "spec = 1\nname = \"Top\"\ncolor = \"#ff0000\"\n");
  EXPECT_TRUE(fs::exists(vault_ / "meta/ab/abab.corvane"));
  (void)id;
}

TEST_F(Writer, StartUpPass) {
  exec("INSERT INTO folders (id, name, uid) VALUES (1, 'Top', 'c-top')");
  insert_item("1111", "");
  insert_item("2222", "");
  // The connection moves into the shared object, so conn_ must not be used from here on.
  db::Db shared(std::move(conn_));
  EXPECT_EQ(sidecar::write_all_pass(shared, vault_), 2u);
  EXPECT_NE(log_text().find("WARN Corvane: sidecars: 2 written"), std::string::npos);
  EXPECT_TRUE(fs::exists(vault_ / "collections/c-top.toml"));
  // Nothing changed since the first pass, so the second one must write no item.
  EXPECT_EQ(sidecar::write_all_pass(shared, vault_), 0u);
}

// Edits made while the start-up pass runs (each writing its own file, as
// commands do) must survive it: the pass reads rows a share at a time and
// replaces files later, and must not put a file made from an older row over an
// edit's. Afterwards every file says what the catalog says, and every recorded
// time is its file's.
TEST_F(Writer, EditsDuringThePassAreKept) {
  constexpr int kItems = 3000;
  std::vector<int64_t> ids;
  exec("BEGIN");
  for (int i = 0; i < kItems; ++i) {
    // Multiplying by an odd constant modulo 2^64 gives each i a different hash, and the leading
    // digits spread the files over many folders.
    std::string hash = fmt::format("{:016x}", (uint64_t(i) + 1) * 0x9E3779B97F4A7C15ull);
    ids.push_back(insert_item(hash, "", ", rating", ", 1"));
    fs::path file = sidecar::item_path(vault_, "", hash);
    fs::create_directories(file.parent_path());
    // The same values as the row, but with `file` as an inline table, which is not how the writer
    // lays it out.
    testkit::write(file, "spec = 1\nname = \"n-" + hash + "\"\nrating = 1\nfile = { width = 10, height = 20 }\n");
  }
  exec("COMMIT");
  db::Db shared(std::move(conn_));

  // `done` ends the editor. `stopped` keeps the wait below from spinning for ever if the editor
  // breaks off before its first edit.
  std::atomic<bool> done{false}, stopped{false};
  std::atomic<int> edits{0};
  std::thread editor([&] {
    std::mt19937 rng(5);
    while (!done) {
      int64_t id = ids[rng() % ids.size()];
      // The lock is held over both the UPDATE and the touch, so row and file change together as
      // seen by the pass. It is released at the end of each round, which lets the pass in between
      // edits.
      auto conn = shared.lock();
      if (!conn->exec(fmt::format("UPDATE assets SET rating = (rating + 1) % 6 WHERE id = {}", id))) {
        ADD_FAILURE() << "the edit failed";
        break;
      }
      sidecar::touch(*conn, vault_, std::span<const int64_t>(&id, 1));
      ++edits;
    }
    stopped = true;
  });
  while (edits == 0 && !stopped) std::this_thread::yield();
  // Started once at least one edit has landed, so that edits and pass overlap.
  sidecar::write_all_pass(shared, vault_);
  done = true;
  editor.join();
  // With hardly any edits the comparison below would prove little.
  EXPECT_GT(edits.load(), 10);

  auto conn = shared.lock();
  auto st = conn->prepare("SELECT hash, rating, sidecar_mtime FROM assets");
  ASSERT_TRUE(st);
  int checked = 0;
  while (*st->step()) {
    fs::path file = sidecar::item_path(vault_, "", st->column_text(0));
    auto s = sidecar::Sidecar::from_toml(testkit::read(file));
    ASSERT_TRUE(s) << file;
    ASSERT_EQ(s->rating, st->column_int64(1)) << file << " after " << edits << " edits";
    // A time recorded for a file that was replaced afterwards would show up here as a mismatch.
    ASSERT_EQ(st->column_opt_int64(2), sidecar::mtime_ms(file)) << file;
    ++checked;
  }
  // Guards against a loop that ended early and so compared too few rows.
  EXPECT_EQ(checked, kItems);
}

// The killed write-all below runs the pass in a copy of this program, started
// with this test alone and the catalog's folder in the environment.
TEST(WriteAllChild, Run) {
  const char* dir = std::getenv("CORVANE_WRITE_ALL_CHILD");
  // In a normal run the variable is unset and the test skips itself; the parent test sets it to
  // the folder that holds the catalog and the vault.
  if (!dir) GTEST_SKIP() << "runs only as the child of KilledWriteAllLeavesEveryFileOldOrNew";
  auto conn = db::open(fs::path(dir) / "catalog.db");
  ASSERT_TRUE(conn) << conn.error();
  db::Db shared(std::move(*conn));
  // Batches of 1,000: from the third on, files go into those the first ones replaced.
  sidecar::write_all_pass(shared, fs::path(dir) / "vault", 1000);
}

// A crash in the middle of the start-up pass: the process is killed outright at
// random moments of a write-all of 5,000 files, ten times. Every file must then
// be whole: its old bytes, or exactly what the writer makes of the catalog.
TEST_F(Writer, KilledWriteAllLeavesEveryFileOldOrNew) {
  constexpr int kItems = 5000, kKills = 10;
  // One file with the two states in which a kill may leave it.
  struct Item {
    fs::path file;
    std::string old_bytes;
    sidecar::Sidecar expected;  // without `updated`, which is the time of the write
  };
  std::vector<Item> items;
  exec("BEGIN");
  for (int i = 0; i < kItems; ++i) {
    std::string hash = fmt::format("{:016x}", (uint64_t(i) + 1) * 0x9E3779B97F4A7C15ull);
    bool stored = i % 2 == 0;  // half pictures beside their stored file, half bookmarks under meta
    std::string path = stored ? "originals/" + hash.substr(0, 2) + "/" + hash + ".jpg" : "";
    insert_item(hash, path, ", rating, title", ", 3, 'Title " + std::to_string(i) + "'");
    Item it;
    it.file = sidecar::item_path(vault_, path, hash);
    // Another writer's layout (the table `file` inline) and an old rating: the
    // pass replaces every file, keeping the unknown key.
    it.old_bytes = "spec = 1\nname = \"n-" + hash + "\"\nrating = 1\nkept = \"from elsewhere\"\n" +
                   "file = { width = 10, height = 20 }\n";
    it.expected.name = "n-" + hash;
    it.expected.title = "Title " + std::to_string(i);
    it.expected.rating = 3;
    it.expected.file.width = 10;
    it.expected.file.height = 20;
    it.expected.extra.insert("kept", "from elsewhere");
    items.push_back(std::move(it));
  }
  exec("COMMIT");
  // The child opens the catalog from its own process, so this one lets go of it first.
  conn_.close();

  // Puts the old bytes back into every file, so that each run has all of them to replace. The
  // catalog is not reset.
  auto reset = [&] {
    for (const auto& it : items) {
      fs::create_directories(it.file.parent_path());
      testkit::write(it.file, it.old_bytes);
    }
  };
  // Old bytes, or the writer's whole text of the expected record.
  auto check = [&](int run, size_t& replaced) {
    // The count goes out by reference because a function that uses ASSERT must return void.
    replaced = 0;
    for (const auto& it : items) {
      std::string bytes = testkit::read(it.file);
      if (bytes == it.old_bytes) continue;
      auto s = sidecar::Sidecar::from_toml(bytes);
      ASSERT_TRUE(s) << "run " << run << ": " << it.file << " does not parse: " << s.error() << "\n" << bytes;
      // Parsing alone would pass a file cut off at a line end, which can still be valid TOML.
      // Writing the record again must give the same bytes.
      ASSERT_EQ(s->to_toml().value(), bytes) << "run " << run << ": " << it.file;
      ASSERT_TRUE(s->updated) << it.file;
      // The time of the write cannot be predicted, so it is checked for presence and then removed
      // before the comparison.
      s->updated.reset();
      ASSERT_EQ(*s, it.expected) << "run " << run << ": " << it.file << "\n" << bytes;
      ++replaced;
    }
  };
  // On Linux this link names the running program, so the child is the same binary whatever the
  // working directory.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const std::string env_dir = "CORVANE_WRITE_ALL_CHILD=" + dir_.path().string();
  auto start_child = [&] {
    // All strings are in place before their pointers are taken, since a growing vector would move
    // them. Both pointer lists end in null, as execve requires, and are built before the fork so
    // that the child has nothing to allocate.
    std::vector<std::string> args = {exe, "--gtest_filter=WriteAllChild.Run"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {env_dir, "PATH=/usr/bin:/bin"};
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    // The child sends its standard output to /dev/null and becomes the new program. If execve
    // fails, _exit ends it with 127 without running this program's exit handlers, and the status
    // check of the whole run reports it.
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  };

  // A whole run first: how long the pass takes, and that it replaces every file.
  reset();
  auto t0 = std::chrono::steady_clock::now();
  pid_t whole = start_child();
  ASSERT_GT(whole, 0);
  int status = 0;
  ::waitpid(whole, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Includes the start of the process, so an early kill may come before any file has been
  // replaced.
  const auto span = std::chrono::steady_clock::now() - t0;
  size_t replaced = 0;
  // Run -1 marks the uninterrupted run in failure messages.
  check(-1, replaced);
  EXPECT_EQ(replaced, size_t(kItems));
  // Checked after the whole run only; for a killed run, leftover temporary files are not looked
  // at.
  for (const auto& e : fs::recursive_directory_iterator(vault_))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << "left behind: " << e.path();

  // A new seed each time varies the moments between test runs; the trace below prints it with the
  // delay for any failure.
  const uint32_t seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int64_t> moment(0, std::chrono::duration_cast<std::chrono::microseconds>(span).count());
  for (int run = 0; run < kKills; ++run) {
    reset();
    const int64_t at = moment(rng);
    pid_t pid = start_child();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(at));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // The child has been waited for by now, so nothing writes to the files while they are checked.
    SCOPED_TRACE(fmt::format("seed {}, killed after {} us", seed, at));
    check(run, replaced);
  }
}

}  // namespace
