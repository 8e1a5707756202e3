// The vault folder and its stored originals; see library.hpp for the contracts.
#include "store/library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "store/library_settings.hpp"
#include "base/text_limits.hpp"
#include "base/util.hpp"
#include "store/library_vault.hpp"

namespace library {

namespace {

constexpr const char* kVaultJson = "vault.json";
constexpr const char* kCatalog = "catalog.db";
// An extension from outside (a dropped name, an address, a pack) may hold
// anything; only short plain ones become part of a stored file's name.
constexpr size_t kMaxExtension = 16;
constexpr size_t kCopyChunk = 1 << 20;

// Test hook: bytes a stored-file write may put down before failing; SIZE_MAX = off.
std::atomic<size_t> g_fail_after{SIZE_MAX};

std::string sys_error(int err) { return std::strerror(err); }
// A path as an error text shows it: paths come from the page too, and a long
// one is quoted only in part.
std::string shown(const fs::path& p) { return text_limits::quote(p.native()); }

// Outside text quoted in an error: made valid UTF-8 and cut short.
std::string quoted(std::string_view s) {
  constexpr size_t kMax = 40;
  std::string out = util::utf8_lossy(s.substr(0, kMax));
  if (s.size() > kMax) out += "…";
  return out;
}

bool is_lower_hex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_plain_extension(std::string_view s) {
  if (s.empty() || s.size() > kMaxExtension) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// A vault_id from vault.json becomes a folder name under caches/: it must be one
// plain path component. Ours are 32 hex digits; older or foreign ones may differ.
bool is_plain_component(std::string_view s) {
  if (s.empty() || s.size() > 128 || s == "." || s == "..") return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return true;
}

// Folders are made with 0777 less the umask, like every folder the vault's
// writers make, so the vault stays as shareable as the user set it up.
std::expected<void, std::string> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("Could not create " + shown(dir) + ": " + ec.message());
  return {};
}

bool write_all(int fd, const uint8_t* p, size_t n, size_t& written, int& err) {
  while (n > 0) {
    size_t chunk = n;
    const size_t limit = g_fail_after.load(std::memory_order_relaxed);
    if (limit != SIZE_MAX && written + chunk > limit) {
      chunk = limit > written ? limit - written : 0;
      if (chunk == 0) {
        err = ENOSPC;
        return false;
      }
    }
    ssize_t w = ::write(fd, p, chunk);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
    written += static_cast<size_t>(w);
  }
  return true;
}

void sync_dir(const fs::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

enum class Replace { Never, Always };

// Where the content of a new file comes from.
struct Content {
  std::span<const uint8_t> bytes;  // used when fd < 0, and as the fallback of `same_as`
  int fd = -1;                     // read to the end when set
  // When set, `fd` holds `bytes` as they were read, and it was in state `*same_as`
  // then: the kernel copies the file (copy_file_range, a shared extent where the
  // file system offers one) and, should the file have changed meanwhile, or the
  // kernel refuse the copy, the temporary is written again from `bytes`.
  const struct stat* same_as = nullptr;
};

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec && a.st_ino == b.st_ino &&
         a.st_dev == b.st_dev;
}

// Copies all of `from` (as `want` bytes) into the empty `to` in the kernel.
// False when the kernel cannot, the size differs, or writes are made to fail
// for the tests (the caller then writes the bytes itself).
bool copy_range_all(int from, int to, size_t want) {
  if (g_fail_after.load(std::memory_order_relaxed) != SIZE_MAX) return false;
  loff_t in = 0;
  size_t done = 0;
  while (done < want) {
    ssize_t n = ::copy_file_range(from, &in, to, nullptr, want - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Puts `content` at `target` through a hidden temporary file beside it: written,
// flushed to disk, then renamed into place. With Replace::Never an existing
// target is kept (also one that appears while we write) and the temporary is
// dropped. The file gets `mode` less the umask, or exactly `mode` when
// `exact_mode` is set (a copy keeps its source's bits). On any failure nothing is
// left at the target nor beside it.
std::expected<void, std::string> land_file(const fs::path& target, const Content& content, mode_t mode,
                                           bool exact_mode, Replace replace) {
  const fs::path dir = target.parent_path();
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = dir / ("." + target.filename().string() + "." +
                 util::random_string(8, "abcdefghijklmnopqrstuvwxyz0123456789") + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected("Could not write " + shown(target) + ": " + sys_error(errno));

  size_t written = 0;
  int err = 0;
  bool ok = true;
  if (content.same_as) {
    struct stat now {};
    const bool copied = copy_range_all(content.fd, fd, content.bytes.size()) && ::fstat(content.fd, &now) == 0 &&
                        same_file_state(now, *content.same_as);
    if (!copied) {
      // Start again from what was read: the copy must hold the bytes its digest names.
      if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        err = errno;
        ok = false;
      } else {
        ok = write_all(fd, content.bytes.data(), content.bytes.size(), written, err);
      }
    }
  } else if (content.fd >= 0) {
    std::vector<uint8_t> buf(kCopyChunk);
    for (;;) {
      ssize_t r = ::read(content.fd, buf.data(), buf.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        err = errno;
        ok = false;
        break;
      }
      if (r == 0) break;
      if (!write_all(fd, buf.data(), static_cast<size_t>(r), written, err)) {
        ok = false;
        break;
      }
    }
  } else {
    ok = write_all(fd, content.bytes.data(), content.bytes.size(), written, err);
  }
  if (ok && exact_mode && ::fchmod(fd, mode) != 0) {
    ok = false;
    err = errno;
  }
  // Flushed before the rename: later imports trust any file at the stored path.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected("Could not write " + shown(target) + ": " + sys_error(err));
  }

  int rc;
  if (replace == Replace::Always) {
    rc = ::rename(tmp.c_str(), target.c_str());
  } else {
    rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the no-replace rename: a hard link is just as
      // exclusive.
      rc = ::link(tmp.c_str(), target.c_str());
      if (rc == 0 || errno == EEXIST) ::unlink(tmp.c_str());
    }
  }
  if (rc != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    if (replace == Replace::Never && err == EEXIST) return {};  // stored meanwhile by someone else
    return std::unexpected("Could not write " + shown(target) + ": " + sys_error(err));
  }
  sync_dir(dir);
  return {};
}

// Copies the file at `from` (following a link) to `to` through land_file, with
// the source's permission bits.
std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to, Replace replace) {
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected("Could not copy " + shown(from) + ": " + sys_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    return std::unexpected("Could not copy " + shown(from) + ": " +
                           (err == EINVAL ? std::string("not a regular file") : sys_error(err)));
  }
  auto r = land_file(to, Content{.fd = fd}, st.st_mode & 0777, true, replace);
  ::close(fd);
  if (!r) return std::unexpected("Could not copy " + shown(from) + ": " + r.error());
  return {};
}

struct StoredPath {
  std::string relative;
  fs::path full;
};

std::expected<StoredPath, std::string> stored_path(const fs::path& vault, std::string_view digest,
                                                   std::string_view ext) {
  if (!is_lower_hex(digest)) return std::unexpected(fmt::format("Not a content digest: \"{}\"", quoted(digest)));
  if (!is_plain_extension(ext)) return std::unexpected(fmt::format("Not a file extension: \"{}\"", quoted(ext)));
  std::string hh = digest.size() >= 2 ? std::string(digest.substr(0, 2)) : "00";
  std::string relative = fmt::format("originals/{}/{}.{}", hh, digest, ext);
  return StoredPath{relative, vault / relative};
}

bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

fs::path vault_json(const fs::path& vault) { return vault / kVaultJson; }

std::expected<void, std::string> write_vault_json_locked(const fs::path& vault, const Json& value) {
  // settings.json and vault.json share one file form.
  return util::write_file_atomic(vault_json(vault), settings_bytes(value), {.durable = true, .mode = 0644});
}

std::optional<std::string> id_of(const Json& v) {
  auto it = v.find("vault_id");
  if (it == v.end() || !it->is_string()) return std::nullopt;
  std::string id = it->get<std::string>();
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<std::string> trimmed_text(const Json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  std::string t(util::trim_space(it->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

std::vector<std::string> text_elements(const Json& v, const char* key) {
  std::vector<std::string> out;
  auto it = v.find(key);
  if (it == v.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::expected<void, std::string> copy_tree(const fs::path& source, const fs::path& target) {
  if (auto r = make_dirs(target); !r) return r;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected("Could not list " + shown(source) + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    fs::file_status own = it->symlink_status(ec);
    if (ec) return std::unexpected("Could not read " + shown(from) + ": " + ec.message());
    if (fs::is_directory(own)) {
      if (auto r = copy_tree(from, to); !r) return r;
      continue;
    }
    if (fs::is_symlink(own)) {
      // A link to a folder is not followed: a pack with a loop must not copy
      // for ever, nor a link pull in the folder it points at.
      std::error_code lec;
      if (fs::is_directory(fs::status(from, lec))) continue;
    }
    std::error_code tec;
    if (fs::exists(fs::symlink_status(to, tec))) continue;
    if (auto r = copy_file(from, to, Replace::Never); !r) return r;
  }
  if (ec) return std::unexpected("Could not list " + shown(source) + ": " + ec.message());
  return {};
}

// A vault move copies every entry; unlike the demo merge nothing is skipped, and
// links to folders travel as links so that nothing outside the tree comes along.
std::expected<void, std::string> copy_dir_tree(const fs::path& source, const fs::path& target) {
  if (auto r = make_dirs(target); !r) return r;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected("Could not list " + shown(source) + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    fs::file_status own = it->symlink_status(ec);
    if (ec) return std::unexpected("Could not read " + shown(from) + ": " + ec.message());
    if (fs::is_directory(own)) {
      if (auto r = copy_dir_tree(from, to); !r) return r;
      continue;
    }
    if (fs::is_symlink(own)) {
      std::error_code lec;
      if (fs::is_directory(fs::status(from, lec))) {
        fs::path link = fs::read_symlink(from, lec);
        if (!lec) fs::create_directory_symlink(link, to, lec);
        if (lec) return std::unexpected("Could not copy " + shown(from) + ": " + lec.message());
        continue;
      }
    }
    if (auto r = copy_file(from, to, Replace::Always); !r) return r;
  }
  if (ec) return std::unexpected("Could not list " + shown(source) + ": " + ec.message());
  return {};
}

// A failed write into a shard folder this call made takes the folder away again
// when nothing else landed in it meanwhile, so failed imports leave no empty
// `originals/xx/` behind (rmdir refuses a folder that is not empty).
void drop_if_made_and_empty(const fs::path& dir, bool made) {
  if (made) ::rmdir(dir.c_str());
}

}  // namespace


bool is_vault(const fs::path& folder) {
  std::error_code ec;
  return exists_following(folder / kVaultJson) || exists_following(folder / kCatalog) ||
         fs::is_directory(folder / "originals", ec);
}

std::expected<void, std::string> ensure_dirs(const fs::path& vault) {
  for (const char* name : {"originals", "thumbs", "favicons"})
    if (auto r = make_dirs(vault / name); !r) return r;
  return {};
}

std::expected<std::string, std::string> store_bytes(const fs::path& vault, std::string_view digest,
                                                    std::string_view ext, std::span<const uint8_t> bytes) {
  auto path = stored_path(vault, digest, ext);
  if (!path) return std::unexpected(path.error());
  if (exists_following(path->full)) return path->relative;
  const fs::path dir = path->full.parent_path();
  const bool made = !exists_following(dir);
  if (auto r = make_dirs(dir); !r) return std::unexpected(r.error());
  if (auto r = land_file(path->full, Content{.bytes = bytes}, 0666, false, Replace::Never); !r) {
    drop_if_made_and_empty(dir, made);
    return std::unexpected(r.error());
  }
  return path->relative;
}

std::expected<std::string, std::string> store_bytes(const fs::path& vault, std::string_view digest,
                                                    std::string_view ext, std::string_view bytes) {
  return store_bytes(vault, digest, ext,
                     std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::string, std::string> store_read(const fs::path& vault, std::string_view digest,
                                                   std::string_view ext, int fd, const struct stat& read_state,
                                                   std::span<const uint8_t> bytes) {
  auto path = stored_path(vault, digest, ext);
  if (!path) return std::unexpected(path.error());
  if (exists_following(path->full)) return path->relative;
  const fs::path dir = path->full.parent_path();
  const bool made = !exists_following(dir);
  if (auto r = make_dirs(dir); !r) return std::unexpected(r.error());
  if (auto r = land_file(path->full, Content{.bytes = bytes, .fd = fd, .same_as = &read_state}, 0666, false,
                         Replace::Never);
      !r) {
    drop_if_made_and_empty(dir, made);
    return std::unexpected(r.error());
  }
  return path->relative;
}

std::expected<std::string, std::string> copy_in(const fs::path& vault, std::string_view digest, std::string_view ext,
                                                const fs::path& source) {
  auto path = stored_path(vault, digest, ext);
  if (!path) return std::unexpected(path.error());
  if (exists_following(path->full)) return path->relative;
  const fs::path dir = path->full.parent_path();
  const bool made = !exists_following(dir);
  if (auto r = make_dirs(dir); !r) return std::unexpected(r.error());
  if (auto r = copy_file(source, path->full, Replace::Never); !r) {
    drop_if_made_and_empty(dir, made);
    return std::unexpected(r.error());
  }
  return path->relative;
}

Json read_vault_json(const fs::path& vault) {
  auto text = util::read_file(vault_json(vault));
  if (!text) return Json::object();
  Json value = Json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return Json::object();
  return value;
}

std::expected<void, std::string> write_vault_json(const fs::path& vault, const Json& value) {
  std::lock_guard guard(util::file_lock(vault_json(vault)));
  return write_vault_json_locked(vault, value);
}

std::expected<void, std::string> update_vault_json(const fs::path& vault, const std::function<void(Json&)>& change) {
  std::lock_guard guard(util::file_lock(vault_json(vault)));
  Json value = read_vault_json(vault);
  change(value);
  return write_vault_json_locked(vault, value);
}

std::optional<std::string> vault_id_ro(const fs::path& vault) { return id_of(read_vault_json(vault)); }

VaultMeta vault_meta(const fs::path& vault) {
  Json v = read_vault_json(vault);
  return VaultMeta{trimmed_text(v, "name"), trimmed_text(v, "description")};
}

DemoItems demo_items(const fs::path& vault) {
  Json v = read_vault_json(vault);
  return DemoItems{text_elements(v, "demo_items"), text_elements(v, "demo_collections")};
}

std::expected<fs::path, std::string> db_path(const fs::path& config, const fs::path& vault) {
  std::optional<std::string> id = vault_id_ro(vault);
  if (!id) {
    // Decided again under the lock: another thread may have written one meanwhile.
    std::string chosen;
    auto written = update_vault_json(vault, [&](Json& v) {
      if (auto existing = id_of(v)) {
        chosen = *existing;
        return;
      }
      std::array<uint8_t, 16> bytes{};
      util::random_bytes(bytes);
      chosen = hex_lower(bytes);
      v["vault_id"] = chosen;
      if (!v.contains("format_version")) v["format_version"] = 2;
    });
    if (!written) return std::unexpected(written.error());
    id = chosen;
  }
  if (!is_plain_component(*id))
    return std::unexpected("The vault identity in " + shown(vault_json(vault)) + " is not usable as a folder name");

  const fs::path folder = config / "caches" / *id;
  if (auto r = make_dirs(folder); !r) return std::unexpected(r.error());

  const fs::path fresh = folder / kCatalog;
  if (exists_here(vault / kCatalog) && !exists_here(fresh)) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path from = vault / (std::string(kCatalog) + suffix);
      const fs::path to = folder / (std::string(kCatalog) + suffix);
      if (!exists_here(from)) continue;
      if (::rename(from.c_str(), to.c_str()) == 0) continue;
      // Across file systems (the vault on another volume): copy, then remove.
      if (auto r = copy_file(from, to, Replace::Always); !r) return std::unexpected(r.error());
      std::error_code ec;
      if (!fs::remove(from, ec) || ec)
        return std::unexpected("Could not remove " + shown(from) + ": " +
                               (ec ? ec.message() : std::string("it is gone")));
    }
  }
  return fresh;
}

fs::path db_path_ro(const fs::path& config, const fs::path& vault) {
  if (auto id = vault_id_ro(vault); id && is_plain_component(*id)) {
    fs::path p = config / "caches" / *id / kCatalog;
    if (exists_following(p)) return p;
  }
  return vault / kCatalog;
}

std::optional<int64_t> ctime_secs(const fs::path& file) {
  struct statx sx {};
  if (::statx(AT_FDCWD, file.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &sx) != 0) return std::nullopt;
  int64_t secs;
  if (sx.stx_mask & STATX_BTIME)
    secs = sx.stx_btime.tv_sec;
  else if (sx.stx_mask & STATX_MTIME)
    secs = sx.stx_mtime.tv_sec;
  else
    return std::nullopt;
  if (secs < 0) return std::nullopt;
  return secs;
}

std::expected<void, std::string> copy_dir(const fs::path& source, const fs::path& target) {
  return copy_dir_tree(source, target);
}

namespace testing {
void fail_writes_after(std::optional<size_t> bytes) { g_fail_after.store(bytes.value_or(SIZE_MAX)); }
}  // namespace testing

std::expected<void, std::string> copy_tree_skip_existing(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return {};
  return copy_tree(source, target);
}

}  // namespace library
