// The first-start source scan and import; see onboarding.hpp. Every walk here
// is bounded by depth and by kMaxWalkEntries, reads no link, and skips what it
// cannot read: a scan of a large home folder must answer in moments and never
// fail because of one odd folder.
#include "import/onboarding.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <vips/vips8>

#include "base/base64.hpp"
#include "base/util.hpp"
#include "import/eagle.hpp"
#include "import/import.hpp"
#include "media/thumbs.hpp"
#include "media/vector.hpp"
#include "media/video.hpp"
#include "store/library_settings.hpp"

namespace onboarding {

namespace {

// Like the other extension lists here, in lower case and without a dot, because they are compared
// with the result of `lower_ext`.
constexpr std::array<std::string_view, 8> kRasterExts = {"jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "webp"};
// Folders with these endings are single documents to the user; `skip_dir` keeps walks from
// counting the pictures inside them.
constexpr std::array<std::string_view, 6> kSkippedBundles = {"app",     "lrdata",        "library",
                                                             "photolibrary", "photoslibrary", "migratedphotolibrary"};
// Used by `inspect` just to count RAW files for the card's detail; whether a file is taken at all
// is decided by `importable`.
constexpr std::array<std::string_view, 23> kRawExts = {"cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2",
                                                       "raf", "orf", "rw2", "dng", "pef", "3fr", "x3f", "erf",
                                                       "mrw", "kdc", "dcr", "mos", "iiq", "rwl", "srw"};
// The list for `inspect_source`, which adds the video types. It differs from what `importable`
// accepts, so the two counts for one folder can differ.
constexpr std::array<std::string_view, 10> kInspectExts = {"jpg", "png", "gif", "bmp", "tif",
                                                           "svg", "pdf", "jpeg", "webp", "tiff"};
// Compared with names whose ASCII letters were lowered, so new entries must be in lower case. The
// French prefix appears with a curly and a straight apostrophe because the comparison is byte by
// byte.
constexpr std::array<std::string_view, 7> kScreenshotPrefixes = {
    "screenshot", "screen shot", "capture d\u2019\u00e9cran", "capture d'\u00e9cran", "cleanshot", "bildschirmfoto",
    "captura de pantalla"};
// Indexed by `tm_mon`, which runs from 0 for January to 11.
constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                      "July",    "August",   "September", "October", "November", "December"};

// A sample needs only the picture's first bytes to be recognised; the whole
// file is read only once its signature names a raster picture.
constexpr size_t kSniffBytes = 64;
constexpr int kSampleQuality = 80;

template <size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The folder's own name, also for a path written with a trailing separator.
std::string folder_name(const fs::path& p) {
  // "a/b/" has an empty last part, so the name is taken from its parent path and gives "b". The
  // root folder has no name and gives an empty text, for which callers put in words of their own.
  fs::path name = p.filename();
  if (name.empty()) name = p.parent_path().filename();
  return name.string();
}

// "A.JPG" gives "jpg". A name without an extension gives an empty text, as does ".jpg", where the
// dot begins the name.
std::string lower_ext(const fs::path& p) {
  std::string ext = p.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return util::ascii_lower(ext);
}

// The tests on the name come first, so files of other types are dropped before `is_dataless` is
// asked. A picture such as "a_thumbnail.png" is refused, since it stands for another file.
bool importable(const fs::path& path) {
  std::string ext = lower_ext(path);
  if (ext.empty()) return false;
  if (!one_of(ext, kRasterExts) && !video::is_video_ext(ext) && !vector::needs_native_decode(ext)) return false;
  if (path.stem().string().ends_with("_thumbnail")) return false;
  return !import::is_dataless(path);
}

// `st` has meaning just when `stat_ok` is true. After a failed `lstat` both flags are false, so a
// visitor that tests a flag first needs no further check; a link is neither a folder nor a file
// here.
struct Entry {
  fs::path path;
  bool is_dir = false;
  bool is_file = false;
  struct stat st {};
  bool stat_ok = false;
};

// Depth-first walk: each entry is handed to `visit` in listing order, and a
// folder is entered right after it was handed over, when `enter` allows it and
// the depth is not reached. Stops once `cap` entries (the root included) were
// looked at. Links are never followed.
void walk_tree(const fs::path& root, int depth, uint64_t cap, const std::function<bool(const fs::path&)>& enter,
               const std::function<void(const Entry&)>& visit) {
  // Shared by all levels of the recursion, so the cap bounds the whole tree and not each folder.
  uint64_t seen = 1;  // the root
  // The root has to pass `enter` too, so a walk started on a skipped folder yields nothing.
  if (seen > cap || !enter(root)) return;
  // Held in a std::function so that the lambda can call itself. An error on opening or advancing
  // leaves this one folder, and the walk goes on with its parent.
  std::function<void(const fs::path&, int)> go = [&](const fs::path& dir, int level) {
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return;
      if (seen >= cap) return;
      ++seen;
      Entry e;
      e.path = it->path();
      e.stat_ok = ::lstat(e.path.c_str(), &e.st) == 0;
      e.is_dir = e.stat_ok && S_ISDIR(e.st.st_mode);
      e.is_file = e.stat_ok && S_ISREG(e.st.st_mode);
      visit(e);
      // The root's entries are level 1: a depth of 1 lists them without entering a folder, and 2
      // goes one folder further. A folder that `enter` refuses has still been handed to `visit`.
      if (e.is_dir && level < depth && enter(e.path)) go(e.path, level + 1);
      // A subfolder may have used up the cap; each outer level then stops here before it advances
      // its own listing.
      if (seen >= cap) return;
    }
  };
  go(root, 1);
}

// Asks about the path itself, so a link to a folder answers false, as does a missing path.
bool is_dir_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// Newest first, stable: the order the samples are tried in.
std::vector<fs::path> newest_first(std::vector<std::pair<fs::path, int64_t>> files) {
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<fs::path> out;
  out.reserve(files.size());
  for (auto& f : files) out.push_back(std::move(f.first));
  return out;
}

std::vector<std::string> samples_of(const std::vector<fs::path>& candidates) {
  std::vector<std::string> out;
  // A file that gives no sample takes no place: if the first of five fails, the next three are
  // used. Stopping at three also saves decoding the rest.
  for (const fs::path& p : candidates) {
    if (out.size() == 3) break;
    if (auto s = sample(p)) out.push_back(std::move(*s));
  }
  return out;
}

// Counts a folder and all below it: one folder with two children gives 3.
uint64_t count_folders(const std::vector<eagle::EagleFolder>& folders) {
  uint64_t n = 0;
  for (const auto& f : folders) n += 1 + count_folders(f.children);
  return n;
}

// These texts go out as JSON, whose writer throws on bytes that are not UTF-8, while a file name
// may hold any bytes.
std::string path_text(const fs::path& p) { return util::utf8_lossy(p.native()); }

// Keeps the order in which the paths were found; the linear search suits the short lists used
// here.
void add_unique(std::vector<fs::path>& list, const fs::path& p) {
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
}

// Both parts are needed, because a file called metadata.json alone is common elsewhere. A path
// that cannot be examined answers false.
bool looks_like_eagle(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p / "metadata.json", ec) && fs::is_directory(p / "images", ec);
}

}  // namespace

