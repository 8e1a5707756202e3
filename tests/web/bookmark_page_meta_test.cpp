// Measuring an article's text: what counts as a word, when the language is
// trusted, and that an empty text keeps what an item already holds.
#include <gtest/gtest.h>

#include <string>

#include "web/bookmark_page_meta.hpp"

namespace {

// Feeds markdown to PageMeta::measure and checks the `words` and `lang` it leaves in the object.
// Since measure may leave either field alone, tests that expect a kept value set it beforehand,
// and each text gets an object of its own. The helper here builds text with a known count and no
// real language: words(3) is "w0 w1 w2".
std::string words(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += (i ? " " : "") + std::string("w") + std::to_string(i);
  return text;
}

// The space that ends the first literal keeps "walks" and "across" apart; without it the text
// would have 19 words.
const char* kEnglish20 =
    "The quick brown fox jumps over the lazy dog while the farmer walks "
    "across the green field towards his house";

}  // namespace

TEST(PageMetaMeasure, CountsWordsOfTheCleanedText) {
  struct Case {
    const char* name;
    std::string markdown;
    int64_t words;
  };
  // Link targets and image alt text do not count, so the first case leaves "two", "words" and
  // "One". U+200B has no width and is not a separator here, so its two letters stay one word.
  const Case cases[] = {
      {"link text, image and heading", "[two words](https://a.example/x y) ![alt text](/i.png)\n## One", 3},
      {"decoration runs vanish", "**bold** _it_ `code` > quote ### ", 4},
      {"no-break and ideographic spaces separate", "a\u00a0b\u3000c\u2003d", 4},
      {"other spacing marks do not", "a\u200bb", 1},
      {"ill-formed bytes still count", "caf\xe9 ok", 2},
  };
  for (const auto& c : cases) {
    bookmark::PageMeta meta;
    meta.measure(c.markdown);
    EXPECT_EQ(meta.words, c.words) << c.name;
  }
}

TEST(PageMetaMeasure, LanguageNeedsTwentyWordsAndAClearDetection) {
  bookmark::PageMeta english;
  english.measure(kEnglish20);
  EXPECT_EQ(english.words, 20);
  EXPECT_EQ(english.lang, "eng");

  // Nineteen words: counted, the earlier language kept.
  bookmark::PageMeta short_text;
  short_text.lang = "fra";
  std::string nineteen = kEnglish20;
  // Cuts at the last space, dropping "house" and leaving one word too few for detection.
  nineteen.resize(nineteen.rfind(' '));
  short_text.measure(nineteen);
  EXPECT_EQ(short_text.words, 19);
  EXPECT_EQ(short_text.lang, "fra");

  // Numbers name no language: the earlier one stays.
  bookmark::PageMeta unsure;
  unsure.lang = "deu";
  // Forty words are well over the limit, so the count cannot be why the language stays.
  unsure.measure(words(40));
  EXPECT_EQ(unsure.words, 40);
  EXPECT_EQ(unsure.lang, "deu");

  bookmark::PageMeta french;
  french.measure(
      "Le petit chat dort tranquillement sur le canapé du salon pendant que la pluie tombe doucement "
      "sur les toits de la vieille ville depuis ce matin");
  EXPECT_EQ(french.lang, "fra");
}

TEST(PageMetaMeasure, BlankTextChangesNothing) {
  for (const char* blank : {"", "   \n\t", "\u00a0\u3000", "## ** __", "![only](/an-image.png)"}) {
    bookmark::PageMeta meta;
    // Preset values make an overwrite visible: a count of 0 or an emptied language would fail
    // below.
    meta.words = 250;
    meta.lang = "eng";
    meta.measure(blank);
    EXPECT_EQ(meta.words, 250) << blank;
    EXPECT_EQ(meta.lang, "eng") << blank;
  }
}
