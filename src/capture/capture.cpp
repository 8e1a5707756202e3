// One screen capture from request to item: the repeat guard, the main window
// stepping aside, the helper run, and the picture's way into the library or the
// Studio. Display previews and the own-window picture are in capture_previews.cpp.
#include "capture/capture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "capture/capture_helper.hpp"
#include "import/import.hpp"
#include "base/logger.hpp"
#include "base/util.hpp"
#include "store/library_settings.hpp"

namespace capture {

namespace {

constexpr std::string_view kTarget = "Corvane::capture";

// A mode "screen:N": N as an unsigned 32-bit decimal with an optional "+".
std::optional<uint32_t> display_number(std::string_view mode) {
  if (!mode.starts_with("screen:")) return std::nullopt;
  std::string_view n = mode.substr(7);
  if (n.starts_with('+')) n.remove_prefix(1);
  if (n.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  if (ec != std::errc() || end != n.data() + n.size()) return std::nullopt;
  return v;
}

fs::path capture_file() {
  return util::private_temp_dir() / fmt::format("corvane-capture-{}.png", std::max<int64_t>(0, util::unix_millis()));
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// How the main window stepped aside, so that it comes back the same way.
enum class Aside { None, Hidden, Faded };

Aside step_aside(App& app) {
  if (!app.has_window("main")) return Aside::None;
  auto state = app.state();
  if (state && library::read_switch(state->config, "capture_keep_visible")) return Aside::None;
  auto geometry = app.window_geometry("main");
  if (!geometry || !geometry->visible || geometry->minimized) return Aside::None;
  if (app.window_focused("main") == true) {
    (void)app.hide_window("main");
    std::this_thread::sleep_for(kHideSettle);
    return Aside::Hidden;
  }
  set_main_alpha(app, 0.0);
  std::this_thread::sleep_for(kFadeSettle);
  return Aside::Faded;
}

void come_back(App& app, Aside aside) {
  if (aside == Aside::Hidden) {
    (void)app.show_window("main");
    (void)app.focus_window("main");
  } else if (aside == Aside::Faded) {
    set_main_alpha(app, 1.0);
  }
}

// The Studio file is replaced whole: written beside it under a fresh exclusive
// name and renamed over it, so a link planted at its name is replaced, never followed.
std::expected<void, std::string> write_studio(const std::string& bytes) {
  auto temp = util::create_temp_file(".png", bytes);
  if (!temp) return std::unexpected(temp.error());
  std::error_code ec;
  fs::rename(*temp, studio_file(), ec);
  if (ec) {
    remove_quietly(*temp);
    return std::unexpected(ec.message());
  }
  return {};
}

}  // namespace

std::optional<std::vector<std::string>> helper_args(const std::string& mode,
                                                     const std::vector<paths::Monitor>& monitors) {
  if (auto n = display_number(mode)) {
    auto ordered = preview_order(monitors);
    if (*n < 1 || *n > ordered.size()) return std::nullopt;
    const paths::Rect& r = ordered[*n - 1].frame;
    return std::vector<std::string>{"-R", fmt::format("{},{},{},{}", static_cast<int64_t>(r.x), static_cast<int64_t>(r.y),
                                                      static_cast<int64_t>(r.w), static_cast<int64_t>(r.h))};
  }
  if (mode == "screen") return std::vector<std::string>{"-m"};
  if (mode == "window" || mode == "window-framed") return std::vector<std::string>{"-i", "-w"};
  return std::vector<std::string>{"-i", "-s"};
}

std::vector<paths::Monitor> preview_order(std::vector<paths::Monitor> monitors) {
  auto primary = std::find_if(monitors.begin(), monitors.end(), [](const paths::Monitor& m) { return m.primary; });
  if (primary == monitors.end()) return monitors;
  const double px = primary->frame.x, py = primary->frame.y;
  std::stable_partition(monitors.begin(), monitors.end(),
                        [&](const paths::Monitor& m) { return m.frame.x == px && m.frame.y == py; });
  return monitors;
}

fs::path studio_file() { return util::private_temp_dir() / fmt::format("corvane_frame_{}.png", ::getpid()); }

std::expected<void, std::string> run(App& app, const std::string& mode) {
  // 1. Repeat guard: a double press of the shortcut, or a tray click that also
  // reached the menu, starts one capture.
  {
    auto last = LAST.lock();
    const auto now = std::chrono::steady_clock::now();
    if (*last && now - **last < kRepeatGuard) return {};
    *last = now;
  }
  // 2. Permission.
  if (!permission_allowed()) {
    (void)app.emit("capture-permission", "missing");
    return {};
  }
  auto args = helper_args(mode, app.monitors());
  if (!args) return std::unexpected(fmt::format("There is no display {}.", mode.substr(7)));

  // 3. The main window steps aside.
  const Aside aside = step_aside(app);
  // 4. A capture of ours still waiting for a selection ends: by the process we
  // started, never by a name pattern that could hit another instance.
  helper::end_running();
  // 5–6. The helper writes the picture.
  const fs::path file = capture_file();
  args->insert(args->begin(), helper_path().string());
  args->insert(args->end(), {"-t", "png", file.string()});
  auto ran = helper::run(*args);
  // 7. The window comes back whatever the helper did.
  come_back(app, aside);
  // 8.
  if (!ran) return std::unexpected(fmt::format("The capture helper could not start: {}", ran.error()));

  // 9.
  auto bytes = util::read_file(file);
  remove_quietly(file);
  if (bytes && !bytes->empty()) {
    if (mode == "window-framed") {
      if (auto w = write_studio(*bytes); !w) return std::unexpected(w.error());
      (void)app.emit("frame-capture", util::utf8_lossy(studio_file().native()));
      return {};
    }
    auto state = app.state();
    if (!state) return std::unexpected("The library is not open yet.");
    auto got = import::ingest(state->db, state->root, app, *bytes, std::optional<std::string>("screenshot"));
    if (!got) return std::unexpected(got.error());
    (void)app.emit("capture-done", ::to_json(*got));
    return {};
  }
  // 10. No picture: a reason, or Escape.
  const std::string reason(util::trim_space(util::utf8_lossy(ran->err)));
  if (reason.empty()) return {};
  return std::unexpected(fmt::format(
      "Capture failed: {}. If this mentions the display or permissions, check that Corvane runs in an X11 session.",
      reason));
}

void do_capture(App& app, const std::string& mode) {
  std::thread([&app, mode] {
    if (auto r = run(app, mode); !r) {
      logger::warn(kTarget, "capture {}: {}", mode, r.error());
      (void)app.emit("capture-error", r.error());
    }
  }).detach();
}

nlohmann::json capture_screenshot(App& app, std::string mode) {
  do_capture(app, mode);
  return nullptr;
}

}  // namespace capture
