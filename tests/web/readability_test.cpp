// The article reader end to end on loopback: each way a fetch can fail, the
// word and element limits, the decoding cap, addresses made absolute against
// the final address, and the article test of the address classifier.
#include <gtest/gtest.h>

#include <string>

#include "fixture_server.hpp"
#include "web/import_probe.hpp"
#include "web/net_policy.hpp"
#include "web/readability.hpp"

namespace {

std::string words(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? " " : "") + std::string(i % 7 == 6 ? "tempor." : "lorem");
  return out;
}

// A page whose article is `n` words of prose and nothing else; `extra` goes
// into the body beside it.
std::string article_page(size_t n, const std::string& extra = "") {
  return "<!doctype html><html><head><title>A test page</title></head><body>" + extra + "<article><p>" + words(n) +
         "</p></article></body></html>";
}

class Readability : public ::testing::Test {
 protected:
  // Redirects count as content; the fixture server is on loopback.
  void SetUp() override { net::policy::allow_loopback_for_tests(true); }
  void TearDown() override { net::policy::allow_loopback_for_tests(false); }
  fixture::Server server;
};

}  // namespace

TEST_F(Readability, FailuresAndLimits) {
  int closed_port;
  {
    fixture::Server gone;
    closed_port = gone.port();
  }
  // Hidden filler elements around a good article, to reach an exact element
  // count: html, head, title, body, the filler's div, article and p make seven.
  auto with_elements = [](size_t total) {
    std::string filler = "<div hidden>";
    for (size_t i = 0; i < total - 7; ++i) filler += "<i></i>";
    return article_page(200, filler + "</div>");
  };
  server.answer("/missing", {.status = 404, .body = article_page(200)});
  server.page("/words/39", article_page(39));
  server.page("/words/40", article_page(40));
  server.page("/elements/12000", with_elements(12'000));
  server.page("/elements/12001", with_elements(12'001));
  server.page("/empty", "");
  server.page("/no-article", "<html><body><nav><a href='/a'>A</a></nav></body></html>");

  struct Case {
    std::string url;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {server.url("/missing"), "The page answered HTTP 404."},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/a", "Could not reach this page."},
      {"not an address", "Could not reach this page."},
      {"file:///etc/hostname", "Could not reach this page."},
      {server.url("/words/39"), "Nothing readable on this page."},
      {server.url("/words/40"), ""},
      {server.url("/elements/12000"), ""},
      {server.url("/elements/12001"), "Nothing readable on this page."},
      {server.url("/empty"), "Nothing readable on this page."},
      {server.url("/no-article"), "Nothing readable on this page."},
  };
  for (const auto& c : cases) {
    auto r = readability::extract("  " + c.url + "\n");
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.url << ": " << r.error();
      EXPECT_GE(readability::count_words(r->markdown), readability::kMinWords) << c.url;
      EXPECT_EQ(r->title, "A test page") << c.url;
    } else {
      ASSERT_FALSE(r.has_value()) << c.url;
      EXPECT_EQ(r.error(), c.error) << c.url;
    }
  }
  // The reader's own client: a desktop Safari.
  for (const auto& l : server.log())
    EXPECT_NE(l.header("user-agent").find("Version/17.5 Safari/605.1.15"), std::string::npos);
}

TEST_F(Readability, RedirectIsReadFromItsFinalAddress) {
  server.answer("/old", {.status = 302, .headers = {{"Location", "/news/2024/story.html"}}});
  const std::string body = "<p>" + words(60) +
                           " <a href='../about.html'>about</a> <a href='#note'>note</a> "
                           "<a href='javascript:alert(1)'>script link</a></p><p><img src='pics/one.jpg' alt='One' "
                           "srcset='pics/one-2x.jpg 2x, /abs.jpg 3x'></p>";
  server.page("/news/2024/story.html", "<html><head><title>Story</title></head><body><article>" + body +
                                           "</article></body></html>");
  server.page("/based.html", "<html><head><base href='/elsewhere/'><title>Based</title></head><body><article>" +
                                 body + "</article></body></html>");

  auto r = readability::extract(server.url("/old"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_NE(r->markdown.find("![One](" + server.url("/news/2024/pics/one.jpg") + ")"), std::string::npos) << r->markdown;
  EXPECT_NE(r->markdown.find("[about](" + server.url("/news/about.html") + ")"), std::string::npos) << r->markdown;
  EXPECT_NE(r->markdown.find("[note](#note)"), std::string::npos) << r->markdown;
  EXPECT_EQ(r->markdown.find("javascript:"), std::string::npos) << r->markdown;
  EXPECT_NE(r->markdown.find("script link"), std::string::npos) << r->markdown;

  auto based = readability::extract(server.url("/based.html"));
  ASSERT_TRUE(based.has_value()) << based.error();
  EXPECT_NE(based->markdown.find("![One](" + server.url("/elsewhere/pics/one.jpg") + ")"), std::string::npos)
      << based->markdown;
}

TEST_F(Readability, OnlyTheFirstSixMebibytesAreDecoded) {
  // "é" straddles the cut: its first byte is the last one decoded.
  const std::string head = "<html><head><title>Big page</title></head><body><article><p>";
  std::string page = head;
  const std::string word = "lorem ";
  while (page.size() + word.size() < readability::kMaxPageBytes - 2) page += word;
  page.append(readability::kMaxPageBytes - 1 - page.size(), 'x');
  page += "\xC3\xA9";
  ASSERT_EQ(page.size(), readability::kMaxPageBytes + 1);
  while (page.size() < 7u * 1024 * 1024) page += " tail words after the cut";
  page += "</p><p>Never read.</p></article></body></html>";
  server.page("/big", page);

  auto r = readability::extract(server.url("/big"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->markdown.ends_with("x\uFFFD")) << r->markdown.substr(r->markdown.size() - 40);
  EXPECT_EQ(r->markdown.find("tail words"), std::string::npos);
}

TEST_F(Readability, ProbeCountsTheArticleWords) {
  server.page("/a/300", article_page(300));
  server.page("/a/299", article_page(299));
  server.answer("/a/gone", {.status = 410, .body = article_page(400)}, "GET");
  server.answer("/a/gone", {.status = 200, .headers = {{"Content-Type", "text/html"}}}, "HEAD");
  const std::pair<const char*, const char*> cases[] = {
      {"/a/300", "article"},
      {"/a/299", "link"},
      {"/a/gone", "link"},
  };
  for (auto [path, answer] : cases) EXPECT_EQ(import::probe_url(server.url(path)), answer) << path;
}

TEST(ReadabilityPage, DeepNestingIsReadWithoutRecursion) {
  // Deeper than any recursive walk over the tree could go on a thread's stack
  // once every frame holds a few strings.
  auto nested = [](size_t depth) {
    std::string page = "<html><head><title>Deep page</title></head><body>";
    for (size_t i = 0; i < depth; ++i) page += "<div>";
    page += "<p>" + words(120) + "</p>";
    return page;
  };
  auto near_limit = readability::read_html(nested(11'990), "http://a.example/deep");
  ASSERT_TRUE(near_limit.has_value()) << near_limit.error();
  EXPECT_EQ(readability::count_words(near_limit->markdown), 120u);
  for (size_t depth : {12'100u, 30'000u, 400'000u}) {
    auto r = readability::read_html(nested(depth), "http://a.example/deep");
    ASSERT_FALSE(r.has_value()) << depth;
    EXPECT_EQ(r.error(), "Nothing readable on this page.") << depth;
  }
}

TEST(ReadabilityAddresses, WhoseAddressDecidesWhereItMayGo) {
  // Without the test flag: loopback is no place for an agent's address, nor for
  // a redirect, but a user's own address is fetched as given.
  fixture::Server server;
  fixture::Server other("127.0.0.2");
  server.page("/page", article_page(100));
  server.answer("/away", {.status = 302, .headers = {{"Location", other.url("/page")}}});
  other.page("/page", article_page(100));
  net::policy::allow_loopback_for_tests(false);
  EXPECT_TRUE(readability::extract(server.url("/page"), net::Source::User).has_value());
  EXPECT_EQ(readability::extract(server.url("/page"), net::Source::Content).error(), "Could not reach this page.");
  // Even with the flag, a redirect may reach 127.0.0.1 only.
  net::policy::allow_loopback_for_tests(true);
  EXPECT_EQ(readability::extract(server.url("/away")).error(), "Could not reach this page.");
  EXPECT_TRUE(readability::extract(other.url("/page")).has_value());
  EXPECT_EQ(other.hits("/page"), 1u);
  net::policy::allow_loopback_for_tests(false);
}
