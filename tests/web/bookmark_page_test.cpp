// Page-text operations of the bookmark reader, as tables of small pages.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "base/util.hpp"
#include "web/bookmark_page.hpp"

using bookmark::best_icon;
using bookmark::youtube_thumb;

// Each page sets icon links against one another, and best_icon must return the address with the
// highest score, or nothing when no link is usable. The SVG rows show that both a .SVG ending and
// an svg type rule a link out, even when it is the only one.
TEST(BookmarkPage, BestIcon) {
  const std::string shortcut = R"(<link rel="shortcut icon" href="/favicon.ico">)";
  const std::string sized = R"(<link rel="icon" sizes="32x32 192x192" href="/icon-192.png">)";
  // Upper-case tag and attribute names make sure that matching ignores case.
  const std::string touch = R"(<LINK REL="apple-touch-icon" HREF="/touch.png">)";
  struct Case {
    std::string page;
    std::optional<std::string> best;
  };
  // A touch icon declared at 180 still beats a plain icon at 192, so its score is not the bare
  // declared size. From a list such as "32x32 192x192" the larger entry counts, while "any" gives
  // no large score and loses to 64.
  const Case cases[] = {
      {shortcut + sized + touch, "/touch.png"},  // 1180 beats 192 and 16
      {touch + R"(<link rel="icon" sizes="2048x2048" href="/big.png">)", "/big.png"},  // 2048 beats 1180
      {R"(<link rel="apple-touch-icon" sizes="180x180" href="/t180.png">)" + sized, "/t180.png"},
      {R"(<link rel="icon" href="/logo.SVG">)" + shortcut, "/favicon.ico"},
      {R"(<link rel="icon" type="image/svg+xml" href="/logo">)" + shortcut, "/favicon.ico"},
      {R"(<link rel="icon" href="/only.SVG">)", std::nullopt},
      {R"(<link rel="icon" href="/a.png"><link rel="icon" href="/b.png">)", "/a.png"},  // earlier keeps a tie
      {R"(<link rel="icon" href="/a.ico"><link rel="icon" href="/b.png">)", "/b.png"},  // 16 < 32
      {R"(<link rel="icon" sizes="any" href="/any.png"><link rel="icon" sizes="64x64" href="/64.png">)", "/64.png"},
      {R"(<link rel="stylesheet" href="/s.css"><link rel="icon" href="">)", std::nullopt},
      {"<p>no links</p>", std::nullopt},
      // A declared size at the integer limit does not wrap round to a low score.
      {R"(<link rel="apple-touch-icon" sizes="2147483647x1" href="/max.png"><link rel="icon" sizes="4096x4096" href="/4k.png">)",
       "/max.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(best_icon(c.page), c.best) << c.page;
}

TEST(BookmarkPage, VideoThumbnail) {
  const std::string thumb = "https://i.ytimg.com/vi/dQw4w9WgXcQ/hqdefault.jpg";
  struct Case {
    const char* address;
    std::optional<std::string> thumb;
  };
  const Case cases[] = {
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=42", thumb},
      {"https://m.youtube.com/watch?feature=share&v=dQw4w9WgXcQ", thumb},
      {"https://www.www.m.youtube.com/watch?v=dQw4w9WgXcQ", thumb},
      {"https://youtube.com/shorts/dQw4w9WgXcQ", thumb},
      {"https://youtube.com/embed/dQw4w9WgXcQ?start=3", thumb},
      {"https://youtube.com/live/dQw4w9WgXcQ", thumb},
      {"https://youtu.be/dQw4w9WgXcQ?si=x", thumb},
      {"https://youtube.com/watch?list=abc", std::nullopt},    // no v
      {"https://youtube.com/watch?v=bad%20id", std::nullopt},  // other characters
      {"https://youtube.com/watch?v=", std::nullopt},
      {"https://youtube.com/channel/abc", std::nullopt},
      {"https://youtube.com/watch/?v=dQw4w9WgXcQ", std::nullopt},  // not exactly /watch
      {"https://notyoutube.com/watch?v=dQw4w9WgXcQ", std::nullopt},
      {"https://music.youtube.com/watch?v=dQw4w9WgXcQ", std::nullopt},
      {"not a url", std::nullopt},
  };
  // The address is streamed into the failure text because the rows share one assertion.
  for (const auto& c : cases) EXPECT_EQ(youtube_thumb(c.address), c.thumb) << c.address;
}

// One page holds tags with the name first and tags with the content first, so the lookups can be
// checked for order, duplicates and empty values.
TEST(BookmarkPage, MetaValues) {
  const std::string page =
      R"(<meta property="article:tag" content=" one ">)"
      R"(<META NAME="ARTICLE:TAG" CONTENT='two'>)"
      R"(<meta property="article:tag" content="one">)"
      R"(<meta property="article:tag" content="">)"
      R"(<meta content="three" property="article:tag">)"
      R"(<meta property="og:title" content="">)"
      R"(<meta content="Second form" name="og:title">)"
      "<meta\u3000property\u00a0=\u2002\"og:site_name\" content=\"Spaced\">";
  // " one " is trimmed to "one", which makes the third tag a duplicate that is dropped. The empty
  // fourth value is dropped too, and "three" comes from the tag with its content first.
  EXPECT_EQ(bookmark::meta_content_all(page, "article:tag"), (std::vector<std::string>{"one", "two", "three"}));
  // An empty value in the first form leaves the second form to answer.
  EXPECT_EQ(bookmark::meta_content(page, "og:title"), "Second form");
  // Unicode white space counts where the patterns allow white space.
  EXPECT_EQ(bookmark::meta_content(page, "og:site_name"), "Spaced");
  // The key is literal text, not a pattern.
  EXPECT_FALSE(bookmark::meta_content(R"(<meta name="ogXtitle" content="x">)", "og.title"));
  // Decoding is a single pass: "&amp;lt;" becomes "&lt;" and stops there. Decoding the result
  // again would turn it into "<" and change what the page's text says.
  EXPECT_EQ(bookmark::decode_entities("&amp;lt; &#39;&#x27;&quot;&nbsp;&gt;"), "&lt; ''\" >");
}

TEST(BookmarkPage, JsonLdAndLinks) {
  using Json = nlohmann::json;
  // The first block is not valid JSON and must be passed over rather than end the search. The
  // second uses single quotes and an array, where the article sits behind an Organization and
  // names its type in a list.
  std::string page = R"(<script type="application/ld+json">{broken</script>)"
                     R"(<script type='application/ld+json'>[{"@type":"Organization"},{"@type":["BlogPosting","x"]}]</script>)";
  auto ld = bookmark::json_ld(page);
  // Asserted, not expected, because the next line dereferences the result.
  ASSERT_TRUE(ld);
  EXPECT_EQ(bookmark::ld_type(*ld), "BlogPosting");

  // ld_str walks the keys in order and steps into the first element of an array, so author then
  // name reaches " A ", which comes back trimmed. An empty array gives no value, just like a
  // missing key.
  Json v = Json::parse(R"({"author":[{"name":" A "}],"publisher":"P","keywords":["k1","k2"],"e":[]})");
  EXPECT_EQ(bookmark::ld_str(v, {"author", "name"}), "A");
  EXPECT_EQ(bookmark::ld_str(v, {"publisher", "name"}), "P");  // a plain string answers the last key
  EXPECT_EQ(bookmark::ld_str(v, {"keywords"}), "k1");
  EXPECT_FALSE(bookmark::ld_str(v, {"e"}));
  EXPECT_FALSE(bookmark::ld_str(v, {"missing", "name"}));

  // The rel value is read as words in any case, so "Canonical  Other" answers to canonical. The
  // linkx element must not be taken for a link, and the address is trimmed.
  std::string links = R"(<link rel="alternate" href="/alt"><link rel="Canonical  Other" href=" /c "><linkx rel="canonical" href="/no">)";
  EXPECT_EQ(bookmark::link_href(links, {"canonical"}), "/c");
  // A name that matches no link does not end the search; the next name in the list is still tried.
  EXPECT_EQ(bookmark::link_href(links, {"missing", "alternate"}), "/alt");
  EXPECT_EQ(bookmark::attr(R"(<a data-href="x">)", "href"), "x");  // no boundary before the name
}

// RE2's own \s, \w and \d cover only ASCII, so unicode_classes rewrites the pattern text before it
// is compiled. The cases check plain escapes, negated ones and escapes inside brackets.
TEST(BookmarkPage, UnicodeClassesMatchUnicodeSpaceAndWords) {
  RE2 space(bookmark::unicode_classes(R"(^a\s+b\S$)"));
  EXPECT_TRUE(RE2::FullMatch("a\u00a0\u3000 b\u00e9", space));
  EXPECT_FALSE(RE2::FullMatch("a b ", space));
  RE2 word(bookmark::unicode_classes(R"(^\w+\d$)"));
  EXPECT_TRUE(RE2::FullMatch("\u00e9t\u00e9\u0663", word));  // Arabic-Indic three
  // Inside brackets the replacement has to extend the existing class, keeping the comma as one of
  // its members.
  RE2 in_class(bookmark::unicode_classes(R"(^[\s,]+$)"));
  EXPECT_TRUE(RE2::FullMatch(",\u2028, ", in_class));
  EXPECT_EQ(bookmark::unicode_classes(R"([^\]]\\s)"), R"([^\]]\\s)");  // escapes and literals untouched
}

// The plain reading of meta_content: the two patterns tried in order over the
// whole page, with nothing skipped. The fast path must answer the same.
std::optional<std::string> meta_content_reference(const std::string& page, const std::string& key) {
  // Quoting keeps a dot in the key from matching any character, as in "og.title" against
  // "ogXtitle".
  const std::string k = RE2::QuoteMeta(key);
  // The first form wants the name before the content, the second the reverse. Outside the captured
  // value, [^>]* keeps a match from running past a closing bracket.
  const std::string forms[] = {
      R"((?is)<meta[^>]*(?:property|name)\s*=\s*["'])" + k + R"(["'][^>]*content\s*=\s*["']([^"']*)["'])",
      R"((?is)<meta[^>]*content\s*=\s*["']([^"']*)["'][^>]*(?:property|name)\s*=\s*["'])" + k + R"(["'])",
  };
  // The order of the forms outranks the order on the page: a later tag in the first form wins over
  // an earlier one in the second.
  for (const auto& form : forms) {
    RE2 re(bookmark::unicode_classes(form));
    std::string value;
    if (!RE2::PartialMatch(page, re, &value)) continue;
    // Only the first match of each form is looked at. If it is empty after trimming and decoding,
    // the loop goes on to the other form instead of to the next tag.
    if (auto v = bookmark::decode_entities(std::string(util::trim_space(value))); !v.empty()) return v;
  }
  return std::nullopt;
}

