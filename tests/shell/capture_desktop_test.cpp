// Screen capture on a real X11 display (Xvfb): the capture helper driven by
// xdotool, the clipboard watcher fed by xclip, and the capture bar's panel.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "../testkit.hpp"
#include "gtk_harness.hpp"
#include "capture/capture.hpp"
#include "capture/capture_bar.hpp"
#include "capture/capture_studio.hpp"
#include "capture/clipwatch.hpp"
#include "store/library_settings.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kHelper = fs::path(CORVANE_BINARY_DIR) / "corvane_capture";

// A plain window of one colour at (x, y), drawn before the test goes on.
GtkWidget* colour_window(int x, int y, int w, int h, const char* css_colour) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(win), w, h);
  gtk_window_move(GTK_WINDOW(win), x, y);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, fmt::format("window {{ background: {}; }}", css_colour).c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_widget_show_all(win);
  harness::pump_for(600ms);
  return win;
}

struct HelperRun {
  int status = -1;
  std::string err;
  bool has_file = false;
  GdkPixbuf* picture = nullptr;
  ~HelperRun() {
    if (picture) g_object_unref(picture);
  }
};

// Starts an interactive area capture, waits until the overlay holds the pointer,
// runs the xdotool gesture and answers what the helper did.
void interact(const std::string& gesture, HelperRun& out) {
  // The windows below repaint what an earlier overlay covered before the next freeze.
  harness::pump_for(500ms);
  testkit::TempDir tmp;
  const fs::path file = tmp / "shot.png", err = tmp / "err";
  const std::string cmd = fmt::format("exec '{}' -i -s -t png '{}' 2>'{}'", kHelper.string(), file.string(), err.string());
  FILE* helper = ::popen(cmd.c_str(), "r");
  ASSERT_NE(helper, nullptr);
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, helper), nullptr);
  EXPECT_STREQ(line, "ready\n");
  EXPECT_EQ(std::system(("xdotool " + gesture).c_str()), 0);
  const int st = ::pclose(helper);
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  out.err = testkit::read(err);
  out.has_file = fs::exists(file);
  if (out.has_file) out.picture = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
}

// The colour of the picture's centre as 0xRRGGBB.
uint32_t centre(GdkPixbuf* pb) {
  const guchar* p = gdk_pixbuf_read_pixels(pb) + (gdk_pixbuf_get_height(pb) / 2) * gdk_pixbuf_get_rowstride(pb) +
                    (gdk_pixbuf_get_width(pb) / 2) * gdk_pixbuf_get_n_channels(pb);
  return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}

// The test thread owns the GTK loop for the whole test, as gtk_main does in the
// application: otherwise a watcher thread posting to it between two pumps would
// acquire the loop and run GTK work on itself.
shell::GtkApp& own_loop() {
  shell::GtkApp& app = harness::start_shell();
  g_main_context_acquire(g_main_context_default());
  return app;
}

}  // namespace

TEST(CaptureHelper, DragClickAndEscape) {
  harness::start_shell();
  GtkWidget* win = colour_window(50, 50, 320, 240, "#1e64c8");

  {
    HelperRun r;
    interact("mousemove 100 100 mousedown 1 mousemove 250 200 mousemove 400 300 mouseup 1", r);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.picture, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(r.picture), 300);
    EXPECT_EQ(gdk_pixbuf_get_height(r.picture), 200);
  }
  {
    HelperRun r;
    interact("mousemove 150 150 click 1", r);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.picture, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(r.picture), 320);
    EXPECT_EQ(gdk_pixbuf_get_height(r.picture), 240);
    EXPECT_EQ(centre(r.picture), 0x1e64c8u);
  }
  {
    HelperRun r;
    interact("key Escape", r);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.has_file);
    EXPECT_EQ(r.err, "");
  }
  gtk_widget_destroy(win);
}

TEST(CaptureHelper, ProbeAndWholeScreen) {
  harness::start_shell();
  EXPECT_TRUE(capture::permission_allowed());
  testkit::TempDir tmp;
  const fs::path file = tmp / "screen.jpg";
  ASSERT_EQ(std::system(fmt::format("'{}' -x -t jpg -R 0,0,200,100 '{}'", kHelper.string(), file.string()).c_str()), 0);
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(pb), 200);
  g_object_unref(pb);
  // The output is created exclusively: an existing file (or link) is never overwritten.
  const int again = std::system(fmt::format("'{}' -m '{}' 2>/dev/null", kHelper.string(), file.string()).c_str());
  EXPECT_NE(WEXITSTATUS(again), 0);
  {
    testkit::EnvVar no_display("DISPLAY", ":4097");
    EXPECT_FALSE(capture::permission_allowed());
  }
}

