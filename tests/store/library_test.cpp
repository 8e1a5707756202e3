// The vault folder: stored originals (refusals, write-once, interrupted writes),
// vault.json form and concurrent changes, the catalog location and the move of an
// older in-vault catalog (also across file systems), and the demo tree copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <span>
#include <thread>

#include "store/library.hpp"
#include "testkit.hpp"
#include "base/util.hpp"

namespace fs = std::filesystem;
using testkit::TempDir;

namespace {

// Every entry below `dir`, relative, sorted; links are listed, not followed.
std::vector<std::string> tree(const fs::path& dir) {
  // The error_code overloads keep a missing folder from throwing: the list then comes back empty.
  // An error during the walk ends it early with what was found so far.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

unsigned mode_of(const fs::path& p) {
  // Zeroed, so a path that cannot be read gives mode 0 instead of garbage. lstat reports a link's
  // own bits, and the mask drops the file type.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Switches the write-failure hook off when a test ends, also on a failed assertion.
struct WriteFailure {
  // The hook is one setting reached through free functions, so guards must not overlap: the first
  // to end would switch it off for the other as well.
  explicit WriteFailure(size_t after) { library::testing::fail_writes_after(after); }
  ~WriteFailure() { library::testing::fail_writes_after(std::nullopt); }
};

}  // namespace

TEST(Library, StoreBytesOncePerDigest) {
  TempDir vault;
  auto first = library::store_bytes(vault.path(), "ab12ef", "jpg", std::string_view("first"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "originals/ab/ab12ef.jpg");
  // The digest names the content, so a second store under it returns the same path and leaves the
  // first bytes in place, even though the new ones differ.
  auto again = library::store_bytes(vault.path(), "ab12ef", "jpg", std::string_view("other bytes"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(testkit::read(vault / *first), "first");

  // The folder is normally the first two characters of the digest; a single character is too short
  // for that and goes under 00. The extension keeps its case.
  auto short_digest = library::store_bytes(vault.path(), "a", "PNG", std::string_view("x"));
  ASSERT_TRUE(short_digest);
  EXPECT_EQ(*short_digest, "originals/00/a.PNG");
  EXPECT_EQ(tree(vault.path()), (std::vector<std::string>{"originals", "originals/00", "originals/00/a.PNG",
                                                          "originals/ab", "originals/ab/ab12ef.jpg"}));
  EXPECT_EQ(mode_of(vault / *first) & 0600, 0600u);
}

TEST(Library, StoredNamesFromOutsideAreChecked) {
  struct Case {
    // std::string and not const char*: the extension with a NUL byte inside would otherwise end at
    // "jp" and test something else.
    std::string digest, ext;
  };
  // Each row pairs one bad half with a good one. Digests must be non-empty lower-case hex, so AB12
  // and zz fail. Extensions fail when empty, on separators, dots, blanks, NUL bytes and non-ASCII
  // letters, and above 16 characters; the long one here has 17.
  const Case refused[] = {
      {"ab12", "jpg/../../x"}, {"ab12", ""},         {"ab12", "j pg"},        {"ab12", "abcdefghijklmnopq"},
      {"ab12", ".jpg"},        {"ab12", std::string("jp\0g", 4)},     {"ab12", "jpé"},         {"AB12", "jpg"},
      {"../ab", "jpg"},        {"", "jpg"},           {"ab/cd", "jpg"},        {"zz", "jpg"},
  };
  TempDir vault;
  TempDir source_dir;
  testkit::write(source_dir / "src.bin", "data");
  for (const auto& k : refused) {
    SCOPED_TRACE(k.digest + " / " + k.ext);
    auto stored = library::store_bytes(vault.path(), k.digest, k.ext, std::string_view("x"));
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().starts_with("Not a ")) << stored.error();
    EXPECT_FALSE(library::copy_in(vault.path(), k.digest, k.ext, source_dir / "src.bin"));
  }
  // The names are checked before a folder is made: not even originals exists after the refusals.
  EXPECT_TRUE(tree(vault.path()).empty());
  // The longest accepted extension.
  EXPECT_TRUE(library::store_bytes(vault.path(), "ab12", "abcdefghijklmnop", std::string_view("x")));
}

TEST(Library, InterruptedWriteLeavesNothingAtTheStoredPath) {
  TempDir vault;
  TempDir source_dir;
  const std::string big(100'000, 'z');
  testkit::write(source_dir / "src.bin", big);
  // Puts a file into originals/ca, the folder the failing "cafe" write also needs. Cleaning up
  // must spare that folder, while originals/be, needed for "beef", must not be left behind.
  ASSERT_TRUE(library::store_bytes(vault.path(), "ca11", "bin", std::string_view("kept")));
  {
    // Far below the 100,000 bytes to be stored, so both calls run into the failure. The end of the
    // block switches it off before the same calls are tried again.
    WriteFailure full_disk(4096);
    auto stored = library::store_bytes(vault.path(), "cafe", "bin", std::string_view(big));
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().find("No space left on device"), std::string::npos) << stored.error();
    auto copied = library::copy_in(vault.path(), "beef", "bin", source_dir / "src.bin");
    ASSERT_FALSE(copied);
    EXPECT_NE(copied.error().find("No space left on device"), std::string::npos) << copied.error();
  }
  // No partial file, no temporary, and no folder the failed call made (the
  // folder that held a file before stays with it).
  EXPECT_EQ(tree(vault.path()), (std::vector<std::string>{"originals", "originals/ca", "originals/ca/ca11.bin"}));

  // With room again, the same calls store complete files.
  auto stored = library::store_bytes(vault.path(), "cafe", "bin", std::string_view(big));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(testkit::read(vault / *stored), big);
  auto copied = library::copy_in(vault.path(), "beef", "bin", source_dir / "src.bin");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(testkit::read(vault / *copied), big);
}

// A file stored from its read: the kernel's copy when the file is as it was
// read, the bytes read when it changed since (the stored content must be the
// one its digest names), and a full disk leaves nothing behind.
TEST(Library, StoreReadHoldsWhatWasRead) {
  struct Case {
    const char* name;
    std::string read;     // the content when it was read
    std::string later;    // the file's content at the copy ("" = unchanged)
    bool full_disk;
  } cases[] = {
      {"unchanged", std::string(300'000, 'a') + "end", "", false},
      {"rewritten since", std::string(300'000, 'b'), std::string(300'000, 'c'), false},
      {"grown since", "short", "short and longer now", false},
      {"disk full", std::string(100'000, 'd'), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir vault;
    TempDir source_dir;
    const fs::path src = source_dir / "in.bin";
    testkit::write(src, c.read);
    // The descriptor and the stat taken here stand for the moment of the read, so they must come
    // before the rewrite below; store_read gets this old state along with the bytes.
    int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat state {};
    ASSERT_EQ(::fstat(fd, &state), 0);
    if (!c.later.empty()) {
      // Another second on the clock, so the change shows on any file system.
      testkit::write(src, c.later);
      // UTIME_OMIT leaves the access time as it is; the modification time becomes the old second
      // plus one. In "rewritten since" the old and new content are both 300,000 bytes long, so the
      // size alone could not show the change.
      struct timespec times[2] = {{0, UTIME_OMIT}, {state.st_mtim.tv_sec + 1, 0}};
      ::utimensat(AT_FDCWD, src.c_str(), times, 0);
    }
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(c.read.data()), c.read.size());
    // Declared outside the block so that the result outlives the guard: full ends with the block,
    // and the hook is off before the checks run.
    std::expected<std::string, std::string> stored;
    {
      std::optional<WriteFailure> full;
      if (c.full_disk) full.emplace(4096);
      stored = library::store_read(vault.path(), "5e1f", "bin", fd, state, bytes);
    }
    ::close(fd);
    if (c.full_disk) {
      ASSERT_FALSE(stored);
      EXPECT_EQ(tree(vault.path()), (std::vector<std::string>{"originals"}));
      continue;
    }
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, "originals/5e/5e1f.bin");
    EXPECT_EQ(testkit::read(vault / *stored), c.read);
    EXPECT_EQ(tree(vault.path()), (std::vector<std::string>{"originals", "originals/5e", "originals/5e/5e1f.bin"}));
  }
}

TEST(Library, CopyInKeepsBitsAndExistingFiles) {
  TempDir vault;
  TempDir source_dir;
  const fs::path src = source_dir / "photo.jpg";
  testkit::write(src, "jpeg bytes");
  // 0640 differs from the 0644 a new file usually gets under a umask of 022, so a copy that did
  // not carry the bits over would show.
  fs::permissions(src, fs::perms(0640));
  auto stored = library::copy_in(vault.path(), "0123", "jpg", src);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, "originals/01/0123.jpg");
  EXPECT_EQ(testkit::read(vault / *stored), "jpeg bytes");
  EXPECT_EQ(mode_of(vault / *stored), 0640u);

  testkit::write(src, "changed");
  ASSERT_TRUE(library::copy_in(vault.path(), "0123", "jpg", src));
  EXPECT_EQ(testkit::read(vault / *stored), "jpeg bytes");

  auto missing = library::copy_in(vault.path(), "4567", "jpg", source_dir / "gone.jpg");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
  EXPECT_FALSE(fs::exists(vault / "originals/45/4567.jpg"));
}

TEST(Library, IsVaultAndEnsureDirs) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool vault;
  };
  // Presence decides, not content: "{}" and an empty catalog.db are enough. For originals the type
  // counts too, so a plain file of that name does not make a vault.
  const Case cases[] = {
      {"empty", [](const fs::path&) {}, false},
      {"other file", [](const fs::path& d) { testkit::write(d / "notes.txt", ""); }, false},
      {"vault.json", [](const fs::path& d) { testkit::write(d / "vault.json", "{}"); }, true},
      {"catalog.db", [](const fs::path& d) { testkit::write(d / "catalog.db", ""); }, true},
      {"originals folder", [](const fs::path& d) { fs::create_directory(d / "originals"); }, true},
      {"originals file", [](const fs::path& d) { testkit::write(d / "originals", ""); }, false},
  };
  for (const auto& k : cases) {
    TempDir dir;
    k.make(dir.path());
    EXPECT_EQ(library::is_vault(dir.path()), k.vault) << k.what;
  }

  TempDir dir;
  ASSERT_TRUE(library::ensure_dirs(dir / "new vault"));
  EXPECT_EQ(tree(dir / "new vault"), (std::vector<std::string>{"favicons", "originals", "thumbs"}));
  // A plain file where a folder is due makes ensure_dirs stop there. The two checks at the end pin
  // down its order: originals is made before thumbs, favicons after.
  testkit::write(dir / "blocked/thumbs", "a file in the way");
  auto blocked = library::ensure_dirs(dir / "blocked");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("thumbs"), std::string::npos) << blocked.error();
  EXPECT_TRUE(fs::is_directory(dir / "blocked/originals"));  // made before the failure
  EXPECT_FALSE(fs::exists(dir / "blocked/favicons"));
}

TEST(Library, VaultJsonFormAndUnknownKeys) {
  TempDir vault;
  EXPECT_EQ(library::read_vault_json(vault.path()), library::Json::object());
  // Broken JSON and valid JSON that is not an object, such as [1, 2] or "text", read the same as a
  // missing file: an empty object.
  for (const char* bad : {"", "{\"name\": ", "[1, 2]", "\"text\"", "nul"}) {
    testkit::write(vault / "vault.json", bad);
    EXPECT_EQ(library::read_vault_json(vault.path()), library::Json::object()) << bad;
  }

  // Keys are written in byte order, in the nested object too: Zeta (0x5A) before a (0x61) and
  // name, and the UTF-8 key that starts with 0xC3 last. Non-ASCII text is written as it is and not
  // as escapes, with an indent of two and no newline at the end.
  library::Json v = {{"name", "Moods"}, {"\xC3\xA9t\xC3\xA9", 1}, {"Zeta", {{"b", 1}, {"a", {1, 2}}}}, {"a", true}};
  ASSERT_TRUE(library::write_vault_json(vault.path(), v));
  EXPECT_EQ(testkit::read(vault / "vault.json"),
            "{\n  \"Zeta\": {\n    \"a\": [\n      1,\n      2\n    ],\n    \"b\": 1\n  },\n  \"a\": true,\n"
            "  \"name\": \"Moods\",\n  \"\xC3\xA9t\xC3\xA9\": 1\n}");

  ASSERT_TRUE(library::update_vault_json(vault.path(), [](library::Json& j) { j["name"] = "Other"; }));
  auto back = library::read_vault_json(vault.path());
  EXPECT_EQ(back["name"], "Other");
  EXPECT_EQ(back["Zeta"]["b"], 1);
  EXPECT_EQ(back["a"], true);

  // A writer that starts from a file that is not an object starts from {}.
  testkit::write(vault / "vault.json", "[1]");
  ASSERT_TRUE(library::update_vault_json(vault.path(), [](library::Json& j) { j["k"] = 1; }));
  EXPECT_EQ(testkit::read(vault / "vault.json"), "{\n  \"k\": 1\n}");
}

TEST(Library, ConcurrentVaultJsonChangesAreNotLost) {
  TempDir vault;
  // Four threads with six distinct keys each, t0_0 to t3_5, give 24. Two updates working from the
  // same old content would drop a key, and the count would fall short. t is captured by value
  // because the loop changes it while the threads run.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(library::update_vault_json(
            vault.path(), [&](library::Json& j) { j[fmt::format("t{}_{}", t, i)] = i; }));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(library::read_vault_json(vault.path()).size(), 24u);
  EXPECT_EQ(tree(vault.path()), std::vector<std::string>{"vault.json"});  // no temporaries left
}

