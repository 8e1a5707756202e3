// The WebDAV client's pure parts: building it from an address and a pin,
// addresses of paths, version texts, hidden upload names and listing parsing.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "sync/plan.hpp"
#include "sync/trust.hpp"
#include "sync/webdav.hpp"

using namespace vault_sync;

TEST(SyncWebDavAddress, BuiltFromTheUsersAddress) {
  struct Case {
    const char* address;
    const char* base;       // empty: refused
    const char* base_path;  // or the start of the error
  };
  const std::vector<Case> cases = {
      {"  https://dav.example/remote.php/files  ", "https://dav.example/remote.php/files/", "/remote.php/files/"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/", "/"},
      {"HTTPS://Dav.Example", "https://dav.example/", "/"},
      {"http://h/my%20vault/", "http://h/my%20vault/", "/my vault/"},
      {"http://h/my vault", "http://h/my%20vault/", "/my vault/"},
      {"ftp://h/", "", "the address must start with http:// or https://"},
      {"file:///etc/", "", "the address must start with http:// or https://"},
      {"dav.example/folder", "", "invalid address: "},
      {"", "", "invalid address: "},
      {"https://user:secret@dav.example/", "", "invalid address: "},
      {"https://user@dav.example/", "", "invalid address: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto dav = WebDav::pinned(c.address, "u", "p", std::nullopt);
    if (*c.base == '\0') {
      ASSERT_FALSE(dav);
      EXPECT_TRUE(dav.error().starts_with(c.base_path)) << dav.error();
      EXPECT_EQ(dav.error().find("secret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(dav) << dav.error();
    EXPECT_EQ(dav->base(), c.base);
    EXPECT_EQ(dav->base_path(), c.base_path);
    EXPECT_FALSE(dav->presented());
  }
}

TEST(SyncWebDavAddress, PathsArePercentEncodedBelowTheBase) {
  auto dav = WebDav::pinned(" http://h:1/dav/vault ", "u", "p", std::nullopt);
  ASSERT_TRUE(dav);
  EXPECT_EQ(dav->url(""), "http://h:1/dav/vault/");
  EXPECT_EQ(dav->url("thumbs/a b#1.jpg"), "http://h:1/dav/vault/thumbs/a%20b%231.jpg");
  EXPECT_EQ(dav->url("a-b.c_d~e/%?&+=:@"), "http://h:1/dav/vault/a-b.c_d~e/%25%3F%26%2B%3D%3A%40");
  EXPECT_EQ(dav->url("caf\xc3\xa9/\x01\x7f"), "http://h:1/dav/vault/caf%C3%A9/%01%7F");
}

TEST(SyncTrust, PinTexts) {
  const std::string plain = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  auto want = trust::parse(plain);
  ASSERT_TRUE(want);
  EXPECT_EQ((*want)[0], 0x01);
  EXPECT_EQ((*want)[31], 0xef);
  std::string colons;
  for (size_t i = 0; i < plain.size(); i += 2) colons += (i ? ":" : "") + plain.substr(i, 2);
  std::string upper = plain;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& same : {colons, upper, " " + upper.substr(0, 32) + " " + upper.substr(32) + "\n"})
    EXPECT_EQ(trust::parse(same), want) << same;
  for (const std::string& bad : {plain.substr(0, 62), plain + "ab", std::string(), std::string("zz")}) {
    auto r = trust::parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "bad certificate fingerprint");
  }
  // A bad pin fails before any request.
  auto dav = WebDav::pinned("https://h/", "u", "p", plain.substr(0, 62));
  ASSERT_FALSE(dav);
  EXPECT_EQ(dav.error(), "bad certificate fingerprint");
}

TEST(SyncWebDavParse, VersionTexts) {
  using webdav::version;
  EXPECT_EQ(version(R"(W/"abc")", std::nullopt, 3), "abc");
  EXPECT_EQ(version(R"( "x-1" )", "Mon", 3), "x-1");
  EXPECT_EQ(version(R"(W/W/""q"")", std::nullopt, 3), "q");
  EXPECT_EQ(version(std::nullopt, " Thu, 01 Jan 2026 00:00:00 GMT ", 12), "Thu, 01 Jan 2026 00:00:00 GMT|12");
  EXPECT_EQ(version(R"("")", "Mon", 4), "Mon|4");
  EXPECT_EQ(version(std::nullopt, std::nullopt, 0), "|0");
}

TEST(SyncWebDavParse, HiddenUploadNames) {
  const std::regex nested(R"(thumbs/sub/\.a b\.jpg\.[0-9a-f]{12}\.tmp)");
  const std::string one = webdav::tmp_name("thumbs/sub/a b.jpg");
  EXPECT_TRUE(std::regex_match(one, nested)) << one;
  EXPECT_NE(webdav::tmp_name("thumbs/sub/a b.jpg"), one);
  EXPECT_TRUE(std::regex_match(webdav::tmp_name("vault.json"), std::regex(R"(\.vault\.json\.[0-9a-f]{12}\.tmp)")));
  EXPECT_TRUE(plan::ignored(one));
}

namespace {
std::string multistatus(const std::string& responses) {
  return R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)" + responses + "</D:multistatus>";
}
std::string response(const std::string& href, const std::string& props, const std::string& status = "HTTP/1.1 200 OK") {
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + props + "</D:prop><D:status>" + status +
         "</D:status></D:propstat></D:response>";
}
}  // namespace

TEST(SyncWebDavParse, ListingEntries) {
  const std::string file = R"(<D:resourcetype/><D:getcontentlength>12</D:getcontentlength>)"
                           R"(<D:getetag>"e1"</D:getetag>)";
  const std::string folder = "<D:resourcetype><D:collection/></D:resourcetype>";
  // Absolute paths and full addresses give the same entries.
  for (const std::string& host : {std::string(), std::string("https://dav.example:8443")}) {
    SCOPED_TRACE(host);
    auto entries = webdav::parse_multistatus(
        multistatus(response(host + "/dav/vault/", folder) + response(host + "/dav/vault/thumbs/", folder) +
                    response(host + "/dav/vault/thumbs/a%20b%231.jpg", file) +
                    response(host + "/elsewhere/x%C3%A9.jpg", file)),
        "/dav/vault/");
    ASSERT_TRUE(entries) << entries.error().display();
    const std::vector<Entry> want = {{"", "|0", 0, true},
                                     {"thumbs", "|0", 0, true},
                                     {"thumbs/a b#1.jpg", "e1", 12, false},
                                     {"elsewhere/x\xc3\xa9.jpg", "e1", 12, false}};
    EXPECT_EQ(*entries, want);
  }
}

TEST(SyncWebDavParse, PropstatsNamespacesAndOddValues) {
  // The 404 propstat (properties the server lacks) is skipped; one without a
  // status is used; any prefix and namespace match by local name.
  const std::string two_propstats =
      R"(<x:response xmlns:x="urn:other"><x:href>/a.jpg</x:href>)"
      R"(<x:propstat><x:prop><x:getetag>"bad"</x:getetag><x:getcontentlength>1</x:getcontentlength></x:prop>)"
      R"(<x:status>HTTP/1.1 404 Not Found</x:status></x:propstat>)"
      R"(<x:propstat><x:prop><x:getlastmodified>Mon</x:getlastmodified><x:getcontentlength> +7 </x:getcontentlength>)"
      R"(<x:resourcetype/></x:prop><x:status>HTTP/1.1 200 OK</x:status></x:propstat></x:response>)";
  const std::string no_status =
      R"(<response><href>/b.jpg</href><propstat><prop><getcontentlength>18446744073709551616</getcontentlength>)"
      R"(<getetag>W/"w"</getetag></prop></propstat></response>)";
  const std::string no_href = R"(<D:response><D:propstat><D:prop/></D:propstat></D:response>)";
  const std::string empty_href = R"(<D:response><D:href></D:href></D:response>)";
  const std::string bad_length =
      response("/c.jpg", "<D:getcontentlength>12a</D:getcontentlength><D:getlastmodified>T</D:getlastmodified>");
  auto entries = webdav::parse_multistatus(
      multistatus(two_propstats + no_status + no_href + empty_href + bad_length), "/");
  ASSERT_TRUE(entries);
  const std::vector<Entry> want = {{"a.jpg", "Mon|7", 7, false}, {"b.jpg", "w", 0, false}, {"c.jpg", "T|0", 0, false}};
  EXPECT_EQ(*entries, want);

  auto broken = webdav::parse_multistatus("<D:multistatus><D:response>", "/");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, StoreError::Kind::Other);
  EXPECT_TRUE(broken.error().text.starts_with("bad PROPFIND reply: ")) << broken.error().text;
}
