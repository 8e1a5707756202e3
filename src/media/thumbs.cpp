// Thumbnails and palette on libvips. This file owns the two thumbnail files of
// an item (names, sizes, resampling, encoding, how they are written), the palette
// sample and the animation test; callers own the catalog rows.
#include "media/thumbs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>

#include <fmt/format.h>

#include "base/util.hpp"
#include "media/vector.hpp"

namespace thumbs {

using vips::VError;
using vips::VImage;

fs::path thumb_path(const fs::path& thumbs_dir, std::string_view digest, std::string_view variant) {
  std::string name;
  name.reserve(digest.size() + variant.size() + 6);
  name.append(digest).append("_").append(variant).append(".jpg");
  return thumbs_dir / name;
}

void init_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("corvane") != 0) {
      fmt::print(stderr, "libvips failed to start: {}\n", vips_error_buffer());
      std::abort();
    }
    // Decoder warnings (damaged tiles, short data) would go to standard error
    // for every odd file of a large import; the failures that matter come back
    // as errors.
    g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {},
                      nullptr);
    // Every file is opened once per job; the operation cache would only keep
    // file handles and decoded pixels of originals that may since have changed.
    vips_cache_set_max(0);
    // Batches run one picture per core on the shared worker pool; libvips's own
    // pool per pipeline would multiply that by its default (the core count) and
    // the two layers would fight over the same cores.
    vips_concurrency_set(kVipsThreads);
  });
}

Size fit(int width, int height, int box) {
  if (width <= 0 || height <= 0) return {0, 0};
  double f = std::min(double(box) / width, double(box) / height);
  auto side = [&](int v) { return std::max(1, int(std::lround(v * f))); };
  return {side(width), side(height)};
}

