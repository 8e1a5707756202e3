// The page preview in the real shell under Xvfb: its size, one window reused
// for every address, the keys that close it (pressed with xdotool), the
// navigations it refuses, and a page that cannot reach the command bridge or
// our schemes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "../testkit.hpp"
#include "app/windows.hpp"
#include "gtk_harness.hpp"

// Last: X11 defines macros (Status, None) that clash with our names.
#include <gdk/gdkx.h>

using harness::pump_until;
using harness::run_js;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The preview's test page: a text field, a link to our scheme, a link to a
// local file, and a mark of which page it is.
std::string page(const std::string& name) {
  return fmt::format(R"(<!doctype html><title>{0}</title>
<style>body{{font:18px sans-serif;margin:40px;background:#f4efe6}} h1{{color:#7a2e1f}}</style>
<div id=root><h1>Page {0}</h1><p>An outside page shown in the preview.</p>
<input id=field placeholder="type here"><p><a id=app href="corvane://x">to the app scheme</a>
<a id=file href="file:///etc/hosts">to a local file</a></p></div>)",
                     name);
}

constexpr const char* kLoadImage = R"JS(
  const load = (src) => new Promise((res) => {
    const i = new Image();
    i.onload = () => res(true);
    i.onerror = () => res(false);
    i.src = src;
  });
)JS";

struct Peek {
  testkit::TempDir tmp;
  shell::GtkApp& app;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  Peek() : app(start()) {
    server.Get(R"(/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(page(req.matches[1]), "text/html");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // One listener for the life of the main page, which outlives each test.
    run_js(app, "main", R"JS(window.__closed = 0;
      if (!window.__closedListener) window.__closedListener = window.__CORVANE__.listen('peek-closed', () => window.__closed++);)JS");
  }
  ~Peek() {
    // The close is announced before the next test counts again.
    if (app.has_window("peek")) {
      int before = closed();
      (void)app.close_window("peek");
      EXPECT_TRUE(pump_until([&] { return closed() == before + 1; }, 10s));
    }
    server.stop();
    thread.join();
  }

  shell::GtkApp& start() {
    setenv("CORVANE_CONFIG_DIR", (tmp / "config").c_str(), 1);
    shell::GtkApp& a = harness::start_shell();
    harness::manage_first_run_state(a, tmp.path());
    if (!a.has_window("main")) {
      WindowSpec shape;
      shape.label = "main";
      shape.width = 1280;
      shape.height = 860;
      EXPECT_TRUE(a.create_window(shape));
      EXPECT_TRUE(harness::wait_for_page(a, "main"));
    }
    return a;
  }

  std::string url(const std::string& name) const { return fmt::format("http://127.0.0.1:{}/{}", port, name); }

  int closed() { return run_js(app, "main", "return window.__closed;").get<int>(); }

  // The main page's call of `peek_url` through the command channel: its answer
  // or {"error": text}. Only for refused addresses, which touch no window.
  json invoke_peek(const std::string& address, const json& title) {
    return run_js(app, "main", fmt::format(R"JS(
      try {{ return {{ value: await window.__CORVANE__.invoke("peek_url", {{ url: {}, title: {} }}) }}; }}
      catch (e) {{ return {{ error: String(e) }}; }})JS", json(address).dump(), title.dump()));
  }

  // Opens (or reuses) the preview and waits for the page. Called on the GTK
  // thread: between the harness's loop iterations a command thread's window
  // calls would run on that thread itself (the application's running loop
  // queues them; the soak test drives this path through the page).
  void open(const std::string& name) {
    ASSERT_TRUE(windows::peek_url(app, "  " + url(name) + "\n", "Page " + name));
    // A script sent while the page is still loading may never answer: ask
    // only between loads, with a short wait.
    ASSERT_TRUE(pump_until([&] {
      shell::WindowEntry* w = app.find("peek");
      return w && !webkit_web_view_is_loading(w->view) &&
             run_js(app, "peek", "return location.pathname + ' ' + !!document.getElementById('root');", 3s) ==
                 "/" + name + " true";
    }));
  }

  std::string location() { return run_js(app, "peek", "return location.href;").get<std::string>(); }

  // Presses `keys` with xdotool into the preview, which has the X focus and
  // its web view the GTK focus.
  void press(const std::string& keys) {
    shell::WindowEntry* w = app.find("peek");
    ASSERT_TRUE(w);
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w->window)));
    std::string cmd = fmt::format("xdotool windowfocus {} key --delay 30 {}", xid, keys);
    std::atomic<bool> done{false};
    std::thread t([cmd, &done] {
      (void)std::system(cmd.c_str());
      done = true;
    });
    pump_until([&] { return done.load(); }, 10s);
    t.join();
    harness::pump_for(400ms);
  }

  size_t toplevels() {
    GList* all = gtk_window_list_toplevels();
    size_t n = 0;
    for (GList* l = all; l; l = l->next) n += gtk_widget_get_visible(GTK_WIDGET(l->data)) ? 1 : 0;
    g_list_free(all);
    return n;
  }
};

}  // namespace

