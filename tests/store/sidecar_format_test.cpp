// The metadata file format: exact layout of the writer, the readers' rules, and
// write -> read -> write stability over random records.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "web/bookmark_page_meta.hpp"
#include "store/sidecar.hpp"

namespace {

using sidecar::CollectionMeta;
using sidecar::Sidecar;

// A failed write is reported but yields an empty string, so the caller's comparison still runs and
// fails with its own message.
std::string write(const Sidecar& s) {
  auto text = s.to_toml();
  EXPECT_TRUE(text) << text.error();
  return text.value_or("");
}

// Refused input is reported together with its text, then replaced by a default record so that the
// test can go on.
Sidecar read(std::string_view text) {
  auto s = Sidecar::from_toml(text);
  EXPECT_TRUE(s) << s.error() << "\n" << text;
  return s.value_or(Sidecar{});
}

TEST(SidecarFormat, WorkedExampleByteForByte) {
  Sidecar s;
  s.name = "harbour-dusk.mp4";
  s.added = "2025-03-14T09:26:53Z";
  s.file_created = "2025-03-12T18:04:10Z";
  s.updated = "2025-03-15T07:41:02Z";
  s.title = "Harbour at dusk";
  s.rating = 4;
  s.tags = {"harbour", "night"};
  s.collections = {"c-5e0c1a7b93d2f468"};
  s.pinned = {"c-5e0c1a7b93d2f468"};
  // The second marker has an empty label, so its label line is left out below, and 40.0 keeps its
  // decimal point so that it stays a float in TOML.
  s.markers = {{12.5, "Lights on"}, {40.0, ""}};
  s.file = {.width = 1920, .height = 1080, .size = 48213377, .format = "mp4", .duration = 61.28};

  const std::string expected =
      "spec = 1\n"
      "name = \"harbour-dusk.mp4\"\n"
      "added = \"2025-03-14T09:26:53Z\"\n"
      "file_created = \"2025-03-12T18:04:10Z\"\n"
      "updated = \"2025-03-15T07:41:02Z\"\n"
      "title = \"Harbour at dusk\"\n"
      "rating = 4\n"
      "tags = [\n"
      "    \"harbour\",\n"
      "    \"night\",\n"
      "]\n"
      "collections = [\"c-5e0c1a7b93d2f468\"]\n"
      "pinned = [\"c-5e0c1a7b93d2f468\"]\n"
      "\n"
      "[[markers]]\n"
      "t = 12.5\n"
      "label = \"Lights on\"\n"
      "\n"
      "[[markers]]\n"
      "t = 40.0\n"
      "\n"
      "[file]\n"
      "width = 1920\n"
      "height = 1080\n"
      "size = 48213377\n"
      "format = \"mp4\"\n"
      "duration = 61.28\n";
  // Fixes the key order, the blank line before each header and the array layout: a single element
  // stays on one line, while two or more go one per line with a trailing comma. Unset fields leave
  // no line at all.
  EXPECT_EQ(write(s), expected);
  EXPECT_EQ(read(expected), s);

  // The unset color leaves no line between parent and icon.
  CollectionMeta c{.spec = 1, .name = "Night", .parent = "c-parent", .icon = "moon"};
  EXPECT_EQ(c.to_toml().value(), "spec = 1\nname = \"Night\"\nparent = \"c-parent\"\nicon = \"moon\"\n");
  EXPECT_EQ(CollectionMeta::from_toml(c.to_toml().value()).value(), c);
}

TEST(SidecarFormat, OnlySpecGainsNameAndFileOnRewrite) {
  Sidecar s = read("spec = 1\n");
  // A file holding only spec equals a default record, so the missing name and [file] are not
  // errors. The rewrite then adds name, width and height even when they are empty or zero, but
  // leaves out an unset size and format.
  EXPECT_EQ(s, Sidecar{});
  EXPECT_EQ(write(s), "spec = 1\nname = \"\"\n\n[file]\nwidth = 0\nheight = 0\n");
}

TEST(SidecarFormat, WebItemLayout) {
  Sidecar s;
  s.name = "page";
  s.kind = "article";
  s.deleted = "2025-01-01T00:00:00Z";
  // The carriage return has to be written as \r, because a raw CRLF inside a multi-line string may
  // be normalised when read. The leading and trailing spaces must survive as well.
  s.description = "  two\r\nlines ";
  s.source_url = "https://example.com/a?b=\"c\"";
  // TOML drops a line break that directly follows the opening quotes, so the writer puts one there
  // itself and the text's own leading break comes second. The inner quotes are escaped, or three
  // in a row would end the string.
  s.content = "\nstarts with a break \"\"\" and \\ ends";
  // A key with characters outside letters, digits, "-" and "_" must be quoted, while "plain" can
  // stay bare.
  s.content_media = {{"https://img.example/a b.png", "media/ab/x.png"}, {"plain", "media/00/p.jpg"}};
  // An optional false is still a value and has to be written; skipping it would read back as
  // unset. The empty site and paywalled = false below follow the same rule.
  s.file.animated = false;
  s.bookmark = sidecar::BookmarkMeta{.site = ""};
  s.page = bookmark::PageMeta{.canonical = "https://example.com/a", .keywords = {"one", "two"},
                              .paywalled = false, .words = 12};
  const std::string expected =
      "spec = 1\n"
      "name = \"page\"\n"
      "kind = \"article\"\n"
      "deleted = \"2025-01-01T00:00:00Z\"\n"
      "description = \"\"\"\n"
      "  two\\r\n"
      "lines \"\"\"\n"
      "source_url = \"https://example.com/a?b=\\\"c\\\"\"\n"
      "content = \"\"\"\n"
      "\n"
      "starts with a break \\\"\\\"\\\" and \\\\ ends\"\"\"\n"
      "\n"
      "[content_media]\n"
      "\"https://img.example/a b.png\" = \"media/ab/x.png\"\n"
      "plain = \"media/00/p.jpg\"\n"
      "\n"
      "[file]\n"
      "width = 0\n"
      "height = 0\n"
      "animated = false\n"
      "\n"
      "[bookmark]\n"
      "site = \"\"\n"
      "\n"
      "[page]\n"
      "canonical = \"https://example.com/a\"\n"
      "keywords = [\n"
      "    \"one\",\n"
      "    \"two\",\n"
      "]\n"
      "paywalled = false\n"
      "words = 12\n";
  EXPECT_EQ(write(s), expected);
  EXPECT_EQ(read(expected), s);

  // A present bookmark record without keys is its bare header; so is an empty page.
  Sidecar bare;
  // Presence is information in itself: without the bare headers, the two empty records would read
  // back as absent and the last comparison would fail.
  bare.bookmark = sidecar::BookmarkMeta{};
  bare.page = bookmark::PageMeta{};
  EXPECT_EQ(write(bare), "spec = 1\nname = \"\"\n\n[file]\nwidth = 0\nheight = 0\n\n[bookmark]\n\n[page]\n");
  EXPECT_EQ(read(write(bare)), bare);
}

TEST(SidecarFormat, ExtraKeysKeptInOrderAndPlace) {
  const std::string file =
      "zeta = {inner = 1, deep = {x = \"y\"}}\n"
      "spec = 1\n"
      "Title = \"other case\"\n"
      "name = \"n\"\n"
      "mixed = [1, {a = 2}]\n"
      "when = 2024-05-01T10:00:00Z\n"
      "empty = {}\n"
      "arr = []\n"
      "only_nested = {sub = {k = true}}\n"
      "[[alpha]]\n"
      "v = 1.0\n"
      "[[alpha]]\n"
      "v = -0.0\n"
      "[alpha.child]\n"
      "w = \"c\"\n"
      "[file]\n"
      "width = 3\n"
      "unknown = 5\n";
  Sidecar s = read(file);
  // Keys match by exact case, so "Title" lands among the extra keys instead of filling title.
  EXPECT_FALSE(s.title);
  EXPECT_EQ(s.file.width, 3);
  // The eight are zeta, Title, mixed, when, empty, arr, only_nested and alpha. The unknown key
  // inside [file] is not among them and is gone after the rewrite.
  EXPECT_EQ(s.extra.size(), 8u);
  const std::string expected =
      "spec = 1\n"
      "name = \"n\"\n"
      "Title = \"other case\"\n"
      "arr = []\n"
      "mixed = [\n"
      "    1,\n"
      "    { a = 2 },\n"
      "]\n"
      "when = 2024-05-01T10:00:00Z\n"
      "\n"
      "[file]\n"
      "width = 3\n"
      "height = 0\n"
      "\n"
      "[[alpha]]\n"
      "v = 1.0\n"
      "\n"
      "[[alpha]]\n"
      "v = -0.0\n"
      "\n"
      "[alpha.child]\n"
      "w = \"c\"\n"
      "\n"
      "[empty]\n"
      "\n"
      "[only_nested.sub]\n"
      "k = true\n"
      "\n"
      "[zeta]\n"
      "inner = 1\n"
      "\n"
      "[zeta.deep]\n"
      "x = \"y\"\n";
  // Extra plain values come sorted after the known ones and before [file], because in TOML a key
  // below a header would belong to that table. Extra tables follow at the end, also sorted. A
  // table that holds only subtables gets no header of its own, so only_nested appears just as
  // [only_nested.sub], whereas the empty table needs its header to survive.
  EXPECT_EQ(write(s), expected);
  EXPECT_EQ(read(expected), s);

  // The sync merge's reader turns every date-time into its text, also inside
  // extra keys, which the next write then quotes.
  auto doc = toml::parse(file);
  auto merged = Sidecar::from_toml_value(doc);
  ASSERT_TRUE(merged) << merged.error();
  // Checked with ASSERT because the next line relies on the conversion having taken place.
  ASSERT_TRUE(merged->extra["when"].is_string());
  EXPECT_NE(write(*merged).find("when = \"2024-05-01T10:00:00Z\"\n"), std::string::npos);
}

TEST(SidecarFormat, ReadRules) {
  // The check is optional: it stays null for refused texts, and is given where the value read
  // matters too.
  struct Case {
    const char* text;
    bool readable;
    std::function<void(const Sidecar&)> check = nullptr;
  };
  // The rules behind the cases: spec is required and must fit 32 unsigned bits, so 4294967295
  // passes and 4294967296 does not. An integer field refuses any float, even 4.0, but a float
  // field takes an integer, so duration = 61 reads as 61.0. A key of the wrong type refuses the
  // whole file, whereas an unknown key does not.
  const Case cases[] = {
      {"name = \"x\"\n", false},
      {"spec = -1\n", false},
      {"spec = 4294967296\n", false},
      {"spec = 1.0\n", false},
      {"spec = \"1\"\n", false},
      {"spec = 7\n", true, [](const Sidecar& s) { EXPECT_EQ(s.spec, 7u); }},
      {"spec = 4294967295\n", true, [](const Sidecar& s) { EXPECT_EQ(s.spec, 4294967295u); }},
      {"spec = 1\nspec = 1\n", false},
      {"spec = 1\n[file]\nwidth = 1\n[file]\nheight = 2\n", false},
      {"spec = 1\nname = \n", false},
      {"spec = 1\nrating = 4.5\n", false},
      {"spec = 1\nrating = 4.0\n", false},
      {"spec = 1\nrating = -2\n", true, [](const Sidecar& s) { EXPECT_EQ(s.rating, -2); }},
      {"spec = 1\n[file]\nduration = 61\n", true, [](const Sidecar& s) { EXPECT_EQ(s.file.duration, 61.0); }},
      {"spec = 1\n[file]\nwidth = 1.0\n", false},
      {"spec = 1\n[file]\nanimated = 1\n", false},
      {"spec = 1\n[[markers]]\nt = 3\n", true,
       [](const Sidecar& s) {
         // The size is asserted first because the next lines index the vector; a failure leaves
         // only this lambda.
         ASSERT_EQ(s.markers.size(), 1u);
         EXPECT_EQ(s.markers[0].t, 3.0);
         EXPECT_EQ(s.markers[0].label, "");
       }},
      {"spec = 1\n[[markers]]\nlabel = \"no time\"\n", false},
      {"spec = 1\nmarkers = [[1.5, \"a\"], [2], {t = 3, label = \"c\", x = 1}]\n", true,
       [](const Sidecar& s) {
         // A marker may be a positional array of time and label, and the label may be missing, so
         // [2] reads as {2.0, ""}. Both forms can be mixed in one list, and the unknown x is
         // ignored.
         EXPECT_EQ(s.markers, (std::vector<sidecar::Marker>{{1.5, "a"}, {2.0, ""}, {3.0, "c"}}));
       }},
      {"spec = 1\nmarkers = [[]]\n", false},
      {"spec = 1\nmarkers = {t = 1}\n", false},
      {"spec = 1\nadded = 2024-05-01T10:00:00Z\n", false},
      {"spec = 1\nadded = \"not a time\"\n", true, [](const Sidecar& s) { EXPECT_EQ(s.added, "not a time"); }},
      {"spec = 1\ntags = [\"a\", 1]\n", false},
      {"spec = 1\ntags = \"a\"\n", false},
      {"spec = 1\ncontent_media = {a = 1}\n", false},
      {"spec = 1\ncontent_media = [\"a\"]\n", false},
      {"spec = 1\nfile = {width = 4, height = 5}\n", true,
       [](const Sidecar& s) { EXPECT_EQ(s.file.height, 5); }},
      {"spec = 1\nfile.width = 4\nfile.height = 5\n", true,
       [](const Sidecar& s) { EXPECT_EQ(s.file.height, 5); }},
      {"spec = 1\nfile = [4, 5, 6, \"png\"]\n", true,
       [](const Sidecar& s) {
         // The array form fills the fields in declaration order, and a shorter list leaves the
         // rest at their defaults. The next case, with seven values, is refused.
         EXPECT_EQ(s.file, (sidecar::FileMeta{.width = 4, .height = 5, .size = 6, .format = "png"}));
       }},
      {"spec = 1\nfile = [4, 5, 6, \"png\", 1.5, true, 7]\n", false},
      {"spec = 1\nfile = 4\n", false},
      {"spec = 1\n[bookmark]\nsite = \"s\"\nother = 1\n", true,
       [](const Sidecar& s) { EXPECT_EQ(s.bookmark, (sidecar::BookmarkMeta{.site = "s"})); }},
      {"spec = 1\n[bookmark]\nauthor = 5\n", false},
      {"spec = 1\n[page]\nwords = \"12\"\n", false},
      {"spec = 1\n[page]\nwords = 12\nnote = \"dropped\"\n", true,
       [](const Sidecar& s) { EXPECT_EQ(s.page, (bookmark::PageMeta{.words = 12})); }},
      {"spec = 1\n[page]\nkeywords = [\"a\", 2]\n", false},
      {"spec = 1\n[page]\npaywalled = \"no\"\n", false},
      {"spec = 1\npage = [\"m\", \"https://c\", \"s\", [\"k\"], true]\n", true,
       [](const Sidecar& s) {
         // Five positional values fill modified to paywalled, with the keywords as a nested array;
         // the later fields stay unset.
         EXPECT_EQ(s.page, (bookmark::PageMeta{.modified = "m", .canonical = "https://c", .section = "s",
                                               .keywords = {"k"}, .paywalled = true}));
       }},
      {"spec = 1\nname = \"\xff\"\n", false},
      {"spec = 1\nname = \"a\"\r\ntitle = \"b\"\r\n", true, [](const Sidecar& s) { EXPECT_EQ(s.title, "b"); }},
  };
  for (const auto& c : cases) {
    // This reader refuses a native date-time in a text field such as added, unlike
    // from_toml_value, which takes an already parsed table.
    auto s = Sidecar::from_toml(c.text);
    EXPECT_EQ(s.has_value(), c.readable) << c.text << (s ? "" : s.error());
    if (s && c.check) c.check(*s);
  }
}

TEST(SidecarFormat, SyncReaderTakesDateTimesAsText) {
  // Covers an offset date-time, a plain date and a plain time. The fraction must come back as
  // ".5", without padding zeros, and the conversion must reach into the tags array.
  auto doc = toml::parse("spec = 1\nadded = 2024-05-01T10:00:00Z\ntags = [1979-05-27, 07:32:00.5]\n");
  auto s = Sidecar::from_toml_value(doc);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->added, "2024-05-01T10:00:00Z");
  EXPECT_EQ(s->tags, (std::vector<std::string>{"1979-05-27", "07:32:00.5"}));
}

