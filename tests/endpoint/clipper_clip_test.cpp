// Browser clips through `clipper::clip` against pages, pictures and a video
// served on loopback: the four roads, the add-on switches, the picture's
// Base64, the article text choice and the video's name and temporary file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/addons.hpp"
#include "base/base64.hpp"
#include "base/util.hpp"
#include "endpoint/clipper.hpp"
#include "fixture_server.hpp"
#include "picture_fixtures.hpp"
#include "testkit.hpp"
#include "web/net_policy.hpp"
#include "web/readability.hpp"

namespace fs = std::filesystem;

namespace {

// The saver hands back a buffer that GLib allocated. Its bytes are copied into the string first,
// and the buffer is then released with g_free, as memory from that allocator must be.
std::string png(int w, int h) {
  void* buf = nullptr;
  size_t len = 0;
  fixtures::solid(w, h, {30, 160, 90}).write_to_buffer(".png", &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// Numbers the words so that a test can look for one of them: words(3) gives "word0 word1 word2".
// The space goes before a word and is left out for the first, so the text has no outer spaces, and
// an n of 0 gives an empty string.
std::string words(size_t n, const std::string& word = "word") {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? " " : "") + word + std::to_string(i);
  return out;
}

// A page whose article is one paragraph of `n` words.
std::string article_page(size_t n) {
  return "<html><head><title>Essay</title></head><body><article><p>" + words(n, "reader") +
         "</p></article></body></html>";
}

class Clips : public ::testing::Test {
 protected:
  // The pages and files of these tests come from a loopback server, so the network policy must
  // allow loopback before a clip can fetch them. The add-on switches are global state and are put
  // on here so that a test starts from a known setting.
  void SetUp() override {
    thumbs::init_vips();
    net::policy::allow_loopback_for_tests(true);
    addons::LINKS = true;
    addons::ARTICLES = true;
  }
  // Runs even when an ASSERT has ended the test early, so a switch that a test turned off does not
  // reach the next one.
  void TearDown() override {
    addons::LINKS = true;
    addons::ARTICLES = true;
  }

  // Takes the JSON through decode_clip and then clip, the two steps between a request body and its
  // answer. A body that does not decode records a failure and leaves the response as constructed,
  // so the empty result is not dereferenced.
  httplib::Response send(const std::string& json) {
    httplib::Response res;
    auto c = clipper::decode_clip(json);
    EXPECT_TRUE(c) << json;
    if (c) clipper::clip(*c, res, ctx);
    return res;
  }
  // The highest id stands for the newest item, which holds while tests add items and delete none.
  // The lock lives to the end of the function, so the value is read while the connection is still
  // held.
  int64_t last_id() {
    auto c = v.db->lock();
    auto st = c->prepare("SELECT max(id) FROM assets");
    auto row = st->step();
    return row && *row ? st->column_int64(0) : 0;
  }

  testkit::TestVault v;
  // Built from members of v, so it has to be declared after v: members are initialised in the
  // order of their declaration.
  clipper::Context ctx{v.db, v.root, "t", &v.app};
  fixture::Server server;
};

}  // namespace

TEST_F(Clips, PictureFromBase64) {
  const std::string bare = base64::encode(png(40, 30));
  auto res = send(R"({"url":"https://p.example/a","kind":"image","image":"data:image/png;base64,)" + bare +
                  R"(","folder":null})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "ok");
  const int64_t first = last_id();
  EXPECT_EQ(v.column(first, "source_url"), "https://p.example/a");
  // The bare text is the same picture: the same item.
  res = send(R"({"url":"https://p.example/b","kind":"image","image":" )" + bare + R"( "})");
  ASSERT_EQ(res.status, 200) << res.body;
  // The second clip has another page address and spaces around its Base64, yet adds no row: the
  // picture decides which item it is, not the page.
  EXPECT_EQ(last_id(), first);

  std::string unpadded = bare;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // With no padding to strip, the first case below would be the valid picture again, and the loop
  // would wait for an error that never comes.
  ASSERT_NE(unpadded, bare) << "the fixture's Base64 must end in padding";
  // Three images that yield no picture: Base64 without its padding, an empty string, and a data
  // URL with nothing after the comma. They share one answer, a 500 with the same text.
  for (const std::string& image : {unpadded, std::string(), std::string("data:,")}) {
    res = send(R"({"url":"https://p.example/c","kind":"image","image":")" + image + R"("})");
    EXPECT_EQ(res.status, 500) << image;
    EXPECT_EQ(res.body, "No image to save") << image;
  }
  bool progress = false;
  for (const auto& e : v.app.events()) progress |= e.event == "import-progress";
  EXPECT_TRUE(progress);
}

// The clip carries no image of its own. In mode og it reads the page at url and saves the picture
// named by its og:image tag, and a page without that tag gives the same error as an empty image.
TEST_F(Clips, PictureOfThePageInModeOg) {
  server.answer("/pic.png", {.headers = {{"Content-Type", "image/png"}}, .body = png(300, 200)});
  server.page("/with", "<html><head><meta property=\"og:image\" content=\"" + server.url("/pic.png") +
                           "\"><title>T</title></head><body>x</body></html>");
  server.page("/without", "<html><head><title>T</title></head><body>x</body></html>");
  auto res = send(R"({"url":")" + server.url("/with") + R"(","kind":"image","mode":"og"})");
  EXPECT_EQ(res.status, 200) << res.body;
  res = send(R"({"url":")" + server.url("/without") + R"(","kind":"image","mode":"og"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "No image to save");
}

// Links being off refuses the kind bookmark alone: an empty kind and "page" are still saved. Names
// under .invalid never resolve, so the two saved cases also show that a page that cannot be
// fetched does not fail the clip.
TEST_F(Clips, AddOnSwitches) {
  addons::LINKS = false;
  struct Case {
    std::string kind;
    int status;
    std::string body;
  } cases[] = {
      {"bookmark", 409, R"({"error":"Links is turned off in Corvane. Turn it on in Settings, Add-ons."})"},
      {"", 200, "ok"},
      {"page", 200, "ok"},
  };
  for (const auto& c : cases) {
    auto res = send(R"({"url":"https://offline.invalid/)" + c.kind + R"(","kind":")" + c.kind + R"("})");
    EXPECT_EQ(res.status, c.status) << c.kind;
    EXPECT_EQ(res.body, c.body) << c.kind;
  }
  addons::ARTICLES = false;
  // Links is still off here, so the text of this 409 shows that an article is judged by its own
  // switch.
  auto res = send(R"({"url":"https://offline.invalid/a","kind":"article"})");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, R"({"error":"Articles is turned off in Corvane. Turn it on in Settings, Add-ons."})");
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
}

TEST_F(Clips, ArticleTextByWordCount) {
  server.page("/sixty", article_page(60));
  server.page("/fifty-nine", article_page(59));
  const std::string extension = words(100, "ext");
  // The comparison below depends on exact counts, so the text sent by the extension is first shown
  // to be 100 words after cleaning.
  ASSERT_EQ(clipper::word_count(readability::clean_article_markdown(extension, std::string("Essay"))), 100u);
  // Against 100 words from the extension, a page text of 60 words is kept and one of 59 gives way
  // to the extension's text.
  struct Case {
    std::string path;
    size_t reader_words;
    bool reader_kept;
  } cases[] = {{"/sixty", 60, true}, {"/fifty-nine", 59, false}};
  for (const auto& c : cases) {
    auto read = readability::extract(server.url(c.path));
    ASSERT_TRUE(read) << read.error();
    // Makes sure that extraction neither adds nor drops words, for instance by including the
    // title. One word more would turn the 59 case into the 60 case.
    ASSERT_EQ(clipper::word_count(read->markdown), c.reader_words) << read->markdown;
    auto res = send(R"({"url":")" + server.url(c.path) + R"(","kind":"article","title":"Essay","content":")" +
                    extension + R"("})");
    ASSERT_EQ(res.status, 200) << res.body;
    const std::string stored = v.column(last_id(), "content");
    // The two texts share no words, so finding reader0 or ext0 tells which of them was stored.
    EXPECT_EQ(stored.find("reader0") != std::string::npos, c.reader_kept) << c.path << ": " << stored;
    EXPECT_EQ(stored.find("ext0") != std::string::npos, !c.reader_kept) << c.path;
    EXPECT_EQ(v.column(last_id(), "kind"), "article");
  }
}

TEST_F(Clips, BookmarkKeepsTheExtensionsTextTagsAndCollection) {
  server.page("/b", article_page(200));
  v.exec("INSERT INTO folders (id, name, uid) VALUES (4, 'Refs', 'refs-uid')");
  // The page offers 200 words, but a bookmark keeps the three words sent with it. The two tags are
  // equal once trimmed, so they count as one, and the title loses its outer spaces.
  auto res = send(R"({"url":")" + server.url("/b") + R"(","kind":"bookmark","title":" Mine ","content":"my own text",)"
                  R"("tags":["  x ","x"],"folder":4})");
  ASSERT_EQ(res.status, 200) << res.body;
  const int64_t id = last_id();
  EXPECT_EQ(v.column(id, "content"), "my own text");
  EXPECT_EQ(v.column(id, "title"), "Mine");
  EXPECT_EQ(v.column(id, "(SELECT count(*) FROM asset_tags WHERE asset_id = assets.id)"), "1");
  std::string file;
  for (const auto& e : fs::recursive_directory_iterator(v.root))
    if (e.path().extension() == ".corvane") file = testkit::read(e.path());
  EXPECT_NE(file.find("\"x\""), std::string::npos) << file;
  EXPECT_NE(file.find("refs-uid"), std::string::npos) << file;
  // A collection that does not exist is not linked; force_new makes a second item.
  res = send(R"({"url":")" + server.url("/b") + R"(","kind":"bookmark","folder":77,"force_new":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(last_id(), id);
  EXPECT_EQ(v.column(last_id(), "(SELECT count(*) FROM asset_folders WHERE asset_id = assets.id)"), "0");
}

TEST_F(Clips, VideoNamedByItsTitleWithBothSwitchesOff) {
  testkit::TempDir tmp;
  const fs::path mp4 = tmp / "v.mp4";
  // The single quotes keep the path one word for the shell. ffmpeg makes a one-second red video,
  // so no binary file has to be kept with the tests.
  const std::string make = "/usr/bin/ffmpeg -loglevel error -f lavfi -i color=c=red:s=64x48:d=1 -pix_fmt yuv420p '" +
                           mp4.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  server.answer("/v.mp4", {.headers = {{"Content-Type", "video/mp4"}}, .body = testkit::read(mp4)});
  addons::LINKS = false;
  addons::ARTICLES = false;
  const std::string title(200, 't');
  auto res = send(R"({"url":"https://page.example/watch","kind":"video","video_url":")" + server.url("/v.mp4") +
                  R"(","title":")" + title + R"(","tags":["clip"]})");
  ASSERT_EQ(res.status, 200) << res.body;
  const int64_t id = last_id();
  // The title of 200 characters is cut to 120 and the extension is added after the cut, so the
  // name is 124 characters long.
  EXPECT_EQ(v.column(id, "name"), std::string(120, 't') + ".mp4");
  EXPECT_EQ(v.column(id, "source_url"), "https://page.example/watch");
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(util::private_temp_dir())) left += e.path().extension() == ".mp4";
  EXPECT_EQ(left, 0u) << "the temporary video is removed";
  // The same video again: the item is revived as it was, and still tagged.
  res = send(R"({"url":"https://other.example/","kind":"video","video_url":")" + server.url("/v.mp4") +
             R"(","title":"Other","tags":["again"]})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(last_id(), id);
  // The second clip came from another page with another title, but the first address stays. Tags
  // add up instead: "clip" from the first and "again" from the second make 2.
  EXPECT_EQ(v.column(id, "source_url"), "https://page.example/watch");
  EXPECT_EQ(v.column(id, "(SELECT count(*) FROM asset_tags WHERE asset_id = assets.id)"), "2");

  res = send(R"({"url":"https://page.example/","kind":"video","video_url":")" + server.url("/missing.mp4") + R"("})");
  EXPECT_EQ(res.status, 500);
  EXPECT_FALSE(res.body.empty());
}