TEST(CaptureBarDesktop, PlacementHeightAndHover) {
  shell::GtkApp& app = own_loop();
  capture_bar::CURRENT.lock()->reset();
  const auto t0 = std::chrono::steady_clock::now();
  capture_bar::bar_show_asset(app, 3);
  ASSERT_TRUE(harness::pump_until([&] { return app.window_geometry("capture-bar").value_or(WindowGeometry{}).visible && app.has_window("capture-bar") && capture_bar::ANCHOR.lock()->has_value(); }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 240ms);
  ASSERT_TRUE(harness::wait_for_page(app, "capture-bar"));
  harness::pump_for(500ms);
  auto work = app.monitors().at(0).work;
  auto g = app.window_geometry("capture-bar");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->outer.x + g->outer.w, work.x + work.w - 16);
  EXPECT_EQ(g->outer.y + g->outer.h, work.y + work.h - 16);
  EXPECT_EQ(g->outer.h, 92);
  for (auto [asked, want] : {std::pair{50.0, 92.0}, {1000.0, 420.0}, {200.0, 200.0}}) {
    capture_bar::bar_set_height(app, asked);
    ASSERT_TRUE(harness::pump_until([&] { return app.window_geometry("capture-bar")->outer.h == want; }, 5s)) << asked;
    g = app.window_geometry("capture-bar");
    EXPECT_EQ(g->outer.y + g->outer.h, work.y + work.h - 16) << asked;
  }

  // The pointer comes and goes: "bar-hover" true, then false, on the bar.
  harness::run_js(app, "capture-bar",
                  "window.__hover = []; window.__CORVANE__.listen('bar-hover', (v) => window.__hover.push(v)); return true;");
  g = app.window_geometry("capture-bar");
  std::system(fmt::format("xdotool mousemove {} {}", int(g->outer.x + 40), int(g->outer.y + 40)).c_str());
  harness::pump_for(400ms);
  std::system("xdotool mousemove 5 5");
  auto seen = nlohmann::json::array();
  ASSERT_TRUE(harness::pump_until([&] {
    seen = harness::run_js(app, "capture-bar", "return window.__hover;");
    return seen.size() >= 2;
  }, 5s));
  EXPECT_EQ(seen, nlohmann::json::parse("[true,false]"));
  capture_bar::bar_hide(app);
  harness::pump_until([&] { return !app.window_geometry("capture-bar")->visible; }, 5s);
}