nlohmann::ordered_json to_json(const FoundSource& s) {
  return {{"id", s.id},       {"kind", s.kind},   {"label", s.label},     {"detail", s.detail},     {"path", s.path},
          {"files", s.files}, {"bytes", s.bytes}, {"samples", s.samples}, {"preselect", s.preselect}};
}

nlohmann::ordered_json to_json(const SourceInfo& s) {
  return {{"kind", s.kind}, {"label", s.label}, {"files", s.files}, {"bytes", s.bytes}};
}

// The open library is added on request, so an import does not read the vault it is writing to as a
// source.
SkipList skip_list(const AppState& state, bool with_open) {
  SkipList out = library::known_vaults(state.config);
  if (with_open) out.push_back(state.root);
  return out;
}

fs::path home() {
  if (const char* scan = std::getenv("CORVANE_SCAN_HOME")) return scan;
  if (const char* h = std::getenv("HOME")) return h;
  return "/";
}

fs::path user_dir(const fs::path& home, std::string_view key, std::string_view english) {
  fs::path file;
  // With a scan home set, XDG_CONFIG_HOME is not asked: it belongs to the real session and would
  // lead the scan to that user's settings.
  if (std::getenv("CORVANE_SCAN_HOME")) {
    file = home / ".config" / "user-dirs.dirs";
  } else if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    file = fs::path(xdg) / "user-dirs.dirs";
  } else {
    file = home / ".config" / "user-dirs.dirs";
  }
  std::ifstream in(file);
  std::string line;
  const std::string prefix = fmt::format("XDG_{}_DIR=", key);
  // For DESKTOP, a line XDG_DESKTOP_DIR="$HOME/Bureau" gives {home}/Bureau. A line with an
  // unusable value is passed over and the search goes on; when no line fits, the English name is
  // used.
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix)) continue;
    std::string value = line.substr(prefix.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // "$HOME/" alone is how user-dirs.dirs switches a folder off.
    if (value.starts_with("$HOME/") && value.size() > 6) return home / value.substr(6);
    // An absolute path is taken as it stands, except "/" alone, which would turn one user folder
    // into the whole disk.
    if (value.size() > 1 && value.front() == '/') return fs::path(value);
  }
  return home / english;
}

