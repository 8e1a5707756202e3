// The tokenizer against the reference tokenizer (tests/ref/bpe_ref.py, on the
// `regex` module) over awkward texts, with the merges written both ways the
// definition format allows.
#include "visual/clip_tokenizer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testkit.hpp"
#include "visual/clip_fixtures.hpp"

namespace {

namespace fs = std::filesystem;

// The script bpe_ref.py is found through the first root; the tiny model, whose tokenizer
// definition is the starting point here, through both.
const fs::path kSource = CORVANE_SOURCE_DIR;
const fs::path kBuild = CORVANE_BINARY_DIR;

// Each repeat holds three words, so there are at least 90 ids before the specials, more than the
// 77 of a context row.
std::string long_text() {
  std::string s;
  for (int i = 0; i < 30; ++i) s += "the cat's photo, ";
  return s;
}

// Order matters in two places: the test below reads index 30 as x<|endoftext|>y and takes the last
// entry for the long text, so new texts belong between those two. The no-break-space literal is
// split in two because a hex escape takes every hex digit that follows, and the b of "break" would
// become part of it.
const std::vector<std::string> kTexts = {
    "",
    "a photo of a cat",
    "A Photo OF a CAT",
    "caf\xc3\xa9",                       // é composed
    "cafe\xcc\x81",                      // e + combining acute: NFC makes it é
    "\xc3\x85ngstr\xc3\xb6m",            // Ångström
    "A\xcc\x8angstro\xcc\x88m",          // the same, decomposed
    "\xc4\xb0stanbul",                   // dotted capital I: two characters in lower case
    "\xce\x9f\xce\x94\xce\x9f\xce\xa3",  // a final capital sigma lowers to σ, letter by letter
    "2024",
    "room 101b, floor -3.5",
    "the dog's ball",
    "don't stop",
    "they're here, we've been, I'm in, you'll see, he'd go",
    "DON'T SHOUT",
    "it\xe2\x80\x99s curly",  // ’ is not the ASCII apostrophe
    "!!!???...",
    "(a)[b]{c}<d>",
    "--==**",
    "hello,world",
    "   leading and trailing   ",
    "tabs\tand\nnew\r\nlines",
    "no\xc2\xa0"
    "break\xe3\x80\x80ideographic",
    "\xe7\x8c\xab\xe3\x81\xae\xe5\x86\x99\xe7\x9c\x9f",  // 猫の写真
    "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4",              // 한국어
    "\xd0\xba\xd0\xbe\xd1\x88\xd0\xba\xd0\xb0",          // кошка
    "\xd9\x82\xd8\xb7\xd8\xa9",                          // قطة
    "\xf0\x9f\x90\x88 cat",                              // 🐈
    "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb",      // 👩‍💻 (joined emoji)
    "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7",                  // 🇫🇷
    "x<|endoftext|>y",
    "before <|endoftext|> after",
    "<|startoftext|>",
    "<|endoftext|><|endoftext|>",
    "<|ENDOFTEXT|>",
    "<|endoftext",
    "\xc2\xbd \xe2\x85\xa2 \xd9\xa3",  // ½ Ⅲ ٣: numbers outside the digits
    "mixed123letters456",
    "sunset_over_hills",
    "e\xcc\x81\xcc\x81",  // stacked accents
    long_text(),
};

// Runs the reference script on one definition file and all of kTexts, and returns one id list for
// each text. If the script fails the result is empty, which the caller notices because its size
// differs from kTexts.
std::vector<std::vector<int32_t>> reference_ids(const fs::path& tokenizer, const testkit::TempDir& tmp) {
  testkit::write(tmp / "texts.json", nlohmann::json(kTexts).dump());
  auto out = clipfix::python(
      {clipfix::ref_script(kSource, "bpe_ref.py").string(), tokenizer.string(), (tmp / "texts.json").string()}, 120);
  if (!out) return {};
  return nlohmann::json::parse(*out).get<std::vector<std::vector<int32_t>>>();
}

// Builds three versions of one definition, writes each to a file and gives that same file to the
// reference script and to Tokenizer::load. The expected ids are therefore worked out afresh for
// each form.
TEST(ClipTokenizer, IdsEqualTheReferenceInEveryFormOfTheDefinition) {
  auto dir = clipfix::model_dir(kSource, kBuild, "tiny");
  ASSERT_TRUE(dir) << "make_clip.py tiny failed";
  fs::path definition = *dir / "models" / "clip-tokenizer.json";
  testkit::TempDir tmp;

  auto doc = nlohmann::json::parse(testkit::read(definition));
  // These two checks hold the premises of the variants: if the merges were already pairs, or the
  // specials already matched before normalizing, a variant would repeat the original and test
  // nothing new.
  ASSERT_TRUE(doc["model"]["merges"][0].is_string());
  ASSERT_TRUE(doc["added_tokens"][1]["normalized"].get<bool>());
  auto pairs = doc;
  for (auto& m : pairs["model"]["merges"]) {
    std::string s = m.get<std::string>();
    // Splits at the first space, so a merge written "a b" becomes ["a", "b"].
    m = nlohmann::json::array({s.substr(0, s.find(' ')), s.substr(s.find(' ') + 1)});
  }
  auto raw_specials = doc;
  for (auto& a : raw_specials["added_tokens"]) a["normalized"] = false;
  struct Form {
    const char* name;
    nlohmann::json definition;
  };
  const Form forms[] = {
      {"merges as texts", doc}, {"merges as pairs", pairs}, {"specials matched before normalizing", raw_specials}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    testkit::write(tmp / "definition.json", form.definition.dump());
    auto want = reference_ids(tmp / "definition.json", tmp);
    // Also guards the indexing of want[i] below, since a failed script returns an empty list.
    ASSERT_EQ(want.size(), kTexts.size()) << "bpe_ref.py failed";
    auto tok = clip::Tokenizer::load(tmp / "definition.json");
    ASSERT_TRUE(tok) << tok.error();
    for (size_t i = 0; i < kTexts.size(); ++i) {
      auto ids = tok->encode(kTexts[i]);
      ASSERT_TRUE(ids) << ids.error();
      EXPECT_EQ(*ids, want[i]) << "text " << i << ": \"" << kTexts[i] << "\"";
    }
    // The fixture really exercises merges, specials and the long-text cut.
    EXPECT_LT(tok->encode("a photo of a cat")->size(), std::string("a photo of a cat").size());
    // 598 opens and 599 closes each encoded text. The 599 in the middle is the special found
    // inside the text, with x as 376 and y as 377 on either side of it.
    EXPECT_EQ(want[30], (std::vector<int32_t>{598, 376, 599, 377, 599}));  // x<|endoftext|>y
    // The ids come back uncut, from the reference as well as from encode; bringing them to the
    // model's length is the work of context_ids.
    EXPECT_GT(want.back().size(), clip::kContextLength);
  }
  // Upper-case specials are read as specials only when matched after normalizing.
  EXPECT_EQ(*clip::Tokenizer::parse(doc.dump())->encode("<|ENDOFTEXT|>"), (std::vector<int32_t>{598, 599, 599}));
  // Matched before lower-casing, the capital spelling is no special. It is then lower-cased and
  // encoded as ordinary text, so several ids stand between the start and end ids.
  EXPECT_GT(clip::Tokenizer::parse(raw_specials.dump())->encode("<|ENDOFTEXT|>")->size(), 3u);
}

TEST(ClipTokenizer, ContextIdsAreCutAndPadded) {
  constexpr int32_t kEnd = 599;
  // Fills position i with i + 1, so the value found in a row tells which input position it came
  // from.
  auto seq = [](size_t n) {
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<int32_t>(i + 1);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<int32_t> ids;
    std::vector<int32_t> head;  // the first ids expected
    int32_t last;               // id at position 77
    int32_t at75;               // id at position 76
  };
  // Exactly as long as a row and already closed by the end id: index 75 holds 76 and index 76
  // holds 599, so nothing should change.
  auto full = seq(77);
  full.back() = kEnd;
  // The cut must also restore the end id. With 78 ids, index 76 held 77 and has to become 599,
  // while index 75 keeps its 76. The short input is filled up with zeros.
  const Case cases[] = {
      {"two specials", {598, kEnd}, {598, kEnd, 0}, 0, 0},
      {"exactly 77", full, {1, 2, 3}, kEnd, 76},
      {"78 ids", seq(78), {1, 2, 3}, kEnd, 76},
      {"300 ids", seq(300), {1, 2, 3}, kEnd, 76},
  };
  for (const auto& c : cases) {
    auto row = clip::context_ids(c.ids, kEnd);
    ASSERT_EQ(row.size(), clip::kContextLength) << c.name;
    // Compares only as many ids as the head lists; the size check above ensures that the row is at
    // least that long.
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), row.begin())) << c.name;
    EXPECT_EQ(row[76], c.last) << c.name;
    EXPECT_EQ(row[75], c.at75) << c.name;
  }
}

