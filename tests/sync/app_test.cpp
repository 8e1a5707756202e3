// The sync runner without a server: its settings file, its resting status, the
// status each pass outcome turns into, the throttle of progress events and the
// loop's triggers (with the pass replaced and the delays shortened).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <thread>

#include "app/recording_app.hpp"
#include "sync/app.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
using namespace vault_sync;
using namespace vault_sync::app;
using json = nlohmann::json;

namespace {

constexpr const char* kId = "0123456789abcdef0123456789abcdef";

Config sample() {
  Config c;
  c.url = "https://nas.local/dav/Corvane";
  c.user = "ann";
  c.name = "Nas";
  return c;
}

}  // namespace

// The steps share one sync.json and build on each other: a malformed member is read, replaced by a
// save, replaced again with more fields set, then removed.
TEST(SyncSettings, OtherMembersStayAndPausedIsAlwaysWritten) {
  testkit::TempDir dir;
  Runner r(nullptr, dir / "vault", dir.path(), kId);
  // Another library's member (not even a Config) and a malformed member of ours.
  testkit::write(dir / "sync.json",
                 R"({"other": {"z": [1, 2], "a": "keep"}, ")" + std::string(kId) + R"(": {"url": "x", "paused": "yes"}})");
  // One field of the wrong type refuses the whole member instead of falling back to false for it,
  // so the runner counts as not set up and rests as off.
  EXPECT_FALSE(r.config()) << "paused given as text does not form a Config";
  EXPECT_EQ(r.resting(r.config()).state, "off");
  EXPECT_TRUE(json::parse(testkit::read(dir / "sync.json")).contains(kId)) << "a malformed member stays until saved";

  ASSERT_TRUE(r.save_config_for(kId, sample()));
  const std::string text = testkit::read(dir / "sync.json");
  const json doc = json::parse(text);
  EXPECT_EQ(doc["other"], json::parse(R"({"a": "keep", "z": [1, 2]})"));
  EXPECT_EQ(doc[kId], json::parse(R"({"name": "Nas", "paused": false, "url": "https://nas.local/dav/Corvane", "user": "ann"})"));
  EXPECT_EQ(text.back(), '}') << "no newline after the closing brace";
  // The layout is checked on the raw text, since parsing would hide it: the id is indented by two
  // spaces and its fields by four, with name ahead of paused, url and user.
  EXPECT_NE(text.find("\n  \"" + std::string(kId) + "\": {\n    \"name\""), std::string::npos) << text;
  struct stat st{};
  ASSERT_EQ(::stat((dir / "sync.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(r.config());
  EXPECT_EQ(*r.config(), sample());

  // remote and pin: written when set, never as null; read back; removal keeps the others.
  Config full = sample();
  full.remote = "https://far.example/dav";
  full.pin = std::string(64, 'a');
  full.paused = true;
  ASSERT_TRUE(r.save_config_for(kId, full));
  EXPECT_EQ(*r.config(), full);
  ASSERT_TRUE(r.save_config_for(kId, std::nullopt));
  EXPECT_FALSE(r.config());
  EXPECT_EQ(json::parse(testkit::read(dir / "sync.json")), json::parse(R"({"other": {"a": "keep", "z": [1, 2]}})"));
}

// Each text is paired with whether it forms a Config: url, user and name are required, null leaves
// remote and pin unset, and an unknown key is passed over.
TEST(SyncSettings, MembersThatReadAsNoConfig) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"url": "u", "user": "v", "name": "n"})", true},
      {R"({"url": "u", "user": "v", "name": "n", "remote": null, "pin": null, "extra": 3})", true},
      {R"({"url": "u", "user": "v"})", false},
      {R"({"url": "u", "user": 1, "name": "n"})", false},
      {R"({"url": "u", "user": "v", "name": "n", "paused": "true"})", false},
      {R"({"url": "u", "user": "v", "name": "n", "pin": 7})", false},
      {R"("text")", false},
  };
  for (const auto& [member, forms] : cases) EXPECT_EQ(config_from(json::parse(member)).has_value(), forms) << member;

  // A file that is not JSON, or not an object, reads as empty and is rewritten whole.
  for (const std::string bad : {"not json", "[1, 2]"}) {
    testkit::TempDir dir;
    Runner r(nullptr, dir / "vault", dir.path(), kId);
    testkit::write(dir / "sync.json", bad);
    EXPECT_FALSE(r.config());
    ASSERT_TRUE(r.save_config_for(kId, sample()));
    EXPECT_EQ(json::parse(testkit::read(dir / "sync.json")).size(), 1u) << bad;
  }
}

TEST(SyncStatusRecord, KeysInOrderWithNulls) {
  SyncStatus s;
  s.state = "idle";
  // ordered_json keeps keys in the order of insertion; plain json would sort them and hide the
  // order in which the status is written.
  nlohmann::ordered_json j = s;
  EXPECT_EQ(j.dump(),
            R"({"state":"idle","name":"","url":"","remote":"","user":"","last_sync":null,"message":null,"done":0,"total":0,"held":0,"files":0})");
}

TEST(SyncResting, StatesAndWhatIsKept) {
  testkit::TempDir dir;
  RecordingApp app;
  Runner r(&app, dir / "vault", dir.path(), kId);
  EXPECT_EQ(r.resting(std::nullopt).state, "off");
  Config c = sample();
  c.remote = "https://far/";
  SyncStatus idle = r.resting(c);
  EXPECT_EQ(idle.state, "idle");
  EXPECT_EQ(idle.remote, "https://far/");
  EXPECT_EQ(idle.name, "Nas");

  // A held, error or offline state survives a resting status for a Config that
  // is not paused; pausing replaces it.
  for (const char* kept : {"held", "error", "offline"}) {
    // Every round starts from the idle status and publishes over the one before. resting takes no
    // previous status as an argument, so it has to get these values from the last published one.
    SyncStatus prev = idle;
    prev.state = kept;
    prev.message = "why";
    prev.held = 7;
    prev.last_sync = 100;
    prev.files = 12;
    r.publish(prev);
    SyncStatus again = r.resting(c);
    EXPECT_EQ(again.state, kept);
    EXPECT_EQ(again.message, "why");
    EXPECT_EQ(again.held, 7u);
    EXPECT_EQ(again.last_sync, 100);
    EXPECT_EQ(again.files, 12u);
    Config paused = c;
    paused.paused = true;
    EXPECT_EQ(r.resting(paused).state, "paused");
    EXPECT_EQ(r.resting(paused).message, std::nullopt);
  }
  // The last event is the publish of the third round, although resting ran for a paused Config
  // after it: working out a resting status sends no event.
  EXPECT_EQ(app.events().back().event, "sync-status");
  EXPECT_EQ(app.events().back().payload["state"], "offline");

  // The vault's place alone decides here. The Config is complete, yet inside the iCloud Drive
  // folder the state is icloud and the url is left empty.
  Runner cloud(nullptr, "/home/a/Library/Mobile Documents/com~apple~CloudDocs/Lib", dir.path(), kId);
  EXPECT_EQ(cloud.resting(c).state, "icloud");
  EXPECT_EQ(cloud.resting(c).url, "");
}

TEST(SyncOutcome, TableOfOutcomes) {
  // last_sync 5 and files 3 stand for an earlier success. They differ from the time 1000 and from
  // the counts in the reports, so a kept value can be told from a replaced one.
  SyncStatus st;
  st.state = "idle";
  st.name = "";
  st.last_sync = 5;
  st.files = 3;
  Report held;
  // This report has failures as well as held deletions. The table expects held with the count 40,
  // so held deletions take precedence.
  held.held = 40;
  held.files = 90;
  held.failed = {"a: x", "b: y"};
  Report failed;
  failed.files = 10;
  failed.failed = {"a: x", "b: y", "c: z"};
  Report clean;
  clean.files = 11;
  struct Case {
    PassResult result;
    bool pin;
    std::string state;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {held, false, "held",
       "This sync would delete 40 files. Corvane kept them, in case something went wrong."},
      {failed, false, "idle", "3 files will be sent again at the next sync."},
      {clean, false, "idle", std::nullopt},
      {std::unexpected(SyncError{StoreError::unreachable("timeout")}), false, "offline",
       "Can't reach your server. Your changes stay on this computer and are sent as soon as it's back."},
      {std::unexpected(SyncError{StoreError::untrusted("self signed")}), false, "error",
       "your server's certificate isn't trusted (often a self-signed one, the default on many NAS). Use its http:// "
       "address at home, or give it a valid certificate."},
      {std::unexpected(SyncError{StoreError::untrusted("self signed")}), true, "error",
       "your server's certificate changed. If you replaced it, disconnect and connect again to trust the new one."},
      {std::unexpected(SyncError{StoreError::sign_in_refused()}), false, "error",
       "your server refused the sign-in. Check the username and password in Settings → Sync."},
      {std::unexpected(SyncError{SyncError::OtherLibrary{}}), false, "error",
       "This storage holds another Corvane library."},
      {std::unexpected(SyncError{StoreError::not_found()}), false, "error", "not found on the storage"},
  };
  for (const Case& c : cases) {
    SyncStatus out = outcome_status(st, c.result, c.pin, 1000);
    EXPECT_EQ(out.state, c.state) << c.message.value_or("null");
    EXPECT_EQ(out.message, c.message);
    if (c.result) {
      // A report counts as a success even with held deletions or failed files: the time moves from
      // 5 to 1000 and the counts come from the report.
      EXPECT_EQ(out.last_sync, 1000);
      EXPECT_EQ(out.files, c.result->files);
      EXPECT_EQ(out.held, c.result->held);
    } else {
      EXPECT_EQ(out.last_sync, 5) << "a failure keeps the last success";
      EXPECT_EQ(out.files, 3u);
    }
  }
  st.name = "Attic";
  EXPECT_EQ(outcome_status(st, std::unexpected(SyncError{StoreError::sign_in_refused()}), false, 1).message,
            "Attic refused the sign-in. Check the username and password in Settings → Sync.");
}

TEST(SyncProgress, ThrottledButTheLastAlwaysGoesOut) {
  // A gap of 10 s is far longer than the test runs, so only a call that bypasses the throttle can
  // follow the first. The timing belongs to no single runner, hence the reset at the end.
  set_timing({.progress_gap = std::chrono::milliseconds(10'000)});
  testkit::TempDir dir;
  RecordingApp app;
  Runner r(&app, dir / "vault", dir.path(), kId);
  SyncStatus syncing;
  syncing.state = "syncing";
  auto progress = progress_publisher(r, syncing);
  progress(0, 10);   // the first: published
  progress(4, 10);   // too soon: dropped
  progress(10, 10);  // done == total: published however soon
  // A count past the total goes out as well, so the exemption is not limited to equality.
  progress(11, 10);
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  for (const auto& e : app.events()) seen.emplace_back(e.payload["done"], e.payload["total"]);
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 10}, {10, 10}, {11, 10}}));
  set_timing({});
}

