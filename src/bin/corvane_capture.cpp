// The capture helper: takes one picture of the X11 screen and writes it to the
// path given last, as PNG or JPEG. The application starts it for every screen
// capture (src/capture/), so that a selection overlay with its pointer and
// keyboard grabs lives in a process of its own and ends with it.
//
//   corvane_capture [-x] [-o] [-t png|jpg] (-i -s | -i -w | -m | -R x,y,w,h | -l XID) PATH
//   corvane_capture --probe        exit status 0 when the display opens
//
// -i -s / -i -w: the screen is frozen under a full-screen overlay; a drag takes
// that area, a click the top-level window under the pointer, Escape ends with
// status 0, no file and nothing on standard error. -m: the primary monitor.
// -R: a rectangle of the screen. -l: one window by id. -x and -o are accepted
// and change nothing (there is no capture sound and no window shadow here).
// Once the overlay holds the pointer and keyboard, "ready" is printed on
// standard output. Failures: a reason on standard error, status 1.
#include <fcntl.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// Movement below this many pixels between press and release is a click.
constexpr int kDragThreshold = 4;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

struct Options {
  bool interactive = false, area = false, window = false, main_display = false, probe = false;
  std::optional<Rect> rect;
  std::optional<unsigned long> xid;
  std::string format = "png";
  std::string path;
};

[[noreturn]] void fail(const std::string& reason) {
  std::fprintf(stderr, "%s\n", reason.c_str());
  std::exit(1);
}

std::optional<Rect> parse_rect(const char* s) {
  Rect r;
  if (std::sscanf(s, "%d,%d,%d,%d", &r.x, &r.y, &r.w, &r.h) != 4 || r.w <= 0 || r.h <= 0) return std::nullopt;
  return r;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) fail("option " + a + " needs a value");
      return argv[++i];
    };
    if (a == "--probe") o.probe = true;
    else if (a == "-i") o.interactive = true;
    else if (a == "-s") o.area = true;
    else if (a == "-w") o.window = true;
    else if (a == "-m") o.main_display = true;
    else if (a == "-x" || a == "-o") continue;
    else if (a == "-t") o.format = next();
    else if (a == "-R") {
      o.rect = parse_rect(next());
      if (!o.rect) fail("bad rectangle");
    } else if (a == "-l") {
      char* end = nullptr;
      const char* v = next();
      o.xid = std::strtoul(v, &end, 0);
      if (!*v || *end) fail("bad window id");
    } else if (i == argc - 1 && !a.starts_with("-")) o.path = a;
    else fail("unknown option " + a);
  }
  if (o.format == "jpeg") o.format = "jpg";
  if (o.format != "png" && o.format != "jpg") fail("unknown picture format " + o.format);
  if (!o.probe && o.path.empty()) fail("no output path");
  return o;
}

Rect screen_rect() {
  GdkWindow* root = gdk_get_default_root_window();
  return {0, 0, gdk_window_get_width(root), gdk_window_get_height(root)};
}

Rect clip(Rect r, const Rect& to) {
  int x1 = std::max(r.x, to.x), y1 = std::max(r.y, to.y);
  int x2 = std::min(r.x + r.w, to.x + to.w), y2 = std::min(r.y + r.h, to.y + to.h);
  return {x1, y1, std::max(0, x2 - x1), std::max(0, y2 - y1)};
}

GdkPixbuf* grab(const Rect& r) {
  Rect c = clip(r, screen_rect());
  if (c.w <= 0 || c.h <= 0) fail("the rectangle lies outside the screen");
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), c.x, c.y, c.w, c.h);
  if (!pb) fail("the screen could not be read");
  return pb;
}

// Written once, exclusively: a file or link already at `path` is an error.
void write_picture(GdkPixbuf* pb, const Options& o) {
  gchar* buf = nullptr;
  gsize len = 0;
  GError* err = nullptr;
  bool ok = o.format == "png" ? gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", &err, nullptr)
                              : gdk_pixbuf_save_to_buffer(pb, &buf, &len, "jpeg", &err, "quality", "90", nullptr);
  if (!ok) fail(err ? err->message : "the picture could not be encoded");
  int fd = ::open(o.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail(std::string("cannot write ") + o.path + ": " + std::strerror(errno));
  gsize done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, buf + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::unlink(o.path.c_str());
      fail(std::string("cannot write ") + o.path + ": " + std::strerror(e));
    }
    done += static_cast<gsize>(n);
  }
  ::close(fd);
  g_free(buf);
}

