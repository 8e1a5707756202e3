// The constellation's speed at 100,000 items (CORVANE_BENCH_ITEMS), each figure
// as a ratio to its reference in the same run:
// - the hubness step of `load` against one bare cblas_sgemm of the same
//   2,000 × 100,000 × 512 product, OpenBLAS on every core (goal: at most 1.5);
// - a warm `load` (the library cache holds this index) against the cold one on
//   the same catalog with planted vectors and the tiny model (goal: at most 0.05).
#include <cblas.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "testkit.hpp"
#include "visual/clip.hpp"
#include "visual/clip_fixtures.hpp"
#include "visual/clip_index.hpp"
#include "visual/constellation.hpp"

namespace {

namespace fs = std::filesystem;
namespace cst = constellation;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Unit vectors around 40 centres, as a real library clusters.
std::vector<cst::Entry> library(size_t n, size_t dim) {
  // The fixed seed gives the same vectors on every run, so figures of two runs compare the same
  // work.
  std::mt19937 rng(17);
  std::normal_distribution<float> d;
  std::vector<std::vector<float>> centres(40, std::vector<float>(dim));
  for (auto& c : centres)
    for (float& x : c) x = d(rng);
  std::vector<cst::Entry> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Centres are dealt out in turn: items 0, 40 and 80 share the first one, and their ids are 1,
    // 41 and 81.
    std::vector<float> v = centres[i % centres.size()];
    double len = 0;
    for (float& x : v) {
      x += 0.8f * d(rng);
      len += double(x) * x;
    }
    // The length was summed after the noise was added, so the division leaves unit vectors and a
    // dot product of two is their cosine.
    for (float& x : v) x = float(x / std::sqrt(len));
    out.emplace_back(int64_t(i + 1), std::move(v));
  }
  return out;
}

// Times the bare product and `hub_scores` in turn, three rounds, and compares the best of each.
// `items` must not be empty, as the dimension is read from the first one.
bool hub_bench(const std::vector<cst::Entry>& items) {
  const size_t n = items.size(), dim = items[0].second.size();
  const size_t stride = std::max<size_t>(1, n / 2000);
  // Rounded up, so the last partial stride still gives a query: 100,000 items make stride 50 and
  // 2,000 queries, 5,000 make stride 2 and 2,500. Below 4,000 items the stride is 1 and every item
  // is a query.
  const size_t queries = (n + stride - 1) / stride;
  std::vector<float> m(n * dim), q(queries * dim), out(queries * n);
  for (size_t i = 0; i < n; ++i) std::copy(items[i].second.begin(), items[i].second.end(), m.begin() + i * dim);
  for (size_t r = 0; r < queries; ++r) std::copy_n(m.begin() + r * stride * dim, dim, q.begin() + r * dim);
  // Every third item is in one of seven folders; the others have no entry in the map at all.
  std::unordered_map<int64_t, cst::FolderSet> folders;
  for (size_t i = 0; i < n; i += 3) folders[items[i].first] = {int64_t(i % 7)};

  double bare = 1e300, ours = 1e300;
  for (int round = 0; round < 3; ++round) {
    openblas_set_num_threads(int(std::max(1u, std::thread::hardware_concurrency())));
    auto t0 = Clock::now();
    // Each row of `out` receives one query's dot products with all items. With beta 0 the former
    // contents are ignored, so the rounds do not add up.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(queries), int(n), int(dim), 1.0f, q.data(), int(dim),
                m.data(), int(dim), 0.0f, out.data(), int(n));
    bare = std::min(bare, ms_since(t0));
    // The thread count holds for the whole process, so it is set back before our side is timed and
    // raised again in the next round.
    openblas_set_num_threads(1);
    t0 = Clock::now();
    auto hubs = cst::hub_scores(items, folders);
    ours = std::min(ours, ms_since(t0));
    if (hubs.size() != n) return false;
  }
  double ratio = ours / bare;
  fmt::print("hubness at {} items ({} queries): {:.0f} ms; bare sgemm {:.0f} ms; ratio {:.2f} (goal <= 1.5) {}\n", n,
             queries, ours, bare, ratio, ratio <= 1.5 ? "ok" : "MISSED");
  return ratio <= 1.5;
}

