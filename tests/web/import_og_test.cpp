// The page record on loopback: one small page per reading rule, then the
// pictures (preview, icon, caps, failures) and the addresses a page may not reach.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixture_server.hpp"
#include "web/import_og.hpp"
#include "web/net_policy.hpp"

namespace {

// Each test registers pages and pictures on a loopback server, hands an address to fetch_og and
// compares the returned record field by field. Picture addresses found in a page count as content,
// so the fixture has to open loopback to content before a page is read. What must not be fetched
// is shown by the servers' hit counts and logs, which add up over a test, so the order of fetches
// and checks matters. The last test skips the page and gives a picture pair straight to
// download_pair_from.
std::string ld(const std::string& json) {
  return R"(<script type="application/ld+json">)" + json + "</script>";
}

class ImportOg : public ::testing::Test {
 protected:
  void SetUp() override { net::policy::allow_loopback_for_tests(true); }
  fixture::Server server;
};

}  // namespace

TEST_F(ImportOg, ReadsEachRuleFromItsOwnPage) {
  // The check is a std::function, not a plain function pointer, because the canonical case
  // captures the fixture to build its expected address.
  struct Case {
    const char* name;
    std::string html;
    std::function<void(const import::OgResult&)> check;
  };
  std::string twenty_tags;
  // The raw string stops right after the letter t, so the number and closing quote complete the
  // value: t1, t2 up to t20. Distinct values show which twelve are kept, not just how many.
  for (int i = 1; i <= 20; ++i) twenty_tags += R"(<meta property="article:tag" content="t)" + std::to_string(i) + "\">";
  // Some expectations differ from the source text on purpose. "&amp;amp;" loses one level and
  // stays "&amp;", a value opened by a double quote ends at the apostrophe in "it's", and the
  // blank piece in "a, ,b,c" gives no keyword.
  const Case cases[] = {
      {"content before property", R"(<meta content="Before" property="og:title"><title>Fallback</title>)",
       [](auto& r) { EXPECT_EQ(r.title, "Before"); }},
      {"either quote ends a value", R"(<meta property="og:description" content="it's here">)",
       [](auto& r) { EXPECT_EQ(r.description, "it"); }},
      {"entities decoded once", "<title> A &amp;amp; B &lt;x&gt; </title>",
       [](auto& r) { EXPECT_EQ(r.title, "A &amp; B <x>"); }},
      {"graph gives the article",
       ld(R"({"@context":"https://schema.org","@graph":[{"@type":"WebSite","name":"S"},{"@type":"WebPage"},)"
          R"({"@type":"NewsArticle","articleSection":"World","author":{"name":" Ann "}}]})"),
       [](auto& r) {
         // The article is the third entry of the graph, so taking the first typed entry would give
         // WebSite here.
         EXPECT_EQ(r.page.content_type, "NewsArticle");
         EXPECT_EQ(r.page.section, "World");
         // The name is " Ann " in the JSON; the record holds it trimmed.
         EXPECT_EQ(r.author, "Ann");
       }},
      {"free as string False", ld(R"({"@type":"Article","isAccessibleForFree":"False"})"),
       [](auto& r) { EXPECT_EQ(r.page.paywalled, true); }},
      {"free as string yes", ld(R"({"@type":"Article","isAccessibleForFree":"yes"})"),
       [](auto& r) { EXPECT_EQ(r.page.paywalled, false); }},
      {"free as boolean true", ld(R"({"@type":"Article","isAccessibleForFree":true})"),
       [](auto& r) { EXPECT_EQ(r.page.paywalled, false); }},
      {"no JSON-LD, no paywall fact", "<title>x</title>",
       [](auto& r) {
         EXPECT_FALSE(r.page.paywalled);
         EXPECT_FALSE(r.page.content_type);
       }},
      {"twenty tags keep twelve", twenty_tags,
       [](auto& r) {
         // front() and back() are undefined on an empty vector, so the size is asserted first. The
         // assertion leaves this lambda alone, and the remaining cases still run.
         ASSERT_EQ(r.page.keywords.size(), 12u);
         EXPECT_EQ(r.page.keywords.front(), "t1");
         EXPECT_EQ(r.page.keywords.back(), "t12");
       }},
      {"keywords split at commas", R"(<meta name="keywords" content="a, ,b,c">)",
       [](auto& r) { EXPECT_EQ(r.page.keywords, (std::vector<std::string>{"a", "b", "c"})); }},
      {"data canonical dropped", R"(<link rel="canonical" href="data:text/html,hi">)",
       [](auto& r) { EXPECT_FALSE(r.page.canonical); }},
      {"canonical resolved", R"(<link href="/c?x=1" rel="Canonical">)",
       [this](auto& r) { EXPECT_EQ(r.page.canonical, server.url("/c?x=1")); }},
      {"site name from the host", "<title>x</title>",
       [](auto& r) { EXPECT_EQ(r.site_name, "127.0.0.1"); }},
      {"dates", R"(<meta property="article:published_time" content="2024-05-01"><meta property="og:updated_time" content="2024-06-01">)",
       [](auto& r) {
         EXPECT_EQ(r.published, "2024-05-01");
         EXPECT_EQ(r.page.modified, "2024-06-01");
       }},
  };
  for (const auto& c : cases) {
    // The checks do not know which case they belong to; the trace adds its name to their failures.
    SCOPED_TRACE(c.name);
    // The distance from the array's start is the case's index, so the first page is /case-0. This
    // needs c to be a reference, since a copy would lie outside the array.
    std::string path = "/case-" + std::to_string(&c - cases);
    server.page(path, "<html><head>" + c.html + "</head><body></body></html>");
    auto r = import::fetch_og(server.url(path));
    EXPECT_EQ(r.status, 200);
    c.check(r);
  }
}

