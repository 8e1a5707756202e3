// Actions and passes against rclone serve webdav, with the fault proxy in front
// where a test needs to count requests or spoil an answer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <xxhash.h>

#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dav_fixture.hpp"
#include "sync/pass.hpp"
#include "sync/webdav.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
using namespace vault_sync;
using plan::Act;

namespace {

WebDav client(const std::string& url) {
  auto dav = WebDav::pinned(url, davtest::kUser, davtest::kPassword, std::nullopt);
  if (!dav) throw std::runtime_error(dav.error());
  return std::move(*dav);
}

std::string xxh3_hex(std::string_view b) { return fmt::format("{:016x}", XXH3_64bits(b.data(), b.size())); }

// A vault with an identity and one file of each merge kind.
void make_vault(const fs::path& root) {
  testkit::write(root / "vault.json", R"({"vault_id":"0123456789abcdef0123456789abcdef"})");
  testkit::write(root / "originals/ab/abcdef0123456789.jpg", std::string(5000, 'p'));
  testkit::write(root / "originals/ab/abcdef0123456789.jpg.corvane", "spec = 1\nname = \"a\"\n");
}

// Sets a file's modification time one second later: same bytes, new version.
void touch_later(const fs::path& file) {
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

class SyncPass : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new davtest::Server("rclone"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    proxy_.emplace(server_->port);
    folder_ = fmt::format("t{}/", counter_++);
  }
  std::string url() const { return proxy_->url() + folder_; }
  // Puts a file on the storage through the server (it caches its listings, so a
  // file written behind its back would not be seen).
  static void put_remote(const WebDav& dav, const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(dav.mkdir(""));
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      ASSERT_TRUE(dav.mkdir(path.substr(0, slash)));
    auto put = dav.put_bytes(path, bytes);
    ASSERT_TRUE(put) << put.error().display();
  }

  static inline davtest::Server* server_ = nullptr;
  static inline int counter_ = 0;
  std::optional<davtest::Proxy> proxy_;
  std::string folder_;
  testkit::TempDir tmp_;
};

}  // namespace

// A touched file whose bytes and remote are unchanged sends nothing and only
// records its new local version.
TEST_F(SyncPass, TouchedFileSendsNothing) {
  const fs::path vault = tmp_ / "vault";
  const fs::path state = tmp_ / "config/sync/state.json";
  make_vault(vault);
  auto dav = client(url());
  auto first = run(vault, dav, state);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->up, 3u);

  const std::string photo = "originals/ab/abcdef0123456789.jpg";
  touch_later(vault / photo);
  proxy_->reset();
  auto second = run(vault, dav, state);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->up, 0u);
  EXPECT_TRUE(second->failed.empty());
  EXPECT_EQ(proxy_->counts()["PUT"], 0);
  EXPECT_EQ(State::load(state).files.at(photo).local, snap_of(vault / photo)->version);
}

// A download meets a user edit made after planning: the edit stays, no
// temporary is left, nothing is recorded.
TEST_F(SyncPass, DownloadKeepsAnEditMadeAfterPlanning) {
  const fs::path vault = tmp_ / "vault";
  auto dav = client(url());
  for (const std::string path : {"originals/x.bin", "originals/x.bin.corvane"}) {
    put_remote(dav, path, "remote bytes");
    testkit::write(vault / path, "old");
  }
  Snapshot local = local_snapshot(vault);
  Snapshot remote;
  auto listed = dav.list();
  ASSERT_TRUE(listed) << listed.error().display();
  for (const auto& e : *listed) remote[e.path] = {e.version, e.size};
  Ctx<const WebDav> ctx(dav, vault, local, remote, {}, 0);
  for (const std::string path : {"originals/x.bin", "originals/x.bin.corvane"}) {
    testkit::write(vault / path, "edited by the user");
    auto out = ctx.exec_inner(path, std::nullopt, Act::Download);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(out)) << path;
    EXPECT_EQ(testkit::read(vault / path), "edited by the user");
    EXPECT_FALSE(fs::exists(tmp_path(vault / path))) << path;
  }
}

// The received file must be whole: the listed size, or for a journal entry the
// journal's hash whatever the size.
TEST_F(SyncPass, DownloadChecksWhatArrived) {
  const fs::path vault = tmp_ / "vault";
  const std::string body(4000, 'r');
  struct Case {
    const char* name;
    std::string path;
    bool truncate;
    bool journal;  // the remote entry comes from a journal (hash, wrong size)
    bool saved;
  };
  const std::vector<Case> cases = {
      {"cut short", "originals/a.bin", true, false, false},
      {"metadata cut short", "originals/a.bin.corvane", true, false, false},
      {"journal entry, any size", "originals/b.bin", false, true, true},
      {"journal entry, other bytes", "originals/c.bin", true, true, false},
  };
  auto dav = client(url());
  for (const auto& c : cases) {
    put_remote(dav, c.path, body);
    testkit::write(vault / c.path, "local");
    Snapshot local = local_snapshot(vault);
    Snapshot remote;
    remote[c.path] = c.journal ? Snap{"journal:" + xxh3_hex(body), 7} : Snap{"listed", body.size()};
    if (c.truncate) proxy_->fault({{"method", "GET"}, {"action", "truncate"}, {"path", c.path}, {"count", 4}});
    Ctx<const WebDav> ctx(dav, vault, local, remote, {}, 0);
    auto out = ctx.exec_inner(c.path, std::nullopt, Act::Download);
    if (c.saved) {
      ASSERT_TRUE(std::holds_alternative<Done>(out)) << c.name;
      auto& done = std::get<Done>(out);
      // a metadata download is written by the pass; the others are in place now
      EXPECT_EQ(done.write ? *done.write : testkit::read(vault / c.path), body) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(out)) << c.name;
      EXPECT_EQ(std::get<std::string>(out), "received file is incomplete, not saved") << c.name;
      EXPECT_EQ(testkit::read(vault / c.path), "local") << c.name;
    }
    EXPECT_FALSE(fs::exists(tmp_path(vault / c.path))) << c.name;
    proxy_->reset();
  }
}