bool warm_bench(const fs::path& build, const std::vector<cst::Entry>& items) {
  auto dir = clipfix::model_dir(CORVANE_SOURCE_DIR, build, "tiny");
  if (!dir) {
    fmt::print("warm load: the tiny model could not be made\n");
    return false;
  }
  testkit::EnvVar config("CORVANE_CONFIG_DIR", dir->c_str());
  testkit::TestVault vault;
  vault.state.clip = std::make_shared<clip::ClipCell>();
  {
    // The guard lives to the end of this block, so the lock is free before the first `load`. One
    // transaction spares SQLite a commit per row.
    auto c = vault.db->lock();
    (void)c->exec("BEGIN");
    auto asset = c->prepare(
        "INSERT INTO assets (id, hash, path, name, thumb_status, created_at, width, height, ratio, palette) "
        "VALUES (?1, ?2, 'o', 'p.png', 'done', 0, 10, 10, 1, ?3)");
    auto vec = c->prepare("INSERT INTO clip_vectors VALUES (?1, ?2, 'clip-vit-b32', 0)");
    auto link = c->prepare("INSERT INTO asset_folders (asset_id, folder_id) VALUES (?1, ?2)");
    if (!asset || !vec || !link) return false;
    for (const auto& [id, v] : items) {
      asset->reset();
      // The odd multiplier, cut to 24 bits, spreads the first colour over the ids: id 1 gives
      // #3779b1. Ids below 2^24 never share one.
      asset->bind_all(id, fmt::format("{:016x}", id),
                      fmt::format("[\"#{:06x}\", \"#204060\"]", (uint64_t(id) * 2654435761u) & 0xffffff));
      vec->reset();
      vec->bind_all(id, clip::vector_to_blob(v));
      if (!asset->run() || !vec->run()) return false;
      if (id % 5 == 0) {
        link->reset();
        link->bind_all(id, id % 9);
        (void)link->run();
      }
    }
    (void)c->exec("COMMIT");
  }
  openblas_set_num_threads(1);
  // Must come right before the timed call, which is then the cold one. It is timed once, since a
  // repeat would find the caches filled.
  cst::testing::reset_caches();
  auto t0 = Clock::now();
  auto cold = cst::load(vault.state);
  double cold_ms = ms_since(t0);
  if (!cold) {
    fmt::print("cold load failed: {}\n", cold.error());
    return false;
  }
  double warm_ms = 1e300;
  for (int round = 0; round < 3; ++round) {
    t0 = Clock::now();
    auto warm = cst::load(vault.state);
    warm_ms = std::min(warm_ms, ms_since(t0));
    if (!warm) return false;
  }
  double ratio = warm_ms / cold_ms;
  fmt::print("load at {} items: cold {:.0f} ms, warm {:.0f} ms; ratio {:.3f} (goal <= 0.05) {}\n", items.size(),
             cold_ms, warm_ms, ratio, ratio <= 0.05 ? "ok" : "MISSED");
  return ratio <= 0.05;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path build = argc > 1 ? argv[1] : "build";
  const char* env = std::getenv("CORVANE_BENCH_ITEMS");
  size_t n = env ? std::strtoull(env, nullptr, 10) : 100'000;
  // Text that is not a number parses as 0 and ends up as 8 items, so neither bench gets an empty
  // library.
  auto items = library(std::max<size_t>(n, 8), 512);
  bool ok = hub_bench(items);
  // The call stands left of `&&` so that it runs, and prints its figures, even when the first goal
  // was missed.
  ok = warm_bench(build, items) && ok;
  return ok ? 0 : 1;
}
