// Export on the real desktop: the image copy read back by another program
// (xclip) and never offered in the capture bar, and the export dialog in the main
// window over a generated library of 3,000 items (screenshot in
// build/artifacts/window-export-dialog.png), followed by an export of two items
// into a folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>

#include "../testkit.hpp"
#include "base/process.hpp"
#include "capture/capture_bar.hpp"
#include "capture/clipwatch.hpp"
#include "export/export_share.hpp"
#include "gtk_harness.hpp"
#include "media/thumbs.hpp"
#include "shell/shell.hpp"
#include "store/library_settings.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const fs::path kSource = CORVANE_SOURCE_DIR;
const fs::path kBuild = CORVANE_BINARY_DIR;
using harness::until;
using harness::q;


// Runs a shell command on another thread while this thread keeps the GTK loop
// turning: the clipboard's owner is a window of ours and must answer.
int system_pumping(const std::string& cmd) {
  // The launch policy is given because the default one may defer the command until get(), which
  // would run it on this very thread and stop the loop.
  auto done = std::async(std::launch::async, [cmd] { return std::system(cmd.c_str()); });
  // The zero wait only asks whether the command has ended, so the loop turns between two
  // questions.
  harness::pump_until([&] { return done.wait_for(0ms) == std::future_status::ready; }, 20s);
  return done.get();
}

}  // namespace

TEST(ExportDesktop, ImageCopyReadsBackAndIsNeverOffered) {
  shell::GtkApp& app = harness::start_shell();
  // While this thread owns the default context, work posted by the watcher runs here, inside the
  // pump calls, and not on the watcher's thread. The release at the end of the test is its
  // counterpart.
  g_main_context_acquire(g_main_context_default());
  testkit::TempDir tmp;
  const fs::path config = tmp / "config";
  fs::create_directories(config);
  // With the switch off nothing would be offered in any case, and the check below would prove
  // nothing.
  ASSERT_TRUE(library::write_switch(config, "clip_watch", true));
  thumbs::init_vips();
  // Adding one constant per band to a black picture gives a single flat colour. The sum has
  // floating-point pixels, so it is cast back to 8 bits before it is saved.
  vips::VImage pic = (vips::VImage::black(37, 21, vips::VImage::option()->set("bands", 3)) + std::vector<double>{194, 82, 72})
                         .cast(VIPS_FORMAT_UCHAR)
                         .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  const fs::path src = tmp / "copy me.png";
  pic.write_to_file(src.c_str());

  // The bar's current item is shared by the whole process, so one left by an earlier test would
  // look like an offer.
  capture_bar::CURRENT.lock()->reset();
  clipwatch::start(app, config);
  // The watcher gets time to start first, so that the copy happens under its eyes.
  harness::pump_for(700ms);
  ASSERT_TRUE(export_::copy_image_to_clipboard(app, src.string()));
  // That something does not happen can only be checked after giving it the time to happen.
  harness::pump_for(1500ms);
  EXPECT_FALSE(*capture_bar::CURRENT.lock()) << "our own copy was offered in the capture bar";

  const fs::path back = tmp / "back.png";
  ASSERT_EQ(system_pumping(fmt::format("xclip -selection clipboard -t image/png -o > '{}' 2>/dev/null", back.string())), 0);
  const vips::VImage got = vips::VImage::new_from_file(back.c_str());
  EXPECT_EQ(got.width(), 37);
  EXPECT_EQ(got.height(), 21);
  // The middle of 37 x 21 in whole pixels: 37 / 2 = 18 and 21 / 2 = 10.
  const auto px = got.getpoint(18, 10);
  // Only the first three bands are compared, so an alpha band in the pasted PNG would make no
  // difference.
  EXPECT_EQ(std::vector<double>(px.begin(), px.begin() + 3), (std::vector<double>{194, 82, 72}));
  g_main_context_release(g_main_context_default());
}

