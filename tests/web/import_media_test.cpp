// Article pictures and post videos on a loopback server: which addresses are
// fetched, what is kept, and the clip video's extension and failure texts.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "fixture_server.hpp"
#include "picture_fixtures.hpp"
#include "testkit.hpp"
#include "web/import_bookmark.hpp"
#include "web/import_media.hpp"
#include "web/net_policy.hpp"

namespace fs = std::filesystem;

namespace {

// Gives the loopback server real picture bytes to send. They are copied out before the encoder's
// buffer is freed.
std::string png(int w, int h) {
  void* buf = nullptr;
  size_t len = 0;
  fixtures::solid(w, h, {20, 90, 200}).write_to_buffer(".png", &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// The vault and the server are members, so both are ready before SetUp runs. That order is needed
// because SetUp points the post service at the server's address.
class ArticleMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    thumbs::init_vips();
    net::policy::allow_loopback_for_tests(true);
    import::set_x_service(server.url(""));
  }
  testkit::TestVault v;
  fixture::Server server;

  // Stores an article straight from its Markdown and returns its id, or 0 if the save failed.
  int64_t article(const std::string& url, const std::string& md) {
    auto got = import::store_bookmark(v.db, v.root, {.address = url, .kind = "article", .article = md});
    EXPECT_TRUE(got);
    return got ? got->id : 0;
  }
  // Parses the stored map from picture address to local path. It needs an item whose media step
  // has run, since the column's text must be JSON.
  nlohmann::json media(int64_t id) { return nlohmann::json::parse(v.column(id, "content_media")); }
};

}  // namespace