TEST(ClipTokenizer, MalformedDefinitionsAreRefused) {
  // A complete small vocabulary, so that each case built on it is wrong in one respect only. The
  // specials are ordinary entries here, with no added_tokens list.
  const std::string vocab = R"("vocab":{"a":0,"b":1,"ab":2,"<|startoftext|>":3,"<|endoftext|>":4})";
  struct Case {
    const char* name;
    std::string text;
    const char* contains;
  };
  // In "merge outside the vocabulary" both a and b are known, but joining them in this order gives
  // "ba", which has no id. The last case has a valid vocabulary and merge list, leaving only the
  // missing specials to complain about.
  const Case cases[] = {
      {"not JSON", "{\"model\":", "parse error"},
      {"a list", "[]", "not a JSON object"},
      {"no model", "{}", "no model"},
      {"no vocabulary", R"({"model":{"merges":[]}})", "no vocabulary"},
      {"no merges", "{\"model\":{" + vocab + "}}", "no merges"},
      {"merge of three", "{\"model\":{" + vocab + R"(,"merges":["a b c"]}})", "is not two symbols"},
      {"merge outside the vocabulary", "{\"model\":{" + vocab + R"(,"merges":["b a"]}})", "outside the vocabulary"},
      {"id not a number", R"({"model":{"vocab":{"a":"x"},"merges":[]}})", "no valid id"},
      {"no specials", R"({"model":{"vocab":{"a":0},"merges":[]}})", "specials are not defined"},
  };
  for (const auto& c : cases) {
    auto tok = clip::Tokenizer::parse(c.text);
    ASSERT_FALSE(tok) << c.name;
    EXPECT_NE(tok.error().find(c.contains), std::string::npos) << c.name << ": " << tok.error();
  }
  auto ok = clip::Tokenizer::parse("{\"model\":{" + vocab + R"(,"merges":[["a","b"]]}})");
  ASSERT_TRUE(ok) << ok.error();
  // 3 opens, 4 closes, and the merge of a and b gives the single id 2. This also shows that merges
  // written as pairs are taken by parse.
  EXPECT_EQ(*ok->encode("ab"), (std::vector<int32_t>{3, 2, 4}));  // no "</w>" suffix configured
  auto bad = ok->encode("caf\xc3");
  ASSERT_FALSE(bad);
  // The bare message; Clip::encode_text returns the same one with "tokenize: " in front.
  EXPECT_EQ(bad.error(), "text is not valid UTF-8");
}

}  // namespace
