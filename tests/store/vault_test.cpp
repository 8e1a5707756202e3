// Vault-wide operations: the tree copy and comparison of a vault move, the
// creation-date back-fill, and the older-layout migration with its summary and
// start-up step.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/db.hpp"
#include "store/library.hpp"
#include "store/library_settings.hpp"
#include "store/sqlite.hpp"
#include "testkit.hpp"
#include "base/util.hpp"
#include "store/library_vault.hpp"

namespace fs = std::filesystem;
using testkit::TempDir;

namespace {

// lstat reports on a link itself and not on its target. The struct starts zeroed, so a path that
// cannot be read gives mode 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Turns success into an empty string, so that a failed comparison prints the error text.
std::string error_of(const std::expected<void, std::string>& r) { return r ? "" : r.error(); }

}  // namespace

TEST(VaultTree, CopyDirKeepsLinksToFoldersAsLinks) {
  TempDir dir;
  const fs::path src = dir / "src";
  testkit::write(src / "a" / "b" / "deep.txt", "deep");
  testkit::write(src / "secret", "s");
  // Narrower than usual permissions, to show that the copy takes over the mode and not just the
  // bytes.
  fs::permissions(src / "secret", fs::perms(0600));
  testkit::write(dir / "elsewhere" / "f.txt", "f");
  fs::create_directory_symlink("..", src / "a" / "loop");  // would copy for ever if followed
  // This link leads out of the tree. Following it would pull foreign files into the copy, so it
  // must stay a link.
  fs::create_directory_symlink(dir / "elsewhere", src / "out");
  // Links to files are treated differently: the copy gets a regular file with the target's
  // content.
  fs::create_symlink(dir / "elsewhere" / "f.txt", src / "file-link");

  // The parent folder "x" does not exist yet, so copy_dir has to create it.
  ASSERT_EQ(error_of(library::copy_dir(src, dir / "x" / "copy")), "");
  const fs::path copy = dir / "x" / "copy";
  EXPECT_EQ(testkit::read(copy / "a" / "b" / "deep.txt"), "deep");
  EXPECT_EQ(mode_of(copy / "secret"), 0600u);
  EXPECT_TRUE(fs::is_symlink(copy / "a" / "loop"));
  EXPECT_EQ(fs::read_symlink(copy / "a" / "loop"), "..");
  EXPECT_TRUE(fs::is_symlink(copy / "out"));
  EXPECT_FALSE(fs::is_symlink(copy / "file-link"));
  EXPECT_EQ(testkit::read(copy / "file-link"), "f");
  // The comparison must accept what copy_dir makes by design, here a regular file where the source
  // has a link to one.
  EXPECT_EQ(error_of(library::same_tree(src, copy)), "");

  // A source that cannot be listed.
  EXPECT_NE(error_of(library::copy_dir(dir / "none", dir / "y")).find("Could not list"), std::string::npos);
}

