// embed_check <model-parent-dir> <thumbs-dir> <hash>...: runs the application's
// own visual model on chosen grid thumbnails and six prompts, with the time
// each step takes and each prompt's three best thumbnails, so that its figures
// are the application's own.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bin/cli.hpp"
#include "visual/clip.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPrompts[] = {"a dark user interface mockup", "a colourful gradient background",
                                    "a logo on a plain background",  "a photo of a street at sunset",
                                    "a poster with a rocket",        "a dashboard with charts and numbers"};

// Stops at the shorter length, so vectors of unequal size are never read past their end. Nothing
// divides by the lengths of the vectors, so those lengths weigh in the score.
float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // The lines below read argv[1] and argv[2] without another check, so they rely on this call not
  // returning.
  if (argc < 4) cli::usage("usage: embed-check <model-parent-dir> <thumbs-dir> <hash>...");
  fs::path thumbs = argv[2];

  auto start = Clock::now();
  auto model = clip::Clip::load(argv[1]);
  if (!model) {
    fmt::print(stderr, "chargement impossible : {}\n", model.error());
    return 1;
  }
  fmt::print("modèle chargé en {}\n", cli::duration(cli::since(start)));

  std::vector<std::string> hashes;
  std::vector<std::vector<float>> vectors;
  auto pass = Clock::now();
  for (int i = 3; i < argc; ++i) {
    auto t0 = Clock::now();
    auto v = model->encode_image(thumbs / fmt::format("{}_grid.jpg", argv[i]));
    if (!v) {
      // Empties the buffered output first, so that the error line follows the images already
      // reported when both streams go to one terminal.
      std::fflush(stdout);
      fmt::print(stderr, "  {} : {}\n", argv[i], v.error());
      continue;
    }
    fmt::print("  image {} : {}\n", argv[i], cli::duration(cli::since(t0)));
    // Both lists grow together and only after a success, so one index names the same image in
    // both. The ranking below depends on it.
    hashes.emplace_back(argv[i]);
    vectors.push_back(std::move(*v));
  }
  auto elapsed = cli::since(pass);
  // At least 1, so that a pass in which no image could be encoded does not divide by zero.
  auto divisor = static_cast<int64_t>(std::max<size_t>(1, vectors.size()));
  fmt::print("{} images encodées en {} ({} par image)\n", vectors.size(), cli::duration(elapsed),
             cli::duration(elapsed / divisor));

  for (const char* prompt : kPrompts) {
    auto t0 = Clock::now();
    auto text = model->encode_text(prompt);
    if (!text) {
      std::fflush(stdout);
      fmt::print(stderr, "\nphrase « {} » : {}\n", prompt, text.error());
      continue;
    }
    std::vector<float> scores;
    for (const auto& v : vectors) scores.push_back(dot(*text, v));
    // Holds indexes into scores, best first. The same index then finds the hash, so neither list
    // is reordered.
    auto order = cli::rank(scores);
    fmt::print("\n« {} »  (encodée en {})\n", prompt, cli::duration(cli::since(t0)));
    // Fewer than three lines appear when fewer images were encoded, and none when there were none.
    for (size_t k = 0; k < std::min<size_t>(3, order.size()); ++k)
      fmt::print("   {}  {}\n", cli::number(scores[order[k]], 0, 3), hashes[order[k]]);
  }
  return 0;
}
