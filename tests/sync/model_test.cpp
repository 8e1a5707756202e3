// The shared sync records: local versions, the atomic write, the state file
// (strict reading, byte-ordered streaming writing, private permissions), journals,
// the vault id, the remote-folder memo and the pass's failure rule.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>

#include <string>
#include <vector>

#include "sync/model.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
using namespace vault_sync;

namespace {

bool is_device_id(const std::string& s) {
  return s.size() == 8 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(SyncSnap, VersionsOfFilesLinksAndFolders) {
  testkit::TempDir tmp;
  testkit::write(tmp / "a.jpg", "12345");
  // utimensat takes the access time first and the modification time second. 1'700'000'000 s and
  // 123'456'789 ns join to 1700000000123456789 nanoseconds, and the size 5 follows the bar.
  struct timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "a.jpg").c_str(), times, 0), 0);
  EXPECT_EQ(snap_of(tmp / "a.jpg"), (Snap{"1700000000123456789|5", 5}));

  testkit::write(tmp / "old.jpg", "xy");
  // One day before 1970. A time below zero is clamped, so the version starts with 0 instead of a
  // negative number.
  struct timespec before_1970[2] = {{-86'400, 0}, {-86'400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "old.jpg").c_str(), before_1970, 0), 0);
  EXPECT_EQ(snap_of(tmp / "old.jpg"), (Snap{"0|2", 2}));

  fs::create_symlink(tmp / "a.jpg", tmp / "link.jpg");
  // The link gets the version of its target: the link itself would have another size, the length
  // of the path it holds.
  EXPECT_EQ(snap_of(tmp / "link.jpg"), snap_of(tmp / "a.jpg"));
  fs::create_directory(tmp / "folder");
  EXPECT_FALSE(snap_of(tmp / "folder"));
  EXPECT_FALSE(snap_of(tmp / "missing"));
}

TEST(SyncFiles, TemporaryNameBesideTheFile) {
  EXPECT_EQ(tmp_path("/v/originals/a.jpg"), fs::path("/v/originals/a.jpg.corvane.tmp"));
  EXPECT_EQ(tmp_path("a"), fs::path("a.corvane.tmp"));
  // The byte ff is not valid UTF-8 and turns into the replacement character, ef bf bd.
  EXPECT_EQ(tmp_path("/v/bad\xff.jpg"), fs::path("/v/bad\xef\xbf\xbd.jpg.corvane.tmp"));
  EXPECT_EQ(tmp_path("/v/dir/"), fs::path("/v/dir/.corvane.tmp"));
  // The planner has to skip this suffix, or a temporary file left by an interrupted write would be
  // synced as if it belonged to the library.
  EXPECT_TRUE(plan::ignored("originals/a.jpg.corvane.tmp"));
}

TEST(SyncFiles, AtomicWriteMakesFoldersAndReplaces) {
  testkit::TempDir tmp;
  const fs::path target = tmp / "meta" / "deep" / "x.corvane";
  ASSERT_TRUE(write_atomic(target, "one"));
  EXPECT_EQ(testkit::read(target), "one");
  ASSERT_TRUE(write_atomic(target, "two"));
  EXPECT_EQ(testkit::read(target), "two");
  EXPECT_FALSE(fs::exists(tmp_path(target)));
}

TEST(SyncFiles, AtomicWriteOntoAFolderFailsAndKeepsIt) {
  testkit::TempDir tmp;
  const fs::path target = tmp / "taken";
  fs::create_directory(target);
  testkit::write(target / "inside.txt", "old content");
  // A file cannot be renamed over a folder, so the write has to give up, name the target in its
  // error and leave no temporary file behind.
  auto written = write_atomic(target, "new bytes");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find(target.string()), std::string::npos) << written.error();
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(testkit::read(target / "inside.txt"), "old content");
  EXPECT_FALSE(fs::exists(tmp_path(target)));
}

