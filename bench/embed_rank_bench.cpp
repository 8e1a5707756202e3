// Ranking by text embeddings over 100,000 items (CORVANE_BENCH_EMBEDDINGS) of
// 1,536 floats, as ratios to the plain path in the same run: every row read
// through SQLite under the writer lock, decoded, scored with one scalar cosine
// loop and stably sorted, then cut.
// - the first query (the cache is filled): goal at most 1.0;
// - a warm query (nothing changed in the catalog): goal at most 0.02;
// - the longest wait of a writer for the catalog lock during the queries,
//   reported beside them (the ranking never takes that lock).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>

#include "ai/ai.hpp"
#include "testkit.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The ranking as first written: one pass under the writer lock, no cache.
std::vector<int64_t> plain_rank(AppState& state, const std::vector<float>& query, size_t limit) {
  auto conn = state.db->lock();
  auto st = conn->prepare(
      "SELECT e.asset_id, e.vector FROM embeddings e JOIN assets a ON a.id = e.asset_id "
      "WHERE a.deleted_at IS NULL AND a.thumb_status = 'done'");
  std::vector<std::pair<int64_t, float>> scored;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    std::vector<float> v = ai::vector_from_blob(st->column_blob_view(1));
    size_t n = std::min(v.size(), query.size());
    float d = 0, qq = 0, vv = 0;
    for (size_t i = 0; i < n; ++i) {
      d += query[i] * v[i];
      qq += query[i] * query[i];
      vv += v[i] * v[i];
    }
    float s = qq == 0 || vv == 0 ? 0 : d / (std::sqrt(qq) * std::sqrt(vv));
    scored.emplace_back(st->column_int64(0), s);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  const float cut = scored.empty() ? 0.18f : std::max(0.82f * scored[0].second, 0.18f);
  std::vector<int64_t> ids;
  for (size_t i = 0; i < scored.size() && ids.size() < limit && scored[i].second >= cut; ++i) ids.push_back(scored[i].first);
  if (ids.size() < 8) {
    ids.clear();
    for (size_t i = 0; i < std::min({limit, scored.size(), size_t(8)}); ++i) ids.push_back(scored[i].first);
  }
  return ids;
}

}  // namespace

int main() {
  size_t items = 100'000;
  if (const char* n = std::getenv("CORVANE_BENCH_EMBEDDINGS"); n && std::atol(n) > 0) items = size_t(std::atol(n));
  constexpr size_t kDim = 1536;
  testkit::TestVault v;
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  {
    auto conn = v.db->lock();
    (void)conn->exec("BEGIN");
    auto item = conn->prepare(
        "INSERT INTO assets (id, hash, path, name, width, height, ratio, thumb_status, title) "
        "VALUES (?1, ?2, 'originals/x', 'x', 1, 1, 1, 'done', 't')");
    auto row = conn->prepare("INSERT INTO embeddings VALUES (?1, ?2, 'text-embedding-3-small', 1)");
    std::vector<float> vec(kDim);
    for (size_t i = 1; i <= items; ++i) {
      item->reset();
      item->bind_all(int64_t(i), fmt::format("{:016x}", i));
      (void)item->run();
      for (float& x : vec) x = normal(rng);
      row->reset();
      row->bind_all(int64_t(i), ai::vector_to_blob(vec));
      (void)row->run();
    }
    (void)conn->exec("COMMIT");
  }
  std::vector<float> query(kDim);
  for (float& x : query) x = normal(rng);

  auto t0 = Clock::now();
  const std::vector<int64_t> want = plain_rank(v.state, query, 80);
  const double plain = ms_since(t0);

  // A writer that wants the catalog lock every millisecond while the queries run.
  std::atomic<bool> done{false};
  std::atomic<int64_t> longest_wait_us{0};
  std::thread writer([&] {
    while (!done) {
      auto w0 = Clock::now();
      { auto conn = v.db->lock(); }
      const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - w0).count();
      if (waited > longest_wait_us) longest_wait_us = waited;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  t0 = Clock::now();
  auto first = ai::rank_by_similarity(v.state, query, std::nullopt, 80);
  const double cold = ms_since(t0);
  // Once more from an empty cache, the table's pages now warm in memory as they
  // were for the plain path.
  v.state.text_index.lock()->reset();
  t0 = Clock::now();
  (void)ai::rank_by_similarity(v.state, query, std::nullopt, 80);
  const double cold_again = ms_since(t0);
  std::vector<double> warm_ms;
  std::expected<std::vector<int64_t>, std::string> warm;
  for (int i = 0; i < 11; ++i) {
    t0 = Clock::now();
    warm = ai::rank_by_similarity(v.state, query, std::nullopt, 80);
    warm_ms.push_back(ms_since(t0));
  }
  done = true;
  writer.join();
  std::nth_element(warm_ms.begin(), warm_ms.begin() + 5, warm_ms.end());
  const double warm_median = warm_ms[5];

  const bool same = first && warm && *first == want && *warm == want;
  fmt::print("rank_by_similarity over {} x {}: plain path {:.0f} ms; first query {:.0f} ms, ratio {:.3f} (goal <= 1.0); "
             "again from an empty cache {:.0f} ms; warm {:.1f} ms, ratio {:.4f} (goal <= 0.02); same answer as the plain path: {}; longest writer wait "
             "during the queries {:.1f} ms\n",
             items, kDim, plain, cold, cold / plain, cold_again, warm_median, warm_median / plain, same ? "yes" : "no",
             double(longest_wait_us.load()) / 1000.0);
  return same && cold / plain <= 1.0 && warm_median / plain <= 0.02 ? 0 : 1;
}
