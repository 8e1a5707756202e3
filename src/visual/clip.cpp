// The visual encoder's entry points and its model cell; the weights file, the
// tokenizer, the forward pass and the picture preparation live beside it.
#include "visual/clip.hpp"

#include <fmt/format.h>

#include <cmath>
#include <system_error>

#include "visual/clip_image.hpp"
#include "visual/clip_model.hpp"
#include "visual/clip_tokenizer.hpp"
#include "visual/clip_weights.hpp"

namespace clip {

namespace {

// The machine epsilon of 32-bit floats: a feature vector no longer than this is
// noise, and dividing by its length would blow it up.
constexpr double kMinNorm = 1.1920929e-7;

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links
}

}  // namespace

bool is_installed(const fs::path& data_dir) {
  fs::path models = data_dir / "models";
  return regular_file(models / kWeightsFile) && regular_file(models / kTokenizerFile);
}

std::expected<std::vector<float>, std::string> to_unit_vec(std::span<const float> features) {
  double sum = 0;
  for (float v : features) sum += static_cast<double>(v) * v;
  double norm = std::sqrt(sum);
  if (features.empty() || !(norm > kMinNorm)) return std::unexpected("empty vector");
  std::vector<float> out(features.size());
  for (size_t i = 0; i < features.size(); ++i) out[i] = static_cast<float>(features[i] / norm);
  return out;
}

std::expected<Clip, std::string> Clip::load(const fs::path& data_dir) {
  if (!is_installed(data_dir)) return std::unexpected(std::string(kNotInstalled));
  fs::path models = data_dir / "models";
  auto weights = WeightsFile::open(models / kWeightsFile);
  if (!weights) return std::unexpected("weights: " + weights.error());
  auto model = build_model(*weights);
  if (!model) return std::unexpected("model: " + model.error());
  auto tokenizer = Tokenizer::load(models / kTokenizerFile);
  if (!tokenizer) return std::unexpected("tokenizer: " + tokenizer.error());
  // An id without a row would read outside the embedding table.
  if (static_cast<size_t>(tokenizer->max_id()) >= model->vocabulary)
    return std::unexpected(fmt::format("model: the token embedding has {} rows, the tokenizer uses id {}",
                                       model->vocabulary, tokenizer->max_id()));
  Clip c;
  c.model_ = std::make_unique<Model>(std::move(*model));
  c.tokenizer_ = std::make_unique<Tokenizer>(std::move(*tokenizer));
  return c;
}

Clip::Clip(Clip&&) noexcept = default;
Clip& Clip::operator=(Clip&&) noexcept = default;
Clip::~Clip() = default;

unsigned Clip::image_side() const { return static_cast<unsigned>(kImageSide); }

std::expected<std::vector<float>, std::string> Clip::encode_text(std::string_view text) const {
  auto ids = tokenizer_->encode(text);
  if (!ids) return std::unexpected("tokenize: " + ids.error());
  auto row = context_ids(*ids, tokenizer_->end_id());
  return to_unit_vec(text_features(*model_, row));
}

std::expected<std::vector<float>, std::string> Clip::encode_image(const fs::path& picture) const {
  auto rgb = decode_rgb(picture);
  if (!rgb) return std::unexpected("image: " + rgb.error());
  return encode_pixels(to_pixels(fill_square(*rgb, kImageSide)));
}

std::expected<std::vector<float>, std::string> Clip::encode_pixels(std::span<const float> pixels) const {
  size_t want = 3 * kImageSide * kImageSide;
  if (pixels.size() != want)
    return std::unexpected(fmt::format("encode image: expected {} values, got {}", want, pixels.size()));
  return to_unit_vec(image_features(*model_, pixels));
}

void ClipCell::unload() {
  std::optional<Clip> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(clip_);
  }
  // The weights (hundreds of megabytes) are freed outside the lock.
}

}  // namespace clip