TEST_F(ImportOg, PicturesFollowThePageRules) {
  // A PNG signature with a meaningless tail is enough, because the preview is expected back byte
  // for byte.
  const std::string png = "\x89PNG\r\n\x1a\nfake";
  server.answer("/img.png", {.headers = {{"Content-Type", "image/png"}}, .body = png});
  // This answer stays in place for the whole test, so a page without an icon link ends up with
  // "ICO".
  server.answer("/favicon.ico", {.headers = {{"Content-Type", "image/x-icon"}}, .body = "ICO"});
  server.answer("/tw.png", {.headers = {{"Content-Type", "image/png"}}, .body = png});
  server.answer("/forbidden.png", {.status = 403});

  // Relative og:image resolved; no icon link: the site root's icon.
  server.page("/plain", R"(<meta property="og:image" content=" img.png "><title>T</title>)");
  // " img.png " is trimmed and then resolved against /plain, which gives /img.png.
  auto plain = import::fetch_og(server.url("/plain"));
  EXPECT_EQ(plain.preview, png);
  EXPECT_EQ(plain.icon, "ICO");

  // An og:image of another scheme, or one that does not resolve, is no
  // picture, and twitter:image is not tried.
  for (std::string og : {"file:///etc/hostname", "http://[broken/x.png"}) {
    server.page("/file", R"(<meta property="og:image" content=")" + og + R"(">)"
                         R"(<meta name="twitter:image" content="/tw.png">)");
    auto file = import::fetch_og(server.url("/file"));
    EXPECT_EQ(file.status, 200) << og;
    EXPECT_FALSE(file.preview) << og;
    // Hits add up over the server's life, so this has to run before the /twitter page below asks
    // for the same picture.
    EXPECT_EQ(server.hits("/tw.png"), 0u) << og;
  }
  // Without og:image, twitter:image serves.
  server.page("/twitter", R"(<meta name="twitter:image" content="/tw.png">)");
  EXPECT_EQ(import::fetch_og(server.url("/twitter")).preview, png);

  // A refused preview leaves the rest of the record.
  server.page("/denied", R"(<meta property="og:image" content="/forbidden.png"><title>Kept</title>)");
  auto denied = import::fetch_og(server.url("/denied"));
  EXPECT_FALSE(denied.preview);
  EXPECT_EQ(denied.title, "Kept");
  EXPECT_EQ(denied.icon, "ICO");

  // Over its cap, the icon is refused from its declared length.
  server.answer("/huge.ico", {.body = std::string(import::kIconCap + 1, 'i')});
  server.page("/huge", R"(<link rel="icon" href="/huge.ico">)");
  // The root's /favicon.ico is still being served, so the empty icon also shows that a linked icon
  // which fails is not replaced by it.
  EXPECT_FALSE(import::fetch_og(server.url("/huge")).icon);
}

