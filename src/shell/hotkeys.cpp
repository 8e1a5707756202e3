// System-wide shortcuts: passive key grabs on the X root window, one per
// combination of the lock keys (Caps Lock, Num Lock) so that a shortcut fires
// whatever those are; a filter on the root window sees the presses. Kept apart
// from the rest of the shell because Xlib's macros clash with our names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

#include <fmt/format.h>

#include <expected>
#include <string>
#include <vector>

#include "shell/accel.hpp"

namespace shell {

// Declared in gtk_app.hpp, which cannot be included here (Xlib defines `Status`).
std::expected<std::string, std::string> grab_shortcut(std::string_view accelerator);
void ungrab_all_shortcuts();
void fire_shortcut();

namespace {

constexpr unsigned kModifierMask = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

struct Grab {
  KeyCode code;
  unsigned mods;
};
std::vector<Grab> g_grabs;  // GTK thread only

GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
  auto* e = static_cast<XEvent*>(xevent);
  if (e->type != KeyPress) return GDK_FILTER_CONTINUE;  // releases are ignored
  for (const auto& g : g_grabs)
    if (e->xkey.keycode == g.code && (e->xkey.state & kModifierMask) == g.mods) {
      fire_shortcut();
      return GDK_FILTER_REMOVE;
    }
  return GDK_FILTER_CONTINUE;
}

void ungrab(Display* dpy, Window root, const Grab& g) {
  for (unsigned lock : kLockVariants) XUngrabKey(dpy, g.code, g.mods | lock, root);
}

}  // namespace

std::expected<std::string, std::string> grab_shortcut(std::string_view text) {
  auto parsed = parse_global_shortcut(text);
  if (!parsed) return std::unexpected(parsed.error());
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return std::unexpected("Global shortcuts need an X11 display.");
  GdkWindow* root_window = gdk_get_default_root_window();
  Display* dpy = GDK_WINDOW_XDISPLAY(root_window);
  Window root = GDK_WINDOW_XID(root_window);
  KeySym sym = XStringToKeysym(parsed->key.c_str());
  KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
  if (code == 0) return std::unexpected(fmt::format("{} has no key on this keyboard", text));
  unsigned mods = (parsed->ctrl ? ControlMask : 0) | (parsed->shift ? ShiftMask : 0) |
                  (parsed->alt ? Mod1Mask : 0) | (parsed->super ? Mod4Mask : 0);
  for (const auto& g : g_grabs)
    if (g.code == code && g.mods == mods) return std::unexpected(fmt::format("{} is already registered", text));
  static bool filtering = false;
  if (!filtering) {
    gdk_window_add_filter(root_window, on_root_event, nullptr);
    filtering = true;
  }
  Grab grab{code, mods};
  gdk_x11_display_error_trap_push(display);
  for (unsigned lock : kLockVariants) XGrabKey(dpy, code, mods | lock, root, False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  if (gdk_x11_display_error_trap_pop(display) != 0) {
    gdk_x11_display_error_trap_push(display);
    ungrab(dpy, root, grab);
    gdk_x11_display_error_trap_pop_ignored(display);
    return std::unexpected(fmt::format("{} is taken by another application", text));
  }
  g_grabs.push_back(grab);
  return gtk_accelerator(*parsed);
}

void ungrab_all_shortcuts() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  GdkWindow* root_window = gdk_get_default_root_window();
  gdk_x11_display_error_trap_push(display);
  for (const auto& g : g_grabs) ungrab(GDK_WINDOW_XDISPLAY(root_window), GDK_WINDOW_XID(root_window), g);
  gdk_x11_display_error_trap_pop_ignored(display);
  g_grabs.clear();
}

}  // namespace shell
