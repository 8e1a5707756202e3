// The desktop App: windows, events, dialogs, clipboard and the system opener.
#include "shell/gtk_app.hpp"


#include <fmt/format.h>

#include <cstdlib>
#include <unistd.h>

#include "base/logger.hpp"
#include "shell/accel.hpp"
#include "shell/asset_scope.hpp"
#include "shell/page_api.hpp"
#include "shell/updater.hpp"
#include "app/startup.hpp"

namespace shell {

namespace {

// Not owned here: set_gtk_app stores and clears it. gtk_app dereferences it unchecked, so code
// that may run before it is set or after it is cleared uses gtk_app_if_any.
GtkApp* g_app = nullptr;

std::unexpected<std::string> no_window(std::string_view label) {
  return std::unexpected(fmt::format("window not found: {}", label));
}

// Factor between GTK's logical units and device pixels. The geometry methods multiply by it on the
// way out and divide on the way in.
double scale_of(GtkWindow* w) {
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  return s > 0 ? s : 1.0;
}

// Tries the window's own monitor, then the primary one, then the first. A null window, or one not
// yet realized, starts at the primary; null comes back only when no display or monitor is found.
GdkMonitor* monitor_of(GtkWindow* w) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  GdkWindow* gw = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
  GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
  if (!m) m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return m;
}

// Returning TRUE tells WebKit the decision was made here; FALSE leaves it to WebKit's default
// handling, which is what responses and navigations within the app's origin get.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Our own page never navigates away from its origin and opens no windows itself:
  // links go to the browser through `open_external`.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    if (!uri || !std::string_view(uri).starts_with(kAppOrigin)) {
      logger::warn("Corvane::shell", "navigation away from the app page refused");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// An outside page (the page preview) follows web navigations only; its request
// to close arrives as a "corvane:" navigation.
gboolean on_outside_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           gpointer) {
  // Stays null until one of the branches finds a request; the address is then passed on as an
  // empty string, so outside_navigation still gives the verdict.
  WebKitURIRequest* req = nullptr;
  bool main_frame_response = false;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    req = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Images, scripts and frames inside the page are left to WebKit; the verdict on responses
    // concerns the main document.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    req = webkit_response_policy_decision_get_request(response);
    main_frame_response = true;
  } else {
    return FALSE;
  }
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  OutsideNavigation verdict = outside_navigation(uri ? uri : "", main_frame_response);
  if (verdict == OutsideNavigation::Allow) return FALSE;
  // Both refusing verdicts drop the request first; RefuseAndClose then closes the window as well.
  webkit_policy_decision_ignore(decision);
  if (verdict == OutsideNavigation::RefuseAndClose) {
    GtkApp* app = gtk_app_if_any();
    if (WindowEntry* w = app ? app->find_by_view(view) : nullptr) {
      // From the loop, not inside the signal: closing destroys the view that is
      // emitting it.
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            // Looks the window up again by label, because it may have gone between the signal and
            // this callback. The label is a heap copy that the destroy notification frees.
            GtkApp* a = gtk_app_if_any();
            if (WindowEntry* entry = a ? a->find(*static_cast<std::string*>(data)) : nullptr)
              gtk_window_close(entry->window);
            return G_SOURCE_REMOVE;
          },
          new std::string(w->label), [](gpointer data) { delete static_cast<std::string*>(data); });
    }
  }
  return TRUE;
}

// Dialogs attach to the main window. Without one they get a null parent, which GTK accepts.
GtkWindow* parent_window() {
  GtkApp* app = gtk_app_if_any();
  if (!app) return nullptr;
  if (auto* w = app->find("main")) return w->window;
  return nullptr;
}

}  // namespace

GtkApp& gtk_app() { return *g_app; }
GtkApp* gtk_app_if_any() { return g_app; }
void set_gtk_app(GtkApp* app) { g_app = app; }

// Remembers the constructing thread as the GTK thread, so the object has to be built on the thread
// that runs the main loop.
GtkApp::GtkApp() : gtk_thread_(std::this_thread::get_id()) {}