// Each text either loads as written or gives the empty state with a new device.
TEST(SyncState, LoadingIsStrict) {
  // The fields of one valid entry without their braces, so that each case can wrap them and put
  // another key before or behind them.
  const std::string entry = R"("size":3,"hash":"0123456789abcdef","local":"5|3","remote":"e1")";
  // Starts a document the way encode writes it, with the same key order and no spaces, and stops
  // inside files. A case adds its entry and closes three braces: the entry, files and the
  // document.
  const std::string compact =
      R"({"device":"0a0b0c0d","vault_id":"v","last_run":5,"last_inventory":4,"seen":[],"dirs":[],"files":{)";
  const std::string escaped = compact + R"("a":{)" + entry + R"(,"text":"\u00e9\/\""}}})";
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"complete", R"({"device":"0a0b0c0d","vault_id":"v","last_run":5,"last_inventory":4,"seen":["j"],"dirs":["d"],)"
                   R"("files":{"a.jpg":{)" + entry + "}}}",
       true},
      {"only the device", R"({"device":"0a0b0c0d"})", true},
      {"unknown keys, nested", R"({"x":{"y":[1,{"z":null}]},"device":"0a0b0c0d","files":{"a":{"extra":[1.5],)" + entry +
                                   R"(,"text":null}},"more":-1.5})",
       true},
      {"entry without local", R"({"device":"0a0b0c0d","files":{"a.jpg":{"size":3,"hash":"h","remote":"e1"}}})", false},
      {"negative last_run", R"({"device":"0a0b0c0d","last_run":-1})", false},
      {"fractional size", R"({"device":"0a0b0c0d","files":{"a":{"size":3.5,"hash":"h","local":"l","remote":"r"}}})",
       false},
      {"whole number written as float", R"({"device":"0a0b0c0d","last_inventory":1.0})", false},
      {"no device", R"({"vault_id":"v"})", false},
      {"device not a string", R"({"device":7})", false},
      {"seen not an array", R"({"device":"0a0b0c0d","seen":"j"})", false},
      {"text of the wrong type", R"({"device":"0a0b0c0d","files":{"a":{)" + entry + R"(,"text":5}}})", false},
      {"not an object", R"(["device"])", false},
      {"cut short", R"({"device":"0a0b0c0d","files":{)", false},
      {"not JSON", "device=0a0b0c0d", false},
      // The writer's own compact form, read without the general parser, refuses
      // exactly what the general parser refuses.
      {"compact, escapes the writer never makes", escaped, true},
      {"compact, null text", compact + R"("a":{)" + entry + R"(,"text":null}}})", true},
      {"compact, leading zero", compact + R"("a":{"size":03,"hash":"h","local":"l","remote":"r"}}})", false},
      {"compact, integer past 64 bits",
       compact + R"("a":{"size":18446744073709551616,"hash":"h","local":"l","remote":"r"}}})", false},
      {"compact, fraction", compact + R"("a":{"size":3.0,"hash":"h","local":"l","remote":"r"}}})", false},
      {"compact, raw control character", compact + "\"a\x01\":{" + entry + "}}}", false},
      {"compact, invalid UTF-8", compact + "\"a\xff\":{" + entry + "}}}", false},
      {"compact, bad escape", compact + R"("a\q":{)" + entry + "}}}", false},
      {"compact, trailing text", compact + R"("a":{)" + entry + "}}}x", false},
  };
  testkit::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::write(tmp / "state.json", c.text);
    State s = State::load(tmp / "state.json");
    EXPECT_TRUE(is_device_id(s.device)) << s.device;
    if (c.loads) {
      EXPECT_EQ(s.device, "0a0b0c0d");
    } else {
      EXPECT_NE(s.device, "0a0b0c0d");
      // Nothing read before the error may remain. The compact cases carry vault_id v and last_run
      // 5 ahead of the faulty entry, yet the state has to come back with neither.
      EXPECT_TRUE(s.files.empty());
      EXPECT_TRUE(s.vault_id.empty());
      EXPECT_EQ(s.last_run, 0u);
    }
  }
  testkit::write(tmp / "state.json", cases[0].text);
  State full = State::load(tmp / "state.json");
  EXPECT_EQ(full.vault_id, "v");
  EXPECT_EQ(full.last_run, 5u);
  EXPECT_EQ(full.last_inventory, 4u);
  EXPECT_EQ(full.seen, std::set<std::string>{"j"});
  EXPECT_EQ(full.dirs, std::set<std::string>{"d"});
  ASSERT_EQ(full.files.size(), 1u);
  EXPECT_EQ(full.files.at("a.jpg"), (plan::Base{3, "0123456789abcdef", "5|3", "e1", std::nullopt}));

  testkit::write(tmp / "state.json", escaped);
  EXPECT_EQ(State::load(tmp / "state.json").files.at("a").text, "\xc3\xa9/\"");

  State missing = State::load(tmp / "none.json");
  EXPECT_TRUE(is_device_id(missing.device));
  // Loading does not store the new id, so two loads of a missing file give two devices. A caller
  // that wants to keep its id has to save the state.
  EXPECT_NE(State::load(tmp / "none.json").device, missing.device);
}

