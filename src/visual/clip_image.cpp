// Picture preparation for the vision tower; see clip_image.hpp.
#include "visual/clip_image.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vips/vips8>

#include "media/jpeg_decoder.hpp"
#include "media/thumbs.hpp"

namespace clip {

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct Tap {
  size_t first = 0;
  std::vector<float> weights;
};

// The filter taps of every output position along one axis.
std::vector<Tap> triangle_taps(size_t in, size_t out) {
  double ratio = static_cast<double>(in) / static_cast<double>(out);
  double scale = std::max(ratio, 1.0);  // a reduction widens the filter
  double support = scale;               // the triangle's radius is 1 input pixel at scale 1
  std::vector<Tap> taps(out);
  for (size_t o = 0; o < out; ++o) {
    double centre = (static_cast<double>(o) + 0.5) * ratio;
    auto left = static_cast<int64_t>(std::floor(centre - support));
    auto right = static_cast<int64_t>(std::ceil(centre + support));
    left = std::clamp<int64_t>(left, 0, static_cast<int64_t>(in) - 1);
    right = std::clamp<int64_t>(right, left + 1, static_cast<int64_t>(in));
    Tap& t = taps[o];
    t.first = static_cast<size_t>(left);
    double sum = 0;
    std::vector<double> w;
    for (int64_t i = left; i < right; ++i) {
      double d = std::abs((static_cast<double>(i) - (centre - 0.5)) / scale);
      double v = std::max(0.0, 1.0 - d);
      w.push_back(v);
      sum += v;
    }
    for (double v : w) t.weights.push_back(static_cast<float>(sum > 0 ? v / sum : 0.0));
  }
  return taps;
}

// Decodes a plain JPEG (grey, RGB or YCbCr) straight through libjpeg-turbo, the
// decoder libvips itself uses with the same settings, so the pixels are the
// same; without libvips's pipeline and its threads it costs a fraction of the
// time, which the index build pays beside a busy encoder. False when the data
// must go the libvips way: another colour space, too large, refused, or decoded
// with any warning (libvips fails those with its own text).
bool decode_jpeg(const std::string& bytes, Rgb& out) {
  if (bytes.size() < 3 || static_cast<uint8_t>(bytes[0]) != 0xFF || static_cast<uint8_t>(bytes[1]) != 0xD8 ||
      static_cast<uint8_t>(bytes[2]) != 0xFF)
    return false;
  thread_local media::JpegDecoder d;
  jpeg_decompress_struct& ci = d.cinfo;
  // Nothing set below is read after a jump back here.
  if (setjmp(d.err.jump)) {
    jpeg_abort_decompress(&ci);
    return false;
  }
  d.err.pub.num_warnings = 0;
  jpeg_mem_src(&ci, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&ci, TRUE) != JPEG_HEADER_OK) {
    jpeg_abort_decompress(&ci);
    return false;
  }
  const uint64_t rgb_bytes = uint64_t{ci.image_width} * ci.image_height * 3;
  if (!d.plain() || ci.image_width == 0 || ci.image_height == 0 || rgb_bytes > thumbs::kMaxDecodedBytes) {
    jpeg_abort_decompress(&ci);
    return false;
  }
  ci.out_color_space = JCS_RGB;
  ci.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&ci);
  out.width = ci.output_width;
  out.height = ci.output_height;
  out.channels = 3;
  const size_t stride = out.width * 3;
  out.bytes.resize(stride * out.height);
  while (ci.output_scanline < ci.output_height) {
    JSAMPROW row = out.bytes.data() + size_t{ci.output_scanline} * stride;
    jpeg_read_scanlines(&ci, &row, 1);
  }
  jpeg_finish_decompress(&ci);
  return d.err.pub.num_warnings == 0;
}

