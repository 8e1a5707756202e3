// vision_check <model-dir> <thumbs-dir> [hash...]: builds the visual model
// straight from a folder of model files (the packed safetensors file, else the
// PyTorch checkpoint it is made from, and tokenizer.json), encodes the chosen
// grid thumbnails and three prompts, and lists each prompt's best thumbnails.
// It checks a set of weights before it ships, so it loads them itself rather
// than through the application's model cell and its folder layout.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "bin/cli.hpp"
#include "visual/clip_image.hpp"
#include "visual/clip_model.hpp"
#include "visual/clip_tensors.hpp"
#include "visual/clip_tokenizer.hpp"
#include "visual/clip_weights.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPrompts[] = {"a dark user interface mockup", "a logo on a plain background",
                                    "a photo of a street at sunset"};

// The error between double quotes, with quotes, backslashes and control
// characters escaped, so that a message always stays one line.
[[noreturn]] void fail(std::string_view error) {
  std::fflush(stdout);
  std::string q = "\"";
  for (char c : error) {
    switch (c) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '\n': q += "\\n"; break;
      case '\r': q += "\\r"; break;
      case '\t': q += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          q += fmt::format("\\u{{{:x}}}", static_cast<int>(c));
        } else {
          q += c;
        }
    }
  }
  q += '"';
  fmt::print(stderr, "Error: {}\n", q);
  std::exit(1);
}

// Unit length without a zero check: a vector of zeros becomes NaNs, which the
// ranking then shows rather than hides.
std::vector<float> unit(const std::vector<float>& v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  float norm = std::sqrt(sum);
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = v[i] / norm;
  return out;
}

float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) s += a[i] * b[i];
  return s;
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::expected<clip::WeightsFile, std::string> open_weights(const fs::path& dir) {
  fs::path packed = dir / "clip-vit-b32-f16.safetensors";
  if (regular_file(packed)) {
    fmt::print(stderr, "[vit] poids f16 safetensors\n");
    return clip::WeightsFile::open(packed);
  }
  auto read = clip::read_checkpoint(dir / "pytorch_model.bin");
  if (!read) return std::unexpected(read.error());
  std::map<std::string, clip::HostTensor> table;
  for (auto& [name, tensor] : *read) table.insert_or_assign(name, std::move(tensor));
  read->clear();
  return clip::WeightsFile::from_tensors(std::move(table));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) cli::usage("usage: vision-check <model-dir> <thumbs-dir> [hash...]");
  fs::path model_dir = argv[1];
  fs::path thumbs = argv[2];

  // The forward pass runs on the CPU on this platform; CORVANE_CLIP_CPU asks
  // for nothing more.
  fmt::print(stderr, "[vit] device = Cpu\n");

  auto start = Clock::now();
  auto weights = open_weights(model_dir);
  if (!weights) fail("poids : " + weights.error());
  auto model = clip::build_model(*weights);
  if (!model) fail("modèle : " + model.error());
  auto tokenizer = clip::Tokenizer::load(model_dir / "tokenizer.json");
  if (!tokenizer) fail("tokenizer : " + tokenizer.error());
  // An id without an embedding row would read outside the table.
  if (static_cast<size_t>(tokenizer->max_id()) >= model->vocabulary)
    fail(fmt::format("modèle : the token embedding has {} rows, the tokenizer uses id {}", model->vocabulary,
                     tokenizer->max_id()));
  fmt::print("modèle chargé en {}\n", cli::duration(cli::since(start)));

  std::vector<std::string> hashes;
  std::vector<std::vector<float>> vectors;
  for (int i = 3; i < argc; ++i) {
    auto t0 = Clock::now();
    fs::path path = thumbs / fmt::format("{}_grid.jpg", argv[i]);
    auto rgb = clip::decode_rgb(path);
    if (!rgb) {
      fmt::print(stderr, "  ignoré : {} : {}\n", path.string(), rgb.error());
      continue;
    }
    auto pixels = clip::to_pixels(clip::fill_square(*rgb, clip::kImageSide));
    auto features = clip::image_features(*model, pixels);
    fmt::print("  image {} : {}\n", argv[i], cli::duration(cli::since(t0)));
    hashes.emplace_back(argv[i]);
    vectors.push_back(unit(features));
  }

  for (const char* prompt : kPrompts) {
    auto t0 = Clock::now();
    auto ids = tokenizer->encode(prompt);
    if (!ids) fail(ids.error());
    auto text = unit(clip::text_features(*model, clip::context_ids(*ids, tokenizer->end_id())));
    std::vector<float> scores;
    for (const auto& v : vectors) scores.push_back(dot(text, v));
    auto order = cli::rank(scores);
    fmt::print("\n« {} »  (encodée en {})\n", prompt, cli::duration(cli::since(t0)));
    for (size_t k = 0; k < std::min<size_t>(3, order.size()); ++k)
      fmt::print("   {}  {}\n", cli::number(scores[order[k]], 0, 3), hashes[order[k]]);
  }
  return 0;
}
