// The main window's geometry (restore, throttled saves, save on close) and the
// tray panel (created on the first click, placed under the icon, hidden when it
// loses focus).
#include <gtk/gtk.h>

#include "base/logger.hpp"
#include "store/library_settings.hpp"
#include "shell/gtk_app.hpp"
#include "shell/shell.hpp"
#include "base/util.hpp"

namespace shell {

void save_window_geometry(GtkApp& app, const std::filesystem::path& config) {
  auto g = app.window_geometry("main");
  if (!g) return;  // position or size unreadable: the previous value stays
  auto logical = logical_geometry(static_cast<int>(g->outer.x), static_cast<int>(g->outer.y),
                                  static_cast<unsigned>(g->outer.w), static_cast<unsigned>(g->outer.h), g->scale);
  library::write_window_geometry(config, logical.x, logical.y, logical.width, logical.height);
}

namespace {

// Runs for moves and resizes alike. The throttle can drop the last change of a drag, and
// on_main_delete then writes the final geometry. FALSE lets GTK's own handling of the event go on.
gboolean on_main_configure(GtkWidget*, GdkEvent*, gpointer) {
  GtkApp& app = gtk_app();
  if (app.save_throttle && app.save_throttle->due(SaveThrottle::Clock::now()))
    save_window_geometry(app, app.config());
  return FALSE;
}

gboolean on_main_delete(GtkWidget*, GdkEvent*, gpointer) {
  GtkApp& app = gtk_app();
  save_window_geometry(app, app.config());  // always, whatever the throttle says
  return FALSE;                              // the close goes on
}

gboolean on_tray_focus_out(GtkWidget* widget, GdkEvent*, gpointer) {
  GtkApp& app = gtk_app();
  // A click on the icon can take the focus first, so the panel is already hidden when
  // toggle_tray_panel runs; this time tells it so. A clock before 1970 counts as 0, since a
  // negative value would turn into a huge unsigned one.
  app.tray_hidden_at_ms = static_cast<uint64_t>(std::max<int64_t>(0, util::unix_millis()));
  gtk_widget_hide(widget);
  return FALSE;
}

// Computed anew for each showing, as the icon or the scale may have changed since the last.
// Fractions of the position are cut off, because GTK moves windows by whole units.
void place_tray_panel(GtkApp& app, const IconRect& icon) {
  WindowEntry* w = app.find("tray");
  if (!w) return;
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  Point p = tray_panel_position(icon, s > 0 ? s : kTrayFallbackScale);
  gtk_window_move(w->window, static_cast<int>(p.x), static_cast<int>(p.y));
}

}  // namespace

void watch_main_window(App& app_handle, const std::filesystem::path& config) {
  auto& app = static_cast<GtkApp&>(app_handle);
  // Stored before the handlers are connected, because they read the folder back through
  // `app.config()`.
  app.set_config(config);
  app.on_gtk([&] {
    WindowEntry* m = app.find("main");
    if (!m || config.empty()) return 0;
    // The throttle counts from this moment, so configure events in the first 500 ms save nothing.
    app.save_throttle = std::make_unique<SaveThrottle>(SaveThrottle::Clock::now());
    g_signal_connect(m->window, "configure-event", G_CALLBACK(on_main_configure), nullptr);
    g_signal_connect(m->window, "delete-event", G_CALLBACK(on_main_delete), nullptr);
    return 0;
  });
}

void center_fill_main(App& app) {
  auto work = app.window_work_area("main");
  if (!work) return;
  (void)app.set_window_rect("main", paths::center_fill(*work));
}

// The first click creates the panel and shows it without asking tray_toggle; later clicks reuse
// the same window.
void toggle_tray_panel(GtkApp& app, const IconRect& icon) {
  WindowEntry* w = app.find("tray");
  if (!w) {
    WindowSpec shape;
    shape.label = "tray";
    shape.query = "tray=1";
    shape.title = "Corvane";
    shape.width = kTrayPanelWidth;
    shape.height = kTrayPanelHeight;
    // Created hidden, so that it can be placed under the icon before it is presented.
    shape.visible = false;
    shape.resizable = false;
    shape.decorations = false;
    shape.transparent = true;
    shape.always_on_top = true;
    shape.skip_taskbar = true;
    if (auto made = app.create_window(shape); !made) {
      logger::warn("Corvane", "tray panel: {}", made.error());
      return;
    }
    w = app.find("tray");
    gtk_window_stick(w->window);  // on every desktop
    place_tray_panel(app, icon);
    gtk_window_present(w->window);
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_tray_focus_out), nullptr);
    return;
  }
  bool visible = gtk_widget_get_visible(GTK_WIDGET(w->window));
  // The same clock as in on_tray_focus_out, so the two times can be compared. With the focus lost
  // at 10000, a click at 10150 leaves the panel hidden and one at 10600 shows it.
  uint64_t now = static_cast<uint64_t>(std::max<int64_t>(0, util::unix_millis()));
  if (visible) gtk_widget_hide(GTK_WIDGET(w->window));
  // `visible` was read before the hide above, so a panel that was open gets Hide here and is not
  // presented again.
  if (tray_toggle(visible, now, app.tray_hidden_at_ms) == TrayToggle::Show) {
    place_tray_panel(app, icon);
    gtk_window_present(w->window);
  } else {
    gtk_widget_hide(GTK_WIDGET(w->window));
  }
}

}  // namespace shell
