// The weights file of the visual model: a safetensors file (an 8-byte
// little-endian header length, a JSON header naming every tensor's type, shape
// and byte range, then the raw data), memory-mapped while the model is built.
//
// Everything the header says is checked when the file is opened, before a single
// tensor byte is read: the header length against a sanity limit and the file,
// every range against the data area and against its type and shape. A damaged or
// truncated download therefore answers an error instead of reading past the map.
// Reading a tensor widens 16-bit floats to 32-bit floats (F16C when the processor
// has it); 32-bit floats are copied. Other types (the integer position ids) are
// accepted in the header and never read.
//
// Thread rule: a WeightsFile owns its mapping; after `open` its const methods may
// be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "visual/clip_tensors.hpp"

namespace clip {

// A header past this size is not a model's header (the published one is about
// 40 KB); the limit keeps a damaged length from allocating gigabytes.
inline constexpr uint64_t kMaxHeaderBytes = 100ull << 20;

struct TensorEntry {
  std::string dtype;           // "F16", "F32", "I64", ...
  std::vector<int64_t> shape;  // empty for a scalar
  uint64_t begin = 0;          // byte range inside the data area
  uint64_t end = 0;
};

class WeightsFile {
 public:
  // Maps the file and checks its header. Errors (the caller adds "weights: "):
  // the file system's text, "file too short for a header", "header length {n}
  // out of range", "header is not valid JSON", "tensor {name}: {what}".
  static std::expected<WeightsFile, std::string> open(const std::filesystem::path& path);

  // The same view of tensors already in memory (a PyTorch checkpoint's), which
  // it takes over. Its entries are checked as a file's header is.
  static std::expected<WeightsFile, std::string> from_tensors(std::map<std::string, HostTensor> tensors);

  WeightsFile(WeightsFile&& other) noexcept;
  WeightsFile& operator=(WeightsFile&& other) noexcept;
  WeightsFile(const WeightsFile&) = delete;
  WeightsFile& operator=(const WeightsFile&) = delete;
  ~WeightsFile();

  const std::map<std::string, TensorEntry, std::less<>>& tensors() const { return tensors_; }
  const TensorEntry* find(std::string_view name) const;

  // The tensor as 32-bit floats. Errors (the caller adds "model: "):
  // "missing tensor {name}", "tensor {name} has type {dtype}, not a float type".
  std::expected<std::vector<float>, std::string> read_floats(std::string_view name) const;
  // Elements [first, first + out.size()) of the tensor into `out`, with the
  // errors of read_floats and "tensor {name} has fewer elements". Calls on
  // separate ranges may run on several threads at once.
  std::expected<void, std::string> read_floats_into(std::string_view name, size_t first, std::span<float> out) const;

 private:
  WeightsFile() = default;
  const std::byte* map_ = nullptr;  // the mapping, or owned_'s bytes
  size_t map_size_ = 0;
  std::vector<std::byte> owned_;
  size_t data_start_ = 0;
  std::map<std::string, TensorEntry, std::less<>> tensors_;
};

// 16-bit IEEE floats to 32-bit floats, exactly: subnormals and infinities kept,
// NaNs kept with their payload and made quiet. Uses F16C when the processor has it.
void widen_f16(std::span<const uint16_t> in, std::span<float> out);
// The portable conversion that `widen_f16` falls back to; tests compare the two.
void widen_f16_scalar(std::span<const uint16_t> in, std::span<float> out);

}  // namespace clip