namespace {

// libvips keeps one error buffer for the whole process; the first line of it is
// the decoder's own reason. Clear it so the next failure starts fresh.
std::string vips_text(const VError& e) {
  std::string_view all = e.what();
  vips_error_clear();
  while (!all.empty() && (all.front() == '\n' || all.front() == ' ')) all.remove_prefix(1);
  auto nl = all.find('\n');
  std::string_view first = all.substr(0, nl);
  if (first.empty()) return "The image could not be decoded";
  return std::string(first);
}

// ---- decoding ---------------------------------------------------------------

enum class Loader { Jpeg, Png, Gif, Webp, Tiff, Magick, None };

Loader loader_for_ext(std::string_view ext) {
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif") return Loader::Jpeg;
  if (ext == "png") return Loader::Png;
  if (ext == "gif") return Loader::Gif;
  if (ext == "webp") return Loader::Webp;
  if (ext == "tif" || ext == "tiff") return Loader::Tiff;
  // libvips has no BMP reader of its own; ImageMagick reads it for libvips.
  if (ext == "bmp") return Loader::Magick;
  return Loader::None;
}

VImage load_file(Loader l, const fs::path& path, vips::VOption* opt) {
  const char* p = path.c_str();
  switch (l) {
    case Loader::Jpeg: return VImage::jpegload(p, opt);
    case Loader::Png: return VImage::pngload(p, opt);
    case Loader::Gif: return VImage::gifload(p, opt);
    case Loader::Webp: return VImage::webpload(p, opt);
    case Loader::Tiff: return VImage::tiffload(p, opt);
    case Loader::Magick: return VImage::magickload(p, opt);
    case Loader::None: break;
  }
  throw VError("no decoder for this file");
}

VImage load_buffer(Loader l, VipsBlob* blob, vips::VOption* opt) {
  switch (l) {
    case Loader::Jpeg: return VImage::jpegload_buffer(blob, opt);
    case Loader::Png: return VImage::pngload_buffer(blob, opt);
    case Loader::Gif: return VImage::gifload_buffer(blob, opt);
    case Loader::Webp: return VImage::webpload_buffer(blob, opt);
    case Loader::Tiff: return VImage::tiffload_buffer(blob, opt);
    case Loader::Magick: return VImage::magickload_buffer(blob, opt);
    case Loader::None: break;
  }
  throw VError("no decoder for this data");
}

// A blob over borrowed bytes: libvips neither copies nor frees them, so the
// bytes must outlive every image made from it.
struct Blob {
  explicit Blob(std::span<const uint8_t> b) : blob(vips_blob_new(nullptr, b.data(), b.size())) {}
  ~Blob() { vips_area_unref(reinterpret_cast<VipsArea*>(blob)); }
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;
  VipsBlob* blob;
};

uint64_t decoded_bytes(const VImage& img) {
  return uint64_t(img.width()) * uint64_t(img.height()) * uint64_t(img.bands()) *
         uint64_t(vips_format_sizeof(img.format()));
}

void check_cap(const VImage& img) {
  if (decoded_bytes(img) > kMaxDecodedBytes)
    throw VError(fmt::format("Image too large: {} x {} needs more than {} MiB to decode", img.width(),
                             img.height(), kMaxDecodedBytes >> 20));
}

int orientation_of(const VImage& img) { return vips_image_get_orientation(img.get_image()); }
bool swaps_sides(int orientation) { return orientation >= 5 && orientation <= 8; }

Size upright(const VImage& img) {
  if (swaps_sides(orientation_of(img))) return {img.height(), img.width()};
  return {img.width(), img.height()};
}

// ---- colour -----------------------------------------------------------------

// 8-bit sRGB, three bands. The alpha band is dropped, not blended: each pixel
// keeps the colour it stores, which is what a transparent picture's owner saw
// in the tools that made it. CMYK goes through its embedded profile (or a
// generic one); 16-bit pictures are scaled down, not clipped.
VImage to_rgb8(VImage x) {
  if (x.has_alpha()) x = x.extract_band(0, VImage::option()->set("n", x.bands() - 1));
  auto interp = x.interpretation();
  if (interp == VIPS_INTERPRETATION_CMYK && x.bands() >= 4) {
    x = x.icc_transform("srgb", VImage::option()
                                    ->set("embedded", true)
                                    ->set("input_profile", "cmyk")
                                    ->set("depth", 8));
  } else {
    try {
      x = x.colourspace(VIPS_INTERPRETATION_sRGB);
    } catch (const VError&) {
      // No route from a free-form interpretation (multiband, matrix...): take the
      // bands as they are and only fix the depth below.
      vips_error_clear();
    }
  }
  if (x.format() == VIPS_FORMAT_USHORT) {
    x = (x / 257.0).cast(VIPS_FORMAT_UCHAR);
  } else if (x.format() != VIPS_FORMAT_UCHAR) {
    x = x.cast(VIPS_FORMAT_UCHAR);
  }
  if (x.bands() > 3) x = x.extract_band(0, VImage::option()->set("n", 3));
  if (x.bands() == 2) x = x.extract_band(0);
  if (x.bands() == 1) x = VImage::bandjoin({x, x, x});
  return x.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// ---- resampling -------------------------------------------------------------

// Crop or extend by the odd pixel that libvips's own rounding of a scale factor
// can leave, so that sizes always follow `fit` exactly.
VImage force_size(VImage img, Size t) {
  if (img.width() > t.width || img.height() > t.height)
    img = img.crop(0, 0, std::min(img.width(), t.width), std::min(img.height(), t.height));
  if (img.width() < t.width || img.height() < t.height)
    img = img.embed(0, 0, t.width, t.height, VImage::option()->set("extend", VIPS_EXTEND_COPY));
  return img;
}

double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Per-output-sample taps of a Lanczos3 enlargement from `in` to `out` samples.
struct Taps {
  std::vector<int> first;     // first source index per output sample
  std::vector<float> weight;  // 6 weights per output sample, normalised
};
Taps taps_for(int in, int out) {
  Taps t;
  t.first.resize(out);
  t.weight.resize(size_t(out) * 6);
  double scale = double(in) / out;
  for (int o = 0; o < out; ++o) {
    double c = (o + 0.5) * scale - 0.5;
    int base = int(std::floor(c)) - 2;
    double sum = 0;
    for (int k = 0; k < 6; ++k) sum += lanczos3(c - (base + k));
    t.first[o] = base;
    for (int k = 0; k < 6; ++k) t.weight[size_t(o) * 6 + k] = float(lanczos3(c - (base + k)) / sum);
  }
  return t;
}

// libvips enlarges with a bicubic interpolator whatever kernel is asked for, so
// enlargement has its own separable Lanczos3 here. Only small pictures are
// enlarged (neither side above the box), so this runs on at most 1600 x 1600.
VImage enlarge_lanczos3(const VImage& src, Size t) {
  VImage in = src.copy_memory();
  const int w = in.width(), h = in.height();
  const uint8_t* px = static_cast<const uint8_t*>(in.data());
  Taps tx = taps_for(w, t.width), ty = taps_for(h, t.height);
  auto clampi = [](int v, int hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
  // Horizontal pass into floats, h rows of t.width pixels. Every value of the
  // buffers below is written before it is read: none is zeroed first (a card
  // enlarged to the preview spent a third of its time clearing memory).
  std::unique_ptr<float[]> mid(new float[size_t(h) * t.width * 3]);
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = px + size_t(y) * w * 3;
    float* dst = mid.get() + size_t(y) * t.width * 3;
    for (int o = 0; o < t.width; ++o) {
      float acc[3] = {0, 0, 0};
      for (int k = 0; k < 6; ++k) {
        int sx = clampi(tx.first[o] + k, w - 1);
        float wt = tx.weight[size_t(o) * 6 + k];
        for (int c = 0; c < 3; ++c) acc[c] += wt * row[size_t(sx) * 3 + c];
      }
      for (int c = 0; c < 3; ++c) dst[size_t(o) * 3 + c] = acc[c];
    }
  }
  const size_t stride = size_t(t.width) * 3;
  const size_t out_size = stride * t.height;
  // malloc, not new[]: the picture takes these bytes over and frees them with
  // g_free (a copy would add another 6 MB and its memcpy to every enlargement).
  std::unique_ptr<uint8_t, decltype(&std::free)> out(static_cast<uint8_t*>(std::malloc(out_size)), &std::free);
  if (!out) throw std::bad_alloc();
  std::unique_ptr<float[]> acc(new float[stride]);
  for (int o = 0; o < t.height; ++o) {
    uint8_t* dst = out.get() + size_t(o) * stride;
    for (int k = 0; k < 6; ++k) {
      int sy = clampi(ty.first[o] + k, h - 1);
      float wt = ty.weight[size_t(o) * 6 + k];
      const float* row = mid.get() + size_t(sy) * stride;
      // The first tap sets the sum (0 + x is x exactly), the others add to it.
      if (k == 0) {
        for (size_t i = 0; i < stride; ++i) acc[i] = wt * row[i];
      } else {
        for (size_t i = 0; i < stride; ++i) acc[i] += wt * row[i];
      }
    }
    for (size_t i = 0; i < stride; ++i) dst[i] = uint8_t(std::clamp(std::lround(acc[i]), 0L, 255L));
  }
  // Released only once the picture owns the bytes; on a throw they are freed here.
  VImage res = VImage::new_from_memory_steal(out.get(), out_size, t.width, t.height, 3, VIPS_FORMAT_UCHAR);
  (void)out.release();
  return res.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// `img` (8-bit RGB) resampled to exactly `t` with Lanczos3. Both sides shrink
// or both grow: `fit` never moves them in opposite directions.
VImage resize_exact(const VImage& img, Size t) {
  if (img.width() == t.width && img.height() == t.height) return img;
  if (t.width <= img.width() && t.height <= img.height()) {
    // vips_resize block-shrinks by whole factors first and leaves at least a
    // factor of two to the Lanczos3 step, which keeps large reductions fast
    // without the aliasing of a pure box filter.
    VImage r = img.resize(double(t.width) / img.width(), VImage::option()
                                                            ->set("vscale", double(t.height) / img.height())
                                                            ->set("kernel", VIPS_KERNEL_LANCZOS3));
    return force_size(r, t);
  }
  return enlarge_lanczos3(img, t);
}

// ---- palette ------------------------------------------------------------------

Palette palette_rgb8(const VImage& rgb) {
  Size t = fit(rgb.width(), rgb.height(), kPaletteBox);
  // A whole-factor box shrink first (libvips, threaded) leaves the exact area
  // average a small picture to work on; a box of boxes is still a box filter.
  int kx = std::max(1, rgb.width() / t.width / 2), ky = std::max(1, rgb.height() / t.height / 2);
  VImage src = (kx > 1 || ky > 1 ? rgb.shrink(kx, ky) : rgb).copy_memory();
  RgbPixels px{static_cast<const uint8_t*>(src.data()), src.width(), src.height(), size_t(src.width()) * 3};
  return detail::rank_buckets(detail::box_sample(px, src.width(), src.height(), 1, t.width, t.height));
}

// ---- writing ------------------------------------------------------------------

// Writers of one digest in this process take turns, so two repair passes (or a
// repair and an import) never interleave their files.
class DigestTurn {
 public:
  DigestTurn(const fs::path& dir, std::string_view digest) : key_(dir.string() + '\n' + std::string(digest)) {
    std::unique_lock lk(mu());
    cv().wait(lk, [&] { return !busy().contains(key_); });
    busy().insert(key_);
  }
  ~DigestTurn() {
    {
      std::lock_guard lk(mu());
      busy().erase(key_);
    }
    cv().notify_all();
  }
  DigestTurn(const DigestTurn&) = delete;
  DigestTurn& operator=(const DigestTurn&) = delete;

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static std::unordered_set<std::string>& busy() {
    static std::unordered_set<std::string> s;
    return s;
  }
  std::string key_;
};

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::string errno_text(const fs::path& p, int err) { return fmt::format("{}: {}", p.string(), std::strerror(err)); }

// Encodes `rgb` as a baseline JPEG (quality 88, no metadata: the orientation is
// already applied) and moves it into place under `target`. The temporary name
// is unique per writer and still ends in "jpg.part"; it is removed on failure.
std::expected<void, std::string> write_jpeg(const VImage& rgb, const fs::path& target) {
  VipsBlob* blob = nullptr;
  try {
    blob = rgb.jpegsave_buffer(VImage::option()
                                   ->set("Q", kJpegQuality)
                                   ->set("strip", true)
                                   ->set("interlace", false)
                                   ->set("optimize_coding", true));
  } catch (const VError& e) {
    return std::unexpected(vips_text(e));
  }
  size_t len = 0;
  const void* data = vips_area_get_data(reinterpret_cast<VipsArea*>(blob), &len, nullptr, nullptr, nullptr);
  std::string tmp_name = target.stem().string() + "." + util::random_string(8, "0123456789abcdef") + ".jpg.part";
  fs::path tmp = target.parent_path() / tmp_name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    int err = errno;
    vips_area_unref(reinterpret_cast<VipsArea*>(blob));
    return std::unexpected(errno_text(tmp, err));
  }
  const char* p = static_cast<const char*>(data);
  size_t left = len;
  int err = 0;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    p += n;
    left -= size_t(n);
  }
  vips_area_unref(reinterpret_cast<VipsArea*>(blob));
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(target, err));
  }
  return {};
}

