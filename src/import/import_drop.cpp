// Bytes the page hands over instead of paths: dropped files (whole, or in
// Base64 slices gathered in a transfer file), pasted pictures, and the path set
// aside for import at the next start. The importers themselves live in
// import.cpp and import_batch.cpp.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/staged_file.hpp"
#include "import/import.hpp"
#include "store/library.hpp"
#include "base/logger.hpp"
#include "store/library_settings.hpp"
#include "store/sqlite.hpp"
#include "base/text_limits.hpp"
#include "base/util.hpp"
#include "media/vector.hpp"
#include "media/video.hpp"

namespace import {

namespace {

constexpr std::string_view kTarget = "Corvane::import";
constexpr std::string_view kDropPrefix = "corvane_drop_";
constexpr size_t kMaxTokenBytes = 80;
constexpr size_t kMaxExtBytes = 16;
// A transfer file of an earlier run that has not been written for this long
// belongs to a process that is gone (or to a drop nobody will finish).
constexpr auto kStaleAfter = std::chrono::hours(1);

}  // namespace

std::expected<fs::path, std::string> drop_tmp(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes || token.find('/') != std::string_view::npos ||
      token.find('\0') != std::string_view::npos)
    return std::unexpected("invalid transfer");
  return util::private_temp_dir() / (std::string(kDropPrefix) + std::string(token));
}

std::string dropped_ext(std::string_view name) {
  auto dot = name.rfind('.');
  std::string ext = util::ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  if (ext.empty() || ext.size() > kMaxExtBytes) return {};
  for (char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
  return ext;
}

void sweep_transfers(const fs::path& own) {
  const fs::path base = own.parent_path();
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    // Only folders made like ours ("corvane-" and six characters, 0700, ours).
    const fs::path dir = it->path();
    const std::string name = dir.filename().string();
    if (dir == own || name.size() != 14 || !name.starts_with("corvane-")) continue;
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 0777) != 0700)
      continue;
    std::error_code dec;
    for (fs::directory_iterator f(dir, dec), fend; !dec && f != fend; f.increment(dec)) {
      if (!f->path().filename().string().starts_with(kDropPrefix)) continue;
      std::error_code sec;
      if (!f->is_regular_file(sec) || f->is_symlink(sec)) continue;
      const auto written = f->last_write_time(sec);
      if (sec || now - written < kStaleAfter) continue;
      if (::unlink(f->path().c_str()) == 0)
        logger::info(kTarget, "removed a stale transfer file {}", f->path().string());
    }
  }
}

}  // namespace import

namespace importcmd {

namespace fs = std::filesystem;

namespace {
std::string sys_text(int err) { return std::strerror(err); }
}  // namespace

std::expected<void, std::string> drop_begin(std::string token, std::string) {
  auto path = import::drop_tmp(token);
  if (!path) return std::unexpected(path.error());
  return staged_file::start(*path);
}

std::expected<void, std::string> drop_append(std::string token, std::string data) {
  auto path = import::drop_tmp(token);
  if (!path) return std::unexpected(path.error());
  auto bytes = base64::decode(util::trim_space(data));
  if (!bytes) return std::unexpected(bytes.error());
  return staged_file::append(*path, *bytes);
}

std::expected<Ingested, std::string> drop_commit(App& app, AppState& state, std::string token, std::string name,
                                                 std::optional<int64_t> folder_id) {
  auto path = import::drop_tmp(token);
  if (!path) return std::unexpected(path.error());
  const std::string ext = import::dropped_ext(name);
  fs::path moved = *path;
  if (!ext.empty()) {
    moved += "." + ext;
    // Another transfer's file may carry that name (its token ending in
    // ".png"): it is not replaced.
    if (::renameat2(AT_FDCWD, path->c_str(), AT_FDCWD, moved.c_str(), RENAME_NOREPLACE) != 0)
      return std::unexpected(sys_text(errno));
  } else {
    struct stat st{};
    if (::lstat(path->c_str(), &st) != 0) return std::unexpected(sys_text(errno));
  }
  // The item takes the dropped name (when it is new or back from the trash) and
  // joins the collection before its metadata file is written.
  import::Progress progress(app, 1);
  import::Origin origin;
  origin.name = name;
  origin.folder_id = folder_id;
  origin.progress = &progress;
  auto got = import::ingest_file_as(state.db, state.root, app, moved, ext, std::move(origin));
  ::unlink(moved.c_str());
  return got;
}

std::expected<Ingested, std::string> import_dropped_file(App& app, AppState& state, std::string name,
                                                         std::string data) {
  auto bytes = base64::decode(util::trim_space(data));
  if (!bytes) return std::unexpected(bytes.error());
  const std::string ext = import::dropped_ext(name);
  const auto view = std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  // A dropped file, not pasted bytes: no "paste-stage". The item keeps the name
  // its importer gives it and joins no collection.
  import::Progress progress(app, 1);
  import::Origin origin;
  origin.from_file = true;
  origin.progress = &progress;
  if (vector::needs_native_decode(ext))
    return import::ingest_vector(state.db, state.root, app, view, name, ext, origin);
  if (ext == "ttf" || ext == "otf" || ext == "ttc" || ext == "otc")
    return import::ingest_font(state.db, state.root, app, view, ext);
  if (video::is_video_ext(ext)) return std::unexpected("Videos can't be dropped yet. Use File → Import…");
  return import::ingest(state.db, state.root, app, view, origin);
}

std::expected<Ingested, std::string> import_clipboard_image(App& app, AppState& state, std::string data,
                                                            std::optional<std::string> source) {
  if (source)
    if (auto r = text_limits::check_free_text(*source, "An address"); !r) return std::unexpected(r.error());
  auto bytes = base64::decode(util::trim_space(data));
  if (!bytes) return std::unexpected(bytes.error());
  import::Progress progress(app, 1);
  import::Origin origin;
  origin.source = std::move(source);
  origin.progress = &progress;
  return import::ingest(state.db, state.root, app,
                        std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()), origin);
}

std::optional<std::string> take_pending_import(AppState& state) {
  const auto settings = library::read_settings(state.config);
  auto it = settings.find("pending_import");
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  // Taken and cleared under the file's lock, so two callers never both get it.
  std::optional<std::string> taken;
  (void)library::update_settings(state.config, [&](nlohmann::json& s) {
    auto found = s.find("pending_import");
    if (found == s.end() || !found->is_string()) return;
    taken = found->get<std::string>();
    s.erase("pending_import");
  });
  return taken;
}

}  // namespace importcmd
