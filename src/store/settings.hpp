// Two settings that live outside settings.json: the endpoint token and launch at
// login (an XDG autostart entry).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace settings {

namespace fs = std::filesystem;

// The token in clip_token.txt of `config`, trimmed. When the file is missing,
// unreadable or blank: this process's token for that folder (made once from the
// system's random source: 24 symbols, uniform over a-z and 0-9), written to the
// file (0600; a write failure is only logged, and the same token is answered
// again on the next call). Never fails.
std::string clip_token(const fs::path& config);

// ~/.config/autostart/com.quolet.corvane.desktop ($XDG_CONFIG_HOME honoured).
// Empty when HOME is not set.
fs::path autostart_file();
// The desktop entry that starts `executable` at login (Exec quoted for any path).
std::string autostart_entry(std::string_view executable);
// True writes the entry for the running executable; false removes it (a missing
// file is fine). Errors: "HOME not found", or the file system's reason.
std::expected<void, std::string> set_autostart(bool enabled);
// Whether the entry exists; false without HOME.
bool autostart_enabled();

}  // namespace settings
