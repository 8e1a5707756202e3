/*
 * Drives the settings store against a real settings.json, in a temporary folder of its own for
 * each test. A test either plants raw JSON and calls the readers, or calls the writers and then
 * inspects the file's text, permissions or parsed form. The concurrency test does both at once,
 * with a polling reader running beside the writer threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "store/library_settings.hpp"
#include "testkit.hpp"

using library::Json;
namespace fs = std::filesystem;

TEST(Settings, BytesMatchGoldenAndKeepUnknownKeys) {
  testkit::TempDir dir;
  // An unknown key from a newer version, with nested members out of order.
  testkit::write(dir / "settings.json", R"({"zeta":{"b":1,"a":[true,null]},"clip_watch":"yes"})");
  library::write_window_geometry(dir.path(), 10.5, 20.0, 1280.0, 860.0);
  ASSERT_TRUE(library::write_library_path(dir.path(), "/home/u/Pictures/Corvane"));
  ASSERT_TRUE(library::register_vault(dir.path(), "/home/u/Pictures/Corvane"));
  ASSERT_TRUE(library::write_switch(dir.path(), "agent_write", true));
  EXPECT_EQ(testkit::read(dir / "settings.json"),
            testkit::read(fs::path(CORVANE_SOURCE_DIR) / "tests/golden/settings.json"));
  // Equality after the mask demands exactly 0600, so a single group or other bit fails the test.
  EXPECT_EQ(fs::status(dir / "settings.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Settings, WrongTypesReadAsDefaults) {
  testkit::TempDir dir;
  struct Case {
    const char* file;
    bool has_library;
    bool has_geometry;
    size_t known;
  } cases[] = {
      {R"({"library_path":3,"window":{"x":1,"y":2,"w":3,"h":4}})", false, false, 0},
      {R"({"library_path":"","window":{"logical":"true","x":1,"y":2,"w":3,"h":4}})", true, false, 0},
      {R"({"window":{"logical":false,"x":1,"y":2,"w":3,"h":4}})", false, false, 0},
      {R"({"window":{"logical":true,"x":1,"y":2,"w":1280,"h":4},"known_libraries":[1,"/a","/b"]})", false, true, 2},
      {R"([1,2,3])", false, false, 0},
      {R"({"known_libraries":)", false, false, 0},
  };
  // A bad value costs only itself: a numeric library_path reads as unset, while [1,"/a","/b"]
  // still yields two vaults. Geometry needs the boolean true under "logical"; the string "true",
  // false or a missing key hides it. An empty library_path still counts as present.
  for (const auto& c : cases) {
    testkit::write(dir / "settings.json", c.file);
    EXPECT_EQ(library::read_library_path(dir.path()).has_value(), c.has_library) << c.file;
    auto geo = library::window_geometry(dir.path());
    EXPECT_EQ(geo.has_value(), c.has_geometry) << c.file;
    if (geo) {
      EXPECT_EQ(std::get<2>(*geo), 1280.0);
    }
    EXPECT_EQ(library::known_vaults(dir.path()).size(), c.known) << c.file;
  }
}

TEST(Settings, RegistryUsesComponentWiseEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"/v/lib", "/v/lib/", true},  {"/v/lib", "/v//lib", true},    {"/v/lib", "/v/./lib", true},
      {"/v/lib", "/v/Lib", false},  {"/v/lib", "/v/x/../lib", false}, {"/v/lib", "v/lib", false},
      {"a/b", "a/b/.", true},
  };
  // Empty and "." components do not count, but ".." is not resolved and letter case matters, so
  // "/v/x/../lib" differs from "/v/lib".
  for (const auto& c : cases) EXPECT_EQ(library::same_path(c.a, c.b), c.equal) << c.a << " vs " << c.b;

  testkit::TempDir dir;
  testkit::write(dir / "settings.json", R"({"known_libraries":[7,"/v/lib","/w","/v/lib"]})");
  // The trailing slash still matches a stored entry, so nothing is appended. The rewrite drops the
  // non-string 7 but leaves the existing duplicate alone.
  ASSERT_TRUE(library::register_vault(dir.path(), "/v/lib/"));
  EXPECT_EQ(library::read_settings(dir.path())["known_libraries"], Json::parse(R"(["/v/lib","/w","/v/lib"])"));
  // Forgetting removes both equal entries, not just the first.
  ASSERT_TRUE(library::forget_vault(dir.path(), "/v//lib"));
  EXPECT_EQ(library::read_settings(dir.path())["known_libraries"], Json::parse(R"(["/w"])"));
}

TEST(Settings, ConcurrentWritersLoseNothing) {
  testkit::TempDir dir;
  constexpr int kThreads = 8, kFlips = 1000;
  std::atomic<bool> done{false};
  std::atomic<int> unreadable{0};
  std::thread reader([&] {
    while (!done) {
      auto text = testkit::read(dir / "settings.json");
      // Empty text is tolerated because the file may not exist before the first write. Any other
      // text must parse, so a half-written file is counted.
      if (!text.empty() && Json::parse(text, nullptr, false).is_discarded()) ++unreadable;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      std::string key = "switch_" + std::to_string(t);
      for (int i = 0; i < kFlips; ++i) ASSERT_TRUE(library::write_switch(dir.path(), key, i % 2 == 0));
    });
  }
  for (auto& w : writers) w.join();
  // Set only after the writers have joined, so the reader keeps polling for as long as they write.
  done = true;
  reader.join();
  EXPECT_EQ(unreadable.load(), 0);
  Json s = library::read_settings(dir.path());
  // Each thread owns one key, so an unserialised read-modify-write would show up here as a missing
  // or stale switch.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(s["switch_" + std::to_string(t)], false) << t;  // last flip: i=999
}

TEST(Settings, OptionalKeysAreRemoved) {
  testkit::TempDir dir;
  ASSERT_TRUE(library::write_capture_shortcut(dir.path(), "Ctrl+Shift+K"));
  library::write_pending_import(dir.path(), "/tmp/x");
  EXPECT_EQ(library::capture_shortcut(dir.path()), "Ctrl+Shift+K");
  ASSERT_TRUE(library::write_capture_shortcut(dir.path(), std::nullopt));
  library::write_pending_import(dir.path(), std::nullopt);
  // Clearing an optional value removes its key instead of storing null.
  EXPECT_EQ(testkit::read(dir / "settings.json"), "{}");
}