TEST(SidecarFormat, CollectionReadRules) {
  // A collection needs both spec and name, whereas an item can do without its name.
  EXPECT_FALSE(CollectionMeta::from_toml("spec = 1\n"));
  EXPECT_FALSE(CollectionMeta::from_toml("name = \"x\"\n"));
  EXPECT_FALSE(CollectionMeta::from_toml("spec = 1\nname = 3\n"));
  EXPECT_FALSE(CollectionMeta::from_toml("spec = 1\nname = \"x\"\nicon = 3\n"));
  // An unknown key does not block reading, but it is lost on the next write, unlike an item's
  // top-level extra keys. The spec number 2 is carried through unchanged.
  auto c = CollectionMeta::from_toml("spec = 2\nname = \"x\"\ncolor = \"#ff0000\"\nextra = [1, 2]\n");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->to_toml().value(), "spec = 2\nname = \"x\"\ncolor = \"#ff0000\"\n");
  // The table reader turns the date into text here as well, so it can serve as a name.
  auto parsed = CollectionMeta::from_toml_value(toml::parse("spec = 1\nname = 2024-01-02\n"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "2024-01-02");
}

TEST(SidecarFormat, WriterRefusesIllFormedText) {
  Sidecar s;
  // A lone lead byte is not valid UTF-8. The reader refuses such text, so writing it would produce
  // a file that cannot be loaded again.
  s.name = "bad \xc3";
  EXPECT_FALSE(s.to_toml());
  // Resets the name so that the second refusal can only come from the map key.
  s.name = "ok";
  s.content_media["\xff"] = "x";
  EXPECT_FALSE(s.to_toml());
}

