// The Constellation view in the real desktop window on a generated library of
// 3,000 items whose visual vectors are planted in the catalog (the tiny
// generated model gives the style words): opened from the context menu, every
// mode asked for. Screenshots go to build/artifacts/window-constellation-*.png.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../testkit.hpp"
#include "../visual/clip_fixtures.hpp"
#include "base/process.hpp"
#include "gtk_harness.hpp"
#include "shell/shell.hpp"
#include "store/db.hpp"
#include "visual/clip_index.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const fs::path kSource = CORVANE_SOURCE_DIR;
const fs::path kBuild = CORVANE_BINARY_DIR;
using harness::until;


// One unit vector around one of 12 centres per picture of the catalog.
void plant_vectors(const fs::path& config) {
  // The folder that holds the catalog is not known in advance, so the tree under caches is
  // searched by file name. An empty path afterwards means that no catalog was found.
  fs::path catalog;
  for (const auto& e : fs::recursive_directory_iterator(config / "caches"))
    if (e.path().filename() == "catalog.db") catalog = e.path();
  ASSERT_FALSE(catalog.empty());
  auto conn = db::open(catalog);
  ASSERT_TRUE(conn) << conn.error();
  // The seed is fixed, so repeated runs over the same ids plant the same vectors.
  std::mt19937 rng(5);
  std::normal_distribution<float> d;
  std::vector<std::vector<float>> centres(12, std::vector<float>(512));
  for (auto& c : centres)
    for (float& x : c) x = d(rng);
  // All the inserts share one transaction; without it each row would be committed on its own,
  // which is slow for thousands of rows.
  ASSERT_TRUE(conn->exec("BEGIN"));
  auto ids = conn->prepare("SELECT id FROM assets WHERE kind IS NULL");
  ASSERT_TRUE(ids);
  auto insert = conn->prepare("INSERT INTO clip_vectors (asset_id, vector, model, updated_at) VALUES (?1, ?2, ?3, 0)");
  ASSERT_TRUE(insert);
  while (true) {
    // The step can end in two ways: an empty result is a database error and fails the test, while
    // a result holding false means there are no more rows.
    auto row = ids->step();
    ASSERT_TRUE(row);
    if (!*row) break;
    int64_t id = ids->column_int64(0);
    // The id alone picks the group: ids 5 and 17 both start from centre 5.
    std::vector<float> v = centres[size_t(id % 12)];
    double len = 0;
    for (float& x : v) {
      // Noise of 0.9 against centres of spread 1 blurs the groups without mixing them: two vectors
      // of one centre keep a cosine near 1 / (1 + 0.81) = 0.55, two of different centres one near
      // 0.
      x += 0.9f * d(rng);
      len += double(x) * x;
    }
    // At this point len is still the sum of squares, taken after the noise was added, so its root
    // is the length to divide by.
    for (float& x : v) x = float(x / std::sqrt(len));
    // The prepared statement is reused for each row and has to be reset before new values can be
    // bound.
    insert->reset();
    insert->bind_all(id, clip::vector_to_blob(v), std::string(clip::kIndexModel));
    ASSERT_TRUE(insert->run());
  }
  ASSERT_TRUE(conn->exec("COMMIT"));
}

TEST(ConstellationPage, OpensFromTheContextMenuOnAGeneratedLibrary) {
  std::string made_text;
  process::Command make{{"/usr/bin/env", "node", (kSource / "tests/e2e/make_vault.mjs").string(), kBuild.string(), "3000"},
                        &made_text};
  ASSERT_TRUE(process::run_with_timeout(make, 300)) << made_text;
  Json made = Json::parse(made_text);
  const fs::path tmp = made["tmp"].get<std::string>();
  const fs::path config = made["config"].get<std::string>();
  // These variables are set before the shell starts below, so that it comes up on the generated
  // library.
  testkit::EnvVar config_env("CORVANE_CONFIG_DIR", config.c_str());
  testkit::EnvVar home("HOME", made["home"].get<std::string>().c_str());
  testkit::EnvVar offline("CORVANE_OFFLINE", "1");
  auto tiny = clipfix::model_dir(kSource, kBuild, "tiny");
  ASSERT_TRUE(tiny);
  fs::copy(*tiny / "models", config / "models", fs::copy_options::recursive);
  // The model files and the vectors are put in place while the application is not yet running.
  plant_vectors(config);
  const fs::path shots = kBuild / "artifacts";
  fs::create_directories(shots);

  shell::GtkApp& app = harness::start_shell();
  ASSERT_TRUE(shell::start(app, {}));
  ASSERT_TRUE(harness::wait_for_page(app, "main", true));
  auto run = [&](const std::string& body) {
    Json r = harness::run_js(app, "main", body, 180s);
    // run_js reports a script error or a timeout as an object with the key "exception". The check
    // is an EXPECT because an ASSERT returns without a value, which a lambda returning Json cannot
    // do.
    EXPECT_FALSE(r.is_object() && r.contains("exception")) << r.dump();
    return r;
  };
  const std::string ready = "document.querySelector('[data-qa=\"constellation\"][data-state=\"ready\"]')";
  // every() is also true for an empty list, so this waits only for pictures that are already in
  // the page; the number of stars is checked separately.
  const std::string images = "[...document.querySelectorAll('.constellation-star img')].every((i) => i.complete)";

  run(until("document.querySelector('[data-qa=\"cell\"][data-index=\"0\"]')", "grid") +
      "const cell = document.querySelector('[data-qa=\"cell\"][data-index=\"0\"]');"
      "const box = cell.getBoundingClientRect();"
      "cell.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, "
      "clientX: box.x + 20, clientY: box.y + 20 }));" +
      until("document.querySelector('[data-qa=\"context-menu\"] [data-id=\"constellation\"]')", "menu") +
      "document.querySelector('[data-qa=\"context-menu\"] [data-id=\"constellation\"]').click();" +
      until(ready, "constellation") + until(images, "pictures") + "return true;");
  Json stars = run("return document.querySelectorAll('[data-qa=\"star-map\"] [data-kind=\"star\"]').length;");
  EXPECT_GT(stars.get<int>(), 0);
  // Half a second of turning the loop lets the page finish drawing before the picture is taken.
  harness::pump_for(500ms);
  EXPECT_TRUE(harness::save_snapshot(app, "main", (shots / "window-constellation-close.png").string()));

  for (std::string keep : {"colors", "light", "style"}) {
    // The "ready" state of the previous mode may still stand right after the click. The pause of
    // 50 ms gives the page time to leave it, or the wait could end at once on the old state.
    run("document.querySelector('.constellation-modes [data-keep=\"" + keep + "\"]').click();" +
        "await new Promise((r) => setTimeout(r, 50));" + until(ready, keep) + until(images, "pictures") + "return true;");
  }
  harness::pump_for(500ms);
  // The loop ended with "style", so that is the mode in this picture.
  EXPECT_TRUE(harness::save_snapshot(app, "main", (shots / "window-constellation-style.png").string()));

  std::error_code ec;
  fs::remove_all(tmp, ec);
}

}  // namespace