// Called on the thread that is running the loop, f runs before post returns; from other threads it
// is queued. A job posted from the GTK thread can therefore overtake one queued earlier by a
// worker.
void GtkApp::post(std::function<void()> f) {
  // The job lives on the heap because it may run after post has returned; the destroy notification
  // deletes it once it has run.
  auto* job = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Lets blocking work called from the GTK thread ask that same thread for something without a
// deadlock: the work moves to a worker while this thread keeps serving the loop. Other handlers
// can run meanwhile, so callers must expect state to have changed on return.
void GtkApp::run_beside_loop(const std::function<void()>& work) {
  if (!on_gtk_thread()) {
    work();
    return;
  }
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    // Set before the wakeup: the loop below may be blocked waiting for events, and when woken it
    // has to find done already true.
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  // The worker uses work and done by reference, so it must have ended before this frame goes away.
  worker.join();
}

// The pointer belongs to windows_ and is valid until forget removes the entry. Call it on the GTK
// thread, where the map is changed, and do not keep the result across a return to the loop.
WindowEntry* GtkApp::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// Used by the command channel to learn which window sent a message. create_on_gtk fills content
// for application pages alone.
WindowEntry* GtkApp::find_by_content(WebKitUserContentManager* content) {
  for (auto& [_, w] : windows_)
    if (w->content == content) return w.get();
  return nullptr;
}

// The null test keeps a null argument from matching an entry whose view is not set.
WindowEntry* GtkApp::find_by_view(WebKitWebView* view) {
  for (auto& [_, w] : windows_)
    if (view && w->view == view) return w.get();
  return nullptr;
}

void GtkApp::deliver(WindowEntry& w, const std::string& script) {
  // Application events are kept from outside pages, whatever label the sender named.
  if (!w.app_page || !w.view) return;
  // The length -1 marks a NUL-terminated script. No callback is given, so an error inside the page
  // is not reported here.
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

App::Status GtkApp::emit(std::string_view event, const Json& payload) {
  // The event name is encoded as JSON too, so quotes or backslashes in it cannot break the
  // generated script.
  std::string script = deliver_event_script(Json(std::string(event)).dump(), payload.dump());
  // The capture bar's own events go to the bar alone.
  bool bar_only = event == "bar-show" || event == "bar-hover";
  // The script is copied into the job, since the caller does not wait. Success means the event was
  // posted, not that a page received it.
  post([this, script, bar_only] {
    for (auto& [label, w] : windows_)
      if (!bar_only || label == "capture-bar") deliver(*w, script);
  });
  return {};
}

App::Status GtkApp::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  std::string script = deliver_event_script(Json(std::string(event)).dump(), payload.dump());
  // An owned copy, because the job may run after the caller's label is gone. If no window has that
  // label by then, the event is dropped silently.
  std::string target(label);
  post([this, script, target] {
    if (auto* w = find(target)) deliver(*w, script);
  });
  return {};
}

std::vector<std::string> GtkApp::window_labels() {
  return on_gtk([this] {
    std::vector<std::string> out;
    for (auto& [label, _] : windows_) out.push_back(label);
    return out;
  });
}

bool GtkApp::has_window(std::string_view label) {
  return on_gtk([&] { return find(label) != nullptr; });
}

// The shape can be passed by reference because on_gtk returns the result of the lambda, so the
// caller is still waiting while it is in use.
App::Status GtkApp::create_window(const WindowSpec& shape) {
  return on_gtk([&] { return create_on_gtk(shape); });
}

// Runs on the GTK thread. Both refusals come before any widget is made, so a failed call leaves
// nothing to undo. Scripts and signal handlers are attached before the page loads, and the entry
// is stored before the window is shown.
App::Status GtkApp::create_on_gtk(const WindowSpec& shape) {
  if (find(shape.label)) return std::unexpected(fmt::format("a window labelled {} exists", shape.label));
  if (!app_context) return std::unexpected("The window system is not ready.");
  // Held locally until it is moved into windows_ near the end. The move transfers the pointer, not
  // the object, so w stays valid throughout.
  auto entry = std::make_unique<WindowEntry>();
  WindowEntry& w = *entry;
  w.label = shape.label;
  w.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w.window, shape.title.c_str());
  gtk_window_set_default_size(w.window, static_cast<int>(shape.width), static_cast<int>(shape.height));
  if (shape.min_width > 0 || shape.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(shape.min_width);
    hints.min_height = static_cast<int>(shape.min_height);
    gtk_window_set_geometry_hints(w.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(w.window, shape.resizable);
  gtk_window_set_decorated(w.window, shape.decorations);
  // floating_panel implies both taskbar hints here and keep-above below, whatever the separate
  // flags say.
  if (shape.skip_taskbar || shape.floating_panel) {
    gtk_window_set_skip_taskbar_hint(w.window, TRUE);
    gtk_window_set_skip_pager_hint(w.window, TRUE);
  }
  if (shape.always_on_top || shape.floating_panel) {
    gtk_window_set_keep_above(w.window, TRUE);
    // Recorded because window_geometry reports this flag instead of asking the window manager.
    w.on_top = true;
  }
  if (shape.floating_panel) {
    // A non-activating panel: it never takes the keyboard from the application in front.
    gtk_window_set_accept_focus(w.window, FALSE);
    // Covers the moment the window appears, while the line above covers later clicks and focus
    // changes.
    gtk_window_set_focus_on_map(w.window, FALSE);
    gtk_window_stick(w.window);
    gtk_window_set_type_hint(w.window, GDK_WINDOW_TYPE_HINT_UTILITY);
  }
  if (shape.transparent) {
    // Transparency needs three parts: a visual with alpha, set before the window is realized; a
    // window whose background GTK does not paint; and, further down, a web view with a clear
    // background. Without an alpha visual the window is still created, with the default one.
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(w.window));
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(w.window), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(w.window), TRUE);
  }
  if (shape.hover_events) watch_hover(w);
  // An explicit position wins over centring when both are asked for.
  if (shape.position) {
    gtk_window_move(w.window, static_cast<int>(shape.position->first), static_cast<int>(shape.position->second));
  } else if (shape.center) {
    gtk_window_set_position(w.window, GTK_WIN_POS_CENTER);
  }

  std::string uri;
  // An empty url selects the application page; anything else is an outside page and gets neither
  // the command channel nor the events sent through deliver.
  if (shape.url.empty()) {
    w.app_page = true;
    w.content = webkit_user_content_manager_new();
    w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_context, "user-content-manager",
                                          w.content, nullptr));
    g_object_unref(w.content);  // the view holds it
    // Has to precede the load, so that the page API is injected at the start of the first document
    // and the message handler is already registered.
    attach_channel(*this, w);
    // Added after the channel's script and injected at the same point, so it runs after the page
    // API has been set up.
    if (!extra_page_script.empty()) {
      WebKitUserScript* extra =
          webkit_user_script_new(extra_page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(w.content, extra);
      webkit_user_script_unref(extra);
    }
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    // Without a query the origin itself is loaded; a query of "view=bar" loads
    // "index.html?view=bar" below it.
    uri = std::string(kAppOrigin) + (shape.query.empty() ? "" : "index.html?" + shape.query);
  } else {
    // An outside page: its own context, where neither our schemes nor the channel
    // exist, and its own content manager, which carries the window's script and
    // no message handler.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!shape.init_script.empty()) {
      WebKitUserScript* script =
          webkit_user_script_new(shape.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    // Uses a local content manager and leaves w.content alone, so find_by_content is no way to
    // reach this window; on_outside_policy finds it by its view.
    w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", outside_context, "user-content-manager",
                                          content, nullptr));
    g_object_unref(content);  // the view holds it
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_outside_policy), nullptr);
    uri = shape.url;
  }
  if (shape.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &clear);
  }
  w.box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_box_pack_end(w.box, GTK_WIDGET(w.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.box));
  g_signal_connect(w.window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                     auto* label = static_cast<std::string*>(data);
                     // Copied before the heap label is deleted, since the rest of the handler
                     // still needs the name.
                     std::string name = *label;
                     delete label;
                     GtkApp* app = gtk_app_if_any();
                     if (!app) return;
                     auto* entry = app->find(name);
                     // The widget is compared as well as the label, so the end of an old window
                     // cannot remove a newer entry that has taken over its label.
                     if (entry && GTK_WIDGET(entry->window) == widget) app->forget(name);
                     // Sent after forget, so the event goes to the windows that remain.
                     if (name == "peek") (void)app->emit("peek-closed", nullptr);
                     // The level test avoids asking GTK to quit a main loop that is not running,
                     // for instance when the window is destroyed during shutdown.
                     if (name == "main" && gtk_main_level() > 0) gtk_main_quit();
                   }),
                   new std::string(shape.label));
  webkit_web_view_load_uri(w.view, uri.c_str());
  // Shows the contents but not the window itself, so a window created invisible needs just a
  // gtk_widget_show later.
  gtk_widget_show_all(GTK_WIDGET(w.box));
  // Stored before the window is shown, so handlers triggered by showing it can already find the
  // entry.
  windows_[shape.label] = std::move(entry);
  if (shape.visible) {
    // Presenting asks for the keyboard focus, which a floating panel must not do even when the
    // shape requests focus; it is merely shown.
    if (shape.focus && !shape.floating_panel)
      gtk_window_present(w.window);
    else
      gtk_widget_show(GTK_WIDGET(w.window));
  }
  return {};
}

