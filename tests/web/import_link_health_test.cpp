// Link health against loopback servers: the probe's HEAD and ranged GET, the
// user's check of one item, and the background sweep's choice of bookmarks,
// its change count and its event.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "fixture_server.hpp"
#include "testkit.hpp"
#include "web/import_link_health.hpp"
#include "web/net_policy.hpp"

using namespace std::chrono_literals;

namespace {

// Asks the condition before looking at the clock, so a result that is already there returns at
// once even with a short timeout. The steady clock keeps the wait unaffected by changes to the
// system time.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A loopback port that nothing listens on: bound, then closed.
int closed_port() {
  // The port is left at zero, so bind picks a free one and getsockname reports which.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is stored in network byte order and must be converted before it goes into an address.
  return ntohs(a.sin_port);
}

// Turns the requests for one target into short texts in log order, such as "HEAD" or "GET
// bytes=0-0", so a whole exchange can be compared in one step.
std::vector<std::string> methods_for(const fixture::Server& server, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& l : server.log())
    if (l.target == target) out.push_back(l.method + (l.header("range").empty() ? "" : " " + l.header("range")));
  return out;
}

// The sweep's reference clock; the catalog's own clock writes `checked_at`, so
// every item checked by a pass ends with a `checked_at` far above it.
constexpr int64_t kNow = 1'600'000'000;
// In seconds, like kNow.
constexpr int64_t kDay = 86'400;

// The loopback allowance is shared by the whole process, so the destructor switches it off again
// for the tests that follow. The helpers insert items directly, with whatever age and status a
// case needs, and run one pass at the fixed time.
struct Sweep : testing::Test {
  testkit::TestVault vault;
  Sweep() { net::policy::allow_loopback_for_tests(true); }
  ~Sweep() override { net::policy::allow_loopback_for_tests(false); }

  // Leaving out checked_at means never checked, and an empty kind is stored as NULL. The new row's
  // id is returned.
  int64_t add(const std::string& kind, const std::string& url, std::optional<int64_t> checked_at = std::nullopt,
              std::optional<int64_t> status = std::nullopt, bool trashed = false) {
    auto c = vault.db->lock();
    auto st = c->prepare(
        "INSERT INTO assets (hash, path, name, width, height, ratio, kind, source_url, checked_at, link_status, "
        "deleted_at) VALUES (?1, '', 'x', 0, 0, 1, NULLIF(?2, ''), ?3, ?4, ?5, ?6)");
    EXPECT_TRUE(st);
    // The counter gives each row a different 16-digit hash, the first being 0000000000000001.
    st->bind_all(fmt::format("{:016x}", ++serial), kind, url, checked_at, status,
                 trashed ? std::optional<int64_t>(kNow) : std::nullopt);
    EXPECT_TRUE(st->run());
    return c->last_insert_rowid();
  }
  // No pause between requests and a fixed clock keep a pass quick and repeatable. An empty result
  // means that nothing was due.
  std::optional<uint32_t> run() {
    return import::sweep_links(vault.db, vault.app, {.delay = 0ms, .now = [] { return kNow; }});
  }
  // The text "NULL" has to be ruled out first, because std::stoll throws on it.
  bool checked(int64_t id) {
    std::string at = vault.column(id, "checked_at");
    return at != "NULL" && std::stoll(at) > kNow;
  }
  // Other events are filtered out, so the counts below concern the sweep alone.
  std::vector<RecordingApp::Event> events() {
    std::vector<RecordingApp::Event> out;
    for (auto& e : vault.app.events())
      if (e.event == "links-checked") out.push_back(e);
    return out;
  }
  int serial = 0;
};

}  // namespace

