// Sharing through a stand-in companion, the desktop picture through gsettings
// on a private keyfile backend, and the image copy marked as our own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/util.hpp"
#include "capture/clipwatch.hpp"
#include "export/export_share.hpp"
#include "picture_fixtures.hpp"
#include "store/library_settings.hpp"
#include "testkit.hpp"

namespace {

namespace fs = std::filesystem;

std::string wait_for_file(const fs::path& p) {
  for (int i = 0; i < 200 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return fs::exists(p) ? testkit::read(p) : "<none>";
}

TEST(Share, CompanionGetsThePathAsItsOnlyArgument) {
  testkit::TempDir dir;
  const fs::path log = util::private_temp_dir() / export_::kShareLog;
  fs::remove(log);
  const fs::path file = dir / "a b \"q\".png";
  testkit::write(file, "x");

  // Without the companion: the text, and no log.
  EXPECT_EQ(export_::share_with(dir.path(), file.string()).error(), "Sharing helper missing beside Corvane.");
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(export_::share_with(dir.path(), (dir / "missing.png").string()).error(), "File not found.");

  // The stand-in writes its argument count and arguments, and one line of error output.
  const fs::path args = dir / "args.txt";
  testkit::write(dir / "corvane-share",
                 "#!/bin/sh\necho oops >&2\nprintf '%s\\n' \"$#\" \"$@\" > " + fixtures::shell_quote(args.string() + ".part") +
                     "\nmv " + fixtures::shell_quote(args.string() + ".part") + " " + fixtures::shell_quote(args.string()) + "\n");
  fs::permissions(dir / "corvane-share", fs::perms::owner_all);
  ASSERT_TRUE(export_::share_with(dir.path(), file.string()));
  EXPECT_EQ(wait_for_file(args), "1\n" + file.string() + "\n");
  EXPECT_EQ(wait_for_file(log), "oops\n");
  // A folder passes the existence test and is handed on as it is.
  fs::remove(args);
  ASSERT_TRUE(export_::share_with(dir.path(), dir.path().string()));
  EXPECT_EQ(wait_for_file(args), "1\n" + dir.path().string() + "\n");
}

TEST(Wallpaper, BothKeysGetTheFileUri) {
  testkit::TempDir dir;
  testkit::EnvVar backend("GSETTINGS_BACKEND", "keyfile");
  testkit::EnvVar config("XDG_CONFIG_HOME", (dir / "config").c_str());
  const fs::path file = dir / "a b\"q.png";
  testkit::write(file, "x");
  ASSERT_TRUE(export_::set_wallpaper(file.string()));
  const std::string want = "'file://" + dir.path().string() + "/a%20b%22q.png'\n";
  for (const char* key : {"picture-uri", "picture-uri-dark"}) {
    std::string out;
    FILE* p = popen(("gsettings get org.gnome.desktop.background " + std::string(key)).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    EXPECT_EQ(out, want) << key;
  }
  EXPECT_EQ(export_::set_wallpaper((dir / "missing.png").string()).error(), "File not found.");
}

TEST(ImageCopy, MarkedAsOurOwnCopy) {
  testkit::TempDir dir;
  RecordingApp app;
  const fs::path file = fixtures::save(fixtures::solid(5, 3, {10, 20, 30}), dir / "c.png");
  ASSERT_TRUE(export_::copy_image_to_clipboard(app, file.string()));
  const auto calls = app.calls_named("set_clipboard_image");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["width"], 5);
  EXPECT_EQ(calls[0]["height"], 3);
  ASSERT_TRUE(app.clipboard_image());
  EXPECT_EQ(app.clipboard_image()->rgba.size(), 5u * 3 * 4);
  EXPECT_EQ(app.clipboard_image()->rgba[3], 255);
  EXPECT_EQ(clipwatch::OWN.load(), app.clipboard_change_count());

  // The watcher, switched on, sees that change as ours and offers nothing.
  fs::create_directories(dir / "config");
  ASSERT_TRUE(library::write_switch(dir / "config", "clip_watch", true));
  int64_t last = app.clipboard_change_count() - 1;
  clipwatch::check(app, dir / "config", last);
  EXPECT_TRUE(app.calls_named("clipboard_targets").empty());

  // A failed decode leaves the clipboard and the mark alone.
  const int64_t own = clipwatch::OWN.load();
  EXPECT_FALSE(export_::copy_image_to_clipboard(app, (dir / "missing.png").string()));
  EXPECT_FALSE(export_::copy_image_to_clipboard(app, (dir / "c.txt").string()));
  EXPECT_EQ(clipwatch::OWN.load(), own);
  EXPECT_EQ(app.calls_named("set_clipboard_image").size(), 1u);
}

}  // namespace
