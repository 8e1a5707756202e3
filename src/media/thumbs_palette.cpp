// Palettes from pixels in memory, and from grid thumbnails decoded by
// libjpeg-turbo at a reduced scale. The repair pass of a restored vault asks
// for the palettes of up to 100,000 thumbnails of 1000 pixels; through libvips
// each one paid for an operation pipeline, its worker threads and their locks,
// far more than the decoding itself. Here one thread decodes one file straight
// into a buffer it keeps, and the parallel loop of the caller spreads the files
// over the cores.
#include "media/thumbs_palette.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "media/jpeg_decoder.hpp"
#include "media/thumbs.hpp"

namespace thumbs {

namespace {

// Per target sample along one axis: the source pixels under it and how much of
// each (area weights summing to 1). Source pixel i covers full-picture pixels
// [i * block, min((i + 1) * block, full)); target sample o covers
// [o * full / out, (o + 1) * full / out). Works for shrinking and enlarging.
struct Spans {
  std::vector<int> first, count;
  std::vector<float> weight;  // `count[i]` weights per sample, flattened
};
Spans area_spans(int full, int block, int in, int out) {
  Spans sp;
  const double step = double(full) / out;
  for (int o = 0; o < out; ++o) {
    double a = o * step, b = (o + 1) * step;
    int first = std::min(in - 1, int(std::floor(a)) / block);
    int last = std::min(in - 1, (int(std::ceil(b)) - 1) / block);
    sp.first.push_back(first);
    sp.count.push_back(last - first + 1);
    for (int i = first; i <= last; ++i) {
      // The last pixel also stands for everything past it: a whole-factor
      // shrink extends the picture by copies of its edge.
      double lo = double(i) * block, hi = i == in - 1 ? double(full) : std::min(double(i + 1) * block, double(full));
      double cover = std::max(0.0, std::min(b, hi) - std::max(a, lo));
      sp.weight.push_back(float(cover / step));
    }
  }
  return sp;
}

// libvips's integer box shrink (vips_shrink by whole factors): rows first, then
// columns; each output size is the input size divided by the factor, rounded to
// nearest, the input extended by copies of its last row and column where the
// last block runs past it; each sum is rounded to nearest in 8 bits at each
// step. Written out so that a picture in memory gets libvips's palette without
// a libvips pipeline.
std::vector<uint8_t> vips_box_shrink(const RgbPixels& in, int kx, int ky, int& out_w, int& out_h) {
  const int w = in.width, h = in.height;
  const int mid_h = ky > 1 ? std::max(1, int(double(h) / ky + 0.5)) : h;
  std::vector<uint8_t> mid(size_t(w) * mid_h * 3);
  for (int y = 0; y < mid_h; ++y) {
    uint8_t* dst = mid.data() + size_t(y) * w * 3;
    if (ky == 1) {
      std::copy_n(in.data + size_t(y) * in.stride, size_t(w) * 3, dst);
      continue;
    }
    for (size_t x = 0; x < size_t(w) * 3; ++x) {
      unsigned sum = 0;
      for (int k = 0; k < ky; ++k) sum += in.data[size_t(std::min(h - 1, y * ky + k)) * in.stride + x];
      dst[x] = uint8_t((sum + unsigned(ky) / 2) / unsigned(ky));
    }
  }
  out_h = mid_h;
  if (kx == 1) {
    out_w = w;
    return mid;
  }
  out_w = std::max(1, int(double(w) / kx + 0.5));
  std::vector<uint8_t> out(size_t(out_w) * mid_h * 3);
  for (int y = 0; y < mid_h; ++y) {
    const uint8_t* src = mid.data() + size_t(y) * w * 3;
    uint8_t* dst = out.data() + size_t(y) * out_w * 3;
    for (int x = 0; x < out_w; ++x) {
      for (int c = 0; c < 3; ++c) {
        unsigned sum = 0;
        for (int k = 0; k < kx; ++k) sum += src[size_t(std::min(w - 1, x * kx + k)) * 3 + c];
        dst[size_t(x) * 3 + c] = uint8_t((sum + unsigned(kx) / 2) / unsigned(kx));
      }
    }
  }
  return out;
}

}  // namespace

namespace detail {

Sample box_sample(const RgbPixels& pixels, int full_width, int full_height, int block, int out_width,
                  int out_height) {
  Sample out;
  const int w = pixels.width, h = pixels.height;
  if (w <= 0 || h <= 0 || !pixels.data || out_width <= 0 || out_height <= 0) return out;
  Spans sx = area_spans(full_width, block, w, out_width), sy = area_spans(full_height, block, h, out_height);
  // Rows first: every source row reduced to out_width samples.
  std::vector<float> rows(size_t(h) * out_width * 3, 0.0f);
  for (int y = 0; y < h; ++y) {
    const uint8_t* src = pixels.data + size_t(y) * pixels.stride;
    float* dst = rows.data() + size_t(y) * out_width * 3;
    size_t k = 0;
    for (int o = 0; o < out_width; ++o) {
      float acc[3] = {0, 0, 0};
      for (int i = 0; i < sx.count[o]; ++i, ++k) {
        const uint8_t* p = src + size_t(sx.first[o] + i) * 3;
        for (int c = 0; c < 3; ++c) acc[c] += sx.weight[k] * p[c];
      }
      for (int c = 0; c < 3; ++c) dst[size_t(o) * 3 + c] = acc[c];
    }
  }
  out.width = out_width;
  out.height = out_height;
  out.rgb.resize(size_t(out_width) * out_height * 3);
  std::vector<float> acc(size_t(out_width) * 3);
  size_t k = 0;
  for (int o = 0; o < out_height; ++o) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int i = 0; i < sy.count[o]; ++i, ++k) {
      const float* row = rows.data() + size_t(sy.first[o] + i) * out_width * 3;
      for (size_t j = 0; j < acc.size(); ++j) acc[j] += sy.weight[k] * row[j];
    }
    for (size_t j = 0; j < acc.size(); ++j)
      out.rgb[size_t(o) * out_width * 3 + j] = uint8_t(std::clamp(std::lround(acc[j]), 0L, 255L));
  }
  return out;
}

