// Address classification: the picture test on HEAD and the ranged GET, the
// addresses decided without reading the page, and the link host list.
#include <gtest/gtest.h>

#include <string>

#include "fixture_server.hpp"
#include "web/import_probe.hpp"
#include "web/net_url.hpp"

namespace {

// The article test's whole-page GET comes from the article reader's own
// client (a Safari User-Agent); the probe's own requests are the others.
bool from_article_reader(const fixture::Logged& l) {
  return l.header("user-agent").find("Version/17.5 Safari") != std::string::npos;
}

// Each match adds 0 or 1. Leaving out the article reader matters because an address that is no
// picture may then be read as a page, and that GET would spoil the zero counts asserted below.
size_t requests(const fixture::Server& server, std::string_view method, std::string_view target) {
  size_t n = 0;
  for (const auto& l : server.log()) n += l.method == method && l.target == target && !from_article_reader(l);
  return n;
}

}  // namespace

// The probe asks with HEAD first. A 2xx answer settles the picture question by its content type;
// otherwise a ranged GET is sent and its content type decides.
TEST(ImportProbe, PicturesByContentType) {
  fixture::Server server;
  const fixture::Headers png = {{"Content-Type", "image/png"}};
  // HEAD refused, the ranged GET serves the picture.
  server.answer("/head-405", {.status = 405}, "HEAD");
  // The last argument ties an answer to one method, so the same path can refuse HEAD and still
  // serve GET.
  server.answer("/head-405", {.headers = png, .body = "P"}, "GET");
  // The ranged GET's status is not looked at.
  server.answer("/ranged-404", {.status = 404}, "HEAD");
  server.answer("/ranged-404", {.status = 404, .headers = png, .body = "x"}, "GET");
  // A 2xx HEAD decides alone, even without a type.
  server.answer("/no-type", {.headers = {}, .body = "text"}, "HEAD");
  // This GET would say image, so the expected "link" shows that it was not consulted.
  server.answer("/no-type", {.headers = png, .body = "P"}, "GET");
  server.answer("/capitals", {.headers = {{"Content-Type", "IMAGE/PNG"}}});
  // The type begins like a picture's, but the DEL byte makes the value unusable and the address
  // becomes a link. The tab in the next answer is accepted.
  server.answer("/control-byte", {.headers = {{"Content-Type", "image/png\x7f"}}});
  server.answer("/tab", {.headers = {{"Content-Type", "image/png;\tq=1"}}});
  server.page("/html/page", "<p>hello</p>");

  struct Case {
    const char* path;
    const char* answer;
  };
  const Case cases[] = {
      {"/head-405", "image"},     {"/ranged-404", "image"}, {"/no-type", "link"},
      {"/capitals", "image"},     {"/control-byte", "link"}, {"/tab", "image"},
      {"/html/page", "link"},
  };
  for (const auto& c : cases) {
    // The address is wrapped in spaces, an ideographic space and a newline, so trimming has to
    // cover more than ASCII blanks.
    EXPECT_EQ(import::probe_url("  " + server.url(c.path) + "\u3000\n"), c.answer) << c.path;
  }
  EXPECT_EQ(requests(server, "GET", "/no-type"), 0u);
  EXPECT_EQ(requests(server, "GET", "/capitals"), 0u);
  // Without this the loop below could pass with no ranged GET to look at.
  ASSERT_EQ(requests(server, "GET", "/head-405"), 1u);
  for (const auto& l : server.log()) {
    if (l.method == "GET" && !from_article_reader(l)) {
      EXPECT_EQ(l.header("range"), "bytes=0-0") << l.target;
    }
  }
}

TEST(ImportProbe, UnreachableOrInvalidAddressesAreLinks) {
  int closed_port;
  {
    fixture::Server gone;
    closed_port = gone.port();
  }
  // Failures come back as "link", not as an error, and the .png ending does not turn an address
  // into a picture. The std::string wrappers give the list one element type.
  for (std::string address : {std::string("not a url"), std::string(""), std::string("ftp://example.com/a.png"),
                              "http://127.0.0.1:" + std::to_string(closed_port) + "/a.png"})
    EXPECT_EQ(import::probe_url(address), "link") << address;
}

TEST(ImportProbe, RootsAndLinkHostsAreDecidedWithoutReading) {
  struct Case {
    const char* address;
    bool without_reading;
  };
  // A root is a path of nothing but slashes, whatever query or fragment follows, so "//#top"
  // counts and "/a/" does not. Link hosts include their subdomains: gist.github.com matches
  // through github.com, while mail.google.com has no listed parent.
  const Case cases[] = {
      {"https://blog.example", true},          {"https://blog.example/", true},
      {"https://blog.example/?q=1", true},     {"https://blog.example//#top", true},
      {"https://blog.example/a/", false},      {"https://blog.example/a", false},
      {"https://github.com/o/r", true},        {"https://www.github.com/o/r", true},
      {"https://gist.github.com/o/1", true},   {"https://xgithub.com/o/r", false},
      {"https://mail.google.com/x", false},    {"https://docs.google.com/d/1", true},
  };
  for (const auto& c : cases) {
    auto url = net::parse_url(c.address);
    // The parsed address is dereferenced next, so a failed parse must end the test here.
    ASSERT_TRUE(url) << c.address;
    EXPECT_EQ(import::link_without_reading(*url), c.without_reading) << c.address;
  }
}

TEST(ImportProbe, LinkHosts) {
  struct Case {
    const char* host;
    bool link;
  };
  // A name matches when it equals a listed host or ends in a dot followed by one. That accepts
  // ".youtube.com" and rejects "xyoutube.com". Letter case counts, so callers have to pass the
  // host in lower case.
  const Case cases[] = {
      {"youtube.com", true},      {"www.youtube.com", true},     {"www.www.youtube.com", true},
      {"m.youtube.com", true},    {"xyoutube.com", false},       {"youtube.com.evil.example", false},
      {"YouTube.com", false},     {"apps.apple.com", true},      {"apple.com", false},
      {"www.apps.apple.com", true}, {"a.b.apps.apple.com", true}, {"google.com", false},
      {"", false},                {".youtube.com", true},
  };
  for (const auto& c : cases) EXPECT_EQ(import::is_link_host(c.host), c.link) << c.host;
}