// Writes both thumbnails of `rgb` (8-bit RGB, possibly a reduced decode of a
// picture whose upright size is `full`, stored with `orientation`) and answers
// the palette. Sizes follow the full picture; the rotation is applied to the
// small results. The preview goes first: the grid file is the marker that both
// exist. Both sizes come from `rgb` (at least preview-sized whenever the picture
// is), and the palette of a larger picture from the grid thumbnail in memory: a
// 32 x 32 box average of a 1000-pixel picture is that of the full picture, at a
// fraction of the cost.
std::expected<Palette, std::string> write_set(const VImage& rgb, Size full, int orientation, const fs::path& dir,
                                              std::string_view digest) {
  const bool swap = swaps_sides(orientation);
  auto sized = [&](int box) {
    Size t = fit(full.width, full.height, box);
    if (swap) std::swap(t.width, t.height);
    return t;
  };
  auto upright_of = [&](VImage img) {
    if (orientation <= 1) return img;
    img.set("orientation", orientation);
    return img.autorot();
  };
  VImage grid;
  try {
    VImage preview = upright_of(resize_exact(rgb, sized(kPreviewBox)));
    if (auto w = write_jpeg(preview, thumb_path(dir, digest, "preview")); !w) return std::unexpected(w.error());
    grid = resize_exact(rgb, sized(kGridBox)).copy_memory();
    if (auto w = write_jpeg(upright_of(grid), thumb_path(dir, digest, "grid")); !w) return std::unexpected(w.error());
    // An enlarged grid thumbnail only adds Lanczos ringing at the edges: a
    // picture smaller than the grid is sampled itself.
    return palette_rgb8(grid.width() * grid.height() < rgb.width() * rgb.height() ? grid : rgb);
  } catch (const VError& e) {
    return std::unexpected(vips_text(e));
  }
}

