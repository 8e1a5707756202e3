// The forward pass of the visual model on the CPU: the two pre-norm transformer
// towers of CLIP ViT-B/32 (text with a causal mask, vision over 32-pixel
// patches), quick GELU, layer norms with epsilon 1e-5, and the two projections.
//
// Sizes come from the tensors' shapes (heads are width / 64), so the same code
// runs the published model and the small test models. Weights are held as
// 32-bit floats; the q, k and v projections of a layer are kept as one matrix so
// that a layer starts with a single product.
//
// The weight products run on a register-tiled AVX-512 kernel over weights laid
// out once at load in 16-column panels; without AVX-512 (or on widths that are
// not whole tiles) they stay as read and go through OpenBLAS's cblas_sgemm, as
// do the attention's small products. Either way one thread per part inside our
// own persistent worker pool that splits each product's output columns: one
// threading layer only (two layers that both start threads run many times
// slower). The pool serves one forward pass at a time.
//
// Thread rule: a Model is immutable after `build_model`; the feature functions
// may be called from any thread (concurrent calls queue for the pool).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace clip {

class WeightsFile;

struct EncoderLayer {
  std::vector<float> norm1_w, norm1_b;
  std::vector<float> qkv_w, qkv_b;  // [3 × width, width]: q, then k, then v
  std::vector<float> out_w, out_b;
  std::vector<float> norm2_w, norm2_b;
  std::vector<float> fc1_w, fc1_b;  // [ff, width]
  std::vector<float> fc2_w, fc2_b;  // [width, ff]
};

struct Tower {
  size_t width = 0;
  size_t ff = 0;
  size_t heads = 0;
  std::vector<EncoderLayer> layers;
  bool packed = false;  // the layers' product weights are in the forward pass's panel layout
};

struct Model {
  size_t projection = 0;  // length of the output vectors

  Tower text;
  size_t vocabulary = 0;
  size_t context = 0;
  std::vector<float> token_embedding;  // [vocabulary, width]
  std::vector<float> text_positions;   // [context, width]
  std::vector<float> final_norm_w, final_norm_b;
  std::vector<float> text_projection;  // [projection, width]

  Tower vision;
  size_t side = 0;
  size_t patch = 0;
  std::vector<float> class_embedding;   // [width]
  std::vector<float> patch_weight;      // [width, 3 × patch × patch]
  bool patch_packed = false;            // patch_weight is in the panel layout
  std::vector<float> vision_positions;  // [patches + 1, width]
  std::vector<float> pre_norm_w, pre_norm_b;
  std::vector<float> post_norm_w, post_norm_b;
  std::vector<float> visual_projection;  // [projection, width]
};

// The picture side the vision tower takes.
inline constexpr size_t kImageSide = 224;
// Attention head width of both towers.
inline constexpr size_t kHeadWidth = 64;

// Builds the model from a checked weights file. Errors (the caller adds
// "model: "): "missing tensor {name}", "tensor {name} has shape {shape},
// expected {shape}", "no encoder layers under {prefix}", "... not a float type".
std::expected<Model, std::string> build_model(const WeightsFile& weights);

// Whether models built from now on may use the panel kernel where the machine
// has it (the default). Tests turn it off to run the OpenBLAS products on any
// machine.
void allow_panel_kernel(bool allowed);

// The text tower's projected feature of exactly `model.context` ids, read at the
// first position of the highest id. Positions after it are not computed: under
// the causal mask they cannot change it.
std::vector<float> text_features(const Model& model, std::span<const int32_t> ids);

// The vision tower's projected feature of a 3 × side × side picture, channels
// first, values in −1..1.
std::vector<float> image_features(const Model& model, std::span<const float> pixels);

}  // namespace clip
