// One running Corvane per configuration folder: two copies on one catalog would
// fight over it. The first process holds an exclusive lock on "corvane.lock" in
// the configuration folder for its whole life; a later start finds the lock
// taken, asks the running process to present its main window, and ends without
// touching anything else.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace instance {

namespace fs = std::filesystem;

// Takes the lock (the folder must exist). True: this process is the one and
// keeps the lock until it ends (the descriptor is not inherited by children).
// False: another live process holds it. Error: the lock file cannot be opened.
std::expected<bool, std::string> claim(const fs::path& config);

// Asks the process that holds the lock of `config` to present its main window;
// retries for up to two seconds while it is still starting. False when nobody
// answered.
bool ask_present(const fs::path& config);

// Starts the listener for present requests of later starts; `on_present` runs on
// the listener's thread. Call once, after `claim` answered true.
void listen(const fs::path& config, std::function<void()> on_present);

}  // namespace instance
