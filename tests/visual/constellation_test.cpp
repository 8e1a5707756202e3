// The constellation: its statistics on small fixtures whose answers are known,
// the selection against the NumPy reference (tests/ref/constellation_ref.py) on
// generated libraries, `load` on a catalog with planted vectors and the tiny
// model, and the sheet renderer.
#include "visual/constellation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <random>

#include <fmt/format.h>
#include <cairo.h>

#include "picture_fixtures.hpp"
#include "testkit.hpp"
#include "visual/clip.hpp"
#include "visual/clip_fixtures.hpp"
#include "visual/clip_index.hpp"
#include "visual/constellation_run.hpp"

namespace {

namespace fs = std::filesystem;
namespace cst = constellation;
using Json = nlohmann::json;

// Used for constellation_ref.py and, together with the build root, for the tiny model that
// PlantedVault copies.
const fs::path kSource = CORVANE_SOURCE_DIR;
const fs::path kBuild = CORVANE_BINARY_DIR;

// Sums the squares in double and scales the copy it was given to length 1. The input must not be
// all zeros, since the division would then produce NaN.
std::vector<float> unit(std::vector<float> v) {
  double n = 0;
  for (float x : v) n += double(x) * x;
  for (float& x : v) x = float(x / std::sqrt(n));
  return v;
}

// A unit vector at `deg` degrees in the plane of the first two axes.
std::vector<float> at_angle(double deg, size_t dim = 4) {
  // The other axes stay 0, so the dot product of two such vectors is the cosine of the angle
  // between them: 10° and 30° give cos 20°.
  std::vector<float> v(dim, 0.0f);
  v[0] = float(std::cos(deg * std::numbers::pi / 180));
  v[1] = float(std::sin(deg * std::numbers::pi / 180));
  return v;
}

// Ids run from 1 in list order, so entry i has id i + 1; the load test depends on this when it
// picks ids 1, 2 and 5. The seed makes the list the same on each call within a run.
std::vector<cst::Entry> random_entries(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> d;
  std::vector<cst::Entry> out;
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v(dim);
    for (float& x : v) x = d(gen);
    out.emplace_back(int64_t(i + 1), unit(v));
  }
  return out;
}

// --- statistics -----------------------------------------------------------------

TEST(ConstellationStats, ZScores) {
  struct Case {
    std::vector<float> in, out;
  };
  // The deviation divides by n: {1, 2, 3} has variance 2/3, and 1 / sqrt(2/3) = 1.2247449. Without
  // any spread the answer is zeros, not a division by zero; 1 + 1e-9f rounds to 1 as a float and
  // belongs there too. A single NaN turns the whole result to zeros.
  const Case cases[] = {
      {{}, {}},
      {{3, 3, 3}, {0, 0, 0}},
      {{1, 3}, {-1, 1}},
      {{1, 2, 3}, {-1.2247449f, 0, 1.2247449f}},
      {{1, 1 + 1e-9f}, {0, 0}},
      {{NAN, 1}, {0, 0}},
  };
  for (const Case& c : cases) {
    auto z = cst::zscores(c.in);
    ASSERT_EQ(z.size(), c.out.size());
    for (size_t i = 0; i < z.size(); ++i) EXPECT_NEAR(z[i], c.out[i], 1e-6) << i;
  }
}

