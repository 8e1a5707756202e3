// Screen capture without a screen: a stand-in helper script that logs its
// arguments and does what the test scripted, and the RecordingApp.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "../picture_fixtures.hpp"
#include "../testkit.hpp"
#include "base/base64.hpp"
#include "base/util.hpp"
#include "capture/capture.hpp"
#include "store/library_settings.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The stand-in helper. Files in its folder script it:
//   probe   exit status of --probe (default 0)
//   picture a file copied to the output path (else nothing is written)
//   stderr  text written to standard error, with exit status 1
//   fail    a -R rectangle for which it fails
// Every call appends its arguments, one line per call, to "log".
struct StandIn {
  testkit::TempDir dir;
  StandIn() {
    const fs::path script = dir / "helper";
    testkit::write(script, fmt::format(R"(#!/bin/sh
d='{}'
echo "$*" >> "$d/log"
if [ "$1" = "--probe" ]; then exit $(cat "$d/probe" 2>/dev/null || echo 0); fi
for out; do :; done
if [ -f "$d/fail" ] && echo "$*" | grep -q -- "-R $(cat "$d/fail") "; then exit 1; fi
if [ -f "$d/wait" ]; then rm -f "$d/wait"; sleep 30; exit 0; fi
if [ -f "$d/stderr" ]; then cat "$d/stderr" >&2; exit 1; fi
if [ -f "$d/picture" ]; then cat "$d/picture" > "$out"; fi
exit 0
)",
                                       dir.path().string()));
    ::chmod(script.c_str(), 0755);
    capture::set_helper_path(script);
    *capture::LAST.lock() = std::nullopt;
  }
  ~StandIn() { capture::set_helper_path({}); }
  void script(const std::string& name, const std::string& text) { testkit::write(dir / name, text); }
  // Calls other than the probe.
  std::vector<std::string> captures() const {
    std::vector<std::string> out;
    std::ifstream in(dir / "log");
    for (std::string line; std::getline(in, line);)
      if (line != "--probe") out.push_back(line);
    return out;
  }
};

std::vector<std::string> event_names(const RecordingApp& app) {
  std::vector<std::string> out;
  for (const auto& e : app.events()) out.push_back(e.event);
  return out;
}

