// The embedded page in the real window under Xvfb: the role chosen from the query,
// the theme reaching both the page and the window, and a command answering through
// the real channel (the same page the browser tests drive through the bridge).
#include <gtest/gtest.h>

// The GTK test harness arrives with the shell's window tests; until then this test
// has nothing to drive.
#if __has_include("gtk_harness.hpp")
#include <cstdlib>
#include <memory>

#include "../testkit.hpp"
#include "gtk_harness.hpp"

using harness::pump_until;
using harness::run_js;
using nlohmann::json;

namespace {

shell::GtkApp& shell_with_state(testkit::TempDir& tmp) {
  setenv("CORVANE_CONFIG_DIR", (tmp / "config").c_str(), 1);
  shell::GtkApp& app = harness::start_shell();
  harness::manage_first_run_state(app, tmp.path());
  return app;
}

bool prefer_dark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark == TRUE;
}

}  // namespace

TEST(PageRoles, TrayRoleDarkThemeAndACommand) {
  testkit::TempDir tmp;
  shell::GtkApp& app = shell_with_state(tmp);
  WindowSpec shape;
  shape.label = "tray";
  shape.query = "tray=1";
  shape.width = 300;
  shape.height = 436;
  ASSERT_TRUE(app.create_window(shape));
  ASSERT_TRUE(harness::wait_for_page(app, "tray"));

  // The theme preference lives in the page's storage; the page applies it at load.
  // The old document answers until the reload replaces it: a mark on it tells them apart. The role
  // is applied by an effect just after the panel's first paint.
  run_js(app, "tray", "window.beforeReload = true; localStorage.setItem('theme', 'dark'); location.reload(); return 0;");
  ASSERT_TRUE(pump_until([&] {
    return run_js(app, "tray",
                  "return !window.beforeReload && document.documentElement.dataset.theme === 'dark' && "
                  "document.documentElement.dataset.role !== undefined && !!document.querySelector('.tray-row');") ==
           true;
  }));
  json root = run_js(app, "tray", R"JS(
    const el = document.documentElement;
    return { cls: el.className, role: el.dataset.role, lang: el.lang, theme: el.dataset.theme };
  )JS");
  EXPECT_EQ(root["role"], "tray") << root.dump();
  EXPECT_NE(root["cls"].get<std::string>().find("tray-window"), std::string::npos) << root.dump();
  EXPECT_EQ(root["lang"], "fr");
  EXPECT_TRUE(pump_until([] { return prefer_dark(); })) << "the window theme did not follow the page";

  json boot = run_js(app, "tray", "return await window.__CORVANE__.invoke('boot_state', {});");
  EXPECT_EQ(boot["first_run"], true) << boot.dump();
  // The tray panel asked for the capture shortcut and shows it in Linux key names.
  EXPECT_TRUE(pump_until([&] {
    return run_js(app, "tray", "const k = document.querySelector('[data-qa=\"tray-capture-area\"] kbd'); return k && k.textContent;") ==
           "Ctrl+Shift+M";
  }));
  run_js(app, "tray", "localStorage.removeItem('theme'); return 0;");
}

#else
TEST(PageRoles, TrayRoleDarkThemeAndACommand) { GTEST_SKIP() << "the GTK test harness is not in this tree yet"; }
#endif