// The rectangle of a window on the screen, border included.
// A window that went away in between is an X error, trapped here.
std::optional<Rect> window_rect(Display* d, Window w) {
  GdkDisplay* gd = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gd);
  XWindowAttributes a;
  int rx = 0, ry = 0;
  Window child;
  bool ok = XGetWindowAttributes(d, w, &a) && XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &rx, &ry, &child);
  if (gdk_x11_display_error_trap_pop(gd) != 0 || !ok) return std::nullopt;
  return Rect{rx - a.border_width, ry - a.border_width, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
}

// The topmost viewable top-level window at (x, y), other than `skip`.
std::optional<Rect> toplevel_at(Display* d, int x, int y, Window skip) {
  Window root_ret, parent;
  Window* kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &kids, &n)) return std::nullopt;
  std::optional<Rect> found;
  for (unsigned i = n; i-- > 0 && !found;) {  // top of the stack last
    if (kids[i] == skip) continue;
    XWindowAttributes a;
    GdkDisplay* gd = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gd);
    bool ok = XGetWindowAttributes(d, kids[i], &a);
    if (gdk_x11_display_error_trap_pop(gd) != 0 || !ok || a.map_state != IsViewable || a.c_class != InputOutput) continue;
    auto r = window_rect(d, kids[i]);
    if (r && x >= r->x && x < r->x + r->w && y >= r->y && y < r->y + r->h) found = r;
  }
  if (kids) XFree(kids);
  return found;
}

// --- the selection overlay -------------------------------------------------------

struct Overlay {
  Options opts;
  GdkPixbuf* frozen = nullptr;
  GtkWidget* window = nullptr;
  bool pressed = false;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int status = 0;
};

Rect selection(const Overlay& s) {
  return {std::min(s.x0, s.x1), std::min(s.y0, s.y1), std::abs(s.x1 - s.x0), std::abs(s.y1 - s.y0)};
}

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto& s = *static_cast<Overlay*>(data);
  gdk_cairo_set_source_pixbuf(cr, s.frozen, 0, 0);
  cairo_paint(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.3);
  cairo_paint(cr);
  if (s.pressed) {
    Rect r = selection(s);
    cairo_save(cr);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_clip(cr);
    gdk_cairo_set_source_pixbuf(cr, s.frozen, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, r.x + 0.5, r.y + 0.5, std::max(0, r.w - 1), std::max(0, r.h - 1));
    cairo_stroke(cr);
  }
  return TRUE;
}

void finish(Overlay& s, std::optional<Rect> take) {
  gtk_widget_hide(s.window);
  if (take) {
    Rect c = clip(*take, {0, 0, gdk_pixbuf_get_width(s.frozen), gdk_pixbuf_get_height(s.frozen)});
    if (c.w > 0 && c.h > 0) {
      GdkPixbuf* part = gdk_pixbuf_new_subpixbuf(s.frozen, c.x, c.y, c.w, c.h);
      write_picture(part, s.opts);
      g_object_unref(part);
    }
  }
  gtk_main_quit();
}

gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer data) {
  if (e->keyval == GDK_KEY_Escape) finish(*static_cast<Overlay*>(data), std::nullopt);
  return TRUE;
}

gboolean on_press(GtkWidget* w, GdkEventButton* e, gpointer data) {
  auto& s = *static_cast<Overlay*>(data);
  if (e->button != 1) return TRUE;
  s.pressed = true;
  s.x0 = s.x1 = static_cast<int>(e->x_root);
  s.y0 = s.y1 = static_cast<int>(e->y_root);
  gtk_widget_queue_draw(w);
  return TRUE;
}

gboolean on_motion(GtkWidget* w, GdkEventMotion* e, gpointer data) {
  auto& s = *static_cast<Overlay*>(data);
  if (!s.pressed) return TRUE;
  s.x1 = static_cast<int>(e->x_root);
  s.y1 = static_cast<int>(e->y_root);
  gtk_widget_queue_draw(w);
  return TRUE;
}

