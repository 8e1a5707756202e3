// The article desk in the real window under Xvfb, on a generated library of
// 3,000 items: an article pasted from a loopback page and a saved post of X are
// opened in the Articles view, their pictures shown from the vault, and both are
// photographed in the light and the dark theme (build/artifacts/window-article-*.png).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <vips/vips8>

#include "../testkit.hpp"
#include "app/startup.hpp"
#include "fixture_server.hpp"
#include "gtk_harness.hpp"
#include "media/thumbs.hpp"
#include "web/import_bookmark.hpp"
#include "web/import_media.hpp"
#include "web/net_policy.hpp"

namespace fs = std::filesystem;
using harness::pump_until;
using harness::run_js;
using nlohmann::json;

namespace {

// Makes a picture of one colour: black pixels times 1 plus `colour`, which needs one value for
// each of the three bands. The result of linear is floating point, so it is cast back to bytes
// before encoding.
std::string png(int w, int h, std::vector<double> colour) {
  void* buf = nullptr;
  size_t len = 0;
  vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)).linear({1, 1, 1}, colour).cast(VIPS_FORMAT_UCHAR)
      .write_to_buffer(".png", &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  // The buffer was allocated by libvips through GLib, so it is released with g_free after the
  // copy.
  g_free(buf);
  return out;
}

// Returns what the command wrote to its standard output, or "" if it could not be started. The
// exit status is not looked at, so callers must judge the text itself.
std::string run_out(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// Waits in the page until `expr` holds.
std::string until(const std::string& expr, const std::string& what) {
  // Yields statements, not an expression, so callers can put it before or between others. The
  // doubled braces are fmt escapes. `what` lands inside a quoted JavaScript string and must hold
  // no double quotes. After 60 seconds the script throws.
  return fmt::format(R"JS(
    for (const end = Date.now() + 60000; !({});) {{
      if (Date.now() > end) throw new Error("timed out: {}");
      await new Promise((r) => setTimeout(r, 50));
    }})JS",
                     expr, what);
}

}  // namespace

