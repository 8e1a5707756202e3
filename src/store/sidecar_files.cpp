// Where metadata files and taste notes live, and how they reach the disk:
// write-if-changed through a ".corvane.tmp" name, file times, deletions.
// Which catalog values go into a file is sidecar_writer.cpp.
#include <sys/stat.h>

#include "store/sidecar.hpp"
#include "base/util.hpp"

namespace sidecar {

namespace {

// A collection uid becomes a file name; one that could name another place (the
// agent server passes uids it was sent) is refused.
bool plain_uid(std::string_view uid) {
  return !uid.empty() && uid != "." && uid != ".." && uid.find('/') == std::string_view::npos &&
         uid.find('\0') == std::string_view::npos;
}

}  // namespace

fs::path item_path(const fs::path& vault, std::string_view path, std::string_view hash) {
  if (!path.empty()) {
    fs::path p = vault / fs::path(path);
    p += ".corvane";
    return p;
  }
  std::string hh = hash.size() >= 2 ? std::string(hash.substr(0, 2)) : "00";
  return vault / "meta" / hh / (std::string(hash) + ".corvane");
}

fs::path collection_path(const fs::path& vault, std::string_view uid) {
  return vault / "collections" / (std::string(uid) + ".toml");
}

fs::path taste_path(const fs::path& vault, std::string_view uid) {
  return vault / "collections" / (std::string(uid) + ".taste.md");
}

std::expected<std::optional<size_t>, std::string> stage_atomic(util::FileBatch& batch, const fs::path& path,
                                                               std::string_view bytes) {
  // Equal bytes leave the file alone: its modification time is how the scan
  // and sync tell a changed file from an unchanged one.
  if (auto current = util::read_file(path); current && *current == bytes) return std::nullopt;
  if (fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected("Could not create " + parent.string() + ": " + ec.message());
  }
  // These files are the only durable record of the library: the bytes are
  // flushed to disk before the rename, so a power cut never leaves an empty file.
  fs::path tmp = path;
  tmp.replace_extension("corvane.tmp");
  auto index = batch.stage(path, bytes, {.durable = true, .tmp_path = tmp});
  if (!index) return std::unexpected(index.error());
  return *index;
}

std::expected<bool, std::string> write_atomic(const fs::path& path, std::string_view bytes) {
  util::FileBatch batch;
  auto staged = stage_atomic(batch, path, bytes);
  if (!staged) return std::unexpected(staged.error());
  if (!*staged) return false;
  if (auto r = std::move(batch.commit()[**staged]); !r) return std::unexpected(r.error());
  return true;
}

std::optional<int64_t> mtime_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

void remove_for(const fs::path& vault, std::string_view path, std::string_view hash) {
  std::error_code ec;
  fs::remove(item_path(vault, path, hash), ec);
}

void remove_collection(const fs::path& vault, std::string_view uid) {
  if (!plain_uid(uid)) return;
  std::error_code ec;
  fs::remove(collection_path(vault, uid), ec);
}

std::optional<std::string> read_taste(const fs::path& vault, std::string_view uid) {
  if (!plain_uid(uid)) return std::nullopt;
  auto text = util::read_file(taste_path(vault, uid));
  if (!text || !util::valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::expected<void, std::string> write_taste(const fs::path& vault, std::string_view uid,
                                             const std::optional<std::string>& text) {
  if (!plain_uid(uid)) return std::unexpected("Invalid collection id.");
  fs::path path = taste_path(vault, uid);
  if (!text) {
    std::error_code ec;
    fs::remove(path, ec);
    return {};
  }
  if (auto r = write_atomic(path, *text); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace sidecar