namespace {

// A runner whose passes are recorded instead of run.
struct Loop {
  // The timing and the hook are set before the thread starts, because run_loop may begin a pass at
  // once. r can use dir here since dir is declared, and so constructed, first.
  explicit Loop(Timing t) : r(nullptr, dir / "vault", dir.path(), kId) {
    set_timing(t);
    r.pass_hook = [this](bool allow) {
      std::lock_guard lock(mutex);
      passes.push_back({allow, std::chrono::steady_clock::now()});
      cv.notify_all();
    };
    started = std::chrono::steady_clock::now();
    thread = std::thread([this] { r.run_loop(); });
  }
  // close makes run_loop return; without it the join would wait for good. The timing is reset only
  // after the thread has ended and no longer reads it.
  ~Loop() {
    r.close();
    thread.join();
    set_timing({});
  }
  struct Pass {
    bool allow;
    std::chrono::steady_clock::time_point at;
  };
  // Waits (up to 10 s) until `n` passes ran.
  std::vector<Pass> wait_for(size_t n) {
    // A timeout is not reported: the caller gets a copy of whatever ran and checks its size. With
    // n passes already there it returns at once, so a test can also use it to count.
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return passes.size() >= n; });
    return passes;
  }

  testkit::TempDir dir;
  Runner r;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Pass> passes;
  std::chrono::steady_clock::time_point started;
  std::thread thread;
};