// The compact reader and the general one must agree on every file: each byte of
// a saved state spoilt in turn (or dropped) is read once as it stands and once
// behind a leading space, which only the general reader takes.
TEST(SyncState, CompactReaderAgreesWithTheGeneralOne) {
  testkit::TempDir tmp;
  State s;
  s.device = "0a0b0c0d";
  s.vault_id = "v";
  s.last_run = 12;
  s.seen = {"j"};
  // A name outside ASCII and a text with a quote, a newline and a control character put multi-byte
  // sequences and several kinds of escape into the text to be spoilt.
  s.files["a\xc3\xa9.jpg"] = {3, "h", "1|3", "e", std::nullopt};
  s.files["b.corvane"] = {9, "h2", "2|9", "", "n = \"q\"\n\x01"};
  const std::string text = s.encode();
  auto same = [](const State& a, const State& b) {
    return a.device == b.device && a.vault_id == b.vault_id && a.last_run == b.last_run &&
           a.last_inventory == b.last_inventory && a.seen == b.seen && a.dirs == b.dirs && a.files == b.files;
  };
  auto load = [&](const std::string& t) {
    testkit::write(tmp / "state.json", t);
    State got = State::load(tmp / "state.json");
    // Each refusal brings a new device, so two refused loads would not compare equal. Clearing the
    // id makes them equal, while a state that did load under a spoilt id keeps it, as its files or
    // vault_id are still there.
    if (got.device != "0a0b0c0d" && got.files.empty() && got.vault_id.empty()) got.device.clear();  // refused
    return got;
  };
  ASSERT_TRUE(same(load(text), s));
  const std::string spoilers[] = {"\"", "\\", "0", "9", "-", ".", ",", ":", "}", "]", "x", "\x01", "\xff", "\xc3", ""};
  for (size_t i = 0; i < text.size(); ++i) {
    for (const auto& with : spoilers) {
      // Replaces byte i. With 0 at the first digit of last_run, 12 becomes 02, which JSON does not
      // allow, so both readers have to refuse it; with 9 it becomes 92 and both have to load it.
      const std::string spoilt = text.substr(0, i) + with + text.substr(i + 1);
      SCOPED_TRACE(spoilt);
      // A leading space changes nothing in the meaning of a JSON text, so a difference between the
      // two loads can only come from the readers.
      EXPECT_TRUE(same(load(spoilt), load(" " + spoilt)));
    }
  }
}

