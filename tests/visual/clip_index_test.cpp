// The visual index on the tiny model: which items a build encodes, its events
// and rows, the cache it drops and shares, a removal in the middle of a build;
// and the ranking's order and cut on constructed vectors.
#include "visual/clip_index.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "picture_fixtures.hpp"
#include "testkit.hpp"
#include "visual/clip.hpp"
#include "visual/clip_fixtures.hpp"
#include "visual/models.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const fs::path kSource = CORVANE_SOURCE_DIR;
const fs::path kBuild = CORVANE_BINARY_DIR;

// A vault of `n` pictures with grid thumbnails, a copy of the tiny model as the
// data folder, and the model cell in place.
struct IndexVault {
  testkit::TestVault vault;
  testkit::TempDir data;
  std::optional<testkit::EnvVar> config;

  explicit IndexVault(int n) {
    auto dir = clipfix::model_dir(kSource, kBuild, "tiny");
    EXPECT_TRUE(dir);
    if (dir) fs::copy(*dir / "models", data / "models", fs::copy_options::recursive);
    config.emplace("CORVANE_CONFIG_DIR", data.path().c_str());
    vault.state.clip = std::make_shared<clip::ClipCell>();
    for (int i = 0; i < n; ++i) add(i);
  }

  static std::string hash(int i) { return fmt::format("{:016x}", 0xab000 + i); }

  void add(int i, const std::string& kind = "NULL", const std::string& status = "done") {
    vault.exec(fmt::format("INSERT INTO assets (id, hash, path, name, kind, thumb_status, created_at, width, height, ratio) "
                           "VALUES ({0}, '{1}', 'originals/{1}.png', 'p{0}.png', {2}, '{3}', 0, 64, 48, 1.33)",
                           i + 1, hash(i), kind, status));
    // Colours that differ from item to item, so the vectors do too.
    auto img = fixtures::solid(64, 48, {double(i * 37 % 256), double(i * 91 % 256), double(255 - i * 13 % 256)});
    fixtures::save(img, thumbs::thumb_path(vault.root / "thumbs", hash(i), "grid"));
  }

  std::vector<Json> index_events() const {
    std::vector<Json> out;
    for (const auto& e : vault.app.events())
      if (e.event == "clip-index") out.push_back(e.payload);
    return out;
  }
  std::string scalar(const std::string& sql) {
    auto c = vault.db->lock();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << st.error();
    if (!st) return "<error>";
    auto row = st->step();
    return row && *row ? st->column_text(0) : "<no row>";
  }
};

Json progress(uint64_t done, uint64_t total) { return {{"done", done}, {"total", total}}; }

TEST(ClipIndexBuild, EncodesTheMissingItemsAndReportsEveryTenth) {
  IndexVault v(25);
  v.add(25, "'bookmark'");         // not picture-like
  v.add(26, "'image'", "pending");  // no thumbnail yet
  fs::remove(thumbs::thumb_path(v.vault.root / "thumbs", IndexVault::hash(3), "grid"));
  fs::remove(thumbs::thumb_path(v.vault.root / "thumbs", IndexVault::hash(17), "grid"));

  auto done = clip::clip_index_build(v.vault.app, v.vault.state);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, 23u);
  EXPECT_EQ(v.index_events(), (std::vector<Json>{progress(10, 25), progress(20, 25)}));
  EXPECT_EQ(v.scalar("SELECT COUNT(*) FROM clip_vectors"), "23");
  EXPECT_EQ(v.scalar("SELECT COUNT(*) FROM clip_vectors WHERE length(vector) = 2048 AND model = 'clip-vit-b32' "
                     "AND updated_at > 1700000000"),
            "23");
  EXPECT_EQ(v.scalar("SELECT group_concat(id) FROM (SELECT a.id FROM assets a WHERE NOT EXISTS "
                     "(SELECT 1 FROM clip_vectors c WHERE c.asset_id = a.id) ORDER BY a.id)"),
            "4,18,26,27");

  // Every stored vector is the encoder's own vector of that item's thumbnail,
  // whether the reader ahead or the encoder's thread read it.
  std::vector<std::pair<int64_t, std::vector<float>>> rows;
  {
    auto c = v.vault.db->lock();
    auto st = c->prepare("SELECT asset_id, vector FROM clip_vectors ORDER BY asset_id");
    while (st->step().value_or(false))
      rows.emplace_back(st->column_int64(0), clip::vector_from_blob(st->column_blob_view(1)));
  }
  ASSERT_EQ(rows.size(), 23u);
  for (const auto& [id, stored] : rows) {
    auto direct = v.vault.state.clip->with(v.data.path(), [&](const clip::Clip& c) {
      return c.encode_image(thumbs::thumb_path(v.vault.root / "thumbs", IndexVault::hash(int(id) - 1), "grid"));
    });
    ASSERT_TRUE(direct);
    EXPECT_EQ(stored, *direct) << "item " << id;
  }

  // The next build tries only the two without thumbnails, and fails them quietly.
  v.vault.app.clear();
  EXPECT_EQ(clip::clip_index_build(v.vault.app, v.vault.state).value(), 0u);
  EXPECT_TRUE(v.index_events().empty());
}