// Called from the destroy handler. Pointers to the entry that find returned earlier are invalid
// afterwards; an unknown label is ignored.
void GtkApp::forget(std::string_view label) {
  auto it = windows_.find(label);
  if (it != windows_.end()) windows_.erase(it);
}

// Makes the window visible without asking for focus; focus_window does that.
App::Status GtkApp::show_window(std::string_view label) {
  return on_gtk([&]() -> Status {
    auto* w = find(label);
    if (!w) return no_window(label);
    gtk_widget_show(GTK_WIDGET(w->window));
    return {};
  });
}

// The entry stays in windows_, so events still reach the hidden page and show_window can bring it
// back.
App::Status GtkApp::hide_window(std::string_view label) {
  return on_gtk([&]() -> Status {
    auto* w = find(label);
    if (!w) return no_window(label);
    gtk_widget_hide(GTK_WIDGET(w->window));
    return {};
  });
}

App::Status GtkApp::unminimize_window(std::string_view label) {
  return on_gtk([&]() -> Status {
    auto* w = find(label);
    if (!w) return no_window(label);
    gtk_window_deiconify(w->window);
    return {};
  });
}

// gtk_window_present also shows a hidden window and restores a minimized one, so neither has to be
// done first.
App::Status GtkApp::focus_window(std::string_view label) {
  return on_gtk([&]() -> Status {
    auto* w = find(label);
    if (!w) return no_window(label);
    gtk_window_present(w->window);
    return {};
  });
}