// Only an address behind an exclamation mark counts. A picture wrapped in a link yields the inner
// address and not the link's target, a repeated picture is listed once, and ordinary parentheses
// are ignored.
TEST(ArticlePictureUrls, ImagesNotLinks) {
  struct Case {
    const char* md;
    std::vector<std::string> want;
  } cases[] = {
      {"![a](http://x/1.png) and [link](http://x/page)", {"http://x/1.png"}},
      {"![](https://x/e.png)", {"https://x/e.png"}},
      {"[![inner](http://x/i.png)](http://x/target)", {"http://x/i.png"}},
      {"![a](http://x/1.png) ![b](http://x/1.png)", {"http://x/1.png"}},
      {"text (aside) [plain](http://x/p) ![c](http://x/c.png)", {"http://x/c.png"}},
      {"no pictures here", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(import::article_picture_urls(c.md), c.want) << c.md;
}

// The article holds 25 different pictures, one repeat and one page link. The limit of 20 applies
// to addresses, not to successes, so p0 to p19 are tried and the two failures are not made up for
// by p20.
TEST_F(ArticleMedia, KeepsTwentyOnceEachAndSkipsFailures) {
  const std::string pic = png(8, 8);
  std::string md = "# Title\n\n[a page](" + server.url("/page") + ")\n\n";
  for (int i = 0; i < 25; ++i) {
    const std::string path = "/p" + std::to_string(i) + ".png";
    if (i == 3) {
      server.answer(path, {.status = 404, .body = "gone"});
    } else if (i == 4) {
      // One byte more than 25 MiB, since 25 × 1024 × 1024 is 26,214,400.
      server.answer(path, {.headers = {{"Content-Type", "image/png"}}, .body = std::string(26'214'401, 'x')});
    } else {
      server.answer(path, {.headers = {{"Content-Type", "image/png"}}, .body = pic});
    }
    md += "![p](" + server.url(path) + ")\n";
  }
  md += "![again](" + server.url("/p0.png") + ")\n";
  const std::string page = "https://news.example/story";
  const int64_t id = article(page, md);
  import::localize_article_media(v.db, v.root, id);

  auto map = media(id);
  EXPECT_EQ(map.size(), 18u);  // 20 kept addresses, less the 404 and the oversized one
  EXPECT_FALSE(map.contains(server.url("/p3.png")));
  EXPECT_FALSE(map.contains(server.url("/p4.png")));
  EXPECT_FALSE(map.contains(server.url("/p20.png")));
  const std::string rel = map[server.url("/p0.png")];
  // The file name is the digest of the picture's own address, not of the article's, which lets
  // different articles arrive at the same path.
  EXPECT_EQ(rel, "originals/" + import::web_digest(server.url("/p0.png")).substr(0, 2) + "/" +
                     import::web_digest(server.url("/p0.png")) + ".png");
  EXPECT_TRUE(fs::exists(v.root / rel));
  EXPECT_EQ(server.hits("/p0.png"), 1u);
  EXPECT_EQ(server.hits("/page"), 0u);
  EXPECT_EQ(server.hits("/p20.png"), 0u);
  // The requests carry the article's address as their referrer, not the server's own.
  for (const auto& r : server.log()) EXPECT_EQ(r.header("Referer"), page) << r.target;

  // Done once: a second run, and a second article with the same picture, fetch nothing new.
  import::localize_article_media(v.db, v.root, id);
  const int64_t other = article("https://blog.example/post", "![same](" + server.url("/p0.png") + ")");
  import::localize_article_media(v.db, v.root, other);
  // Two requests in all, one for each article. Both maps end up with the same path.
  EXPECT_EQ(server.hits("/p0.png"), 2u);
  EXPECT_EQ(media(other)[server.url("/p0.png")], rel);
}

// The empty map is stored as "{}" instead of NULL, and that marks the article as done. Without the
// mark, articles with no pictures would be scanned again on each run.
TEST_F(ArticleMedia, NoPictureGivesAnEmptyMapNeverRescanned) {
  const int64_t id = article("https://plain.example/a", "Just words.");
  import::localize_article_media(v.db, v.root, id);
  EXPECT_EQ(v.column(id, "content_media"), "{}");
  // The content is changed behind the importer's back, so a second scan would show up as a request
  // for the new picture.
  v.exec("UPDATE assets SET content = '![x](" + server.url("/late.png") + ")' WHERE id = " + std::to_string(id));
  import::localize_article_media(v.db, v.root, id);
  EXPECT_EQ(server.hits("/late.png"), 0u);
}

TEST_F(ArticleMedia, PostVideoThroughTheService) {
  // The id is the run of digits after a status segment, with the query cut off. In the second
  // address "abc" is no number, so the search moves on and finds 9.
  EXPECT_EQ(import::x_status_id("https://x.com/studio/status/12345?s=20"), "12345");
  EXPECT_EQ(import::x_status_id("https://x.com/status/abc/status/9"), "9");
  EXPECT_EQ(import::x_status_id("https://x.com/studio/statuses"), std::nullopt);

  // The service answers with JSON that holds the video's address, and that address is fetched in a
  // second request.
  server.page("/status/777", R"({"tweet":{"media":{"videos":[{"url":")" + server.url("/v.mp4") + R"("}]}}})",
              "application/json");
  server.answer("/v.mp4", {.headers = {{"Content-Type", "video/mp4"}}, .body = "MP4BYTES"});
  const int64_t id = article("https://x.com/studio/status/777", "![video](https://x/poster.jpg)");
  import::attach_x_video(v.db, v.root, id, "https://x.com/studio/status/777");
  // The video is filed under the item's own hash, so it can be found from the item without knowing
  // where it came from.
  const std::string hash = v.column(id, "hash");
  const std::string rel = "originals/" + hash.substr(0, 2) + "/" + hash + ".mp4";
  EXPECT_EQ(v.column(id, "video_path"), rel);
  EXPECT_EQ(testkit::read(v.root / rel), "MP4BYTES");

  // A post without video, or an address that is no post, leaves the item alone.
  server.page("/status/778", R"({"tweet":{}})", "application/json");
  const int64_t quiet = article("https://x.com/studio/status/778", "x");
  import::attach_x_video(v.db, v.root, quiet, "https://x.com/studio/status/778");
  EXPECT_EQ(v.column(quiet, "video_path"), "NULL");
}

// An extension in the address comes first and is lowered, so clip.MOV gives mov although its type
// says mp4. Without one the type decides, and a plain byte stream becomes mp4. A web page or an
// empty body counts as no video.
TEST_F(ArticleMedia, ClipVideos) {
  server.answer("/clip.MOV", {.headers = {{"Content-Type", "video/mp4"}}, .body = "a"});
  server.answer("/qt", {.headers = {{"Content-Type", "video/quicktime"}}, .body = "b"});
  server.answer("/bin", {.headers = {{"Content-Type", "application/octet-stream"}}, .body = "c"});
  server.answer("/html", {.headers = {{"Content-Type", "text/html"}}, .body = "<p>"});
  server.answer("/refused", {.status = 403, .body = "no"});
  server.answer("/empty", {.headers = {{"Content-Type", "video/mp4"}}, .body = ""});
  // One byte more than 100 MiB, which is 104,857,600.
  server.answer("/huge", {.headers = {{"Content-Type", "video/mp4"}}, .body = std::string(104'857'601, 'v')});
  struct Case {
    std::optional<std::string> video;
    // Holds the expected extension when ok is true and the expected error text otherwise.
    std::string ext_or_error;
    bool ok;
  } cases[] = {
      {server.url("/clip.MOV"), "mov", true},
      {server.url("/qt"), "mov", true},
      {server.url("/bin"), "mp4", true},
      {server.url("/html"), "No video to save", false},
      {server.url("/refused"), "This site refused the download (403)", false},
      {server.url("/empty"), "No video to save", false},
      {server.url("/huge"), "This video is over 100 MB", false},
      {"ftp://x/v.mp4", "No video to save", false},
      {std::nullopt, "No video to save", false},  // the page is no post
  };
  for (const auto& c : cases) {
    auto got = import::fetch_video_for_clip(c.video, "https://page.example/a");
    // This must stop the test on a mismatch, because the next line reads either the value or the
    // error according to the expected outcome.
    ASSERT_EQ(bool(got), c.ok) << c.video.value_or("none") << ": " << (got ? got->second : got.error());
    EXPECT_EQ(c.ok ? got->second : got.error(), c.ext_or_error) << c.video.value_or("none");
  }
  EXPECT_EQ(server.log().front().header("Referer"), "https://page.example/a");
}