TEST(SyncJournals, NamesAndTimes) {
  EXPECT_EQ(journal_name(42, "0badcafe"), "0000000000042-0badcafe.json");
  struct Case {
    const char* name;
    int64_t time;
  };
  const int64_t newest = std::numeric_limits<int64_t>::max();
  const std::vector<Case> cases = {
      {"1700000000000-0badcafe.json", 1'700'000'000'000},
      {"+12-x.json", 12},
      {"-x.json", newest},  // nothing before the first "-"
      {"abc-x.json", newest},
      {"12a-x.json", newest},
      {"99999999999999999999-x.json", newest},
  };
  for (const auto& c : cases) EXPECT_EQ(journal_time(c.name), c.time) << c.name;
  const std::vector<Entry> listed = {{"sync/journal/a.json", "v", 1, false},
                                     {"sync/journal/sub", "", 0, true},
                                     {"other/b.json", "v", 1, false}};
  EXPECT_EQ(journal_names(listed), std::vector<std::string>{"a.json"});
}

// After a full listing: journals of the last 10 minutes stay unseen (the next
// journal pass applies them), older ones count as seen; own journals older than
// 14 days are deleted, one exactly 14 days old stays.
TEST_F(SyncPass, SettleAtTheAgeLimits) {
  const fs::path vault = tmp_ / "vault";
  const fs::path state_file = tmp_ / "config/sync/state.json";
  make_vault(vault);
  State seed = State::load(state_file);
  seed.device = "0000000a";
  ASSERT_TRUE(seed.save(state_file));
  constexpr uint64_t kNow = 1'800'000'000;
  const uint64_t ms = kNow * 1000;
  auto dav = client(url());
  const std::string own_edge = journal_name(ms - 1'209'600'000, "0000000a");
  const std::string own_old = journal_name(ms - 1'209'600'001, "0000000a");
  const std::string recent = journal_name(ms - 600'000, "0000000b");
  const std::string older = journal_name(ms - 600'001, "0000000b");
  for (const auto& name : {own_edge, own_old, recent, older})
    put_remote(dav, "sync/journal/" + name, R"({"device":"x","at":0,"changes":[]})");

  PassOptions options{.force = true, .clock_ms = [ms] { return ms; }};
  auto report = run(vault, dav, state_file, options);
  ASSERT_TRUE(report) << report.error().display();
  const State state = State::load(state_file);
  EXPECT_TRUE(state.seen.contains(older));
  EXPECT_FALSE(state.seen.contains(recent));
  auto left = dav.list_dir("sync/journal");
  ASSERT_TRUE(left);
  std::set<std::string> names;
  for (auto& n : journal_names(*left)) names.insert(n);
  EXPECT_TRUE(names.contains(own_edge));
  EXPECT_FALSE(names.contains(own_old));
  EXPECT_TRUE(names.contains(recent) && names.contains(older));
}

// Progress starts at (0, total), never passes total; a pass with nothing to do
// reports no progress and writes no journal, but still records its time.
TEST_F(SyncPass, ProgressAndAQuietPass) {
  const fs::path vault = tmp_ / "vault";
  const fs::path state_file = tmp_ / "config/sync/state.json";
  make_vault(vault);
  auto dav = client(url());
  std::mutex m;
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  PassOptions options{.progress = [&](uint64_t d, uint64_t t) {
                        std::lock_guard lock(m);
                        calls.emplace_back(d, t);
                      },
                      .clock_ms = [] { return uint64_t{1'800'000'000'000}; }};
  ASSERT_TRUE(run(vault, dav, state_file, options));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), std::make_pair(uint64_t{0}, uint64_t{3}));
  for (const auto& [d, t] : calls) EXPECT_LE(d, t);
  EXPECT_EQ(calls.size(), 4u);

  calls.clear();
  auto journals_before = dav.list_dir("sync/journal");
  options.clock_ms = [] { return uint64_t{1'800'000'100'000}; };
  auto quiet = run(vault, dav, state_file, options);
  ASSERT_TRUE(quiet) << quiet.error().display();
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(dav.list_dir("sync/journal")->size(), journals_before->size());
  EXPECT_EQ(State::load(state_file).last_run, 1'800'000'100u);
}

// A storage folder nested below folders the server does not have yet: the first
// pass makes them one level at a time and uploads everything into it.
TEST_F(SyncPass, NestedStorageFolderOnAFreshServer) {
  const fs::path vault = tmp_ / "vault";
  make_vault(vault);
  auto dav = client(url() + "a/b/corvane/");
  auto first = run(vault, dav, tmp_ / "config/sync/state.json");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->up, 3u);
  EXPECT_TRUE(first->failed.empty());
  auto listed = client(url()).list();
  ASSERT_TRUE(listed) << listed.error().display();
  std::set<std::string> paths;
  for (const auto& e : *listed) paths.insert(e.path);
  for (const char* p : {"a", "a/b", "a/b/corvane", "a/b/corvane/vault.json", "a/b/corvane/originals/ab/abcdef0123456789.jpg"})
    EXPECT_TRUE(paths.contains(p)) << p;
}