// Paths are compared as normalised text, so "a/./b" equals "a/b", but links are not resolved.
// `walk` asks this for its root as well, so choosing a known vault or a hidden folder finds
// nothing.
bool skip_dir(const fs::path& folder, const SkipList& skip) {
  if (one_of(lower_ext(folder), kSkippedBundles)) return true;
  fs::path norm = folder.lexically_normal();
  for (const fs::path& s : skip) {
    fs::path other = s.lexically_normal();
    if (norm == other) return true;
    // "a/b/" and "a/b" name one folder.
    if (!norm.has_filename() && norm.parent_path() == other) return true;
    if (!other.has_filename() && other.parent_path() == norm) return true;
  }
  return folder_name(folder).starts_with('.');
}

Walk walk(const fs::path& folder, int depth, const SkipList& skip) {
  Walk out;
  walk_tree(
      folder, depth, kMaxWalkEntries, [&](const fs::path& dir) { return !skip_dir(dir, skip); },
      [&](const Entry& e) {
        // Folders also arrive here, as do links, which count as neither; the flag must be tested
        // before the size and time are used.
        if (!e.is_file || !importable(e.path)) return;
        // Times at or before the epoch become 0, which `since` reads as unknown.
        out.push_back({e.path, static_cast<uint64_t>(e.st.st_size),
                       e.st.st_mtim.tv_sec > 0 ? static_cast<int64_t>(e.st.st_mtim.tv_sec) : 0});
      });
  return out;
}

// Picks the oldest known time: 1583020800 gives month index 2 and year 120, so "Since March 2020".
// The month is taken in UTC. When no file has a known time the text is empty.
std::string since(const Walk& walk) {
  int64_t oldest = 0;
  for (const WalkedFile& f : walk)
    if (f.mtime > 0 && (oldest == 0 || f.mtime < oldest)) oldest = f.mtime;
  if (oldest == 0) return {};
  std::time_t t = static_cast<std::time_t>(oldest);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("Since {} {}", kMonths[static_cast<size_t>(tm.tm_mon)], tm.tm_year + 1900);
}

