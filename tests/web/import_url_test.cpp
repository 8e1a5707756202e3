// The web address commands against a loopback server: which road a body takes,
// the events in order, the failure texts, and the refetch's text rule.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture_server.hpp"
#include "picture_fixtures.hpp"
#include "testkit.hpp"
#include "web/import_bookmark.hpp"
#include "web/import_url.hpp"
#include "web/net_policy.hpp"

namespace fs = std::filesystem;

namespace {

// These tests run the import commands on a temporary vault, with pages and pictures served from
// loopback. A command fetches the address, takes the picture, bookmark or article road and stores
// a row, which the tests then read back by column. Progress events collect in the app until
// events() returns and clears them, so each comparison covers the commands run since the last
// call. Failures are checked by their exact text and by the vault staying empty.
std::string png(int w, int h) {
  void* buf = nullptr;
  size_t len = 0;
  fixtures::solid(w, h, {10, 160, 60}).write_to_buffer(".png", &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  // The buffer was allocated by libvips through GLib and belongs to the caller, so it is copied
  // first and then released with g_free.
  g_free(buf);
  return out;
}

std::string words(size_t n, const std::string& word) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? " " : "") + word;
  return out;
}

// The word count decides whether the page can be read as an article: 39 words are too few below,
// 120 are enough. The default word and "ipsum" have equal length, so equal counts also mean equal
// text lengths.
std::string article_page(size_t n, const std::string& word = "lorem") {
  return "<!doctype html><html><head><title>A test page</title></head><body><article><p>" + words(n, word) +
         "</p></article></body></html>";
}

class ImportUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    // libvips has to be running before png() draws its first picture.
    thumbs::init_vips();
    net::policy::allow_loopback_for_tests(true);
  }
  // GoogleTest builds a new fixture for each test, so vault and server start empty.
  testkit::TestVault v;
  fixture::Server server;

  // The events so far as "name:payload" texts, then forgotten.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : v.app.events()) {
      // Text payloads are taken bare and others as JSON; dumping a text would add quotes to the
      // expected values.
      out.push_back(e.event + ":" + (e.payload.is_string() ? e.payload.get<std::string>() : e.payload.dump()));
    }
    v.app.clear();
    return out;
  }
  // The condition is pasted into the SQL as it stands, so "1" counts every row.
  std::string count(const std::string& where) {
    auto c = v.db->lock();
    auto st = c->prepare("SELECT COUNT(*) FROM assets WHERE " + where);
    auto row = st->step();
    return std::to_string(st->column_int64(0));
  }
};

const std::string kProgress = R"(import-progress:{"done":1,"total":1})";

}  // namespace

TEST_F(ImportUrl, FiftyMebibytesIsAPictureOneByteMoreAPage) {
  std::string exact = png(16, 16);
  exact.resize(import::kPictureBodyLimit, '\0');  // trailing bytes after the picture's end
  std::string over = exact + "x";
  server.answer("/exact.png", {.headers = {{"Content-Type", "image/png"}}, .body = exact});
  server.answer("/over.png", {.headers = {{"Content-Type", "image/png"}}, .body = over});

  // The last argument says whether pages may be saved. With it off, a body of exactly the limit
  // still imports, because it counts as a picture.
  auto pic = import::import_url(v.app, v.state, server.url("/exact.png"), false);
  ASSERT_TRUE(pic) << pic.error();
  EXPECT_EQ(v.column(pic->id, "kind"), "NULL");
  EXPECT_EQ(events(), (std::vector<std::string>{"paste-stage:Opening link…", "paste-stage:Generating thumbnail…",
                                                kProgress}));

  auto refused = import::import_url(v.app, v.state, server.url("/over.png"), false);
  ASSERT_FALSE(refused);
  // One byte more sends the body down the page road although it is served as image/png, and that
  // road is closed here.
  EXPECT_EQ(refused.error(), import::kPagesOff);
  // Drops the events of the refused import so that the next comparison sees the page's own.
  events();

  auto page = import::import_url(v.app, v.state, " " + server.url("/over.png") + " ", true);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(v.column(page->id, "kind"), "bookmark");
  // The address was passed with a space on each side and is stored without them.
  EXPECT_EQ(v.column(page->id, "source_url"), server.url("/over.png"));
  EXPECT_EQ(events(), (std::vector<std::string>{"paste-stage:Opening link…", "paste-stage:Fetching page…", kProgress}));
}

