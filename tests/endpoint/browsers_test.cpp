// The known browsers against fake desktop entries, icons and a mimeapps.list in
// temporary XDG folders, with the real companion answering the default
// browser and drawing the icons.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "endpoint/browsers.hpp"
#include "endpoint/clipper.hpp"
#include "picture_fixtures.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;

namespace {

// The two MimeType schemes present the entry as a web browser, and %u is where the opened address
// goes. The icon is a theme name, not a path, so it has to be looked up.
std::string entry(const std::string& name, const std::string& icon, const std::string& exec) {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + " %u\nIcon=" + icon +
         "\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
}

// Builds a small desktop in temporary folders and points the XDG variables at it. Member order
// matters: tmp comes before the paths made from it, and those before the variables that take their
// c_str().
class Browsers : public ::testing::Test {
 protected:
  void SetUp() override {
    // libvips has to be started before the fixture below draws its picture.
    thumbs::init_vips();
    fs::create_directories(data_home / "applications");
    fs::create_directories(data_dir / "applications");
    fs::create_directories(data_dir / "icons/hicolor/128x128/apps");
    fs::create_directories(data_dir / "icons/hicolor/scalable/apps");
    fs::create_directories(config_home);
    // The index tells the icon lookup which folders exist: one fixed at 128 pixels and one
    // scalable from 8 to 512.
    testkit::write(data_dir / "icons/hicolor/index.theme",
                   "[Icon Theme]\nName=Hicolor\nDirectories=128x128/apps,scalable/apps\n\n"
                   "[128x128/apps]\nSize=128\nType=Fixed\n\n"
                   "[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n");
    // Chrome gets a PNG and Firefox ESR an SVG, so both the raster and the vector way to an icon
    // are taken.
    fixtures::solid(128, 128, {200, 40, 40}).write_to_file((data_dir / "icons/hicolor/128x128/apps/google-chrome.png").c_str());
    testkit::write(data_dir / "icons/hicolor/scalable/apps/firefox-esr.svg",
                   R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><circle cx="32" cy="32" r="30" fill="#f60"/></svg>)");
    launcher = tmp / "launch.sh";
    // The browser is a script that creates a file named launched, so a test can see whether an
    // entry was really started.
    testkit::write(launcher, "#!/bin/sh\ntouch '" + (tmp / "launched").string() + "'\n");
    // Without the execute permission the entry's Exec command could not run.
    fs::permissions(launcher, fs::perms::owner_all);
    // Chrome in the user's folder, Firefox ESR in a system one.
    testkit::write(data_home / "applications/google-chrome.desktop", entry("Google Chrome", "google-chrome", launcher));
    testkit::write(data_dir / "applications/firefox-esr.desktop", entry("Firefox ESR", "firefox-esr", launcher));
    // Firefox ESR is made the default for both schemes, which is_default is checked against later.
    testkit::write(config_home / "mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/https=firefox-esr.desktop\n"
                   "x-scheme-handler/http=firefox-esr.desktop\n");
  }

  testkit::TempDir tmp;
  fs::path data_home = tmp / "home-share";
  fs::path data_dir = tmp / "share";
  fs::path config_home = tmp / "config";
  fs::path config = tmp / "cfg";
  fs::path launcher;
  testkit::EnvVar e1{"XDG_DATA_HOME", data_home.c_str()};
  // The system folder stays for the MIME database that reads the icons.
  std::string data_dirs = data_dir.string() + ":/usr/share";
  testkit::EnvVar e2{"XDG_DATA_DIRS", data_dirs.c_str()};
  testkit::EnvVar e3{"XDG_CONFIG_HOME", config_home.c_str()};
  testkit::EnvVar e4{"DISPLAY", nullptr};
  // Optional, because a test can pass std::nullopt to see what is left when nothing can draw an
  // icon.
  std::optional<fs::path> companion = fs::path(CORVANE_BINARY_DIR) / "corvane-share";
};

}  // namespace