TEST(SyncState, SavedInByteOrderWithoutAbsentTextPrivately) {
  testkit::TempDir tmp;
  State s;
  s.device = "00ff00ff";
  s.vault_id = "vid";
  s.last_run = 7;
  // Byte order puts capitals first: A is 41 and b is 62 in hex, so seen is written as A, b, and
  // B.jpg comes ahead of a.jpg below.
  s.seen = {"b", "A"};
  s.files["a.jpg"] = {1, "h1", "l1", "r1", std::nullopt};
  s.files["B.jpg"] = {2, "h2", "l2", "", std::nullopt};
  s.files["c.corvane"] = {3, "h3", "l3", "r3", "name = \"q\"\n\x01"};
  s.files["d\xff.jpg"] = {4, "h4", "l4", "r4", std::nullopt};
  // An absent text leaves its key out, while an empty remote is still written. The control
  // character becomes an escape and the invalid byte in the last name becomes the replacement
  // character, which keeps the output valid JSON.
  EXPECT_EQ(s.encode(),
            R"({"device":"00ff00ff","vault_id":"vid","last_run":7,"last_inventory":0,"seen":["A","b"],"dirs":[],)"
            R"("files":{"B.jpg":{"size":2,"hash":"h2","local":"l2","remote":""},)"
            R"("a.jpg":{"size":1,"hash":"h1","local":"l1","remote":"r1"},)"
            R"("c.corvane":{"size":3,"hash":"h3","local":"l3","remote":"r3","text":"name = \"q\"\n\u0001"},)"
            "\"d\xef\xbf\xbd.jpg\":{\"size\":4,\"hash\":\"h4\",\"local\":\"l4\",\"remote\":\"r4\"}}}");

  const fs::path file = tmp / "config" / "sync" / "vid.json";
  ASSERT_TRUE(s.save(file));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  State back = State::load(file);
  EXPECT_EQ(back.device, s.device);
  EXPECT_EQ(back.seen, s.seen);
  // Entries are looked up one by one: the name with the invalid byte was written with the
  // replacement character and comes back under that name, so the whole maps would differ.
  EXPECT_EQ(back.files.at("c.corvane"), s.files.at("c.corvane"));
  EXPECT_EQ(back.files.at("B.jpg"), s.files.at("B.jpg"));

  // Keys the reader does not know are dropped by the next save.
  testkit::write(file, R"({"device":"00ff00ff","future":{"x":1}})");
  ASSERT_TRUE(State::load(file).save(file));
  EXPECT_EQ(testkit::read(file).find("future"), std::string::npos);
}

TEST(SyncJournal, EncodesAndReadsBack) {
  // A change without a hash, as for gone.jpg, is encoded with no hash key but still with its size
  // of 0.
  Journal j{"0a0b0c0d", 1700000000, {{"a.jpg", "0123456789abcdef", 10}, {"gone.jpg", std::nullopt, 0}}};
  const std::string text = j.encode();
  EXPECT_EQ(text, R"({"device":"0a0b0c0d","at":1700000000,"changes":[{"path":"a.jpg","hash":"0123456789abcdef",)"
                  R"("size":10},{"path":"gone.jpg","size":0}]})");
  EXPECT_EQ(Journal::parse(text), j);
  // Reading accepts more than encode writes: null stands for a missing hash, and a missing size
  // becomes 0.
  EXPECT_EQ(Journal::parse(R"({"device":"d","at":1,"changes":[{"path":"p","hash":null}]})"),
            (Journal{"d", 1, {{"p", std::nullopt, 0}}}));
  for (const char* bad : {R"({"device":"d","at":-1,"changes":[]})", R"({"device":"d","changes":[]})",
                          R"({"device":"d","at":1,"changes":[{"hash":"h"}]})",
                          R"({"device":"d","at":1,"changes":[{"path":"p","size":1.5}]})", "[]", "nope"})
    EXPECT_FALSE(Journal::parse(bad)) << bad;
}

TEST(SyncVaultId, OnlyANonEmptyString) {
  EXPECT_EQ(vault_id(R"({"vault_id":"abc","name":"x"})"), "abc");
  for (const char* none : {R"({"vault_id":""})", R"({"vault_id":5})", R"(["vault_id"])", "{}", "not json"})
    EXPECT_FALSE(vault_id(none)) << none;
}