std::optional<std::string> sample(const fs::path& path) {
  struct stat st {};
  // Follows links, and refuses anything but a regular file before it is opened, since opening a
  // FIFO could block the scan.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string head(kSniffBytes, '\0');
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A file shorter than the buffer leaves zero bytes at its end; they are cut off so that
    // `sniff` sees the file's own bytes alone.
    head.resize(static_cast<size_t>(in.gcount()));
  }
  auto as_span = [](const std::string& s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  if (!import::sniff(as_span(head))) return std::nullopt;
  auto bytes = thumbs::read_regular_file(path);
  if (!bytes) return std::nullopt;
  thumbs::init_vips();
  // The blob borrows the bytes without copying or owning them, so `bytes` must live longer. It is
  // declared before `unref` and is therefore destroyed after it.
  VipsBlob* blob = vips_blob_new(nullptr, bytes->data(), bytes->size());
  struct Unref {
    VipsBlob* b;
    ~Unref() { vips_area_unref(VIPS_AREA(b)); }
  } unref{blob};
  try {
    // Width and height together fit the picture into a square box with its proportions kept. With
    // `fail_on`, a damaged picture throws and gives no sample instead of a partly grey one.
    vips::VImage img = vips::VImage::thumbnail_buffer(
        blob, kSampleBox, vips::VImage::option()->set("height", kSampleBox)->set("fail_on", VIPS_FAIL_ON_ERROR));
    // The order of these steps matters. Converting to sRGB first gives grey and CMYK pictures
    // three colour bands; flattening then puts transparent parts on white, since JPEG has no
    // alpha; bands still left over are cut, and the values become 8-bit for the encoder.
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    if (img.has_alpha()) img = img.flatten(vips::VImage::option()->set("background", std::vector<double>{255, 255, 255}));
    if (img.bands() > 3) img = img.extract_band(0, vips::VImage::option()->set("n", 3));
    img = img.cast(VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    size_t len = 0;
    img.write_to_buffer(".jpg", &buf, &len, vips::VImage::option()->set("Q", kSampleQuality)->set("strip", true));
    // The encoder allocated the buffer with GLib, so it is copied into a string here and released
    // with `g_free`.
    std::string jpeg(static_cast<const char*>(buf), len);
    g_free(buf);
    return "data:image/jpeg;base64," + base64::encode(jpeg);
  } catch (const vips::VError&) {
    // libvips collects its messages in a shared buffer; without clearing, this failure would show
    // up in a later error text.
    vips_error_clear();
    return std::nullopt;
  }
}

std::optional<FoundSource> folder_source(std::string id, std::string label, std::string detail, const fs::path& path,
                                         const Walk& walk, bool preselect) {
  // No files, no card: callers can pass on the result of a missing or empty folder without testing
  // it first.
  if (walk.empty()) return std::nullopt;
  FoundSource s{.id = std::move(id), .kind = "folder", .label = std::move(label), .detail = std::move(detail),
                .path = path_text(path), .preselect = preselect};
  std::vector<std::pair<fs::path, int64_t>> files;
  files.reserve(walk.size());
  for (const WalkedFile& f : walk) {
    ++s.files;
    s.bytes += f.size;
    files.emplace_back(f.path, f.mtime);
  }
  // Sorted before sampling, so the card shows the newest pictures that can be decoded.
  s.samples = samples_of(newest_first(std::move(files)));
  return s;
}

std::optional<FoundSource> eagle_source(const fs::path& library) {
  std::error_code ec;
  fs::directory_iterator it(library / "images", ec);
  if (ec) return std::nullopt;
  uint64_t files = 0, bytes = 0, looked = 0;
  std::vector<std::pair<fs::path, int64_t>> thumbs;
  // The counter moves with the iterator, so entries skipped by `continue` count towards the limit
  // as well and a folder full of other files cannot prolong the scan.
  for (; it != fs::directory_iterator() && looked < kMaxEagleEntries; it.increment(ec), ++looked) {
    if (ec) break;
    const fs::path item = it->path();
    if (item.extension() != ".info") continue;
    std::error_code ec2;
    fs::directory_iterator inner(item, ec2);
    if (ec2) continue;
    // An item folder counts as one file however many it holds: with metadata.json, a.png and
    // a_thumbnail.png, a.png is counted and the thumbnail becomes a sample candidate.
    bool counted = false;
    for (; inner != fs::directory_iterator(); inner.increment(ec2)) {
      if (ec2) break;
      const fs::path p = inner->path();
      const std::string name = p.filename().string();
      if (name == "metadata.json") continue;
      struct stat st {};
      bool ok = ::lstat(p.c_str(), &st) == 0;
      if (name.find("_thumbnail.") != std::string::npos) {
        thumbs.emplace_back(p, ok ? static_cast<int64_t>(st.st_mtim.tv_sec) : 0);
      } else if (!counted) {
        counted = true;
        ++files;
        // A file whose size cannot be read is still counted, but adds no bytes.
        bytes += ok ? static_cast<uint64_t>(st.st_size) : 0;
      }
    }
  }
  if (files == 0) return std::nullopt;
  // Stays empty when the metadata cannot be read or lists no folders; the card then uses the
  // wording without a number.
  std::optional<uint64_t> folders;
  if (auto text = util::read_file(library / "metadata.json"))
    if (auto meta = eagle::read_lib_meta(*text); meta && !meta->folders.empty()) folders = count_folders(meta->folders);
  std::string stem = library.stem().string();
  // A path ending in a separator has an empty last part, so "Art.library/" takes its name from the
  // parent path and still gives "Art".
  if (library.filename().empty()) stem = library.parent_path().stem().string();
  if (stem.empty()) stem = "Eagle";
  FoundSource s{.id = "eagle:" + path_text(library), .kind = "eagle",
                .label = fmt::format("Your Eagle library \u201c{}\u201d", util::utf8_lossy(stem)),
                .detail = folders ? fmt::format("Eagle is an image library app. Its {} folders, tags, notes and "
                                                "ratings come along",
                                                *folders)
                                  : std::string("Eagle is an image library app. Its folders, tags, notes and ratings "
                                                "come along"),
                .path = path_text(library), .files = files, .bytes = bytes, .preselect = true};
  s.samples = samples_of(newest_first(std::move(thumbs)));
  return s;
}

std::vector<fs::path> eagle_libraries(const fs::path& h) {
  std::vector<fs::path> candidates;
  if (auto text = util::read_file(h / "Library" / "Application Support" / "Eagle" / "Settings")) {
    // Parsed without exceptions: a damaged settings file is no object and adds no candidates, and
    // the folders below are searched all the same.
    nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_object())
      for (const char* key : {"libraryHistory", "libraryDirs"})
        if (auto it = j.find(key); it != j.end() && it->is_array())
          for (const auto& v : *it)
            if (v.is_string()) candidates.emplace_back(v.get<std::string>());
  }
  // Collects by the ".library" ending alone, whatever is inside; the check for a real library
  // comes once, at the end, for all candidates.
  auto look = [&](const fs::path& root, int depth) {
    walk_tree(
        root, depth, kMaxWalkEntries, [](const fs::path&) { return true; },
        [&](const Entry& e) {
          if (e.is_dir && e.path.extension() == ".library") candidates.push_back(e.path);
        });
  };
  look(user_dir(h, "PICTURES", "Pictures"), 2);
  look(user_dir(h, "DOCUMENTS", "Documents"), 2);
  look(user_dir(h, "DESKTOP", "Desktop"), 2);
  look(h, 1);
  std::vector<fs::path> out;
  for (fs::path c : candidates) {
    // The settings and the folder walks can name one library in different ways; normalising makes
    // "a/./b" and "a/b" equal for `add_unique`.
    c = c.lexically_normal();
    // "a/b/" and "a/b" are one library.
    if (!c.has_filename() && c.has_parent_path()) c = c.parent_path();
    // The settings may list libraries that were since moved or deleted, so each candidate is
    // checked on disk.
    if (looks_like_eagle(c)) add_unique(out, c);
  }
  return out;
}

