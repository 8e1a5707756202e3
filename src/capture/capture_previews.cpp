// The screen picker's display previews, the display count, the picture of our
// own main window for feedback, and the main window's fading during a capture.
#include <unistd.h>

#include <future>
#include <thread>

#include <fmt/format.h>
#include <vips/vips8>

#include "base/base64.hpp"
#include "base/logger.hpp"
#include "base/util.hpp"
#include "capture/capture.hpp"
#include "capture/capture_helper.hpp"

namespace capture {

namespace {

constexpr std::string_view kTarget = "Corvane::capture";
// A PNG of a real window is far larger; anything this small is a failed grab.
constexpr size_t kMinWindowPicture = 100;

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::string rect_arg(const paths::Rect& r) {
  return fmt::format("{},{},{},{}", static_cast<int64_t>(r.x), static_cast<int64_t>(r.y), static_cast<int64_t>(r.w),
                     static_cast<int64_t>(r.h));
}

// The JPEG at `path` fitted into kPreviewSide; nothing when it cannot be read.
std::optional<std::string> fitted_preview(const fs::path& path) {
  auto bytes = util::read_file(path);
  if (!bytes || bytes->empty()) return std::nullopt;
  try {
    vips::VImage img = vips::VImage::thumbnail_buffer(
        vips_blob_new(nullptr, bytes->data(), bytes->size()), kPreviewSide,
        vips::VImage::option()->set("height", kPreviewSide)->set("size", VIPS_SIZE_DOWN));
    void* out = nullptr;
    size_t len = 0;
    img.write_to_buffer(".jpg", &out, &len, vips::VImage::option()->set("Q", 82));
    std::string jpeg(static_cast<const char*>(out), len);
    g_free(out);
    return jpeg;
  } catch (const vips::VError& e) {
    logger::warn(kTarget, "display preview: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace

nlohmann::ordered_json to_json(const ScreenPreview& p) {
  nlohmann::ordered_json j;
  j["index"] = p.index;
  j["name"] = p.name;
  j["width"] = p.width;
  j["height"] = p.height;
  j["x"] = p.x;
  j["y"] = p.y;
  j["data"] = p.data;
  return j;
}

std::expected<std::vector<ScreenPreview>, std::string> screen_previews(App& app) {
  auto displays = preview_order(app.monitors());
  if (displays.empty()) return std::unexpected("No display is connected.");
  const bool allowed = permission_allowed();
  std::vector<ScreenPreview> out;
  for (size_t i = 0; i < displays.size(); ++i) {
    const paths::Monitor& m = displays[i];
    ScreenPreview p;
    p.index = static_cast<uint32_t>(i + 1);
    p.name = m.name;
    p.width = static_cast<uint32_t>(m.frame.w);
    p.height = static_cast<uint32_t>(m.frame.h);
    p.x = static_cast<int32_t>(m.frame.x);
    p.y = static_cast<int32_t>(m.frame.y);
    if (!allowed) {
      out.push_back(std::move(p));
      continue;
    }
    const fs::path file = util::private_temp_dir() / fmt::format("corvane-preview-{}.jpg", p.index);
    remove_quietly(file);  // a leftover of an earlier call; the helper creates the file exclusively
    auto ran = helper::run({helper_path().string(), "-x", "-t", "jpg", "-R", rect_arg(m.frame), file.string()});
    std::optional<std::string> jpeg;
    if (ran && ran->status == 0) jpeg = fitted_preview(file);
    remove_quietly(file);
    if (!jpeg) continue;  // this display is left out; its index stays used
    p.data = base64::encode(*jpeg);
    out.push_back(std::move(p));
  }
  return out;
}

std::expected<nlohmann::ordered_json, std::string> screen_previews_json(App& app) {
  auto got = screen_previews(app);
  if (!got) return std::unexpected(got.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : *got) list.push_back(to_json(p));
  return list;
}

uint32_t display_count(App& app) { return std::max<uint32_t>(1, static_cast<uint32_t>(app.monitors().size())); }

std::optional<std::string> capture_own_window(App& app) {
  if (!permission_allowed()) return std::nullopt;
  auto xid = app.native_window_id("main");
  if (!xid || *xid < 1) return std::nullopt;
  const fs::path file = util::private_temp_dir() / fmt::format("corvane-feedback-{}.png", ::getpid());
  remove_quietly(file);
  auto ran = helper::run({helper_path().string(), "-x", "-o", "-t", "png", "-l", std::to_string(*xid), file.string()});
  std::optional<std::string> bytes;
  if (ran && ran->status == 0) {
    if (auto b = util::read_file(file)) bytes = std::move(*b);
  }
  remove_quietly(file);
  if (!bytes || bytes->size() <= kMinWindowPicture) return std::nullopt;
  return bytes;
}

void set_main_alpha(App& app, double alpha) {
  // The change runs on the GTK thread; a capture must not wait on a busy loop
  // for longer than it waits for the window to fade.
  auto done = std::make_shared<std::promise<void>>();
  auto signal = done->get_future();
  std::thread([&app, alpha, done] {
    (void)app.set_window_opacity("main", alpha);
    done->set_value();
  }).detach();
  (void)signal.wait_for(kAlphaWait);
}

}  // namespace capture
