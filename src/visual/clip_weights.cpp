// Reads the safetensors weights file; see clip_weights.hpp for what is checked.
#include "visual/clip_weights.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <immintrin.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

namespace clip {

namespace {

// Bytes per element, or 0 for an unknown type, which parse_entry refuses. Types that are never
// read as floats still need a size, so that their byte ranges can be checked.
size_t dtype_size(std::string_view dtype) {
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL" || dtype == "F8_E4M3" || dtype == "F8_E5M2") return 1;
  return 0;
}

// Used for file headers and for tensors in memory alike. An F16 tensor of shape [2, 3] has 6
// elements, so its range must span exactly 12 bytes.
std::expected<TensorEntry, std::string> parse_entry(const std::string& name, const nlohmann::json& v,
                                                    uint64_t data_size) {
  auto fail = [&](std::string_view what) { return std::unexpected(fmt::format("tensor {}: {}", name, what)); };
  if (!v.is_object()) return fail("entry is not an object");
  auto dtype = v.find("dtype");
  auto shape = v.find("shape");
  auto offsets = v.find("data_offsets");
  if (dtype == v.end() || !dtype->is_string()) return fail("no type");
  if (shape == v.end() || !shape->is_array()) return fail("no shape");
  if (offsets == v.end() || !offsets->is_array() || offsets->size() != 2 || !(*offsets)[0].is_number_unsigned() ||
      !(*offsets)[1].is_number_unsigned())
    return fail("no byte range");
  TensorEntry e;
  e.dtype = dtype->get<std::string>();
  size_t unit = dtype_size(e.dtype);
  if (unit == 0) return fail(fmt::format("unknown type {}", e.dtype));
  // The element count is bounded by the data area, so no product can overflow
  // before it is refused.
  uint64_t count = 1;
  for (const auto& d : *shape) {
    if (!d.is_number_unsigned()) return fail("shape holds a value that is not a size");
    uint64_t dim = d.get<uint64_t>();
    e.shape.push_back(static_cast<int64_t>(dim));
    // Dividing tests the product without computing it. With 100 data bytes and shape [20, 6],
    // count is 20 at the second size and 20 > 100 / 6 = 16, so it is refused. A zero size skips
    // the division and makes the count 0.
    if (dim != 0 && count > data_size / dim) return fail("shape larger than the file");
    count *= dim;
  }
  e.begin = (*offsets)[0].get<uint64_t>();
  e.end = (*offsets)[1].get<uint64_t>();
  // Checked first so that the subtraction on the next line cannot wrap; likewise `count >
  // data_size / unit` there keeps `count * unit` from overflowing.
  if (e.begin > e.end || e.end > data_size) return fail("byte range outside the file");
  if (count > data_size / unit || e.end - e.begin != count * unit) return fail("byte range does not match its shape");
  return e;
}

}  // namespace

std::expected<WeightsFile, std::string> WeightsFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // Saved because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(err)));
  }
  size_t size = static_cast<size_t>(st.st_size);
  // Also turns away an empty file, since mmap refuses a length of zero.
  if (size < 8) {
    ::close(fd);
    return std::unexpected("file too short for a header");
  }
  // The mapping stays valid after the descriptor is closed, so the descriptor is not kept. errno
  // is again saved before the close.
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  int err = errno;
  ::close(fd);
  if (map == MAP_FAILED) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(err)));

  // From here `file` owns the mapping, and its destructor unmaps it on each error return below.
  WeightsFile file;
  file.map_ = static_cast<const std::byte*>(map);
  file.map_size_ = size;

  uint64_t header_len = 0;
  // Goes from the highest byte down, so the result does not depend on the machine's byte order:
  // bytes 10 02 followed by six zeros (in hex) give 0x210, or 528.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | std::to_integer<uint64_t>(file.map_[i]);
  if (header_len == 0 || header_len > kMaxHeaderBytes || header_len > size - 8)
    return std::unexpected(fmt::format("header length {} out of range", header_len));
  file.data_start_ = 8 + static_cast<size_t>(header_len);
  uint64_t data_size = size - file.data_start_;

  // Parses straight from the mapping. With exceptions off, bad JSON comes back as a discarded
  // value, tested below.
  nlohmann::json header = nlohmann::json::parse(reinterpret_cast<const char*>(file.map_ + 8),
                                                reinterpret_cast<const char*>(file.map_ + file.data_start_), nullptr,
                                                /*allow_exceptions=*/false);
  if (header.is_discarded() || !header.is_object()) return std::unexpected("header is not valid JSON");
  for (const auto& [name, value] : header.items()) {
    // The safetensors format reserves this name for free-form text about the file; it is not a
    // tensor.
    if (name == "__metadata__") continue;
    auto entry = parse_entry(name, value, data_size);
    if (!entry) return std::unexpected(entry.error());
    file.tensors_.emplace(name, std::move(*entry));
  }
  return file;
}