using std::chrono::milliseconds;

}  // namespace

TEST(SyncLoop, NowCutsTheDebounceShort) {
  Loop loop({.start_delay = milliseconds(0), .debounce = milliseconds(3000), .idle = milliseconds(60'000)});
  ASSERT_EQ(loop.wait_for(1).size(), 1u);  // the first pass needs no trigger
  loop.r.send(Msg::Changed);
  // Gives the loop time to take Changed and enter its debounce, so that Now arrives during the
  // wait. Sitting the debounce out would put the pass about 2900 ms after Now, well over the limit
  // of 1500.
  std::this_thread::sleep_for(milliseconds(100));
  const auto now_sent = std::chrono::steady_clock::now();
  loop.r.send(Msg::Now);
  auto passes = loop.wait_for(2);
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_LT(passes[1].at - now_sent, milliseconds(1500)) << "the pass waited for the debounce after Now";
}

TEST(SyncLoop, AllowDeletesLastsOnePassEvenWhenSentTwice) {
  // Both requests arrive while the runner sleeps: they wake it once.
  Loop loop({.start_delay = milliseconds(300), .debounce = milliseconds(3000), .idle = milliseconds(60'000)});
  loop.r.send(Msg::AllowDeletes);
  loop.r.send(Msg::Now);
  loop.r.send(Msg::AllowDeletes);
  loop.r.send(Msg::Now);
  auto passes = loop.wait_for(1);
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_TRUE(passes[0].allow);
  std::this_thread::sleep_for(milliseconds(200));
  // One pass is already recorded, so this returns immediately; a second pass from leftover
  // messages would have shown up in the 200 ms before it.
  EXPECT_EQ(loop.wait_for(1).size(), 1u) << "both requests were drained into one pass";
  loop.r.send(Msg::Now);
  passes = loop.wait_for(2);
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_FALSE(passes[1].allow) << "the permission outlived its pass";
}

TEST(SyncLoop, ChangesDuringTheStartDelayDelayTheFirstPass) {
  Loop loop({.start_delay = milliseconds(300), .debounce = milliseconds(700), .idle = milliseconds(60'000)});
  loop.r.send(Msg::Changed);
  std::this_thread::sleep_for(milliseconds(100));
  // Quiet is measured from the second message. A pass right at the end of the start delay would
  // come only about 200 ms after it, which the check for at least 650 ms refuses.
  const auto last = std::chrono::steady_clock::now();
  loop.r.send(Msg::Changed);
  auto passes = loop.wait_for(1);
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_GE(passes[0].at - last, milliseconds(650)) << "the first pass did not wait for quiet";
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(loop.wait_for(1).size(), 1u) << "the messages of the start delay gave one pass";
}

TEST(SyncLoop, TheIdleTimerRunsAPass) {
  // No message is sent: the first pass comes from the start and the next two from the idle timer,
  // 200 ms apart.
  Loop loop({.start_delay = milliseconds(0), .debounce = milliseconds(3000), .idle = milliseconds(200)});
  auto passes = loop.wait_for(3);
  ASSERT_EQ(passes.size(), 3u);
  EXPECT_FALSE(passes[2].allow);
}