// 3 bits per channel: 512 buckets, each named by its lower corner. Ranked by
// count with a stable sort over the bucket numbers, so equal counts always come
// in the same order.
Palette rank_buckets(const Sample& sample) {
  const uint8_t* px = sample.rgb.data();
  const size_t n = size_t(sample.width) * sample.height;
  std::array<uint32_t, 512> count{};
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = px + i * 3;
    count[(p[0] >> 5) << 6 | (p[1] >> 5) << 3 | (p[2] >> 5)]++;
  }
  std::array<int, 512> order;
  for (int i = 0; i < 512; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return count[a] > count[b]; });
  Palette out;
  for (int i = 0; i < 5 && count[order[i]] > 0; ++i) {
    int k = order[i];
    out.push_back(fmt::format("#{:02x}{:02x}{:02x}", (k >> 6) << 5, ((k >> 3) & 7) << 5, (k & 7) << 5));
  }
  return out;
}

Sample rgb_sample(const RgbPixels& pixels) {
  if (pixels.width <= 0 || pixels.height <= 0 || !pixels.data) return {};
  Size t = fit(pixels.width, pixels.height, kPaletteBox);
  // The same whole-factor shrink as the libvips path, leaving the exact area
  // average at least twice the sample size to work on.
  int kx = std::max(1, pixels.width / t.width / 2), ky = std::max(1, pixels.height / t.height / 2);
  if (kx == 1 && ky == 1) return box_sample(pixels, pixels.width, pixels.height, 1, t.width, t.height);
  int sw = 0, sh = 0;
  std::vector<uint8_t> shrunk = vips_box_shrink(pixels, kx, ky, sw, sh);
  return box_sample({shrunk.data(), sw, sh, size_t(sw) * 3}, sw, sh, 1, t.width, t.height);
}

}  // namespace detail

Palette palette_rgb(const RgbPixels& pixels) { return detail::rank_buckets(detail::rgb_sample(pixels)); }

