// Tensors held in memory for the model-file tools: the PyTorch checkpoint that
// the published model comes as, the rounding of 32-bit floats to 16-bit floats,
// and the safetensors file that the application loads (clip_weights.hpp reads it).
//
//   auto tensors = clip::read_checkpoint("pytorch_model.bin");
//   if (!tensors) fail(tensors.error());
//   for (auto& t : *tensors) if (t.dtype == "F32") t = clip::to_f16(t);
//   auto written = clip::write_safetensors("out.safetensors", table);
//
// A checkpoint is a zip file holding a pickled index (`data.pkl`) and one entry
// per storage (`data/{key}`). The index is read by a small pickle machine that
// knows only the opcodes and globals a saved state_dict uses; anything else is
// refused, so a crafted checkpoint can neither run code nor make the reader
// look outside the storages it names: every offset, stride and shape is checked
// against the storage entry's real size before a byte is copied.
//
// Thread rule: free functions without shared state; any thread.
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

namespace clip {

// One tensor, contiguous, row-major, its elements little-endian. `dtype` uses
// the safetensors names ("F32", "F16", "BF16", "F64", "I64", "I32", "I16",
// "I8", "U8", "BOOL"); an empty `shape` is a 0-d tensor of one element.
struct HostTensor {
  std::string dtype;
  std::vector<int64_t> shape;
  std::vector<std::byte> data;
};

struct NamedTensor {
  std::string name;
  HostTensor tensor;
};

// Bytes per element of a safetensors type name; 0 for a name it does not know.
size_t dtype_bytes(std::string_view dtype);

// Every tensor of a PyTorch checkpoint, in the order its index lists them.
// Tensors that share a storage each get their own copy. Errors: libzip's text,
// "no data.pkl in the archive", "pickle: {what}" for an index it cannot read
// (an unknown opcode or global, a truncated stream), "tensor {name}: {what}"
// for a tensor whose storage, offset, shape or strides do not fit.
std::expected<std::vector<NamedTensor>, std::string> read_checkpoint(const std::filesystem::path& path);

// The nearest 16-bit float, ties to even; too large rounds to an infinity,
// NaN stays NaN (its sign and top payload bits kept, made quiet).
uint16_t f32_to_f16(float value);
void narrow_f16(std::span<const float> in, std::span<uint16_t> out);

// A copy of an "F32" tensor as "F16", same shape.
HostTensor to_f16(const HostTensor& f32);

// Writes the table as a safetensors file: an 8-byte little-endian header
// length, the compact JSON header (names in byte order, no "__metadata__"),
// blanks up to a multiple of 8, then the data in the header's order. The file
// is written beside `path` and moved over it, so a failed write leaves any
// earlier file whole. Errors: "{path}: {system text}".
std::expected<void, std::string> write_safetensors(const std::filesystem::path& path,
                                                   const std::map<std::string, HostTensor>& tensors);

}  // namespace clip
