// The Studio's framing arithmetic (see capture_frame.hpp). libvips decodes,
// resamples and blurs; the box, margin, gradient, flat colour and "over" are our
// own loops so that their truncations are exactly the ones written below.
#include "capture/capture_frame.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <vips/vips8>

#include "media/thumbs.hpp"

namespace capture {

namespace {

using vips::VImage;

// The blur backdrop blurs a copy about this many times smaller than the canvas,
// never smaller than kBlurMinSide, and enlarges it: far cheaper than blurring the
// canvas itself, and as soft.
constexpr uint32_t kBlurShrink = 14;
constexpr uint32_t kBlurMinSide = 8;
// Measured in pixels of the small copy, so it acts like roughly 3 * 14 = 42 pixels on the canvas
// unless the minimum side applies.
constexpr double kBlurSigma = 3.0;
// Every 96th pixel is enough for a mean colour.
constexpr size_t kMeanStride = 96;

// libvips does not copy the buffer here: the returned image, and whatever is lazily derived from
// it, reads p.px. The picture must therefore stay alive and unchanged until the result has been
// evaluated. The copy call only changes the colour tag, not the pixels.
VImage to_vips(const Rgba& p) {
  VImage img = VImage::new_from_memory(const_cast<uint8_t*>(p.px.data()), p.px.size(), static_cast<int>(p.width),
                                       static_cast<int>(p.height), 4, VIPS_FORMAT_UCHAR);
  return img.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Any decoded image as 8-bit RGBA in memory.
Rgba from_vips(VImage img) {
  if (img.interpretation() != VIPS_INTERPRETATION_sRGB && img.interpretation() != VIPS_INTERPRETATION_MULTIBAND) {
    try {
      img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    } catch (const vips::VError&) {
      // An interpretation without a route to sRGB: take the bands as they are.
    }
  }
  if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
  // Each branch ends with four bands, which the four-byte pixel loops rely on. Grey is repeated
  // into three colour bands, a missing alpha becomes 255, and bands after the fourth are dropped.
  switch (img.bands()) {
    case 1:
      img = VImage::bandjoin({img, img, img}).bandjoin_const({255});
      break;
    case 2: {
      VImage g = img.extract_band(0);
      img = VImage::bandjoin({g, g, g, img.extract_band(1)});
      break;
    }
    case 3:
      img = img.bandjoin_const({255});
      break;
    case 4:
      break;
    default:
      img = img.extract_band(0, VImage::option()->set("n", 4));
  }
  size_t size = 0;
  // libvips works lazily, so decoding and resizing happen here and their errors surface here as
  // VError. Callers need their try block around this function, not just around opening the image.
  void* mem = img.write_to_memory(&size);
  Rgba out;
  out.width = static_cast<uint32_t>(img.width());
  out.height = static_cast<uint32_t>(img.height());
  out.px.assign(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + size);
  g_free(mem);
  return out;
}

// Resamples to exactly w x h (libvips rounds its own output size). The work is
// done in float: libvips 8.14's fixed-point reduction of 8-bit pictures by
// fractional factors overshoots (a flat 200 comes out as 202).
VImage resize_float(const VImage& in, int w, int h, VipsKernel kernel) {
  // The two axes have separate factors, so the proportions change when w and h ask for it.
  double hs = static_cast<double>(w) / in.width(), vs = static_cast<double>(h) / in.height();
  VImage out = in.cast(VIPS_FORMAT_FLOAT).resize(hs, VImage::option()->set("vscale", vs)->set("kernel", kernel));
  // Rounding inside libvips can leave the result slightly off. embed crops it or repeats the edge
  // pixels, because blur_backdrop indexes the result by the canvas size it asked for.
  if (out.width() != w || out.height() != h)
    out = out.embed(0, 0, w, h, VImage::option()->set("extend", VIPS_EXTEND_COPY));
  return out;
}

// The cast alone would cut the fraction of a float: 199.7 has to become 200, not 199.
VImage to_uchar(const VImage& in) { return in.round(VIPS_OPERATION_ROUND_RINT).cast(VIPS_FORMAT_UCHAR); }

VImage resize_to(const VImage& in, int w, int h, VipsKernel kernel) {
  return to_uchar(resize_float(in, w, h, kernel));
}

// "#rrggbb": the six characters after "#" as an unsigned hexadecimal number, a
// leading "+" allowed as its sign.
std::optional<uint32_t> parse_hex6(std::string_view s) {
  std::string_view digits = s.substr(1);
  // from_chars does not accept a plus sign, so it is removed first; "#+12345" reads as 0x012345.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
  // The whole string has to be consumed: "#12345g" stops at the "g" and gives nothing.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

void fill(Rgba& canvas, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  for (size_t i = 0; i < canvas.px.size(); i += 4) {
    canvas.px[i] = r;
    canvas.px[i + 1] = g;
    canvas.px[i + 2] = b;
    canvas.px[i + 3] = a;
  }
}

// Cuts the fraction, so 199.9 gives 199. Only the upper end is limited, so v must not be negative;
// the formulas that call this stay above zero.
uint8_t clamp_trunc(float v) { return static_cast<uint8_t>(std::min(std::floor(v), 255.0f)); }

// Colours the canvas from the crop's mean colour, one flat colour per row, running from top to
// bottom.
void gradient(Rgba& canvas, const Rgba& crop) {
  uint64_t sum[3] = {0, 0, 0};
  uint64_t kept = 0;
  size_t pixels = static_cast<size_t>(crop.width) * crop.height;
  for (size_t i = 0; i < pixels; i += kMeanStride) {
    const uint8_t* p = &crop.px[i * 4];
    // Pixels that are even slightly transparent do not count, so soft edges do not shift the mean.
    if (p[3] != 255) continue;
    for (int c = 0; c < 3; ++c) sum[c] += p[c];
    ++kept;
  }
  uint8_t top[3], bottom[3];
  for (int c = 0; c < 3; ++c) {
    // kept is zero when no sampled pixel is opaque; the fallback then also avoids a division by
    // zero.
    float mean = kept ? static_cast<float>(sum[c] / kept) : static_cast<float>(kFallbackMean[c]);
    // The mean moved 72 % and 52 % of the way toward 244.
    top[c] = clamp_trunc(mean * 0.28f + 175.68f);
    // A mean of 100 gives 28 + 175.68 = 203.68, cut to 203, at the top and 48 + 126.88 = 174.88,
    // cut to 174, at the bottom.
    bottom[c] = clamp_trunc(mean * 0.48f + 126.88f);
  }
  for (uint32_t y = 0; y < canvas.height; ++y) {
    // t runs from 0 to just under 1. With 100 rows and colours 203 and 174, row 50 gives 203 -
    // 14.5 = 188.5, cut to 188.
    float t = static_cast<float>(y) / static_cast<float>(canvas.height);
    uint8_t row[3];
    for (int c = 0; c < 3; ++c) {
      float span = static_cast<float>(bottom[c]) - static_cast<float>(top[c]);
      row[c] = clamp_trunc(static_cast<float>(top[c]) + span * t);
    }
    uint8_t* p = &canvas.px[static_cast<size_t>(y) * canvas.width * 4];
    for (uint32_t x = 0; x < canvas.width; ++x, p += 4) {
      p[0] = row[0];
      p[1] = row[1];
      p[2] = row[2];
      p[3] = 255;
    }
  }
}

void blur_backdrop(Rgba& canvas, const Rgba& crop) {
  // A canvas 1400 wide is blurred at 100 pixels, one 70 wide at 8 instead of 5. The crop is
  // stretched to the canvas's shape, not cut to it.
  int sw = static_cast<int>(std::max(canvas.width / kBlurShrink, kBlurMinSide));
  int sh = static_cast<int>(std::max(canvas.height / kBlurShrink, kBlurMinSide));
  VImage small = resize_float(to_vips(crop), sw, sh, VIPS_KERNEL_LINEAR).gaussblur(kBlurSigma);
  // libvips has no Gaussian resampler; bicubic is its smooth enlargement, and on
  // a picture this blurred the two cannot be told apart.
  Rgba big = from_vips(resize_to(small.copy_memory(), static_cast<int>(canvas.width),
                                 static_cast<int>(canvas.height), VIPS_KERNEL_CUBIC));
  for (size_t i = 0; i < canvas.px.size(); i += 4) {
    // Lowers the contrast and lifts the dark end: 0 becomes 30, and 255 becomes 246.75, cut to
    // 246. The blurred alpha is ignored, as the backdrop is made opaque.
    for (int c = 0; c < 3; ++c) canvas.px[i + c] = clamp_trunc(0.85f * static_cast<float>(big.px[i + c]) + 30.0f);
    canvas.px[i + 3] = 255;
  }
}

// Straight-alpha "over" of the crop at (p, p).
void compose(Rgba& canvas, const Rgba& crop, uint32_t p) {
  for (uint32_t y = 0; y < crop.height; ++y) {
    const uint8_t* s = &crop.px[static_cast<size_t>(y) * crop.width * 4];
    uint8_t* d = &canvas.px[(static_cast<size_t>(y + p) * canvas.width + p) * 4];
    for (uint32_t x = 0; x < crop.width; ++x, s += 4, d += 4) {
      uint8_t sa = s[3];
      if (sa == 255) {
        std::memcpy(d, s, 4);
        continue;
      }
      // Besides leaving the backdrop as it is, this keeps oa above zero for the division below,
      // even over a transparent canvas.
      if (sa == 0) continue;
      float fa = sa / 255.0f, ba = d[3] / 255.0f;
      float oa = fa + ba * (1.0f - fa);
      for (int c = 0; c < 3; ++c) {
        // Dividing by oa returns to straight alpha. A value of 200 at alpha 128 over an opaque 100
        // gives 200 * 0.502 + 100 * 0.498 = 150.2, so 150. Over a transparent canvas ba is 0 and
        // the source colour comes out unchanged.
        float v = (s[c] * fa + d[c] * ba * (1.0f - fa)) / oa;
        d[c] = static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
      }
      d[3] = static_cast<uint8_t>(std::clamp(std::round(oa * 255.0f), 0.0f, 255.0f));
    }
  }
}

}  // namespace

// Trims the picture to the bounding box of its pixels that are not fully transparent, paints the
// backdrop on a canvas larger by the margin, then lays the trimmed picture over it. The backdrop
// must be painted first, because compose blends with what is already on the canvas.
std::optional<Framed> frame_image(const Rgba& picture, std::string_view backdrop, float pad) {
  const uint32_t w0 = picture.width, h0 = picture.height;
  // The loops below index px without further checks, so the buffer must hold at least four bytes
  // for each pixel.
  if (w0 == 0 || h0 == 0 || picture.px.size() < static_cast<size_t>(w0) * h0 * 4) return std::nullopt;

  uint32_t min_x = w0, min_y = h0, max_x = 0, max_y = 0;
  for (uint32_t y = 0; y < h0; ++y) {
    const uint8_t* row = &picture.px[static_cast<size_t>(y) * w0 * 4];
    for (uint32_t x = 0; x < w0; ++x) {
      if (row[x * 4 + 3] == 0) continue;
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
    }
  }
  // Without a visible pixel the bounds keep their inverted starting values and fail here. Equal
  // bounds fail too, so the visible area has to span at least two pixels on both axes.
  if (max_x <= min_x || max_y <= min_y) return std::nullopt;

  Rgba crop;
  crop.width = max_x - min_x + 1;
  crop.height = max_y - min_y + 1;
  crop.px.resize(static_cast<size_t>(crop.width) * crop.height * 4);
  for (uint32_t y = 0; y < crop.height; ++y)
    std::memcpy(&crop.px[static_cast<size_t>(y) * crop.width * 4],
                &picture.px[(static_cast<size_t>(y + min_y) * w0 + min_x) * 4], static_cast<size_t>(crop.width) * 4);

  // NaN would pass through std::clamp, and converting it to an integer below is undefined.
  float ratio = std::isnan(pad) ? 0.0f : std::clamp(pad, 0.0f, kMaxPad);
  // The margin follows the longer side and is the same on all four edges: an 800 x 600 crop with a
  // ratio of 0.1 gets p = 80 and a canvas of 960 x 760.
  uint32_t p = static_cast<uint32_t>(std::round(ratio * static_cast<float>(std::max(crop.width, crop.height))));

  Framed out;
  Rgba& canvas = out.picture;
  canvas.width = crop.width + 2 * p;
  canvas.height = crop.height + 2 * p;
  canvas.px.assign(static_cast<size_t>(canvas.width) * canvas.height * 4, 0);

  if (backdrop == "blur") {
    try {
      blur_backdrop(canvas, crop);
    } catch (const vips::VError&) {
      return std::nullopt;
    }
  } else if (backdrop == "transparent") {
    // Already (0, 0, 0, 0).
  } else if (backdrop.size() == 7 && backdrop.front() == '#') {
    // Seven characters after which the number cannot be read give the flat fallback colour, not
    // the gradient. A string of another length, such as "#1234", goes to the gradient.
    if (auto v = parse_hex6(backdrop))
      fill(canvas, static_cast<uint8_t>(*v >> 16), static_cast<uint8_t>(*v >> 8), static_cast<uint8_t>(*v), 255);
    else
      fill(canvas, kFallbackFlat[0], kFallbackFlat[1], kFallbackFlat[2], 255);
  } else {
    gradient(canvas, crop);
  }

  compose(canvas, crop, p);
  // Stored as fractions of the canvas. For the 800 x 600 crop with p = 80 this is about 0.083,
  // 0.105, 0.833 and 0.789.
  out.window = {static_cast<float>(p) / static_cast<float>(canvas.width),
                static_cast<float>(p) / static_cast<float>(canvas.height),
                static_cast<float>(crop.width) / static_cast<float>(canvas.width),
                static_cast<float>(crop.height) / static_cast<float>(canvas.height)};
  return out;
}

std::optional<Rgba> decode_rgba(std::string_view bytes) {
  thumbs::init_vips();
  if (bytes.empty()) return std::nullopt;
  try {
    // The image refers to bytes without copying them. from_vips evaluates it completely, so the
    // returned picture no longer depends on the input.
    return from_vips(VImage::new_from_buffer(bytes.data(), bytes.size(), ""));
  } catch (const vips::VError&) {
    return std::nullopt;
  }
}

std::optional<std::string> encode_png(const Rgba& picture, std::string* error) {
  thumbs::init_vips();
  try {
    void* buf = nullptr;
    size_t size = 0;
    to_vips(picture).write_to_buffer(".png", &buf, &size);
    std::string out(static_cast<char*>(buf), size);
    // libvips hands over a buffer allocated by GLib, so it is copied and then released with
    // g_free.
    g_free(buf);
    return out;
  } catch (const vips::VError& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

std::optional<std::string> encode_jpeg(const Rgba& picture, int quality, std::string* error) {
  thumbs::init_vips();
  try {
    void* buf = nullptr;
    size_t size = 0;
    // JPEG has no alpha channel. The band is dropped without blending, so transparent pixels
    // appear in their stored colour.
    to_vips(picture).extract_band(0, VImage::option()->set("n", 3))
        .write_to_buffer(".jpg", &buf, &size, VImage::option()->set("Q", quality));
    std::string out(static_cast<char*>(buf), size);
    g_free(buf);
    return out;
  } catch (const vips::VError& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

std::optional<Rgba> resample_linear(const Rgba& picture, uint32_t w, uint32_t h) {
  thumbs::init_vips();
  try {
    return from_vips(resize_to(to_vips(picture), static_cast<int>(w), static_cast<int>(h), VIPS_KERNEL_LINEAR));
  } catch (const vips::VError&) {
    return std::nullopt;
  }
}

std::optional<FramedPng> frame_window(std::string_view bytes, std::string_view backdrop, float pad) {
  auto picture = decode_rgba(bytes);
  if (!picture) return std::nullopt;
  auto framed = frame_image(*picture, backdrop, pad);
  if (!framed) return std::nullopt;
  auto png = encode_png(framed->picture);
  if (!png) return std::nullopt;
  return FramedPng{std::move(*png), framed->window};
}

std::optional<Framed> frame_preview_image(std::string_view bytes, std::string_view backdrop, uint32_t fit,
                                          float pad) {
  thumbs::init_vips();
  if (bytes.empty()) return std::nullopt;
  std::optional<Rgba> picture;
  try {
    // Sequential access lets the decoder stream from top to bottom and allows a single pass over
    // the pixels. The resize and from_vips form one such pass; a second evaluation of img would
    // break this.
    VImage img = VImage::new_from_buffer(bytes.data(), bytes.size(), "",
                                         VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    uint64_t w = static_cast<uint64_t>(img.width()), h = static_cast<uint64_t>(img.height());
    // Only ever shrinks: a picture already within fit keeps its size, and a fit of 0 turns the
    // limit off.
    if (fit > 0 && std::max(w, h) > fit) {
      // The longer side becomes `fit`, the other keeps the proportion (rounded,
      // at least one pixel).
      uint64_t nw = w >= h ? fit : std::max<uint64_t>(1, (w * fit + h / 2) / h);
      // Adding half the divisor rounds the integer division: 1000 x 333 with fit 500 gives (166500
      // + 500) / 1000 = 167. The minimum of 1 keeps very thin pictures from reaching a side of
      // zero.
      uint64_t nh = w >= h ? std::max<uint64_t>(1, (h * fit + w / 2) / w) : fit;
      img = resize_to(img, static_cast<int>(nw), static_cast<int>(nh), VIPS_KERNEL_LINEAR);
    }
    picture = from_vips(img);
  } catch (const vips::VError&) {
    return std::nullopt;
  }
  // fit limits the picture before the margin is added, so the result can exceed it: a fully
  // visible 500 x 400 picture with a ratio of 0.1 becomes 600 x 500.
  return frame_image(*picture, backdrop, pad);
}

}  // namespace capture
