// The vault commands; see vault_commands.hpp. The folder rules are library's,
// the registry and the recorded vault are settings', the tree copy and the
// writers' gate are vault.hpp's.
#include "app/vault_commands.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <sqlite3.h>

#include <fmt/format.h>

#include "store/library.hpp"
#include "store/library_rebuild.hpp"
#include "base/logger.hpp"
#include "base/paths.hpp"
#include "store/library_settings.hpp"
#include "store/sidecar.hpp"
#include "store/sqlite.hpp"
#include "base/text_limits.hpp"
#include "base/util.hpp"
#include "store/library_vault.hpp"

namespace vaultcmd {

namespace {

constexpr std::string_view kTarget = "Corvane";
constexpr std::string_view kVaultName = "A vault name";

std::mutex g_relaunch_mutex;
std::function<void()> g_relaunch;

void relaunch() {
  std::function<void()> hook;
  {
    std::lock_guard guard(g_relaunch_mutex);
    hook = g_relaunch;
  }
  if (hook) {
    hook();
    return;
  }
  paths::relaunch();
}

std::string text(const fs::path& p) { return util::utf8_lossy(p.native()); }

// A folder the page names. Relative paths would be resolved against whatever
// folder the process happens to run in, and recorded that way they name another
// folder at the next start; a NUL byte would cut the path short in every
// system call. Both are refused before anything is made, moved or recorded.
std::expected<fs::path, std::string> full_path(const std::string& given) {
  if (given.empty() || given.find('\0') != std::string::npos || !fs::path(given).is_absolute())
    return std::unexpected(std::string(kNotFullPath));
  return fs::path(given);
}

// The path's last named component, as a path library would give it: trailing
// separators and "." components do not count, and a path ending in ".." or
// made of a root alone has none.
std::optional<std::string> last_component(const fs::path& p) {
  std::optional<std::string> last;
  for (const auto& c : p.relative_path()) {
    const std::string& s = c.native();
    if (s.empty() || s == ".") continue;
    last = s;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

// The final component as written, ignoring trailing separators.
std::string written_last(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// True when the folder lists at least one entry, hidden ones included, or
// cannot be listed at all.
bool non_empty_or_unlistable(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return true;
  return it != fs::directory_iterator();
}

// Makes `folder` a vault unless it already is one: a missing folder is made
// with its standard folders, an empty one gets them; anything else answers
// `refusal`.
std::expected<void, std::string> prepare_folder(const fs::path& folder, const std::string& refusal) {
  if (library::is_vault(folder)) return {};
  if (exists_following(folder) && non_empty_or_unlistable(folder)) return std::unexpected(refusal);
  return library::ensure_dirs(folder);
}

std::expected<void, std::string> record_and_register(const fs::path& config, const fs::path& folder) {
  if (auto r = library::register_vault(config, folder); !r) return r;
  return library::write_library_path(config, folder);
}

std::optional<int64_t> count_items(const fs::path& catalog) {
  auto conn = sql::Connection::open(catalog, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::nullopt;
  auto st = conn->prepare("SELECT COUNT(*) FROM assets WHERE deleted_at IS NULL");
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->column_int64(0);
}

VaultDto row_of(const AppState& state, const fs::path& folder) {
  VaultDto row;
  const bool present = library::is_vault(folder);
  if (present) row.items = count_items(library::db_path_ro(state.config, folder));
  library::VaultMeta meta = library::vault_meta(folder);
  if (meta.name) {
    row.name = *meta.name;
  } else if (auto last = last_component(folder)) {
    row.name = util::utf8_lossy(*last);
  } else {
    row.name = "Vault";
  }
  row.description = meta.description.value_or("");
  row.path = text(folder);
  row.current = library::same_path(folder, state.root);
  row.missing = !present;
  library::Json v = library::read_vault_json(folder);
  auto demo = v.find("demo");
  row.demo = demo != v.end() && demo->is_boolean() && demo->get<bool>();
  row.demo_items = static_cast<int64_t>(library::demo_items(folder).items.size());
  return row;
}

// Lexically, and through the links of the part of `dest` that exists.
bool inside(const fs::path& root, const fs::path& dest) {
  std::error_code ec;
  fs::path abs_root = fs::absolute(root, ec).lexically_normal();
  fs::path abs_dest = fs::absolute(dest, ec).lexically_normal();
  if (util::lexically_within(abs_root, abs_dest)) return true;
  fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return false;
  fs::path real_dest = fs::weakly_canonical(dest, ec);
  if (ec) return false;
  return util::lexically_within(real_root, real_dest);
}

// Puts the vault at `target`: a rename when both sides share a volume, else a
// copy that is compared with the vault before the vault is removed.
std::expected<void, std::string> relocate(const fs::path& root, const fs::path& target) {
  if (::rename(root.c_str(), target.c_str()) == 0) return {};
  const int err = errno;
  logger::info(kTarget, "move: rename to {} failed ({}), copying", text(target), std::strerror(err));
  if (auto r = library::copy_dir(root, target); !r) return r;
  if (auto r = library::same_tree(root, target); !r) {
    logger::error(kTarget, "move: {}; the vault stays at {}", r.error(), text(root));
    return std::unexpected(fmt::format("{}. The vault stays at {}.", r.error(), text(root)));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  if (ec) logger::warn(kTarget, "move: could not remove {}: {}", text(root), ec.message());
  return {};
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const VaultDto& row) {
  out = nlohmann::ordered_json::object();
  out["name"] = row.name;
  out["description"] = row.description;
  out["path"] = row.path;
  out["current"] = row.current;
  out["items"] = row.items ? nlohmann::ordered_json(*row.items) : nlohmann::ordered_json(nullptr);
  out["missing"] = row.missing;
  out["demo"] = row.demo;
  out["demo_items"] = row.demo_items;
}

void to_json(nlohmann::json& out, const VaultDto& row) {
  nlohmann::ordered_json ordered;
  to_json(ordered, row);
  out = nlohmann::json::parse(ordered.dump());
}

void set_relaunch(std::function<void()> hook) {
  std::lock_guard guard(g_relaunch_mutex);
  g_relaunch = std::move(hook);
}

std::vector<VaultDto> list_vaults(AppState& state) {
  std::vector<fs::path> folders = library::known_vaults(state.config);
  bool listed = false;
  for (const auto& f : folders) listed = listed || library::same_path(f, state.root);
  if (!listed) folders.push_back(state.root);
  std::vector<VaultDto> rows;
  rows.reserve(folders.size());
  for (const auto& f : folders) rows.push_back(row_of(state, f));
  return rows;
}

std::expected<void, std::string> create_vault(AppState& state, std::string parent, std::string name) {
  auto where = full_path(parent);
  if (!where) return std::unexpected(where.error());
  const std::string trimmed(util::trim_space(name));
  if (trimmed.empty()) return std::unexpected("Give your vault a name.");
  if (auto r = text_limits::check_name(trimmed, kVaultName); !r) return r;
  if (trimmed.find_first_of("/:") != std::string::npos) return std::unexpected("Vault name cannot contain / or :");
  const fs::path folder = *where / trimmed;
  if (auto r = prepare_folder(folder, "A non-empty folder with this name already exists there."); !r) return r;
  if (auto r = record_and_register(state.config, folder); !r) return r;
  relaunch();
  return {};
}

std::expected<void, std::string> switch_vault(AppState& state, std::string path) {
  auto given = full_path(path);
  if (!given) return std::unexpected(given.error());
  const fs::path folder = *given;
  if (library::same_path(folder, state.root)) return {};
  if (auto r = prepare_folder(folder, "This folder is not a Corvane vault (no vault.json or catalog.db found).");
      !r)
    return r;
  if (auto r = record_and_register(state.config, folder); !r) return r;
  relaunch();
  return {};
}

std::expected<void, std::string> open_library(AppState& state, std::string path) {
  auto given = full_path(path);
  if (!given) return std::unexpected(given.error());
  const fs::path folder = *given;
  if (!library::is_vault(folder))
    return std::unexpected("This folder is not a Corvane library (no vault.json or catalog.db found).");
  if (auto r = library::write_library_path(state.config, folder); !r) return r;
  relaunch();
  return {};
}

std::expected<void, std::string> move_library(AppState& state, std::string dest) {
  auto given = full_path(dest);
  if (!given) return std::unexpected(given.error());
  const fs::path root = state.root;
  // A vault path ending in "." or ".." names another folder than its name says
  // (".." is the parent): moving it would move that folder.
  if (std::string w = written_last(root); w == "." || w == "..")
    return std::unexpected("This vault's folder cannot be moved: its path ends in . or ..");
  const fs::path target = *given / last_component(root).value_or("Corvane");
  if (library::same_path(target, root)) return {};
  // A copy into the vault's own subtree would copy itself without end.
  if (inside(root, *given)) return std::unexpected("You can't move the vault into itself.");
  if (exists_here(target)) return std::unexpected("A folder already exists here: " + text_limits::quote(text(target)));

  // From here until the process ends, nothing else writes into the vault: the
  // writers' gate keeps imports and sync out, the catalog lock every pass that
  // writes metadata files. Both stay held through the relaunch.
  std::unique_lock writers(library::vault_writers());
  std::optional<db::Db::Lock> catalog;
  if (state.db) catalog.emplace(state.db->lock());

  if (auto r = relocate(root, target); !r) return r;
  if (auto r = library::write_library_path(state.config, target); !r) return r;
  (void)library::forget_vault(state.config, root);
  (void)library::register_vault(state.config, target);
  logger::info(kTarget, "vault moved from {} to {}", text(root), text(target));
  relaunch();
  return {};
}

std::expected<void, std::string> forget_vault(AppState& state, std::string path) {
  auto folder = full_path(path);
  if (!folder) return std::unexpected(folder.error());
  if (library::same_path(*folder, state.root))
    return std::unexpected("You can't remove the current vault from the list.");
  return library::forget_vault(state.config, *folder);
}

std::expected<void, std::string> update_vault_meta(std::string path, std::string name, std::string description) {
  auto folder = full_path(path);
  if (!folder) return std::unexpected(folder.error());
  const std::string n(util::trim_space(name));
  const std::string d(util::trim_space(description));
  if (auto r = text_limits::check_name(n, kVaultName); !r) return r;
  if (auto r = text_limits::check_free_text(d, "A vault description"); !r) return r;
  if (!library::is_vault(*folder)) return std::unexpected("This vault's folder is missing.");
  return library::update_vault_json(*folder, [&](library::Json& v) {
    v["name"] = n;
    v["description"] = d;
  });
}

std::expected<void, std::string> download_original(AppState& state, int64_t asset_id) {
  std::string path;
  {
    auto conn = state.db->lock();
    auto st = conn->prepare("SELECT path FROM assets WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, asset_id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected("Query returned no rows");
    path = st->column_text(0);
  }
  if (path.empty()) return std::unexpected("This item has no file.");
  if (exists_following(state.root / path)) return {};
  // No cloud drive brings offloaded files back here: waiting would only delay
  // the same answer.
  return std::unexpected("Still downloading from iCloud, try again in a moment.");
}

std::expected<void, std::string> vault_rebuild(AppState& state) {
  if (auto r = library::vault_rebuild(*state.db, state.config, state.root); !r) return std::unexpected(r.error());
  relaunch();
  return {};
}

}  // namespace vaultcmd
