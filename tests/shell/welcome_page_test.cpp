// The welcome flow in the real desktop window over a generated library of
// 3,000 items: opened from the menu, the sources of the home's Desktop found
// with their sample pictures, "Add 3 to my library", and the library grown by
// those three. Screenshots go to build/artifacts/window-welcome-*.png.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../picture_fixtures.hpp"
#include "../testkit.hpp"
#include "base/process.hpp"
#include "gtk_harness.hpp"
#include "shell/shell.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const fs::path kSource = CORVANE_SOURCE_DIR;
const fs::path kBuild = CORVANE_BINARY_DIR;
using harness::until;


std::string q(const std::string& sel) { return "document.querySelector('" + sel + "')"; }

TEST(WelcomePage, ImportsTheDesktopIntoALargeLibrary) {
  std::string made_text;
  process::Command make{{"/usr/bin/env", "node", (kSource / "tests/e2e/make_vault.mjs").string(), kBuild.string(), "3000"},
                        &made_text};
  ASSERT_TRUE(process::run_with_timeout(make, 300)) << made_text;
  Json made = Json::parse(made_text);
  const fs::path tmp = made["tmp"].get<std::string>();
  const fs::path home = made["home"].get<std::string>();
  for (int i = 0; i < 3; ++i)
    fixtures::save(fixtures::solid(120 + 20 * i, 90, {double(60 * i), 140, double(220 - 50 * i)}),
                   home / "Desktop" / ("Screenshot " + std::to_string(i) + ".png"), "");
  testkit::EnvVar config_env("CORVANE_CONFIG_DIR", made["config"].get<std::string>().c_str());
  testkit::EnvVar home_env("HOME", home.c_str());
  testkit::EnvVar xdg("XDG_CONFIG_HOME", nullptr);
  testkit::EnvVar offline("CORVANE_OFFLINE", "1");
  const fs::path shots = kBuild / "artifacts";
  fs::create_directories(shots);

  shell::GtkApp& app = harness::start_shell();
  ASSERT_TRUE(shell::start(app, {}));
  ASSERT_TRUE(harness::wait_for_page(app, "main", true));
  auto run = [&](const std::string& body) {
    Json r = harness::run_js(app, "main", body, 180s);
    EXPECT_FALSE(r.is_object() && r.contains("exception")) << r.dump();
    return r;
  };
  auto shoot = [&](const std::string& name) {
    harness::pump_for(400ms);
    EXPECT_TRUE(harness::save_snapshot(app, "main", (shots / ("window-welcome-" + name + ".png")).string()));
  };

  // Test mode: the welcome starts no model download.
  run(until(q("[data-qa=\"cell\"]"), "grid") + "localStorage.setItem('qa', '1'); return true;");
  (void)app.emit("menu", "welcome");
  run(until(q("[data-qa=\"welcome\"][data-step=\"arrival\"]"), "welcome") + "return true;");
  shoot("arrival");
  run(q("[data-qa=\"welcome-look\"]") + ".click();" +
      until(q("[data-qa=\"welcome-source\"][data-id=\"desktop\"] img"), "sources") + "return true;");
  EXPECT_EQ(run("return " + q("[data-qa=\"welcome-add\"]") + ".textContent;"), "Add 3 to my library");
  shoot("sources");
  // The title bar counts the items outside the trash.
  const std::string count = "Number((document.body.textContent.match(/(\\d+) items/) || [])[1])";
  const int before = run("return " + count + ";").get<int>();
  run(q("[data-qa=\"welcome-add\"]") + ".click();" + until("!" + q("[data-qa=\"welcome\"]"), "import") +
      until(count + " === " + std::to_string(before + 3), "grown library") + "return true;");
  shoot("imported");

  std::error_code ec;
  fs::remove_all(tmp, ec);
}

}  // namespace
