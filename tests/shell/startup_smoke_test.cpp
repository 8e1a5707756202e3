// The application as it starts for a user: the real start-up in the real shell
// under Xvfb, its main window showing the embedded page, and the page's
// `boot_state` answered through the real channel.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../testkit.hpp"
#include "gtk_harness.hpp"
#include "shell/shell.hpp"

using namespace std::chrono_literals;

TEST(ShellStartUp, FirstStartShowsThePageAndAnswersBootState) {
  testkit::TempDir tmp;
  testkit::EnvVar config("CORVANE_CONFIG_DIR", (tmp / "config").c_str());
  testkit::EnvVar home("CORVANE_SCAN_HOME", (tmp / "home").c_str());
  testkit::EnvVar offline("CORVANE_OFFLINE", "1");
  shell::GtkApp& app = harness::start_shell();
  auto started = shell::start(app, {});
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(app.has_window("main"));
  ASSERT_TRUE(harness::wait_for_page(app, "main", true));
  harness::pump_for(200ms);
  EXPECT_TRUE(harness::snapshot_has_content(app, "main"));

  auto boot = harness::run_js(app, "main", "return await window.__CORVANE__.invoke('boot_state', {});");
  ASSERT_TRUE(boot.is_object()) << boot.dump();
  EXPECT_EQ(boot["first_run"], true);
  EXPECT_EQ(boot["default_name"], "Corvane");
  EXPECT_EQ(boot["default_parent"], (tmp / "home" / "Pictures").string());
  EXPECT_TRUE(boot["icloud_parent"].is_null());
  EXPECT_TRUE(shell::menu_item_state("capture-area"));
}
