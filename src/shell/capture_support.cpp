// What screen capture, the capture bar and the clipboard watcher ask of the
// desktop: the clipboard's change count, formats and picture, picture copies,
// window focus, opacity and id, the pointer, file drags out of a window, and the
// pointer's coming and going over the capture bar.
//
// The clipboard answers arrive asynchronously from the selection owner; callers
// off the GTK thread wait for them up to kClipboardWait, so a copying program
// that hangs never stalls the watcher for long.
#include <gtk/gtk.h>

#include <cstring>
#include <future>
#include <map>

#include <fmt/format.h>

#include "capture/clipwatch.hpp"
#include "shell/gtk_app.hpp"

// Last: Xlib defines Status (and more) as macros, which App::Status must not meet.
#include <gdk/gdkx.h>
#undef Status

namespace shell {

namespace {

constexpr auto kClipboardWait = std::chrono::seconds(2);

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

void on_owner_change(GtkClipboard*, GdkEvent* event, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  const int64_t count = ++app->clipboard_changes;
  // GDK hands our own windows as themselves and other clients' as foreign
  // wrappers (or none): a copy made by any of our windows is our own.
  GdkWindow* owner = event->owner_change.owner;
  if (owner && gdk_window_get_window_type(owner) != GDK_WINDOW_FOREIGN)
    clipwatch::OWN.store(count, std::memory_order_release);
}

// The file each drag out of a window offers, by window label (GTK thread).
std::map<std::string, std::string, std::less<>>& drag_uris() {
  static std::map<std::string, std::string, std::less<>> uris;
  return uris;
}

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer label) {
  auto it = drag_uris().find(static_cast<const char*>(label));
  if (it == drag_uris().end()) return;
  gchar* uris[] = {const_cast<gchar*>(it->second.c_str()), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

ClipboardImage to_rgba(GdkPixbuf* pb) {
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb)) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  ClipboardImage out;
  out.width = static_cast<uint32_t>(gdk_pixbuf_get_width(rgba));
  out.height = static_cast<uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* px = gdk_pixbuf_read_pixels(rgba);
  out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
  for (uint32_t y = 0; y < out.height; ++y)
    std::memcpy(out.rgba.data() + static_cast<size_t>(y) * out.width * 4, px + static_cast<size_t>(y) * stride,
                static_cast<size_t>(out.width) * 4);
  g_object_unref(rgba);
  return out;
}

}  // namespace

void watch_clipboard(GtkApp& app) {
  g_signal_connect(clipboard(), "owner-change", G_CALLBACK(on_owner_change), &app);
}

void watch_hover(WindowEntry& w) {
  gtk_widget_add_events(GTK_WIDGET(w.window), GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
  auto crossing = +[](GtkWidget*, GdkEventCrossing* e, gpointer label) -> gboolean {
    // Moving between the window and its own web view is no coming or going.
    if (e->detail == GDK_NOTIFY_INFERIOR) return FALSE;
    if (GtkApp* app = gtk_app_if_any())
      (void)app->emit_to(static_cast<const char*>(label), "bar-hover", e->type == GDK_ENTER_NOTIFY);
    return FALSE;
  };
  // The label lives as long as the window.
  auto* label = g_strdup(w.label.c_str());
  g_object_set_data_full(G_OBJECT(w.window), "corvane-hover-label", label, g_free);
  g_signal_connect(w.window, "enter-notify-event", G_CALLBACK(crossing), label);
  g_signal_connect(w.window, "leave-notify-event", G_CALLBACK(crossing), label);
}

int64_t GtkApp::clipboard_change_count() { return clipboard_changes.load(); }

std::vector<std::string> GtkApp::clipboard_targets() {
  auto answer = std::make_shared<std::promise<std::vector<std::string>>>();
  auto got = answer->get_future();
  post([answer] {
    gtk_clipboard_request_targets(
        clipboard(),
        +[](GtkClipboard*, GdkAtom* atoms, gint n, gpointer data) {
          auto* p = static_cast<std::shared_ptr<std::promise<std::vector<std::string>>>*>(data);
          std::vector<std::string> names;
          for (gint i = 0; i < n; ++i) {
            gchar* name = gdk_atom_name(atoms[i]);
            names.emplace_back(name);
            g_free(name);
          }
          (*p)->set_value(std::move(names));
          delete p;
        },
        new std::shared_ptr<std::promise<std::vector<std::string>>>(answer));
  });
  if (on_gtk_thread() || got.wait_for(kClipboardWait) != std::future_status::ready) return {};
  return got.get();
}

std::optional<ClipboardImage> GtkApp::clipboard_image() {
  using Answer = std::optional<ClipboardImage>;
  auto answer = std::make_shared<std::promise<Answer>>();
  auto got = answer->get_future();
  post([answer] {
    gtk_clipboard_request_image(
        clipboard(),
        +[](GtkClipboard*, GdkPixbuf* pb, gpointer data) {
          auto* p = static_cast<std::shared_ptr<std::promise<Answer>>*>(data);
          (*p)->set_value(pb ? Answer(to_rgba(pb)) : std::nullopt);
          delete p;
        },
        new std::shared_ptr<std::promise<Answer>>(answer));
  });
  if (on_gtk_thread() || got.wait_for(kClipboardWait) != std::future_status::ready) return std::nullopt;
  return got.get();
}

App::Status GtkApp::set_clipboard_image(const ClipboardImage& image) {
  if (image.width == 0 || image.height == 0 || image.rgba.size() < static_cast<size_t>(image.width) * image.height * 4)
    return std::unexpected("Empty image");
  return on_gtk([&]() -> Status {
    GBytes* bytes = g_bytes_new(image.rgba.data(), static_cast<size_t>(image.width) * image.height * 4);
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                              static_cast<int>(image.height), static_cast<int>(image.width * 4));
    g_bytes_unref(bytes);
    if (!pb) return std::unexpected("The picture could not be put on the clipboard.");
    gtk_clipboard_set_image(clipboard(), pb);
    g_object_unref(pb);
    return {};
  });
}

