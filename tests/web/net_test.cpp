// The web clients against the loopback fixture server: bounded reads on honest
// and lying answers, the read time-out as silence (not slowness), and the
// network policy on every hop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>
#include <string>

#include "fixture_server.hpp"
#include "web/net.hpp"
#include "web/net_policy.hpp"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kCap = 1000;

std::string head(std::string_view extra) { return "HTTP/1.1 200 OK\r\n" + std::string(extra) + "\r\n"; }
std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// A test client: short time-outs so that silence shows within the test.
net::Client quick(net::Millis read = 1000ms) { return net::build("corvane-test", 2000ms, read); }

std::expected<std::string, std::string> fetch_bounded(const net::Client& client, const std::string& url,
                                                      uint64_t cap) {
  auto res = net::send(client, {.url = url});
  if (!res) return std::unexpected("send: " + res.error());
  return net::read_bounded(std::move(*res), cap);
}

}  // namespace

TEST(NetReadBounded, HonestAndLyingBodies) {
  fixture::Server server;
  const std::string exact(kCap, 'a'), over(kCap + 1, 'b');
  struct Case {
    const char* path;
    std::vector<fixture::Step> raw;
    std::optional<size_t> size;  // nothing = "too large"
  };
  const Case cases[] = {
      {"/exact", {{head("Content-Length: 1000\r\n") + exact}}, kCap},
      {"/empty", {{head("Content-Length: 0\r\n")}}, 0},
      {"/over-no-length", {{head("Connection: close\r\n") + over}}, std::nullopt},
      {"/exact-no-length", {{head("Connection: close\r\n") + exact}}, kCap},
      {"/chunked-exact",
       {{head("Transfer-Encoding: chunked\r\n") + chunk(exact.substr(0, 600)) + chunk(exact.substr(600)) + "0\r\n\r\n"}},
       kCap},
      {"/chunked-over",
       {{head("Transfer-Encoding: chunked\r\n") + chunk(over.substr(0, 600)) + chunk(over.substr(600)) + "0\r\n\r\n"}},
       std::nullopt},
      {"/chunked-empty", {{head("Transfer-Encoding: chunked\r\n") + "0\r\n\r\n"}}, 0},
      // libcurl reads a declared length and no byte past it: a server sending
      // more than it declared never gets more than the declared bytes in.
      {"/longer-than-declared", {{head("Content-Length: 10\r\n") + over}}, 10},
  };
  for (const auto& c : cases) {
    server.answer(c.path, {.raw = c.raw});
    auto got = fetch_bounded(quick(), server.url(c.path), kCap);
    if (c.size) {
      ASSERT_TRUE(got) << c.path << ": " << got.error();
      EXPECT_EQ(got->size(), *c.size) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path << " gave " << got->size() << " bytes";
      EXPECT_EQ(got.error(), "too large") << c.path;
    }
  }
}

TEST(NetReadBounded, DeclaredOverCapIsRefusedBeforeAnyBodyByte) {
  fixture::Server server;
  // The head, then a wait for the client to hang up, then a body shorter than declared.
  server.answer("/declared", {.raw = {{head("Content-Length: 1001\r\n"), 3000}, {"short"}}});
  auto got = fetch_bounded(quick(), server.url("/declared"), kCap);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "too large");
  // The server's log entry is complete once it noticed the hang-up.
  for (int i = 0; i < 100 && server.log().empty(); ++i) std::this_thread::sleep_for(20ms);
  auto log = server.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].client_closed);
  EXPECT_EQ(log[0].body_bytes_sent, 0u);
}