TEST(ArticleDesk, PastedArticleAndPostInTheRealWindow) {
  const std::string build = CORVANE_BINARY_DIR;
  // The script prints a JSON object naming the folders it made. Parsing without exceptions lets
  // the assertion below report a failed run, whose output may be empty.
  json made = json::parse(run_out(fmt::format("node {}/tests/e2e/make_vault.mjs {} 3000", CORVANE_SOURCE_DIR, build)),
                          nullptr, false);
  ASSERT_TRUE(made.is_object()) << "make_vault failed";
  const fs::path tmp = made["tmp"].get<std::string>();
  // The environment is set before the shell starts, so that startup works on the generated
  // folders. The XDG variables are cleared because, where set, they take precedence over the
  // defaults below HOME.
  setenv("HOME", made["home"].get<std::string>().c_str(), 1);
  setenv("CORVANE_CONFIG_DIR", made["config"].get<std::string>().c_str(), 1);
  setenv("CORVANE_OFFLINE", "1", 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");
  thumbs::init_vips();

  fixture::Server server;
  net::policy::allow_loopback_for_tests(true);
  import::set_x_service(server.url(""));
  const std::string red = png(640, 360, {200, 60, 50}), blue = png(480, 480, {40, 90, 200});
  server.answer("/red.png", {.headers = {{"Content-Type", "image/png"}}, .body = red});
  server.answer("/blue.png", {.headers = {{"Content-Type", "image/png"}}, .body = blue});
  // Six equal paragraphs, so half the length falls exactly between the third and the fourth. The
  // picture can be put there without cutting through a tag.
  std::string prose;
  for (int i = 0; i < 6; ++i)
    prose += "<p>The harbour was quiet in the morning, and the boats came back one by one with their nets "
             "folded, while the gulls argued over what the fishermen left on the stones of the old quay.</p>";
  server.page("/story", "<!doctype html><html><head><title>Morning at the harbour</title>"
                        "<meta name=\"author\" content=\"Ann Lee\"><meta property=\"og:site_name\" content=\"Coast Notes\">"
                        "</head><body><article><h1>Morning at the harbour</h1>" +
                            prose.substr(0, prose.size() / 2) + "<p><img src=\"/red.png\" alt=\"Boats\"></p>" +
                            prose.substr(prose.size() / 2) + "</article></body></html>");

  shell::GtkApp& app = harness::start_shell();
  ASSERT_TRUE(startup::setup(app));
  ASSERT_TRUE(harness::wait_for_page(app, "main", true));

  // The article goes through the page's own command, as a paste does.
  json saved = run_js(app, "main", fmt::format(R"JS(
      return await window.__CORVANE__.invoke("import_url_as", {{ url: {}, kind: "article" }});)JS",
                                               json(server.url("/story")).dump()));
  // The id is needed later to find the article's row, so the test stops here if the import gave
  // none.
  ASSERT_TRUE(saved.is_object() && saved.contains("id")) << saved.dump();
  // A saved post of X with its pictures stored as the media step stores them.
  auto post = import::store_bookmark(
      app.state()->db, app.state()->root,
      {.address = "https://x.com/studio/status/1790000000000000001",
       .kind = "article",
       .title = "Studio (@studio) on X",
       .article = "Studio\n@studio\nFirst light over the bay this morning. Worth the early alarm.\n\n![photo](" +
                  server.url("/blue.png") + ")\n![photo](" + server.url("/red.png") + ")\n\n9:41 AM\n1.2K Views\nShow more",
       .published = "2026-05-03T06:10:00Z"});
  // Checked before post->id is used, both in the media step below and when the row is opened.
  ASSERT_TRUE(post);
  import::localize_article_media(app.state()->db, app.state()->root, post->id);

  // The post was written straight to the database, not through a page command, so the page is
  // loaded afresh before its row is looked for. The marker lives on the old window object and
  // vanishes with it. The reload is put off by a timer so that this script can return first.
  json r = run_js(app, "main", R"JS(
      window.__reloading = true;
      setTimeout(() => location.reload(), 0);
      return true;)JS");
  harness::pump_for(std::chrono::milliseconds(300));
  // Only an explicit false, given by a new window without the marker, ends the wait. Any other
  // result keeps polling.
  ASSERT_TRUE(pump_until([&] { return run_js(app, "main", "return window.__reloading === true;") == false; }));
  ASSERT_TRUE(harness::wait_for_page(app, "main", true));
  // The Ctrl+4 key press is sent only after the grid is there, and the first desk row then shows
  // that the Articles view has opened. If either wait times out, the script throws and does not
  // return true.
  r = run_js(app, "main", until("document.querySelector('[data-qa=\"grid\"]')", "grid") + R"JS(
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "4", ctrlKey: true, bubbles: true }));)JS" +
                              until("document.querySelector('[data-qa=\"desk-row\"]')", "desk") + "return true;");
  ASSERT_EQ(r, true) << r.dump();

  fs::create_directories(fs::path(build) / "artifacts");
  // Opens one row by its id, waits until `ready` holds, then photographs the window in both
  // themes. It returns the src of each picture in the reader, so the caller can check where they
  // come from. `name` serves both as the timeout text and as part of the file name.
  auto open_and_shoot = [&](int64_t id, const std::string& ready, const std::string& name) {
    json opened = run_js(app, "main", fmt::format(R"JS(
        const row = document.querySelector('[data-qa="desk-row"][data-id="{}"]');
        if (!row) throw new Error("no row");
        row.click();)JS",
                                                  id) +
                                          until(ready, name) + R"JS(
        await new Promise((r) => setTimeout(r, 600));
        return [...document.querySelectorAll('[data-qa="reader"] img')].map((i) => i.getAttribute("src"));)JS");
    // Not a fatal assertion, because those need a function that returns void and this lambda
    // returns a value.
    EXPECT_TRUE(opened.is_array()) << name << ": " << opened.dump();
    for (const char* theme : {"light", "dark"}) {
      run_js(app, "main", fmt::format("document.documentElement.dataset.theme = \"{}\"; return true;", theme));
      // Lets the window's main loop run so that the new theme is painted before the snapshot is
      // taken.
      harness::pump_for(std::chrono::milliseconds(400));
      EXPECT_TRUE(harness::save_snapshot(
          app, "main", (fs::path(build) / "artifacts" / fmt::format("window-article-{}-{}.png", name, theme)).string()));
    }
    // Puts the light theme back, so the next row is opened in the same state as this one.
    run_js(app, "main", "document.documentElement.dataset.theme = \"light\"; return true;");
    return opened;
  };
  // Holds once at least one reader picture has been decoded from an address that is not http or
  // https. The width is tested as well because a broken image also counts as complete, with a
  // natural width of 0.
  const std::string loaded =
      "[...document.querySelectorAll('[data-qa=\"reader\"] img')].some((i) => i.complete && i.naturalWidth > 0 && "
      "!/^https?:/.test(i.getAttribute('src')))";
  json desk = open_and_shoot(saved["id"].get<int64_t>(),
                             "document.querySelector('[data-qa=\"reader-text\"]') && " + loaded, "desk");
  // Stricter than the wait, which one local picture satisfies: here no picture of the article may
  // still point to the web.
  for (const auto& src : desk) EXPECT_FALSE(src.get<std::string>().starts_with("http")) << src;
  json card = open_and_shoot(post->id, "document.querySelector('[data-qa=\"post-card\"]') && " + loaded, "post");
  // Optional chaining makes a missing element an empty entry, so the comparison fails and prints
  // the names instead of the script throwing.
  json names = run_js(app, "main", R"JS(
      return [document.querySelector('[data-qa="post-name"]')?.textContent,
              document.querySelector('[data-qa="post-handle"]')?.textContent?.trim(),
              document.querySelector('.post-text')?.textContent?.trim()];)JS");
  // The stored text also held the name, handle, time, view count and "Show more" lines. The
  // expected post text shows that none of them may be left in the card's body.
  EXPECT_EQ(names, json({"Studio", "@studio", "First light over the bay this morning. Worth the early alarm."}))
      << names.dump();
  // With an error code, a failed removal of the generated library does not throw and so does not
  // fail the test.
  std::error_code ec;
  fs::remove_all(tmp, ec);
}
