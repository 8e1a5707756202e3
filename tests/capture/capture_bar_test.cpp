// The capture bar and the clipboard watcher on the RecordingApp: placement,
// heights, the current item, saving and dragging clipboard pictures, and which
// copies the watcher offers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../picture_fixtures.hpp"
#include "../testkit.hpp"
#include "base/util.hpp"
#include "capture/capture_bar.hpp"
#include "capture/clipwatch.hpp"
#include "store/library_settings.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The current item and the anchor outlive a single test, while each test has its own RecordingApp.
// Without this reset a test would start with the item and placement left by the one before.
void reset_bar() {
  capture_bar::CURRENT.lock()->reset();
  capture_bar::ANCHOR.lock()->reset();
}

// Keeps the order of the calls, so back() is the bar's latest rectangle.
std::vector<json> bar_rects(const RecordingApp& app) {
  std::vector<json> out;
  for (const auto& c : app.calls_named("set_window_rect"))
    if (c["label"] == capture_bar::kLabel) out.push_back(c);
  return out;
}

std::vector<RecordingApp::Event> bar_shows(const RecordingApp& app) {
  std::vector<RecordingApp::Event> out;
  for (const auto& e : app.events())
    if (e.event == "bar-show") out.push_back(e);
  return out;
}

// Polls every 5 ms. The condition is checked once more after the limit, so a result that arrives
// during the last sleep still counts.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Four bytes per pixel, zeroed and then set to an opaque red: 8 by 6 gives 192 bytes. The cast to
// size_t comes first so that the product is not computed in 32 bits.
ClipboardImage pixels(uint32_t w, uint32_t h) {
  ClipboardImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 0)};
  for (size_t i = 0; i < img.rgba.size(); i += 4) img.rgba[i] = 200, img.rgba[i + 3] = 255;
  return img;
}

}  // namespace