TEST(NetReadBounded, SilenceEndsTheReadSlownessDoesNot) {
  fixture::Server server;
  // Half the body, then 2.5 s of silence: past a 1 s read time-out.
  server.answer("/pause", {.raw = {{head("Content-Length: 10\r\n") + "01234", 2500}, {"56789"}}});
  // One byte every 0.5 s for 3 s: slower in total than the time-out, never silent that long.
  std::vector<fixture::Step> trickle{{head("Content-Length: 6\r\n"), 500}};
  for (char c : std::string("abcdef")) trickle.push_back({std::string(1, c), 500});
  server.answer("/trickle", {.raw = trickle});
  // The head itself late: the time-out also bounds the wait for it.
  server.answer("/late-head", {.raw = {{"", 2500}, {head("Content-Length: 2\r\n") + "ok"}}});

  auto paused = fetch_bounded(quick(), server.url("/pause"), kCap);
  ASSERT_FALSE(paused);
  EXPECT_NE(paused.error().find("timed out"), std::string::npos) << paused.error();

  auto slow = fetch_bounded(quick(), server.url("/trickle"), kCap);
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(*slow, "abcdef");

  auto late = net::send(quick(), {.url = server.url("/late-head")});
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().find("timed out"), std::string::npos) << late.error();
}

TEST(NetReadBounded, PrefixReadsOnlyWhatIsUsed) {
  fixture::Server server;
  server.answer("/long", {.raw = {{head("Content-Length: 5000\r\n") + std::string(2000, 'x'), 3000},
                                  {std::string(3000, 'y')}}});
  server.page("/short", "tiny");
  auto res = net::send(quick(), {.url = server.url("/long")});
  ASSERT_TRUE(res) << res.error();
  auto prefix = net::read_prefix(std::move(*res), 1500);
  ASSERT_TRUE(prefix) << prefix.error();
  EXPECT_EQ(*prefix, std::string(1500, 'x'));
  // The client hung up during the pause: the rest was never asked for.
  for (int i = 0; i < 200 && server.hits("/long") == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server.hits("/long"), 1u);
  EXPECT_TRUE(server.log()[0].client_closed);

  auto whole = net::send(quick(), {.url = server.url("/short")});
  ASSERT_TRUE(whole);
  EXPECT_EQ(*net::read_prefix(std::move(*whole), 1500), "tiny");
}

TEST(NetClient, RequestsCarryTheirHeadersAndAgent) {
  net::policy::allow_loopback_for_tests(true);  // the redirect below is content
  fixture::Server server;
  server.page("/a", "A");
  server.answer("/moved", {.status = 302, .headers = {{"Location", "/a"}}});
  auto client = net::build("agent/1", 1);
  auto res = net::send(client, {.url = server.url("/moved"), .headers = {{"Referer", "https://r.example/"}}});
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status(), 200);
  EXPECT_EQ(res->url(), server.url("/a"));
  EXPECT_EQ(res->header("CONTENT-TYPE"), "text/html; charset=utf-8");
  EXPECT_EQ(*net::read_bounded(std::move(*res), 10), "A");
  auto log = server.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("user-agent"), "agent/1");
  EXPECT_EQ(log[0].header("referer"), "https://r.example/");

  auto head_only = net::send(client, {.url = server.url("/a"), .method = "HEAD"});
  ASSERT_TRUE(head_only);
  EXPECT_EQ(head_only->content_length(), 1u);
  EXPECT_EQ(*net::read_bounded(std::move(*head_only), 10), "");

  EXPECT_EQ(net::send(client, {.url = "file:///etc/hostname"}).error(), "not a web address");
  // A header value from outside cannot add headers of its own.
  size_t before = server.log().size();
  for (const std::string& referer : {std::string("https://r.example/\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    auto injected = net::send(client, {.url = server.url("/a"), .headers = {{"Referer", referer}}});
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error(), "invalid header");
  }
  EXPECT_EQ(server.log().size(), before);
  // A total time-out bounds the whole request.
  server.answer("/slow", {.raw = {{"", 3000}, {head("Content-Length: 0\r\n")}}});
  // (The client has no read time-out: only the total can end the wait.)
  auto bounded = net::send(net::build("t", 0), {.url = server.url("/slow"), .total = 500ms});
  ASSERT_FALSE(bounded);
  EXPECT_NE(bounded.error().find("timed out"), std::string::npos) << bounded.error();
}

