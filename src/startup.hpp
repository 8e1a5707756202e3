// Start-up: from a bare process to a running application with one open vault.
// `startup::setup` runs once, before the event loop serves anything: it chooses
// and prepares the vault, opens its catalog, reconciles it with the metadata
// files, starts the background work and installs `AppState` in the application.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app.hpp"

namespace startup {

namespace fs = std::filesystem;

// The result of choosing the vault (before its catalog is opened).
struct VaultChoice {
  fs::path root;                      // the vault folder for this process's life
  fs::path catalog;                   // its catalog file
  bool first_run = false;             // the scratch vault is in use
  std::optional<std::string> notice;  // for the user, taken once by `take_notice`
};

// The scratch vault: "first-run" in the configuration folder.
fs::path scratch_vault(const fs::path& config);

// Chooses the vault: the recorded path, else the default folder in Pictures,
// else the scratch vault; a vault that cannot be prepared falls back to the
// scratch vault with a notice. Errors end start-up.
std::expected<VaultChoice, std::string> choose_vault(const fs::path& config);

// The whole setup hook. Errors end start-up (the caller ends the process).
std::expected<void, std::string> setup(App& app);

// The answer of `boot_state`: first_run, default_parent, default_name, icloud_parent.
nlohmann::ordered_json boot_state(App& app, AppState& state);

// Holds the single-instance lock of the configuration folder for this process's
// life. False when another live process holds it (that process is then asked to
// present its main window).
bool claim_instance(const fs::path& config);

}  // namespace startup