TEST(ClipIndexBuild, SmallAndEmptyBuilds) {
  IndexVault v(10);
  EXPECT_EQ(clip::clip_index_build(v.vault.app, v.vault.state).value(), 10u);
  EXPECT_EQ(v.index_events(), (std::vector<Json>{progress(10, 10)}));

  // Nothing missing: no event, and the model is not even loaded.
  IndexVault fresh(0);
  fresh.vault.exec("INSERT INTO assets (id, hash, path, name, thumb_status, created_at, width, height, ratio) "
                   "VALUES (1, '00000000000000aa', 'x', 'x', 'done', 0, 1, 1, 1)");
  fresh.vault.exec("INSERT INTO clip_vectors VALUES (1, x'0000803f', 'clip-vit-b32', 0)");
  EXPECT_EQ(clip::clip_index_build(fresh.vault.app, fresh.vault.state).value(), 0u);
  EXPECT_TRUE(fresh.index_events().empty());
  EXPECT_FALSE(fresh.vault.state.clip->loaded());

  fs::remove(fresh.data / "models" / clip::kTokenizerFile);
  EXPECT_EQ(clip::clip_index_build(fresh.vault.app, fresh.vault.state).error(), "Visual search model is not installed");
  EXPECT_EQ(clip::clip_warm(fresh.vault.state).value(), false);
}

TEST(ClipIndexBuild, WarmLoadsTheModelOnce) {
  IndexVault v(0);
  EXPECT_FALSE(v.vault.state.clip->loaded());
  EXPECT_EQ(clip::clip_warm(v.vault.state).value(), true);
  EXPECT_TRUE(v.vault.state.clip->loaded());
  testkit::write(v.data / "models" / clip::kWeightsFile, "not weights");
  EXPECT_EQ(clip::clip_warm(v.vault.state).value(), true);  // kept loaded
}

TEST(ClipIndexBuild, TheNextRankingSeesNewRowsAndTheCacheIsShared) {
  IndexVault v(12);
  auto first = clip::clip_vectors(v.vault.state);
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->empty());
  EXPECT_EQ(clip::clip_vectors(v.vault.state).value(), *first);  // the same list, not a copy

  ASSERT_EQ(clip::clip_index_build(v.vault.app, v.vault.state).value(), 12u);
  auto after = clip::clip_vectors(v.vault.state);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)->size(), 12u);
  EXPECT_EQ((**first).size(), 0u);  // the old snapshot did not change under its holders

  // Item 5's own vector finds item 5 first among 12.
  auto query = (**after)[4].second;
  auto ids = clip::rank_by_clip(v.vault.state, query, std::nullopt, 1);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<int64_t>{(**after)[4].first});
}

