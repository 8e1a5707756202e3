// The visual index's speed, each figure as a ratio to its reference in the
// same run:
// - `rank_by_clip`'s ranking over 100,000 vectors of 512 floats against one
//   plain dot-product pass over the same vectors (goal: at most 2);
// - `clip_index_build` over 2,000 grid thumbnails (CORVANE_BENCH_THUMBS) with
//   the full-size model, as the bare encoder's time on ready tensors for as
//   many pictures divided by the build's (goal: at least 0.9: reading and
//   scaling the thumbnails hides behind the model).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>

#include "picture_fixtures.hpp"
#include "testkit.hpp"
#include "visual/clip.hpp"
#include "visual/clip_fixtures.hpp"
#include "visual/clip_image.hpp"
#include "visual/clip_index.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

template <class F>
double median_ms(int rounds, F&& run) {
  run();
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    run();
    ms.push_back(ms_since(t0));
  }
  std::nth_element(ms.begin(), ms.begin() + rounds / 2, ms.end());
  return ms[size_t(rounds / 2)];
}

bool rank_bench() {
  constexpr size_t kItems = 100'000, kDim = 512;
  std::mt19937 rng(7);
  std::normal_distribution<float> d;
  VectorCache index;
  index.reserve(kItems);
  for (size_t i = 0; i < kItems; ++i) {
    std::vector<float> v(kDim);
    for (float& x : v) x = d(rng);
    index.emplace_back(int64_t(i + 1), std::move(v));
  }
  std::vector<float> query(kDim);
  for (float& x : query) x = d(rng);

  std::vector<float> scores(kItems);
  volatile float sink = 0;
  double plain = median_ms(21, [&] {
    for (size_t i = 0; i < kItems; ++i) {
      const auto& v = index[i].second;
      float s = 0;
      for (size_t k = 0; k < kDim; ++k) s += query[k] * v[k];
      scores[i] = s;
    }
    sink = sink + scores[kItems / 2];
  });
  size_t answered = 0;
  double rank = median_ms(21, [&] { answered = clip::rank_entries(index, query, int64_t{5}, 20).size(); });
  double ratio = rank / plain;
  fmt::print("rank_by_clip over {} x {}: {:.2f} ms, plain dot-product pass {:.2f} ms, ratio {:.2f} (goal <= 2; {} ids)\n",
             kItems, kDim, rank, plain, ratio, answered);
  return ratio <= 2.0;
}

bool build_bench(const fs::path& build) {
  int count = 2000;
  if (const char* n = std::getenv("CORVANE_BENCH_THUMBS"); n && std::atoi(n) > 0) count = std::atoi(n);
  auto dir = clipfix::model_dir(CORVANE_SOURCE_DIR, build, "full");
  if (!dir) {
    fmt::print(stderr, "  make_clip.py full failed\n");
    return false;
  }
  testkit::EnvVar config("CORVANE_CONFIG_DIR", dir->c_str());
  testkit::TestVault vault;
  vault.state.clip = std::make_shared<clip::ClipCell>();

  // Grid thumbnails of a typical size: a few distinct pictures, copied.
  constexpr int kDistinct = 8;
  std::vector<fs::path> originals;
  for (int i = 0; i < kDistinct; ++i) {
    auto img = fixtures::paint(fixtures::solid(1000, 750, {double(30 * i), 120, 200}), 100 + 40 * i, 80, 300, 400,
                               {250, double(20 * i), 40});
    originals.push_back(fixtures::save(img, vault.tmp / fmt::format("p{}.jpg", i), "[Q=85]"));
  }
  for (int i = 0; i < count; ++i)
    fs::copy_file(originals[size_t(i % kDistinct)],
                  thumbs::thumb_path(vault.root / "thumbs", fmt::format("{:016x}", 0x5000 + i), "grid"));

  // The bare encoder on tensors made beforehand.
  std::vector<std::vector<float>> ready;
  for (const auto& p : originals) ready.push_back(clip::to_pixels(clip::fill_square(*clip::decode_rgb(p), 224)));
  auto warm = clip::clip_warm(vault.state);
  if (!warm || !*warm) {
    fmt::print(stderr, "  model load failed\n");
    return false;
  }
  // In rounds, each the bare encoder over as many pictures as the build then
  // indexes, so that a change of the machine's load during the run weighs on
  // both sides alike.
  constexpr int kRounds = 4;
  double bare = 0, built = 0;
  for (int r = 0; r < kRounds; ++r) {
    int first = count * r / kRounds, last = count * (r + 1) / kRounds;
    std::string rows;
    for (int i = first; i < last; ++i)
      rows += fmt::format("{}({}, '{:016x}', 'x', 'x', 'done', 0, 1000, 750, 1.33)", rows.empty() ? "" : ",", i + 1,
                          0x5000 + i);
    if (rows.empty()) continue;
    vault.exec("INSERT INTO assets (id, hash, path, name, thumb_status, created_at, width, height, ratio) VALUES " +
               rows);
    auto t0 = Clock::now();
    for (int i = first; i < last; ++i)
      (void)vault.state.clip->with(*dir,
                                   [&](const clip::Clip& c) { return c.encode_pixels(ready[size_t(i % kDistinct)]); });
    bare += ms_since(t0);
    t0 = Clock::now();
    auto written = clip::clip_index_build(vault.app, vault.state);
    built += ms_since(t0);
    if (!written || *written != uint64_t(last - first)) {
      fmt::print(stderr, "  build wrote {}\n", written ? fmt::to_string(*written) : written.error());
      return false;
    }
  }
  // What the build hides behind the model: reading and scaling alone.
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto rgb = clip::decode_rgb(thumbs::thumb_path(vault.root / "thumbs", fmt::format("{:016x}", 0x5000 + i), "grid"));
    if (rgb) (void)clip::to_pixels(clip::fill_square(*rgb, 224));
  }
  double reading = ms_since(t0);
  double ratio = bare / built;
  fmt::print("clip_index_build over {} thumbnails: {:.0f} ms, bare encoder on ready tensors {:.0f} ms, ratio {:.2f} "
             "(goal >= 0.9); reading and scaling alone {:.0f} ms\n",
             count, built, bare, ratio, reading);
  return ratio >= 0.9;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path build = argc > 1 ? argv[1] : "build";
  bool ok = rank_bench();
  ok = build_bench(build) && ok;
  return ok ? 0 : 1;
}