TEST_F(ImportUrl, FailuresStoreNothing) {
  server.answer("/missing", {.status = 404, .body = "no"});
  server.page("/bm.txt", "BMthis is plain text that starts like a bitmap", "text/plain");
  server.page("/short", article_page(39));
  // 50 × 1024 × 1024 is 52,428,800, so this body is one byte over.
  server.answer("/huge.png", {.headers = {{"Content-Type", "image/png"}}, .body = std::string(52'428'801, 'x')});
  // Each import is wrapped in a lambda so that it runs inside the loop. The same missing address
  // appears twice because the two commands word the failure differently.
  struct Case {
    std::function<std::expected<Ingested, std::string>()> run;
    std::string error;
  } cases[] = {
      {[&] { return import::import_url(v.app, v.state, server.url("/missing"), true); }, "Fetch failed: HTTP 404"},
      {[&] { return import::import_url_as(v.app, v.state, server.url("/short"), "article"); },
       "Nothing readable on this page."},
      {[&] { return importcmd::import_image_url(v.app, v.state, server.url("/huge.png")); },
       "Image too large (> 50 MB)"},
      {[&] { return importcmd::import_image_url(v.app, v.state, server.url("/missing")); },
       "Download failed: HTTP 404"},
  };
  for (const auto& c : cases) {
    auto got = c.run();
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
  // A text that begins like a bitmap goes to the picture import and gets its refusal.
  auto bm = import::import_url(v.app, v.state, server.url("/bm.txt"), true);
  ASSERT_FALSE(bm);
  EXPECT_NE(bm.error(), import::kPagesOff);
  // Counted after all the failures, so a row left by any one of them would show here.
  EXPECT_EQ(count("1"), "0");
}

TEST_F(ImportUrl, KindsAndArticleSaves) {
  server.page("/story", article_page(120));
  // The kind is compared with its letter case: "Article" is not "article", and the page is saved
  // as a bookmark.
  auto b = import::import_url_as(v.app, v.state, server.url("/story"), "Article");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(v.column(b->id, "kind"), "bookmark");
  EXPECT_EQ(events(), (std::vector<std::string>{"paste-stage:Fetching page…", kProgress}));

  auto a = import::import_url_as(v.app, v.state, server.url("/story"), "article");
  ASSERT_TRUE(a) << a.error();
  // Saving the same address again turns the existing bookmark into an article under its old id
  // instead of adding a row.
  EXPECT_EQ(a->id, b->id);
  EXPECT_FALSE(a->created);
  EXPECT_EQ(v.column(a->id, "kind"), "article");
  EXPECT_EQ(v.column(a->id, "title"), "A test page");
  EXPECT_EQ(v.column(a->id, "content_media"), "{}");  // the media step ran before the answer
  EXPECT_EQ(events(), (std::vector<std::string>{"paste-stage:Reading the article…", kProgress}));
}

TEST_F(ImportUrl, RefetchKeepsTheLongerStoredText) {
  struct Case {
    size_t fresh;
    // Both cases start from 1000 stored words. A fresh text of 599 words leaves "lorem" in place,
    // and one of 600 replaces it with "ipsum".
    std::string first_word;
  } cases[] = {{599, "lorem"}, {600, "ipsum"}};
  for (const auto& c : cases) {
    const std::string path = "/article" + std::to_string(c.fresh);
    server.page(path, article_page(c.fresh, "ipsum"));
    // Stores the long text directly, without a fetch, so that the refetch is the first to read the
    // served page.
    auto saved = import::store_bookmark(v.db, v.root,
                                        {.address = server.url(path), .kind = "article", .article = words(1000, "lorem")});
    ASSERT_TRUE(saved);
    auto id = importcmd::refetch_bookmark(v.state, saved->id);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, saved->id);
    EXPECT_TRUE(v.column(saved->id, "content").starts_with(c.first_word)) << c.fresh;
    // The link status is updated even when the fresh text is turned down.
    EXPECT_EQ(v.column(saved->id, "link_status"), "200");
  }

  v.exec("INSERT INTO assets (id, hash, path, name, format, width, height, ratio, kind, source_url) "
         "VALUES (500, '00000000000000aa', 'x', 'x', 'png', 1, 1, 1.0, 'image', 'https://p.example/a.png')");
  auto picture = importcmd::refetch_bookmark(v.state, 500);
  ASSERT_FALSE(picture);
  // A picture row is treated like a missing one, even though it exists and has a source address.
  EXPECT_EQ(picture.error(), "Query returned no rows");
  v.exec("UPDATE assets SET source_url = NULL WHERE kind = 'article'");
  // Id 1 is the article saved by the loop's first round, the first row of a new vault.
  auto no_url = importcmd::refetch_bookmark(v.state, 1);
  ASSERT_FALSE(no_url);
  EXPECT_EQ(no_url.error(), "No source URL");
}