// A HEAD refused with 405 or 403, or one that times out, is followed by a GET for a single byte,
// whose status is then the answer. A 404 or 500 to the HEAD is final.
TEST(LinkStatus, HeadThenRangedGet) {
  fixture::Server server;
  server.answer("/head-405", {.status = 405}, "HEAD");
  server.answer("/head-405", {.status = 206, .body = "x"}, "GET");
  server.answer("/head-404", {.status = 404});
  server.answer("/head-403", {.status = 403}, "HEAD");
  server.answer("/head-403", {.status = 200, .body = "page"}, "GET");
  server.answer("/head-500", {.status = 500});
  server.answer("/head-200", {.status = 200, .body = "page"});
  // The HEAD answer never comes in time; the GET does.
  server.answer("/stall", {.raw = {{"", 3000}}}, "HEAD");
  server.answer("/stall", {.status = 200, .body = "page"}, "GET");

  struct Case {
    std::string target;
    uint16_t status;
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {"/head-405", 206, {"HEAD", "GET bytes=0-0"}},
      {"/head-404", 404, {"HEAD"}},
      {"/head-403", 200, {"HEAD", "GET bytes=0-0"}},
      {"/head-500", 500, {"HEAD"}},
      {"/head-200", 200, {"HEAD"}},
      {"/stall", 200, {"HEAD", "GET bytes=0-0"}},
  };
  for (const auto& c : cases) {
    // The stalled HEAD takes 3000 ms against a limit of 500 ms, yet the GET after it still
    // succeeds, so the limit cannot span both requests together.
    auto status = import::link_status("  " + server.url(c.target) + "\n", {.total = 500ms});
    EXPECT_EQ(status, c.status) << c.target;
  }
  // The stalled HEAD is logged once its raw answer ends (the server's pause).
  ASSERT_TRUE(wait_until([&] { return methods_for(server, "/stall").size() == 2; }, 10s));
  for (const auto& c : cases) {
    // Copies are taken because the stalled case sorts both lists, while the table itself is const.
    auto seen = methods_for(server, c.target), want = c.requests;
    if (c.target == "/stall") {  // the stalled HEAD is logged after its GET
      std::sort(seen.begin(), seen.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(seen, want) << c.target;
  }
  // Zero stands for no HTTP answer at all, whether the connection was refused or the text is no
  // address.
  EXPECT_EQ(import::link_status(fmt::format("http://127.0.0.1:{}/", closed_port())), 0);
  EXPECT_EQ(import::link_status("not an address"), 0);
}

TEST(LinkStatus, StoredAddressesKeepToTheContentRule) {
  // 127.0.0.2 is loopback that even the tests' allowance leaves closed to
  // addresses from content; the user's own check reaches it.
  net::policy::allow_loopback_for_tests(true);
  fixture::Server server("127.0.0.2");
  server.answer("/", {.status = 200});
  EXPECT_EQ(import::link_status(server.url("/"), {.source = net::Source::Content}), 0);
  // The empty log shows that the address was turned down before any request went out, not merely
  // reported as failed.
  EXPECT_EQ(server.log().size(), 0u);
  EXPECT_EQ(import::link_status(server.url("/"), {.source = net::Source::User}), 200);
  // This test does not use the fixture, so it has to withdraw the allowance itself.
  net::policy::allow_loopback_for_tests(false);
}

// A pass takes at most 60 items. The 40 never checked go first, which leaves 20 places for the 60
// older ones.
TEST_F(Sweep, SixtyDueBookmarksNeverCheckedFirstThenOldest) {
  fixture::Server server;
  server.answer("/ok", {.status = 200});
  std::vector<int64_t> never, old;
  for (int i = 0; i < 40; ++i) never.push_back(add("bookmark", server.url("/ok")));
  // Checked 9 to 68 days ago, newest first in id order: the pass must follow the
  // clock, not the ids.
  for (int i = 0; i < 60; ++i) old.push_back(add("bookmark", server.url("/ok"), kNow - 9 * kDay - i * kDay, 200));

  auto count = run();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 40u);  // first checks count; 200 to 200 does not
  EXPECT_EQ(server.hits("/ok"), 60u);
  for (int64_t id : never) EXPECT_TRUE(checked(id)) << id;
  // Item i was last checked 9 + i days ago, so the 20 oldest are 40 to 59, at 49 to 68 days.
  for (int i = 0; i < 60; ++i) EXPECT_EQ(checked(old[i]), i >= 40) << i;
  auto sent = events();
  // Asserted because the next lines index the first event.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, 40);
  EXPECT_EQ(sent[0].target, "");
}

// Items become due somewhere between six and eight days after their last check. Only untrashed
// bookmarks with a web address are taken.
TEST_F(Sweep, WhatIsDueAndWhatCounts) {
  fixture::Server server;
  server.answer("/200", {.status = 200});
  server.answer("/404", {.status = 404});
  server.answer("/410", {.status = 410});
  fixture::Server privately("127.0.0.2");
  privately.answer("/", {.status = 200});
  const std::string gone = fmt::format("http://127.0.0.1:{}/", closed_port());

  struct Case {
    const char* what;
    int64_t id;
    std::string status_after;  // "NULL" when never checked
  };
  // The rows are inserted while the table is being built, so they all exist before the pass runs.
  // The first one is read again by its position below, so it has to stay first.
  const Case cases[] = {
      {"6 days ago: not due", add("bookmark", server.url("/404"), kNow - 6 * kDay, 200), "200"},
      {"8 days ago, 200 to 404: counts", add("bookmark", server.url("/404"), kNow - 8 * kDay, 200), "404"},
      {"404 to 410: does not count", add("bookmark", server.url("/410"), kNow - 8 * kDay, 404), "410"},
      {"first check: counts", add("bookmark", server.url("/200")), "200"},
      {"unreachable after 200: 0, no count", add("bookmark", gone, kNow - 9 * kDay, 200), "0"},
      {"private host after 200: 0, no count", add("bookmark", privately.url("/"), kNow - 9 * kDay, 200), "0"},
      {"article", add("article", server.url("/200")), "NULL"},
      {"picture", add("", server.url("/200")), "NULL"},
      {"image kind", add("image", server.url("/200")), "NULL"},
      {"trashed bookmark", add("bookmark", server.url("/200"), std::nullopt, std::nullopt, true), "NULL"},
      {"not a web address", add("bookmark", "ftp://127.0.0.1/x"), "NULL"},
  };
  auto count = run();
  ASSERT_TRUE(count);
  // The two are the change from 200 to 404 and the first check. Moving from one error to another,
  // or to 0 from a good status, is stored but not counted.
  EXPECT_EQ(*count, 2u);
  for (const auto& c : cases) {
    EXPECT_EQ(vault.column(c.id, "link_status"), c.status_after) << c.what;
    // An item that was passed over must not get a check time either, or it would look fresh to
    // later passes.
    if (c.status_after == "NULL") {
      EXPECT_EQ(vault.column(c.id, "checked_at"), "NULL") << c.what;
    }
  }
  EXPECT_EQ(vault.column(cases[0].id, "checked_at"), std::to_string(kNow - 6 * kDay));
  // The private host got status 0 without a request being sent to it.
  EXPECT_EQ(privately.log().size(), 0u);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].payload, 2);

  // Everything is fresh now: the next pass has no candidate and says nothing.
  vault.app.clear();
  // Items that were checked now carry the catalog's real time, which lies after kNow, and the one
  // from 6 days ago is still too recent.
  EXPECT_FALSE(run());
  EXPECT_TRUE(events().empty());
}

