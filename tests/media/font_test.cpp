// Font facts, text fitting, escaping, specimen cards and digests, over Debian's
// DejaVu and WenQuanYi fonts and small fonts built with fontTools at test time;
// every fact is also read back with fontTools (facts.json).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include <vips/vips8>
#include <xxhash.h>

#include "font_fixtures.hpp"
#include "media/font.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
namespace ff = font_fixtures;

namespace {

// The bytes live only for this call while callers go on using the result, so FontMeta must not
// point into them.
std::expected<font::FontMeta, std::string> meta_of(const fs::path& p) {
  const std::string b = ff::bytes(p);
  return font::meta_from_bytes(ff::span(b));
}

TEST(FontFacts, TableOfFonts) {
  // An empty description means that the summary line is not compared for that font; the other
  // facts still are.
  struct Case {
    fs::path file;
    std::string family, style, postscript, description;
  };
  const Case cases[] = {
      {ff::kDejaVu, "DejaVu Sans", "Book", "DejaVuSans",
       "Book · 6253 glyphs · Latin, Latin extended, Cyrillic, Greek, Hebrew, Arabic"},
      {ff::kDejaVuMono, "DejaVu Sans Mono", "Book", "DejaVuSansMono",
       "Book · monospaced · 3377 glyphs · Latin, Latin extended, Cyrillic, Greek, Arabic"},
      // Face 0 of the collection only; its first Unicode family record is the
      // Chinese one.
      {ff::kWqy, "文泉驛微米黑", "Regular", "WenQuanYiMicroHei", ""},
      // Only Macintosh name records: none of them counts.
      {ff::built("mac_only"), "Unnamed", "Regular", "Unnamed", "Regular · 96 glyphs · Latin"},
      {ff::built("source_sans"), "Source Sans 3", "Regular", "SourceSans3", "Regular · 96 glyphs · Latin"},
      {ff::built("variable"), "Flexa", "Regular", "Flexa-Regular", "Regular · variable · 96 glyphs · Latin"},
      {ff::built("mono"), "Fixie", "Regular", "Fixie-Regular", "Regular · monospaced · 96 glyphs · Latin"},
      {ff::built("symbol"), "Numerals", "Regular", "Numerals", "Regular · 17 glyphs"},
      {ff::built("latin_ext"), "Accents", "Regular", "Accents", "Regular · 14 glyphs · Latin extended"},
      {ff::built("latin_jp"), "Kana Latin", "Regular", "KanaLatin", "Regular · 112 glyphs · Latin, Japanese"},
      {ff::built("amp"), "A&<B", "Regular", "!!!", "Regular · 96 glyphs · Latin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto m = meta_of(c.file);
    // Stops the whole test at a font that cannot be read, since the lines below dereference the
    // result.
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->family, c.family);
    EXPECT_EQ(m->style, c.style);
    EXPECT_EQ(m->postscript, c.postscript);
    if (!c.description.empty()) {
      // The summary joins style, the monospaced or variable mark, glyph count and scripts with a
      // middle dot and leaves out parts that do not apply: the symbol font, with no script, ends
      // at its 17 glyphs.
      EXPECT_EQ(font::summary(*m), c.description);
    }
    // The same facts as fontTools reads them.
    const auto& t = ff::facts(c.file.filename().string());
    EXPECT_EQ(m->family, t["family"].get<std::string>());
    EXPECT_EQ(m->style, t["style"].get<std::string>());
    EXPECT_EQ(m->postscript, t["postscript"].get<std::string>());
    EXPECT_EQ(m->weight, t["weight"].get<int>());
    EXPECT_EQ(m->glyphs, t["glyphs"].get<int>());
    EXPECT_EQ(m->monospaced, t["monospaced"].get<bool>());
    EXPECT_EQ(m->variable, t["variable"].get<bool>());
  }
}

// The sample text follows a fixed preference among the scripts found, not their order in the list.
// Japanese wins over Korean and Chinese in the WenQuanYi font, each of those three wins over
// Latin, and Cyrillic wins over Greek. With no script at all the samples are digits, which a font
// of numerals can still draw.
TEST(FontFacts, ScriptsChooseTheSamples) {
  struct Case {
    fs::path file;
    std::vector<std::string> scripts;
    std::string_view big;
  };
  const Case cases[] = {
      {ff::built("symbol"), {}, "01"},
      {ff::built("latin_ext"), {"Latin extended"}, "Ag"},
      {ff::built("latin_jp"), {"Latin", "Japanese"}, "あア"},
      {ff::kWqy, {"Latin", "Latin extended", "Cyrillic", "Greek", "Japanese", "Korean", "Chinese"}, "あア"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto m = meta_of(c.file);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->scripts, c.scripts);
    EXPECT_EQ(font::samples_for(m->scripts).big, c.big);
  }
  EXPECT_EQ(font::samples_for({}).line, "0123456789");
  EXPECT_EQ(font::samples_for({"Cyrillic", "Greek"}).big, "Яg");
  EXPECT_EQ(font::samples_for({"Greek"}).big, "Ωλ");
  EXPECT_EQ(font::samples_for({"Latin", "Korean"}).big, "한글");
  EXPECT_EQ(font::samples_for({"Latin", "Chinese"}).big, "永字");
}

// Damage done to DejaVu Sans's bytes, and the reason each gives.
std::string rename_table(std::string b, std::string_view from, std::string_view to) {
  // The table count is a big-endian 16-bit number at offset 4. The casts to uint8_t matter because
  // char may be signed, and a byte of 0x80 or more would otherwise spread its sign over the upper
  // bits.
  const size_t n = size_t(uint8_t(b[4])) << 8 | uint8_t(b[5]);
  // Directory records of 16 bytes follow the 12-byte header, each starting with its four-letter
  // tag, so record 2 is at 12 + 32 = 44. The new tag must also be four bytes long, or everything
  // behind it moves and the stored offsets go wrong.
  for (size_t i = 0; i < n; ++i)
    if (b.compare(12 + 16 * i, 4, from) == 0) b.replace(12 + 16 * i, 4, to);
  return b;
}

TEST(FontFacts, ReasonTexts) {
  const std::string good = ff::bytes(ff::kDejaVu);
  std::string bad_magic = good;
  bad_magic.replace(0, 4, "wOFF");
  // A collection header of version 1.0 that announces zero fonts, so even face 0 is out of bounds.
  // The length is given because the text holds NULs.
  const std::string empty_collection("ttcf\0\1\0\0\0\0\0\0", 12);
  // Forty bytes hold the 12-byte header, one full record of 16 and 12 bytes of the next, so the
  // directory ends before its announced count.
  std::string truncated = good.substr(0, 40);
  const std::pair<std::string, std::string> cases[] = {
      {bad_magic, "unreadable font: unknown magic"},
      {std::string("\x89PNG\r\n\x1a\n", 8), "unreadable font: unknown magic"},
      {empty_collection, "unreadable font: face index is out of bounds"},
      {rename_table(good, "head", "heaX"), "unreadable font: the head table is missing or malformed"},
      {rename_table(good, "hhea", "hheX"), "unreadable font: the hhea table is missing or malformed"},
      {rename_table(good, "maxp", "maxX"), "unreadable font: the maxp table is missing or malformed"},
      {truncated, "unreadable font: malformed font"},
      {"", "unreadable font: malformed font"},
  };
  for (const auto& [bytes, reason] : cases) {
    auto m = font::meta_from_bytes(ff::span(bytes));
    // Must stop here on success: error() may not be called on a result that holds a value.
    ASSERT_FALSE(m) << reason;
    EXPECT_EQ(m.error(), reason);
  }
}

// Every cut of a small font, and every byte of its header and table directory
// turned over, either reads or answers a reason: never a read past the bytes
// (the sanitizer build watches) and never a crash.
TEST(FontFacts, DamagedBytesNeverCrash) {
  const std::string whole = ff::bytes(ff::built("symbol"));
  // Starts at no bytes at all and ends one short of the whole font. A small font keeps this
  // affordable, as each length is parsed anew.
  for (size_t n = 0; n < whole.size(); ++n) {
    auto m = font::meta_from_bytes(ff::span(whole.substr(0, n)));
    // A cut font may still read if what is lost is not needed for the facts, so success is
    // accepted and only the form of a failure is checked.
    if (!m) {
      EXPECT_TRUE(m.error().starts_with("unreadable font: ")) << n;
    }
  }
  // Header plus directory, the part that steers all later reads; ten tables would make it 12 + 160
  // = 172 bytes.
  const size_t directory = 12 + 16 * ((size_t(uint8_t(whole[4])) << 8) | uint8_t(whole[5]));
  for (size_t at = 0; at < directory; ++at) {
    std::string damaged = whole;
    // Inverting all eight bits ensures that the byte really changes, whatever it was.
    damaged[at] = char(~damaged[at]);
    auto m = font::meta_from_bytes(ff::span(damaged));
    // Damage that the facts survive can still upset glyph lookup and advances, so the face is
    // opened and measured as well. The size itself does not matter here.
    if (m) {
      auto face = font::Face::open(ff::span(damaged));
      ASSERT_TRUE(face);
      (void)font::fit(*face, "0123", 1020, 33);
    }
  }
}

TEST(FontFit, SizesFollowTheAdvances) {
  const std::string b = ff::bytes(ff::kDejaVu);
  // A span owns nothing, so the byte string is kept in scope for as long as the face is used.
  auto face = font::Face::open(ff::span(b));
  ASSERT_TRUE(face) << face.error();
  const auto& t = ff::facts("DejaVuSans.ttf");
  const float family_width = 1020.0f * 0.82f;
  // The comparisons below are exact, so the width is pinned as the float product, slightly under
  // 836.4.
  EXPECT_EQ(family_width, 836.39996f);
  const std::string long_name = "Corvane specimen of a rather long family name for fitting";
  // Width of the text at size 1: the sum of its advances in font units over the units per em.
  // Dividing the available width by it gives the size that just fills the line; a text of 20 em in
  // 836.4 would get about 41.8.
  const float em = float(t["advances"][long_name].get<int>()) / float(t["upem"].get<int>());
  EXPECT_EQ(font::fit(*face, long_name, family_width, 96), family_width / em);
  EXPECT_EQ(font::fit(*face, "Ab", family_width, 96), 96.0f);
  // The size never falls below 8, even where the text then overflows: with a W about one em wide,
  // 400 of them would need a size near 2.
  EXPECT_EQ(font::fit(*face, std::string(400, 'W'), family_width, 96), 8.0f);
  // An empty text has no width to divide by and gets the maximum.
  EXPECT_EQ(font::fit(*face, "", family_width, 96), 96.0f);
  // A font without the text's glyphs measures nothing: the maximum.
  const std::string sym = ff::bytes(ff::built("symbol"));
  auto symbol = font::Face::open(ff::span(sym));
  ASSERT_TRUE(symbol);
  EXPECT_EQ(font::fit(*symbol, "Hello", 1020, 33), 33.0f);
}

TEST(FontText, EscapeAndNames) {
  // Quotes stay as they are, so the result suits text between tags but not an attribute value.
  EXPECT_EQ(font::esc("A&<B>\"'"), "A&amp;&lt;B&gt;\"'");
  // An ampersand is escaped even where it already starts an entity, so esc must be applied once,
  // to raw text.
  EXPECT_EQ(font::esc("&lt;"), "&amp;lt;");
  const std::pair<std::string, std::string> bases[] = {
      {"DejaVuSans", "DejaVuSans"}, {"!!!", "Font"},         {"Inter Regular 2.0", "InterRegular20"},
      {"Noto_Sans-JP", "Noto_Sans-JP"}, {"文泉驛 微米黑", "文泉驛微米黑"}, {"", "Font"},
      {"../../etc/x", "etcx"},
  };
  // Letters of any script, digits, underscore and hyphen stay, while spaces, dots and slashes go,
  // so no path separator survives: ../../etc/x becomes etcx. If nothing is left the name is Font.
  for (const auto& [in, out] : bases) EXPECT_EQ(font::clean_base(in), out) << in;
}

TEST(FontSpecimen, CardIsDrawnInTheFont) {
  // The fonts cover different content: wide Latin, Chinese, a font with digits but no Latin
  // script, and a family name, A&<B, whose characters esc has to replace.
  for (const fs::path& file : {ff::kDejaVu, ff::kWqy, ff::built("symbol"), ff::built("amp")}) {
    SCOPED_TRACE(file.string());
    auto m = meta_of(file);
    ASSERT_TRUE(m);
    auto card = font::render_specimen(file, *m);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->width(), 1200);
    EXPECT_EQ(card->height(), 900);
    EXPECT_EQ(card->bands(), 4);
    // The paper colour in a corner, ink where the family name stands.
    auto corner = card->getpoint(5, 5);
    EXPECT_EQ(corner, (std::vector<double>{0xfa, 0xf8, 0xf3, 255}));
    // The lowest red value in the strip where the name stands. Paper has 250 there, so a value
    // under 100 means that something dark was drawn.
    auto family = card->crop(90, 100, 700, 80).extract_band(0).min();
    EXPECT_LT(family, 100);
    // The big sample fills its band.
    auto big = card->crop(90, 300, 900, 340).extract_band(0).min();
    EXPECT_LT(big, 100);
  }
  font::FontMeta m;
  // Facts alone do not make a card: a path that is missing, or a file that is no font, gives none.
  EXPECT_FALSE(font::render_specimen("/nonexistent/font.ttf", m));
  testkit::TempDir tmp;
  testkit::write(tmp / "x.ttf", "not a font");
  EXPECT_FALSE(font::render_specimen(tmp / "x.ttf", m));
}

TEST(FontDigest, RegularFilesOnly) {
  testkit::TempDir tmp;
  testkit::write(tmp / "a.ttf", "abc");
  // The digest is XXH3 64-bit over the file's content, as 16 lowercase hex digits padded with
  // zeros, so its length is fixed.
  EXPECT_EQ(font::hash_file(tmp / "a.ttf"), fmt::format("{:016x}", XXH3_64bits("abc", 3)));
  EXPECT_FALSE(font::hash_file(tmp / "missing.ttf"));
  EXPECT_FALSE(font::hash_file(tmp.path()));
  // A FIFO with no writer: refused at once, not waited on.
  ASSERT_EQ(::mkfifo((tmp / "pipe.ttf").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so a stray pipe in a font
  // folder could hold up whoever hashes its files. Five seconds is a generous bound that a slow
  // machine still meets.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(font::hash_file(tmp / "pipe.ttf"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace
