// Media type tables of the vector and camera formats, and the parent side of
// rendering them: running the helper process under a time limit, reading the
// picture it sends back, and the fallbacks between a camera file's preview and
// its full development. What happens inside the helper is src/bin/corvane_render.cpp.
#include "media/vector.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "base/logger.hpp"
#include "base/process.hpp"
#include "base/util.hpp"
#include "media/thumbs.hpp"

// Maps an extension to a renderer name, runs the helper on the file and checks the bytes it prints
// before building a libvips picture from them. render and render_full differ only in the Mode they
// hand to render_as, which picks renderer, time limit and fallback order, while run_helper makes
// the run. Helper path and time limit can be overridden through one static behind a mutex, read
// again for each run. The assertion ties the pixel budget to the decode limit at 4 bytes a pixel,
// so neither can change alone.
static_assert(vector::kFullPixelBudget * 4 == thumbs::kMaxDecodedBytes);

nlohmann::ordered_json to_json(const FormatCount& f) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["format"] = f.format;
  j["count"] = f.count;
  return j;
}

// No recursion: the call has one argument, so it picks the overload above, which fixes the key
// order.
void to_json(nlohmann::ordered_json& j, const FormatCount& f) { j = to_json(f); }

std::vector<std::string> quote_sql_list(std::span<const std::string_view> texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (auto t : texts) {
    std::string q;
    q.reserve(t.size() + 2);
    q += '\'';
    q += t;
    q += '\'';
    out.push_back(std::move(q));
  }
  return out;
}

namespace vector {

namespace {
constexpr std::string_view kTarget = "Corvane::vector";
// The size must match the list: a larger one would leave empty entries at the end, so that
// is_raw_ext would accept an empty extension and the SQL list would gain a ''.
constexpr std::array<std::string_view, 23> kRawExts = {
    "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "raf", "orf", "rw2", "dng",
    "pef", "3fr", "x3f", "erf", "mrw", "kdc", "dcr", "mos", "iiq", "rwl", "srw"};
constexpr std::array<std::string_view, 5> kRenderedExts = {"svg", "pdf", "heic", "heif", "avif"};
// Four mark bytes and three 32-bit numbers: width, height, bands.
constexpr size_t kHeaderBytes = 16;
}  // namespace

std::span<const std::string_view> raw_exts() { return kRawExts; }

bool is_raw_ext(std::string_view ext) {
  for (auto r : kRawExts)
    if (ext == r) return true;
  return false;
}

bool needs_native_decode(std::string_view ext) {
  for (auto r : kRenderedExts)
    if (ext == r) return true;
  return is_raw_ext(ext);
}

const std::string& raw_exts_sql() {
  // Built on the first call, which C++ makes safe between threads; the returned reference stays
  // valid afterwards.
  static const std::string text = [] {
    std::string s;
    for (const auto& q : quote_sql_list(kRawExts)) {
      if (!s.empty()) s += ',';
      s += q;
    }
    return s;
  }();
  return text;
}

// ---- test hooks ---------------------------------------------------------------------

namespace {
struct Hooks {
  std::mutex mu;
  std::optional<fs::path> helper;
  std::optional<double> seconds;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}
}  // namespace

namespace testing {
void set_helper(std::optional<fs::path> helper) {
  std::lock_guard lk(hooks().mu);
  hooks().helper = std::move(helper);
}
void set_time_limit(std::optional<double> seconds) {
  std::lock_guard lk(hooks().mu);
  hooks().seconds = seconds;
}
}  // namespace testing

double limit(double seconds) {
  std::lock_guard lk(hooks().mu);
  // A set override replaces every limit, longer or shorter: with 0.5 set, both 30 and 90 become
  // 0.5.
  return hooks().seconds.value_or(seconds);
}

fs::path helper_path() {
  {
    // The inner block releases the lock before the file system is asked; an override is copied out
    // while the lock is still held.
    std::lock_guard lk(hooks().mu);
    if (hooks().helper) return *hooks().helper;
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "corvane_render";  // not absolute: fails to start, every render answers nothing
  return self.parent_path() / "corvane_render";
}

// ---- the picture stream ---------------------------------------------------------------

namespace {
// Lowest byte first: 40 06 00 00 (hex) gives 0x640 = 1600. The cast through uint8_t keeps bytes
// from 0x80 up from being sign-extended. The caller must ensure that four bytes exist at `at`.
uint32_t get_u32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(s[at + i])) << (8 * i);
  return v;
}
}  // namespace