TEST(ExportDesktop, DialogAndExportInTheMainWindow) {
  std::string made_text;
  process::Command make{{"/usr/bin/env", "node", (kSource / "tests/e2e/make_vault.mjs").string(), kBuild.string(), "3000"},
                        &made_text};
  ASSERT_TRUE(process::run_with_timeout(make, 300)) << made_text;
  Json made = Json::parse(made_text);
  const fs::path tmp = made["tmp"].get<std::string>();
  const fs::path vault = made["vault"].get<std::string>();
  testkit::EnvVar config_env("CORVANE_CONFIG_DIR", made["config"].get<std::string>().c_str());
  testkit::EnvVar home("HOME", made["home"].get<std::string>().c_str());
  testkit::EnvVar offline("CORVANE_OFFLINE", "1");
  // Stored files for items 1 and 5 (pictures in the generated library's formula).
  thumbs::init_vips();
  // Item 3 is left out on purpose of this loop: the export below asks for it too and counts on it
  // to fail.
  for (uint64_t i : {1u, 5u}) {
    // The product wraps at 64 bits and is written as 16 hex digits, the first two of which name
    // the folder. Item 1 gives 9e3779b97f4a7c15 in "9e", item 5 gives 1715609f7c746c69 in "17".
    const std::string hash = fmt::format("{:016x}", i * 0x9e3779b97f4a7c15ull);
    const fs::path file = vault / "originals" / hash.substr(0, 2) / (hash + ".png");
    fs::create_directories(file.parent_path());
    (vips::VImage::black(1500, 1000, vips::VImage::option()->set("bands", 3)) + std::vector<double>{40.0 * i, 90, 160})
        .cast(VIPS_FORMAT_UCHAR)
        .write_to_file(file.c_str());
  }
  const fs::path out = tmp / "exported";
  fs::create_directories(out);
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

  // One item selected, Ctrl+E: the dialog with the remembered choices.
  run(until("document.querySelector('[data-qa=\"cell\"][data-id=\"1\"]')", "grid") +
      "document.querySelector('[data-qa=\"cell\"][data-id=\"1\"]').click();" +
      "await new Promise((r) => setTimeout(r, 200));" +
      "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'e', ctrlKey: true, bubbles: true }));" +
      until(q("export-dialog"), "export dialog") + q("export-format-avif") + ".click();" +
      "const side = " + q("export-resize") + "; if (!side.checked) side.click(); return true;");
  // Read back in one call: the heading, which has the singular for one item, whether the quality
  // control is there, and whether the click on AVIF took effect.
  Json shown = run("return [" + q("export-dialog") + ".querySelector('h2').textContent, !!" + q("export-quality") +
                   ", " + q("export-format-avif") + ".getAttribute('aria-checked')];");
  EXPECT_EQ(shown, Json::parse(R"(["Export 1 item", true, "true"])"));
  harness::pump_for(500ms);
  EXPECT_TRUE(harness::save_snapshot(app, "main", (shots / "window-export-dialog.png").string()));
  // Waiting until the dialog is gone shows that Escape closes it without exporting first.
  run("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));" +
      until("!" + q("export-dialog"), "dialog closed") + "return true;");

  // The command the dialog calls, with its progress, from the page.
  Json report = run(
      "const seen = []; const stop = window.__CORVANE__.listen('export-progress', (p) => seen.push(p));"
      "const r = await window.__CORVANE__.invoke('export_assets', { assetIds: [1, 5, 3], destDir: " +
      Json(out.string()).dump() +
      ", destFile: null, format: 'jpeg', quality: null, maxSide: 1000 });"
      "await new Promise((res) => setTimeout(res, 300)); stop(); return { r, last: seen[seen.length - 1] };");
  // Items 1 and 5 have stored files and item 3 has none. One failure does not stop the others: two
  // are done and one is listed as failed.
  EXPECT_EQ(report["r"]["done"], 2) << report.dump();
  EXPECT_EQ(report["r"]["failed"].size(), 1u) << report.dump();
  // Progress counts the items dealt with, failed ones included, so it ends at 3 of 3 although only
  // two files were written.
  EXPECT_EQ(report["last"], Json::parse(R"({"done":3,"total":3})"));
  int files = 0;
  for (const auto& e : fs::directory_iterator(out)) {
    ++files;
    EXPECT_EQ(e.path().extension(), ".jpg");
    // The sources are 1500 x 1000, so a longest side of 1000 makes the width exactly 1000.
    EXPECT_EQ(vips::VImage::new_from_file(e.path().c_str()).width(), 1000);
  }
  // Exactly two files also means that the failed item left nothing behind in the folder.
  EXPECT_EQ(files, 2);

  // With an error code, a failed cleanup does not throw and so cannot fail the test.
  std::error_code ec;
  fs::remove_all(tmp, ec);
}
