// The tray icon. AppIndicator hosts open the icon's menu on a click and report no
// icon rectangle, so the icon carries one item, "Corvane", that toggles the tray
// panel under the pointer; a middle click on the icon does the same.
#include <cairo.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "base/logger.hpp"
#include "shell/gtk_app.hpp"
#include "shell/shell.hpp"
#include "base/util.hpp"

namespace shell {

namespace {

// The 44 x 44 template glyph: a black ring with a notch, on transparent.
std::expected<std::filesystem::path, std::string> write_icon() {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 44, 44);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  cairo_set_line_width(cr, 6);
  cairo_arc(cr, 22, 22, 14, 0.6, 2 * G_PI - 0.6);
  cairo_stroke(cr);
  cairo_arc(cr, 22, 22, 4, 0, 2 * G_PI);
  cairo_fill(cr);
  cairo_destroy(cr);
  auto path = util::private_temp_dir() / "corvane-tray.png";
  cairo_status_t st = cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS) return std::unexpected(cairo_status_to_string(st));
  return path;
}

void on_tray_item(GtkMenuItem*, gpointer) {
  GtkApp& app = gtk_app();
  IconRect icon;
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    icon = {static_cast<double>(x) - 11, static_cast<double>(y) - 11, 22, 22, false};
  }
  toggle_tray_panel(app, icon);
}

}  // namespace

std::expected<void, std::string> install_tray(App& app_handle) {
  auto& app = static_cast<GtkApp&>(app_handle);
  return app.on_gtk([&]() -> std::expected<void, std::string> {
    auto icon = write_icon();
    if (!icon) return std::unexpected("tray icon: " + icon.error());
    AppIndicator* indicator = app_indicator_new_with_path("corvane-tray", "corvane-tray",
                                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                          icon->parent_path().c_str());
    if (!indicator) return std::unexpected("The tray icon could not be created.");
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* item = gtk_menu_item_new_with_label("Corvane");
    g_signal_connect(item, "activate", G_CALLBACK(on_tray_item), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(indicator, item);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    // Lives until the process ends.
    return {};
  });
}

void toggle_tray_panel_at(const IconRect& icon) {
  GtkApp& app = gtk_app();
  app.on_gtk([&] {
    toggle_tray_panel(app, icon);
    return 0;
  });
}

}  // namespace shell
