// Media type tables, thumbnail names, stored-path checks and the grid excerpt.
#include <gtest/gtest.h>

#include "web/readability.hpp"
#include "media/thumbs.hpp"
#include "base/util.hpp"
#include "media/vector.hpp"
#include "media/video.hpp"

// Video extensions match in any case, so "MOV" and "Mp4" pass, but only as a whole: "mp44" and the
// empty string fail. The raw and native-decode tables compare lower case only, so "CR2" and "SVG"
// are not found and a caller has to lower the extension first.
TEST(MediaTypes, ExtensionTests) {
  for (auto e : {"mp4", "MOV", "Mp4", "mov", "m4v", "mkv", "avi", "webm"}) EXPECT_TRUE(video::is_video_ext(e)) << e;
  for (auto e : {"mpg", "", "mp44", "gif"}) EXPECT_FALSE(video::is_video_ext(e)) << e;
  EXPECT_TRUE(vector::is_raw_ext("cr2"));
  EXPECT_TRUE(vector::is_raw_ext("srw"));
  EXPECT_FALSE(vector::is_raw_ext("CR2"));
  for (auto e : {"svg", "pdf", "heic", "heif", "avif", "dng"}) EXPECT_TRUE(vector::needs_native_decode(e)) << e;
  for (auto e : {"png", "jpg", "", "SVG"}) EXPECT_FALSE(vector::needs_native_decode(e)) << e;
}

// The SQL list is pinned by its order at both ends, its quotes and its lack of blanks. Adding a
// raw format also means raising the count of 23.
TEST(MediaTypes, RawListSqlAndQuoting) {
  const std::string& s = vector::raw_exts_sql();
  EXPECT_TRUE(s.starts_with("'cr2','cr3',"));
  EXPECT_TRUE(s.ends_with(",'rwl','srw'"));
  EXPECT_EQ(s.find(' '), std::string::npos);
  EXPECT_EQ(vector::raw_exts().size(), 23u);
  std::string_view kinds[] = {"image", "video"};
  EXPECT_EQ(quote_sql_list(kinds), (std::vector<std::string>{"'image'", "'video'"}));
  EXPECT_EQ(to_json(FormatCount{"jpg", 3}).dump(), R"({"format":"jpg","count":3})");
}

TEST(MediaTypes, ThumbPath) {
  auto p = thumbs::thumb_path("/v/thumbs", "00a1b2c3d4e5f607", "grid");
  EXPECT_EQ(p, std::filesystem::path("/v/thumbs/00a1b2c3d4e5f607_grid.jpg"));
  EXPECT_TRUE(p.string().ends_with("00a1b2c3d4e5f607_grid.jpg"));
}

TEST(StoredPaths, DigestAndVaultFile) {
  EXPECT_TRUE(util::is_digest("00a1b2c3d4e5f607"));
  // These fail by upper case, by length (15 or 17 characters instead of 16), or, with the right
  // length, by the single letter g.
  for (auto bad : {"", "00A1B2C3D4E5F607", "00a1b2c3d4e5f60", "00a1b2c3d4e5f6070", "../../../etc/pa", "00a1b2c3d4e5f6g7"})
    EXPECT_FALSE(util::is_digest(bad)) << bad;

  const std::filesystem::path root = "/vault";
  EXPECT_EQ(util::vault_file(root, "originals/ab/abcd.png"), std::filesystem::path("/vault/originals/ab/abcd.png"));
  // Two dots inside a longer name are allowed; only a path part that is exactly ".." is refused.
  EXPECT_EQ(util::vault_file(root, "a..b/c"), std::filesystem::path("/vault/a..b/c"));
  // The explicit length in the last entry keeps the NUL byte inside the string. Without it the
  // text would end at "a", which is an acceptable name.
  for (std::string bad : {std::string(""), std::string("/etc/passwd"), std::string("../x"), std::string("a/../../x"),
                          std::string("a//b"), std::string("a/"), std::string("a/..", 4), std::string("a\0b", 3)})
    EXPECT_FALSE(util::vault_file(root, bad)) << bad;
}

TEST(Excerpt, Cases) {
  struct Case {
    std::optional<std::string> content, title, want;
  } cases[] = {
      {std::nullopt, "Title", std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {"# My Title\n\nBody text here.", "My Title", "Body text here."},
      {"# my title:\nBody", "My Title", "Body"},
      {"# Abc\nBody", "Abc", "Abc Body"},  // a title of three bytes never removes the first line
      {"## Heading\n> quoted **bold** _it_ `code`\n![img](http://x/y.png) [link text](http://z)",
       std::nullopt, "Heading quoted bold it code link text"},
      {"a\u00a0\u00a0b\t\n c", std::nullopt, "a b c"},
  };
  // The views borrow from the case's strings, which outlive the call. A missing value stays
  // nullopt, so it remains distinct from an empty one.
  for (const auto& c : cases) {
    std::optional<std::string_view> content, title;
    if (c.content) content = *c.content;
    if (c.title) title = *c.title;
    EXPECT_EQ(readability::article_excerpt(content, title), c.want) << c.content.value_or("(none)");
  }
}

TEST(Excerpt, LengthLimit) {
  // 320 characters is the longest text returned whole; one more brings the cut and the ellipsis.
  std::string exact(320, 'x');
  EXPECT_EQ(readability::article_excerpt(std::string_view(exact), std::nullopt), exact);
  std::string over(321, 'x');
  auto cut = readability::article_excerpt(std::string_view(over), std::nullopt);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, std::string(320, 'x') + "\u2026");
  // A space after byte 200 is where the cut goes; trailing punctuation goes too.
  std::string words = std::string(250, 'a') + ",; " + std::string(100, 'b');
  // The space is at offset 252. Cutting there leaves ",;" at the end, which is trimmed back to the
  // 250 letters.
  EXPECT_EQ(readability::article_excerpt(std::string_view(words), std::nullopt), std::string(250, 'a') + "\u2026");
  // A space before byte 201 is ignored.
  std::string early = std::string(100, 'a') + " " + std::string(300, 'b');
  // The only space is at offset 100, too early to count, so the cut falls at 320 characters: 100 +
  // 1 + 219.
  EXPECT_EQ(readability::article_excerpt(std::string_view(early), std::nullopt),
            std::string(100, 'a') + " " + std::string(219, 'b') + "\u2026");
  // Characters, not bytes: 320 two-byte characters stay whole.
  std::string wide;
  for (int i = 0; i < 320; ++i) wide += "\u00e9";
  EXPECT_EQ(readability::article_excerpt(std::string_view(wide), std::nullopt), wide);
}