// --- random records ---------------------------------------------------------------

class Gen {
 public:
  // The same seed replays the same draws, so adding, removing or reordering a draw changes the
  // records that follow it.
  explicit Gen(uint32_t seed) : rng_(seed) {}

  // Returns 0 to n - 1. n must not be 0, since n - 1 would wrap around to the largest size_t.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 0; }

  // One draw in eight gives an empty string and one in eight a long run of a single character, 300
  // or 70000 of them. The rest join up to eleven short pieces chosen to strain quoting and
  // escaping. Each piece is complete UTF-8, because the writer refuses anything else.
  std::string text() {
    switch (below(8)) {
      case 0: return "";
      case 1: return std::string(below(3) == 0 ? 70000 : 300, "ab\n\"\\\r"[below(6)]);
      default: break;
    }
    static const char* pieces[] = {"\"",   "\\",     "\n",     "\r\n", "\r",   "\t",     "'''",  "\"\"\"",
                                   "\x01", "\x7f",   "\x1f",   "é",    "日本", "🦊",     " ",    "a",
                                   "#",    "[x]",    "= ",     "\\u",  "\0",   "\xc2\xa0"};
    std::string s;
    size_t n = below(12);
    for (size_t i = 0; i < n; ++i) {
      if (coin()) {
        const char* p = pieces[below(std::size(pieces))];
        // As a C string the "\0" entry looks empty, so it is turned into a real one-character NUL
        // here; otherwise that case would add nothing.
        s += (*p == '\0') ? std::string(1, '\0') : std::string(p);
      } else {
        s += static_cast<char>('a' + below(26));
      }
    }
    return s;
  }
  // The value can itself be empty, so both "absent" and "present but empty" occur and must stay
  // distinct.
  std::optional<std::string> opt_text() { return coin() ? std::optional(text()) : std::nullopt; }
  std::vector<std::string> texts() {
    std::vector<std::string> v(below(4));
    for (auto& s : v) s = text();
    return v;
  }
  double real() {
    // Includes negative zero, the smallest subnormal and the largest finite double. NaN is left
    // out by necessity: it never equals itself, so a record holding it could not pass the equality
    // check.
    static const double specials[] = {0.0, -0.0, 1e20, -1e20, 61.28, 0.1, 1e-7, 5e-324, 1.7976931348623157e308,
                                      12.0, 3.0};
    if (coin()) return specials[below(std::size(specials))];
    return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
  }
  int64_t integer() {
    static const int64_t specials[] = {0, 1, -1, INT64_MIN, INT64_MAX};
    if (coin()) return specials[below(std::size(specials))];
    return std::uniform_int_distribution<int64_t>(-100000, 100000)(rng_);
  }