// Success means the close was requested. The window goes away later, from the loop, so its label
// may still be listed right after this returns.
App::Status GtkApp::close_window(std::string_view label) {
  return on_gtk([&]() -> Status {
    auto* w = find(label);
    if (!w) return no_window(label);
    gtk_window_close(w->window);  // the same path as the close button: delete-event, then destroy
    return {};
  });
}

App::Status GtkApp::set_window_title(std::string_view label, std::string_view title) {
  return on_gtk([&]() -> Status {
    auto* w = find(label);
    if (!w) return no_window(label);
    // The view need not end in a NUL, which GTK expects; the temporary string supplies it for the
    // length of the call.
    gtk_window_set_title(w->window, std::string(title).c_str());
    return {};
  });
}

App::Status GtkApp::navigate_window(std::string_view label, std::string_view url) {
  std::string target(url);
  return on_gtk([&]() -> Status {
    auto* w = find(label);
    if (!w) return no_window(label);
    // The application window must keep showing the app's own page, because its view carries the
    // command channel.
    if (w->app_page) return std::unexpected(fmt::format("window {} shows the application page", label));
    webkit_web_view_load_uri(w->view, target.c_str());
    return {};
  });
}

std::optional<WindowGeometry> GtkApp::window_geometry(std::string_view label) {
  return on_gtk([&]() -> std::optional<WindowGeometry> {
    auto* w = find(label);
    if (!w) return std::nullopt;
    // GTK reports logical units while callers get device pixels: at scale 2, a window at 100,50 of
    // 800x600 is reported as 200,100 and 1600x1200.
    double s = scale_of(w->window);
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(w->window, &x, &y);
    gtk_window_get_size(w->window, &width, &height);
    WindowGeometry g;
    g.outer = {x * s, y * s, width * s, height * s};
    g.scale = s;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
    // Before the window is realized there is no GdkWindow to ask, and it counts as not minimized.
    g.minimized = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
    g.visible = gtk_widget_get_visible(GTK_WIDGET(w->window));
    // This flag and the next report what was last requested through this class, not what the
    // window manager actually did.
    g.fullscreen = w->fullscreen;
    g.always_on_top = w->on_top;
    return g;
  });
}

