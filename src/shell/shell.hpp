// The GTK 3 + WebKitGTK layer: the application's windows, the app and asset
// schemes, the command channel, menus, tray, global shortcuts and the event loop.
// Only this folder includes GTK.
//
// `run` starts GTK and, once on the GTK thread when the loop is ready, runs the
// setup hook (`startup::setup` unless another is given: folders, log, the main
// window and its place, vault, catalog, background work, `AppState`, global
// shortcuts), then starts saving the main window's geometry and installs the menu
// bar and the tray icon. A failing step ends the process through the panic log.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "shell/window_logic.hpp"

namespace shell {

using Setup = std::function<std::expected<void, std::string>(App&)>;

// GTK initialisation (X11 backend), the web contexts with their schemes, the setup
// hook, the event loop. An error of the hook ends the process through the panic
// log. The process ends with status 0 when the loop ends (main window closed,
// SIGTERM, SIGINT or SIGHUP), or with Quit's status (`GtkApp::quit`).
[[noreturn]] void run(int argc, char** argv, Setup setup = {});

// GTK, the web contexts and the process's App without the loop (tests pump the
// loop themselves).
class GtkApp;
GtkApp& init(int* argc, char*** argv);
// The start-up sequence `run` performs inside the loop.
std::expected<void, std::string> start(App& app, const Setup& setup);

// Saves the main window's geometry on moves and resizes (at most once per 500 ms,
// the first 500 ms after this call included) and on every close request.
void watch_main_window(App& app, const std::filesystem::path& config);
// Sizes the main window to 92 % of its screen's work area, centred.
void center_fill_main(App& app);
// The menu bar of the main window; the "Capture Area" accelerator is the saved
// capture shortcut, else "CmdOrCtrl+Shift+M".
std::expected<void, std::string> install_menu(App& app, const std::filesystem::path& config);
// What a press of any registered global shortcut does.
void set_shortcut_handler(std::function<void()> handler);
// The tray icon.
std::expected<void, std::string> install_tray(App& app);
// Toggles the tray panel as a click on the icon at `icon` would.
void toggle_tray_panel_at(const IconRect& icon);

// For tests: a menu item's label and sensitivity.
struct MenuItemState {
  std::string label;
  bool enabled = true;
};
std::optional<MenuItemState> menu_item_state(std::string_view id);

}  // namespace shell
