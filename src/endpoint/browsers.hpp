// The browsers a clipper extension exists for: whether each is installed,
// which is the default, its icon, when its extension family last reached the
// local endpoint, and where its extension is installed from.
//
// On Linux a browser is installed when one of its desktop entries lies in an
// XDG applications folder ($XDG_DATA_HOME, else ~/.local/share, then each of
// $XDG_DATA_DIRS, else /usr/local/share and /usr/share; each + "/applications",
// in that order, as the desktop itself looks them up), and its application path
// is that entry. Safari, Arc, Dia and Comet have no Linux build and are never
// installed. The default browser and the icons come from the companion
// `corvane-share` ("default-browser", "icon"); icons are cached as
// {config}/caches/browser-icons/{id}.png until the entry is newer.
//
// Threads: any; the calls start the companion and block on it, holding no lock
// but LAST_SEEN's for one copy.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace browsers {

namespace fs = std::filesystem;

struct Known {
  std::string_view id;
  std::string_view name;
  std::string_view family;
  // Desktop entry ids, the distribution's package first, then its Flatpak.
  std::span<const std::string_view> entries;
};

// The eleven browsers, in the order the list shows them.
std::span<const Known> known();

// How long the companion may take for one answer.
inline constexpr double kDefaultBrowserSeconds = 10;
inline constexpr double kIconSeconds = 30;
inline constexpr int kIconSize = 128;

// The XDG applications folders, in look-up order.
std::vector<fs::path> application_folders();

// The first of `row`'s desktop entries found (entry by entry, each in the
// folders' order); nothing when none exists.
std::optional<fs::path> find_app(const Known& row);

// An up-to-date 128-pixel PNG of the entry's icon in the cache, made by
// `companion icon` when missing or older than the entry; nothing on failure.
std::optional<fs::path> icon_for(const fs::path& config, std::string_view id, const fs::path& app_path,
                                 const std::optional<fs::path>& companion);

// The canonical path of the default browser's desktop entry from `companion
// default-browser`; nothing when it cannot tell.
std::optional<fs::path> default_browser(const std::optional<fs::path>& companion);

// The eleven rows {id, name, family, installed, app_path, icon, last_seen,
// store_url, is_default}, absent values as null. Never fails.
nlohmann::ordered_json browsers_status(const fs::path& config, const std::optional<fs::path>& companion);

// Launches the browser whose found desktop entry is `path` (compared component
// by component). Errors: "Unknown application." for any other path; GIO's
// text when it cannot be launched.
std::expected<void, std::string> open_app(std::string path);

}  // namespace browsers
