// The Studio's commands (see capture_studio.hpp): reading the Studio file,
// framing, marks, and where each result goes.
#include "capture/capture_studio.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "app/runtime.hpp"
#include "base/base64.hpp"
#include "base/util.hpp"
#include "capture/capture.hpp"
#include "capture/capture_annotate.hpp"
#include "capture/capture_frame.hpp"
#include "capture/clipwatch.hpp"

namespace capture {

namespace {

// `path` when it names the Studio file (both canonicalised), else nothing.
std::optional<fs::path> studio_path(const std::string& path) {
  std::error_code ec1, ec2;
  fs::path want = fs::weakly_canonical(studio_file(), ec1);
  fs::path got = fs::weakly_canonical(fs::path(path), ec2);
  if (ec1 || ec2 || path.empty() || got != want) return std::nullopt;
  return want;
}

std::string not_found() { return std::strerror(ENOENT); }

std::expected<std::string, std::string> read_studio(const std::string& path) {
  auto file = studio_path(path);
  if (!file) return std::unexpected(not_found());
  return util::read_file(*file);
}

// Read, frame (the file's own bytes when that fails), then the marks (none when
// unreadable, the unmarked bytes when they cannot be drawn).
std::expected<std::string, std::string> framed_and_marked(const std::string& path, const std::string& bg, float pad,
                                                          const std::optional<std::string>& annotations) {
  auto bytes = read_studio(path);
  if (!bytes) return std::unexpected(bytes.error());
  std::string picture = std::move(*bytes);
  CaptureWindow window;
  if (auto framed = frame_window(picture, bg, pad)) {
    picture = std::move(framed->png);
    window = framed->window;
  }
  std::vector<Ann> anns;
  if (annotations)
    if (auto read = read_anns(*annotations)) anns = std::move(*read);
  if (auto marked = annotate(picture, anns, window)) picture = std::move(*marked);
  return picture;
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> frame_preview(std::string path, std::string bg, float pad) {
  return runtime::blocking([&]() -> std::expected<nlohmann::ordered_json, std::string> {
    auto bytes = read_studio(path);
    if (!bytes) return std::unexpected(bytes.error());
    auto framed = frame_preview_image(*bytes, bg, kPreviewFit, pad);
    if (!framed) return std::unexpected(kCouldNotFrame);
    // Every backdrop but the transparent one leaves the picture opaque.
    bool transparent = bg == "transparent";
    std::string error;
    auto encoded = transparent ? encode_png(framed->picture, &error)
                               : encode_jpeg(framed->picture, kPreviewQuality, &error);
    if (!encoded) return std::unexpected(error);
    nlohmann::ordered_json out;
    out["data"] = fmt::format("data:{};base64,{}", transparent ? "image/png" : "image/jpeg", base64::encode(*encoded));
    const CaptureWindow& w = framed->window;
    out["win"] = {w.x, w.y, w.w, w.h};
    return out;
  });
}

std::expected<void, std::string> frame_copy(App& app, std::string path, std::string bg, float pad,
                                            std::optional<std::string> annotations) {
  auto bytes = framed_and_marked(path, bg, pad, annotations);
  if (!bytes) return std::unexpected(bytes.error());
  auto picture = decode_rgba(*bytes);
  if (!picture) return std::unexpected("The picture could not be decoded.");
  ClipboardImage image{picture->width, picture->height, std::move(picture->px)};
  if (auto put = app.set_clipboard_image(image); !put) return std::unexpected(put.error());
  // The watcher takes this change as our own and never offers it back.
  clipwatch::OWN.store(app.clipboard_change_count(), std::memory_order_release);
  return {};
}

std::expected<Ingested, std::string> frame_commit(App& app, AppState& state, std::string path, std::string bg,
                                                  float pad, std::optional<std::string> annotations) {
  std::expected<std::string, std::string> bytes;
  try {
    bytes = runtime::blocking([&] { return framed_and_marked(path, bg, pad, annotations); });
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("The framing job failed: {}", e.what()));
  }
  if (!bytes) return std::unexpected(bytes.error());
  auto item = import::ingest(state.db, state.root, app, *bytes, std::optional<std::string>("screenshot"));
  if (!item) return std::unexpected(item.error());
  std::error_code ignored;
  if (auto file = studio_path(path)) fs::remove(*file, ignored);
  return item;
}

void frame_discard(std::string path) {
  std::error_code ignored;
  if (auto file = studio_path(path)) fs::remove(*file, ignored);
}

}  // namespace capture
