// The first-start source scan: finds where the user's pictures already lie
// (Desktop, a screenshots folder, Eagle libraries, Pictures, Downloads),
// describes each place as a card with counts and three small sample pictures,
// describes a folder the user picks, and imports the places the user keeps
// through the batch file import and the Eagle import. Scans and inspections
// only read; the import writes through the importers it calls.
//
//   auto cards = onboarding::scan(onboarding::skip_list(state, true));
//   auto n = onboarding::import_sources(app, state, {{"desktop", "/home/u/Desktop"}});
//
// Home folder: CORVANE_SCAN_HOME when set, else HOME, else "/". The Desktop,
// Pictures, Downloads and Documents folders are the XDG user folders named in
// user-dirs.dirs (under the scan home's .config when CORVANE_SCAN_HOME is set,
// else under XDG_CONFIG_HOME or HOME's .config), else the English names.
//
// Locks: nothing here takes the catalog lock; the importers take it themselves.
// Everything blocks on the file system: run it on the blocking pool or a task.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"

namespace onboarding {

namespace fs = std::filesystem;

// A walk looks at no more entries than this (the walked folder included), so a
// home folder with millions of files still answers in moments.
inline constexpr uint64_t kMaxWalkEntries = 60'001;
// An Eagle library's images folder is read for at most this many entries.
inline constexpr uint64_t kMaxEagleEntries = 60'000;
// Sample pictures fit into this square (pixels).
inline constexpr int kSampleBox = 160;

inline constexpr std::string_view kEagleEmpty = "This Eagle library is empty.";
inline constexpr std::string_view kNothingFound = "Corvane found no image, video, PDF or SVG in this folder.";
inline constexpr std::string_view kFolderGone = "That folder no longer exists.";

// One source card.
struct FoundSource {
  std::string id;      // "desktop", "screenshots", "pictures", "downloads", "eagle:{path}", "folder:{path}"
  std::string kind;    // "folder" or "eagle"
  std::string label;
  std::string detail;  // possibly empty
  std::string path;    // not valid UTF-8 replaced
  uint64_t files = 0;  // importable files (Eagle: items)
  uint64_t bytes = 0;
  std::vector<std::string> samples;  // up to three "data:image/jpeg;base64,..." addresses
  bool preselect = false;
};
// Keys in the order above.
nlohmann::ordered_json to_json(const FoundSource& s);
inline void to_json(nlohmann::ordered_json& j, const FoundSource& s) { j = to_json(s); }

// The answer of `inspect_source`.
struct SourceInfo {
  std::string kind;  // "eagle", "lightroom", "folder" or "empty"
  std::string label;
  uint64_t files = 0;
  uint64_t bytes = 0;
};
nlohmann::ordered_json to_json(const SourceInfo& s);
inline void to_json(nlohmann::ordered_json& j, const SourceInfo& s) { j = to_json(s); }

struct WalkedFile {
  fs::path path;
  uint64_t size = 0;   // 0: could not be read
  int64_t mtime = 0;   // Unix seconds; 0: could not be read
};
using Walk = std::vector<WalkedFile>;

// Folders no walk enters.
using SkipList = std::vector<fs::path>;

// The registered vaults, plus the open vault when `with_open` is set.
SkipList skip_list(const AppState& state, bool with_open);

// CORVANE_SCAN_HOME when set, else HOME, else "/".
fs::path home();
// The user folder `key` ("DESKTOP", "PICTURES", "DOWNLOAD", "DOCUMENTS") of
// home `home`, as described at the top; `english` when user-dirs.dirs names none.
fs::path user_dir(const fs::path& home, std::string_view key, std::string_view english);

// True when a walk must not enter `folder`: an application bundle, a photo or
// Eagle library or Lightroom data folder (by extension, any case), a folder
// of the skip list (compared component by component), a hidden folder.
bool skip_dir(const fs::path& folder, const SkipList& skip);

// The importable files below `folder` down to `depth` (entries directly inside
// are at depth 1), in walk order, without following links, never entering a
// folder `skip_dir` refuses (`folder` itself included), stopping once
// kMaxWalkEntries entries were looked at. Importable: a regular file whose
// extension is a raster picture's (jpg, jpeg, png, gif, bmp, tif, tiff, webp),
// a video's or a natively rendered format's, whose stem does not end in
// "_thumbnail". Unreadable entries are passed over.
Walk walk(const fs::path& folder, int depth, const SkipList& skip);

// "Since {Month} {Year}" of the oldest known modification time (UTC); "" when
// no time is known.
std::string since(const Walk& walk);

// The picture at `path` fitted into kSampleBox, as a JPEG data address; nothing
// for anything that is not a raster picture or does not decode.
std::optional<std::string> sample(const fs::path& path);

// A folder card: nothing when the walk found no file; samples are the first
// three files, newest first, that give one.
std::optional<FoundSource> folder_source(std::string id, std::string label, std::string detail, const fs::path& path,
                                         const Walk& walk, bool preselect);

// The card of the Eagle library at `library`; nothing when its images folder
// cannot be listed or holds no item.
std::optional<FoundSource> eagle_source(const fs::path& library);

// The Eagle libraries of home `home`: those Eagle's settings file lists, then
// *.library folders under Pictures, Documents and Desktop (depth 2) and the home
// itself (depth 1); only folders holding metadata.json and images, each once.
std::vector<fs::path> eagle_libraries(const fs::path& home);

// The screenshot folder: the Desktop when CORVANE_SCAN_HOME is set; else
// Pictures/Screenshots when it is a folder; else the Desktop.
fs::path screenshot_folder(const fs::path& home);

// The cards of the places found, in the order Desktop, screenshots, Eagle
// libraries, Pictures, Downloads; places without files give none.
std::vector<FoundSource> scan(const SkipList& skip);

// The card of a folder the user picked (`path` as given). Errors: kEagleEmpty,
// kNothingFound.
std::expected<FoundSource, std::string> inspect(const fs::path& path, const SkipList& skip);

// A short classification of a folder. Error: kFolderGone.
std::expected<SourceInfo, std::string> inspect_source(const fs::path& path);

// One chosen source: its card id and path.
struct SourcePick {
  std::string id;
  std::string path;
};

// Imports the sources in order ("eagle:..." ids through the Eagle import, any
// other id by walking its path to its depth: desktop 1, screenshots 1,
// pictures 3, downloads 2, others 12) and answers the total taken. The first
// failure ends the import with its text; items already imported stay.
std::expected<int64_t, std::string> import_sources(App& app, AppState& state, const std::vector<SourcePick>& sources);

}  // namespace onboarding
