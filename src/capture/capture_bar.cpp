// The capture bar's panel and commands; see capture_bar.hpp.
#include "capture/capture_bar.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/logger.hpp"
#include "base/util.hpp"
#include "import/import.hpp"
#include "store/sidecar.hpp"

// Offers the most recent item in one reused panel. show stores it in CURRENT, then reveals it
// under show_mutex, either at once or from a detached thread after the panel has been created. A
// reveal picks a monitor, keeps the computed corner in ANCHOR and emits the item as JSON before
// the window is shown. Later height changes start from that corner, so they need an earlier
// reveal. Hiding empties CURRENT, so a delayed reveal that reads it afterwards does nothing. The
// other commands import a clip into the library or start a file drag from a renamed copy.
nlohmann::ordered_json to_json(const BarItem& item) {
  nlohmann::ordered_json j;
  if (auto* a = std::get_if<BarAsset>(&item)) {
    j["mode"] = "asset";
    j["id"] = a->id;
  } else {
    const auto& c = std::get<BarClip>(item);
    j["mode"] = "clip";
    j["path"] = c.path;
    j["width"] = c.width;
    j["height"] = c.height;
  }
  return j;
}

namespace capture_bar {

namespace {

constexpr std::string_view kTarget = "Corvane::capture_bar";

// Shows run one after the other, so that two quick shows reach the page in order.
std::mutex show_mutex;

// The right and bottom edges are outside, so a point on the border of two adjacent monitors
// belongs to one of them: with x = 0 and w = 1920, 1919 is inside and 1920 is not.
bool contains(const paths::Rect& r, double x, double y) { return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h; }

// Loads the whole source first, so an unreadable file creates no target. O_EXCL turns an existing
// name into an error, which is why the caller removes an older copy beforehand.
std::expected<void, std::string> copy_exclusive(const fs::path& from, const fs::path& to) {
  auto bytes = util::read_file(from);
  if (!bytes) return std::unexpected(bytes.error());
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  size_t done = 0;
  while (done < bytes->size()) {
    ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
    // A signal interrupted the call before it wrote anything; done is unchanged, so the same range
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::unexpected(std::string(std::strerror(errno)));
    }
    // A write may take fewer bytes than asked for, so the next round continues behind them.
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

}  // namespace

bool ensure(App& app) {
  if (app.has_window(kLabel)) return true;
  WindowSpec shape;
  shape.label = kLabel;
  shape.query = "bar=1";
  shape.title = "Corvane";
  shape.width = kWidth;
  shape.height = kHeight;
  shape.decorations = false;
  shape.visible = false;
  shape.focus = false;
  shape.transparent = true;
  shape.floating_panel = true;
  shape.skip_taskbar = true;
  shape.always_on_top = true;
  shape.hover_events = true;
  if (auto made = app.create_window(shape); !made) {
    logger::warn(kTarget, "capture bar: {}", made.error());
    return false;
  }
  return true;
}

void reveal(App& app, const BarItem& item) {
  if (app.has_window(kLabel)) {
    auto monitors = app.monitors();
    const paths::Monitor* chosen = nullptr;
    if (auto at = app.pointer_position()) {
      for (const auto& m : monitors)
        if (contains(m.frame, at->first, at->second)) {
          chosen = &m;
          break;
        }
    }
    // Reached without a pointer position or with one outside every frame. With no monitors at all,
    // placement is skipped and the panel is still shown.
    if (!chosen) {
      for (const auto& m : monitors)
        if (m.primary) chosen = &m;
      if (!chosen && !monitors.empty()) chosen = &monitors.front();
    }
    if (chosen) {
      const paths::Rect work = chosen->work.w > 0 && chosen->work.h > 0 ? chosen->work : chosen->frame;
      const double s = chosen->scale > 0 ? chosen->scale : 1;
      // The constants are unscaled sizes, hence the factor s. A work area of 1920 x 1040 at the
      // origin with scale 1 gives x = 1920 - 556 = 1364 and bottom = 1024, so a panel 92 high
      // starts at y = 932.
      Anchor a{work.x + work.w - (kWidth + kMargin) * s, work.y + work.h - kMargin * s, s};
      *ANCHOR.lock() = a;
      (void)app.set_window_rect(kLabel, {a.x, a.bottom - kHeight * s, kWidth * s, kHeight * s});
    }
  }
  (void)app.emit("bar-show", to_json(item));
  if (app.has_window(kLabel)) (void)app.show_window(kLabel);
}

void show(App& app, BarItem item) {
  *CURRENT.lock() = item;
  // reveal runs with this lock held and must not take it itself, as std::mutex is not recursive.
  std::lock_guard order(show_mutex);
  if (app.has_window(kLabel)) return reveal(app, item);
  if (!ensure(app)) return;  // the item stays current; the next show tries again
  std::thread([&app] {
    std::this_thread::sleep_for(kFirstRevealDelay);
    // Locked only after the sleep, so other shows are not held up by the delay.
    std::lock_guard order(show_mutex);
    std::optional<BarItem> now = *CURRENT.lock();
    if (now) reveal(app, *now);
  }).detach();
}

nlohmann::json bar_current() {
  std::optional<BarItem> item = *CURRENT.lock();
  if (!item) return nullptr;
  // The round trip through text turns the ordered JSON into the plain JSON type this command
  // returns.
  return nlohmann::json::parse(to_json(*item).dump());
}

void bar_show_asset(App& app, int64_t id) { show(app, BarAsset{id}); }

std::expected<int64_t, std::string> bar_save_clip(App& app, AppState& state, std::string path,
                                                  std::optional<int64_t> folder_id) {
  auto bytes = util::read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto got = import::ingest(state.db, state.root, app, *bytes, std::optional<std::string>("clipboard"));
  if (!got) return std::unexpected(got.error());
  if (folder_id) {
    auto conn = state.db->lock();
    // A missing collection leaves the item where it is; the save itself succeeded.
    if (auto st = conn->prepare("INSERT OR IGNORE INTO asset_folders (asset_id, folder_id) VALUES (?1, ?2)")) {
      st->bind_all(got->id, *folder_id);
      (void)st->run();
    }
    const int64_t ids[] = {got->id};
    sidecar::touch(*conn, state.root, ids);
  }
  (void)app.emit("library-changed", nullptr);
  return got->id;
}

void bar_set_height(App& app, double height) {
  if (!app.has_window(kLabel)) return;
  std::optional<Anchor> a = *ANCHOR.lock();
  if (!a) return;
  // With bottom 1024 and scale 1, a height of 200 puts the top at 824: the panel grows upward.
  // Requests below 92 or above 420 are held at those limits.
  const double h = std::clamp(height, kHeight, kMaxHeight);
  (void)app.set_window_rect(kLabel, {a->x, a->bottom - h * a->scale, kWidth * a->scale, h * a->scale});
}

void bar_hide(App& app) {
  CURRENT.lock()->reset();
  if (app.has_window(kLabel)) (void)app.hide_window(kLabel);
}

std::string drag_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\0') continue;
    out.push_back(c == '/' || c == ':' ? '-' : c);
  }
  out = std::string(util::trim_space(out));
  // Tested after filtering and trimming, because those steps can themselves produce such a name: "
  // .. " becomes "..", which would point outside the drag folder.
  if (out.empty() || out == "." || out == "..") return kDefaultDragName;
  return out;
}

fs::path drag_folder() { return util::private_temp_dir() / fmt::format("corvane-drag-{}", ::getpid()); }

std::expected<void, std::string> bar_drag(App& app, std::string path, std::string name, std::optional<std::string> icon) {
  if (!app.has_window(kLabel)) return std::unexpected("no bar");
  const fs::path folder = drag_folder();
  (void)util::create_dirs(folder, 0700);
  const fs::path copy = folder / drag_name(name);
  std::error_code ec;
  fs::remove(copy, ec);
  // If the copy fails, the drag still goes ahead with the original file under its own name.
  fs::path dragged = copy_exclusive(path, copy) ? copy : fs::path(path);
  fs::path picture = path;
  if (icon && !icon->empty() && fs::exists(fs::symlink_status(*icon, ec))) picture = *icon;
  return app.start_file_drag(kLabel, dragged, picture);
}

}  // namespace capture_bar
