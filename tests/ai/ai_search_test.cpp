// Ranking by text embeddings on constructed vectors: the cut and its fall-back,
// the cosine over the shared length, ties, and the cache following the catalog
// (trash, new rows, rows written again, removed items) from one query to the next.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>

#include "ai/ai.hpp"
#include "testkit.hpp"

namespace {

using Ids = std::vector<int64_t>;

struct Ranking : ::testing::Test {
  testkit::TestVault v;
  const std::vector<float> query{1, 0, 0, 0};

  // A live item `id` whose embedding has cosine `score` with `query`.
  void put(int64_t id, float score, int64_t updated_at = 1) {
    put_vector(id, {score, std::sqrt(1 - score * score), 0, 0}, updated_at);
  }
  void put_vector(int64_t id, const std::vector<float>& vec, int64_t updated_at = 1) {
    v.exec(fmt::format("INSERT OR IGNORE INTO assets (id, hash, path, name, width, height, ratio, thumb_status) "
                       "VALUES ({0}, 'h{0}', 'originals/{0}.jpg', '{0}.jpg', 1, 1, 1, 'done')",
                       id));
    auto conn = v.db->lock();
    auto st = conn->prepare("INSERT OR REPLACE INTO embeddings VALUES (?1, ?2, 'text-embedding-3-small', ?3)");
    st->bind_all(id, ai::vector_to_blob(vec), updated_at);
    ASSERT_TRUE(st->run());
    ai::embeddings_written(v.db, std::span<const int64_t>(&id, 1));
  }
  Ids rank(size_t limit = 80, std::optional<int64_t> exclude = std::nullopt, std::vector<float> q = {}) {
    auto r = ai::rank_by_similarity(v.state, q.empty() ? query : q, exclude, limit);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Ids{};
  }
  static Ids range(int64_t from, int64_t to) {
    Ids out;
    for (int64_t i = from; i <= to; ++i) out.push_back(i);
    return out;
  }
};

TEST_F(Ranking, TheCutAndItsFallBack) {
  struct Case {
    const char* name;
    std::vector<float> scores;  // item i + 1 gets scores[i]
    size_t limit;
    Ids want;
  };
  std::vector<float> twenty;  // twenty from 0.9 down to 0.745, then ten far below
  for (int i = 0; i < 20; ++i) twenty.push_back(0.9f - 0.008f * i);
  for (int i = 0; i < 10; ++i) twenty.push_back(0.3f);
  std::vector<float> fifty(50, 0.9f);
  const std::vector<Case> cases = {
      {"three pass 0.738: the top eight", {0.9f, 0.8f, 0.75f, 0.7f, 0.5f, 0.4f, 0.3f, 0.2f, 0.1f, 0.05f}, 80,
       range(1, 8)},
      {"fewer rows than eight: all of them", {0.5f, 0.9f, 0.1f}, 80, {2, 1, 3}},
      {"twenty close hits all pass", twenty, 80, range(1, 20)},
      {"best 0.2 cuts at 0.18, not 0.164",
       {0.2f, 0.2f, 0.2f, 0.19f, 0.19f, 0.19f, 0.185f, 0.185f, 0.17f, 0.17f, 0.17f}, 80, range(1, 8)},
      {"limit 3 with fifty above the cut", fifty, 3, {1, 2, 3}},
      {"limit 0", {0.9f, 0.8f}, 0, {}},
      {"negative scores still fill the eight", {-0.5f, -0.1f, 0.0f}, 80, {3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v.exec("DELETE FROM embeddings; DELETE FROM assets;");
    for (size_t i = 0; i < c.scores.size(); ++i) put(int64_t(i + 1), c.scores[i]);
    EXPECT_EQ(rank(c.limit), c.want);
  }
  v.exec("DELETE FROM embeddings; DELETE FROM assets;");
  EXPECT_EQ(rank(), Ids{});
}

TEST_F(Ranking, FullCosineOverTheSharedLengthZerosAndTies) {
  // A shorter stored vector counts over its own length only: (1, 0) against
  // (1, 0, 5, 5) is a perfect match, not 1 / sqrt(51).
  put_vector(1, {1, 0});
  put_vector(2, {0.6f, 0.8f, 0, 0});
  put_vector(3, {0, 0, 0, 0});
  put_vector(4, {-1, 0, 0, 0});
  // Ties keep the order of the ids, whatever order the rows came in.
  put_vector(9, {2, 2, 0, 0});
  put_vector(7, {2, 2, 0, 0});
  put_vector(8, {7, 0, 9, 9, 1, 1});  // longer than the query: its first four count
  const std::vector<float> q{1, 0, 5, 5};
  // Scores: 1 -> 1; 8 -> (7 + 90) / (sqrt(51) * sqrt(211)) = 0.935; 2 -> 0.6 / sqrt(51);
  // 7, 9 -> 1 / sqrt(102) (the same vector); 3 -> 0; 4 -> -1 / sqrt(51).
  EXPECT_EQ(rank(80, std::nullopt, q), (Ids{1, 8, 7, 9, 2, 3, 4}));
  // A query of zeros scores everything 0: the id order.
  EXPECT_EQ(rank(80, std::nullopt, {0, 0, 0, 0}), (Ids{1, 2, 3, 4, 7, 8, 9}));
  EXPECT_EQ(rank(80, int64_t{1}, q), (Ids{8, 7, 9, 2, 3, 4}));
}

TEST_F(Ranking, TheNextAnswerFollowsTheCatalog) {
  for (int64_t id = 1; id <= 3; ++id) put(id, 0.9f - 0.1f * float(id));
  EXPECT_EQ(rank(), (Ids{1, 2, 3}));
  v.exec("UPDATE assets SET deleted_at = 5 WHERE id = 1");
  EXPECT_EQ(rank(), (Ids{2, 3}));
  v.exec("UPDATE assets SET deleted_at = NULL WHERE id = 1; UPDATE assets SET thumb_status = 'pending' WHERE id = 2");
  EXPECT_EQ(rank(), (Ids{1, 3}));
  // A new row and a row written again by a later run.
  put(4, 0.95f);
  put(3, 0.99f, 2);
  EXPECT_EQ(rank(), (Ids{3, 4, 1}));
  // An item removed from the catalog leaves with its row.
  v.exec("DELETE FROM embeddings WHERE asset_id = 4; DELETE FROM assets WHERE id = 4");
  EXPECT_EQ(rank(), (Ids{3, 1}));
}

TEST_F(Ranking, StoredVectorsDecodeWholeFloatsOnly) {
  const std::vector<float> vec{1.5f, -0.25f, 3e-8f};
  auto blob = ai::vector_to_blob(vec);
  EXPECT_EQ(blob.size(), 12u);
  EXPECT_EQ(blob[0], 0x00);
  EXPECT_EQ(blob[3], 0x3f);  // little-endian 1.5 = 0x3fc00000
  blob.push_back(0xff);
  blob.push_back(0xff);
  EXPECT_EQ(ai::vector_from_blob(blob), vec);
}

}  // namespace
