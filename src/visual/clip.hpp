// The visual encoder: maps a picture file or a short text to a vector of 512
// floats of unit length in one shared space, so that the dot product of two
// vectors tells how alike two pictures are, or how well a text describes one.
//
//   clip::ClipCell& cell = *state.clip;
//   auto vec = cell.with(data_dir, [&](const clip::Clip& c) { return c.encode_text("a red bicycle"); });
//   if (!vec) show(vec.error());
//
// The model (CLIP ViT-B/32) is read from two files in the `models` folder of the
// data folder: the half-precision weights "clip-vit-b32-f16.safetensors" and the
// tokenizer definition "clip-tokenizer.json". One loaded model serves the whole
// process through the cell in `AppState::clip`. The weights file, tokenizer and
// forward pass each have their own file (clip_weights, clip_tokenizer,
// clip_model, clip_image); this header is what the rest of the program uses.
//
// Thread rule: `Clip` is immutable once loaded, and its encoders may run from any
// thread. `ClipCell` serialises every use of the model behind its lock, which is
// innermost: a caller may hold a lock of its own while it calls `with`, but a
// step never calls `with` or `unload` (the lock is not re-entrant).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace clip {

namespace fs = std::filesystem;

struct Model;
class Tokenizer;

inline constexpr std::string_view kWeightsFile = "clip-vit-b32-f16.safetensors";
inline constexpr std::string_view kTokenizerFile = "clip-tokenizer.json";
inline constexpr std::string_view kNotInstalled = "Visual search model is not installed";

// True when both model files are regular files (links followed) in the `models`
// folder of `data_dir`. Opens and reads nothing; never fails.
bool is_installed(const fs::path& data_dir);

// The features scaled to Euclidean length 1. Error: "empty vector" when there
// are none or their length is at most 1.1920929e-7 (the float epsilon).
std::expected<std::vector<float>, std::string> to_unit_vec(std::span<const float> features);

class Clip {
 public:
  // Loads the model of `data_dir`'s `models` folder. Errors: kNotInstalled when
  // a file is missing or not a regular file; "weights: {}" when the weights file
  // cannot be opened or its header is damaged; "model: {}" when a tensor is
  // missing or has a shape that does not fit; "tokenizer: {}" when the tokenizer
  // definition cannot be read.
  static std::expected<Clip, std::string> load(const fs::path& data_dir);

  Clip(Clip&&) noexcept;
  Clip& operator=(Clip&&) noexcept;
  ~Clip();

  // A text's unit vector. Its ids (start and end specials around it) are cut to
  // 77, a longer text keeping its first 76 and the end-of-text id, and padded
  // with 0. Errors: "tokenize: {}", "empty vector".
  std::expected<std::vector<float>, std::string> encode_text(std::string_view text) const;

  // A picture file's unit vector (see clip_image.hpp for the preparation).
  // Errors: "image: {}" when it cannot be opened or decoded, "empty vector".
  std::expected<std::vector<float>, std::string> encode_image(const fs::path& picture) const;

  // The unit vector of a prepared picture: 3 × 224 × 224 floats, channels first,
  // in −1..1. Errors: "encode image: {}" for a wrong size, "empty vector".
  std::expected<std::vector<float>, std::string> encode_pixels(std::span<const float> pixels) const;

  // The side of the square picture the vision tower takes (224).
  unsigned image_side() const;

 private:
  Clip() = default;
  std::unique_ptr<Model> model_;
  std::unique_ptr<Tokenizer> tokenizer_;
};

// The process's one model: empty until the first `with`, emptied by `unload`.
struct ClipCell {
  // Takes the lock, loads the model when the cell is empty, and runs `step` on it
  // under the lock. `step` takes `const Clip&` and answers std::expected<T,
  // std::string>. Answers the step's result, or the load's error (the cell then
  // stays empty and the next call tries again). A failing step leaves the model
  // loaded.
  template <class Step>
  auto with(const fs::path& data_dir, Step&& step) -> std::invoke_result_t<Step, const Clip&> {
    std::lock_guard lock(mutex_);
    if (!clip_) {
      auto loaded = Clip::load(data_dir);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      clip_.emplace(std::move(*loaded));
    }
    return std::forward<Step>(step)(static_cast<const Clip&>(*clip_));
  }

  // Drops the loaded model, if any, once the running step (if any) has ended.
  void unload();

  // True while a model is loaded (waits for a running step).
  bool loaded() {
    std::lock_guard lock(mutex_);
    return clip_.has_value();
  }

 private:
  std::mutex mutex_;
  std::optional<Clip> clip_;
};

}  // namespace clip
