// The clipboard watcher; see clipwatch.hpp.
#include "capture/clipwatch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>
#include <vips/vips8>

#include "base/logger.hpp"
#include "base/util.hpp"
#include "capture/capture_bar.hpp"
#include "store/library_settings.hpp"

namespace clipwatch {

namespace {

constexpr std::string_view kTarget = "Corvane::clipwatch";

constexpr std::string_view kPictureTypes[] = {"image/png", "image/tiff", "image/jpeg"};
// A copied file, a text, or part of a page or document that merely holds a picture.
constexpr std::string_view kExcludingTypes[] = {"text/uri-list", "x-special/gnome-copied-files", "text/plain",
                                                "UTF8_STRING", "text/html", "text/rtf"};
// Password managers mark what they copy so that clipboard tools keep away from it.
constexpr std::string_view kConcealedHint = "x-kde-passwordManagerHint";

bool excluding(std::string_view t) {
  if (t.starts_with(kConcealedHint)) return true;
  for (auto e : kExcludingTypes)
    // "text/plain;charset=utf-8" is a text as much as "text/plain".
    if (t == e || (t.starts_with(e) && t.size() > e.size() && t[e.size()] == ';')) return true;
  return false;
}

std::expected<void, std::string> write_new(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(e)));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

std::optional<std::string> encode_png(const ClipboardImage& img) {
  try {
    vips::VImage v = vips::VImage::new_from_memory(const_cast<uint8_t*>(img.rgba.data()), img.rgba.size(),
                                                   static_cast<int>(img.width), static_cast<int>(img.height), 4,
                                                   VIPS_FORMAT_UCHAR);
    void* out = nullptr;
    size_t len = 0;
    v.write_to_buffer(".png", &out, &len);
    std::string png(static_cast<const char*>(out), len);
    g_free(out);
    return png;
  } catch (const vips::VError&) {
    return std::nullopt;
  }
}

}  // namespace

bool offered(const std::vector<std::string>& targets) {
  bool picture = false;
  for (const auto& t : targets) {
    if (excluding(t)) return false;
    if (std::find(std::begin(kPictureTypes), std::end(kPictureTypes), t) != std::end(kPictureTypes)) picture = true;
  }
  return picture;
}

fs::path clip_folder() { return util::private_temp_dir() / fmt::format("corvane-clip-{}", ::getpid()); }

void check(App& app, const fs::path& config, int64_t& last_count) {
  const int64_t count = app.clipboard_change_count();
  if (count == last_count) return;
  last_count = count;
  if (count == OWN.load(std::memory_order_acquire)) return;
  if (!library::read_switch(config, "clip_watch")) return;
  if (app.own_window_active()) return;  // copies made inside the application
  if (!offered(app.clipboard_targets())) return;
  auto img = app.clipboard_image();
  if (!img || img->width == 0 || img->height == 0 ||
      img->rgba.size() < static_cast<size_t>(img->width) * img->height * 4) {
    logger::warn(kTarget, "{}", kWarning);
    return;
  }
  std::error_code ec;
  fs::remove_all(clip_folder(), ec);
  const fs::path folder = clip_folder() / std::to_string(count);
  const fs::path file = folder / "Copied image.png";
  auto png = encode_png(*img);
  if (!png || !util::create_dirs(folder, 0700) || !write_new(file, *png)) {
    logger::warn(kTarget, "{}", kWarning);
    return;
  }
  // The bar's page shows the picture through the asset scheme.
  (void)app.allow_asset_path(clip_folder(), true);
  capture_bar::show(app, BarClip{util::utf8_lossy(file.native()), img->width, img->height});
}

void start(App& app, fs::path config) {
  std::thread([&app, config = std::move(config)] {
    int64_t last = app.clipboard_change_count();
    for (;;) {
      std::this_thread::sleep_for(kPoll);
      check(app, config, last);
    }
  }).detach();
}

}  // namespace clipwatch