TEST_F(Browsers, RowsFromDesktopEntriesAndTheCompanion) {
  {
    // The map is shared by the whole process, so firefox is erased in case an earlier test left a
    // time there. The inner block ends the lock, so browsers_status runs with the mutex free.
    std::lock_guard lock(clipper::LAST_SEEN.mutex);
    clipper::LAST_SEEN.at["chromium"] = 1'700'000'000;
    clipper::LAST_SEEN.at.erase("firefox");
  }
  const auto rows = browsers::browsers_status(config, companion);
  // Each known browser has a row, installed or not, and the order of the rows is fixed.
  ASSERT_EQ(rows.size(), 11u);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"safari", "chrome", "arc", "brave", "edge", "vivaldi", "opera", "dia",
                                           "comet", "firefox", "zen"}));
  auto row = [&](const std::string& id) {
    for (const auto& r : rows)
      if (r["id"] == id) return r;
    return nlohmann::ordered_json();
  };
  std::vector<std::string> keys;
  // ordered_json keeps the order of insertion, so this compares the order of the keys and not just
  // their presence.
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "family", "installed", "app_path", "icon", "last_seen",
                                            "store_url", "is_default"}));

  for (const auto& r : rows) {
    // Only the two entries written in SetUp count as installed; firefox-esr.desktop is found for
    // the id firefox.
    const bool expected = r["id"] == "chrome" || r["id"] == "firefox";
    EXPECT_EQ(r["installed"], expected) << r["id"];
    if (!expected) {
      EXPECT_TRUE(r["app_path"].is_null() && r["icon"].is_null() && r["is_default"] == false) << r;
    }
  }
  EXPECT_EQ(row("chrome")["app_path"], (data_home / "applications/google-chrome.desktop").string());
  EXPECT_EQ(row("firefox")["app_path"], (data_dir / "applications/firefox-esr.desktop").string());
  for (const char* id : {"chrome", "firefox"}) {
    // A missing icon becomes an empty string, so the check below fails with a message instead of a
    // JSON type exception.
    const std::string icon = row(id)["icon"].is_string() ? row(id)["icon"].get<std::string>() : "";
    // iVBOR is how the PNG signature starts in base64, so Firefox's SVG must have been turned into
    // a PNG as well.
    EXPECT_TRUE(icon.starts_with("data:image/png;base64,iVBOR")) << id << ": " << icon.substr(0, 40);
    EXPECT_TRUE(fs::exists(config / "caches/browser-icons" / (std::string(id) + ".png"))) << id;
  }
  EXPECT_EQ(row("firefox")["is_default"], true);
  EXPECT_EQ(row("chrome")["is_default"], false);
  EXPECT_EQ(row("chrome")["last_seen"], 1'700'000'000);
  // Times are kept per family and not per browser: the one stored under chromium appears for Brave
  // too, although it is not installed.
  EXPECT_EQ(row("brave")["last_seen"], 1'700'000'000);
  EXPECT_TRUE(row("firefox")["last_seen"].is_null());
  EXPECT_TRUE(row("safari")["store_url"].is_null());
  // Store addresses go by family in the same way, and Safari has none.
  EXPECT_EQ(row("brave")["store_url"], row("chrome")["store_url"]);
  EXPECT_EQ(row("zen")["store_url"], row("firefox")["store_url"]);
  EXPECT_NE(row("chrome")["store_url"], row("firefox")["store_url"]);
}

TEST_F(Browsers, IconCacheKeptUntilTheEntryIsNewer) {
  const fs::path app = data_home / "applications/google-chrome.desktop";
  const fs::path png = config / "caches/browser-icons/chrome.png";
  // The first call draws the icon and fills the cache, which the following steps then tamper with.
  ASSERT_EQ(browsers::icon_for(config, "chrome", app, companion), png);
  // Without a companion the cached picture still serves while it is as new as the entry...
  testkit::write(png, "cached");
  // The times are set five seconds apart instead of relying on the clock, so the order holds even
  // where file times are coarse.
  fs::last_write_time(png, fs::last_write_time(app) + std::chrono::seconds(5));
  EXPECT_EQ(browsers::icon_for(config, "chrome", app, std::nullopt), png);
  // The text is no picture, so finding it unchanged proves that the cached file was served and not
  // drawn again.
  EXPECT_EQ(testkit::read(png), "cached");
  // ...and an entry changed after it (a browser update) has it drawn again.
  fs::last_write_time(app, fs::last_write_time(png) + std::chrono::seconds(5));
  // Once the entry is newer, the old picture is not served as a fallback: without a companion
  // there is no icon at all.
  EXPECT_EQ(browsers::icon_for(config, "chrome", app, std::nullopt), std::nullopt);
  EXPECT_EQ(browsers::icon_for(config, "chrome", app, companion), png);
  EXPECT_NE(testkit::read(png), "cached");
}

TEST_F(Browsers, WithoutTheCompanionNothingIsDefault) {
  // The rows must still come back when the companion does not exist. The config folder is new, so
  // no cached icon can fill in for the missing ones.
  const auto rows = browsers::browsers_status(config, tmp / "no-companion");
  for (const auto& r : rows) {
    EXPECT_EQ(r["is_default"], false) << r["id"];
    EXPECT_TRUE(r["icon"].is_null()) << r["id"];
  }
}

TEST_F(Browsers, OpenAppOnlyForAFoundBrowser) {
  const std::string chrome = (data_home / "applications/google-chrome.desktop").string();
  // Another entry, an entry of a known browser in a place it was not found, and no path.
  testkit::write(data_home / "applications/other.desktop", entry("Other", "other", launcher));
  // The paths are compared with the browsers actually found, so a valid entry of another program
  // is refused just like one in the wrong folder or an empty path.
  for (const std::string& path : {(data_home / "applications/other.desktop").string(),
                                  (tmp / "elsewhere/google-chrome.desktop").string(), std::string()}) {
    auto got = browsers::open_app(path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(), "Unknown application.");
  }
  // The marker has to be absent after the refusals, or the wait further down would prove nothing.
  EXPECT_FALSE(fs::exists(tmp / "launched"));
  ASSERT_TRUE(browsers::open_app(chrome + "/")) << "a trailing slash still matches";
  // open_app may return before the script has run, so the marker is polled for up to 100 * 50 ms =
  // 5 seconds, stopping as soon as it appears.
  for (int i = 0; i < 100 && !fs::exists(tmp / "launched"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(tmp / "launched"));
}