TEST(NetClient, SharedClientsHaveTheirAgents) {
  EXPECT_EQ(net::browser().user_agent(),
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124 "
            "Safari/537.36");
  EXPECT_EQ(net::browser().read_timeout(), 30s);
  EXPECT_EQ(net::corvane().user_agent(), "Corvane/" CORVANE_VERSION);
  EXPECT_EQ(net::corvane().read_timeout(), 30s);
  EXPECT_EQ(net::ai().read_timeout(), 90s);
  EXPECT_EQ(&net::browser(), &net::browser());
  EXPECT_EQ(net::ai().connect_timeout(), net::kConnectTimeout);
}

TEST(NetPolicy, ContentNeverReachesPrivateNetworks) {
  net::policy::allow_loopback_for_tests(false);
  const char* refused[] = {"10.0.0.1",  "192.168.1.1", "172.16.0.1", "172.31.255.255", "100.64.0.1",
                           "169.254.169.254", "0.0.0.0", "127.0.0.1", "127.0.0.2", "224.0.0.1",
                           "239.255.255.250", "::",     "::1",        "fe80::1",   "fc00::1",
                           "fd12:3456::1",    "ff02::1", "::ffff:127.0.0.1", "::ffff:10.0.0.1",
                           "::127.0.0.1",     "64:ff9b::a00:1", "not an address", ""};
  for (const char* ip : refused) EXPECT_FALSE(net::policy::content_may_reach(ip)) << ip;
  const char* allowed[] = {"93.184.216.34", "8.8.8.8", "172.32.0.1", "100.128.0.1", "2606:4700::1",
                           "::ffff:8.8.8.8", "64:ff9b::808:808"};
  for (const char* ip : allowed) EXPECT_TRUE(net::policy::content_may_reach(ip)) << ip;

  // The test flag opens exactly 127.0.0.1 and ::1, nothing else of loopback.
  net::policy::allow_loopback_for_tests(true);
  EXPECT_TRUE(net::policy::content_may_reach("127.0.0.1"));
  EXPECT_TRUE(net::policy::content_may_reach("::1"));
  EXPECT_FALSE(net::policy::content_may_reach("127.0.0.2"));
  EXPECT_FALSE(net::policy::content_may_reach("::ffff:127.0.0.1"));
  EXPECT_FALSE(net::policy::content_may_reach("10.0.0.1"));
}

TEST(NetPolicy, RedirectsAndContentAreCheckedOnEveryHop) {
  net::policy::allow_loopback_for_tests(true);
  fixture::Server page;                   // 127.0.0.1: open to content under the test flag
  fixture::Server inner("127.0.0.2");     // stands for a private host
  inner.page("/x", "inner");
  page.answer("/go", {.status = 302, .headers = {{"Location", inner.url("/x")}}});
  page.page("/ok", "outer");

  // Pasted by the user: fetched as given.
  auto pasted = net::send(quick(), {.url = inner.url("/x")});
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_EQ(*net::read_bounded(std::move(*pasted), 100), "inner");

  // A redirect is content, even on a user's request; content itself too. The
  // same client pools the connection the pasted request opened: a reused
  // connection is no way around the check.
  auto client = quick();
  auto warm = net::send(client, {.url = inner.url("/x")});
  ASSERT_TRUE(warm);
  ASSERT_TRUE(net::read_bounded(std::move(*warm), 100));
  // The server logs a request once its answer is out: wait for that one.
  for (int i = 0; i < 100 && inner.log().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  size_t before = inner.log().size();
  ASSERT_EQ(before, 2u);
  auto redirected = net::send(client, {.url = page.url("/go")});
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error(), "Couldn't connect to server");
  auto from_content = net::send(client, {.url = inner.url("/x"), .source = net::Source::Content});
  ASSERT_FALSE(from_content);
  EXPECT_EQ(from_content.error(), "Couldn't connect to server");
  EXPECT_EQ(inner.log().size(), before);  // not one request reached it

  // Content may reach 127.0.0.1 under the flag.
  auto allowed = net::send(client, {.url = page.url("/ok"), .source = net::Source::Content});
  ASSERT_TRUE(allowed) << allowed.error();
  net::policy::allow_loopback_for_tests(false);
  auto closed = net::send(quick(), {.url = page.url("/ok"), .source = net::Source::Content});
  EXPECT_FALSE(closed);
  net::policy::allow_loopback_for_tests(true);
}