// This bookmark was never checked and would otherwise be first in line, so the negative clock
// alone must hold the pass back.
TEST_F(Sweep, ClockBefore1970MakesNothingDue) {
  add("bookmark", "http://127.0.0.1:1/");
  EXPECT_FALSE(import::sweep_links(vault.db, vault.app, {.delay = 0ms, .now = [] { return int64_t{-5}; }}));
  EXPECT_TRUE(events().empty());
}

TEST_F(Sweep, OfflineStartsNoThread) {
  int64_t id = add("bookmark", fmt::format("http://127.0.0.1:{}/", closed_port()));
  {
    testkit::EnvVar offline("CORVANE_OFFLINE", "1");
    EXPECT_FALSE(import::start_link_sweep(vault.db, vault.app, {.delay = 0ms}));
  }
  {
    // Only "1" means offline.
    testkit::EnvVar offline("CORVANE_OFFLINE", "true");
    EXPECT_TRUE(import::start_link_sweep(vault.db, vault.app, {.delay = 0ms}));
  }
  // The sweep runs on its own thread, so its event is the sign that the status has been written. A
  // first check that reaches nobody still produces one.
  ASSERT_TRUE(wait_until([&] { return !events().empty(); }, 30s));
  EXPECT_EQ(vault.column(id, "link_status"), "0");
}

TEST_F(Sweep, CheckLinkOfOneItem) {
  fixture::Server server;
  server.answer("/gone", {.status = 404});
  int64_t article = add("article", server.url("/gone"));
  int64_t none = add("bookmark", "");
  {
    // The helper would store an empty text, and this case needs a real NULL. The block releases
    // the catalog lock before check_link is called.
    auto c = vault.db->lock();
    ASSERT_TRUE(c->exec(fmt::format("UPDATE assets SET source_url = NULL WHERE id = {}", none)));
  }
  // The user's check works on an article, a kind that the sweep passes over.
  auto status = import::check_link(vault.state, article);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 404);
  EXPECT_EQ(vault.column(article, "link_status"), "404");
  EXPECT_GT(std::stoll(vault.column(article, "checked_at")), kNow);

  EXPECT_EQ(import::check_link(vault.state, none).error(), "This item has no URL.");
  // A check that fails for lack of an address leaves the item marked as never checked.
  EXPECT_EQ(vault.column(none, "checked_at"), "NULL");
  EXPECT_EQ(import::check_link(vault.state, 999'999).error(), "Query returned no rows");
}
