// The menu bar of the main window: every item of the application, File, Vault,
// Capture, Edit, Window and Help menus with its id and accelerator. Custom items
// reach the page as the event "menu"; editing items act on the focused web view.
#include <gtk/gtk.h>

#include <fmt/format.h>

#include "base/logger.hpp"
#include "store/library_settings.hpp"
#include "shell/accel.hpp"
#include "shell/gtk_app.hpp"
#include "shell/shell.hpp"

#ifndef CORVANE_HELP_URL
#define CORVANE_HELP_URL ""
#endif

namespace shell {

namespace {

// Stands in when the library settings yield no capture shortcut.
constexpr std::string_view kDefaultCaptureShortcut = "CmdOrCtrl+Shift+M";

// An active window without a web view is passed over, so editing commands then go to the main
// window's view. The result is null when there is no main window either.
WebKitWebView* focused_view(GtkApp& app) {
  for (const auto& label : app.window_labels()) {
    WindowEntry* w = app.find(label);
    if (w && w->view && gtk_window_is_active(w->window)) return w->view;
  }
  WindowEntry* m = app.find("main");
  return m ? m->view : nullptr;
}

// Unlike focused_view(), accepts a window that has no web view, since minimizing and closing need
// only the window.
GtkWindow* active_window(GtkApp& app) {
  for (const auto& label : app.window_labels()) {
    WindowEntry* w = app.find(label);
    if (w && gtk_window_is_active(w->window)) return w->window;
  }
  WindowEntry* m = app.find("main");
  return m ? m->window : nullptr;
}

// A shortcut that cannot be parsed costs the item its accelerator only; the item itself stays in
// the menu and works. app.accel_group must already exist.
void add_accel(GtkApp& app, GtkWidget* item, std::string_view accelerator) {
  if (accelerator.empty()) return;
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) {
    logger::warn("Corvane", "menu accelerator {}: {}", accelerator, parsed.error());
    return;
  }
  guint key = 0;
  GdkModifierType mods{};
  // Two steps: our notation is turned into GTK's text form, which GTK then splits into key and
  // modifiers. GTK reports text it cannot read as key 0.
  gtk_accelerator_parse(gtk_accelerator(*parsed).c_str(), &key, &mods);
  if (key == 0) return;
  gtk_widget_add_accelerator(item, "activate", app.accel_group, key, mods, GTK_ACCEL_VISIBLE);
}

// Returns the inner menu that items are appended to, not the title item that sits in the bar.
GtkWidget* submenu(GtkMenuShell* bar, const char* title) {
  GtkWidget* top = gtk_menu_item_new_with_label(title);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(bar, top);
  return menu;
}

void separator(GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

// Adds an item whose activation goes through on_menu_event() by id. Ids must be unique: a second
// item with the same id would replace the first in menu_items, and menu_item_state() would then
// report on the later one.
GtkWidget* custom(GtkApp& app, GtkWidget* menu, const char* id, const char* label, std::string_view accel = {}) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  // The item owns this copy of the id and frees it when it is destroyed, so the handler can read
  // it for as long as the item can be activated.
  g_object_set_data_full(G_OBJECT(item), "corvane-id", g_strdup(id), g_free);
  // A GTK callback is a plain C function pointer, so the lambda can capture nothing: the id comes
  // from the item's data and the application from gtk_app().
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer) {
                     const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(it), "corvane-id"));
                     if (id) on_menu_event(gtk_app(), id);
                   }),
                   nullptr);
  add_accel(app, item, accel);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  app.menu_items[id] = item;
  return item;
}

using Action = void (*)(GtkApp&);

// Adds an item that runs native code directly. It has no id, so it sends no "menu" event and
// menu_item_state() cannot find it.
GtkWidget* predefined(GtkApp& app, GtkWidget* menu, const char* label, Action action, std::string_view accel = {}) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                     // The function pointer itself travels as the signal's user data, which is why
                     // actions passed here must be lambdas without captures.
                     reinterpret_cast<Action>(data)(gtk_app());
                   }),
                   reinterpret_cast<gpointer>(action));
  add_accel(app, item, accel);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void editing(GtkApp& app, const char* command) {
  if (WebKitWebView* v = focused_view(app)) webkit_web_view_execute_editing_command(v, command);
}

}  // namespace

// Ids handled here return early and do not reach the page; any other id is emitted as is, so a new
// custom item needs a handler in the page or a branch here.
void on_menu_event(GtkApp& app, std::string_view id) {
  if (id == "help-docs") {
    (void)app.open_uri(CORVANE_HELP_URL);  // a failure to start the browser is ignored
    return;
  }
  if (id == "center-fill") {
    // Without a main window the item does nothing, and the event is still not passed on.
    if (app.find("main")) center_fill_main(app);
    return;
  }
  (void)app.emit("menu", std::string(id));
}