App::Status GtkApp::set_window_rect(std::string_view label, const paths::Rect& rect) {
  return on_gtk([&]() -> Status {
    auto* w = find(label);
    if (!w) return no_window(label);
    double s = scale_of(w->window);
    // The inverse of window_geometry: device pixels are divided by the scale, and the fraction is
    // dropped, so x = 101 at scale 2 moves the window to 50.
    gtk_window_move(w->window, static_cast<int>(rect.x / s), static_cast<int>(rect.y / s));
    // GTK requires a size of at least 1, which a very small or zero rectangle would miss after the
    // division.
    gtk_window_resize(w->window, std::max(1, static_cast<int>(rect.w / s)), std::max(1, static_cast<int>(rect.h / s)));
    return {};
  });
}

std::optional<paths::Rect> GtkApp::window_work_area(std::string_view label) {
  return on_gtk([&]() -> std::optional<paths::Rect> {
    auto* w = find(label);
    // An unknown label is no error here: the null window makes monitor_of fall back to the primary
    // monitor.
    GdkMonitor* m = monitor_of(w ? w->window : nullptr);
    if (!m) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_workarea(m, &r);
    double s = gdk_monitor_get_scale_factor(m);
    if (s <= 0) s = 1;
    return paths::Rect{r.x * s, r.y * s, r.width * s, r.height * s};
  });
}

std::vector<paths::Monitor> GtkApp::monitors() {
  return on_gtk([] {
    std::vector<paths::Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    // Each origin is multiplied by its own monitor's scale, just like the size: a monitor at
    // logical x = 1920 with scale 2 is listed at 3840. Without a display the list is empty.
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle r;
      gdk_monitor_get_geometry(m, &r);
      double s = gdk_monitor_get_scale_factor(m);
      if (s <= 0) s = 1;
      GdkRectangle work;
      gdk_monitor_get_workarea(m, &work);
      // The model name may be null, and a string cannot be built from that; it is listed as empty.
      const char* model = gdk_monitor_get_model(m);
      out.push_back({{r.x * s, r.y * s, r.width * s, r.height * s}, s,
                     {work.x * s, work.y * s, work.width * s, work.height * s},
                     gdk_monitor_is_primary(m) != FALSE, model ? model : ""});
    }
    return out;
  });
}

void GtkApp::present_main() {
  on_gtk([this] {
    if (auto* w = find("main")) {
      // Covers a hidden window, a minimized one and one behind others in turn. When there is no
      // main window nothing happens, and the caller is not told.
      gtk_widget_show(GTK_WIDGET(w->window));
      gtk_window_deiconify(w->window);
      gtk_window_present(w->window);
    }
    return 0;
  });
}

App::Status GtkApp::set_fullscreen(std::string_view label, bool on) {
  return on_gtk([&]() -> Status {
    auto* w = find(label);
    if (!w) return no_window(label);
    // Kept for window_geometry, which returns this flag rather than reading the state back.
    w->fullscreen = on;
    if (on)
      gtk_window_fullscreen(w->window);
    else
      gtk_window_unfullscreen(w->window);
    return {};
  });
}

App::Status GtkApp::set_always_on_top(std::string_view label, bool on) {
  return on_gtk([&]() -> Status {
    auto* w = find(label);
    if (!w) return no_window(label);
    // Updates the same flag that create_on_gtk sets for floating panels, so the two must stay in
    // step with the hint given to GTK.
    w->on_top = on;
    gtk_window_set_keep_above(w->window, on);
    return {};
  });
}

App::Status GtkApp::minimize_window(std::string_view label) {
  return on_gtk([&]() -> Status {
    auto* w = find(label);
    if (!w) return no_window(label);
    gtk_window_iconify(w->window);
    return {};
  });
}

// Hands the move over to the window manager, which then follows the pointer until the button is
// released. It makes sense while the left button is held down in the window.
App::Status GtkApp::start_dragging(std::string_view label) {
  return on_gtk([&]() -> Status {
    auto* w = find(label);
    if (!w) return no_window(label);
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::unexpected("No pointer to drag the window with.");
    int x = 0, y = 0;
    // These are positions on the screen, not in the window, which is what the call below expects.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The 1 is the left mouse button. The request reaches this point as a command, with no GDK
    // event at hand to take a timestamp from.
    gtk_window_begin_move_drag(w->window, 1, x, y, GDK_CURRENT_TIME);
    return {};
  });
}

App::Status GtkApp::set_theme(std::string_view theme) {
  return on_gtk([&]() -> Status {
    // GTK 3 has one theme variant per process: follow the page's choice; "system" keeps the desktop's.
    if (GtkSettings* settings = gtk_settings_get_default())
      g_object_set(settings, "gtk-application-prefer-dark-theme", theme == "dark", nullptr);
    return {};
  });
}

