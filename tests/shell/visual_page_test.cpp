// The Visual search page in the real desktop window on a generated library of
// 3,000 items: first without the model (its size and the time to index), then
// with the tiny generated model in place, "Index the rest" through to a fully
// indexed library. Screenshots go to build/artifacts/window-visual-*.png.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../testkit.hpp"
#include "../visual/clip_fixtures.hpp"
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
using harness::q;


std::string text_of(const std::string& qa) { return "(" + q(qa) + "?.textContent ?? '')"; }

TEST(VisualPage, IndexesAGeneratedLibraryInTheDesktopWindow) {
  std::string made_text;
  process::Command make{{"/usr/bin/env", "node", (kSource / "tests/e2e/make_vault.mjs").string(), kBuild.string(), "3000"},
                        &made_text};
  ASSERT_TRUE(process::run_with_timeout(make, 300)) << made_text;
  Json made = Json::parse(made_text);
  const fs::path tmp = made["tmp"].get<std::string>();
  const fs::path config = made["config"].get<std::string>();
  testkit::EnvVar config_env("CORVANE_CONFIG_DIR", config.c_str());
  testkit::EnvVar home("HOME", made["home"].get<std::string>().c_str());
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
    EXPECT_TRUE(harness::save_snapshot(app, "main", (shots / ("window-visual-" + name + ".png")).string()));
  };
  auto open_page = [&] {
    (void)app.emit("menu", "settings");
    run(until(q("settings-tab-addons"), "settings") + q("settings-tab-addons") + ".click();" +
        until("document.querySelector('[data-qa=\"addon-visual\"] [data-qa=\"addon-action\"]')", "card action") +
        "document.querySelector('[data-qa=\"addon-visual\"] [data-qa=\"addon-action\"]').click();" +
        until(q("visual-setup") + " && (" + q("visual-install") + " || " + q("visual-indexed") + ")", "page") +
        "return true;");
  };

  // Not installed: the download's size and the time to index the pictures.
  run(until("document.querySelector('[data-qa=\"cell\"]')", "grid") + "return true;");
  open_page();
  Json facts = run("return [" + text_of("visual-size") + ", " + text_of("visual-estimate") + "];");
  EXPECT_EQ(facts[0], "291 MB");
  EXPECT_TRUE(facts[1].get<std::string>().ends_with(" s to index 2,800 items")) << facts;
  shoot("install");
  run("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true;");

  // The model in place (the tiny one): the rest of the library is indexed.
  auto tiny = clipfix::model_dir(kSource, kBuild, "tiny");
  ASSERT_TRUE(tiny);
  fs::copy(*tiny / "models", config / "models", fs::copy_options::recursive);
  open_page();
  EXPECT_EQ(run("return " + text_of("visual-indexed") + ";"), "0 of 2,800 images indexed");
  run(q("visual-index-rest") + ".click();" + until("/^Indexing [1-9]/.test(" + text_of("visual-work") + ")", "indexing") +
      "return true;");
  shoot("indexing");
  run(until(text_of("visual-indexed") + " === '2,800 of 2,800 images indexed'", "indexed") + "return true;");
  EXPECT_EQ(run("return " + q("visual-index-rest") + " === null;"), true);
  shoot("indexed");

  std::error_code ec;
  fs::remove_all(tmp, ec);
}

}  // namespace
