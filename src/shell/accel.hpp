// Accelerator texts as the front end and settings.json write them
// ("CmdOrCtrl+Shift+M", "Alt+F4", "Ctrl+Shift+Semicolon") and their GTK forms.
// "CmdOrCtrl" and "CommandOrControl" mean Ctrl here; "Cmd", "Super" and "Meta"
// mean the Super key. Parsing is case-insensitive and needs no display.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace shell {

struct Accelerator {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  std::string key;  // X key symbol name: "m", "semicolon", "F5", "Return"

  bool has_modifier() const { return ctrl || shift || alt || super; }
};

// Errors: "Shortcut is empty", "Unknown modifier `{}` in `{}`" (also for a second
// key), "Unknown key `{}` in `{}`", "`{}` has no key".
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

// Same, for a system-wide shortcut: also refuses one without a modifier, which
// would take a plain key away from every other application.
std::expected<Accelerator, std::string> parse_global_shortcut(std::string_view text);

// "<Control><Shift>m": what gtk_accelerator_parse and keybinder_bind accept.
std::string gtk_accelerator(const Accelerator& a);

}  // namespace shell
