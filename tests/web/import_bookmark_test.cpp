// The saved-page writer: identity by address, revival, forced copies, kind
// changes, the preview and icon pictures and the page record's merge.
#include <gtest/gtest.h>

#include <string>

#include "picture_fixtures.hpp"
#include "testkit.hpp"
#include "web/import_bookmark.hpp"

namespace fs = std::filesystem;

namespace {

// Encodes a picture of one colour in memory, so the tests need no picture files.
std::string png(int w, int h) {
  void* buf = nullptr;
  size_t len = 0;
  fixtures::solid(w, h, {200, 40, 40}).write_to_buffer(".png", &buf, &len);
  // The encoder hands over a buffer that the caller owns. The bytes are copied with their length,
  // since PNG data contains zero bytes, and only then is the buffer freed with GLib's own
  // function.
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// Each test gets its own vault, so the items and files of one test cannot affect another.
class StoreBookmark : public ::testing::Test {
 protected:
  void SetUp() override { thumbs::init_vips(); }
  testkit::TestVault v;

  // A failed save is recorded with its error text and returns an empty Ingested, so the helper can
  // be used as a plain value.
  Ingested save(import::PageSave s) {
    auto got = import::store_bookmark(v.db, v.root, s);
    EXPECT_TRUE(got) << (got ? "" : got.error());
    return got.value_or(Ingested{});
  }
};

}  // namespace

// The steps build on one row: create, save again, retitle, trash, revive and finally copy. Their
// order matters, since each expects the state left by the one before.
TEST_F(StoreBookmark, OneAddressIsOneItemUntilACopyIsForced) {
  const std::string url = "https://www.example.com/a";
  // The white space around the address must be gone before it is hashed and stored; otherwise the
  // next save, with the bare address, would make a second item.
  auto first = save({.address = "  " + url + "\n", .kind = "bookmark", .title = "First", .link_status = 200});
  EXPECT_TRUE(first.created);
  EXPECT_EQ(v.column(first.id, "hash"), import::web_digest(url));
  EXPECT_EQ(v.column(first.id, "name"), "example.com");
  EXPECT_EQ(v.column(first.id, "source_url"), url);
  // Setting the time to 5 makes the refresh visible even when both saves fall within the same
  // second.
  v.exec("UPDATE assets SET fetched_at = 5, link_status = 0 WHERE id = " + std::to_string(first.id));

  auto again = save({.address = url, .kind = "bookmark", .link_status = 404});
  EXPECT_EQ(again.id, first.id);
  EXPECT_FALSE(again.created);
  EXPECT_GT(std::stoll(v.column(first.id, "fetched_at")), 5);
  EXPECT_EQ(v.column(first.id, "link_status"), "404");
  EXPECT_EQ(v.column(first.id, "title"), "First");  // no new title: the stored one stays

  save({.address = url, .kind = "bookmark", .title = "Second"});
  EXPECT_EQ(v.column(first.id, "title"), "Second");

  v.exec("UPDATE assets SET deleted_at = 1 WHERE id = " + std::to_string(first.id));
  auto revived = save({.address = url, .kind = "bookmark"});
  EXPECT_EQ(revived.id, first.id);
  // A revived item keeps its id but is reported as created, unlike a repeated save of a live one.
  EXPECT_TRUE(revived.created);
  EXPECT_EQ(v.column(first.id, "deleted_at"), "NULL");

  // The forced copy keeps the address but needs a different hash, because the first item already
  // holds the digest of that address.
  auto copy = save({.address = url, .kind = "bookmark", .identity_by_address = false});
  EXPECT_NE(copy.id, first.id);
  EXPECT_TRUE(copy.created);
  EXPECT_EQ(v.column(copy.id, "source_url"), url);
  EXPECT_NE(v.column(copy.id, "hash"), import::web_digest(url));
}

TEST_F(StoreBookmark, BookmarksBecomeArticlesButNeverTheReverse) {
  const std::string text = "Some words of the article body, enough to count.";
  auto b = save({.address = "https://a.example/x", .kind = "bookmark"});
  // The upgrade happens in the same row, so the id taken from the bookmark is still the one to
  // read.
  save({.address = "https://a.example/x", .kind = "article", .article = text});
  EXPECT_EQ(v.column(b.id, "kind"), "article");
  EXPECT_EQ(v.column(b.id, "content"), text);

  // A later bookmark save carries no article text and must neither lower the kind nor clear the
  // stored words.
  save({.address = "https://a.example/x", .kind = "bookmark"});
  EXPECT_EQ(v.column(b.id, "kind"), "article");
  EXPECT_EQ(v.column(b.id, "content"), text);
}

TEST_F(StoreBookmark, PreviewSizesAndLabels) {
  auto none = save({.address = "not an address", .kind = "bookmark", .preview = "not a picture"});
  EXPECT_EQ(v.column(none.id, "path"), "");
  EXPECT_EQ(v.column(none.id, "width"), "1200");
  EXPECT_EQ(v.column(none.id, "height"), "757");
  EXPECT_NEAR(std::stod(v.column(none.id, "ratio")), 1200.0 / 757.0, 1e-12);  // read back as text
  EXPECT_EQ(v.column(none.id, "name"), "not an address");
  EXPECT_EQ(v.column(none.id, "palette"), "NULL");
  EXPECT_EQ(v.column(none.id, "thumb_status"), "done");

  auto pic = save({.address = "https://www.www.pics.example/p", .kind = "bookmark", .preview = png(300, 200)});
  const std::string hash = v.column(pic.id, "hash");
  EXPECT_EQ(v.column(pic.id, "path"), "originals/" + hash.substr(0, 2) + "/" + hash + ".png");
  EXPECT_EQ(v.column(pic.id, "width"), "300");
  EXPECT_EQ(v.column(pic.id, "height"), "200");
  EXPECT_NE(v.column(pic.id, "palette"), "NULL");
  EXPECT_TRUE(fs::exists(thumbs::thumb_path(v.root / "thumbs", hash, "grid")));
  EXPECT_EQ(v.column(pic.id, "name"), "pics.example");

  // A later save whose picture fails keeps the stored one.
  save({.address = "https://www.www.pics.example/p", .kind = "bookmark", .preview = "broken"});
  EXPECT_EQ(v.column(pic.id, "width"), "300");
}

TEST_F(StoreBookmark, IconsFitIn128) {
  struct Case {
    int w, h, want_w, want_h;
  } cases[] = {{64, 64, 64, 64}, {512, 256, 128, 64}, {100, 400, 32, 128}};
  // The longer side is brought down to 128 and the shape kept: 512 by 256 is scaled by a quarter
  // to 128 by 64, and 100 by 400 by 0.32 to 32 by 128. A 64 by 64 icon is not enlarged.
  for (const auto& c : cases) {
    // The size in the address makes each case an item of its own, with its own hash and icon file.
    const std::string url = "https://icons.example/" + std::to_string(c.w) + "x" + std::to_string(c.h);
    auto got = save({.address = url, .kind = "bookmark", .icon = png(c.w, c.h)});
    auto icon = fixtures::open(v.root / "favicons" / (v.column(got.id, "hash") + ".png"));
    EXPECT_EQ(icon.width(), c.want_w) << url;
    EXPECT_EQ(icon.height(), c.want_h) << url;
  }
  auto bad = save({.address = "https://icons.example/bad", .kind = "bookmark", .icon = "nope"});
  EXPECT_FALSE(fs::exists(v.root / "favicons" / (v.column(bad.id, "hash") + ".png")));
}

// The merge works field by field: a field the new record leaves empty keeps its stored value, and
// one it fills is replaced.
TEST_F(StoreBookmark, StoredPageFactsSurviveANewRecordWithoutThem) {
  bookmark::PageMeta old;
  old.canonical = "https://c.example/canonical";
  old.section = "Old";
  auto got = save({.address = "https://c.example/a", .kind = "bookmark", .page = old});
  bookmark::PageMeta fresh;
  fresh.section = "New";
  save({.address = "https://c.example/a", .kind = "bookmark", .page = fresh});
  auto stored = bookmark::PageMeta::from_json_text(v.column(got.id, "page_meta"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->canonical, "https://c.example/canonical");
  EXPECT_EQ(stored->section, "New");

  // An article's words are measured into the record.
  auto art = save({.address = "https://c.example/b", .kind = "article", .article = "one two three"});
  auto measured = bookmark::PageMeta::from_json_text(v.column(art.id, "page_meta"));
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->words, 3);
}