TEST(Library, ReadOnlyLookups) {
  TempDir vault;
  EXPECT_EQ(library::vault_id_ro(vault.path()), std::nullopt);
  // An empty string and a number count as no identity; the non-empty string is returned as it
  // stands.
  const std::pair<const char*, std::optional<std::string>> ids[] = {
      {R"({"vault_id": ""})", std::nullopt},
      {R"({"vault_id": 12})", std::nullopt},
      {R"({"vault_id": "0123abcd"})", "0123abcd"},
  };
  for (const auto& [text, want] : ids) {
    testkit::write(vault / "vault.json", text);
    EXPECT_EQ(library::vault_id_ro(vault.path()), want) << text;
  }

  // The backslashes are doubled so that the JSON parser sees the escapes. Trimming covers Unicode
  // blanks: the name is nothing but spaces and an ideographic space, so it becomes nullopt, and
  // the description loses its no-break space and newline.
  testkit::write(vault / "vault.json",
                 "{\"name\": \"  \\u3000 \", \"description\": \" \\u00a0Boards for spring\\n\", "
                 "\"demo_items\": [\"aa\", 3, \"bb\", null], \"demo_collections\": \"c-1\"}");
  auto meta = library::vault_meta(vault.path());
  EXPECT_EQ(meta.name, std::nullopt);
  EXPECT_EQ(meta.description, "Boards for spring");
  // Entries that are not strings are dropped, 3 and null here, and a value that is not an array
  // counts as an empty list.
  auto demo = library::demo_items(vault.path());
  EXPECT_EQ(demo.items, (std::vector<std::string>{"aa", "bb"}));
  EXPECT_TRUE(demo.collections.empty());
}

