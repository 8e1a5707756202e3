// Colour maths: parsing, OKLab distance, hue and the colour picker.
#include <gtest/gtest.h>

#include "library/colors.hpp"

using namespace colors;

TEST(Colors, ParseHex) {
  struct Case {
    const char* text;
    std::optional<std::array<double, 3>> want;
  } cases[] = {
      {"#FF8000", std::array<double, 3>{255, 128, 0}},
      {"ff8000", std::array<double, 3>{255, 128, 0}},
      {"##ff8000", std::array<double, 3>{255, 128, 0}},
      {"#000000", std::array<double, 3>{0, 0, 0}},
      {"#ff800", std::nullopt},
      {"#ff80001", std::nullopt},
      {"#gg8000", std::nullopt},
      {"", std::nullopt},
      {"#", std::nullopt},
      {"#+f+f+f", std::nullopt},
      {"#\xc3\xa9\xc3\xa9\xc3\xa9", std::nullopt},  // six bytes, three multi-byte characters
  };
  for (const auto& c : cases) {
    auto got = colors::parse_hex(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->r, (*c.want)[0]) << c.text;
      EXPECT_EQ(got->g, (*c.want)[1]) << c.text;
      EXPECT_EQ(got->b, (*c.want)[2]) << c.text;
    }
  }
}

TEST(Colors, OklabOfReferenceColours) {
  // Published OKLab values of white and pure red.
  colors::Lab white = colors::oklab({255, 255, 255});
  EXPECT_NEAR(white.l, 1.0, 1e-4);
  EXPECT_NEAR(white.a, 0.0, 1e-4);
  EXPECT_NEAR(white.b, 0.0, 1e-4);
  colors::Lab red = colors::oklab({255, 0, 0});
  EXPECT_NEAR(red.l, 0.627955, 1e-5);
  EXPECT_NEAR(red.a, 0.224863, 1e-5);
  EXPECT_NEAR(red.b, 0.125846, 1e-5);
}

TEST(Colors, MinColorDist) {
  const Rgb red{255, 0, 0};
  EXPECT_FALSE(colors::min_color_dist("[]", red));
  EXPECT_FALSE(colors::min_color_dist("not json", red));
  EXPECT_FALSE(colors::min_color_dist("[\"red\"]", red));
  EXPECT_FALSE(colors::min_color_dist("{\"a\":\"#ff0000\"}", red));
  EXPECT_FALSE(colors::min_color_dist("[\"#ff0000\", 3]", red));  // not an array of strings
  auto d = colors::min_color_dist("[\"#ff0000\", \"red\"]", red);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, 0.0);
  auto far = colors::min_color_dist("[\"#0000ff\", \"#8e3f00\"]", red);
  ASSERT_TRUE(far);
  EXPECT_NEAR(*far, 0.220034, 1e-5);
}