  // An extra value of any TOML type, with nesting.
  void extra_value(toml::table& into, const std::string& key, int depth) {
    // Cases 7 and 8 recurse. Above depth 2 only the scalar cases 0 to 6 can be drawn, which ends
    // the recursion; below that, a draw of 9 falls to the default and gives text.
    switch (below(depth > 2 ? 7 : 10)) {
      case 0: into.insert(key, text()); break;
      case 1: into.insert(key, integer()); break;
      case 2: into.insert(key, real()); break;
      case 3: into.insert(key, coin()); break;
      case 4: into.insert(key, toml::date_time{toml::date{2024, 5, 1}, toml::time{10, 0, 0}, toml::time_offset{2, 0}});
        break;
      case 5: into.insert(key, toml::date{1979, 5, 27}); break;
      case 6: into.insert(key, toml::time{7, 32, 0, 500000000}); break;
      case 7: {
        toml::table t;
        size_t n = below(4);
        // insert keeps an existing key, so a repeated key name leaves the table with fewer than n
        // entries.
        for (size_t i = 0; i < n; ++i) extra_value(t, key_text(), depth + 1);
        into.insert(key, std::move(t));
        break;
      }
      case 8: {  // array of values or of tables
        toml::array a;
        size_t n = below(4);
        bool tables = coin();
        for (size_t i = 0; i < n; ++i) {
          toml::table t;
          // Drawn even when the array is to hold tables, where the value is discarded.
          extra_value(t, "v", depth + 1);
          if (tables) {
            a.push_back(toml::table{});
            // The element is appended first and filled through the reference. That holds because
            // nothing is added to the array itself until the inner loop is over.
            auto& tt = *a.back().as_table();
            size_t m = below(3);
            for (size_t j = 0; j < m; ++j) extra_value(tt, key_text(), depth + 1);
          } else {
            // get cannot return null here, as the value was just inserted under "v". It may be a
            // table or an array itself, so one array can mix types.
            a.push_back(*t.get("v"));
          }
        }
        into.insert(key, std::move(a));
        break;
      }
      default: into.insert(key, text()); break;
    }
  }
  std::string key_text() {
    // Several names need quotes or escapes as keys: the empty one, the one with a line break, and
    // "dot.ted", which would otherwise be read as a nested path.
    static const char* keys[] = {"a", "b-c", "d_e", "F9", "with space", "dot.ted", "é", "\"q\"", "", "spec",
                                 "x\ny"};
    return keys[below(std::size(keys))];
  }