// Scales `in` to out_w × out_h and keeps the window of w × h output pixels at
// (x0, y0). Rows first: the vertical pass runs along whole rows (vector lanes)
// over just the input columns the window's taps read, and the horizontal pass
// then works on the window's rows only, which for a square cut out of a
// thumbnail is a small part of the picture.
Rgb resize_window(const Rgb& in, size_t out_w, size_t out_h, size_t x0, size_t y0, size_t w, size_t h) {
  const size_t ch = in.channels;
  auto xt = triangle_taps(in.width, out_w);
  auto yt = triangle_taps(in.height, out_h);
  Rgb out{w, h, ch, std::vector<uint8_t>(w * h * ch)};
  if (w == 0 || h == 0) return out;
  // The input columns the window reads.
  size_t lo = xt[x0].first, hi = 0;
  for (size_t x = x0; x < x0 + w; ++x) {
    lo = std::min(lo, xt[x].first);
    hi = std::max(hi, xt[x].first + xt[x].weights.size());
  }
  const size_t span = (hi - lo) * ch;
  std::vector<float> mid(span);
  for (size_t y = 0; y < h; ++y) {
    const Tap& t = yt[y0 + y];
    std::fill(mid.begin(), mid.end(), 0.0f);
    float* m = mid.data();
    for (size_t k = 0; k < t.weights.size(); ++k) {
      const uint8_t* src = in.bytes.data() + ((t.first + k) * in.width + lo) * ch;
      const float wk = t.weights[k];
      for (size_t i = 0; i < span; ++i) m[i] += wk * static_cast<float>(src[i]);
    }
    uint8_t* dst = out.bytes.data() + y * w * ch;
    for (size_t x = 0; x < w; ++x) {
      const Tap& tx = xt[x0 + x];
      const float* row = m + (tx.first - lo) * ch;
      for (size_t c = 0; c < ch; ++c) {
        float acc = 0;
        for (size_t k = 0; k < tx.weights.size(); ++k) acc += tx.weights[k] * row[k * ch + c];
        dst[x * ch + c] = static_cast<uint8_t>(std::clamp(std::round(acc), 0.0f, 255.0f));
      }
    }
  }
  return out;
}

}  // namespace

std::expected<Rgb, std::string> decode_rgb(const std::filesystem::path& path) {
  // libvips says only that it cannot find a loader; the file system says why.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  ::close(fd);
  if (auto bytes = thumbs::read_regular_file(path)) {
    Rgb out;
    if (decode_jpeg(*bytes, out)) return out;
  }
  thumbs::init_vips();
  try {
    vips::VImage img = vips::VImage::new_from_file(
        path.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail", true));
    if (vips_colourspace_issupported(img.get_image()) && img.interpretation() != VIPS_INTERPRETATION_sRGB)
      img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    if (img.bands() >= 3) {
      img = img.extract_band(0, vips::VImage::option()->set("n", 3));
    } else {
      vips::VImage grey = img.extract_band(0);
      img = grey.bandjoin({grey, grey});
    }
    if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
    size_t size = 0;
    void* mem = img.write_to_memory(&size);
    Rgb out;
    out.width = static_cast<size_t>(img.width());
    out.height = static_cast<size_t>(img.height());
    out.bytes.assign(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + size);
    g_free(mem);
    return out;
  } catch (const vips::VError& e) {
    vips_error_clear();
    return std::unexpected(trimmed(e.what()));
  }
}

Rgb resize_triangle(const Rgb& in, size_t width, size_t height) {
  return resize_window(in, width, height, 0, 0, width, height);
}

Rgb fill_square(const Rgb& in, size_t side) {
  size_t w = in.width, h = in.height;
  double wr = static_cast<double>(side) / static_cast<double>(w);
  double hr = static_cast<double>(side) / static_cast<double>(h);
  size_t nw, nh;
  if (wr > hr) {
    nw = side;
    nh = std::max<size_t>(side, static_cast<size_t>(std::llround(static_cast<double>(h) * wr)));
  } else {
    nh = side;
    nw = std::max<size_t>(side, static_cast<size_t>(std::llround(static_cast<double>(w) * hr)));
  }
  // Only the square is scaled: the rest of the scaled picture is never seen.
  return resize_window(in, nw, nh, (nw - side) / 2, (nh - side) / 2, side, side);
}

std::vector<float> to_pixels(const Rgb& square) {
  size_t n = square.width * square.height;
  std::vector<float> out(3 * n);
  for (size_t i = 0; i < n; ++i)
    for (size_t c = 0; c < 3; ++c) out[c * n + i] = static_cast<float>(square.bytes[i * 3 + c]) * 2.0f / 255.0f - 1.0f;
  return out;
}

}  // namespace clip