namespace {
// Counts MKCOL requests; fails the ones listed in `failing` once each.
struct FakeFolders {
  std::vector<std::string> asked;
  std::set<std::string> failing;
  StoreResult<void> mkdir(std::string_view folder) {
    asked.emplace_back(folder);
    // erase returns 1 only while the folder is still listed, so this call fails and the next for
    // the same folder succeeds. The request is recorded either way.
    if (failing.erase(std::string(folder)) > 0) return std::unexpected(StoreError::unreachable("down"));
    return {};
  }
};
}  // namespace

TEST(SyncEnsureDir, AsksOnceForAKnownFolderAndAgainAfterAFailure) {
  FakeFolders storage;
  storage.failing = {"thumbs"};
  Dirs dirs(std::set<std::string>{"originals"});
  EXPECT_TRUE(ensure_dir(storage, "originals", dirs));
  EXPECT_TRUE(storage.asked.empty());

  EXPECT_TRUE(ensure_dir(storage, "meta", dirs));
  EXPECT_TRUE(ensure_dir(storage, "meta", dirs));
  EXPECT_EQ(storage.asked, std::vector<std::string>{"meta"});

  auto failed = ensure_dir(storage, "thumbs", dirs);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, StoreError::Kind::Unreachable);
  // A failed folder must not be remembered, or the next call would skip the request and take a
  // folder for existing that was never made.
  EXPECT_FALSE(dirs.lock()->contains("thumbs"));
  EXPECT_TRUE(ensure_dir(storage, "thumbs", dirs));
  EXPECT_EQ(storage.asked, (std::vector<std::string>{"meta", "thumbs", "thumbs"}));
  EXPECT_TRUE(dirs.lock()->contains("thumbs"));
}

TEST(SyncErrors, DisplayTextsAndTheConnectionClass) {
  using K = StoreError::Kind;
  struct Case {
    StoreError e;
    std::string text;
    bool connection;
  };
  const std::vector<Case> cases = {
      {StoreError::unreachable("timed out"), "storage unreachable: timed out", true},
      {{K::LocalNetworkDenied, ""}, "macOS keeps Corvane off the local network", true},
      {StoreError::untrusted("self-signed"), "untrusted certificate: self-signed", true},
      {StoreError::sign_in_refused(), "storage refused the sign-in", true},
      {StoreError::not_found(), "not found on the storage", false},
      {StoreError::other("the storage is full"), "the storage is full", false},
  };
  Snapshot none;
  FakeFolders storage;
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.text);
    EXPECT_EQ(is_connection_class(c.e), c.connection) << c.text;
    // A new context for each case, because a stop set by one connection failure would still be set
    // when the next case is checked.
    Ctx<FakeFolders> ctx(storage, "/v", none, none, {}, 0);
    // The return value and stop agree: a connection failure ends the pass, while a failure such as
    // not found lets it go on with the rest.
    EXPECT_EQ(ctx.note_failure(c.e), c.connection);
    EXPECT_EQ(ctx.stop.load(), c.connection);
  }
  Ctx<FakeFolders> ctx(storage, "/v", none, none, {}, 0);
  ctx.note_failure(StoreError::unreachable("first"));
  ctx.note_failure(StoreError::sign_in_refused());
  // The first failure that stops the pass is kept; a later one does not overwrite it.
  EXPECT_EQ(ctx.fatal.lock()->value(), StoreError::unreachable("first"));

  // SyncError passes the text of a storage error or a plain string through unchanged; the other
  // alternatives have fixed texts.
  EXPECT_EQ(SyncError{StoreError::sign_in_refused()}.display(), "storage refused the sign-in");
  EXPECT_EQ(SyncError{SyncError::OtherLibrary{}}.display(), "This storage holds another Corvane library.");
  EXPECT_EQ(SyncError{SyncError::NotLibrary{}}.display(), "This folder isn't empty and isn't a Corvane library.");
  EXPECT_EQ(SyncError{SyncError::NoLibrary{}}.display(), "There is no library here or on the storage yet.");
  EXPECT_EQ(SyncError{std::string("disk full")}.display(), "disk full");
}