std::optional<std::expected<App::Json, std::string>> GtkApp::updater(std::string_view op) {
  // Progress goes to the app's windows through emit, whichever of them asked. The callback keeps
  // this, so the app must outlive the update.
  return updater::page_call(op, [this](const Json& progress) { (void)emit("updater-progress", progress); });
}

// Label and enabled are independent: one that is absent leaves that property of the item
// unchanged.
App::Status GtkApp::set_menu_item(std::string_view id, std::optional<std::string> label, std::optional<bool> enabled) {
  std::string key(id);
  return on_gtk([&, key]() -> Status {
    auto it = menu_items.find(key);
    if (it == menu_items.end()) return std::unexpected(fmt::format("menu item not found: {}", key));
    if (label) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), label->c_str());
    if (enabled) gtk_widget_set_sensitive(it->second, *enabled);
    return {};
  });
}

// All grabbed shortcuts end in this one handler, which is not told which key was pressed. A press
// without an app or a handler is ignored.
void fire_shortcut() {
  GtkApp* app = gtk_app_if_any();
  if (app && app->on_shortcut) app->on_shortcut();
}

App::Status GtkApp::register_shortcut(std::string_view accelerator) {
  std::string text(accelerator);
  return on_gtk([this, text]() -> Status {
    // The grab comes first and is recorded only when it succeeds, so bound_shortcuts does not list
    // keys that were refused.
    auto keys = grab_shortcut(text);
    if (!keys) return std::unexpected(keys.error());
    bound_shortcuts.push_back(*keys);
    return {};
  });
}

// Releases the grabs and empties the record together, so later registrations start from an empty
// list.
App::Status GtkApp::unregister_all_shortcuts() {
  return on_gtk([this]() -> Status {
    ungrab_all_shortcuts();
    bound_shortcuts.clear();
    return {};
  });
}

void GtkApp::message(const MessageDialog& d) {
  on_gtk([&] {
    GtkMessageType type = d.kind == DialogKind::Error     ? GTK_MESSAGE_ERROR
                          : d.kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
                                                          : GTK_MESSAGE_INFO;
    // The text goes through "%s" so that a percent sign in it is not read as a format directive.
    // No stock buttons are requested, because the caller may supply its own labels.
    GtkWidget* dlg = gtk_message_dialog_new(parent_window(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                            d.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), d.title.empty() ? "Corvane" : d.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dlg), d.ok_label.empty() ? "OK" : d.ok_label.c_str(), GTK_RESPONSE_OK);
    // Runs a nested main loop until the dialog is answered: the caller waits, while events and
    // posted jobs are still served. The answer does not matter here.
    gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
    return 0;
  });
}

bool GtkApp::confirm(const MessageDialog& d) {
  return on_gtk([&] {
    GtkMessageType type = d.kind == DialogKind::Error     ? GTK_MESSAGE_ERROR
                          : d.kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
                                                          : GTK_MESSAGE_QUESTION;
    GtkWidget* dlg = gtk_message_dialog_new(parent_window(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                            d.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), d.title.empty() ? "Corvane" : d.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dlg), d.cancel_label.empty() ? "Cancel" : d.cancel_label.c_str(),
                          GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dlg), d.ok_label.empty() ? "OK" : d.ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_OK);
    // Anything but the OK button counts as a refusal, including Escape and closing the dialog's
    // window.
    bool ok = gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_OK;
    gtk_widget_destroy(dlg);
    return ok;
  });
}

namespace {

// Extensions are given without a dot: "png" becomes the pattern "*.png". The chooser takes
// ownership of each filter, so none is released here.
void add_filters(GtkFileChooser* chooser, const FileDialog& d) {
  for (const auto& f : d.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

}  // namespace

// nullopt means the user cancelled; an accepted dialog gives a vector, which holds one path unless
// multiple was set.
std::optional<std::vector<std::filesystem::path>> GtkApp::open_dialog(const FileDialog& d) {
  return on_gtk([&]() -> std::optional<std::vector<std::filesystem::path>> {
    GtkFileChooserAction action = d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(d.title.empty() ? nullptr : d.title.c_str(), parent_window(), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, d.multiple);
    if (d.default_path) gtk_file_chooser_set_current_folder(chooser, d.default_path->c_str());
    add_filters(chooser, d);
    std::optional<std::vector<std::filesystem::path>> out;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
      out.emplace();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* l = files; l; l = l->next) {
        out->emplace_back(static_cast<char*>(l->data));
        // The path has just been copied. The names and the list that carries them are separate
        // allocations, so each name is freed here and the list after the loop.
        g_free(l->data);
      }
      g_slist_free(files);
    }
    // The native dialog has no parent widget that would destroy it, so the reference from its
    // creation is dropped here on both outcomes.
    g_object_unref(native);
    return out;
  });
}

