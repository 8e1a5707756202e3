// The known browsers on Linux: desktop entries in the XDG applications
// folders stand in for application bundles, GIO launches them, and the
// companion answers the default browser and draws the icons.
#include "endpoint/browsers.hpp"

#include <gio/gdesktopappinfo.h>

#include <cstdlib>
#include <system_error>

#include "base/base64.hpp"
#include "base/process.hpp"
#include "base/util.hpp"
#include "endpoint/clipper.hpp"

#ifndef CORVANE_CHROMIUM_STORE_URL
// Guarded so that a build can pass its own store address; the value here applies when none is
// defined.
#define CORVANE_CHROMIUM_STORE_URL "https://chromewebstore.google.com/detail/corvane-clipper"
#endif
#ifndef CORVANE_FIREFOX_STORE_URL
#define CORVANE_FIREFOX_STORE_URL "https://addons.mozilla.org/firefox/addon/corvane-clipper/"
#endif

namespace browsers {

namespace {

// In these lists the order decides which entry stands for a browser with several installed, since
// find_app stops at its first hit.
constexpr std::string_view kChrome[] = {"google-chrome.desktop", "com.google.Chrome.desktop"};
constexpr std::string_view kBrave[] = {"brave-browser.desktop", "com.brave.Browser.desktop"};
constexpr std::string_view kEdge[] = {"microsoft-edge.desktop", "com.microsoft.Edge.desktop"};
constexpr std::string_view kVivaldi[] = {"vivaldi-stable.desktop", "com.vivaldi.Vivaldi.desktop"};
constexpr std::string_view kOpera[] = {"opera.desktop", "com.opera.Opera.desktop"};
constexpr std::string_view kFirefox[] = {"firefox.desktop", "firefox-esr.desktop", "org.mozilla.firefox.desktop"};
constexpr std::string_view kZen[] = {"zen.desktop", "app.zen_browser.zen.desktop"};

// Browsers without a Linux build have no entries to find.
constexpr std::span<const std::string_view> kNoEntries{};

// The id also names the cached icon file, and the family is the key for both last_seen and
// store_url, so it has to match the names clipper::family_of gives. The spans point at the static
// arrays above and stay valid for the life of the process.
constexpr Known kKnown[] = {
    {"safari", "Safari", "safari", kNoEntries},
    {"chrome", "Google Chrome", "chromium", kChrome},
    {"arc", "Arc", "chromium", kNoEntries},
    {"brave", "Brave", "chromium", kBrave},
    {"edge", "Microsoft Edge", "chromium", kEdge},
    {"vivaldi", "Vivaldi", "chromium", kVivaldi},
    {"opera", "Opera", "chromium", kOpera},
    {"dia", "Dia", "chromium", kNoEntries},
    {"comet", "Comet", "chromium", kNoEntries},
    {"firefox", "Firefox", "firefox", kFirefox},
    {"zen", "Zen", "firefox", kZen},
};

// A variable set to nothing counts as unset, so the callers' fallbacks apply to it too. The value
// is copied because getenv's pointer may not outlive a later change of the environment.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// fs::canonical follows symbolic links and needs the path to exist; a missing file or a link loop
// gives nothing instead of throwing.
std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Component by component, so "a/b/" and "a/b" are the same path.
bool same_path(const fs::path& a, const fs::path& b) {
  // Iterating "a/b/" yields "a", "b" and an empty last part, which is dropped here. The root stays
  // a part of its own, so "/a" and "a" still differ. Links are not followed: callers that need
  // that pass both sides through resolved first.
  auto strip = [](fs::path p) {
    std::vector<fs::path> parts;
    for (const auto& c : p)
      if (!c.empty()) parts.push_back(c);
    return parts;
  };
  return strip(a) == strip(b);
}

// Safari has no address here, so its row carries null.
std::optional<std::string> store_url(std::string_view family) {
  if (family == "chromium") return CORVANE_CHROMIUM_STORE_URL;
  if (family == "firefox") return CORVANE_FIREFOX_STORE_URL;
  return std::nullopt;
}

std::optional<std::string> icon_data(const fs::path& png) {
  auto bytes = util::read_file(png);
  if (!bytes) return std::nullopt;
  return "data:image/png;base64," + base64::encode(*bytes);
}

}  // namespace

std::span<const Known> known() { return kKnown; }

std::vector<fs::path> application_folders() {
  std::vector<fs::path> out;
  // With neither variable set there is no personal folder, and the list starts with the system
  // ones.
  if (auto data_home = env("XDG_DATA_HOME")) out.push_back(fs::path(*data_home) / "applications");
  else if (auto home = env("HOME")) out.push_back(fs::path(*home) / ".local/share/applications");
  const std::string dirs = env("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
  size_t at = 0;
  // The bound is inclusive so that the last piece, which no colon ends, is cut like the others.
  // "/a:/b" gives "/a" with at = 3, then "/b" with at = 6, past the size of 5. Doubled or trailing
  // colons give empty pieces, which are skipped.
  while (at <= dirs.size()) {
    const size_t colon = std::min(dirs.find(':', at), dirs.size());
    const std::string dir = dirs.substr(at, colon - at);
    // Relative entries are not allowed by the XDG rules; skip them.
    if (!dir.empty() && dir.front() == '/') out.push_back(fs::path(dir) / "applications");
    at = colon + 1;
  }
  return out;
}

std::optional<fs::path> find_app(const Known& row) {
  const auto folders = application_folders();
  // Entries are the outer loop, so an earlier id in a system folder wins over a later id in the
  // personal one.
  for (const auto& entry : row.entries)
    for (const auto& folder : folders) {
      // With an error code, a missing or unreadable folder is simply no match; the overload
      // without it would throw.
      std::error_code ec;
      const fs::path candidate = folder / std::string(entry);
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
  return std::nullopt;
}

std::optional<fs::path> icon_for(const fs::path& config, std::string_view id, const fs::path& app_path,
                                 const std::optional<fs::path>& companion) {
  const fs::path folder = config / "caches" / "browser-icons";
  if (!util::create_dirs(folder)) return std::nullopt;
  const fs::path png = folder / (std::string(id) + ".png");
  // Two codes, because the failures mean different things: no time for the PNG means it must be
  // drawn, while no time for the entry leaves an existing PNG in use. Equal times count as fresh.
  std::error_code png_ec, app_ec;
  const auto png_time = fs::last_write_time(png, png_ec);
  const auto app_time = fs::last_write_time(app_path, app_ec);
  if (!png_ec && (app_ec || png_time >= app_time)) return png;

  // Checked only after the cache, so icons already drawn are still served when the companion is
  // absent.
  std::error_code ec;
  if (!companion || !fs::is_regular_file(*companion, ec)) return std::nullopt;
  const fs::path entry = resolved(app_path).value_or(app_path);
  process::Command cmd{{companion->string(), "icon", util::utf8_lossy(entry.string()), png.string(),
                        std::to_string(kIconSize)}};
  if (!process::run_with_timeout(cmd, kIconSeconds)) return std::nullopt;
  return png;
}

std::optional<fs::path> default_browser(const std::optional<fs::path>& companion) {
  std::error_code ec;
  if (!companion || !fs::is_regular_file(*companion, ec)) return std::nullopt;
  std::string out;
  process::Command cmd{{companion->string(), "default-browser"}, &out, 4096};
  if (!process::run_with_timeout(cmd, kDefaultBrowserSeconds)) return std::nullopt;
  // Trimming takes off the line end a command usually prints, which would otherwise become part of
  // the path.
  const std::string text(util::trim_space(util::utf8_lossy(out)));
  if (text.empty()) return std::nullopt;
  // Made canonical because browsers_status compares it with canonical entry paths; an answer
  // naming no existing file becomes nothing.
  return resolved(text);
}

nlohmann::ordered_json browsers_status(const fs::path& config, const std::optional<fs::path>& companion) {
  // Both are fetched once before the loop, so the rows share one snapshot and the companion is
  // asked for the default a single time.
  const auto seen = clipper::last_seen();
  const auto default_path = default_browser(companion);
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& k : kKnown) {
    const auto app = find_app(k);
    nlohmann::ordered_json row;
    row["id"] = k.id;
    row["name"] = k.name;
    row["family"] = k.family;
    row["installed"] = app.has_value();
    row["app_path"] = app ? nlohmann::ordered_json(util::utf8_lossy(app->string())) : nullptr;
    // Set to null first, so the key exists and keeps its place in the ordered object when drawing
    // or reading the icon fails.
    row["icon"] = nullptr;
    if (app)
      if (auto png = icon_for(config, k.id, *app, companion))
        if (auto data = icon_data(*png)) row["icon"] = *data;
    // The time belongs to the family, not the browser: one request from a Chromium extension gives
    // Chrome, Brave and Edge the same value.
    auto it = seen.find(std::string(k.family));
    row["last_seen"] = it != seen.end() ? nlohmann::ordered_json(it->second) : nullptr;
    auto store = store_url(k.family);
    row["store_url"] = store ? nlohmann::ordered_json(*store) : nullptr;
    bool is_default = false;
    // The found entry is resolved too, so one that is a link to the default's file still matches.
    if (app && default_path)
      if (auto found = resolved(*app)) is_default = same_path(*found, *default_path);
    row["is_default"] = is_default;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The given path only selects among the entries find_app gives now; what is launched is the found
// entry, never the caller's string. The comparison does not follow links, so callers should pass
// app_path as browsers_status reported it.
std::expected<void, std::string> open_app(std::string path) {
  const fs::path given(path);
  std::optional<fs::path> found;
  for (const auto& k : kKnown) {
    auto app = find_app(k);
    if (app && same_path(*app, given)) {
      found = app;
      break;
    }
  }
  if (!found) return std::unexpected("Unknown application.");
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(found->c_str());
  if (!info) return std::unexpected("This browser's desktop entry cannot be read.");
  GError* error = nullptr;
  // Null for the file list starts the browser without a document. On failure GIO fills error,
  // which this function then owns.
  const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
  g_object_unref(info);
  if (!launched) {
    // The message is copied before g_error_free releases the memory it lies in.
    std::string why = error && error->message ? error->message : "The browser could not be started.";
    if (error) g_error_free(error);
    return std::unexpected(why);
  }
  return {};
}

}  // namespace browsers
