// The shell's pure rules: asset scope and ranges, accelerators, window arithmetic.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/accel.hpp"
#include "shell/asset_scope.hpp"
#include "shell/window_logic.hpp"
#include "../testkit.hpp"

namespace fs = std::filesystem;
using testkit::TempDir;

namespace {

// The leading slash belongs to the request; the slashes of the file path itself are escaped, so
// "/tmp/a b.png" becomes "/%2Ftmp%2Fa%20b.png".
std::string encode_path(const fs::path& p) {
  // As the page's convertFileSrc does: the whole path as one encoded component.
  std::string out = "/";
  // Bytes are taken as unsigned because isalnum is undefined for negative values, and so that a
  // UTF-8 letter such as é comes out as "%C3%A9", byte by byte.
  for (unsigned char c : p.string()) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

// Works on real files, since links can only be judged on disk. The refused files under the
// temporary folder are written as well, so that a refusal cannot be put down to absence;
// "missing.jpg" is the one meant to be absent.
TEST(AssetScope, ServesInsideRefusesOutsideSecretsAndLinksOut) {
  TempDir tmp;
  testkit::EnvVar config("CORVANE_CONFIG_DIR", (tmp / "config").c_str());
  fs::create_directories(tmp / "config" / "sync");
  fs::create_directories(tmp / "vault" / "thumbs");
  fs::create_directories(tmp / "elsewhere");
  testkit::write(tmp / "vault" / "thumbs" / "abc_grid.jpg", "jpg");
  testkit::write(tmp / "vault" / "name with space#1.png", "png");
  testkit::write(tmp / "elsewhere" / "private.txt", "no");
  testkit::write(tmp / "config" / "ai.json", "{}");
  testkit::write(tmp / "config" / "clip_token.txt", "t");
  testkit::write(tmp / "config" / "settings.json", "{}");
  testkit::write(tmp / "config" / "sync" / "v1.json", "{}");
  testkit::write(tmp / "config" / "corvane.log", "log");
  testkit::write(tmp / "vault" / "catalog-corrupt-1.db", "x");
  // Both links sit inside the vault and point out of it, one as a file with a harmless picture
  // name, one as a folder on the way to a file. A check of the written path alone would let them
  // through.
  fs::create_symlink(tmp / "elsewhere" / "private.txt", tmp / "vault" / "link.jpg");
  fs::create_symlink(tmp / "elsewhere", tmp / "vault" / "dirlink");

  shell::AssetScope scope;
  scope.allow(tmp / "config");
  scope.allow(tmp / "vault");

  // The first two requests name the same file, encoded and plain, and must both resolve. The ".."
  // request keeps its dots, as joining paths does not normalise them, so it begins with the
  // vault's path and yet leads outside it. The last three are a cut-off escape, an encoded NUL
  // byte and a name under no allowed folder.
  struct Case {
    std::string request;
    bool ok;
  } cases[] = {
      {encode_path(tmp / "vault" / "thumbs" / "abc_grid.jpg"), true},
      {(tmp / "vault" / "thumbs" / "abc_grid.jpg").string(), true},  // not encoded
      {encode_path(tmp / "vault" / "name with space#1.png"), true},
      {encode_path(tmp / "config" / "corvane.log"), true},
      {encode_path("/etc/passwd"), false},
      {encode_path(tmp / "elsewhere" / "private.txt"), false},
      {encode_path(tmp / "vault" / ".." / "elsewhere" / "private.txt"), false},
      {encode_path(tmp / "vault" / "link.jpg"), false},
      {encode_path(tmp / "vault" / "dirlink" / "private.txt"), false},
      {encode_path(tmp / "config" / "ai.json"), false},
      {encode_path(tmp / "config" / "clip_token.txt"), false},
      {encode_path(tmp / "config" / "settings.json"), false},
      {encode_path(tmp / "config" / "sync" / "v1.json"), false},
      {encode_path(tmp / "vault" / "catalog-corrupt-1.db"), false},
      {encode_path(tmp / "vault" / "missing.jpg"), false},
      {encode_path(tmp / "vault" / "thumbs"), false},  // a folder
      {"/%2", false},
      {"/%00etc", false},
      {"/relative.jpg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.resolve(c.request).has_value(), c.ok) << c.request;

  // The two refusals have different texts: one for a path under no allowed folder, one for a file
  // that lies in an allowed folder but is withheld by name.
  EXPECT_EQ(scope.resolve(encode_path("/etc/passwd")).error(), "Asset path is outside the allowed scope");
  EXPECT_EQ(scope.resolve(encode_path(tmp / "config" / "ai.json")).error(), "Asset is not allowed");

  // A folder added later (the vault opened at start-up) widens the scope.
  EXPECT_FALSE(scope.resolve(encode_path(tmp / "elsewhere" / "private.txt")));
  // The same request is made before and after, so only the added folder can explain the new
  // answer.
  scope.allow(tmp / "elsewhere");
  EXPECT_TRUE(scope.resolve(encode_path(tmp / "elsewhere" / "private.txt")));
}

// Both ends of a range are inclusive, so the last byte of a 1000-byte file is 999.
TEST(AssetScope, RangeHeaders) {
  using K = shell::RangeRequest::Kind;
  // `first` and `last` count only for Partial rows; elsewhere the zeros are fillers. An end past
  // the file is cut to 999, and a suffix counts back from the end: "-100" starts at 1000 - 100 =
  // 900, "-5000" at 0. A readable range without a single byte to serve is Unsatisfiable, while
  // reversed, multiple, foreign-unit or unreadable ranges fall back to the whole file.
  struct Case {
    const char* header;
    uint64_t size;
    K kind;
    uint64_t first, last;
  } cases[] = {
      {"", 1000, K::Whole, 0, 0},
      {"bytes=0-", 1000, K::Partial, 0, 999},
      {"bytes=0-99", 1000, K::Partial, 0, 99},
      {"bytes=500-", 1000, K::Partial, 500, 999},
      {"bytes=900-5000", 1000, K::Partial, 900, 999},
      {"bytes=-100", 1000, K::Partial, 900, 999},
      {"bytes=-5000", 1000, K::Partial, 0, 999},
      {"bytes=1000-", 1000, K::Unsatisfiable, 0, 0},
      {"bytes=-0", 1000, K::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
      {"bytes=5-1", 1000, K::Whole, 0, 0},
      {"bytes=0-1,5-6", 1000, K::Whole, 0, 0},
      {"items=0-1", 1000, K::Whole, 0, 0},
      {"bytes=a-b", 1000, K::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = shell::parse_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    if (c.kind == K::Partial) {
      EXPECT_EQ(r.range.first, c.first) << c.header;
      EXPECT_EQ(r.range.last, c.last) << c.header;
    }
  }
}

TEST(Accelerators, ParseAndGtkForm) {
  // Modifiers are printed in a fixed order, whatever the order typed: "Option+Shift+Digit5" gives
  // Shift before Alt. Surrounding spaces and the case of modifier names do not matter, and in
  // "Ctrl++" the second plus is the key. The refused rows lack a modifier or a key, or hold an
  // unknown name.
  struct Case {
    const char* text;
    const char* gtk;  // nullptr: refused as a global shortcut
  } cases[] = {
      {"CmdOrCtrl+Shift+M", "<Control><Shift>m"},
      {"CmdOrCtrl+Shift+Semicolon", "<Control><Shift>semicolon"},
      {"Ctrl+Shift+K", "<Control><Shift>k"},
      {"  alt+F4 ", "<Alt>F4"},
      {"Super+Space", "<Super>space"},
      {"CommandOrControl+,", "<Control>comma"},
      {"Ctrl++", "<Control>plus"},
      {"Option+Shift+Digit5", "<Shift><Alt>5"},
      {"K", nullptr},
      {"F5", nullptr},
      {"Ctrl+Shift", nullptr},
      {"Ctrl+Hyper+K", nullptr},
      {"Ctrl+Shift+Banana", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto a = shell::parse_global_shortcut(c.text);
    // This has to stop the test: if a text meant to be refused did parse, the comparison below
    // would read a null `gtk`.
    ASSERT_EQ(a.has_value(), c.gtk != nullptr) << c.text << (a ? "" : " -> " + a.error());
    if (a) {
      EXPECT_EQ(shell::gtk_accelerator(*a), c.gtk) << c.text;
    }
  }
  // Menu accelerators may go without a modifier; global shortcuts may not.
  EXPECT_TRUE(shell::parse_accelerator("F5"));
  // The text of the error shows that "K" was refused for its missing modifier and not as an
  // unknown key.
  EXPECT_NE(shell::parse_global_shortcut("K").error().find("modifier"), std::string::npos);
}

TEST(Windows, TrayPanelPlacementAndToggle) {
  // Physical pixels are halved first: the icon starts at 1000 and is 22 wide, so its centre is
  // 1011, and the panel's left edge lies 150 before it, at 861. The top is the icon's lower edge,
  // 22, plus a gap of 6.
  auto p = shell::tray_panel_position({2000, 0, 44, 44, true}, 2.0);
  EXPECT_DOUBLE_EQ(p.x, 861);
  EXPECT_DOUBLE_EQ(p.y, 28);
  p = shell::tray_panel_position({1000, 0, 22, 22, false}, 2.0);  // logical: taken as is
  EXPECT_DOUBLE_EQ(p.x, 861);
  EXPECT_DOUBLE_EQ(p.y, 28);
  p = shell::tray_panel_position({2000, 0, 44, 44, true}, 0);  // unreadable scale: 2.0
  EXPECT_DOUBLE_EQ(p.x, 861);

  using T = shell::TrayToggle;
  // A click on the tray icon takes the focus from an open panel and so hides it before the toggle
  // is asked. Without the grace time that click would open the panel again. The limit is exact:
  // 399 after the hiding still means Hide, 400 means Show.
  EXPECT_EQ(shell::tray_toggle(true, 10'000, 0), T::Hide);
  EXPECT_EQ(shell::tray_toggle(false, 10'000, 0), T::Show);        // never hidden by focus loss
  EXPECT_EQ(shell::tray_toggle(false, 10'399, 10'000), T::Hide);   // the click that closed it
  EXPECT_EQ(shell::tray_toggle(false, 10'400, 10'000), T::Show);
  EXPECT_EQ(shell::tray_toggle(false, 5'000, 10'000), T::Hide);    // clock went back: elapsed 0
}

TEST(Windows, GeometryAtScaleTwoAndSaveThrottle) {
  auto g = shell::logical_geometry(200, 100, 2560, 1720, 2.0);
  EXPECT_DOUBLE_EQ(g.x, 100);
  EXPECT_DOUBLE_EQ(g.y, 50);
  EXPECT_DOUBLE_EQ(g.width, 1280);
  EXPECT_DOUBLE_EQ(g.height, 860);
  // A negative position is kept, as a window may stand left of the main monitor.
  g = shell::logical_geometry(-300, 10, 800, 600, 0);  // unreadable scale: 1.0
  EXPECT_DOUBLE_EQ(g.x, -300);

  using namespace std::chrono_literals;
  auto t0 = shell::SaveThrottle::Clock::now();
  // Time is passed in, so the test steps through a second without sleeping.
  shell::SaveThrottle throttle(t0);
  EXPECT_FALSE(throttle.due(t0 + 100ms));  // within the first 500 ms after install
  EXPECT_TRUE(throttle.due(t0 + 500ms));
  EXPECT_FALSE(throttle.due(t0 + 900ms));  // dropped, not deferred
  // The answers depend on the order of the calls. The true answer at 500 ms starts a new interval
  // and the refused call at 900 ms does not: 1000 - 500 reaches 500 ms, whereas counting from 900
  // would leave only 100.
  EXPECT_TRUE(throttle.due(t0 + 1000ms));
}

TEST(Windows, OutsidePageNavigations) {
  using N = shell::OutsideNavigation;
  struct Case {
    const char* uri;
    // False asks about a navigation request, true about a response that is to become the page
    // itself.
    bool main_frame_response;
    N want;
  };
  // Schemes match in any letter case. The application's own scheme closes the window with either
  // flag, while other foreign schemes are refused and leave it open.
  const Case cases[] = {
      {"corvane://peek-close", false, N::RefuseAndClose},
      {"CORVANE://x", false, N::RefuseAndClose},
      {"corvane://app/index.html", true, N::RefuseAndClose},
      {"https://a.test/", false, N::Allow},
      {"HTTP://a.test/", true, N::Allow},
      {"file:///etc/hosts", false, N::Refuse},
      {"javascript:alert(1)", false, N::Refuse},
      {"mailto:a@b.c", false, N::Refuse},
      {"asset://localhost/x", false, N::Refuse},
      {"", false, N::Refuse},
      // Frames a page makes for itself pass as requests, never as the page.
      {"about:blank", false, N::Allow},
      {"data:text/html,hi", false, N::Allow},
      {"data:text/html,hi", true, N::Refuse},
      {"about:blank", true, N::Refuse},
      {"blob:https://a.test/1", true, N::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::outside_navigation(c.uri, c.main_frame_response), c.want) << c.uri;
}