fs::path screenshot_folder(const fs::path& h) {
  fs::path desktop = user_dir(h, "DESKTOP", "Desktop");
  // With a scan home set, the Screenshots folder is not looked for, so `scan` makes one card for
  // the Desktop.
  if (std::getenv("CORVANE_SCAN_HOME")) return desktop;
  fs::path shots = user_dir(h, "PICTURES", "Pictures") / "Screenshots";
  return is_dir_at(shots) ? shots : desktop;
}

std::vector<FoundSource> scan(const SkipList& skip) {
  const fs::path h = home();
  const fs::path desktop = user_dir(h, "DESKTOP", "Desktop");
  const fs::path pictures = user_dir(h, "PICTURES", "Pictures");
  const fs::path downloads = user_dir(h, "DOWNLOAD", "Downloads");
  const fs::path shots = screenshot_folder(h);
  // When both are one folder, the second card is left out below; otherwise its files would be
  // offered twice.
  const bool shots_on_desktop = shots == desktop;
  std::vector<FoundSource> out;
  auto keep = [&](std::optional<FoundSource> s) {
    if (s) out.push_back(std::move(*s));
  };

  // The depths used here for desktop, screenshots, pictures and downloads are repeated in
  // `import_sources`. They must change together, or a card would count other files than the import
  // takes.
  Walk d = walk(desktop, 1, skip);
  uint64_t named = 0;
  for (const WalkedFile& f : d) {
    std::string name = util::ascii_lower(f.path.filename().string());
    // Only ASCII letters are lowered: the prefixes with "é" are written in lower case already.
    for (std::string_view prefix : kScreenshotPrefixes)
      if (name.starts_with(prefix)) {
        ++named;
        break;
      }
  }
  // At least half of the names must look like screenshots: 3 of 6 is enough, 2 of 5 is not. An
  // empty Desktop also passes, but then `folder_source` gives no card and the label is not used.
  bool screenshots = shots_on_desktop || 2 * named >= d.size();
  keep(folder_source("desktop", screenshots ? "Screenshots on your Desktop" : "Images on your Desktop", since(d),
                     desktop, d, true));

  if (!shots_on_desktop) {
    Walk s = walk(shots, 1, skip);
    std::string name = folder_name(shots);
    keep(folder_source("screenshots",
                       fmt::format("Screenshots in \u201c{}\u201d", name.empty() ? "your screenshots folder" : name),
                       since(s), shots, s, true));
  }

  for (const fs::path& lib : eagle_libraries(h)) keep(eagle_source(lib));

  Walk p = walk(pictures, 3, skip);
  keep(folder_source("pictures", "Images in Pictures", "Outside the Photos library", pictures, p, false));
  Walk dl = walk(downloads, 2, skip);
  keep(folder_source("downloads", "Images in Downloads", "Mostly saved from the web", downloads, dl, false));
  return out;
}