std::expected<media::Picture, std::string> decode_picture(std::string_view stream, uint64_t max_pixels) {
  // The length test comes first, so the header reads below stay inside the stream.
  if (stream.size() < kHeaderBytes || stream.substr(0, 4) != "CVRP")
    return std::unexpected("The renderer sent no picture");
  const uint32_t w = get_u32(stream, 4), h = get_u32(stream, 8), bands = get_u32(stream, 12);
  if (w == 0 || h == 0 || (bands != 3 && bands != 4)) return std::unexpected("The renderer sent an empty picture");
  // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and slip under the limit.
  const uint64_t pixels = uint64_t(w) * h;
  if (pixels > max_pixels) return std::unexpected("The renderer sent a picture beyond the size limit");
  // Must match exactly, so cut-off and surplus data are both refused: 2 x 2 pixels with 3 bands
  // need 12 bytes after the header, 28 in all.
  if (stream.size() - kHeaderBytes != pixels * bands) return std::unexpected("The renderer sent a damaged picture");
  thumbs::init_vips();
  // Copies the pixels, because the stream belongs to the caller and run_helper's buffer is gone
  // once it returns.
  VipsImage* raw = vips_image_new_from_memory_copy(stream.data() + kHeaderBytes, stream.size() - kHeaderBytes,
                                                   int(w), int(h), int(bands), VIPS_FORMAT_UCHAR);
  if (!raw) {
    vips_error_clear();
    return std::unexpected("The renderer's picture could not be read");
  }
  media::Picture pic(raw);
  return pic.copy(media::Picture::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// ---- rendering -------------------------------------------------------------------------

namespace {

// Matters only for SVG and camera files; PDF and HEIF take the same run in both modes.
enum class Mode { Box, Full };

// One run of the helper: `what` names the renderer inside it.
std::optional<media::Picture> run_helper(std::string_view what, const fs::path& path, double seconds) {
  std::error_code ec;
  // An absolute path names the same file whatever folder the helper works in.
  fs::path abs = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  std::string out;
  // The size given last is that of the largest stream decode_picture accepts under this budget:
  // the header plus four bands per pixel.
  process::Command cmd{{helper_path().string(), std::string(what), abs.string()}, &out,
              kHeaderBytes + size_t(kFullPixelBudget) * 4};
  if (!process::run_with_timeout(cmd, limit(seconds))) {
    logger::warn(kTarget, "{} render of {} failed or ran past its limit", what, path.filename().string());
    return std::nullopt;
  }
  auto pic = decode_picture(out, kFullPixelBudget);
  if (!pic) {
    logger::warn(kTarget, "{} render of {}: {}", what, path.filename().string(), pic.error());
    return std::nullopt;
  }
  return std::move(*pic);
}

// A camera preview arrives shrunk only by whole factors on decode; it is fitted
// into the box here, where libvips runs anyway.
std::optional<media::Picture> raw_preview(const fs::path& path) {
  auto pic = run_helper("raw-preview", path, kBoxSeconds);
  if (!pic) return pic;
  const int longest = std::max(pic->width(), pic->height());
  // Smaller previews pass unchanged and are never enlarged.
  if (longest <= kRenderBox) return pic;
  try {
    auto t = thumbs::fit(pic->width(), pic->height(), kRenderBox);
    // Each axis has its own factor, since the fitted sides are whole pixels and their ratios can
    // differ slightly from the original's.
    return pic->resize(double(t.width) / pic->width(),
                       media::Picture::option()
                           ->set("vscale", double(t.height) / pic->height())
                           ->set("kernel", VIPS_KERNEL_LANCZOS3));
  } catch (const vips::VError&) {
    // Empties libvips's error buffer so this text does not turn up in a later, unrelated error.
    // The empty answer lets render_as go on to its fallback.
    vips_error_clear();
    return std::nullopt;
  }
}

std::optional<media::Picture> render_as(const fs::path& path, std::string_view ext, Mode mode) {
  if (ext == "svg") return run_helper(mode == Mode::Box ? "svg-box" : "svg-full", path, kBoxSeconds);
  if (ext == "pdf") return run_helper("pdf", path, kBoxSeconds);
  if (ext == "heic" || ext == "heif" || ext == "avif") return run_helper("heif", path, kFullSeconds);
  if (is_raw_ext(ext)) {
    // Thumbnails come from the camera's own preview, which is quick; export
    // wants every pixel the sensor has. Each falls back to the other.
    if (mode == Mode::Box) {
      if (auto p = raw_preview(path)) return p;
      // Reached after any preview failure, so one call can block for both limits in turn, 30 + 90
      // = 120 seconds.
      return run_helper("raw-full", path, kFullSeconds);
    }
    if (auto p = run_helper("raw-full", path, kFullSeconds)) return p;
    return raw_preview(path);
  }
  return std::nullopt;
}

}  // namespace

std::optional<media::Picture> render(const fs::path& path, std::string_view ext) {
  return render_as(path, ext, Mode::Box);
}

std::optional<media::Picture> render_full(const fs::path& path, std::string_view ext) {
  return render_as(path, ext, Mode::Full);
}

std::optional<std::pair<uint32_t, uint32_t>> raw_dimensions(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  std::string out;
  process::Command cmd{{helper_path().string(), "raw-size", abs.string()}, &out, 256};
  if (!process::run_with_timeout(cmd, limit(kBoxSeconds))) return std::nullopt;
  // "{width} {height}"
  std::string_view s = out;
  uint32_t w = 0, h = 0;
  auto r1 = std::from_chars(s.data(), s.data() + s.size(), w);
  // The end test must precede the read of *r1.ptr, since output such as "6000" stops right at the
  // end. A number too big for 32 bits already fails through ec.
  if (r1.ec != std::errc() || r1.ptr == s.data() + s.size() || *r1.ptr != ' ') return std::nullopt;
  // Whatever follows the second number is ignored, so a closing line break does no harm.
  auto r2 = std::from_chars(r1.ptr + 1, s.data() + s.size(), h);
  if (r2.ec != std::errc()) return std::nullopt;
  if (w == 0 || h == 0) return std::nullopt;
  return std::pair{w, h};
}

}  // namespace vector