TEST_F(ImportOg, UnreadablePagesGiveTheEmptyRecord) {
  // The error page carries a title and a picture that would fill the record if its body were read.
  server.answer("/gone", {.status = 404, .body = R"(<title>Missing</title><meta property="og:image" content="/img.png">)"});
  auto gone = import::fetch_og(server.url("/gone"));
  EXPECT_EQ(gone.status, 404);
  EXPECT_FALSE(gone.title);
  EXPECT_FALSE(gone.preview);
  EXPECT_FALSE(gone.icon);
  EXPECT_EQ(server.hits("/img.png"), 0u);
  EXPECT_EQ(server.hits("/favicon.ico"), 0u);

  int closed_port;
  {
    // The server goes away at the end of the block, which leaves a port number where nothing
    // listens.
    fixture::Server gone_server;
    closed_port = gone_server.port();
  }
  auto closed = import::fetch_og("http://127.0.0.1:" + std::to_string(closed_port) + "/");
  // Status 0 means that no HTTP answer came, unlike the 404 above, which is passed on.
  EXPECT_EQ(closed.status, 0);
  EXPECT_FALSE(closed.title);
  EXPECT_EQ(import::fetch_og("not a url").status, 0);
}

TEST_F(ImportOg, PageAddressesNeverReachOtherLoopbackHosts) {
  fixture::Server inner("127.0.0.2");
  inner.answer("/secret.png", {.headers = {{"Content-Type", "image/png"}}, .body = "PNG"});
  inner.page("/page", "<title>Inner</title>");
  server.page("/leaky", "<meta property=\"og:image\" content=\"" + inner.url("/secret.png") + "\">"
                        "<link rel=\"icon\" href=\"" + inner.url("/secret.png") + "\">");
  // The first address is one that content may reach; the redirect target is not. The check
  // therefore has to be made again after the redirect.
  server.answer("/bounce.png", {.status = 302, .headers = {{"Location", inner.url("/secret.png")}}});
  server.page("/bouncing", R"(<meta property="og:image" content="/bounce.png">)");

  auto leaky = import::fetch_og(server.url("/leaky"));
  EXPECT_EQ(leaky.status, 200);
  EXPECT_FALSE(leaky.preview);
  EXPECT_FALSE(leaky.icon);
  EXPECT_FALSE(import::fetch_og(server.url("/bouncing")).preview);
  // An empty log shows that the addresses were refused before any request went out. It must be
  // checked before the pasted read below, which does reach this server.
  EXPECT_TRUE(inner.log().empty());

  // The same host pasted by the user is read.
  auto pasted = import::fetch_og(inner.url("/page"));
  EXPECT_EQ(pasted.status, 200);
  EXPECT_EQ(pasted.title, "Inner");
}

TEST_F(ImportOg, PicturePairFromAnExtension) {
  server.answer("/p.png", {.headers = {{"Content-Type", "image/png"}}, .body = "PNG"});
  server.answer("/i.ico", {.body = "ICO"});
  server.answer("/missing.ico", {.status = 404});
  server.answer("/big.png", {.body = std::string(import::kPreviewCap + 1, 'p')});
  fixture::Server inner("127.0.0.2");
  inner.answer("/p.png", {.body = "PRIVATE"});

  struct Case {
    std::string preview, icon;
    std::optional<std::string> want_preview, want_icon;
  };
  // Each half of a pair stands alone: an empty, refused or failing address gives nullopt for its
  // own picture and leaves the other as it is.
  const Case cases[] = {
      {server.url("/p.png"), server.url("/i.ico"), "PNG", "ICO"},
      {"", server.url("/i.ico"), std::nullopt, "ICO"},
      {server.url("/p.png"), "", "PNG", std::nullopt},
      {server.url("/big.png"), server.url("/missing.ico"), std::nullopt, std::nullopt},
      {"javascript:alert(1)", "not a url", std::nullopt, std::nullopt},
      {inner.url("/p.png"), "", std::nullopt, std::nullopt},  // page content never reaches other hosts
  };
  for (const auto& c : cases) {
    // The third argument is the page's address, expected back as the referer in the log below.
    auto got = import::download_pair_from(c.preview, c.icon, "https://page.example/a");
    EXPECT_EQ(got.preview, c.want_preview) << c.preview;
    EXPECT_EQ(got.icon, c.want_icon) << c.icon;
  }
  EXPECT_TRUE(inner.log().empty());
  // The referer goes with the preview only.
  for (const auto& l : server.log()) {
    EXPECT_EQ(l.header("referer"), l.target == "/p.png" || l.target == "/big.png" ? "https://page.example/a" : "")
        << l.target;
  }
}