// Joins the tensors' bytes into one buffer in name order. data_start_ stays 0, so the ranges count
// from the start of that buffer: tensors of 12 and 8 bytes get [0, 12) and [12, 20).
std::expected<WeightsFile, std::string> WeightsFile::from_tensors(std::map<std::string, HostTensor> tensors) {
  WeightsFile file;
  size_t total = 0;
  for (const auto& [name, t] : tensors) total += t.data.size();
  file.owned_.reserve(total);
  for (auto& [name, t] : tensors) {
    nlohmann::json shape = nlohmann::json::array();
    for (int64_t d : t.shape) {
      if (d < 0) return std::unexpected(fmt::format("tensor {}: negative size", name));
      // Stored as unsigned because parse_entry accepts only unsigned JSON numbers, and a signed
      // value would be refused even when positive.
      shape.push_back(static_cast<uint64_t>(d));
    }
    nlohmann::json entry = {{"dtype", t.dtype},
                            {"shape", shape},
                            {"data_offsets", {file.owned_.size(), file.owned_.size() + t.data.size()}}};
    file.owned_.insert(file.owned_.end(), t.data.begin(), t.data.end());
    t.data = {};
    auto checked = parse_entry(name, entry, total);
    if (!checked) return std::unexpected(checked.error());
    file.tensors_.emplace(name, std::move(*checked));
  }
  // map_ is not a mapping here: the destructor leaves it alone (owned_ is set).
  file.map_ = file.owned_.data();
  return file;
}

