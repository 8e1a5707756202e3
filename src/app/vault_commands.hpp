// The vault commands: list the known vaults, create, switch to, open or move a
// vault, forget one, edit a vault's name and description, fetch an offloaded
// stored file, and rebuild the catalog from the metadata files.
//
// The commands that change the vault in use (create_vault, switch_vault,
// open_library, move_library, vault_rebuild) record what the next start needs in
// settings.json and end in a relaunch: on success they never answer, because the
// vault, its catalog connections and the background threads are fixed for the
// life of the process. Errors are complete sentences for the user; file-system
// failures carry the system's reason, catalog failures the catalog's message.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"

namespace vaultcmd {

namespace fs = std::filesystem;

// The answer of every vault command given a folder path that is empty, relative
// or holds a NUL byte (`parent`, `path`, `dest`); nothing is made, moved or
// recorded then.
inline constexpr std::string_view kNotFullPath = "A vault folder must be given by its full path.";

// One row of the vault list. Serialised with its keys in this order.
struct VaultDto {
  std::string name;             // vault.json's name, else the folder's last component, else "Vault"
  std::string description;      // vault.json's description, or ""
  std::string path;             // the folder as text
  bool current = false;         // the vault in use
  std::optional<int64_t> items; // items not in the trash; null when not a vault or no readable catalog
  bool missing = false;         // the folder is not a vault
  bool demo = false;            // vault.json has "demo": true
  int64_t demo_items = 0;       // text elements of vault.json's "demo_items"
};
void to_json(nlohmann::ordered_json& out, const VaultDto& row);
void to_json(nlohmann::json& out, const VaultDto& row);

// The registry of known vaults (the vault in use appended when not registered),
// one row each, in list order. Never fails.
std::vector<VaultDto> list_vaults(AppState& state);

// `parent` joined with the trimmed `name`. Errors: kNotFullPath, "Give your
// vault a name.", "A vault name can have at most 1,000 characters.", "Vault
// name cannot contain / or :", "A non-empty folder with this name already
// exists there.", or the file system's or settings file's reason.
std::expected<void, std::string> create_vault(AppState& state, std::string parent, std::string name);
// Null without a restart when `path` is the vault in use. Errors: kNotFullPath,
// "This folder is not a Corvane vault (no vault.json or catalog.db found).", or
// a reason.
std::expected<void, std::string> switch_vault(AppState& state, std::string path);
// Errors: kNotFullPath, "This folder is not a Corvane library (no vault.json or
// catalog.db found).", or the settings file's reason.
std::expected<void, std::string> open_library(AppState& state, std::string path);
// Moves the vault folder into `dest` (rename, or copy, compare and remove across
// volumes). Null without a restart when the target is the vault itself.
// Errors: kNotFullPath, "A folder already exists here: {target}" (the target's
// first 200 characters), "You can't move the vault
// into itself.", "This vault's folder cannot be moved: its path ends in . or
// ..", a copy or comparison failure (the vault then stays where it was), or a
// file system or settings file reason.
std::expected<void, std::string> move_library(AppState& state, std::string dest);
// Errors: kNotFullPath, "You can't remove the current vault from the list.", or
// the settings file's reason. The folder itself is never touched.
std::expected<void, std::string> forget_vault(AppState& state, std::string path);
// Sets vault.json's name and description (trimmed) of any vault. Errors:
// kNotFullPath, "A vault name can have at most 1,000 characters.", "A vault
// description can have at most 1 MiB of text.", "This vault's folder is
// missing.", or the file's write failure.
std::expected<void, std::string> update_vault_meta(std::string path, std::string name, std::string description);

// There is no cloud drive to ask on this system: a present stored file answers
// null; a missing one (or its ".icloud" placeholder) answers "Still downloading
// from iCloud, try again in a moment." at once. Errors also: "This item has no
// file.", or the catalog's message ("Query returned no rows" for an unknown id).
std::expected<void, std::string> download_original(AppState& state, int64_t asset_id);

// Writes every metadata file from the live catalog, builds "catalog.rebuild.db"
// from the files beside the live catalog, and relaunches; the next start adopts
// it. Errors: the metadata writer's, the system's or the catalog's message; the
// live catalog is then unchanged.
std::expected<void, std::string> vault_rebuild(AppState& state);

// How the vault-changing commands end: paths::relaunch by default, which ends
// the process. Tests install a recorder that returns; the command then answers
// null. An empty function restores the default.
void set_relaunch(std::function<void()> relaunch);

}  // namespace vaultcmd