// The pixels of `picture` as 8-bit RGB in memory, read once.
VImage rgb8_in_memory(const VImage& picture) {
  check_cap(picture);
  return to_rgb8(picture).copy_memory();
}

std::expected<Palette, std::string> make_from_picture(const media::Picture& picture, const fs::path& dir,
                                                      std::string_view digest, bool replace) {
  init_vips();
  DigestTurn turn(dir, digest);
  try {
    int orientation = orientation_of(picture);
    if (!replace && entry_exists(thumb_path(dir, digest, "grid"))) return palette_rgb8(to_rgb8(picture));
    return write_set(rgb8_in_memory(picture), upright(picture), orientation, dir, digest);
  } catch (const VError& e) {
    return std::unexpected(vips_text(e));
  }
}

// JPEG block-shrink on load for a picture of `width` that will end at `target`
// or smaller. The block shrink adds extra sharpness, so leave at least a factor
// of two for the final Lanczos3 step. Only the palette of a picture whose
// thumbnails exist is made this way.
int jpeg_shrink(double width, double target) {
  double s = width / target;
  if (s >= 16) return 8;
  if (s >= 8) return 4;
  if (s >= 4) return 2;
  return 1;
}

// How the decoder itself reduces a picture of upright size `full` when nothing
// larger than `need` is made from it: the options to load it with, or nothing
// for a full decode. libjpeg scales in the DCT domain (1/2, 1/4, 1/8) and
// libwebp's decoder rescales by area while it decodes, so both hand over a
// picture at least `need` on both sides with far less work than decoding every
// pixel; the thumbnails then come from that buffer with Lanczos3. The quality
// table of the tests holds these against full decodes (>= 40 dB PSNR).
struct Reduction {
  int shrink = 1;      // JPEG: 1, 2, 4 or 8
  double scale = 1.0;  // WebP: below 1 to scale
  bool any() const { return shrink > 1 || scale < 1.0; }
  vips::VOption* apply(vips::VOption* opt) const {
    if (shrink > 1) opt->set("shrink", shrink);
    if (scale < 1.0) opt->set("scale", scale);
    return opt;
  }
};
Reduction reduce_on_load(Loader l, Size full, Size need) {
  Reduction r;
  const double room = std::min(double(full.width) / need.width, double(full.height) / need.height);
  if (l == Loader::Jpeg) {
    r.shrink = room >= 8 ? 8 : room >= 4 ? 4 : room >= 2 ? 2 : 1;
  } else if (l == Loader::Webp && room >= kWebpScaleRoom) {
    // One pixel to spare on each side: the decoder rounds the scaled size.
    r.scale = std::min(1.0, std::max((need.width + 1.0) / full.width, (need.height + 1.0) / full.height));
  }
  return r;
}

// One decode of a stored picture (`open` loads it with the options given) into
// both thumbnails and the palette, or the palette alone when the grid thumbnail
// exists. REQUIRES: the digest's turn is held.
std::expected<Palette, std::string> make_from_loader(Loader l, const std::function<VImage(vips::VOption*)>& open,
                                                     bool have_grid, const fs::path& thumbs_dir,
                                                     std::string_view digest) {
  try {
    // Sequential access: the file is decoded once, streaming, into the one
    // in-memory copy that both sizes read.
    auto seq = [] { return VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL); };
    VImage head = open(seq());
    check_cap(head);
    const int orientation = orientation_of(head);
    const Size up = upright(head);
    if (have_grid) {
      int shrink = 1;
      if (l == Loader::Jpeg) shrink = jpeg_shrink(up.width, fit(up.width, up.height, kPaletteBox).width);
      VImage src = shrink > 1 ? open(seq()->set("shrink", shrink)) : head;
      return palette_rgb8(to_rgb8(src));
    }
    // The reduction is decided on the upright size; it scales both stored sides alike.
    const Reduction r = reduce_on_load(l, up, fit(up.width, up.height, kPreviewBox));
    VImage src = r.any() ? open(r.apply(seq())) : head;
    // The target sizes come from the full picture, not from the reduced decode.
    return write_set(to_rgb8(src).copy_memory(), up, orientation, thumbs_dir, digest);
  } catch (const VError& e) {
    return std::unexpected(vips_text(e));
  }
}

std::string ext_of(const fs::path& path) {
  std::string e = path.extension().string();
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  if (!util::valid_utf8(e)) return {};
  return util::ascii_lower(e);
}

}  // namespace

std::expected<media::Picture, std::string> decode_file(const fs::path& path, std::string_view ext) {
  init_vips();
  Loader l = loader_for_ext(ext);
  if (l == Loader::None) return std::unexpected(fmt::format("Unsupported image format: {}", ext));
  try {
    VImage img = load_file(l, path, nullptr);
    check_cap(img);
    return img;
  } catch (const VError& e) {
    return std::unexpected(vips_text(e));
  }
}

std::expected<media::Picture, std::string> decode_bytes(std::span<const uint8_t> bytes) {
  init_vips();
  try {
    // new_from_buffer keeps no reference to `bytes` after the pixels are read, so
    // the image is made to own a copy of the decoded pixels before returning.
    VImage img = VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    check_cap(img);
    return img.copy_memory();
  } catch (const VError& e) {
    return std::unexpected(vips_text(e));
  }
}

std::expected<Size, std::string> decode_check(std::span<const uint8_t> bytes, std::string_view ext) {
  init_vips();
  Loader l = loader_for_ext(ext);
  if (l == Loader::None) return std::unexpected(fmt::format("Unsupported image format: {}", ext));
  Blob blob(bytes);
  try {
    VImage img = load_buffer(l, blob.blob, VImage::option()
                                               ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                               ->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    check_cap(img);
    // Reading every pixel once is what proves the data whole; the average is
    // the cheapest sink that does it.
    (void)img.avg();
    return upright(img);
  } catch (const VError& e) {
    return std::unexpected(vips_text(e));
  }
}

Size upright_size(const media::Picture& picture) { return upright(picture); }

std::expected<Palette, std::string> process_image(const media::Picture& picture, const fs::path& thumbs_dir,
                                                  std::string_view digest) {
  return make_from_picture(picture, thumbs_dir, digest, false);
}

std::expected<Palette, std::string> replace_image(const media::Picture& picture, const fs::path& thumbs_dir,
                                                  std::string_view digest) {
  return make_from_picture(picture, thumbs_dir, digest, true);
}

std::expected<Palette, std::string> palette(const media::Picture& picture) {
  init_vips();
  try {
    check_cap(picture);
    return palette_rgb8(to_rgb8(picture));
  } catch (const VError& e) {
    return std::unexpected(vips_text(e));
  }
}

std::expected<Palette, std::string> process(const fs::path& path, const fs::path& thumbs_dir,
                                            std::string_view digest) {
  init_vips();
  const std::string ext = ext_of(path);
  // Vector, PDF, HEIF and camera formats have no decoder here: their renderer
  // draws them in a process of its own.
  if (vector::needs_native_decode(ext)) {
    auto picture = vector::render(path, ext);
    if (!picture) return std::unexpected(fmt::format("Unsupported image format: {}", ext));
    return process_image(*picture, thumbs_dir, digest);
  }
  Loader l = loader_for_ext(ext);
  if (l == Loader::None) return std::unexpected(fmt::format("Unsupported image format: {}", ext));

  DigestTurn turn(thumbs_dir, digest);
  const bool have_grid = entry_exists(thumb_path(thumbs_dir, digest, "grid"));
  return make_from_loader(l, [&](vips::VOption* opt) { return load_file(l, path, opt); }, have_grid, thumbs_dir,
                          digest);
}

std::expected<Size, std::string> header_size(std::span<const uint8_t> bytes, std::string_view ext) {
  init_vips();
  Loader l = loader_for_ext(ext);
  if (l == Loader::None) return std::unexpected(fmt::format("Unsupported image format: {}", ext));
  Blob blob(bytes);
  try {
    return upright(load_buffer(l, blob.blob, VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)));
  } catch (const VError& e) {
    return std::unexpected(vips_text(e));
  }
}