std::optional<bool> GtkApp::window_focused(std::string_view label) {
  return on_gtk([&]() -> std::optional<bool> {
    auto* w = find(label);
    if (!w) return std::nullopt;
    return gtk_window_is_active(w->window) != FALSE;
  });
}

bool GtkApp::own_window_active() {
  return on_gtk([&] {
    for (auto& [label, w] : windows_)
      if (gtk_window_is_active(w->window)) return true;
    return false;
  });
}

App::Status GtkApp::set_window_opacity(std::string_view label, double opacity) {
  return on_gtk([&]() -> Status {
    auto* w = find(label);
    if (!w) return std::unexpected(fmt::format("window not found: {}", label));
    // On a top-level window GTK sets _NET_WM_WINDOW_OPACITY for the compositor.
    gtk_widget_set_opacity(GTK_WIDGET(w->window), std::clamp(opacity, 0.0, 1.0));
    return {};
  });
}

std::optional<uint64_t> GtkApp::native_window_id(std::string_view label) {
  return on_gtk([&]() -> std::optional<uint64_t> {
    auto* w = find(label);
    if (!w) return std::nullopt;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return std::nullopt;
    return static_cast<uint64_t>(GDK_WINDOW_XID(gw));
  });
}

std::optional<std::pair<double, double>> GtkApp::pointer_position() {
  return on_gtk([&]() -> std::optional<std::pair<double, double>> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::nullopt;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
    double s = m ? gdk_monitor_get_scale_factor(m) : 1;
    if (s <= 0) s = 1;
    return std::pair<double, double>{x * s, y * s};
  });
}

App::Status GtkApp::start_file_drag(std::string_view label, const std::filesystem::path& file,
                                    const std::filesystem::path& icon) {
  return on_gtk([&]() -> Status {
    auto* w = find(label);
    if (!w) return std::unexpected(fmt::format("window not found: {}", label));
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(std::filesystem::absolute(file).c_str(), nullptr, &err);
    if (!uri) {
      Status s = std::unexpected(std::string(err ? err->message : "bad file name"));
      if (err) g_error_free(err);
      return s;
    }
    GtkWidget* source = GTK_WIDGET(w->window);
    if (!drag_uris().contains(label)) {
      g_signal_connect(source, "drag-data-get", G_CALLBACK(on_drag_data_get),
                       const_cast<char*>(w->label.c_str()));  // the entry outlives its window's signals
    }
    drag_uris()[std::string(label)] = uri;
    g_free(uri);
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    GdkEvent* current = gtk_get_current_event();
    GdkDragContext* ctx = gtk_drag_begin_with_coordinates(source, targets, GDK_ACTION_COPY, 1, current, -1, -1);
    if (current) gdk_event_free(current);
    gtk_target_list_unref(targets);
    if (!ctx) return std::unexpected("The drag could not start.");
    if (GdkPixbuf* pic = gdk_pixbuf_new_from_file_at_scale(icon.c_str(), 128, 128, TRUE, nullptr)) {
      gtk_drag_set_icon_pixbuf(ctx, pic, 0, 0);
      g_object_unref(pic);
    }
    return {};
  });
}

}  // namespace shell