TEST(ClipWatchDesktop, OffersPicturesCopiedByOtherPrograms) {
  shell::GtkApp& app = own_loop();
  testkit::TempDir tmp;
  const fs::path config = tmp / "config";
  fs::create_directories(config);
  ASSERT_TRUE(library::write_switch(config, "clip_watch", true));
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 37, 21);
  gdk_pixbuf_fill(pb, 0xc2524800);
  const fs::path png = tmp / "pic.png", text = tmp / "list.txt";
  gdk_pixbuf_save(pb, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  testkit::write(text, "file:///tmp/x.png\n");

  // On the clipboard before the watcher starts: never offered.
  ASSERT_EQ(std::system(fmt::format("xclip -selection clipboard -t image/png -i '{}' >/dev/null 2>&1", png.string()).c_str()), 0);
  harness::pump_for(300ms);
  capture_bar::CURRENT.lock()->reset();
  clipwatch::start(app, config);
  harness::pump_for(1200ms);
  EXPECT_FALSE(*capture_bar::CURRENT.lock());

  auto current_clip = []() -> std::optional<BarClip> {
    auto c = capture_bar::CURRENT.lock();
    if (!*c || !std::holds_alternative<BarClip>(**c)) return std::nullopt;
    return std::get<BarClip>(**c);
  };
  // A file list is not a picture.
  ASSERT_EQ(std::system(fmt::format("xclip -selection clipboard -t text/uri-list -i '{}' >/dev/null 2>&1", text.string()).c_str()), 0);
  harness::pump_for(1200ms);
  EXPECT_FALSE(current_clip());

  // Our own copy never comes back.
  ClipboardImage own{4, 4, std::vector<uint8_t>(64, 255)};
  ASSERT_TRUE(app.set_clipboard_image(own));
  harness::pump_for(1200ms);
  EXPECT_FALSE(current_clip());

  // Another program's picture: offered within a second, in a folder named after the count.
  ASSERT_EQ(std::system(fmt::format("xclip -selection clipboard -t image/png -i '{}' >/dev/null 2>&1", png.string()).c_str()), 0);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(harness::pump_until([&] { return current_clip().has_value(); }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  const BarClip clip = *current_clip();
  EXPECT_EQ(std::make_pair(clip.width, clip.height), std::make_pair(37u, 21u));
  const fs::path file(clip.path);
  EXPECT_EQ(file.filename(), "Copied image.png");
  EXPECT_EQ(file.parent_path().filename(), std::to_string(app.clipboard_change_count()));
  // The bar's page shows the copied picture (through the asset scheme).
  ASSERT_TRUE(harness::wait_for_page(app, "capture-bar"));
  nlohmann::json shown;
  ASSERT_TRUE(harness::pump_until([&] {
    shown = harness::run_js(app, "capture-bar",
                            "const i = document.querySelector('img.bar-thumb'); return !!(i && i.complete && i.naturalWidth === 37);");
    return shown == true;
  }, 10s)) << shown.dump();
  fs::create_directories(fs::path(CORVANE_BINARY_DIR) / "artifacts");
  EXPECT_TRUE(harness::save_snapshot(app, "capture-bar", (fs::path(CORVANE_BINARY_DIR) / "artifacts/capture-bar-clip.png").string()));

  // Switched off: the next copy is not offered.
  capture_bar::CURRENT.lock()->reset();
  ASSERT_TRUE(library::write_switch(config, "clip_watch", false));
  ASSERT_EQ(std::system(fmt::format("xclip -selection clipboard -t image/png -i '{}' >/dev/null 2>&1", png.string()).c_str()), 0);
  harness::pump_for(1200ms);
  EXPECT_FALSE(current_clip());
}

// The Studio's copy reaches other programs as a PNG of the framed size, also with
// marks that cannot be read, and the watcher does not offer it back in the bar.
TEST(StudioDesktop, CopyReachesOtherProgramsAndIsNotOffered) {
  shell::GtkApp& app = own_loop();
  testkit::TempDir tmp;
  const fs::path config = tmp / "config";
  fs::create_directories(config);
  ASSERT_TRUE(library::write_switch(config, "clip_watch", true));
  capture_bar::CURRENT.lock()->reset();
  clipwatch::start(app, config);

  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 300, 200);
  gdk_pixbuf_fill(pb, 0x3a6ea500);
  ASSERT_TRUE(gdk_pixbuf_save(pb, capture::studio_file().c_str(), "png", nullptr, nullptr));
  g_object_unref(pb);
  const std::string path = capture::studio_file().string();

  for (const char* annotations : {"[{\"kind\":\"badge\",\"x0\":0.5,\"y0\":0.5,\"x1\":0.5,\"y1\":0.5,"
                                  "\"color\":\"#B84A2E\",\"text\":\"1\"}]",
                                  "{not json"}) {
    SCOPED_TRACE(annotations);
    std::optional<std::expected<void, std::string>> copied;
    std::thread worker([&] { copied = capture::frame_copy(app, path, "auto", 0.07f, std::string(annotations)); });
    ASSERT_TRUE(harness::pump_until([&] { return copied.has_value(); }, 20s));
    worker.join();
    ASSERT_TRUE(*copied) << copied->error();

    // xclip asks our process for the picture: keep the loop running meanwhile.
    const fs::path out = tmp / "pasted.png";
    std::atomic<int> status{-1};
    std::thread reader([&] {
      status = std::system(fmt::format("xclip -selection clipboard -t image/png -o > '{}' 2>/dev/null", out.string()).c_str());
    });
    ASSERT_TRUE(harness::pump_until([&] { return status.load() != -1; }, 10s));
    reader.join();
    ASSERT_EQ(status.load(), 0);
    GdkPixbuf* pasted = gdk_pixbuf_new_from_file(out.c_str(), nullptr);
    ASSERT_NE(pasted, nullptr);
    // 300 x 200 with a margin of 0.07 x 300 = 21 on every side.
    EXPECT_EQ(gdk_pixbuf_get_width(pasted), 342);
    EXPECT_EQ(gdk_pixbuf_get_height(pasted), 242);
    g_object_unref(pasted);

    harness::pump_for(1200ms);
    EXPECT_FALSE(*capture_bar::CURRENT.lock());
    EXPECT_FALSE(app.has_window("capture-bar") && app.window_geometry("capture-bar")->visible);
  }
  fs::remove(capture::studio_file());
}