TEST(VaultTree, SameTreeNamesTheFirstDifference) {
  struct Case {
    const char* what;
    // Damages a fresh, correct copy in one way, so that the reported difference can only be this
    // one.
    std::function<void(const fs::path& copy)> change;
    std::string error;  // with {copy} for the copy's folder
  } cases[] = {
      {"content", [](const fs::path& c) { testkit::write(c / "a" / "one.txt", "ONE"); },
       "The copy differs from the vault at {copy}/a/one.txt: its content differs"},
      {"length", [](const fs::path& c) { testkit::write(c / "a" / "one.txt", "one!"); },
       "The copy differs from the vault at {copy}/a/one.txt: its length differs"},
      {"missing file", [](const fs::path& c) { fs::remove(c / "two.txt"); },
       "The copy differs from the vault at {copy}/two.txt: it is missing"},
      {"extra file", [](const fs::path& c) { testkit::write(c / "a" / "new", ""); },
       "The copy differs from the vault at {copy}/a/new: it is not in the vault"},
      {"folder became a file",
       [](const fs::path& c) {
         // The folder has to go before a file can take its name.
         fs::remove_all(c / "a");
         testkit::write(c / "a", "");
       },
       "The copy differs from the vault at {copy}/a: it is not a folder"},
      {"link changed",
       [](const fs::path& c) {
         fs::remove(c / "up");
         // The new target is a folder as well, so the links differ in their target text alone.
         fs::create_directory_symlink("a", c / "up");
       },
       "The copy differs from the vault at {copy}/up: it is not the same link"},
      {"file became a link",
       [](const fs::path& c) {
         fs::remove(c / "two.txt");
         // A link in the copy where the source has a regular file is refused, although the
         // opposite case, a source link copied as a file, is accepted.
         fs::create_symlink("a/one.txt", c / "two.txt");
       },
       "The copy differs from the vault at {copy}/two.txt: it is not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    testkit::write(dir / "src" / "a" / "one.txt", "one");
    // 3 << 20 is 3 MiB, so a larger file is copied and compared too.
    testkit::write(dir / "src" / "two.txt", std::string(3 << 20, 't'));
    fs::create_directory_symlink("..", dir / "src" / "up");
    // Copy and comparison work on a new tree for each case, so no change carries over to the next.
    ASSERT_EQ(error_of(library::copy_dir(dir / "src", dir / "copy")), "");
    c.change(dir / "copy");
    std::string expected = c.error;
    // Six is the length of "{copy}"; the real folder is known only now that the temporary
    // directory exists.
    expected.replace(expected.find("{copy}"), 6, (dir / "copy").string());
    EXPECT_EQ(error_of(library::same_tree(dir / "src", dir / "copy")), expected);
  }
}

TEST(VaultDates, BackfillFillsOnlyWhatIsMissing) {
  TempDir dir;
  const fs::path vault = dir / "vault";
  testkit::write(vault / "originals" / "aa" / "aa.png", "x");
  auto conn = db::open(dir / "catalog.db");
  ASSERT_TRUE(conn);
  // Row 1 lacks both dates and row 2 only created_at. Row 3 points to a file that does not exist,
  // row 4 lacks only file_created_at, and row 5 has no path at all.
  ASSERT_TRUE(conn->exec(R"sql(
    INSERT INTO assets (id, hash, path, name, width, height, ratio, created_at, file_created_at) VALUES
      (1, 'aa', 'originals/aa/aa.png', 'n', 1, 1, 1, NULL, NULL),
      (2, 'ab', 'originals/aa/aa.png', 'n', 1, 1, 1, NULL, 7),
      (3, 'ac', 'originals/zz/gone.png', 'n', 1, 1, 1, NULL, NULL),
      (4, 'ad', 'originals/aa/aa.png', 'n', 1, 1, 1, 5, NULL),
      (5, 'ae', '', 'n', 1, 1, 1, NULL, NULL);
  )sql"));
  db::Db db(std::move(*conn));
  library::backfill_dates(db, vault);

  // The expected times are read from disk because the files are made during the test.
  const int64_t file_time = *library::ctime_secs(vault / "originals" / "aa" / "aa.png");
  const int64_t folder_time = *library::ctime_secs(vault);
  auto c = db.lock();
  auto st = c->prepare("SELECT id, created_at, file_created_at FROM assets ORDER BY id");
  ASSERT_TRUE(st);
  std::vector<std::tuple<int64_t, std::optional<int64_t>, std::optional<int64_t>>> rows;
  while (*st->step()) rows.emplace_back(st->column_int64(0), st->column_opt_int64(1), st->column_opt_int64(2));
  using R = std::tuple<int64_t, std::optional<int64_t>, std::optional<int64_t>>;
  // A missing created_at is what makes a row due. Row 2 gains it and keeps its 7, while row 4 has
  // one already and stays without file_created_at. Row 3 keeps both NULLs since its file is gone,
  // and row 5, without a path, gets the time of the vault folder.
  EXPECT_EQ(rows, (std::vector<R>{{1, file_time, file_time},
                                  {2, file_time, 7},
                                  {3, std::nullopt, std::nullopt},
                                  {4, 5, std::nullopt},
                                  {5, folder_time, folder_time}}));
}

namespace {

// The older layout's schema: items named the user's own files wherever they were.
constexpr const char* kOlderSchema = R"sql(
CREATE TABLE assets (
  id INTEGER PRIMARY KEY, hash TEXT, path TEXT NOT NULL, name TEXT NOT NULL, format TEXT,
  width INTEGER NOT NULL, height INTEGER NOT NULL, ratio REAL NOT NULL, size INTEGER, palette TEXT,
  title TEXT, description TEXT, thumb_status TEXT DEFAULT 'pending', created_at INTEGER, file_created_at INTEGER
);
CREATE TABLE folders (id INTEGER PRIMARY KEY, name TEXT NOT NULL, parent_id INTEGER);
CREATE TABLE tags (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE asset_folders (asset_id INTEGER NOT NULL, folder_id INTEGER NOT NULL, PRIMARY KEY (asset_id, folder_id));
CREATE TABLE asset_tags (asset_id INTEGER NOT NULL, tag_id INTEGER NOT NULL, PRIMARY KEY (asset_id, tag_id));
)sql";

struct OlderRow {
  std::string hash;
  std::string file;  // under {dir}/home; "" = an empty path
  std::optional<std::string> format;
  // False gives a catalog row whose file is not on disk.
  bool present = true;
};

// An older installation: its catalog in `data`, thumbnails in `thumbs`, files in `home`.
struct Older {
  // Declared first because the paths below are built from it. The vault folder is only named here
  // and not created, which leaves that to the migration.
  TempDir dir;
  fs::path catalog = dir / "data" / "catalog.db";
  fs::path thumbs = dir / "cache" / "thumbs";
  fs::path home = dir / "home";
  fs::path vault = dir / "Pictures" / "Corvane";

  explicit Older(const std::vector<OlderRow>& rows) {
    fs::create_directories(catalog.parent_path());
    auto conn = sql::Connection::open(catalog, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(conn);
    EXPECT_TRUE(conn->exec(kOlderSchema));
    for (const auto& r : rows) {
      fs::path file = home / r.file;
      // The content carries the row's hash, so a test can tell which source file ended up at a new
      // path.
      if (r.present) testkit::write(file, "bytes of " + r.hash);
      auto st = conn->prepare(
          "INSERT INTO assets (hash, path, name, format, width, height, ratio) VALUES (?1, ?2, 'n', ?3, 1, 1, 1)");
      st->bind_all(r.hash, file.string(), r.format);
      EXPECT_TRUE(st->run());
    }
    testkit::write(thumbs / "aa11_grid.jpg", "grid");
    testkit::write(thumbs / "aa11_preview.jpg", "preview");
    // A nested folder and a link, besides the two plain thumbnails, show what the thumbnail copy
    // takes along: the link's content, but not the subfolder.
    testkit::write(thumbs / "sub" / "nested.jpg", "not copied");
    fs::create_symlink(thumbs / "aa11_grid.jpg", thumbs / "linked.jpg");
  }

  // Reads the catalog copy inside the vault, the one whose paths the migration rewrites, and not
  // the older original.
  std::map<int64_t, std::string> paths() {
    auto conn = sql::Connection::open(vault / "catalog.db", SQLITE_OPEN_READONLY);
    std::map<int64_t, std::string> out;
    auto st = conn->prepare("SELECT id, path FROM assets");
    while (*st->step()) out[st->column_int64(0)] = st->column_text(1);
    return out;
  }
};

// Begins with a line break because it follows directly on the line with the number of copied
// images.
std::string missing_line(int n) {
  return "\n" + std::to_string(n) +
         " original(s) not found (moved/deleted file): the entry and thumbnail are kept, but full view will be "
         "unavailable.";
}

}  // namespace

TEST(Migration, CopiesFilesRewritesPathsAndSummarises) {
  Older o({
      {"aa11", "photos/a.jpeg", "JPG"},        // format kept as it is
      {"bb22", "photos/Pic.PNG", std::nullopt},  // the path's extension, lower-cased
      {"cc33", "photos/noext", std::nullopt},    // neither: "bin"
      {"dd44", "photos/x.Gif", ""},              // empty format counts as none
      {"ee55", "photos/gone.png", "png", false},  // missing
      {"ff66", "photos/stored.webp", "webp"},     // already stored in the vault
      {"a", "photos/short.png", "png"},           // short digest
  });
  // Placed before the migration with content of its own, so that overwriting it would be noticed.
  testkit::write(o.vault / "originals" / "ff" / "ff66.webp", "stored before");
  // Kept to show afterwards that the older catalog was not changed by a single byte.
  const std::string older_bytes = testkit::read(o.catalog);

  auto summary = library::migrate(o.catalog, o.thumbs, o.vault);
  ASSERT_TRUE(summary) << summary.error();
  // Of seven rows one has no file, which leaves six. The file already stored in the vault counts
  // among them although its content was kept.
  EXPECT_EQ(*summary, "Library created at:\n" + o.vault.string() + "\n\n6 image(s) copied." + missing_line(1));

  // A new path is "originals", the first two characters of the hash, then the hash with its
  // extension. Row 1 keeps the format "JPG" in its own case, row 4 falls back to "x.Gif" and gives
  // "gif", and the hash "a" is too short and goes to 00. Row 5 is rewritten as well although its
  // file is missing.
  EXPECT_EQ(o.paths(), (std::map<int64_t, std::string>{{1, "originals/aa/aa11.JPG"},
                                                       {2, "originals/bb/bb22.png"},
                                                       {3, "originals/cc/cc33.bin"},
                                                       {4, "originals/dd/dd44.gif"},
                                                       {5, "originals/ee/ee55.png"},
                                                       {6, "originals/ff/ff66.webp"},
                                                       {7, "originals/00/a.png"}}));
  EXPECT_EQ(testkit::read(o.vault / "originals" / "aa" / "aa11.JPG"), "bytes of aa11");
  EXPECT_EQ(testkit::read(o.vault / "originals" / "cc" / "cc33.bin"), "bytes of cc33");
  EXPECT_EQ(testkit::read(o.vault / "originals" / "00" / "a.png"), "bytes of a");
  EXPECT_EQ(testkit::read(o.vault / "originals" / "ff" / "ff66.webp"), "stored before");
  EXPECT_FALSE(fs::exists(o.vault / "originals" / "ee" / "ee55.png"));

  EXPECT_EQ(testkit::read(o.vault / "thumbs" / "aa11_grid.jpg"), "grid");
  EXPECT_EQ(testkit::read(o.vault / "thumbs" / "aa11_preview.jpg"), "preview");
  // The thumbnail that was a link reads as its target's content from the new place.
  EXPECT_EQ(testkit::read(o.vault / "thumbs" / "linked.jpg"), "grid");
  EXPECT_FALSE(fs::exists(o.vault / "thumbs" / "sub"));
  EXPECT_TRUE(fs::is_directory(o.vault / "favicons"));

  // The older installation is only read.
  EXPECT_EQ(testkit::read(o.catalog), older_bytes);
  EXPECT_EQ(testkit::read(o.home / "photos" / "a.jpeg"), "bytes of aa11");
  EXPECT_TRUE(fs::exists(o.thumbs / "aa11_grid.jpg"));
}

TEST(Migration, NoMissingLineWhenEveryFileIsThere) {
  Older o({{"aa11", "a.jpg", "jpg"}, {"bb22", "b.png", "png"}});
  // A missing thumbnail folder is no error, and the vault must still get an empty one.
  fs::remove_all(o.thumbs);  // no older thumbnails at all
  auto summary = library::migrate(o.catalog, o.thumbs, o.vault);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(*summary, "Library created at:\n" + o.vault.string() + "\n\n2 image(s) copied.");
  EXPECT_TRUE(fs::is_directory(o.vault / "thumbs"));
}

TEST(Migration, FailuresLeaveFoldersAndCatalogCopy) {
  {
    Older o({{"aa11", "a.jpg", "jpg"}});
    // Garbage in place of the database. The copy itself succeeds, so the error appears when the
    // copied catalog is read, by which time the folders exist.
    testkit::write(o.catalog, std::string(4096, 'z'));
    auto r = library::migrate(o.catalog, o.thumbs, o.vault);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "file is not a database");
    EXPECT_TRUE(fs::is_directory(o.vault / "originals"));
    EXPECT_TRUE(fs::exists(o.vault / "catalog.db"));
  }
  {
    // A row without digest stops the migration before any path changes.
    Older o({{"aa11", "a.jpg", "jpg"}});
    auto conn = sql::Connection::open(o.catalog, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn->exec("INSERT INTO assets (hash, path, name, width, height, ratio) VALUES (NULL, 'p', 'n', 1, 1, 1)"));
    // Closed before the migration copies the file, so that the new row is surely part of it.
    conn->close();
    auto r = library::migrate(o.catalog, o.thumbs, o.vault);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid column type Null at index: 1, name: hash");
    // The complete row comes first, yet its path is still the old absolute one and no folder was
    // made for it. The broken row must therefore be found before work on any row starts.
    EXPECT_EQ(o.paths()[1], (o.home / "a.jpg").string());
    EXPECT_FALSE(fs::exists(o.vault / "originals" / "aa"));
  }
  {
    Older o({});
    // Without a catalog to copy, the migration fails at that step and names it in the error.
    auto r = library::migrate(o.dir / "no-such.db", o.thumbs, o.vault);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("Could not copy"), std::string::npos) << r.error();
  }
}

TEST(Migration, StartUpStep) {
  Older o({{"aa11", "a.jpg", "jpg"}});
  const fs::path config = o.dir / "config";
  // Configuration and data share one folder; the cache lies inside it.
  testkit::EnvVar env("CORVANE_CONFIG_DIR", config.c_str());
  // The copy below creates the folder "thumbs" but not its parents, so "cache" has to be there
  // first.
  fs::create_directories(config / "cache");

  // No older catalog: nothing to do, nothing made.
  auto none = library::migrate_if_due(config, o.vault);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  // The step must look for an older catalog before it creates anything in the vault.
  EXPECT_FALSE(fs::exists(o.vault));

  fs::copy_file(o.catalog, config / "catalog.db");
  // Without the recursive option this copies the files directly in the folder and leaves its
  // subfolder out.
  fs::copy(o.thumbs, config / "cache" / "thumbs");
  auto notice = library::migrate_if_due(config, o.vault);
  ASSERT_TRUE(notice) << notice.error();
  // The outer result tells whether the step failed, the inner optional whether there is a notice
  // to show.
  ASSERT_TRUE(*notice);
  EXPECT_EQ(**notice, "Library created at:\n" + o.vault.string() + "\n\n1 image(s) copied.");
  // A finished migration also records the new vault in the configuration, so that it is the
  // library opened from then on.
  EXPECT_EQ(library::read_library_path(config), o.vault);
  EXPECT_TRUE(fs::exists(o.vault / "thumbs" / "aa11_grid.jpg"));

  // The default folder is a vault now: never again.
  auto again = library::migrate_if_due(config, o.vault);
  // The older catalog is still in the configuration folder, so it is the existing vault that stops
  // a second migration.
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // A failed migration still records the default folder, with the partial notice.
  fs::remove_all(o.vault);
  // A different path is stored first, so that the check below can show it was replaced.
  ASSERT_TRUE(library::write_library_path(config, "/elsewhere"));
  testkit::write(config / "catalog.db", "not a catalog at all, just some bytes that are long enough");
  auto partial = library::migrate_if_due(config, o.vault);
  ASSERT_TRUE(partial) << partial.error();
  // The failure comes back as a notice inside a successful result, so the caller can go on with
  // the default folder.
  EXPECT_EQ(partial->value_or(""), "Migration partielle : file is not a database");
  EXPECT_EQ(library::read_library_path(config), o.vault);
  EXPECT_TRUE(fs::is_directory(o.vault / "favicons"));
}