std::expected<Palette, std::string> process_bytes(std::span<const uint8_t> bytes, std::string_view ext,
                                                  const fs::path& thumbs_dir, std::string_view digest) {
  init_vips();
  Loader l = loader_for_ext(ext);
  if (l == Loader::None) return std::unexpected(fmt::format("Unsupported image format: {}", ext));
  Blob blob(bytes);
  DigestTurn turn(thumbs_dir, digest);
  const bool have_grid = entry_exists(thumb_path(thumbs_dir, digest, "grid"));
  return make_from_loader(l, [&](vips::VOption* opt) { return load_buffer(l, blob.blob, opt); }, have_grid,
                          thumbs_dir, digest);
}

std::expected<Decoded, std::string> decode_whole(std::span<const uint8_t> bytes, std::string_view ext) {
  init_vips();
  Loader l = loader_for_ext(ext);
  if (l == Loader::None) return std::unexpected(fmt::format("Unsupported image format: {}", ext));
  Blob blob(bytes);
  try {
    // As process: one sequential decode into the in-memory copy that both
    // sizes and the palette read; failing on any fault, it is also the check.
    auto seq = [] {
      return VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
    };
    VImage head = load_buffer(l, blob.blob, seq());
    check_cap(head);
    Decoded d;
    d.size = upright(head);
    d.orientation = orientation_of(head);
    // The preview decides how far the decoder may reduce; a reduced decode
    // still reads (and so checks) all of the data.
    const Reduction r = reduce_on_load(l, d.size, fit(d.size.width, d.size.height, kPreviewBox));
    VImage src = r.any() ? load_buffer(l, blob.blob, r.apply(seq())) : head;
    d.rgb = to_rgb8(src).copy_memory();
    return d;
  } catch (const VError& e) {
    return std::unexpected(vips_text(e));
  }
}

std::expected<Palette, std::string> process_decoded(const Decoded& picture, const fs::path& thumbs_dir,
                                                    std::string_view digest) {
  init_vips();
  DigestTurn turn(thumbs_dir, digest);
  try {
    if (!entry_exists(thumb_path(thumbs_dir, digest, "grid")))
      return write_set(picture.rgb, picture.size, picture.orientation, thumbs_dir, digest);
    return palette_rgb8(picture.rgb);
  } catch (const VError& e) {
    return std::unexpected(vips_text(e));
  }
}

bool is_animated(std::string_view ext, std::span<const uint8_t> bytes) {
  if (ext == "webp") {
    if (bytes.size() <= 20) return false;
    auto head = bytes.first(std::min<size_t>(bytes.size(), 200));
    static constexpr uint8_t kAnim[] = {'A', 'N', 'I', 'M'};
    return std::search(head.begin(), head.end(), std::begin(kAnim), std::end(kAnim)) != head.end();
  }
  if (ext == "gif") {
    if (bytes.size() < 4) return false;
    int seen = 0;
    for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
      if (bytes[i] == 0x00 && bytes[i + 1] == 0x21 && bytes[i + 2] == 0xF9 && bytes[i + 3] == 0x04 && ++seen == 2)
        return true;
    }
    return false;
  }
  return false;
}

std::expected<std::string, std::string> read_regular_file(const fs::path& path, uint64_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno_text(path, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(errno_text(path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(fmt::format("{}: not a regular file", path.string()));
  }
  if (uint64_t(st.st_size) > cap) {
    ::close(fd);
    return std::unexpected(fmt::format("{}: file too large", path.string()));
  }
  std::string out;
  out.resize(size_t(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(errno_text(path, err));
    }
    if (n == 0) break;  // shrank while we read
    got += size_t(n);
  }
  out.resize(got);
  ::close(fd);
  return out;
}

}  // namespace thumbs