TEST(Colors, Hue) {
  struct Case {
    const char* palette;
    std::optional<double> want;
  } cases[] = {
      {"[\"#808080\"]", 0},
      {"[\"#ff0000\"]", 0},
      {"[\"#00ff00\"]", 120},
      {"[\"#0000ff\"]", 240},
      {"[\"#ff0080\", \"#00ff00\"]", 329.88},
      {"[\"red\", \"#00ff00\"]", std::nullopt},
      {"[]", std::nullopt},
      {"nope", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = colors::hue(c.palette);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.palette;
    if (got) {
      EXPECT_NEAR(*got, *c.want, 0.01) << c.palette;
    }
  }
}

TEST(Colors, PickColorsWeightsAndBuckets) {
  // One colour twice: one answer (weights 5 + 4 merge in the tally).
  EXPECT_EQ(colors::pick_colors({"[\"#ff0000\",\"#ff0000\"]"}), (std::vector<std::string>{"#ff0000"}));
  // Same bucket, equal weight: the byte-wise smaller text wins, the other is gone.
  EXPECT_EQ(colors::pick_colors({"[\"#fe0000\"]", "[\"#ff0000\"]"}), (std::vector<std::string>{"#fe0000"}));
  // Heavier one wins its bucket whatever the order.
  EXPECT_EQ(colors::pick_colors({"[\"#fe0000\"]", "[\"#ff0000\"]", "[\"#ff0000\"]"}), (std::vector<std::string>{"#ff0000"}));
  // Unreadable palettes are skipped; no palettes give nothing.
  EXPECT_TRUE(colors::pick_colors({}).empty());
  EXPECT_TRUE(colors::pick_colors({"x", "[1,2]"}).empty());
}

TEST(Colors, PickColorsVividBoundaries) {
  // #ffcccc: lightness exactly 0.9, vivid. #ffcdcd: lightness above 0.9, not.
  EXPECT_EQ(colors::pick_colors({"[\"#808080\",\"#ffcccc\"]"}), (std::vector<std::string>{"#ffcccc"}));
  auto fallback = colors::pick_colors({"[\"#808080\",\"#ffcdcd\"]"});
  EXPECT_EQ(fallback, (std::vector<std::string>{"#808080", "#ffcdcd"}));
}

TEST(Colors, PickColorsFallbackTakesEightHeaviestEntries) {
  // Greys, a very dark and a weakly saturated colour, and one text that is no colour.
  std::vector<std::string> palettes = {
      "[\"#000000\",\"#101010\",\"#202020\",\"#303030\",\"#404040\",\"#505050\"]",
      "[\"#606060\",\"#0a0000\",\"#777070\",\"junk\",\"#909090\"]",
  };
  auto got = colors::pick_colors(palettes);
  // Weights: #000000 5, #606060 5, #101010 4, #0a0000 4, #202020 3, #777070 3,
  // #303030 2, junk 2, then the 1s.
  EXPECT_EQ(got, (std::vector<std::string>{"#000000", "#606060", "#0a0000", "#101010", "#202020", "#777070",
                                           "#303030", "junk"}));
}

TEST(Colors, PickColorsKeepsTwelveHeaviestBuckets) {
  // 15 hues, one per 24-degree slice, all in the middle lightness band; the
  // first palettes get repeated so that weights differ.
  std::vector<std::string> hexes = {"#ff0000", "#ff6600", "#ffcc00", "#ccff00", "#66ff00", "#00ff00", "#00ff66",
                                    "#00ffcc", "#00ccff", "#0066ff", "#0000ff", "#6600ff", "#cc00ff", "#ff00cc",
                                    "#ff0066"};
  std::vector<std::string> palettes;
  for (size_t i = 0; i < hexes.size(); ++i)
    for (size_t n = 0; n < hexes.size() - i; ++n) palettes.push_back("[\"" + hexes[i] + "\"]");
  auto got = colors::pick_colors(palettes);
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(std::vector<std::string>(hexes.begin(), hexes.begin() + 12), got);
  // Equal weights: by text.
  std::vector<std::string> even;
  for (const auto& h : hexes) even.push_back("[\"" + h + "\"]");
  auto tied = colors::pick_colors(even);
  ASSERT_EQ(tied.size(), 12u);
  std::vector<std::string> sorted = hexes;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::vector<std::string>(sorted.begin(), sorted.begin() + 12), tied);
}

TEST(Colors, PaletteTextsReadAsJson) {
  // Plain texts take a quick path; everything else goes through the JSON reader.
  // Both must agree with JSON's rules.
  struct Case {
    const char* palette;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {R"(["#ff0000","#00ff00"])", std::vector<std::string>{"#ff0000", "#00ff00"}},
      {" [ \"#ff0000\" , \"x\" ]\n", std::vector<std::string>{"#ff0000", "x"}},
      {"[]", std::vector<std::string>{}},
      {"[ ]", std::vector<std::string>{}},
      {R"(["\u0023ff0000"])", std::vector<std::string>{"#ff0000"}},
      {R"(["caf\u00e9"])", std::vector<std::string>{"caf\xc3\xa9"}},
      {"[\"caf\xc3\xa9\"]", std::vector<std::string>{"caf\xc3\xa9"}},
      {R"(["#ff0000",])", std::nullopt},
      {R"(["#ff0000"] x)", std::nullopt},
      {R"(["#ff0000")", std::nullopt},
      {R"(["#ff0000", null])", std::nullopt},
      {R"([["#ff0000"]])", std::nullopt},
      {"[\"a\tb\"]", std::nullopt},  // a raw control character is not JSON
      {"[\"\xff\"]", std::nullopt},  // nor is a byte that is not UTF-8
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(colors::palette_entries(c.palette), c.want) << c.palette;
  EXPECT_EQ(colors::hue(R"(["\u002300ff00"])"), 120);
  EXPECT_EQ(colors::min_color_dist(" [\"#ff0000\"] ", colors::Rgb{255, 0, 0}), 0.0);
}