TEST(ConstellationStats, PalettesAndTheirMeasures) {
  struct Case {
    std::string column;
    std::vector<cst::Rgb> colours;
  };
  // Two degrees of tolerance show here. A string that is no six-digit colour is dropped and its
  // neighbours stay, but a column that is not a valid JSON list of strings gives no colours at
  // all, as with the 3 next to a good colour. Spaces around a colour are trimmed, the no-break and
  // the ideographic one included, and repeated # signs are accepted.
  const Case cases[] = {
      {R"(["#FF0000", " ##00ff00 ", "abc"])", {{255, 0, 0}, {0, 255, 0}}},
      {R"(["abc"])", {}},
      {"not json", {}},
      {R"({"a": "#ff0000"})", {}},
      {R"(["#ff0000", 3])", {}},
      {"[\"\xc2\xa0#0a0B0c\xe3\x80\x80\", \"#12345\", \"#1234567\", \"#gg0000\"]", {{10, 11, 12}}},
      {" [ \"#ff0000\" ,\n\"#00FF00\" ] ", {{255, 0, 0}, {0, 255, 0}}},
      {R"(["\u0023ff0000"])", {{255, 0, 0}}},
      {R"(["#ff0000",])", {}},
      {R"(["#ff0000"] x)", {}},
      {R"(["#ff0000")", {}},
      {"[]", {}},
      {"[\"#ff0000\", \"\xff\"]", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(cst::parse_palette(c.column), c.colours) << c.column;

  cst::Library lib;
  lib.palettes[1] = {{128, 128, 128}, {20, 20, 20}};
  lib.palettes[2] = {{255, 0, 0}, {255, 255, 255}};
  // Item 9 has no palette and gets middle luminance and zero saturation, so a missing palette
  // needs no special handling by the caller.
  EXPECT_FLOAT_EQ(lib.lum(9), 0.5f);
  EXPECT_FLOAT_EQ(lib.sat(9), 0.0f);
  EXPECT_FLOAT_EQ(lib.sat(1), 0.0f);
  // The mean over the swatches: pure red has luminance 0.2126 and white 1, giving 0.6063. Their
  // saturations of 1 and 0 average to 0.5 on the next line.
  EXPECT_NEAR(lib.lum(2), (0.2126 + 1.0) / 2, 1e-6);
  EXPECT_NEAR(lib.sat(2), 0.5, 1e-6);
}

TEST(ConstellationStats, WeightsKeepTwoDecimals) {
  EXPECT_EQ(cst::shortest(cst::weight_of(0.456f)), 0.46);
  // 0.125 is exact in binary and lies halfway between two hundredths, so this fixes the rounding
  // of ties: upwards, to 0.13.
  EXPECT_EQ(cst::shortest(cst::weight_of(0.125f)), 0.13);
  // Widening 0.46f directly would give about 0.46000000834. The result has to be the double
  // written 0.46, the shortest text that names the float.
  EXPECT_EQ(cst::shortest(0.46f), 0.46);
}

TEST(ConstellationStats, IndexKeyFollowsIdsAndFirstComponents) {
  auto v = random_entries(50, 8, 7);
  v[3].second.clear();  // an empty vector counts too
  const uint64_t key = cst::index_key(v);

  auto other = v;
  // Component 5 is changed first and the key must hold; the same entry's component 0 follows and
  // the key must move. Swapping two entries and dropping the last one then show that order and
  // length count as well.
  other[10].second[5] += 0.5f;
  EXPECT_EQ(cst::index_key(other), key) << "only the first component counts";
  other[10].second[0] += 0.5f;
  EXPECT_NE(cst::index_key(other), key);
  other = v;
  std::swap(other[1], other[2]);
  EXPECT_NE(cst::index_key(other), key);
  other = v;
  other.pop_back();
  EXPECT_NE(cst::index_key(other), key);

  // The same bytes through the Python reference's SipHash-1-3.
  testkit::TempDir tmp;
  Json lib = Json::array();
  for (const auto& [id, vec] : v) lib.push_back({id, vec});
  std::ofstream(tmp / "lib.json") << lib.dump();
  // The second round is the empty library, whose key must also agree with the reference.
  for (auto entries : {v, std::vector<cst::Entry>{}}) {
    Json l = Json::array();
    for (const auto& [id, vec] : entries) l.push_back({id, vec});
    // The stream is a temporary, destroyed at the end of this statement. The file is therefore
    // flushed and closed before the script opens it.
    std::ofstream(tmp / "lib.json") << l.dump();
    auto out = clipfix::python({clipfix::ref_script(kSource, "constellation_ref.py").string(), "key",
                                (tmp / "lib.json").string()});
    ASSERT_TRUE(out);
    EXPECT_EQ(std::stoull(*out), cst::index_key(entries));
  }
}

TEST(ConstellationStats, HubnessNeighbourCount) {
  // Seven items have no hubs; eight on a line of 10° steps give k = 2, so each
  // item is reported by its neighbours within two steps' reach: counts
  // 1, 2, 3, 2, 2, 3, 2, 1.
  std::vector<cst::Entry> line;
  // Ids 100 to 107 stand at 0° to 70°. The ends find both neighbours on one side: 100 reports 101
  // and 102, while 102 is also reported by 101 and 103, which makes its count 3.
  for (int i = 0; i < 8; ++i) line.emplace_back(100 + i, at_angle(10.0 * i));
  EXPECT_TRUE(cst::hub_scores(std::span(line).first(7), {}).empty());
  auto hubs = cst::hub_scores(line, {});
  // Only z-scores come back from hub_scores, so the hand-made counts pass through the same zscores
  // function before the comparison.
  auto expect = cst::zscores(std::vector<float>{1, 2, 3, 2, 2, 3, 2, 1});
  ASSERT_EQ(hubs.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(hubs[100 + i], expect[size_t(i)], 1e-5) << i;

  // One shared collection: no neighbour is counted, all counts are equal.
  std::unordered_map<int64_t, cst::FolderSet> one;
  // A neighbour that shares a collection with the querying item is skipped. With everything in
  // collection 5 all counts are 0, and equal counts have z-score 0.
  for (const auto& e : line) one[e.first] = {5};
  for (const auto& [id, z] : cst::hub_scores(line, one)) EXPECT_EQ(z, 0.0f) << id;
}

TEST(ConstellationStats, HubnessQueriesEverySecondItemFrom4000) {
  // Even items in collection 1, odd ones in 2: only neighbours of the other
  // parity count, so when only even items are queried no even item is ever
  // reported and all of them share the lowest z-score.
  for (size_t n : {3999u, 4000u}) {
    auto v = random_entries(n, 16, 11);
    std::unordered_map<int64_t, cst::FolderSet> folders;
    for (size_t i = 0; i < n; ++i) folders[v[i].first] = {int64_t(1 + i % 2)};
    auto hubs = cst::hub_scores(v, folders);
    float lowest = INFINITY;
    for (const auto& [id, z] : hubs) lowest = std::min(lowest, z);
    bool evens_lowest = true;
    for (size_t i = 0; i < n; i += 2) evens_lowest = evens_lowest && hubs[v[i].first] == lowest;
    // A single comparison covers both directions: the flag must be false for 3999 and true for
    // 4000.
    EXPECT_EQ(evens_lowest, n == 4000) << n;
  }
}

// --- the selection ----------------------------------------------------------------

// A seed and ten candidates on spokes of their own at growing angles from it
// (ids 11..18 at 10° to 66°), so that two candidates are at most 0.937 alike;
// the last two (19, 20) are the same vector at 80°. No palettes, no words.
std::vector<float> spoke(double deg, size_t axis) {
  // Two spokes on different axes share only component 0, so their dot product is the product of
  // the cosines. The closest pair, at 10° and 18°, gives 0.985 * 0.951 = 0.937. The axis must lie
  // between 1 and 11, as axis 0 would overwrite the cosine.
  std::vector<float> v(12, 0.0f);
  v[0] = float(std::cos(deg * std::numbers::pi / 180));
  v[axis] = float(std::sin(deg * std::numbers::pi / 180));
  return v;
}

cst::Library fan() {
  cst::Library lib;
  // At 0° the sine is 0, so the seed lies wholly on axis 0 and its likeness to a candidate is the
  // cosine of that candidate's angle.
  lib.vectors.emplace_back(1, spoke(0, 1));
  // Each candidate has an axis of its own, 2 to 9, at 10°, 18° and so on up to 66°. The twins
  // share axis 10.
  for (int i = 0; i < 8; ++i) lib.vectors.emplace_back(11 + i, spoke(10.0 + 8.0 * i, size_t(i + 2)));
  lib.vectors.emplace_back(19, spoke(80, 10));
  lib.vectors.emplace_back(20, spoke(80, 10));
  return lib;
}

std::vector<int64_t> ids_of(const std::vector<cst::Pick>& picks) {
  std::vector<int64_t> out;
  for (const auto& p : picks) out.push_back(p.id);
  return out;
}

TEST(ConstellationSelect, SeedsAndRefusals) {
  cst::Library lib = fan();
  cst::Params p;
  // Seeds without a vector are dropped without an error as long as one remains, while a repeated
  // seed is kept twice, as the check after it shows.
  p.seeds = {1, 999};
  auto r = cst::compute(lib, p);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->seeds, (std::vector<int64_t>{1}));
  p.seeds = {1, 1};
  EXPECT_EQ(cst::compute(lib, p)->seeds, (std::vector<int64_t>{1, 1}));

  struct Case {
    std::vector<int64_t> seeds;
    std::unordered_set<int64_t> exclude;
    std::optional<std::unordered_set<int64_t>> only;
    std::string_view error;
  };
  // No usable seed and no remaining candidate are separate refusals. In the last case `only` is
  // present but empty, which allows nothing, unlike an absent `only`, which sets no limit.
  const Case cases[] = {
      {{}, {}, {}, cst::kNoSeeds},
      {{999}, {}, {}, cst::kNoSeeds},
      {{1}, {11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, {}, cst::kNothingLeft},
      {{1}, {}, std::unordered_set<int64_t>{}, cst::kNothingLeft},
  };
  for (const Case& c : cases) {
    cst::Params q;
    q.seeds = c.seeds;
    q.exclude = c.exclude;
    q.only = c.only;
    auto got = cst::compute(lib, q);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(ConstellationSelect, OtherModesSkipTheClosestAndBreakTiesLate) {
  // Ten candidates, limit 16: skip 2, end 50, so the pool is the order's
  // positions 2 to 9 and the two closest (11, 12) are never offered. Without
  // palettes the scores are 0.2 × zfar: the farthest comes first, and of the
  // two equal ones the later (20); its twin then loses 6.4 and comes last.
  cst::Library lib = fan();
  cst::Params p;
  p.seeds = {1};
  p.limit = 16;
  p.keep = cst::Keep::Colors;
  auto r = cst::compute(lib, p);
  ASSERT_TRUE(r) << r.error();
  auto ids = ids_of(r->items);
  // Ten candidates less the two skipped leave eight, below the limit of 16, so the whole pool is
  // returned and the order alone is under test.
  ASSERT_EQ(ids.size(), 8u);
  EXPECT_EQ(ids.front(), 20);
  EXPECT_EQ(ids.back(), 19);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 11) + std::count(ids.begin(), ids.end(), 12), 0);
  EXPECT_TRUE(r->surprise.empty());
  EXPECT_TRUE(r->palette.empty());
  for (const auto& pick : r->items) {
    // With a single seed, the nearest seed of every pick can only be that one.
    EXPECT_EQ(pick.near, 1);
    EXPECT_FALSE(pick.palette_match);
  }
  // With limit 6 and that pool of 8, six are picked.
  p.limit = 6;
  EXPECT_EQ(cst::compute(lib, p)->items.size(), 6u);
}

TEST(ConstellationSelect, SwatchesOfOneColour) {
  cst::Library lib = fan();
  // The seed's one colour has to fill all three roles. In hex, 200 is c8 and 40 is 28, hence
  // #c82828.
  lib.palettes[1] = {{200, 40, 40}};
  cst::Params p;
  p.seeds = {1};
  p.keep = cst::Keep::Style;
  p.limit = 6;
  auto r = cst::compute(lib, p);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->palette.size(), 3u);
  EXPECT_EQ(r->palette[0].hex, "#c82828");
  EXPECT_EQ(r->palette[0].role, "background");
  EXPECT_EQ(r->palette[1].role, "accent");
  EXPECT_EQ(r->palette[2].hex, "#c82828");
  EXPECT_EQ(r->palette[2].role, "light");
  lib.palettes[1] = {{90, 90, 90}};  // grey: no accent
  EXPECT_EQ(cst::compute(lib, p)->palette.size(), 2u);
}

// Every pick field the reference answers, compared; floats within 1e-5.
void expect_picks(const Json& want, const std::vector<cst::Pick>& got, const std::string& where) {
  // The order of the picks is part of the comparison. A different count leaves this helper before
  // any index is used, and the calling test goes on with its next comparison.
  ASSERT_EQ(want.size(), got.size()) << where;
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(want[k]["id"].get<int64_t>(), got[k].id) << where << " pick " << k;
    EXPECT_EQ(want[k]["near"].get<int64_t>(), got[k].near) << where << " pick " << k;
    EXPECT_NEAR(want[k]["look"].get<double>(), got[k].look, 1e-5) << where << " pick " << k;
    EXPECT_EQ(want[k]["words"].get<std::vector<std::string>>(), got[k].words) << where << " pick " << k;
    EXPECT_EQ(want[k]["palette_match"].get<bool>(), got[k].palette_match) << where << " pick " << k;
  }
}

// The script is called twice: first it writes 50 generated cases to a file, then it answers them
// with one JSON line each. Every case is rebuilt as a Library and goes through hub_scores and
// compute, and each part of the answer is compared.
TEST(ConstellationSelect, MatchesTheReferenceOnGeneratedLibraries) {
  testkit::TempDir tmp;
  const std::string ref = clipfix::ref_script(kSource, "constellation_ref.py").string();
  const std::string cases_path = (tmp / "cases.json").string();
  ASSERT_TRUE(clipfix::python({ref, "cases", cases_path, "50"}));
  auto answers = clipfix::python({ref, "select", cases_path}, 1200);
  ASSERT_TRUE(answers);
  std::ifstream in(cases_path);
  Json cases = Json::parse(in);
  std::istringstream lines(*answers);
  for (size_t c = 0; c < cases.size(); ++c) {
    std::string line;
    // One line is taken for each case before anything can skip the rest of the loop, so cases and
    // answers stay in step even after an expected error.
    ASSERT_TRUE(std::getline(lines, line)) << c;
    Json want = Json::parse(line);
    const Json& k = cases[c];
    const std::string where = fmt::format("case {} ({} items, {})", c, k["vectors"].size(),
                                          k["params"]["keep"].get<std::string>());
    cst::Library lib;
    for (const auto& e : k["vectors"]) lib.vectors.emplace_back(e[0].get<int64_t>(), e[1].get<std::vector<float>>());
    // JSON object keys are text, so the item ids of palettes, folders and hubs are turned back
    // into numbers with stoll.
    for (const auto& [id, cols] : k["palettes"].items())
      for (const auto& col : cols) lib.palettes[std::stoll(id)].push_back(col.get<cst::Rgb>());
    for (const auto& [id, fs] : k["folders"].items()) lib.folders[std::stoll(id)] = fs.get<cst::FolderSet>();
    for (const auto& w : k["words"]) lib.words.emplace_back(w[0].get<std::string>(), w[1].get<std::vector<float>>());
    // Unlike the hubness, the word scores stay our own, so a fault in them would show up in the
    // picks or the style words.
    lib.word_z = cst::word_zscores(lib.words, lib.vectors);

    // Hubness: the same z-scores, apart from neighbours whose scores tie to the
    // last float bits at the k-th place (the product sums in another order): such
    // a neighbour moves one count, which moves that item's z-score by a whole
    // step and every other one by a hair. The selection then runs on the
    // reference's hubness, so such a tie cannot change what it is compared on.
    auto hubs = cst::hub_scores(lib.vectors, lib.folders);
    ASSERT_EQ(hubs.size(), want["hubs"].size()) << where;
    std::vector<float> levels;
    for (const auto& [id, z] : want["hubs"].items()) levels.push_back(z.get<float>());
    std::sort(levels.begin(), levels.end());
    // Each count maps to one z-score level, so the smallest real gap between sorted levels is the
    // worth of one count. Gaps up to 1e-4 are taken as rounding. If all scores are equal, it stays
    // infinite and the tolerance below is 0.05.
    float step = INFINITY;  // one count in z-score units
    for (size_t i = 1; i < levels.size(); ++i)
      if (levels[i] - levels[i - 1] > 1e-4f) step = std::min(step, levels[i] - levels[i - 1]);
    size_t off = 0;
    for (const auto& [id, z] : want["hubs"].items()) {
      // Adds 1 for each item that is off by more than half a count, or by more than 0.05 if that
      // is less. With a step of 0.4 the limit is 0.05; with 0.06 it is 0.03.
      off += std::fabs(hubs[std::stoll(id)] - z.get<float>()) > std::min(step / 2, 0.05f);
      lib.hubs[std::stoll(id)] = z.get<float>();
    }
    // One item in a hundred plus two may differ: 300 items allow 5.
    EXPECT_LE(off, hubs.size() / 100 + 2) << where;

    cst::Params p;
    p.seeds = k["params"]["seeds"].get<std::vector<int64_t>>();
    for (int64_t e : k["params"]["exclude"]) p.exclude.insert(e);
    for (const auto& w : k["params"]["drop_words"]) p.drop_words.insert(w.get<std::string>());
    p.limit = k["params"]["limit"].get<size_t>();
    // Dereferenced without a check, so the generator must use only mode names that keep_of knows.
    p.keep = *cst::keep_of(k["params"]["keep"].get<std::string>());
    auto got = cst::compute(lib, p);
    if (want.contains("error")) {
      ASSERT_FALSE(got) << where;
      EXPECT_EQ(got.error(), want["error"].get<std::string>()) << where;
      // A refused case has no picks to compare, and its answer line has already been consumed
      // above.
      continue;
    }
    ASSERT_TRUE(got) << where << ": " << got.error();
    EXPECT_EQ(want["seeds"].get<std::vector<int64_t>>(), got->seeds) << where;
    expect_picks(want["items"], got->items, where + " items");
    expect_picks(want["surprise"], got->surprise, where + " surprise");
    ASSERT_EQ(want["style"].size(), got->style.size()) << where;
    for (size_t s = 0; s < got->style.size(); ++s) {
      EXPECT_EQ(want["style"][s]["word"].get<std::string>(), got->style[s].first) << where;
      EXPECT_NEAR(want["style"][s]["weight"].get<double>(), got->style[s].second, 1e-5) << where;
    }
    ASSERT_EQ(want["palette"].size(), got->palette.size()) << where;
    for (size_t s = 0; s < got->palette.size(); ++s) {
      EXPECT_EQ(want["palette"][s]["hex"].get<std::string>(), got->palette[s].hex) << where;
      EXPECT_EQ(want["palette"][s]["role"].get<std::string>(), got->palette[s].role) << where;
    }
  }
}

// --- load, on a catalog with planted vectors and the tiny model ---------------------

std::string blob_hex(const std::vector<float>& v) {
  std::string out;
  // Two digits for every byte, with a leading zero where needed, because the text goes into an SQL
  // x'..' literal: 10 is written 0a.
  for (uint8_t b : clip::vector_to_blob(v)) out += fmt::format("{:02x}", b);
  return out;
}

struct PlantedVault {
  testkit::TestVault vault;
  testkit::TempDir data;
  // Optional so that the constructor can set the variable once the folder is filled. Declared
  // after data, it is destroyed before the folder it points to.
  std::optional<testkit::EnvVar> config;

  // Prepares a vault and a data folder of its own, with the tiny model unless told otherwise.
  // Loading takes only the state, so the model folder reaches it through CORVANE_CONFIG_DIR.
  explicit PlantedVault(bool model = true) {
    if (model) {
      auto dir = clipfix::model_dir(kSource, kBuild, "tiny");
      EXPECT_TRUE(dir);
      if (dir) fs::copy(*dir / "models", data / "models", fs::copy_options::recursive);
    }
    config.emplace("CORVANE_CONFIG_DIR", data.path().c_str());
    vault.state.clip = std::make_shared<clip::ClipCell>();
    // The statistics are cached outside the vault, so without this reset results from an earlier
    // test in the same process could be found again.
    cst::testing::reset_caches();
  }

  // Plants one asset row and its vector. The palette is pasted into the SQL as it stands, so the
  // caller passes NULL or a text already in single quotes. Any deleted_at other than NULL puts the
  // item in the trash.
  void add(int64_t id, const std::vector<float>& v, const std::string& palette = "NULL", bool trashed = false) {
    vault.exec(fmt::format(
        "INSERT INTO assets (id, hash, path, name, thumb_status, created_at, width, height, ratio, palette, deleted_at) "
        "VALUES ({0}, '{0:016x}', 'originals/{0}.png', 'p{0}.png', 'done', 0, 10, 10, 1, {1}, {2})",
        id, palette, trashed ? "5" : "NULL"));
    vault.exec(fmt::format("INSERT INTO clip_vectors VALUES ({}, x'{}', 'clip-vit-b32', 0)", id, blob_hex(v)));
    // Drops the vectors held in memory, so that the next load reads the rows just written.
    vault.state.vectors.lock()->reset();
  }
};

TEST(ConstellationLoad, RefusalsBeforeAnyWork) {
  PlantedVault none(false);
  // Asked before the second vault is built, because that one's constructor points
  // CORVANE_CONFIG_DIR at a folder that does have a model.
  EXPECT_EQ(cst::load(none.vault.state).error(), cst::kNeedsModel);
  PlantedVault empty;
  EXPECT_EQ(cst::load(empty.vault.state).error(), cst::kNotIndexed);
}

TEST(ConstellationLoad, LiveItemsPalettesFoldersAndCachedStatistics) {
  PlantedVault v;
  auto entries = random_entries(12, 512, 3);
  for (const auto& [id, vec] : entries) v.add(id, vec, id == 2 ? "'[\"#ff0000\", \"abc\"]'" : "NULL", id == 5);
  // The trashed item gets a valid palette too, so finding a single palette below shows that it was
  // left out for being in the trash, not for lack of colours.
  v.vault.exec("UPDATE assets SET palette = '[\"#00ff00\"]' WHERE id = 5");
  v.vault.exec("INSERT INTO folders (id, name) VALUES (1, 'Brand'), (2, 'Moodboard')");
  v.vault.exec("INSERT INTO asset_folders (asset_id, folder_id) VALUES (5, 1), (5, 2), (3, 2)");

  auto lib = cst::load(v.vault.state);
  ASSERT_TRUE(lib) << lib.error();
  ASSERT_EQ(lib->vectors.size(), 11u);
  for (const auto& e : lib->vectors) EXPECT_NE(e.first, 5);
  EXPECT_EQ(lib->palettes.size(), 1u);
  // "abc" in the stored column is no colour, so only the red remains.
  EXPECT_EQ(lib->palettes.at(2), (std::vector<cst::Rgb>{{255, 0, 0}}));
  EXPECT_EQ(lib->folders.at(5), (cst::FolderSet{1, 2})) << "links of trashed items stay";
  ASSERT_EQ(lib->words.size(), 80u);
  EXPECT_EQ(lib->words[0].first, "dark");
  EXPECT_EQ(lib->words[79].first, "moody");
  EXPECT_EQ(lib->words[33].first, "3d render");
  // Encodes the word again through the same cell: load must keep the vector exactly as the model
  // returns it.
  auto direct = v.vault.state.clip->with(v.data.path(), [](const clip::Clip& c) { return c.encode_text("dark"); });
  EXPECT_EQ(lib->words[0].second, *direct);
  ASSERT_EQ(lib->word_z.size(), 80u);
  // One row per word, and in it one score for each of the 11 live items.
  EXPECT_EQ(lib->word_z[7].size(), 11u);
  EXPECT_EQ(lib->hubs, cst::hub_scores(lib->vectors, lib->folders));

  // A change past the first component keeps the key: the cached statistics stay.
  v.vault.exec(fmt::format("UPDATE clip_vectors SET vector = x'{}' WHERE asset_id = 1",
                           blob_hex([&] {
                             auto w = entries[0].second;
                             // Swaps components 1 and 2 only. Ids, order and component 0 stay the
                             // same, and those are what index_key depends on.
                             std::swap(w[1], w[2]);
                             return w;
                           }())));
  // The row was changed directly in the database, so the held vectors must be dropped for load to
  // see the new one. The old word scores then come back although the vector differs.
  v.vault.state.vectors.lock()->reset();
  auto again = cst::load(v.vault.state);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->word_z, lib->word_z);

  // Everything in the trash: nothing to choose from, and the selection says so.
  v.vault.exec("UPDATE assets SET deleted_at = 9");
  auto gone = cst::load(v.vault.state);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_TRUE(gone->vectors.empty());
  EXPECT_TRUE(gone->hubs.empty());
  ASSERT_EQ(gone->word_z.size(), 80u);
  // The word rows are still there but empty, one slot for each of zero items, so code that walks
  // the 80 words needs no special case.
  EXPECT_TRUE(gone->word_z[0].empty());
  cst::Params p;
  p.seeds = {1};
  EXPECT_EQ(cst::compute(*gone, p).error(), cst::kNoSeeds);
}

TEST(ConstellationLoad, AModelThatFailsLeavesTheWordsToTheNextCall) {
  PlantedVault v;
  v.add(1, random_entries(1, 512, 1)[0].second);
  fs::path weights = v.data / "models" / std::string(clip::kWeightsFile);
  // The real weights are set aside and a bad file takes their place, so the model counts as
  // installed and fails only on loading.
  fs::rename(weights, v.data / "kept");
  std::ofstream(weights) << "not a weights file";
  auto failed = cst::load(v.vault.state);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("weights: ")) << failed.error();
  // Renaming replaces the bad file. The load after it must succeed, which it could not do if the
  // first failure had been kept as the answer.
  fs::rename(v.data / "kept", weights);
  auto lib = cst::load(v.vault.state);
  ASSERT_TRUE(lib) << lib.error();
  ASSERT_EQ(lib->vectors.size(), 1u);
  EXPECT_EQ(lib->vectors[0].first, 1);
}

// --- the sheet ----------------------------------------------------------------------

struct Png {
  int width = 0, height = 0;
  std::vector<uint32_t> argb;  // premultiplied, as cairo reads it
};

// On failure cairo still returns a surface object that carries the error, so the status is checked
// and the surface destroyed on that path as well. The pixels are copied out before the final
// destroy, which frees them.
std::optional<Png> read_png(const fs::path& p) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(p.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return std::nullopt;
  }
  Png out{cairo_image_surface_get_width(s), cairo_image_surface_get_height(s), {}};
  // Rows may be padded, so each one is found by the stride and not by width * 4.
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* d = cairo_image_surface_get_data(s);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) out.argb.push_back(*reinterpret_cast<const uint32_t*>(d + y * stride + x * 4));
  cairo_surface_destroy(s);
  return out;
}

// Rows are stored one after another without gaps: in a picture 60 wide, (10, 2) is element 130.
// There is no bounds check here.
uint32_t pixel(const Png& p, int x, int y) { return p.argb[size_t(y * p.width + x)]; }

TEST(ConstellationSheet, SizesAndRefusals) {
  testkit::TempDir tmp;
  fs::path thumbs = tmp / "vault" / "thumbs";
  fs::create_directories(thumbs);
  // Without a body the document paints nothing, which the transparency check on the last pixel
  // makes use of.
  auto doc = [](int w, int h, const std::string& body = "") {
    return fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="{}" height="{}">{}</svg>)", w, h, body);
  };
  struct Case {
    std::string svg;
    uint32_t width;
    int out_w, out_h;  // 0: refused with kSheetTooLarge
  };
  // The height follows from the width and the document's proportions: 2400 * 1000 / 1600 = 1500,
  // and 10 * 2 / 3 = 6.67 rounds to 7. The refusals cover a width of 0, a derived height of 40000,
  // a requested width of 40000, and a square of 20000 on each side.
  const Case cases[] = {
      {doc(1600, 1000, R"(<rect x="0" y="0" width="800" height="1000" fill="#b84a2e"/>)"), 2400, 2400, 1500},
      {doc(3, 2), 10, 10, 7},
      {doc(3, 2), 0, 0, 0},
      {doc(100, 40000), 100, 0, 0},
      {doc(40000, 10), 40000, 0, 0},
      {doc(1000, 1000), 20000, 0, 0},
  };
  for (const Case& c : cases) {
    // Width and text length together give every accepted case a file name of its own, so no check
    // can read a sheet left by an earlier case.
    fs::path out = tmp / fmt::format("sheet-{}-{}", c.width, c.svg.size());  // no ".png": kept as given
    auto got = cst::render_sheet(thumbs, c.svg, out.string(), c.width);
    if (c.out_w == 0) {
      EXPECT_EQ(got.error(), cst::kSheetTooLarge) << c.svg;
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, out.string());
    auto png = read_png(out);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, c.out_w);
    EXPECT_EQ(png->height, c.out_h);
    // The corner is clear in the painted case too, because its rectangle covers only the left half
    // of the document.
    EXPECT_EQ(pixel(*png, png->width - 1, png->height - 1) >> 24, 0u) << "unpainted pixels are transparent";
    if (c.width == 2400) {
      // Alpha is the top byte. At full opacity premultiplying changes nothing, so the fill #b84a2e
      // comes out as it was written.
      EXPECT_EQ(pixel(*png, 10, 10), 0xffb84a2eu);
    }
  }
  // Not SVG: the parser's message, and no file.
  auto bad = cst::render_sheet(thumbs, "this is not svg", (tmp / "bad.png").string(), 100);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
  EXPECT_FALSE(fs::exists(tmp / "bad.png"));
  EXPECT_EQ(cst::render_sheet(thumbs, doc(3, 2), "relative.png", 10).error(), "path must be absolute");
  // Runs after accepted and refused sheets alike, so neither kind may leave a temporary file
  // beside its target.
  for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
}

TEST(ConstellationSheet, DrawsThumbnailsOnly) {
  testkit::TempDir tmp;
  fs::path thumbs = tmp / "vault" / "thumbs";
  fs::create_directories(thumbs);
  // Each source has its own colour: green inside thumbs, blue for the picture outside, red for the
  // included SVG. A wrongly drawn cell can be told by its colour.
  fixtures::save(fixtures::solid(20, 20, {0, 200, 0}), thumbs / "ab_preview.jpg");
  fixtures::save(fixtures::solid(20, 20, {0, 0, 200}), tmp / "outside.png");
  std::ofstream(tmp / "outside.svg") << R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20">)"
                                        R"(<rect width="20" height="20" fill="red"/></svg>)";
  // Three cells of 20 units side by side, one for each way of pulling in a file: href, xlink:href
  // and an XInclude. The last piece needs the longer raw-string delimiter because translate(40 0)
  // is followed by a quote, which would end a plain one.
  const std::string svg = fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )"
      R"(xmlns:xi="http://www.w3.org/2001/XInclude" width="60" height="20">)"
      R"(<image x="0" y="0" width="20" height="20" href="{}"/>)"
      R"(<image x="20" y="0" width="20" height="20" xlink:href="{}"/>)"
      R"svg(<g transform="translate(40 0)"><xi:include href="{}" parse="xml"/></g></svg>)svg",
      (thumbs / "ab_preview.jpg").string(), (tmp / "outside.png").string(), (tmp / "outside.svg").string());
  fs::path out = tmp / "sheet.png";
  // The width equals the document's 60 units, so one unit is one pixel and x = 10, 30 and 50 are
  // the middles of the cells. Refused references do not make the call fail; their cells just stay
  // empty.
  ASSERT_TRUE(cst::render_sheet(thumbs, svg, out.string(), 60));
  auto png = read_png(out);
  ASSERT_TRUE(png);
  const uint32_t drawn = pixel(*png, 10, 10);
  EXPECT_EQ(drawn >> 24, 0xffu) << "the thumbnail is drawn";
  // Bounds instead of exact values, because the thumbnail is a JPEG and its colours may shift
  // slightly from 0, 200, 0. Green sits in bits 8 to 15, red in bits 16 to 23.
  EXPECT_GT((drawn >> 8) & 0xff, 180u);
  EXPECT_LT((drawn >> 16) & 0xff, 20u);
  EXPECT_EQ(pixel(*png, 30, 10) >> 24, 0u) << "a picture outside thumbs is not";
  EXPECT_EQ(pixel(*png, 50, 10) >> 24, 0u) << "nor an included file";
}

}  // namespace