TEST(ClipIndexBuild, AReadThatADropOvertookIsNotStored) {
  IndexVault v(0);
  v.vault.exec("INSERT INTO clip_vectors VALUES (1, x'0000803f', 'clip-vit-b32', 0)");
  std::shared_ptr<const VectorCache> read;
  std::thread reader;
  {
    auto held = v.vault.db->lock();  // the reader waits here, after its look at the cache
    reader = std::thread([&] { read = clip::clip_vectors(v.vault.state).value(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    v.vault.state.vectors.lock()->reset();  // a build wrote a vector meanwhile
  }
  reader.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 1u);
  EXPECT_FALSE(v.vault.state.vectors.lock()->has_value());
}

TEST(ClipIndexBuild, ASecondBuildJoinsAndARemovalStopsTheWriting) {
  IndexVault v(30);
  // Removal as the first progress event goes out, and the files back at once
  // (a new install): the running build could load the model again, but it must
  // not write any row after the removal.
  auto tiny = clipfix::model_dir(kSource, kBuild, "tiny");
  ASSERT_TRUE(tiny);
  bool removed = false;
  v.vault.app.on_event([&](const RecordingApp::Event& e) {
    if (e.event != "clip-index" || removed) return;
    removed = true;
    ASSERT_TRUE(models::visual_model_remove(v.vault.state));
    fs::copy(*tiny / "models", v.data / "models", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  });
  std::expected<uint64_t, std::string> a, b;
  std::thread second;
  {
    std::thread first([&] { a = clip::clip_index_build(v.vault.app, v.vault.state); });
    second = std::thread([&] { b = clip::clip_index_build(v.vault.app, v.vault.state); });
    first.join();
  }
  second.join();
  EXPECT_TRUE(removed);
  // One build ran and the other joined it (same answer), or started after it
  // had ended and indexed everything again.
  ASSERT_TRUE(a && b);
  EXPECT_TRUE((*a == 10u && (*b == 10u || *b == 30u)) || (*b == 10u && *a == 30u)) << *a << " " << *b;
  if (*a == 10u && *b == 10u) {
    EXPECT_EQ(v.scalar("SELECT COUNT(*) FROM clip_vectors"), "0");
    EXPECT_EQ(v.index_events().size(), 1u);
  }
}

TEST(ClipVectors, BlobsReadAsLittleEndianFloats) {
  struct Case {
    std::vector<uint8_t> blob;
    std::vector<float> want;
  } cases[] = {
      {{}, {}},
      {{0x00, 0x00, 0x80, 0x3f}, {1.0f}},
      {{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0, 0x01, 0x02, 0x03}, {1.0f, -2.0f}},  // 3 left over
      {{0x00, 0x00}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clip::vector_from_blob(c.blob), c.want);
    if (c.blob.size() % 4 == 0) {
      EXPECT_EQ(clip::vector_to_blob(c.want), c.blob);
    }
  }
}

// ---- the ranking on constructed vectors ---------------------------------

VectorCache index_of(const std::vector<std::vector<float>>& vecs) {
  VectorCache index;
  for (size_t i = 0; i < vecs.size(); ++i) index.emplace_back(int64_t(100 + i), vecs[i]);
  return index;
}

std::vector<std::vector<float>> scores(const std::vector<float>& s) {
  std::vector<std::vector<float>> out;
  for (float x : s) out.push_back({x});
  return out;
}

TEST(RankByClip, OrderAndAdaptiveCut) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> vectors;
    std::optional<int64_t> exclude;
    size_t limit;
    std::vector<int64_t> want;
  } cases[] = {
      {"below 8 entries the best come whatever their scores", scores({0.1f, 0.9f, 0.3f, 0.7f, 0.5f, 0.2f, 0.8f}),
       std::nullopt, 5, {101, 106, 103, 104, 102}},
      {"one higher among equals stands alone", scores({0.2f, 0.2f, 0.2f, 0.9f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f}),
       std::nullopt, 20, {103}},
      {"all zeros meet their zero threshold, in index order", scores(std::vector<float>(10, 0.0f)), std::nullopt, 4,
       {100, 101, 102, 103}},
      {"at most 40 even with a larger limit", scores(std::vector<float>(50, 0.0f)), std::nullopt, 100, {}},
      {"limit 0 still gives the fallback's 3", scores(std::vector<float>(9, 0.0f)), std::nullopt, 0, {100, 101, 102}},
      {"limit 0 below 8 entries gives nothing", scores(std::vector<float>(7, 0.0f)), std::nullopt, 0, {}},
      {"the excluded item neither appears nor counts",
       scores({0.2f, 0.2f, 0.2f, 0.9f, 0.2f, 0.2f, 0.2f, 0.2f}), 103, 3, {100, 101, 102}},
      {"a shorter vector scores over its own length", {{0.5f}, {0.4f, 0.0f}, {0.3f, 0.3f}}, std::nullopt, 3,
       {102, 100, 101}},
      {"equal scores keep the index order", scores({0.5f, 0.7f, 0.5f, 0.7f}), std::nullopt, 4, {101, 103, 100, 102}},
  };
  for (const auto& c : cases) {
    auto got = clip::rank_entries(index_of(c.vectors), std::vector<float>{1.0f, 1.0f}, c.exclude, c.limit);
    if (std::string(c.name).starts_with("at most 40")) {
      ASSERT_EQ(got.size(), 40u) << c.name;
      EXPECT_EQ(got.front(), 100);
      EXPECT_EQ(got.back(), 139);
      continue;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(RankByClip, TheCutFollowsTheSpreadOfTheScores) {
  // Two clear matches over a noisy library: only they pass 1.7 s.d., and the
  // limit still caps them.
  std::vector<float> s;
  for (int i = 0; i < 200; ++i) s.push_back(0.2f + 0.01f * float(i % 7));
  s[50] = 0.9f;
  s[120] = 0.8f;
  auto index = index_of(scores(s));
  const std::vector<float> query = {1.0f};
  EXPECT_EQ(clip::rank_entries(index, query, std::nullopt, 10), (std::vector<int64_t>{150, 220}));
  EXPECT_EQ(clip::rank_entries(index, query, std::nullopt, 1), (std::vector<int64_t>{150}));

  // A flat library answers only what stands 1.5 s.d. out, at most 3.
  std::vector<float> flat(100, 0.0f);
  for (int i = 0; i < 100; ++i) flat[size_t(i)] = float(i % 10) / 10.0f;  // uniform 0..0.9
  auto got = clip::rank_entries(index_of(scores(flat)), query, std::nullopt, 10);
  // m = 0.45, s ≈ 0.287: 1.7 s.d. ≈ 0.938 (none), 1.5 s.d. ≈ 0.881: the 0.9s, 3 of them.
  EXPECT_EQ(got, (std::vector<int64_t>{109, 119, 129}));
}

}  // namespace