// Clearing the source's map_ keeps its destructor from unmapping what now belongs here. When map_
// points into owned_, it stays right because moving a vector hands over the same buffer.
WeightsFile::WeightsFile(WeightsFile&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      map_size_(std::exchange(other.map_size_, 0)),
      owned_(std::move(other.owned_)),
      data_start_(other.data_start_),
      tensors_(std::move(other.tensors_)) {}

WeightsFile& WeightsFile::operator=(WeightsFile&& other) noexcept {
  if (this != &other) {
    // Must run before owned_ is replaced, since an empty owned_ is what marks map_ as a real
    // mapping.
    if (map_ && owned_.empty()) munmap(const_cast<std::byte*>(map_), map_size_);
    map_ = std::exchange(other.map_, nullptr);
    map_size_ = std::exchange(other.map_size_, 0);
    owned_ = std::move(other.owned_);
    data_start_ = other.data_start_;
    tensors_ = std::move(other.tensors_);
  }
  return *this;
}

WeightsFile::~WeightsFile() {
  if (map_ && owned_.empty()) munmap(const_cast<std::byte*>(map_), map_size_);
}

const TensorEntry* WeightsFile::find(std::string_view name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

std::expected<std::vector<float>, std::string> WeightsFile::read_floats(std::string_view name) const {
  const TensorEntry* e = find(name);
  if (!e) return std::unexpected(fmt::format("missing tensor {}", name));
  // For types other than F16 this only sizes the buffer; read_floats_into then refuses those that
  // are not F32.
  size_t unit = e->dtype == "F16" ? 2 : 4;
  std::vector<float> out((e->end - e->begin) / unit);
  auto r = read_floats_into(name, 0, out);
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<void, std::string> WeightsFile::read_floats_into(std::string_view name, size_t first,
                                                               std::span<float> out) const {
  const TensorEntry* e = find(name);
  if (!e) return std::unexpected(fmt::format("missing tensor {}", name));
  if (e->dtype != "F16" && e->dtype != "F32")
    return std::unexpected(fmt::format("tensor {} has type {}, not a float type", name, e->dtype));
  size_t unit = e->dtype == "F16" ? 2 : 4;
  size_t count = (e->end - e->begin) / unit;
  // The first test keeps `count - first` from wrapping. With 10 elements and first = 8, an output
  // of 3 is refused because only 2 remain.
  if (first > count || out.size() > count - first)
    return std::unexpected(fmt::format("tensor {} has fewer elements", name));
  const std::byte* src = map_ + data_start_ + e->begin + first * unit;
  if (unit == 4) {
    std::memcpy(out.data(), src, out.size() * 4);
    return {};
  }
  // Through a small buffer: the range need not be aligned, and a copy of the
  // whole tensor would double the memory the load touches.
  constexpr size_t kBlock = 4096;
  uint16_t halves[kBlock];
  // 10,000 elements go in blocks of 4096, 4096 and 1808. `src` counts bytes, hence the factor of
  // 2.
  for (size_t i = 0; i < out.size(); i += kBlock) {
    size_t n = std::min(kBlock, out.size() - i);
    std::memcpy(halves, src + 2 * i, 2 * n);
    widen_f16({halves, n}, {out.data() + i, n});
  }
  return {};
}

// `out` must be at least as long as `in`; this is not checked.
void widen_f16_scalar(std::span<const uint16_t> in, std::span<float> out) {
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t h = in[i];
    uint32_t sign = (h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1fu;
    uint32_t man = h & 0x3ffu;
    uint32_t bits;
    if (exp == 0x1f) {
      // Infinity, or a NaN with its payload kept and made quiet (as F16C does).
      bits = sign | 0x7f800000u | (man << 13) | (man ? 0x400000u : 0u);
    } else if (exp != 0) {
      // Exponent biases are 15 and 127, so 112 is added; the mantissa grows from 10 to 23 bits, so
      // it moves up 13. 0x3c00 has exponent 15, which becomes 127 and gives 0x3f800000, or 1.0.
      bits = sign | ((exp + 112) << 23) | (man << 13);
    } else if (man == 0) {
      bits = sign;
    } else {
      // Subnormal half: shift the mantissa up until its leading one is implicit.
      int e = -1;
      // Ends because the mantissa is not zero here. For 0x0001 it takes ten shifts and leaves e =
      // 9, so the exponent is 103 and the value 2^-24.
      do {
        ++e;
        man <<= 1;
      } while ((man & 0x400u) == 0);
      bits = sign | ((112 - e) << 23) | ((man & 0x3ffu) << 13);
    }
    std::memcpy(&out[i], &bits, 4);
  }
}

namespace {
// The attribute allows these instructions in this function alone, so it may run only after
// widen_f16 has found them on the processor.
__attribute__((target("f16c,avx"))) void widen_f16c(const uint16_t* in, float* out, size_t n) {
  size_t i = 0;
  // Eight values at a time with unaligned loads and stores; the scalar code takes the rest. For 10
  // values that is one round and 2 left over.
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  widen_f16_scalar({in + i, n - i}, {out + i, n - i});
}
}  // namespace

void widen_f16(std::span<const uint16_t> in, std::span<float> out) {
  // The processor is asked once, on the first call. AVX is needed too, because the results are
  // written from a 256-bit register.
  static const bool has_f16c = __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx");
  if (has_f16c) {
    widen_f16c(in.data(), out.data(), in.size());
  } else {
    widen_f16_scalar(in, out);
  }
}

}  // namespace clip