  // Fills every field, leaving about half of the optional ones unset, so present and absent keys
  // appear in many combinations.
  Sidecar sidecar() {
    Sidecar s;
    s.spec = static_cast<uint32_t>(below(3));
    s.name = text();
    s.kind = opt_text();
    s.added = opt_text();
    s.file_created = opt_text();
    s.updated = opt_text();
    s.deleted = opt_text();
    s.title = opt_text();
    s.description = opt_text();
    s.rating = coin() ? 0 : integer();
    s.tags = texts();
    s.collections = texts();
    s.pinned = texts();
    s.source_url = opt_text();
    s.ocr = opt_text();
    s.video = opt_text();
    s.content = opt_text();
    // The count is drawn once, in the loop's initialiser. Two equal random keys collapse into one
    // entry.
    for (size_t i = below(3); i > 0; --i) s.content_media[text()] = text();
    for (size_t i = below(3); i > 0; --i) s.markers.push_back({real(), coin() ? "" : text()});
    // Positional, so the order has to follow the struct's fields: width, height, size, format,
    // duration, animated.
    s.file = {integer(), integer(), integer(), coin() ? "" : text(), coin() ? std::optional(real()) : std::nullopt,
              coin() ? std::optional(coin()) : std::nullopt};
    if (coin()) s.bookmark = sidecar::BookmarkMeta{opt_text(), opt_text(), opt_text()};
    if (coin())
      s.page = bookmark::PageMeta{opt_text(),
                                  opt_text(),
                                  opt_text(),
                                  texts(),
                                  coin() ? std::optional(coin()) : std::nullopt,
                                  opt_text(),
                                  opt_text(),
                                  coin() ? std::optional(integer()) : std::nullopt};
    for (size_t i = below(4); i > 0; --i) {
      std::string k = key_text() + (coin() ? "" : "_x");
      // If left among the extra keys, it would be read back as the record's own spec and the
      // comparison would fail. "spec_x" remains a proper extra key, and nested tables may use
      // "spec" freely.
      if (k == "spec") continue;  // a known key, not an extra one
      extra_value(s.extra, k, 0);
    }
    return s;
  }