std::string png(int w, int h, std::vector<double> colour) {
  void* buf = nullptr;
  size_t len = 0;
  fixtures::solid(w, h, std::move(colour)).write_to_buffer(".png", &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

paths::Monitor monitor(double x, double y, double w, double h, bool primary, std::string name) {
  return paths::Monitor{{x, y, w, h}, 1.0, {x, y, w, h}, primary, std::move(name)};
}

struct Wired {
  testkit::TestVault v;
  Wired() {
    v.state.config = v.tmp / "config";
    fs::create_directories(v.state.config);
    v.app.manage(std::shared_ptr<AppState>(&v.state, [](AppState*) {}));
  }
};

}  // namespace

TEST(CaptureModes, HelperOptionsByMode) {
  const std::vector<paths::Monitor> two = {monitor(0, 0, 1920, 1080, true, "A"), monitor(1920, 0, 1280, 1024, false, "B")};
  const std::vector<std::string> area = {"-i", "-s"}, window = {"-i", "-w"};
  struct Case {
    const char* mode;
    std::optional<std::vector<std::string>> args;
  } cases[] = {
      {"screen:+02", std::vector<std::string>{"-R", "1920,0,1280,1024"}},
      {"screen:1", std::vector<std::string>{"-R", "0,0,1920,1080"}},
      {"screen:3", std::nullopt},  // no such display
      {"screen:0", std::nullopt},
      {"screen", std::vector<std::string>{"-m"}},
      {"window", window},
      {"window-framed", window},
      {"area", area},
      {"screen:", area},
      {"screen:-1", area},
      {"screen:x", area},
      {"screen:+", area},
      {"screen:99999999999", area},  // beyond 32 bits
      {"foo", area},
  };
  for (const auto& c : cases) EXPECT_EQ(capture::helper_args(c.mode, two), c.args) << c.mode;
}

TEST(CaptureModes, PreviewOrderPutsThePrimaryFirst) {
  auto names = [](const std::vector<paths::Monitor>& ms) {
    std::string s;
    for (const auto& m : capture::preview_order(ms)) s += m.name;
    return s;
  };
  // Primary listed second.
  EXPECT_EQ(names({monitor(1920, 0, 800, 600, false, "B"), monitor(0, 0, 1920, 1080, true, "A")}), "AB");
  // A mirrored pair at the primary's place comes first, in the listed order.
  EXPECT_EQ(names({monitor(1920, 0, 800, 600, false, "C"), monitor(0, 0, 1920, 1080, false, "M"),
                   monitor(0, 0, 1920, 1080, true, "P")}),
            "MPC");
  // Without a primary the order stays.
  EXPECT_EQ(names({monitor(1920, 0, 800, 600, false, "B"), monitor(0, 0, 1920, 1080, false, "A")}), "BA");
}

TEST(Capture, RepeatGuardDropsRequestsWithin400ms) {
  StandIn helper;  // cancels: no picture, nothing on standard error
  RecordingApp app;
  ASSERT_TRUE(capture::run(app, "area"));
  // The later requests are placed after the first one's start by moving that
  // start back: a loaded machine may take longer than 100 ms for one run.
  auto first_started = [](std::chrono::milliseconds ago) { *capture::LAST.lock() = std::chrono::steady_clock::now() - ago; };
  first_started(100ms);
  ASSERT_TRUE(capture::run(app, "area"));
  EXPECT_EQ(helper.captures().size(), 1u);
  first_started(500ms);
  ASSERT_TRUE(capture::run(app, "area"));
  EXPECT_EQ(helper.captures().size(), 2u);
  EXPECT_TRUE(app.events().empty());  // a cancelled capture says nothing
}

TEST(Capture, ALaterCaptureEndsOurLeftoverHelperOnly) {
  StandIn helper;
  helper.script("wait", "");  // the first helper waits as a user choosing an area would
  // Another program whose command line looks like a capture of ours must live on.
  testkit::TempDir other;
  const std::string decoy = "corvane_capture -i -s " + (other / "corvane-capture-0.png").string();
  pid_t bystander = ::fork();
  if (bystander == 0) {
    ::execlp("sleep", decoy.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(bystander, 0);
  RecordingApp app;
  std::atomic<bool> first_done{false};
  std::thread first([&] {
    EXPECT_TRUE(capture::run(app, "area"));
    first_done = true;
  });
  for (int i = 0; i < 500 && helper.captures().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(helper.captures().size(), 1u);
  *capture::LAST.lock() = std::nullopt;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(capture::run(app, "area"));
  first.join();
  EXPECT_TRUE(first_done);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // not the 30 s the first helper would have waited
  EXPECT_TRUE(app.events().empty());  // the ended capture finds no file and says nothing
  // The bystander is still running.
  EXPECT_EQ(::waitpid(bystander, nullptr, WNOHANG), 0);
  ::kill(bystander, SIGTERM);
  ::waitpid(bystander, nullptr, 0);
}

TEST(Capture, WithoutScreenAccessOnlyThePermissionEvent) {
  StandIn helper;
  helper.script("probe", "1");
  RecordingApp app;
  WindowSpec main;
  main.label = "main";
  ASSERT_TRUE(app.create_window(main));
  app.clear();
  ASSERT_TRUE(capture::run(app, "area"));
  EXPECT_TRUE(helper.captures().empty());
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].event, "capture-permission");
  EXPECT_EQ(app.events()[0].payload, "missing");
  EXPECT_TRUE(app.calls().empty());  // the main window was not touched
  // A second attempt within 400 ms is dropped without a trace (the attempt's
  // start is set here: a loaded machine may take that long to run the probe).
  *capture::LAST.lock() = std::chrono::steady_clock::now();
  ASSERT_TRUE(capture::run(app, "area"));
  EXPECT_EQ(app.events().size(), 1u);
}

TEST(Capture, MainWindowStepsAsideAndComesBack) {
  struct Case {
    const char* name;
    std::optional<bool> focused;
    bool keep_visible;
    std::vector<std::string> calls;  // window calls on "main", in order
    double opacity_seen;             // opacity while the helper ran
  } cases[] = {
      {"focused", true, false, {"hide_window", "show_window", "focus_window"}, 1.0},
      {"unfocused", false, false, {"set_window_opacity", "set_window_opacity"}, 0.0},
      {"focus unknown", std::nullopt, false, {"set_window_opacity", "set_window_opacity"}, 0.0},
      {"kept visible", true, true, {}, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn helper;
    Wired w;
    WindowSpec main;
    main.label = "main";
    ASSERT_TRUE(w.v.app.create_window(main));
    w.v.app.script_focus("main", c.focused);
    ASSERT_TRUE(library::write_switch(w.v.state.config, "capture_keep_visible", c.keep_visible));
    w.v.app.clear();
    ASSERT_TRUE(capture::run(w.v.app, "area"));
    std::vector<std::string> calls;
    std::vector<double> opacities;
    for (const auto& call : w.v.app.calls()) {
      if (call.value("label", "") != "main") continue;
      calls.push_back(call["call"]);
      if (call["call"] == "set_window_opacity") opacities.push_back(call["opacity"]);
    }
    EXPECT_EQ(calls, c.calls);
    if (!opacities.empty()) {
      EXPECT_EQ(opacities, (std::vector<double>{0.0, 1.0}));
    }
    EXPECT_EQ(w.v.app.window_opacity("main"), 1.0);
    EXPECT_TRUE(w.v.app.window_geometry("main")->visible);
  }
}

TEST(Capture, PictureBecomesAnItemAndAgainTheSameItem) {
  StandIn helper;
  helper.script("picture", png(64, 48, {30, 120, 200}));
  Wired w;
  ASSERT_TRUE(capture::run(w.v.app, "screen"));
  ASSERT_EQ(w.v.app.events().back().event, "capture-done");
  const json first = w.v.app.events().back().payload;
  EXPECT_EQ(first["created"], true);
  *capture::LAST.lock() = std::nullopt;
  w.v.app.clear();
  ASSERT_TRUE(capture::run(w.v.app, "screen"));
  const json again = w.v.app.events().back().payload;
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["created"], false);
  // The capture file is gone; only the helper's "-m ... -t png PATH" ran.
  const auto runs = helper.captures();
  ASSERT_EQ(runs.size(), 2u);
  const std::string path = runs[0].substr(runs[0].rfind(' ') + 1);
  EXPECT_TRUE(runs[0].starts_with("-m -t png ")) << runs[0];
  EXPECT_TRUE(fs::path(path).filename().string().starts_with("corvane-capture-"));
  EXPECT_EQ(fs::path(path).parent_path(), util::private_temp_dir());
  EXPECT_FALSE(fs::exists(path));
}

TEST(Capture, FramedWindowGoesToTheStudioWithoutAnItem) {
  StandIn helper;
  const std::string bytes = png(40, 30, {200, 10, 10});
  helper.script("picture", bytes);
  Wired w;
  ASSERT_TRUE(capture::run(w.v.app, "window-framed"));
  EXPECT_EQ(event_names(w.v.app), std::vector<std::string>{"frame-capture"});
  const std::string path = w.v.app.events()[0].payload;
  EXPECT_TRUE(path.ends_with(fmt::format("corvane_frame_{}.png", ::getpid()))) << path;
  EXPECT_EQ(testkit::read(path), bytes);
  EXPECT_EQ(w.v.column(1, "id"), "<no row>");
  // The Studio file is replaced, never followed: a link planted at its name stays untouched.
  fs::remove(path);
  const fs::path victim = helper.dir / "victim";
  testkit::write(victim, "keep");
  fs::create_symlink(victim, path);
  *capture::LAST.lock() = std::nullopt;
  ASSERT_TRUE(capture::run(w.v.app, "window-framed"));
  EXPECT_EQ(testkit::read(victim), "keep");
  EXPECT_EQ(testkit::read(path), bytes);
  EXPECT_FALSE(fs::is_symlink(path));
  fs::remove(path);
}

TEST(Capture, FailuresAndCancel) {
  struct Case {
    const char* name;
    const char* stderr_text;  // nullptr: the helper writes nothing at all
    const char* picture;
    std::string error;
  } cases[] = {
      {"escape", nullptr, nullptr, ""},
      {"helper error", "  cannot open the X11 display \n", nullptr,
       "Capture failed: cannot open the X11 display. If this mentions the display or permissions, check that Corvane "
       "runs in an X11 session."},
      {"not a picture", nullptr, "this is not a picture", "Unrecognized image format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn helper;
    if (c.stderr_text) helper.script("stderr", c.stderr_text);
    if (c.picture) helper.script("picture", c.picture);
    Wired w;
    auto r = capture::run(w.v.app, "area");
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_TRUE(w.v.app.events().empty());
  }
  // A helper that cannot start.
  capture::set_helper_path("/nonexistent/corvane_capture");
  *capture::LAST.lock() = std::nullopt;
  RecordingApp app;
  ASSERT_TRUE(capture::run(app, "area"));  // no helper: no screen access either
  EXPECT_EQ(event_names(app), std::vector<std::string>{"capture-permission"});
  capture::set_helper_path({});
}

TEST(Capture, DoCaptureReportsFailuresAsEvents) {
  StandIn helper;
  helper.script("stderr", "boom");
  RecordingApp app;
  capture::do_capture(app, "area");
  for (int i = 0; i < 200 && app.events().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(event_names(app), std::vector<std::string>{"capture-error"});
  EXPECT_TRUE(app.events()[0].payload.get<std::string>().starts_with("Capture failed: boom."));
}

TEST(ScreenPreviews, OrderIndicesAndLeftOutDisplays) {
  StandIn helper;
  helper.script("picture", [] {
    void* buf = nullptr;
    size_t len = 0;
    fixtures::solid(1600, 900, {10, 20, 30}).write_to_buffer(".jpg", &buf, &len);
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
  }());
  helper.script("fail", "0,0,1920,1080");  // display 1 (the primary) fails
  RecordingApp app;
  app.script_monitors({monitor(1920, 0, 1280, 1024, false, "Side"), monitor(0, 0, 1920, 1080, true, "Main")});
  auto got = capture::screen_previews(app);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  const auto& p = (*got)[0];
  EXPECT_EQ(p.index, 2u);
  EXPECT_EQ(p.name, "Side");
  EXPECT_EQ(std::tie(p.width, p.height, p.x, p.y), std::make_tuple(1280u, 1024u, 1920, 0));
  // The preview fits into 560 pixels.
  auto jpeg = base64::decode(p.data);
  ASSERT_TRUE(jpeg);
  auto img = vips::VImage::new_from_buffer(*jpeg, "");
  EXPECT_EQ(std::max(img.width(), img.height()), capture::kPreviewSide);
  for (const auto& run : helper.captures()) EXPECT_TRUE(run.starts_with("-x -t jpg -R ")) << run;
  EXPECT_EQ(capture::to_json(p).begin().key(), "index");
}

TEST(ScreenPreviews, WithoutScreenAccessEmptyPicturesAndNoHelper) {
  StandIn helper;
  helper.script("probe", "1");
  RecordingApp app;
  app.script_monitors({monitor(0, 0, 1920, 1080, true, "Main"), monitor(1920, 0, 1280, 1024, false, "Side")});
  auto got = capture::screen_previews(app);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].data, "");
  EXPECT_EQ((*got)[1].index, 2u);
  EXPECT_TRUE(helper.captures().empty());
}

TEST(ScreenPreviews, DisplayCountIsAtLeastOne) {
  RecordingApp app;
  app.script_monitors({});
  EXPECT_EQ(capture::display_count(app), 1u);
  EXPECT_FALSE(capture::screen_previews(app));
  app.script_monitors({monitor(0, 0, 10, 10, true, "a"), monitor(10, 0, 10, 10, false, "b")});
  EXPECT_EQ(capture::display_count(app), 2u);
}

TEST(OwnWindow, PictureOnlyWhenLargerThan100Bytes) {
  RecordingApp app;
  WindowSpec main;
  main.label = "main";
  ASSERT_TRUE(app.create_window(main));
  {
    StandIn helper;
    helper.script("picture", std::string(100, 'x'));
    EXPECT_FALSE(capture::capture_own_window(app));
    EXPECT_FALSE(fs::exists(util::private_temp_dir() / fmt::format("corvane-feedback-{}.png", ::getpid())));
  }
  {
    StandIn helper;
    const std::string bytes = png(200, 100, {1, 2, 3});
    helper.script("picture", bytes);
    EXPECT_EQ(capture::capture_own_window(app), bytes);
    ASSERT_EQ(helper.captures().size(), 1u);
    EXPECT_TRUE(helper.captures()[0].starts_with(fmt::format("-x -o -t png -l {} ", *app.native_window_id("main"))));
  }
}