namespace {

// ---- the scaled JPEG decode ---------------------------------------------------

// The DCT scales libjpeg-turbo decodes at, coarsest first.
constexpr int kScales[] = {8, 4, 2, 1};

// The thread's decompressor and the pixel buffer it decodes into.
struct Decoder {
  media::JpegDecoder jpeg;
  std::vector<uint8_t> pixels;
};

struct Scaled {
  int full_width = 0, full_height = 0, block = 1;
  RgbPixels pixels;
};

// Decodes `bytes` at the coarsest scale that keeps a decoded pixel within half
// of a shrink block (below), into the thread's buffer. False when the data
// must go the libvips way: not grey, RGB or YCbCr, too large, refused by the
// decoder, or decoded with any warning (damaged data that libvips reads its
// own way).
bool decode_scaled(Decoder& d, const std::string& bytes, Scaled& out) {
  jpeg_decompress_struct& ci = d.jpeg.cinfo;
  // Nothing set below is read after a jump back here.
  if (setjmp(d.jpeg.err.jump)) {
    jpeg_abort_decompress(&ci);
    return false;
  }
  d.jpeg.err.pub.num_warnings = 0;
  jpeg_mem_src(&ci, reinterpret_cast<const unsigned char*>(bytes.data()), (unsigned long)bytes.size());
  if (jpeg_read_header(&ci, TRUE) != JPEG_HEADER_OK) {
    jpeg_abort_decompress(&ci);
    return false;
  }
  const uint64_t full_bytes = uint64_t(ci.image_width) * ci.image_height * uint64_t(ci.num_components);
  if (!d.jpeg.plain() || ci.image_width == 0 || ci.image_height == 0 || full_bytes > kMaxDecodedBytes ||
      ci.image_width > 65535 || ci.image_height > 65535) {
    jpeg_abort_decompress(&ci);
    return false;
  }
  const int w = int(ci.image_width), h = int(ci.image_height);
  const Size t = fit(w, h, kPaletteBox);
  // The samples average whole-factor shrink blocks (15 x 15 pixels for a grid
  // thumbnail). A decoded pixel of at most half a block keeps every block's
  // mean within a few levels of the full decode's; 1/8 scale (8 x 8 pixels per
  // decoded one) already moved strongly textured samples by up to ten.
  const int k = std::min(std::max(1, w / t.width / 2), std::max(1, h / t.height / 2));
  int block = 1;
  for (int s : kScales) {
    if (2 * s <= k) {
      block = s;
      break;
    }
  }
  ci.scale_num = 1;
  ci.scale_denom = unsigned(block);
  ci.out_color_space = JCS_RGB;
  ci.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&ci);
  const size_t stride = size_t(ci.output_width) * 3;
  d.pixels.resize(stride * ci.output_height);
  while (ci.output_scanline < ci.output_height) {
    JSAMPROW row = d.pixels.data() + size_t(ci.output_scanline) * stride;
    jpeg_read_scanlines(&ci, &row, 1);
  }
  jpeg_finish_decompress(&ci);
  if (d.jpeg.err.pub.num_warnings != 0) return false;
  out.full_width = w;
  out.full_height = h;
  out.block = block;
  out.pixels = {d.pixels.data(), int(ci.output_width), int(ci.output_height), stride};
  return true;
}

}  // namespace

std::optional<detail::Sample> detail::thumb_sample(const std::filesystem::path& jpeg) {
  // A grid thumbnail is some hundred kilobytes; the cap only keeps a stray
  // huge file from being read whole (libvips then refuses it from its header).
  constexpr uint64_t kMaxThumbBytes = 64ull << 20;
  auto bytes = read_regular_file(jpeg, kMaxThumbBytes);
  if (!bytes) return std::nullopt;
  // The pixel buffer of a 1/8 decode of a thumbnail is some 50 KB; one that a
  // stray large file grew is given back rather than kept for the thread's life.
  constexpr size_t kKeepPixelBytes = 4u << 20;
  thread_local Decoder decoder;
  Scaled s;
  std::optional<Sample> out;
  if (decode_scaled(decoder, *bytes, s)) {
    // The libvips path first shrinks the picture by whole factors (its size
    // rounded to whole pixels, the last block extended by copies of the edge)
    // and then averages that into the samples. Both steps are done here the
    // same way, the first from the decoded blocks, so that every sample
    // averages the same stretch of the picture as before.
    const Size t = fit(s.full_width, s.full_height, kPaletteBox);
    const int kx = std::max(1, s.full_width / t.width / 2), ky = std::max(1, s.full_height / t.height / 2);
    auto shrunk_side = [](int full, int k) { return k > 1 ? std::max(1, int(double(full) / k + 0.5)) : full; };
    const int sw = shrunk_side(s.full_width, kx), sh = shrunk_side(s.full_height, ky);
    if (kx > 1 || ky > 1) {
      Sample shrunk = box_sample(s.pixels, sw * kx, sh * ky, s.block, sw, sh);
      out = box_sample({shrunk.rgb.data(), sw, sh, size_t(sw) * 3}, sw, sh, 1, t.width, t.height);
    } else {
      out = box_sample(s.pixels, s.full_width, s.full_height, s.block, t.width, t.height);
    }
  }
  if (decoder.pixels.capacity() > kKeepPixelBytes) std::vector<uint8_t>().swap(decoder.pixels);
  return out;
}

std::optional<Palette> thumb_palette_scaled(const std::filesystem::path& jpeg) {
  auto sample = detail::thumb_sample(jpeg);
  if (!sample) return std::nullopt;
  return detail::rank_buckets(*sample);
}

std::expected<Palette, std::string> thumb_palette(const std::filesystem::path& jpeg) {
  if (auto p = thumb_palette_scaled(jpeg)) return std::move(*p);
  // The palette as it always was: libvips decodes the file whole. Its errors
  // also name what is wrong with a file the scaled way could not read.
  auto picture = decode_file(jpeg, "jpg");
  if (!picture) return std::unexpected(picture.error());
  return palette(*picture);
}

}  // namespace thumbs
