// Cleaning of article Markdown: the boilerplate rules line by line, the plain
// reduction of a line and the share-button words.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "web/readability.hpp"

namespace {

// Exactly 40 bytes of prose.
const std::string kForty = "This paragraph is forty bytes long, yes.";
const std::string kLong = "A paragraph of the article that runs well past forty bytes of plain text.";

TEST(ReadabilityClean, BoilerplatePatternIsKeptAsWritten) {
  EXPECT_EQ(readability::kBoilerplatePattern.size(), 1288u);
  EXPECT_TRUE(readability::kBoilerplatePattern.starts_with("(?i)^(\\[?passer la publicit\u00e9|"));
  EXPECT_TRUE(readability::kBoilerplatePattern.ends_with("|learn more\\s*$)"));
}

TEST(ReadabilityClean, Cases) {
  ASSERT_EQ(kForty.size(), 40u);
  struct Case {
    const char* name;
    std::string markdown;
    std::optional<std::string> title;
    std::string expected;
  };
  const Case cases[] = {
      {"related section drops its list and short lines",
       kLong + "\n\n## Related articles\n\n- [One](https://a.example/1)\n- [Two](https://a.example/2)\n\nShort line\n\n" +
           kForty + "\n\n[Lone link](https://a.example/3)",
       std::nullopt, kLong + "\n\n" + kForty},
      {"a line one byte short of forty goes after the section", "## Lire aussi\n\n" + kForty.substr(1), std::nullopt, ""},
      {"title repeated as first heading goes", "# The Title\n\n" + kLong, "The title", kLong},
      {"title heading with marks goes", "## **The Title**\n\n" + kLong, "the title", kLong},
      {"title heading after the body began stays", kLong + "\n\n# The Title", "The Title",
       kLong + "\n\n# The Title"},
      {"bylines", "By Jane Doe\n\nBy the way, this stays.\n\nby Jane Doe\n\nPar Marie et Jean Dupont\n\n" + kLong,
       std::nullopt, "By the way, this stays.\n\nby Jane Doe\n\n" + kLong},
      {"a byline-shaped line over 79 characters stays",
       "By Aaaaaaaaaa Bbbbbbbbbbbb Cccccccccccc Dddddddddddd Eeeeeeeeeeee Ffffffffffff Gggggg", std::nullopt,
       "By Aaaaaaaaaa Bbbbbbbbbbbb Cccccccccccc Dddddddddddd Eeeeeeeeeeee Ffffffffffff Gggggg"},
      {"share words go, a sentence with one stays",
       "**Partager**\n\n*Copy link*\n\n_LIEN COPI\u00c9_\n\nS\u2019abonner\n\nShare this if you like\n\n" + kLong,
       std::nullopt, "Share this if you like\n\n" + kLong},
      {"a short navigation item goes, two bare links stay",
       "- [Home](https://a.example/)\n\n[One](https://a.example/1) [Two](https://a.example/2)", std::nullopt,
       "[One](https://a.example/1) [Two](https://a.example/2)"},
      {"anchor-only line goes", "[Skip](#main) [Top](#top)\n\n" + kLong, std::nullopt, kLong},
      {"boilerplate sentences go",
       "Newsletter: sign up today\n\nPubli\u00e9 le 3 mars 2024\n\n\u00c0 LIRE AUSSI\n\nUpdated: Monday\n\n" + kLong,
       std::nullopt, kLong},
      {"one-line code block goes", "```js\nshare();\n```\n\n" + kLong, std::nullopt, kLong},
      {"two-line code block is fenced bare", "```python\n  x = 1\ny = 2\n```", std::nullopt, "```\nx = 1\ny = 2\n```"},
      {"code block with a link goes", "```\n[a](https://a.example)\nline two\n```\n\n" + kLong, std::nullopt, kLong},
      {"code block opening with a byline goes", "```\nBy Someone\nline two\n```\n\n" + kLong, std::nullopt, kLong},
      {"unclosed code block goes", kLong + "\n\n```\nfirst\nsecond", std::nullopt, kLong},
      {"junk pictures go, also in code",
       "![logo](https://a.example/static/logo.png)\n\n![](https://a.example/pic.SVG?x=1)\n\n```\n![x](/icons/a.png)\nline "
       "two\nline three\n```\n\n![Photo](https://a.example/media/photo.jpg)",
       std::nullopt, "```\nline two\nline three\n```\n\n![Photo](https://a.example/media/photo.jpg)"},
      {"a picture starts the body", "![Photo](https://a.example/p.jpg)\n\n# The Title", "The Title",
       "![Photo](https://a.example/p.jpg)\n\n# The Title"},
      {"blank lines fold, ends trimmed", "\n\n\nOne\n\n\n\nTwo\r\n   \r\n* * *\nThree\n\n\n", std::nullopt,
       "One\n\nTwo\n\nThree"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readability::clean_article_markdown(c.markdown, c.title), c.expected) << c.name;
  }
}

TEST(ReadabilityClean, PlainLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"  ## Heading ", "Heading"},
      {"-*+# mixed marks", "mixed marks"},
      {"- [Link text](https://a.example/x) after", "Link text after"},
      {"![Alt](https://a.example/p.png)", "!Alt"},
      {"**_Bold italic_**", "Bold italic"},
      {"\u00a0\u3000", ""},
  };
  for (auto [line, expected] : cases) EXPECT_EQ(readability::plain(line), expected) << line;
}

TEST(ReadabilityClean, ShareTokens) {
  for (const char* yes : {"Share", " **PARTAGER** ", "_Copy link_", "lire dans l'app", "Lire dans l\u2019App",
                          "CR\u00c9ER UN COMPTE", "x", "Comments"})
    EXPECT_TRUE(readability::is_share_token(yes)) << yes;
  for (const char* no : {"Share this", "shares", "", "copy  link", "lire dans l`app"})
    EXPECT_FALSE(readability::is_share_token(no)) << no;
}

TEST(ReadabilityClean, CleanAndWords) {
  EXPECT_EQ(readability::clean(std::string_view(" \u00a0 ")), std::nullopt);
  EXPECT_EQ(readability::clean(std::nullopt), std::nullopt);
  EXPECT_EQ(readability::clean(std::string_view("\n Title \t")), "Title");
  EXPECT_EQ(readability::count_words(""), 0u);
  EXPECT_EQ(readability::count_words(" one\u00a0two\u3000three\n\nfour "), 4u);
}

}  // namespace