std::expected<FoundSource, std::string> inspect(const fs::path& path, const SkipList& skip) {
  // Tested before the plain walk, which would count an item's pictures as loose files. A library
  // without items has its own message and is not tried as a folder.
  if (looks_like_eagle(path)) {
    if (auto card = eagle_source(path)) return *card;
    return std::unexpected(std::string(kEagleEmpty));
  }
  // `import_sources` uses the same depth of 12 for ids it does not know by name, which includes
  // the "folder:" id given below.
  Walk w = walk(path, 12, skip);
  uint64_t raw = 0;
  // The walk holds importable files alone, so this counts the RAW files that would really be
  // taken.
  for (const WalkedFile& f : w)
    if (one_of(lower_ext(f.path), kRawExts)) ++raw;
  std::string oldest = since(w);
  std::string detail = raw > 0 ? fmt::format("{} RAW files \u00b7 {}", raw, oldest) : oldest;
  std::string name = folder_name(path);
  auto card = folder_source("folder:" + path_text(path), fmt::format("\u201c{}\u201d", name.empty() ? "Folder" : name),
                            std::move(detail), path, w, true);
  if (!card) return std::unexpected(std::string(kNothingFound));
  return *card;
}

std::expected<SourceInfo, std::string> inspect_source(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::unexpected(std::string(kFolderGone));
  // One sign is enough here, unlike in `looks_like_eagle`: a lone metadata.json or the ".library"
  // ending also names the folder an Eagle library.
  const bool eagle = fs::exists(path / "metadata.json", ec) || path.extension() == ".library" || looks_like_eagle(path);
  std::optional<std::string> lrcat;
  // Looks at the top level alone and takes the first catalog in listing order, which the file
  // system decides.
  for (fs::directory_iterator it(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".lrcat") {
      lrcat = it->path().filename().string();
      break;
    }
  SourceInfo info;
  // No limit on depth or entries, and hidden folders are included, so the time taken grows with
  // the folder. It still ends when links form a circle, because the walk does not follow them.
  walk_tree(
      path, std::numeric_limits<int>::max(), std::numeric_limits<uint64_t>::max(), [](const fs::path&) { return true; },
      [&](const Entry& e) {
        if (!e.is_file) return;
        std::string ext = lower_ext(e.path);
        if (!one_of(ext, kInspectExts) && !video::is_video_ext(ext)) return;
        ++info.files;
        info.bytes += static_cast<uint64_t>(e.st.st_size);
      });
  // The order settles folders that fit several kinds: Eagle comes before Lightroom, and both
  // before a plain folder. A catalog without pictures is therefore still reported as Lightroom,
  // with 0 files.
  if (eagle) {
    info.kind = "eagle";
    info.label = "Eagle library";
  } else if (lrcat) {
    info.kind = "lightroom";
    info.label = fmt::format("Lightroom catalog ({})", util::utf8_lossy(*lrcat));
  } else if (info.files > 0) {
    info.kind = "folder";
    info.label = "Folder of images";
  } else {
    info.kind = "empty";
    info.label = "No importable file found here";
  }
  return info;
}

std::expected<int64_t, std::string> import_sources(App& app, AppState& state, const std::vector<SourcePick>& sources) {
  const SkipList skip = skip_list(state, true);
  int64_t total = 0;
  for (const SourcePick& s : sources) {
    // The prefix is the one `eagle_source` puts into its ids. Such a source goes whole to the
    // Eagle import, which gets the library path instead of a list of files.
    if (s.id.starts_with("eagle:")) {
      auto n = eagle::import_eagle_library(app, state, s.path);
      // The first failure ends the run: later sources are not tried, and the caller gets the error
      // instead of the count reached so far.
      if (!n) return std::unexpected(n.error());
      total += static_cast<int64_t>(*n);
      continue;
    }
    int depth = s.id == "desktop" || s.id == "screenshots" ? 1 : s.id == "pictures" ? 3 : s.id == "downloads" ? 2 : 12;
    // The folder is walked again instead of relying on the card, so files added or removed since
    // the scan are taken into account.
    Walk w = walk(s.path, depth, skip);
    std::vector<fs::path> paths;
    paths.reserve(w.size());
    for (WalkedFile& f : w) paths.push_back(std::move(f.path));
    auto n = import::import_file_list(app, state, paths);
    if (!n) return std::unexpected(n.error());
    total += *n;
  }
  return total;
}

}  // namespace onboarding
