// The folder walk of folder imports: which files of a tree become candidates,
// and which folders are never entered. The import of the files it finds is
// import_batch.cpp's.
//
// Folders the walk stays out of, with everything below them:
//   - the open vault and every registered vault: their originals and thumbnails
//     are the library itself, and importing a folder that holds the vault (the
//     default vault lies in the Pictures folder) made items of its thumbnails,
//     and of those thumbnails' thumbnails at the next import;
//   - the application's configuration, data and cache folders, and its private
//     temporary folder;
//   - folders on a file system the kernel makes up (proc, sysfs, cgroup, debug
//     and trace file systems, ...): /proc alone holds a file for every byte of
//     memory and every open file of every process, and reading some of them
//     never ends. They are recognised with statfs where the walk crosses into
//     another file system. (devtmpfs reports itself as tmpfs; it holds device
//     nodes, which the walk never reads, as it reads regular files only.)
// Folders are compared by device and inode, so another spelling of the same
// folder (a link, "..", a bind mount) is recognised too.
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logger.hpp"
#include "base/paths.hpp"
#include "base/util.hpp"
#include "import/import.hpp"
#include "store/library_settings.hpp"

namespace import {

namespace {

constexpr std::string_view kTarget = "Corvane::import";

// File systems whose files describe the running system rather than hold
// anybody's pictures.
struct PseudoFs {
  unsigned long magic;
  std::string_view name;
};
constexpr PseudoFs kPseudoFileSystems[] = {
    {PROC_SUPER_MAGIC, "proc"},      {SYSFS_MAGIC, "sysfs"},         {CGROUP_SUPER_MAGIC, "cgroup"},
    {CGROUP2_SUPER_MAGIC, "cgroup2"}, {DEBUGFS_MAGIC, "debugfs"},     {TRACEFS_MAGIC, "tracefs"},
    {SECURITYFS_MAGIC, "securityfs"}, {PSTOREFS_MAGIC, "pstore"},     {BPF_FS_MAGIC, "bpf"},
    {DEVPTS_SUPER_MAGIC, "devpts"},   {BINFMTFS_MAGIC, "binfmt_misc"}, {0x62656570, "configfs"},
    {0xde5e81e4, "efivarfs"},
};

// The name of the made-up file system `folder` lies on; empty for any other.
std::string_view pseudo_fs(const fs::path& folder) {
  struct statfs st {};
  if (::statfs(folder.c_str(), &st) != 0) return {};
  for (const PseudoFs& p : kPseudoFileSystems)
    if (static_cast<unsigned long>(st.f_type) == p.magic) return p.name;
  return {};
}

using Identity = std::pair<dev_t, ino_t>;

std::optional<struct stat> own_status(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The folders a walk never enters, and why.
class Fence {
 public:
  explicit Fence(const AppState& state) {
    add(state.root, "the open vault");
    for (const fs::path& vault : library::known_vaults(state.config)) add(vault, "a registered vault");
    add(state.config, "Corvane's own folder");
    for (auto folder : {paths::config_dir(), paths::data_dir(), paths::cache_dir()})
      if (folder) add(*folder, "Corvane's own folder");
    // Transfer files and video frames being made live here.
    add(util::private_temp_dir(), "Corvane's own folder");
  }

  // Why the walk stays out of `folder` (of status `st`, inside a folder on
  // device `parent_device`); empty when it goes in.
  std::string why(const fs::path& folder, const struct stat& st, std::optional<dev_t> parent_device) const {
    for (const auto& [id, reason] : fenced_)
      if (id == Identity{st.st_dev, st.st_ino}) return std::string(reason);
    // A file system's type changes only where another one is mounted.
    if (!parent_device || *parent_device != st.st_dev)
      if (std::string_view fs_name = pseudo_fs(folder); !fs_name.empty())
        return "a " + std::string(fs_name) + " file system";
    return {};
  }

  // Why the walk stays out of the whole tree of `root`: `root` or a folder
  // above it is fenced (importing a folder inside the vault, or /proc/1).
  std::string why_not_root(const fs::path& root) const {
    std::error_code ec;
    fs::path at = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec) at = root;
    for (;;) {
      if (auto st = own_status(at)) {
        std::string reason = why(at, *st, std::nullopt);
        if (!reason.empty()) return reason;
      }
      if (!at.has_relative_path()) return {};
      at = at.parent_path();
    }
  }

 private:
  void add(const fs::path& folder, std::string_view reason) {
    // A folder given through a link is fenced as the folder the link names.
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) fenced_.emplace_back(Identity{st.st_dev, st.st_ino}, reason);
  }

  std::vector<std::pair<Identity, std::string_view>> fenced_;
};

void passed_over(const fs::path& folder, const std::string& reason) {
  logger::info(kTarget, "walk: not entering {} ({})", util::utf8_lossy(folder.native()), reason);
}

}  // namespace

std::expected<int64_t, std::string> import_folder(App& app, AppState& state, const fs::path& folder) {
  if (folder.native().find('\0') != std::string::npos) return std::unexpected("The folder name holds a NUL byte");
  const Fence fence(state);
  if (std::string reason = fence.why_not_root(folder); !reason.empty()) {
    passed_over(folder, reason);
    return import_file_list(app, state, {});
  }
  // Depth first, entries in the order the file system lists them. Folder links
  // are not followed (no loops, nothing outside the chosen tree), file links
  // and anything else that is not a regular file are passed over, and a
  // folder that cannot be opened is skipped with what it holds.
  struct Level {
    fs::directory_iterator it;
    dev_t device;
  };
  std::vector<fs::path> files;
  std::vector<Level> stack;
  std::error_code ec;
  if (auto st = own_status(folder); st) {
    fs::directory_iterator first(folder, fs::directory_options::skip_permission_denied, ec);
    if (!ec) stack.push_back({std::move(first), st->st_dev});
  }
  while (!stack.empty()) {
    fs::directory_iterator& it = stack.back().it;
    if (it == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    const fs::directory_entry entry = *it;
    const dev_t device = stack.back().device;
    it.increment(ec);
    if (ec) {
      // The rest of this folder cannot be listed.
      logger::warn(kTarget, "walk: {}: {}", entry.path().parent_path().string(), ec.message());
      stack.back().it = fs::directory_iterator();
      ec.clear();
    }
    std::error_code sec;
    const fs::file_type type = entry.symlink_status(sec).type();
    if (sec) continue;
    if (type == fs::file_type::directory) {
      auto st = own_status(entry.path());
      if (!st) continue;
      if (std::string reason = fence.why(entry.path(), *st, device); !reason.empty()) {
        passed_over(entry.path(), reason);
        continue;
      }
      fs::directory_iterator sub(entry.path(), fs::directory_options::skip_permission_denied, sec);
      if (!sec) stack.push_back({std::move(sub), st->st_dev});
    } else if (type == fs::file_type::regular && is_importable(entry.path())) {
      files.push_back(entry.path());
    }
  }
  return import_file_list(app, state, files);
}

}  // namespace import