gboolean on_release(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto& s = *static_cast<Overlay*>(data);
  if (e->button != 1 || !s.pressed) return TRUE;
  s.x1 = static_cast<int>(e->x_root);
  s.y1 = static_cast<int>(e->y_root);
  Rect r = selection(s);
  if (r.w >= kDragThreshold || r.h >= kDragThreshold) {
    finish(s, r);
    return TRUE;
  }
  Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  Window own = GDK_WINDOW_XID(gtk_widget_get_window(s.window));
  finish(s, toplevel_at(d, s.x1, s.y1, own));  // a click on the bare desktop takes nothing
  return TRUE;
}

gboolean on_mapped(GtkWidget* w, GdkEvent*, gpointer) {
  GdkWindow* gw = gtk_widget_get_window(w);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkCursor* cross = gdk_cursor_new_for_display(gdk_display_get_default(), GDK_CROSSHAIR);
  // The window manager may still hold the pointer for a moment after mapping.
  GdkGrabStatus got = GDK_GRAB_NOT_VIEWABLE;
  for (int i = 0; i < 50 && got != GDK_GRAB_SUCCESS; ++i) {
    got = gdk_seat_grab(seat, gw, GDK_SEAT_CAPABILITY_ALL, TRUE, cross, nullptr, nullptr, nullptr);
    if (got != GDK_GRAB_SUCCESS) g_usleep(20000);
  }
  g_object_unref(cross);
  if (got != GDK_GRAB_SUCCESS) fail("the pointer and keyboard could not be grabbed");
  std::printf("ready\n");
  std::fflush(stdout);
  return FALSE;
}

int select_interactively(const Options& o) {
  Overlay s;
  s.opts = o;
  Rect screen = screen_rect();
  s.frozen = grab(screen);
  s.window = gtk_window_new(GTK_WINDOW_POPUP);  // override-redirect: above everything, no frame
  gtk_window_set_title(GTK_WINDOW(s.window), "Corvane capture");
  gtk_window_move(GTK_WINDOW(s.window), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(s.window), screen.w, screen.h);
  gtk_widget_set_app_paintable(s.window, TRUE);
  gtk_widget_add_events(s.window, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                      GDK_KEY_PRESS_MASK | GDK_STRUCTURE_MASK);
  g_signal_connect(s.window, "draw", G_CALLBACK(on_draw), &s);
  g_signal_connect(s.window, "key-press-event", G_CALLBACK(on_key), &s);
  g_signal_connect(s.window, "button-press-event", G_CALLBACK(on_press), &s);
  g_signal_connect(s.window, "button-release-event", G_CALLBACK(on_release), &s);
  g_signal_connect(s.window, "motion-notify-event", G_CALLBACK(on_motion), &s);
  g_signal_connect(s.window, "map-event", G_CALLBACK(on_mapped), &s);
  gtk_widget_show_all(s.window);
  gtk_main();
  g_object_unref(s.frozen);
  return s.status;
}

std::optional<Rect> primary_monitor() {
  GdkDisplay* d = gdk_display_get_default();
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (!m) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  return Rect{r.x, r.y, r.width, r.height};
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  if (o.probe) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    XCloseDisplay(d);
    return 0;
  }
  // One device pixel per coordinate: pictures keep the screen's real size.
  setenv("GDK_SCALE", "1", 1);
  setenv("GDK_DPI_SCALE", "1", 1);
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) fail("cannot open the X11 display");

  if (o.interactive) return select_interactively(o);
  GdkPixbuf* pb = nullptr;
  if (o.rect) pb = grab(*o.rect);
  else if (o.xid) {
    auto r = window_rect(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), *o.xid);
    if (!r) fail("no window " + std::to_string(*o.xid));
    pb = grab(*r);
  } else if (o.main_display) {
    auto r = primary_monitor();
    pb = grab(r ? *r : screen_rect());
  } else fail("nothing to capture");
  write_picture(pb, o);
  g_object_unref(pb);
  return 0;
}