TEST(CaptureBar, FirstShowWaitsThenPlacesAboveTheWorkAreaCorner) {
  reset_bar();
  RecordingApp app;
  // The pointer on the second display: the bar goes there.
  app.script_monitors({paths::Monitor{{0, 0, 1920, 1080}, 1, {0, 25, 1920, 1055}, true, "A"},
                       paths::Monitor{{1920, 0, 1280, 1024}, 1, {1920, 0, 1280, 984}, false, "B"}});
  // The point lies in display B, which spans x from 1920 to 3200 and y from 0 to 1024.
  app.script_pointer(std::pair{2000.0, 500.0});
  EXPECT_EQ(capture_bar::bar_current(), nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  capture_bar::bar_show_asset(app, 7);
  // The current item is set as soon as the call returns, before the bar is revealed, so a page
  // that loads in the meantime can already ask for it.
  EXPECT_EQ(capture_bar::bar_current(), (json{{"mode", "asset"}, {"id", 7}}));
  ASSERT_TRUE(app.has_window(capture_bar::kLabel));
  EXPECT_TRUE(bar_shows(app).empty());
  ASSERT_TRUE(wait_for([&] { return !bar_shows(app).empty(); }));
  // The clock started before the call, so a slow machine can only lengthen the measured time and
  // never fail this lower bound.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 240ms);
  EXPECT_EQ(bar_shows(app)[0].target, capture_bar::kLabel);
  auto rects = bar_rects(app);
  ASSERT_EQ(rects.size(), 1u);
  // Right edge 16 px left of the work area's right, bottom 16 px above its bottom.
  EXPECT_EQ(rects[0]["x"], 1920 + 1280 - 540 - 16);
  // The work area of B ends at 984, not at the display's 1024: with a height of 92 the bar's top
  // is at 984 - 16 - 92 = 876.
  EXPECT_EQ(rects[0]["y"].get<double>() + rects[0]["height"].get<double>(), 984 - 16);
  EXPECT_EQ(rects[0]["width"], 540);
  EXPECT_EQ(rects[0]["height"], 92);
  EXPECT_TRUE(app.window_geometry(capture_bar::kLabel)->visible);

  // Later shows are at once; the pointer outside every screen: the primary.
  app.script_pointer(std::pair{-500.0, -500.0});
  capture_bar::show(app, BarClip{"/tmp/x.png", 3, 4});
  // No waiting here: the window exists by now, so the event must be recorded before show returns.
  EXPECT_EQ(bar_shows(app).size(), 2u);
  EXPECT_EQ(bar_shows(app)[1].payload, (json{{"mode", "clip"}, {"path", "/tmp/x.png"}, {"width", 3}, {"height", 4}}));
  EXPECT_EQ(bar_rects(app).back()["x"], 1920 - 540 - 16);
  // The primary's work area starts at y 25, which has to be added: 25 + 1055 - 16 - 92 = 972.
  EXPECT_EQ(bar_rects(app).back()["y"], 25 + 1055 - 16 - 92);
}

TEST(CaptureBar, TheDelayedFirstRevealShowsTheNewestItem) {
  reset_bar();
  RecordingApp app;
  capture_bar::bar_show_asset(app, 1);
  capture_bar::bar_show_asset(app, 2);  // arrives while the first reveal still waits
  ASSERT_TRUE(wait_for([&] { return bar_shows(app).size() >= 2; }));
  // Both events carry item 2, so the delayed reveal must take its payload when it fires, not when
  // it was requested.
  for (const auto& e : bar_shows(app)) EXPECT_EQ(e.payload["id"], 2);
  EXPECT_EQ(capture_bar::bar_current()["id"], 2);
}

TEST(CaptureBar, HeightIsClampedAndTheBottomStays) {
  reset_bar();
  RecordingApp app;
  capture_bar::bar_set_height(app, 300);  // never revealed: nothing
  EXPECT_TRUE(bar_rects(app).empty());
  capture_bar::bar_show_asset(app, 1);
  ASSERT_TRUE(wait_for([&] { return !bar_shows(app).empty(); }));
  const double bottom = RecordingApp::kWorkArea.y + RecordingApp::kWorkArea.h - 16;
  // Pairs of requested and resulting height: 50 is raised to 92, 1000 is cut to 420, and 200 lies
  // between the limits and passes unchanged.
  for (auto [asked, got] : {std::pair{50.0, 92.0}, {1000.0, 420.0}, {200.0, 200.0}}) {
    capture_bar::bar_set_height(app, asked);
    const json r = bar_rects(app).back();
    EXPECT_EQ(r["height"], got) << asked;
    // The top edge moves instead of the bottom one: at height 200 the bar starts 200 pixels above
    // the fixed bottom.
    EXPECT_EQ(r["y"].get<double>() + r["height"].get<double>(), bottom) << asked;
    EXPECT_EQ(r["width"], 540);
  }
  capture_bar::bar_hide(app);
  EXPECT_EQ(capture_bar::bar_current(), nullptr);
  EXPECT_FALSE(app.window_geometry(capture_bar::kLabel)->visible);
}

TEST(CaptureBar, DragNames) {
  // Slashes and colons become hyphens and outer blanks are dropped. A name that is then empty, "."
  // or ".." gets the default, since none of these can name a file. "../.." turns into the harmless
  // single name "..-..".
  const std::pair<const char*, const char*> cases[] = {
      {"a/b:c", "a-b-c"},
      {"  Boat.png  ", "Boat.png"},
      {"  ", "Corvane capture.png"},
      {"", "Corvane capture.png"},
      {"..", "Corvane capture.png"},
      {" . ", "Corvane capture.png"},
      {"../..", "..-.."},
      {"ok", "ok"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(capture_bar::drag_name(in), out) << in;
  // The explicit length of 7 keeps the zero byte in the string; a plain literal would end after
  // the "x".
  EXPECT_EQ(capture_bar::drag_name(std::string("x\0y.png", 7)), "xy.png");
}

TEST(CaptureBar, DragCopiesUnderTheReadableName) {
  reset_bar();
  testkit::TempDir tmp;
  RecordingApp app;
  const fs::path stored = tmp / "0123456789abcdef.png";
  testkit::write(stored, "picture");
  // Without a bar window there is nothing to start the drag from, and the call reports this as an
  // error.
  EXPECT_EQ(capture_bar::bar_drag(app, stored, "x", std::nullopt).error(), "no bar");
  capture_bar::bar_show_asset(app, 1);
  ASSERT_TRUE(wait_for([&] { return !bar_shows(app).empty(); }));  // the reveal thread is done with `app`
  // Twice: the second copy replaces the first.
  ASSERT_TRUE(capture_bar::bar_drag(app, stored, "a/b:c", std::string("/nonexistent.png")));
  ASSERT_TRUE(capture_bar::bar_drag(app, stored, "a/b:c", (tmp / "missing").string()));
  const fs::path copy = capture_bar::drag_folder() / "a-b-c";
  EXPECT_EQ(testkit::read(copy), "picture");
  auto drags = app.calls_named("start_file_drag");
  ASSERT_EQ(drags.size(), 2u);
  // The drag offers the copy under its readable name, not the stored file with its hash-like name.
  EXPECT_EQ(drags[1]["file"], copy.string());
  EXPECT_EQ(drags[1]["icon"], stored.string());  // a missing icon: the picture itself
  testkit::write(tmp / "icon.png", "icon");
  ASSERT_TRUE(capture_bar::bar_drag(app, stored, "  ", (tmp / "icon.png").string()));
  EXPECT_EQ(app.calls_named("start_file_drag").back()["file"], (capture_bar::drag_folder() / "Corvane capture.png").string());
  EXPECT_EQ(app.calls_named("start_file_drag").back()["icon"], (tmp / "icon.png").string());
}

TEST(CaptureBar, SaveClipTwiceGivesOneItemAndOneLink) {
  testkit::TestVault v;
  const fs::path clip = v.tmp / "Copied image.png";
  fixtures::solid(30, 20, {10, 200, 30}).write_to_file(clip.c_str());
  v.exec("INSERT INTO folders (id, name) VALUES (5, 'Boats')");
  auto first = capture_bar::bar_save_clip(v.app, v.state, clip, 5);
  ASSERT_TRUE(first) << first.error();
  auto second = capture_bar::bar_save_clip(v.app, v.state, clip, 5);
  ASSERT_TRUE(second) << second.error();
  // The same picture saved again yields the id of the existing item.
  EXPECT_EQ(*first, *second);
  int changed = 0;
  for (const auto& e : v.app.events()) changed += e.event == "library-changed";
  // The second save announces a change too, although it adds neither an item nor a link.
  EXPECT_EQ(changed, 2);
  {
    // The block releases the connection's lock before the last save below, which works on the same
    // vault.
    auto c = v.db->lock();
    auto st = c->prepare("SELECT COUNT(*) FROM asset_folders WHERE asset_id = ?1 AND folder_id = 5");
    st->bind_all(*first);
    ASSERT_TRUE(st->step());
    EXPECT_EQ(st->column_int64(0), 1);
  }
  EXPECT_TRUE(fs::exists(clip));  // left where it is
  EXPECT_FALSE(capture_bar::bar_save_clip(v.app, v.state, (v.tmp / "gone.png").string(), std::nullopt));
}

TEST(ClipWatch, WhichCopiesAreOffered) {
  // A copy needs PNG, TIFF or JPEG among its targets, and one text, file list or password manager
  // target rules it out. BMP does no harm beside PNG but is not enough alone.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"image/png"}, true},
      {{"TARGETS", "TIMESTAMP", "image/png", "image/bmp"}, true},
      {{"image/tiff"}, true},
      {{"image/jpeg"}, true},
      {{"image/png", "text/html"}, false},
      {{"image/png", "text/uri-list"}, false},
      {{"image/png", "x-special/gnome-copied-files"}, false},
      {{"image/png", "text/plain;charset=utf-8"}, false},
      {{"image/png", "UTF8_STRING"}, false},
      {{"image/png", "text/rtf"}, false},
      {{"image/png", "x-kde-passwordManagerHint"}, false},
      {{"image/bmp"}, false},
      {{"text/plain"}, false},
      {{}, false},
  };
  for (const auto& [targets, offered] : cases) EXPECT_EQ(clipwatch::offered(targets), offered) << json(targets).dump();
}

TEST(ClipWatch, OffersOnlyNewForeignPicturesWhileOn) {
  reset_bar();
  testkit::TempDir tmp;
  const fs::path config = tmp / "config";
  fs::create_directories(config);
  RecordingApp app;
  capture_bar::ensure(app);  // reveals at once from here on
  app.script_clipboard({"image/png"}, pixels(8, 6));  // before start: never offered
  // The count is taken after the first copy, so that copy already counts as seen. Each check
  // receives this same variable, which carries the state from one check to the next.
  int64_t last = app.clipboard_change_count();
  clipwatch::check(app, config, last);
  EXPECT_TRUE(bar_shows(app).empty());

  app.script_clipboard({"image/png"}, pixels(8, 6));  // while off
  // Must move the count on even while the switch is off; otherwise the check after switching on
  // would offer this old copy.
  clipwatch::check(app, config, last);
  ASSERT_TRUE(library::write_switch(config, "clip_watch", true));
  clipwatch::check(app, config, last);  // switching on does not offer the copy made while off
  EXPECT_TRUE(bar_shows(app).empty());

  // The last two cases have acceptable targets and are refused only for their origin: written by
  // the application itself, or made while one of its windows was active.
  struct Copy {
    const char* name;
    std::vector<std::string> targets;
    bool own = false;
    bool our_window_active = false;
  } ignored[] = {
      {"with html", {"image/png", "text/html"}},
      {"a file", {"image/png", "text/uri-list"}},
      {"password manager", {"image/png", "x-kde-passwordManagerHint"}},
      {"our own copy", {"image/png"}, true},
      {"made in our window", {"image/png"}, false, true},
  };
  for (const auto& c : ignored) {
    app.script_own_active(c.our_window_active);
    app.script_clipboard(c.targets, pixels(8, 6), c.own);
    clipwatch::check(app, config, last);
    EXPECT_TRUE(bar_shows(app).empty()) << c.name;
  }
  app.script_own_active(false);
  // Concealed contents are not even read.
  EXPECT_TRUE(app.calls_named("clipboard_image").empty());

  app.script_clipboard({"image/png"}, pixels(8, 6));
  // Read before the check because the picture's folder is named after this count.
  const int64_t count = app.clipboard_change_count();
  clipwatch::check(app, config, last);
  ASSERT_EQ(bar_shows(app).size(), 1u);
  const json item = bar_shows(app)[0].payload;
  const fs::path file = clipwatch::clip_folder() / std::to_string(count) / "Copied image.png";
  EXPECT_EQ(item, (json{{"mode", "clip"}, {"path", file.string()}, {"width", 8}, {"height", 6}}));
  auto img = vips::VImage::new_from_file(file.c_str());
  // Four bands: the alpha channel survives the way through the file.
  EXPECT_EQ(std::make_tuple(img.width(), img.height(), img.bands()), std::make_tuple(8, 6, 4));

  // The next copy replaces the folder; an unreadable picture is not offered.
  app.script_clipboard({"image/png"}, ClipboardImage{8, 6, std::vector<uint8_t>(10)});
  // The scripted picture claims 8 by 6 but holds 10 bytes instead of 192.
  clipwatch::check(app, config, last);
  EXPECT_EQ(bar_shows(app).size(), 1u);
  app.script_clipboard({"image/jpeg"}, pixels(2, 2));
  clipwatch::check(app, config, last);
  ASSERT_EQ(bar_shows(app).size(), 2u);
  EXPECT_FALSE(fs::exists(file));
}
