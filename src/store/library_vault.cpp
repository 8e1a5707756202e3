// Vault-wide operations: the comparison that guards a vault move, the writers'
// gate, the creation-date back-fill and the older-layout migration; see vault.hpp.
// The tree copy itself lives in library.cpp beside the other file copies.
#include "store/library_vault.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "store/library.hpp"
#include "base/logger.hpp"
#include "base/paths.hpp"
#include "store/library_settings.hpp"
#include "base/text_limits.hpp"
#include "base/util.hpp"

namespace library {

namespace {

// 1 << 20 bytes is 1 MiB; same_bytes holds two buffers of this size while it compares a pair of
// files.
constexpr size_t kCompareChunk = 1 << 20;

// A path as an error text shows it: paths come from the page too, and a long
// one is quoted only in part.
std::string shown(const fs::path& p) { return text_limits::quote(p.native()); }

// The names are raw bytes in a sorted set, so compare walks them in a fixed order and reports the
// same first difference on each run.
std::expected<std::set<std::string>, std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.insert(it->path().filename().native());
  // Tested after the loop because an error, whether from opening or from advancing, also ends it;
  // a partial listing must not pass for a complete one.
  if (ec) return std::unexpected("Could not list " + shown(dir) + ": " + ec.message());
  return names;
}

// Reads up to `n` bytes, fewer only at the end of the file.
ssize_t read_full(int fd, char* buf, size_t n) {
  // A single read may return fewer bytes than asked before the end of the file. Filling the buffer
  // keeps the chunks of two files aligned, so that same_bytes can take unequal counts as unequal
  // lengths. A call interrupted by a signal is retried.
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

std::expected<bool, std::string> same_bytes(const fs::path& a, const fs::path& b) {
  int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  if (fa < 0) return std::unexpected("Could not read " + shown(a) + ": " + std::strerror(errno));
  // The source may be a link to a file, whose content is then compared, but the copy has to be a
  // file itself, so a link in its last component is refused.
  int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fb < 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fa);
    return std::unexpected("Could not read " + shown(b) + ": " + std::strerror(err));
  }
  std::vector<char> ba(kCompareChunk), bb(kCompareChunk);
  std::expected<bool, std::string> result = true;
  for (;;) {
    ssize_t ra = read_full(fa, ba.data(), ba.size());
    ssize_t rb = read_full(fb, bb.data(), bb.size());
    if (ra < 0 || rb < 0) {
      result = std::unexpected("Could not read " + shown(ra < 0 ? a : b) + ": " + std::strerror(errno));
      break;
    }
    // The counts are compared before memcmp, so only bytes that both reads filled are looked at.
    // Two equal files of 1.5 MiB give 1048576, then 524288, then 0 on both sides, and the 0 ends
    // the loop below.
    if (ra != rb || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(ra)) != 0) {
      result = false;
      break;
    }
    if (ra == 0) break;
  }
  ::close(fa);
  ::close(fb);
  return result;
}

std::string differs(const fs::path& copy, std::string_view how) {
  return fmt::format("The copy differs from the vault at {}: {}", shown(copy), how);
}

// Walks both trees and stops at the first difference. Extra names in the copy are caught from the
// listings; names missing from it show up in the loop below, when their status is read.
std::expected<void, std::string> compare(const fs::path& source, const fs::path& copy) {
  auto ours = names_in(source);
  if (!ours) return std::unexpected(ours.error());
  auto theirs = names_in(copy);
  if (!theirs) return std::unexpected(theirs.error());
  for (const auto& name : *theirs)
    if (!ours->contains(name)) return std::unexpected(differs(copy / name, "it is not in the vault"));

  for (const auto& name : *ours) {
    const fs::path from = source / name;
    const fs::path to = copy / name;
    std::error_code ec;
    // The links themselves are examined, not their targets; otherwise a link to a folder would
    // look like a folder and the walk would go through it.
    fs::file_status own = fs::symlink_status(from, ec);
    if (ec) return std::unexpected("Could not read " + shown(from) + ": " + ec.message());
    fs::file_status copied = fs::symlink_status(to, ec);
    if (ec || !fs::exists(copied)) return std::unexpected(differs(to, "it is missing"));

    if (fs::is_directory(own)) {
      if (!fs::is_directory(copied)) return std::unexpected(differs(to, "it is not a folder"));
      if (auto r = compare(from, to); !r) return r;
      continue;
    }
    // A link to a folder is matched by its text and not entered, which also keeps the walk out of
    // link cycles. A link to a file falls through to the checks below, where the copy must be a
    // regular file with the target's content.
    if (fs::is_symlink(own) && fs::is_directory(fs::status(from, ec))) {
      std::error_code a, b;
      if (!fs::is_symlink(copied) || fs::read_symlink(from, a) != fs::read_symlink(to, b) || a || b)
        return std::unexpected(differs(to, "it is not the same link"));
      continue;
    }
    if (!fs::is_regular_file(copied)) return std::unexpected(differs(to, "it is not a file"));
    std::error_code sa, sb;
    // Lengths come first because they are cheap: files of different length are told apart without
    // reading their content.
    auto size_a = fs::file_size(from, sa);
    auto size_b = fs::file_size(to, sb);
    if (sa) return std::unexpected("Could not read " + shown(from) + ": " + sa.message());
    if (sb || size_a != size_b) return std::unexpected(differs(to, "its length differs"));
    auto same = same_bytes(from, to);
    if (!same) return std::unexpected(same.error());
    if (!*same) return std::unexpected(differs(to, "its content differs"));
  }
  return {};
}

