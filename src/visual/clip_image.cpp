// Picture preparation for the vision tower; see clip_image.hpp.
#include "visual/clip_image.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vips/vips8>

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

}  // namespace

std::expected<Rgb, std::string> decode_rgb(const std::filesystem::path& path) {
  // libvips says only that it cannot find a loader; the file system says why.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  ::close(fd);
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
  const size_t ch = in.channels;
  // Columns first into floats, so that only the final pass rounds.
  auto xt = triangle_taps(in.width, width);
  std::vector<float> mid(in.height * width * ch);
  for (size_t y = 0; y < in.height; ++y) {
    const uint8_t* src = in.bytes.data() + y * in.width * ch;
    float* dst = mid.data() + y * width * ch;
    for (size_t x = 0; x < width; ++x) {
      const Tap& t = xt[x];
      for (size_t c = 0; c < ch; ++c) {
        float acc = 0;
        for (size_t k = 0; k < t.weights.size(); ++k) acc += t.weights[k] * src[(t.first + k) * ch + c];
        dst[x * ch + c] = acc;
      }
    }
  }
  auto yt = triangle_taps(in.height, height);
  Rgb out{width, height, ch, std::vector<uint8_t>(width * height * ch)};
  std::vector<float> row(width * ch);
  for (size_t y = 0; y < height; ++y) {
    const Tap& t = yt[y];
    std::fill(row.begin(), row.end(), 0.0f);
    for (size_t k = 0; k < t.weights.size(); ++k) {
      const float* src = mid.data() + (t.first + k) * width * ch;
      float w = t.weights[k];
      for (size_t i = 0; i < width * ch; ++i) row[i] += w * src[i];
    }
    uint8_t* dst = out.bytes.data() + y * width * ch;
    for (size_t i = 0; i < width * ch; ++i) dst[i] = static_cast<uint8_t>(std::clamp(std::round(row[i]), 0.0f, 255.0f));
  }
  return out;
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
  Rgb scaled = resize_triangle(in, nw, nh);
  size_t x0 = (nw - side) / 2, y0 = (nh - side) / 2;
  Rgb out{side, side, in.channels, std::vector<uint8_t>(side * side * in.channels)};
  for (size_t y = 0; y < side; ++y) {
    const uint8_t* src = scaled.bytes.data() + ((y0 + y) * nw + x0) * in.channels;
    std::copy(src, src + side * in.channels, out.bytes.data() + y * side * in.channels);
  }
  return out;
}

std::vector<float> to_pixels(const Rgb& square) {
  size_t n = square.width * square.height;
  std::vector<float> out(3 * n);
  for (size_t i = 0; i < n; ++i)
    for (size_t c = 0; c < 3; ++c) out[c * n + i] = static_cast<float>(square.bytes[i * 3 + c]) * 2.0f / 255.0f - 1.0f;
  return out;
}

}  // namespace clip
