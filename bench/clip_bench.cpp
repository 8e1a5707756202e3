// The visual encoder's speed on the full-size random model (the published
// shapes): milliseconds per picture of the image tower at batch 1 with all
// cores, as the index build runs it, and per 6-id text; each as a ratio to the
// same pass in torch.nn.functional (tests/ref/clip_ref.py --bench-torch,
// float32) on the same weights in the same run, taking the reference's better of
// one and all of torch's threads, OpenBLAS on one. Goal: at most 0.67 of the
// reference's time.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "visual/clip.hpp"
#include "visual/clip_fixtures.hpp"

namespace {

constexpr int kRounds = 30;
// The reference runs fewer rounds: on all cores of a busy machine one of its
// pictures can take seconds.
constexpr int kReferenceRounds = 10;
// Six ids with the two specials in the generated tokenizer.
constexpr const char* kText = "photo of a cat";

template <class F>
double median_ms(F&& run) {
  run();  // warm caches and the worker pool
  std::vector<double> ms;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::nth_element(ms.begin(), ms.begin() + kRounds / 2, ms.end());
  return ms[kRounds / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path build = argc > 1 ? argv[1] : "build";
  auto dir = clipfix::model_dir(CORVANE_SOURCE_DIR, build, "full");
  if (!dir) {
    fmt::print(stderr, "  make_clip.py full failed\n");
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  auto model = clip::Clip::load(*dir);
  if (!model) {
    fmt::print(stderr, "  load failed: {}\n", model.error());
    return 1;
  }
  fmt::print("load of the full-size model: {:.0f} ms\n",
             std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());

  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> pixels(3 * 224 * 224);
  for (auto& v : pixels) v = d(rng);
  double image = median_ms([&] { (void)model->encode_pixels(pixels); });
  double text = median_ms([&] { (void)model->encode_text(kText); });

  fmt::print("ours on {} cores: image {:.1f} ms, text {:.1f} ms\n", std::max(1u, std::thread::hardware_concurrency()),
             image, text);
  // `--ours-only` skips the reference, for trying a change quickly.
  if (argc > 2 && std::string(argv[2]) == "--ours-only") return 0;

  double ref_image = 1e9, ref_text = 1e9;
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned threads : {1u, cores}) {
    auto out = clipfix::python({clipfix::ref_script(CORVANE_SOURCE_DIR, "clip_ref.py").string(), dir->string(),
                                "--bench-torch", std::to_string(kReferenceRounds), std::to_string(threads)},
                               900, {"OPENBLAS_NUM_THREADS=1"});
    if (!out) {
      fmt::print(stderr, "  clip_ref.py --bench-torch failed\n");
      return 1;
    }
    auto j = nlohmann::json::parse(*out);
    fmt::print("reference on {} thread(s): image {:.1f} ms, text {:.1f} ms\n", threads, j["image_ms"].get<double>(),
               j["text_ms"].get<double>());
    ref_image = std::min(ref_image, j["image_ms"].get<double>());
    ref_text = std::min(ref_text, j["text_ms"].get<double>());
  }
  fmt::print("image tower ratio (ours / reference): {:.2f} (goal <= 0.67)\n", image / ref_image);
  fmt::print("text tower ratio (ours / reference): {:.2f} (goal <= 0.67)\n", text / ref_text);
  return 0;
}