TEST(Library, DbPathGivesIdentityOnce) {
  TempDir config, vault;
  // An empty vault_id is treated as missing and replaced; the version 5 and the custom key have to
  // survive that write.
  testkit::write(vault / "vault.json", R"({"vault_id": "", "format_version": 5, "custom": {"x": 1}})");
  auto path = library::db_path(config.path(), vault.path());
  ASSERT_TRUE(path) << path.error();
  auto v = library::read_vault_json(vault.path());
  const std::string id = v["vault_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(v["format_version"], 5);
  EXPECT_EQ(v["custom"]["x"], 1);
  EXPECT_EQ(*path, config / "caches" / id / "catalog.db");
  EXPECT_TRUE(fs::is_directory(config / "caches" / id));
  EXPECT_FALSE(fs::exists(*path));  // neither created nor opened here

  // The second call finds the identity in vault.json and must not draw a new one, or the catalog
  // would be looked for in another folder.
  auto again = library::db_path(config.path(), vault.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);

  TempDir bare;
  ASSERT_TRUE(library::db_path(config.path(), bare.path()));
  EXPECT_EQ(library::read_vault_json(bare.path())["format_version"], 2);

  // An identity from a synced or edited vault.json never leads outside caches/.
  TempDir odd;
  testkit::write(odd / "vault.json", R"({"vault_id": "../../escape"})");
  auto refused = library::db_path(config.path(), odd.path());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not usable as a folder name"), std::string::npos) << refused.error();
  EXPECT_EQ(library::db_path_ro(config.path(), odd.path()), odd / "catalog.db");
  // Joined to config/caches, ../../escape would be this folder beside config.
  EXPECT_FALSE(fs::exists(config.path().parent_path() / "escape"));
}

TEST(Library, DbPathMovesAnOlderCatalogIn) {
  TempDir config, vault;
  // Plain text will do, as the move does not open the files as databases. The -wal file has to
  // travel with its main file: SQLite may hold committed changes in it that the main file still
  // lacks.
  testkit::write(vault / "catalog.db", "main");
  testkit::write(vault / "catalog.db-wal", "log");
  // Before: the read-only lookup names the in-vault catalog.
  EXPECT_EQ(library::db_path_ro(config.path(), vault.path()), vault / "catalog.db");

  auto path = library::db_path(config.path(), vault.path());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(testkit::read(*path), "main");
  EXPECT_EQ(testkit::read(fs::path(*path) += "-wal"), "log");
  EXPECT_FALSE(fs::exists(fs::path(*path) += "-shm"));
  EXPECT_EQ(tree(vault.path()), std::vector<std::string>{"vault.json"});
  EXPECT_EQ(library::db_path_ro(config.path(), vault.path()), *path);

  // Once the catalog folder has one, an in-vault catalog is left alone.
  testkit::write(vault / "catalog.db", "stale copy");
  ASSERT_TRUE(library::db_path(config.path(), vault.path()));
  EXPECT_EQ(testkit::read(vault / "catalog.db"), "stale copy");
  EXPECT_EQ(testkit::read(*path), "main");
}

TEST(Library, DbPathMovesAcrossFileSystems) {
  // The vault on a memory file system, the configuration folder on disk.
  const fs::path shm = "/dev/shm";
  TempDir config;
  struct stat a {}, b {};
  // A rename cannot cross file systems, so the move has to copy here. With both folders on one
  // device that path would not run, and the test is skipped instead of passing for nothing.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(config.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path vault = shm / ("corvane-test-" + util::random_string(10, "abcdefghijklmnopqrstuvwxyz"));
  fs::create_directories(vault);
  // The vault lies outside a TempDir, so this removes it, also when an ASSERT leaves the test
  // early.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{vault};

  const std::string main_bytes(300'000, 'm');
  testkit::write(vault / "catalog.db", main_bytes);
  testkit::write(vault / "catalog.db-wal", "wal");
  testkit::write(vault / "catalog.db-shm", "shm");
  fs::permissions(vault / "catalog.db", fs::perms(0600));
  auto path = library::db_path(config.path(), vault);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(testkit::read(*path), main_bytes);
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(testkit::read(fs::path(*path) += "-wal"), "wal");
  EXPECT_EQ(testkit::read(fs::path(*path) += "-shm"), "shm");
  EXPECT_EQ(tree(vault), std::vector<std::string>{"vault.json"});
  EXPECT_EQ(tree(path->parent_path()),
            (std::vector<std::string>{"catalog.db", "catalog.db-shm", "catalog.db-wal"}));  // no temporaries
}

TEST(Library, CreationTime) {
  TempDir dir;
  testkit::write(dir / "f", "x");
  auto t = library::ctime_secs(dir / "f");
  ASSERT_TRUE(t);
  EXPECT_NEAR(*t, util::unix_seconds(), 5);
  EXPECT_EQ(library::ctime_secs(dir / "missing"), std::nullopt);
}

TEST(Library, CopyTreeSkipsExistingAndDoesNotFollowFolderLinks) {
  TempDir src, dst, outside;
  testkit::write(src / "vault.json", "{}");
  testkit::write(src / "originals/ab/ab.jpg", "picture");
  testkit::write(src / "collections/c-1.toml", "new");
  testkit::write(outside / "secret.txt", "not for the vault");
  testkit::write(outside / "linked.txt", "linked content");
  // The target is relative to the link's own folder, so ".." means the source root: following it
  // would lead back into the same tree again and again.
  fs::create_directory_symlink("..", src / "originals/loop");           // a loop
  fs::create_directory_symlink(outside.path(), src / "elsewhere");      // a folder elsewhere
  fs::create_symlink(outside / "linked.txt", src / "originals/ab/file-link.txt");
  testkit::write(dst / "collections/c-1.toml", "kept");

  auto r = library::copy_tree_skip_existing(src.path(), dst.path());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tree(dst.path()), (std::vector<std::string>{"collections", "collections/c-1.toml", "originals",
                                                        "originals/ab", "originals/ab/ab.jpg",
                                                        "originals/ab/file-link.txt", "vault.json"}));
  EXPECT_EQ(testkit::read(dst / "collections/c-1.toml"), "kept");
  EXPECT_EQ(testkit::read(dst / "originals/ab/ab.jpg"), "picture");
  // A link to a file is replaced by its content, so the copy does not depend on a target outside
  // the vault.
  EXPECT_FALSE(fs::is_symlink(dst / "originals/ab/file-link.txt"));
  EXPECT_EQ(testkit::read(dst / "originals/ab/file-link.txt"), "linked content");

  // A missing source is nothing to do.
  EXPECT_TRUE(library::copy_tree_skip_existing(src / "none", dst / "other"));
  EXPECT_FALSE(fs::exists(dst / "other"));
}