std::expected<void, std::string> install_menu(App& app_handle, const std::filesystem::path& config) {
  auto& app = static_cast<GtkApp&>(app_handle);
  return app.on_gtk([&]() -> std::expected<void, std::string> {
    WindowEntry* main = app.find("main");
    // Checked before anything is created, so a failure leaves no accelerator group or half-built
    // menu behind.
    if (!main) return std::unexpected("The main window does not exist.");
    // Read once, while the menu is built. A malformed value is logged by add_accel() and leaves
    // Capture Area without an accelerator.
    std::string capture = library::capture_shortcut(config).value_or(std::string(kDefaultCaptureShortcut));

    // Has to precede the first item, because add_accel() registers into this group. The group
    // works only in windows it is attached to, here the main one.
    app.accel_group = gtk_accel_group_new();
    gtk_window_add_accel_group(main->window, app.accel_group);
    GtkWidget* bar = gtk_menu_bar_new();
    auto* shell = GTK_MENU_SHELL(bar);

    // `m` is pointed at a new menu for each section, so an item lands in the menu opened last
    // before it, and the order of the calls is the order shown.
    GtkWidget* m = submenu(shell, "Corvane");
    predefined(app, m, "About Corvane", [](GtkApp& a) {
      GtkWidget* about = gtk_about_dialog_new();
      gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), "Corvane");
      WindowEntry* w = a.find("main");
      if (w) gtk_window_set_transient_for(GTK_WINDOW(about), w->window);
      // Runs a nested main loop until the dialog is dismissed; the dialog then still exists and
      // has to be destroyed here.
      gtk_dialog_run(GTK_DIALOG(about));
      gtk_widget_destroy(about);
    });
    custom(app, m, "check-updates", "Check for Updates…");
    separator(m);
    custom(app, m, "settings", "Settings…", "CmdOrCtrl+,");
    separator(m);
    // Iconifies the main window whichever window is active, while Minimize below acts on the
    // active one.
    predefined(app, m, "Hide Corvane", [](GtkApp& a) {
      if (WindowEntry* w = a.find("main")) gtk_window_iconify(w->window);
    });
    separator(m);
    predefined(app, m, "Quit Corvane", [](GtkApp& a) { a.quit(0); }, "CmdOrCtrl+Q");

    m = submenu(shell, "File");
    custom(app, m, "import-files", "Import Files…", "CmdOrCtrl+O");
    custom(app, m, "import-fonts", "Import Installed Fonts");
    custom(app, m, "import", "Import Folder…");
    separator(m);
    custom(app, m, "curator", "Curator…");

    m = submenu(shell, "Vault");
    custom(app, m, "vaults", "Vaults…");
    separator(m);
    custom(app, m, "move-library", "Move Vault…");

    m = submenu(shell, "Capture");
    custom(app, m, "capture-area", "Capture Area", capture);
    custom(app, m, "capture-window", "Capture Window", "CmdOrCtrl+Shift+W");
    custom(app, m, "capture-window-framed", "Studio Capture…", "CmdOrCtrl+Shift+S");
    custom(app, m, "capture-screen", "Capture Full Screen", "CmdOrCtrl+Shift+F");

    m = submenu(shell, "Edit");
    // Undo and Redo are custom items, so the page carries them out; Cut, Copy, Paste and Select
    // All go straight to the web view as editing commands.
    custom(app, m, "undo", "Undo", "CmdOrCtrl+Z");
    custom(app, m, "redo", "Redo", "CmdOrCtrl+Shift+Z");
    separator(m);
    predefined(app, m, "Cut", [](GtkApp& a) { editing(a, WEBKIT_EDITING_COMMAND_CUT); }, "CmdOrCtrl+X");
    predefined(app, m, "Copy", [](GtkApp& a) { editing(a, WEBKIT_EDITING_COMMAND_COPY); }, "CmdOrCtrl+C");
    predefined(app, m, "Paste", [](GtkApp& a) { editing(a, WEBKIT_EDITING_COMMAND_PASTE); }, "CmdOrCtrl+V");
    predefined(app, m, "Select All", [](GtkApp& a) { editing(a, WEBKIT_EDITING_COMMAND_SELECT_ALL); },
               "CmdOrCtrl+A");

    m = submenu(shell, "Window");
    custom(app, m, "center-fill", "Center and Fill");
    separator(m);
    predefined(app, m, "Minimize", [](GtkApp& a) {
      if (GtkWindow* w = active_window(a)) gtk_window_iconify(w);
    });
    predefined(app, m, "Close Window", [](GtkApp& a) {
      // Asks for a close as the title bar's button does, so the window's delete-event handlers
      // still run and may refuse.
      if (GtkWindow* w = active_window(a)) gtk_window_close(w);
    }, "CmdOrCtrl+W");

    m = submenu(shell, "Help");
    custom(app, m, "feedback", "Send Feedback…", "CmdOrCtrl+Shift+H");
    separator(m);
    custom(app, m, "help-docs", "Corvane Help");

    gtk_box_pack_start(main->box, bar, FALSE, FALSE, 0);
    // GTK 3 widgets start out hidden, so without this the bar would take its place in the box
    // unseen.
    gtk_widget_show_all(bar);
    return {};
  });
}

// Answers nothing when no application exists or no custom item has this id. The widget is read
// inside on_gtk(), so label and sensitivity are those of the moment.
std::optional<MenuItemState> menu_item_state(std::string_view id) {
  GtkApp* app = gtk_app_if_any();
  if (!app) return std::nullopt;
  return app->on_gtk([&]() -> std::optional<MenuItemState> {
    auto it = app->menu_items.find(id);
    if (it == app->menu_items.end()) return std::nullopt;
    return MenuItemState{gtk_menu_item_get_label(GTK_MENU_ITEM(it->second)),
                         static_cast<bool>(gtk_widget_get_sensitive(it->second))};
  });
}

}  // namespace shell