// The first two characters of a digest, or "00" for a shorter one.
std::string shard_of(std::string_view digest) {
  // Counts UTF-8 characters, not bytes: continuation bytes (10xxxxxx) stay with their lead byte,
  // so a character is never cut in half. "ab12" gives "ab", and "a" gives "00".
  size_t chars = 0, i = 0;
  while (i < digest.size() && chars < 2) {
    ++i;
    while (i < digest.size() && (static_cast<unsigned char>(digest[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return chars == 2 ? std::string(digest.substr(0, i)) : std::string("00");
}

// The extension of a file name as the older layout understood it: after the
// last dot, not for a name that only starts with one. Empty when there is none.
std::string extension_of(const fs::path& p) {
  std::string name = p.filename().native();
  if (name.empty() || name == "..") return {};
  // "photo.tar.gz" gives "gz", while ".hidden" and "name." both give an empty extension.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// One item as the older catalog holds it: path names the user's own file, and migrate replaces it
// in the catalog with the place inside the vault.
struct OlderRow {
  int64_t id = 0;
  std::string hash;
  std::string path;
  std::optional<std::string> format;
};

std::expected<std::vector<OlderRow>, std::string> read_rows(sql::Connection& conn) {
  auto st = conn.prepare("SELECT id, hash, path, format FROM assets");
  if (!st) return std::unexpected(st.error());
  // All rows are collected before returning, so the SELECT is finished by the time migrate starts
  // updating the same table.
  std::vector<OlderRow> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // A digest or path the catalog cannot give as text makes every later step
    // meaningless for that row; stop before anything has been changed.
    for (int col : {0, 1, 2}) {
      if (st->column_is_null(col)) {
        static constexpr const char* kNames[] = {"id", "hash", "path"};
        return std::unexpected(fmt::format("Invalid column type Null at index: {}, name: {}", col, kNames[col]));
      }
    }
    rows.push_back(OlderRow{st->column_int64(0), st->column_text(1), st->column_text(2), st->column_opt_text(3)});
  }
  return rows;
}

// Best effort: a missing or unreadable folder simply copies nothing. Each file has its own error
// code, so one that cannot be copied does not end the loop.
void copy_thumbnails(const fs::path& older_thumbs, const fs::path& thumbs) {
  std::error_code ec;
  fs::directory_iterator it(older_thumbs, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code fec;
    if (!fs::is_regular_file(it->path(), fec)) continue;
    fs::copy_file(it->path(), thumbs / it->path().filename(), fs::copy_options::overwrite_existing, fec);
  }
}

}  // namespace

std::expected<void, std::string> same_tree(const fs::path& source, const fs::path& copy) {
  return compare(source, copy);
}

std::shared_mutex& vault_writers() {
  // Created on the first call, with initialization that C++ makes thread-safe, and shared by all
  // callers in the process.
  static std::shared_mutex gate;
  return gate;
}

void backfill_dates(db::Db& db, const fs::path& vault) {
  auto conn = db.lock();
  std::vector<std::pair<int64_t, std::string>> rows;
  {
    // The rows are gathered in a block of their own so that this statement is gone before the
    // updates change the column it filters on.
    auto st = conn->prepare("SELECT id, path FROM assets WHERE created_at IS NULL");
    if (!st) return;
    for (;;) {
      auto more = st->step();
      // A failed step is treated like the end of the rows; those already gathered are still filled
      // in.
      if (!more || !*more) break;
      if (st->column_is_null(0) || st->column_is_null(1)) continue;
      rows.emplace_back(st->column_int64(0), st->column_text(1));
    }
  }
  if (rows.empty()) return;
  // One prepared statement serves all rows. ?1 is used twice, and COALESCE lets a date that is
  // already present win over the file's time.
  auto update = conn->prepare(
      "UPDATE assets SET created_at = COALESCE(created_at, ?1), file_created_at = COALESCE(file_created_at, ?1) "
      "WHERE id = ?2");
  if (!update) return;
  for (const auto& [id, path] : rows) {
    auto secs = ctime_secs(path.empty() ? vault : vault / path);
    if (!secs) continue;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
    // comes before bind_all.
    update->reset();
    update->bind_all(*secs, id);
    (void)update->run();
  }
}

std::expected<std::string, std::string> migrate(const fs::path& older_catalog, const fs::path& older_thumbs,
                                                const fs::path& vault) {
  if (auto r = ensure_dirs(vault); !r) return std::unexpected(r.error());

  const fs::path catalog = vault / "catalog.db";
  {
    std::error_code ec;
    // Overwriting makes a repeated migration start again from the older catalog rather than from a
    // half-updated copy.
    fs::copy_file(older_catalog, catalog, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected("Could not copy " + shown(older_catalog) + ": " + ec.message());
  }
  auto conn = db::open(catalog);
  if (!conn) return std::unexpected(conn.error());
  auto rows = read_rows(*conn);
  if (!rows) return std::unexpected(rows.error());

  uint64_t copied = 0, missing = 0;
  auto update = conn->prepare("UPDATE assets SET path = ?1 WHERE id = ?2");
  for (const OlderRow& row : *rows) {
    std::string ext;
    // A recorded format is used as it stands; otherwise the file's own extension is lowercased,
    // and "bin" is the last resort. With hash "ab12", no format and the path "/pics/Cat.JPG", the
    // stored path becomes "originals/ab/ab12.jpg".
    if (row.format && !row.format->empty()) {
      ext = *row.format;
    } else if (std::string own = extension_of(row.path); !own.empty() && util::valid_utf8(own)) {
      ext = util::ascii_lower(own);
    } else {
      ext = "bin";
    }
    const std::string stored = fmt::format("originals/{}/{}.{}", shard_of(row.hash), row.hash, ext);

    std::error_code ec;
    // An error while looking counts as missing too. A file that exists but fails to copy is only
    // logged, so copied and missing together can be less than the number of rows.
    if (!fs::exists(fs::path(row.path), ec)) {
      ++missing;
    } else if (auto r = copy_in(vault, row.hash, ext, row.path); r) {
      ++copied;
    } else {
      logger::warn("Corvane", "migration: {}", r.error());
    }
    // The path is rewritten even when the file was missing or its copy failed, so the entry names
    // its place in the vault and no longer the user's file. If the statement could not be
    // prepared, the files are still copied.
    if (update) {
      update->reset();
      update->bind_all(stored, row.id);
      (void)update->run();
    }
  }
  update = std::unexpected(std::string());  // the statement goes before its connection

  copy_thumbnails(older_thumbs, vault / "thumbs");
  conn->close();

  std::string summary = fmt::format("Library created at:\n{}\n\n{} image(s) copied.", util::utf8_lossy(vault.native()), copied);
  if (missing != 0)
    summary += fmt::format(
        "\n{} original(s) not found (moved/deleted file): the entry and thumbnail are kept, but full view will be "
        "unavailable.",
        missing);
  return summary;
}

std::expected<std::optional<std::string>, std::string> migrate_if_due(const fs::path& config,
                                                                      const fs::path& default_vault) {
  auto data = paths::data_dir();
  if (!data) return std::unexpected(data.error());
  const fs::path older_catalog = *data / "catalog.db";
  std::error_code ec;
  // An existing vault at the default place rules the migration out, so its catalog.db is not
  // overwritten by the older one.
  if (!fs::exists(older_catalog, ec) || is_vault(default_vault)) return std::optional<std::string>();
  auto cache = paths::cache_dir();
  if (!cache) return std::unexpected(cache.error());

  std::string notice;
  if (auto summary = migrate(older_catalog, *cache / "thumbs", default_vault)) {
    notice = std::move(*summary);
  } else {
    logger::error("Corvane", "migration failed: {}", summary.error());
    notice = "Migration partielle : " + summary.error();
  }
  // migrate makes these folders too, but it may have failed while doing so; they must exist before
  // the path is recorded as the vault in use.
  if (auto r = ensure_dirs(default_vault); !r) return std::unexpected(r.error());
  if (auto r = write_library_path(config, default_vault); !r) return std::unexpected(r.error());
  return std::optional<std::string>(std::move(notice));
}

}  // namespace library