TEST(PeekWindow, OneWindowItsSizeAndItsFence) {
  Peek p;
  EXPECT_EQ(p.invoke_peek("file:///etc/hosts", nullptr), json({{"error", "Only web links can be previewed."}}));
  EXPECT_EQ(p.invoke_peek("not an address", "x"), json({{"error", "This is not a web address."}}));
  EXPECT_FALSE(p.app.has_window("peek"));
  p.open("a");
  auto g = p.app.window_geometry("peek");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->outer.w / g->scale, 1100);
  EXPECT_EQ(g->outer.h / g->scale, 760);
  EXPECT_EQ(gtk_window_get_title(p.app.find("peek")->window), std::string("127.0.0.1 \u00b7 Page a"));
  // Smaller than the minimum is refused by the window's hints.
  ASSERT_TRUE(p.app.set_window_rect("peek", {g->outer.x, g->outer.y, 200, 100}));
  harness::pump_for(300ms);
  g = p.app.window_geometry("peek");
  EXPECT_GE(g->outer.w / g->scale, 480);
  EXPECT_GE(g->outer.h / g->scale, 320);
  ASSERT_TRUE(p.app.set_window_rect("peek", {g->outer.x, g->outer.y, 1100, 760}));

  // The page sees neither the bridge nor our schemes.
  json r = run_js(p.app, "peek", fmt::format(R"JS({}
    return {{
      handlers: typeof (window.webkit && window.webkit.messageHandlers),
      api: typeof window.__CORVANE__,
      app: await load("corvane://app/index.html"),
      asset: await load("asset://localhost/" + encodeURIComponent("/etc/hostname")),
      script: window.__corvanePeek === true,
    }};
  )JS", kLoadImage));
  EXPECT_EQ(r["handlers"], "undefined") << r.dump();
  EXPECT_EQ(r["api"], "undefined");
  EXPECT_EQ(r["app"], false);
  EXPECT_EQ(r["asset"], false);
  EXPECT_EQ(r["script"], true);
  EXPECT_TRUE(p.app.has_window("peek")) << "loading our scheme as a picture is no navigation";

  // A second address reuses the window.
  size_t windows_before = p.toplevels();
  p.open("b");
  EXPECT_EQ(p.toplevels(), windows_before);
  EXPECT_EQ(gtk_window_get_title(p.app.find("peek")->window), std::string("127.0.0.1 \u00b7 Page b"));

  // A link to a local file leaves the page as it was.
  run_js(p.app, "peek", "document.getElementById('file').click(); return 0;");
  harness::pump_for(800ms);
  EXPECT_EQ(p.location(), p.url("b"));
  // So does a script that sets the location to another scheme.
  run_js(p.app, "peek", "location.href = 'data:text/html,<p>replaced</p>'; return 0;");
  harness::pump_for(800ms);
  EXPECT_EQ(p.location(), p.url("b"));
  EXPECT_TRUE(p.app.has_window("peek"));

  std::filesystem::create_directories(CORVANE_BINARY_DIR "/artifacts");
  EXPECT_TRUE(harness::save_snapshot(p.app, "peek", CORVANE_BINARY_DIR "/artifacts/peek_preview.png"));
  EXPECT_TRUE(harness::snapshot_has_content(p.app, "peek"));
  EXPECT_EQ(p.closed(), 0);
}

TEST(PeekWindow, KeysThatCloseAndKeysThatDoNot) {
  Peek p;
  p.open("a");
  // Space inside a text field types a space.
  run_js(p.app, "peek", "document.getElementById('field').focus(); return 0;");
  p.press("space");
  EXPECT_EQ(run_js(p.app, "peek", "return document.getElementById('field').value;"), " ");
  // Modified keys do nothing, wherever the focus is.
  run_js(p.app, "peek", "document.activeElement.blur(); return 0;");
  p.press("ctrl+space alt+Escape");
  ASSERT_TRUE(p.app.has_window("peek"));
  EXPECT_EQ(p.closed(), 0);

  struct Case {
    const char* how;
    std::string keys;  // empty: follow the link to our scheme
  };
  const Case cases[] = {{"Space", "space"}, {"Shift+Space", "shift+space"}, {"Escape", "Escape"},
                        {"link to corvane://x", ""}};
  int expected = 0;
  for (const auto& c : cases) {
    if (!p.app.has_window("peek")) p.open("a");
    run_js(p.app, "peek", "document.activeElement && document.activeElement.blur(); return 0;");
    if (c.keys.empty())
      run_js(p.app, "peek", "document.getElementById('app').click(); return 0;");
    else
      p.press(c.keys);
    EXPECT_TRUE(pump_until([&] { return !p.app.has_window("peek"); }, 5s)) << c.how;
    ++expected;
    EXPECT_TRUE(pump_until([&] { return p.closed() == expected; }, 5s)) << c.how;
    harness::pump_for(300ms);
    EXPECT_EQ(p.closed(), expected) << c.how << ": exactly once";
  }
}