 private:
  std::mt19937 rng_;
};

TEST(SidecarFormat, RandomRecordsRoundTrip) {
  Gen gen(20250314);
  for (int i = 0; i < 400; ++i) {
    Sidecar s = gen.sidecar();
    auto first = s.to_toml();
    ASSERT_TRUE(first) << first.error();
    auto back = Sidecar::from_toml(*first);
    ASSERT_TRUE(back) << back.error() << "\n" << *first;
    // The record is streamed as text on failure, which is enough to reproduce a mismatch without
    // replaying the generator.
    EXPECT_EQ(*back, s) << *first;
    auto second = back->to_toml();
    ASSERT_TRUE(second);
    // Comparing text catches what equality lets through: 0.0 == -0.0 holds, so a lost sign would
    // only show as a difference between the two outputs.
    ASSERT_EQ(*second, *first);
    // The sync merge's reader of a parsed table agrees, date-times aside.
    auto parsed = Sidecar::from_toml_value(toml::parse(*first));
    ASSERT_TRUE(parsed) << parsed.error();
    // Only the name is compared, because date-times in the extra keys have become strings by now
    // and whole records could differ.
    EXPECT_EQ(parsed->name, s.name);
  }
}

TEST(PageMeta, JsonForms) {
  bookmark::PageMeta empty;
  EXPECT_TRUE(empty.is_empty());
  EXPECT_EQ(empty.to_json_text(), "{}");
  bookmark::PageMeta free_page{.paywalled = false};
  // A known "not paywalled" is data, so the record is not empty, and the key is written out.
  EXPECT_FALSE(free_page.is_empty());
  EXPECT_EQ(free_page.to_json_text(), "{\"paywalled\":false}");

  bookmark::PageMeta full{.modified = "m", .canonical = "https://c", .section = "s\n\"q\"", .keywords = {"a", "b"},
                          .paywalled = true, .content_type = "NewsArticle", .lang = "eng", .words = 12};
  EXPECT_EQ(full.to_json_text(),
            "{\"modified\":\"m\",\"canonical\":\"https://c\",\"section\":\"s\\n\\\"q\\\"\",\"keywords\":[\"a\",\"b\"],"
            "\"paywalled\":true,\"content_type\":\"NewsArticle\",\"lang\":\"eng\",\"words\":12}");
  // Parsing the text back checks the escapes too, as section holds a line break and quotes.
  EXPECT_EQ(bookmark::PageMeta::from_json_text(full.to_json_text()).value(), full);

  // Unknown keys are ignored whatever their type.
  EXPECT_EQ(bookmark::PageMeta::from_json_text("{\"words\":12,\"other\":[1]}").value(),
            (bookmark::PageMeta{.words = 12}));
  // For an optional field null means absent, but the list below refuses null for keywords.
  EXPECT_EQ(bookmark::PageMeta::from_json_text("{\"lang\":null}").value(), bookmark::PageMeta{});
  // Wrong types, fractions and repeated keys refuse the whole record. The last number is 2^64 - 1,
  // beyond the largest signed 64-bit integer, and must be refused instead of wrapping to -1.
  for (const char* bad : {"[]", "nope", "{\"words\":\"12\"}", "{\"words\":1.5}", "{\"keywords\":[1]}",
                          "{\"keywords\":null}", "{\"lang\":\"a\",\"lang\":\"b\"}", "{\"paywalled\":1}",
                          "{\"words\":18446744073709551615}"})
    EXPECT_FALSE(bookmark::PageMeta::from_json_text(bad)) << bad;
  // A repeated key in a nested, ignored object is no concern of the record's,
  // but two equal keys in different objects are not a repetition.
  EXPECT_TRUE(bookmark::PageMeta::from_json_text("{\"x\":{\"lang\":1},\"lang\":\"eng\"}"));
}

TEST(PageMeta, MergeMissing) {
  bookmark::PageMeta mine{.canonical = "https://a"};
  // Only gaps are filled: canonical keeps its own value, while keywords and words are taken over.
  mine.merge_missing({.canonical = "https://b", .keywords = {"k1", "k2"}, .words = 3});
  EXPECT_EQ(mine, (bookmark::PageMeta{.canonical = "https://a", .keywords = {"k1", "k2"}, .words = 3}));
  bookmark::PageMeta kept{.keywords = {"own"}};
  // Lists are not joined; a list that already has an entry stays as it is.
  kept.merge_missing({.keywords = {"other"}});
  EXPECT_EQ(kept.keywords, std::vector<std::string>{"own"});
}

}  // namespace