std::optional<std::filesystem::path> GtkApp::save_dialog(const FileDialog& d) {
  return on_gtk([&]() -> std::optional<std::filesystem::path> {
    GtkFileChooserNative* native = gtk_file_chooser_native_new(d.title.empty() ? nullptr : d.title.c_str(),
                                                               parent_window(), GTK_FILE_CHOOSER_ACTION_SAVE,
                                                               nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    // GTK asks before an existing file is chosen, so a returned path may exist and the user has
    // already agreed to replace it.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (d.default_path) {
      const auto& p = *d.default_path;
      // "/home/me/a.png" opens that folder with "a.png" filled in; a bare "a.png" fills in the
      // name and leaves the folder to GTK.
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
    add_filters(chooser, d);
    std::optional<std::filesystem::path> out;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
      // Can be null even after acceptance, when the chosen place has no local path; the result
      // then looks like a cancelled dialog.
      if (char* name = gtk_file_chooser_get_filename(chooser)) {
        out = std::filesystem::path(name);
        g_free(name);
      }
    }
    g_object_unref(native);
    return out;
  });
}

std::optional<std::string> GtkApp::clipboard_text() {
  return on_gtk([]() -> std::optional<std::string> {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // Waits for the program that owns the clipboard and runs the main loop meanwhile, so other
    // handlers may run before it returns. Null means there is no text to be had.
    gchar* text = gtk_clipboard_wait_for_text(cb);
    if (!text) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
  });
}

App::Status GtkApp::set_clipboard_text(std::string_view text) {
  std::string t(text);
  return on_gtk([t]() -> Status {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, t.c_str(), static_cast<int>(t.size()));
    // Asks the clipboard manager to keep the text, so that it can outlast this process.
    gtk_clipboard_store(cb);
    return {};
  });
}

// Runs on the calling thread, without a hop to the GTK thread. An error counts only for launching
// the program; what the program then does with the address is not known here.
App::Status GtkApp::open_uri(std::string_view uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(std::string(uri).c_str(), nullptr, &err)) {
    std::string msg = err ? err->message : "no application could open it";
    if (err) g_error_free(err);
    return std::unexpected(msg);
  }
  return {};
}

// Works over the session bus on the calling thread and blocks it until the file manager answers,
// fails or the five-second limit passes.
App::Status GtkApp::show_in_file_manager(std::string_view file_uri) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::string msg = err ? err->message : "no session bus";
    if (err) g_error_free(err);
    return std::unexpected(msg);
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", std::string(file_uri).c_str());
  // ShowItems takes an array of addresses and a startup id, here one address and an empty id.
  // g_variant_new consumes the builder and the call consumes the resulting variant, so neither is
  // freed here.
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                            "org.freedesktop.FileManager1", "ShowItems",
                                            g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            5000, nullptr, &err);
  g_object_unref(bus);
  if (!r) {
    std::string msg = err ? err->message : "the file manager did not answer";
    if (err) g_error_free(err);
    return std::unexpected(msg);
  }
  g_variant_unref(r);
  return {};
}

// The unnamed flag has no effect: allow takes in the folder with everything below it either way.
App::Status GtkApp::allow_asset_path(const std::filesystem::path& folder, bool) {
  asset_scope().allow(folder);
  return {};
}

// Does not return to its caller. Off the GTK thread it posts the exit and then sleeps for good;
// the loop is needed because pause comes back after each handled signal.
void GtkApp::quit(int code) {
  if (on_gtk_thread()) finish(code);
  // The caller may be a command on a pool: it waits here, and the exit does not
  // wait for it.
  post([this, code] { finish(code); });
  for (;;) pause();
}

void GtkApp::finish(int code) {
  // The geometry is read from the live main window, so it has to be saved before the exit begins.
  // It is skipped when there is no configuration path or the window is already gone.
  if (!config_.empty() && find("main")) save_window_geometry(*this, config_);
  startup::exit_cleanly(*this, code);
}

}  // namespace shell
