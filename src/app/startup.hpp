// Start-up: from a bare process to a running application with one open vault.
// `startup::setup` runs once, before the event loop serves anything: it chooses
// and prepares the vault, opens its catalog, reconciles it with the metadata
// files, starts the background work and installs `AppState` in the application.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "store/db.hpp"

namespace startup {

namespace fs = std::filesystem;

// The result of choosing the vault (before its catalog is opened).
struct VaultChoice {
  fs::path root;                      // the vault folder for this process's life
  fs::path catalog;                   // its catalog file
  bool first_run = false;             // the scratch vault is in use
  std::optional<std::string> notice;  // for the user, taken once by `take_notice`
};

// Whether a window at logical (x, y) with logical width `width` is usable on one of
// the monitors: top at most 8 points above a monitor's top, more than 60 points
// above its bottom, more than 200 points of width over it.
bool geometry_on_screen(const std::vector<paths::Monitor>& monitors, double x, double y, double width);

// The scratch vault: "first-run" in the configuration folder.
fs::path scratch_vault(const fs::path& config);

// Chooses the vault: the recorded path, else the default folder in Pictures,
// else the scratch vault; a vault that cannot be prepared falls back to the
// scratch vault with a notice. Errors end start-up.
std::expected<VaultChoice, std::string> choose_vault(const fs::path& config);

// Opens the chosen catalog with recovery; a recovery notice joins an earlier
// notice with one space. Error: the catalog cannot be opened even so.
std::expected<sql::Connection, std::string> open_catalog(VaultChoice& choice);
std::optional<std::string> merge_notice(const std::optional<std::string>& earlier, const std::string& recovery);

// Once per vault (marker thumbs/.fontcards-v2): deletes the font items' cards and
// sets them pending so that the repair pass draws them again.
void reset_font_cards(const DbHandle& db, const fs::path& root);

// The whole setup hook: configuration folder, log, main window, vault, catalog,
// background work, `AppState`, shortcuts. Errors end start-up (the caller ends
// the process with a panic record).
std::expected<void, std::string> setup(App& app);

// The answer of `boot_state`: first_run, default_parent, default_name, icloud_parent.
nlohmann::ordered_json boot_state(App& app, AppState& state);

// Ends the process with `code` once the work in flight allows it: the pools stop
// (running commands get up to `kExitGrace`), both catalog connections are closed
// under their locks, which stay held so that no thread finds a closed
// connection, and the private temporary folder is removed. Threads still
// running end with the process; every file they write is replaced atomically.
inline constexpr std::chrono::milliseconds kExitGrace{3000};
[[noreturn]] void exit_cleanly(App& app, int code);

// Run by the program entry before anything else touches the configuration
// folder: takes the single-instance lock for this process's life. False when
// another Corvane already runs on the same folder; it has been asked to present
// its main window and this process should end with status 0 at once.
bool single_instance();

}  // namespace startup
