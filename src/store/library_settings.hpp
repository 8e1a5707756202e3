// settings.json in the configuration folder: the vault in use, the registry of
// known vaults, the main window's geometry, the capture shortcut, the pending
// import and the switches other modules own. Every reader reads the file anew;
// every writer reads the whole object, changes one key and writes it back under
// one process-wide lock, replacing the file atomically, so keys this program does
// not know survive and two writers never lose each other's change.
//
// File form: two-space indentation, members in ascending byte order of their
// keys, no final newline.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

namespace library {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The whole file as a JSON object; an empty object when missing, unreadable,
// invalid, or not an object.
Json read_settings(const fs::path& config);
// Creates the folder (0700) and replaces settings.json (0600) with `value`.
std::expected<void, std::string> write_settings(const fs::path& config, const Json& value);
// Reads, lets `change` edit the object, writes it back, all under the file's lock.
std::expected<void, std::string> update_settings(const fs::path& config, const std::function<void(Json&)>& change);
// The bytes write_settings produces for `value`.
std::string settings_bytes(const Json& value);

std::optional<fs::path> read_library_path(const fs::path& config);
std::expected<void, std::string> write_library_path(const fs::path& config, const fs::path& vault);

std::vector<fs::path> known_vaults(const fs::path& config);
std::expected<void, std::string> register_vault(const fs::path& config, const fs::path& vault);
std::expected<void, std::string> forget_vault(const fs::path& config, const fs::path& vault);
// Component-wise equality: trailing and repeated separators and "." make no difference.
bool same_path(const fs::path& a, const fs::path& b);

void write_pending_import(const fs::path& config, const std::optional<std::string>& path);

std::optional<std::tuple<double, double, double, double>> window_geometry(const fs::path& config);
void write_window_geometry(const fs::path& config, double x, double y, double w, double h);

std::optional<std::string> capture_shortcut(const fs::path& config);
std::expected<void, std::string> write_capture_shortcut(const fs::path& config,
                                                        const std::optional<std::string>& accelerator);

// A boolean switch: true only when the key holds the JSON boolean true.
bool read_switch(const fs::path& config, const std::string& key);
std::expected<void, std::string> write_switch(const fs::path& config, const std::string& key, bool value);

}  // namespace library