// No expected values are written down here; the reference function supplies them, so a row can be
// added without working out its answer.
TEST(BookmarkPage, MetaContentAgreesWithThePlainPatterns) {
  struct Case {
    std::string page;
    std::string key;
  };
  std::string unclosed;
  // Each piece is 19 characters, giving a page of 38,000 characters full of tags that begin like
  // the wanted one and never close.
  for (int i = 0; i < 2000; ++i) unclosed += R"(<meta property="og:)";
  // In the row with "a>b", the second form captures that text as the value and then runs on to the
  // og:title name, so the answer is "a>b". Cutting the tag at its first closing bracket would lose
  // it. The Kelvin sign and the long s match k and s when case is ignored, but the dotless i does
  // not match i.
  const Case cases[] = {
      {R"(<meta property="OG:Title" content="Upper">)", "og:title"},
      {R"(<meta property='og:title" content="Mixed quotes">)", "og:title"},
      {"<meta name=\"\u212Aeywords\" content=\"kelvin\">", "keywords"},   // Kelvin sign folds to k
      {"<meta name=\"\u017Fection\" content=\"long s\">", "article:section"},
      {"<meta name=\"article:\u017Fection\" content=\"long s\">", "article:section"},
      {"<meta name=\"descr\u0131ption\" content=\"dotless i\">", "description"},
      {R"(<meta property="og:title)", "og:title"},  // the page ends inside the key
      {R"(<meta property="og:title")", "og:title"},
      {R"(<meta content="a>b" x <meta property="og:title">)", "og:title"},
      {unclosed + R"(<meta property="og:title" content="late">)", "og:title"},
      {unclosed, "og:title"},
      {R"(<meta property="og.title" content="dot">)", "og:title"},
      {"<meta property=\"og:t\u00eftle\" content=\"accent\">", "og:t\u00eftle"},  // a key beyond ASCII
  };
  for (const auto& c : cases) {
    // The page is cut to 80 characters to keep a failure on the long unclosed page readable.
    EXPECT_EQ(bookmark::meta_content(c.page, c.key), meta_content_reference(c.page, c.key))
        << c.key << " in " << c.page.substr(0, 80);
  }
}
