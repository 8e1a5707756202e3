// `render_svg_png`: the constellation panel's SVG sheet as a PNG file, drawn by
// librsvg into a cairo buffer with the system's fonts (fontconfig).
//
// The drawing comes from our page, but it names files by path: its base is a
// file inside the vault's thumbs folder, and librsvg loads a referenced file only
// when it lies under the base's folder. The thumbnails the sheet shows therefore
// load, while no other file of the machine can be drawn or included into the
// picture; data addresses still work.
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <limits>
#include <memory>

#include "base/util.hpp"
#include "app/runtime.hpp"
#include "visual/constellation_run.hpp"

namespace constellation {

namespace {

// Cairo draws into images of at most 32,767 pixels a side.
constexpr double kMaxSide = 32767;
// One row of 4-byte pixels must fit a signed 32-bit byte count.
constexpr uint64_t kMaxWidth = uint64_t{1} << 29;
// The largest buffer a sheet may take: 256 MB, far above the 2,400-pixel sheet
// (15 MB), and well below what would take the machine's memory.
constexpr uint64_t kMaxBytes = uint64_t{1} << 28;
// The name the base folder is given as; it need not exist.
constexpr const char* kBaseName = "constellation-sheet.svg";

template <typename T>
using Owned = std::unique_ptr<T, void (*)(T*)>;

std::string take_error(GError* err, std::string_view fallback) {
  if (!err) return std::string(fallback);
  std::string text = err->message ? err->message : std::string(fallback);
  g_error_free(err);
  return text;
}

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::expected<std::string, std::string> render_sheet(const std::filesystem::path& base_dir, std::string_view svg,
                                                     const std::string& path, uint32_t width) {
  std::filesystem::path target(path);
  if (!target.is_absolute()) return std::unexpected(std::string("path must be absolute"));

  // Fonts installed since the last sheet are seen by this one.
  FcInitBringUptoDate();

  Owned<GFile> base(g_file_new_for_path((base_dir / kBaseName).c_str()), [](GFile* f) { g_object_unref(f); });
  Owned<GInputStream> stream(g_memory_input_stream_new_from_data(svg.data(), gssize(svg.size()), nullptr),
                             [](GInputStream* s) { g_object_unref(s); });
  GError* err = nullptr;
  RsvgHandle* raw = rsvg_handle_new_from_stream_sync(stream.get(), base.get(), RSVG_HANDLE_FLAGS_NONE, nullptr, &err);
  if (!raw) return std::unexpected(take_error(err, "the sheet could not be read"));
  Owned<RsvgHandle> handle(raw, [](RsvgHandle* h) { g_object_unref(h); });

  double doc_w = 0, doc_h = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &doc_w, &doc_h)) {
    gboolean has_w = false, has_h = false, has_vb = false;
    RsvgLength lw, lh;
    RsvgRectangle vb{};
    rsvg_handle_get_intrinsic_dimensions(handle.get(), &has_w, &lw, &has_h, &lh, &has_vb, &vb);
    if (has_vb) {
      doc_w = vb.width;
      doc_h = vb.height;
    }
  }
  const float scale = float(width) / float(doc_w);
  const double tall = std::ceil(double(doc_h) * double(scale));
  uint64_t height = 0;
  if (std::isnan(tall) || tall <= 0) height = 0;
  else if (tall >= double(std::numeric_limits<uint32_t>::max())) height = std::numeric_limits<uint32_t>::max();
  else height = uint64_t(tall);
  if (width == 0 || height == 0 || width >= kMaxWidth || width > kMaxSide || height > kMaxSide ||
      uint64_t(width) * 4 * height > kMaxBytes)
    return std::unexpected(std::string(kSheetTooLarge));

  Owned<cairo_surface_t> surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(width), int(height)),
                                 cairo_surface_destroy);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return std::unexpected(std::string(cairo_status_to_string(cairo_surface_status(surface.get()))));
  {
    Owned<cairo_t> cr(cairo_create(surface.get()), cairo_destroy);
    cairo_scale(cr.get(), scale, scale);
    RsvgRectangle viewport{0, 0, doc_w, doc_h};
    if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &err))
      return std::unexpected(take_error(err, "the sheet could not be drawn"));
  }
  cairo_surface_flush(surface.get());
  // Cairo's PNG writer turns the premultiplied buffer into straight alpha.
  std::string png;
  cairo_status_t st = cairo_surface_write_to_png_stream(surface.get(), append_bytes, &png);
  if (st != CAIRO_STATUS_SUCCESS) return std::unexpected(std::string(cairo_status_to_string(st)));
  auto written = util::write_file_atomic(target, png);
  if (!written) return std::unexpected(written.error());
  return path;
}

std::expected<std::string, std::string> render_svg_png(AppState& state, std::string svg, std::string path,
                                                       uint32_t width) {
  std::filesystem::path thumbs = state.root / "thumbs";
  return runtime::blocking([&] { return render_sheet(thumbs, svg, path, width); });
}

}  // namespace constellation
