// The desktop window as a user runs it, started again and again on one library:
// each start is a child process running the real shell (`shell::run` with the real
// start-up), driven through the page in its window, then sent SIGTERM. A start
// passes when the driving finished, the process exited with status 0 and
// panic.log stayed empty.
//
//   window_soak CONFIG HOME STARTS [--shot PNG] [--viewers FILES SHOTS] [--settings SHOTS] [--curator SHOTS]
//     [--eagle LIBRARY SHOTS] [--studio SHOTS] [--agent SHOTS]
// CONFIG and HOME are the folders of a library made by tests/e2e/make_vault.mjs;
// with --shot the first start also opens the page preview from the page and
// photographs it beside the shot (window-peek.png); with --viewers the first start also opens the files of FILES in each viewer
// and photographs them into the folder SHOTS; with --settings it photographs the
// Settings tabs and the vaults, update and confirmation dialogs into SHOTS; with
// --curator it photographs the Curator desk before and after a run into SHOTS.
// with --eagle it imports the Eagle library LIBRARY as the folder import does and
// photographs the skip warning and the library's first collection into SHOTS.
// with --studio it opens the Studio on a drawn window capture, marks it up, copies
// and saves it, and photographs the sheet into SHOTS.
// with --agent it opens the Agent access page from the Add-ons tab, turns on
// "Allow changes" and photographs the page into SHOTS.
// Each start prints when the grid's first cells were painted (from the page's
// navigation and from the process's start), when the whole grid was in, and the
// longest frame of a scroll through the whole grid; the last line counts the
// failed starts. Exit status: 0 when every start passed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <thread>
#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <httplib.h>

#include <thread>

#include "gtk_harness.hpp"
#include "base/paths.hpp"
#include "shell/gtk_app.hpp"
#include "shell/shell.hpp"
#include "app/startup.hpp"
#include "capture/capture.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Marks, in the page, the frame that first painted grid cells and the one that
// painted the whole grid (the grid no longer busy), from the navigation's start.
constexpr const char* kPaintProbe = R"JS(
(() => {
  const painted = (key) => requestAnimationFrame(() => requestAnimationFrame(() => (window[key] = performance.now())));
  let seen = false;
  const obs = new MutationObserver(() => {
    if (!document.querySelector('[data-qa="cell"]')) return;
    if (!seen) { seen = true; painted("__firstCellPaint"); }
    if (document.querySelector('[data-qa="grid"][data-busy="0"]')) { obs.disconnect(); painted("__wholeGridPaint"); }
  });
  document.addEventListener("DOMContentLoaded", () =>
    obs.observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ["data-busy"] }));
})();
)JS";

constexpr auto kStepTimeout = 60s;
constexpr auto kScrollTimeout = 300s;
// The whole driving of one start, its scroll included.
constexpr auto kDriveTimeout = 600s;

// The driving, step by step, inside the child. Each step runs in the page and
// throws (answers {"exception"}) when the page does not do what it should.
struct Step {
  const char* name;
  const char* body;  // the body of an async function
};

// Polls until the expression holds, or throws after `kStepTimeout`.
#define UNTIL(expr, what)                                                                           \
  "for (const end = Date.now() + 60000; !(" expr ");) {"                                           \
  "  if (Date.now() > end) throw new Error('timed out: " what "');"                                \
  "  await new Promise((r) => setTimeout(r, 25));"                                                 \
  "}"

#define GRID_SETTLED "document.querySelector('[data-qa=\"grid\"][data-busy=\"0\"] [data-qa=\"cell\"]')"

const Step kSteps[] = {
    {"grid", UNTIL(GRID_SETTLED " && window.__wholeGridPaint", "grid") R"JS(
      return { first: window.__firstCellPaint, whole: window.__wholeGridPaint, origin: performance.timeOrigin,
               cells: document.querySelectorAll('[data-qa="cell"]').length,
               count: document.querySelector('[data-qa="count-line"]')?.textContent ?? "" };)JS"},
    {"thumbnails", UNTIL("[...document.querySelectorAll('img.cell-thumb')].filter((i) => i.complete && i.naturalWidth > 0).length >= 8 && document.querySelector('[data-qa=\"stats-total\"]')",
                         "thumbnails") R"JS(
      return true;)JS"},
    {"scroll", R"JS(
      const el = document.querySelector('[data-qa="grid-scroll"]');
      const step = Math.max(1500, Math.ceil(el.scrollHeight / 200));
      // Each step lands beyond the grid's margin of built cells, so every frame
      // builds a fresh set; the time between frames is what a user waits.
      let last = 0, longest = 0, frames = 0;
      const frame = () => new Promise((r) => requestAnimationFrame((now) => {
        if (last) { longest = Math.max(longest, now - last); ++frames; }
        last = now;
        r();
      }));
      await frame();
      while (el.scrollTop + el.clientHeight < el.scrollHeight - 1) { el.scrollTop += step; await frame(); }
      const bottom = el.scrollTop;
      while (el.scrollTop > 0) { el.scrollTop -= step; await frame(); }
      await frame();
      if (!(bottom > 0) || !document.querySelector('[data-qa="cell"]')) throw new Error("the grid did not scroll");
      return { bottom, longest, frames };)JS"},
    {"search", R"JS(
      const input = document.querySelector('[data-qa="search"]');
      input.focus();
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
      set.call(input, "picture-01");
      input.dispatchEvent(new Event("input", { bubbles: true }));)JS" UNTIL(
         "/for “picture-01”/.test(document.querySelector('[data-qa=\"search-line\"]')?.textContent ?? '') && " GRID_SETTLED,
         "search results") R"JS(
      const found = document.querySelectorAll('[data-qa="cell"]').length;
      document.querySelector('[data-qa="search-clear"]').click();)JS" UNTIL(
         "!document.querySelector('[data-qa=\"search-line\"]') && " GRID_SETTLED, "search cleared") R"JS(
      input.blur();
      return { found };)JS"},
    {"colour", R"JS(
      document.querySelector('[data-qa="color"]').click();)JS" UNTIL(
         "document.querySelector('[data-qa=\"palette-color\"]')", "palette") R"JS(
      const before = document.querySelector('[data-qa="count-line"]')?.textContent;
      document.querySelector('[data-qa="palette-color"]').click();)JS" UNTIL(
         "document.querySelector('[data-qa=\"count-line\"]')?.textContent !== before && " GRID_SETTLED,
         "colour filter") R"JS(
      const filtered = document.querySelector('[data-qa="count-line"]').textContent;
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      document.querySelector('[data-qa="reset"]').click();)JS" UNTIL(
         "document.querySelector('[data-qa=\"count-line\"]')?.textContent === before && " GRID_SETTLED,
         "filter reset") R"JS(
      return { filtered };)JS"},
    {"ratings", R"JS(
      // Picture cells show their rating; link cards do not. On a busy machine the
      // grid may still be redrawing after the filter reset.
      const pictures = () => [...document.querySelectorAll('[data-qa="cell"].cell-image')];
      for (const end = Date.now() + 60000; pictures().length < 20 && Date.now() < end;)
        await new Promise((r) => setTimeout(r, 25));
      const cells = pictures().slice(0, 20);
      if (cells.length < 20) {
        const kinds = [...document.querySelectorAll('[data-qa="cell"]')].map((c) => c.className).slice(0, 8);
        throw new Error(`fewer than 20 picture cells: ${cells.length} of ${document.querySelectorAll('[data-qa="cell"]').length} ${JSON.stringify(kinds)}`);
      }
      const rated = [];
      for (const [i, cell] of cells.entries()) {
        cell.click();
        const stars = 1 + (i % 5);
        window.dispatchEvent(new KeyboardEvent("keydown", { key: String(stars), bubbles: true }));
        rated.push([cell.dataset.id, stars]);
        await new Promise((r) => setTimeout(r, 30));
      }
      const shown = (id) => document.querySelector(`[data-qa="cell"][data-id="${id}"] .cell-rating`)?.textContent ?? "";)JS"
     UNTIL("rated.every(([id, n]) => shown(id) === '★'.repeat(n))", "ratings shown") R"JS(
      return { rated: rated.length };)JS"},
    {"reload", R"JS(
      setTimeout(() => location.reload(), 0);
      return true;)JS"},
    {"grid again", UNTIL(GRID_SETTLED " && window.__wholeGridPaint", "grid after reload") R"JS(
      return { cells: document.querySelectorAll('[data-qa="cell"]').length };)JS"},
};

// The viewers in the real window (with --viewers FILES SHOTS): the files made by
// tests/e2e/viewer_files.mjs are imported through the page, then each is opened
// in the in-window viewer and photographed in the light and the dark theme; then
// the wall is entered, photographed and walked.
constexpr const char* kImportFiles = R"JS(
  const invoke = (c, a) => window.__CORVANE__.invoke(c, a);
  const files = ["big.png", "logo.svg", "three.pdf", "long.webm", "DejaVuSans.ttf"];
  // A font item is named by its family and style, not by its file.
  const names = ["big.png", "logo.svg", "three.pdf", "long.webm", "DejaVu Sans Book.ttf"];
  for (const n of files) await invoke("import_paths", { paths: [FILES + "/" + n], folderId: null });
  const all = await invoke("search_assets", { query: "", view: "all", limit: 50, offset: 0 });
  window.__viewerIds = names.map((n) => all.find((a) => a.name === n)?.id);
  if (window.__viewerIds.some((id) => !id)) throw new Error("not imported: " + JSON.stringify(all.map((a) => a.name)));
  window.__reloading = true;  // gone once the new page runs
  setTimeout(() => location.reload(), 0);
  return window.__viewerIds;)JS";

// Opens item `ID` and waits for its viewer's content `SEL`.
constexpr const char* kOpenViewer = R"JS(
  const sel = `[data-qa="cell"][data-id="${ID}"]`;
  for (const end = Date.now() + 60000; !document.querySelector(sel);) {
    if (Date.now() > end) throw new Error("no cell " + ID);
    await new Promise((r) => setTimeout(r, 25));
  }
  document.querySelector(sel).dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
  for (const end = Date.now() + 30000; !document.querySelector(`[data-qa="item-viewer"][data-phase="open"] ${SEL}`);) {
    if (Date.now() > end) throw new Error("no viewer for " + ID);
    await new Promise((r) => setTimeout(r, 25));
  }
  await new Promise((r) => setTimeout(r, 1200));
  // A video must show its first frame: the window's media stack reads it from
  // the loopback relay, not from the asset scheme.
  const v = document.querySelector('[data-qa="video"]');
  if (!v) return true;
  for (const end = Date.now() + 30000; v.readyState < 2 && !v.error && Date.now() < end;)
    await new Promise((r) => setTimeout(r, 50));
  // The frame as the page can read it (what "Save this frame" keeps): not black.
  let light = null;
  if (v.readyState >= 2) {
    const c = document.createElement("canvas");
    c.width = 32;
    c.height = 18;
    const g = c.getContext("2d");
    g.drawImage(v, 0, 0, c.width, c.height);
    const px = g.getImageData(0, 0, c.width, c.height).data;
    light = 0;
    for (let i = 0; i < px.length; i += 4) light += px[i] + px[i + 1] + px[i + 2];
    light = Math.round(light / (px.length / 4) / 3);
  }
  return { video: { ready: v.readyState, error: v.error?.code ?? null, light } };)JS";

constexpr const char* kCloseViewer = R"JS(
  document.documentElement.dataset.theme = "light";
  window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  for (const end = Date.now() + 60000; document.querySelector('[data-qa="item-viewer"]');) {
    if (Date.now() > end) throw new Error("the viewer did not close");
    await new Promise((r) => setTimeout(r, 25));
  }
  return true;)JS";

struct ViewerShots {
  std::string files;
  fs::path out;
};

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// Runs the viewer walk; answers the first failure, or nothing.
std::optional<std::string> walk_viewers(shell::GtkApp& app, const ViewerShots& v) {
  auto run = [&](const std::string& name, const std::string& body) -> std::optional<std::string> {
    Json r = harness::run_js(app, "main", body);
    if (r.is_object() && r.contains("exception")) return fmt::format("{}: {}", name, r["exception"].dump());
    return std::nullopt;
  };
  if (auto e = run("import", replace_all(kImportFiles, "FILES", Json(v.files).dump()))) return e;
  harness::pump_for(300ms);
  // A script still running in the old page when it goes away never answers:
  // wait for the new page before asking it anything.
  if (!harness::pump_until([&] { return harness::run_js(app, "main", "return window.__reloading === true;") == false; }))
    return "the page did not reload after the import";
  if (auto e = run("reload", UNTIL(GRID_SETTLED, "grid after import") "return true;")) return e;
  const std::pair<const char*, const char*> kinds[] = {
      {"image", R"([data-qa="image-viewer"])"},
      {"svg", R"([data-qa="svg-viewer"] img)"},
      {"pdf", R"([data-qa="pdf-page-canvas"][data-drawn])"},
      {"video", R"([data-qa="video-player"])"},
      {"font", R"([data-qa="font-viewer"][data-font-state="ready"])"},
  };
  for (size_t i = 0; i < std::size(kinds); ++i) {
    std::string id = fmt::format("window.__viewerIds[{}]", i);
    std::string open = replace_all(replace_all(kOpenViewer, "${ID}", "${" + id + "}"), "ID", id);
    open = replace_all(open, "${SEL}", kinds[i].second);
    // After a reload the ids live in the catalog, not in the page: ask again.
    std::string ids = R"JS(
      const all = await window.__CORVANE__.invoke("search_assets", { query: "", view: "all", limit: 50, offset: 0 });
      window.__viewerIds = ["big.png", "logo.svg", "three.pdf", "long.webm", "DejaVu Sans Book.ttf"].map((n) => all.find((a) => a.name === n)?.id);
    )JS";
    Json opened = harness::run_js(app, "main", ids + open);
    if (opened.is_object() && opened.contains("exception")) return fmt::format("{}: {}", kinds[i].first, opened["exception"].dump());
    if (opened.is_object() && opened.contains("video")) {
      fmt::print("video in the viewer: {}\n", opened["video"].dump());
      const Json& video = opened["video"];
      if (video.value("ready", 0) < 2 || !video["light"].is_number() || video["light"].get<int>() < 20)
        return fmt::format("the video did not show its frame: {}", video.dump());
    }
    for (const char* theme : {"light", "dark"}) {
      run("theme", fmt::format("document.documentElement.dataset.theme = \"{}\"; return true;", theme));
      harness::pump_for(300ms);
      if (!harness::save_snapshot(app, "main", (v.out / fmt::format("window-viewer-{}-{}.png", kinds[i].first, theme)).string()))
        return fmt::format("no screenshot of the {} viewer", kinds[i].first);
    }
    if (auto e = run("close", kCloseViewer)) return e;
  }
  // The wall: entered after a reload, walked by the wheel, photographed.
  if (auto e = run("wall", R"JS(
      localStorage.setItem("viewMode", "wall");
      setTimeout(() => location.reload(), 0);
      return true;)JS"))
    return e;
  harness::pump_for(300ms);
  if (auto e = run("wall shown", UNTIL("document.querySelector('[data-qa=\"wall\"]:not([data-centre=\"\"])') && "
                                       "Number(document.querySelector('[data-qa=\"wall\"]').dataset.textures) > 3",
                                       "wall with textures") R"JS(
      await new Promise((r) => setTimeout(r, 3000));
      return true;)JS"))
    return e;
  for (const char* theme : {"light", "dark"}) {
    run("theme", fmt::format("document.documentElement.dataset.theme = \"{}\"; window.__wall?.setItems(window.__wall.items, true); return true;", theme));
    harness::pump_for(500ms);
    if (!harness::save_snapshot(app, "main", (v.out / fmt::format("window-wall-{}.png", theme)).string())) return "no screenshot of the wall";
  }
  if (auto e = run("wall walk", R"JS(
      document.documentElement.dataset.theme = "light";
      const wall = document.querySelector('[data-qa="wall"]');
      const before = wall.dataset.centre;
      const canvas = document.querySelector('.wall-canvas');
      for (let i = 0; i < 8; i++) {
        canvas.dispatchEvent(new WheelEvent("wheel", { deltaY: 300, bubbles: true, cancelable: true }));
        await new Promise((r) => requestAnimationFrame(r));
      })JS" UNTIL("wall.dataset.centre !== before", "the walk") R"JS(
      localStorage.setItem("viewMode", "grid");
      return { from: before, to: wall.dataset.centre };)JS"))
    return e;
  return std::nullopt;
}

// Settings and the dialogs in the real window (with --settings SHOTS): in test
// mode (nothing moves), Settings opened from the menu event, each built tab
// photographed in the light and the dark theme, then the vaults dialog (menu),
// the update dialog with release notes and the page's confirmation (Empty trash).
constexpr const char* kSettingsTabs[] = {"general", "sync", "interface", "capture", "shortcuts", "addons", "browser",
                                         "feedback"};

std::optional<std::string> walk_settings(shell::GtkApp& app, const fs::path& out) {
  auto run = [&](const std::string& name, const std::string& body) -> std::optional<std::string> {
    Json r = harness::run_js(app, "main", body);
    if (r.is_object() && r.contains("exception")) return fmt::format("{}: {}", name, r["exception"].dump());
    return std::nullopt;
  };
  auto shoot = [&](const std::string& name) -> std::optional<std::string> {
    for (const char* theme : {"light", "dark"}) {
      run("theme", fmt::format("document.documentElement.dataset.theme = \"{}\"; return true;", theme));
      harness::pump_for(400ms);
      if (!harness::save_snapshot(app, "main", (out / fmt::format("window-{}-{}.png", name, theme)).string()))
        return "no screenshot of " + name;
    }
    run("theme", "document.documentElement.dataset.theme = \"light\"; return true;");
    return std::nullopt;
  };
  auto escape = R"JS(window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));)JS";
  if (auto e = run("test mode", R"JS(
      localStorage.setItem("qa", "1");
      setTimeout(() => location.reload(), 0);
      return true;)JS"))
    return e;
  harness::pump_for(300ms);
  if (auto e = run("grid", UNTIL(GRID_SETTLED, "grid in test mode") "return true;")) return e;

  (void)app.emit("menu", "settings");
  for (const char* tab : kSettingsTabs) {
    std::string body = fmt::format(R"JS(
      {}
      document.querySelector('[data-qa="settings-tab-{}"]').click();
      {}
      return true;)JS",
                                   UNTIL("document.querySelector('[data-qa=\"settings\"]')", "settings open"), tab,
                                   std::string_view(tab) == "capture"
                                       ? UNTIL("/Allowed/.test(document.querySelector('[data-qa=\"capture-permission\"]')?.textContent ?? '')", "screen access shown")
                                   : std::string_view(tab) == "addons"
                                       ? UNTIL("[...document.querySelectorAll('img.addon-picture')].filter((i) => i.complete && i.naturalWidth > 0).length === 5", "add-on pictures")
                                   : std::string_view(tab) == "browser"
                                       // The list has come, with its icons where a browser is found.
                                       ? UNTIL("document.querySelector('[data-qa=\"browser-others\"]') && [...document.querySelectorAll('[data-qa=\"browser-tiles\"] img')].every((i) => i.complete)", "browser tab")
                                   : std::string_view(tab) == "feedback"
                                       // The diagnostics record of the 3,000 items has arrived.
                                       ? UNTIL("document.querySelector('[data-qa=\"feedback-diagnostics-record\"]')", "diagnostics")
                                   : std::string_view(tab) == "sync"
                                       // Discovery has answered (an empty list without a companion).
                                       ? UNTIL("document.querySelector('[data-qa=\"sync-found-none\"], [data-qa=\"sync-found-server\"], [data-qa=\"sync-state\"]')", "sync tab")
                                       : UNTIL("document.querySelector('[data-qa^=\"tab-\"]')", "tab"));
    if (auto e = run(std::string("tab ") + tab, body)) return e;
    if (auto e = shoot(std::string("settings-") + tab)) return e;
  }
  if (auto e = run("close settings", std::string(escape) + UNTIL("!document.querySelector('[data-qa=\"settings\"]')", "settings closed") "return true;"))
    return e;

  (void)app.emit("menu", "vaults");
  if (auto e = run("vaults", UNTIL("document.querySelector('[data-qa=\"vault-row\"]')", "vault rows") "return true;")) return e;
  if (auto e = shoot("vaults")) return e;
  if (auto e = run("close vaults", std::string(escape) + "return true;")) return e;

  if (auto e = run("update", R"JS(
      window.__corvaneOpen("update", { version: "1.4.0", currentVersion: "1.3.19",
        notes: ["## 1.4.0", "- Settings in one window", "- The wall walks faster", "## 1.3.20",
                "- Fewer pauses while importing", "## 1.3.19", "- Already installed"].join("\n") });
      )JS" UNTIL("document.querySelector('[data-qa=\"update-dialog\"]')", "update dialog") "return true;"))
    return e;
  if (auto e = shoot("update")) return e;
  if (auto e = run("close update", std::string(escape) + "return true;")) return e;

  // The screen picker with the previews the capture helper took, and the screen-access dialog.
  if (auto e = run("screen picker", R"JS(
      window.__corvaneOpen("screen-picker");
      )JS" UNTIL("[...document.querySelectorAll('.screen-choice img')].filter((i) => i.complete && i.naturalWidth > 0).length > 0", "display previews") "return true;"))
    return e;
  if (auto e = shoot("screen-picker")) return e;
  if (auto e = run("close picker", std::string(escape) + "return true;")) return e;
  if (auto e = run("screen access", R"JS(
      window.__corvaneOpen("capture-permission");
      )JS" UNTIL("document.querySelector('[data-qa=\"capture-permission-dialog\"]')", "screen-access dialog") "return true;"))
    return e;
  if (auto e = shoot("capture-permission")) return e;
  if (auto e = run("close screen access", std::string(escape) + "return true;")) return e;

  if (auto e = run("confirm", R"JS(
      document.querySelector('[data-qa="view-trash"]').click();
      )JS" UNTIL("document.querySelector('[data-qa=\"empty-trash\"]')", "trash view") R"JS(
      document.querySelector('[data-qa="empty-trash"]').click();
      )JS" UNTIL("document.querySelector('[data-qa=\"confirm\"]')", "confirmation") "return true;"))
    return e;
  if (auto e = shoot("confirm")) return e;
  return run("leave", std::string(escape) + R"JS(
      document.querySelector('[data-qa="view-all"]').click();
      localStorage.removeItem("qa");
      return true;)JS");
}

// The Curator desk in the real window (with --curator SHOTS; the library's
// ai.json points at the AI stand-in): the desk with the items left to catalog,
// then after a run that fills the feed and the Curator's ideas.
std::optional<std::string> walk_curator(shell::GtkApp& app, const fs::path& out) {
  auto run = [&](const std::string& name, const std::string& body) -> std::optional<std::string> {
    Json r = harness::run_js(app, "main", body);
    if (r.is_object() && r.contains("exception")) return fmt::format("{}: {}", name, r["exception"].dump());
    return std::nullopt;
  };
  auto shoot = [&](const std::string& name) -> std::optional<std::string> {
    harness::pump_for(400ms);
    if (!harness::save_snapshot(app, "main", (out / fmt::format("window-{}.png", name)).string()))
      return "no screenshot of " + name;
    return std::nullopt;
  };
  (void)app.emit("menu", "curator");
  if (auto e = run("desk", UNTIL("document.querySelector('[data-qa=\"curator-catalog\"]')", "curator desk") "return true;"))
    return e;
  if (auto e = shoot("curator-desk")) return e;
  if (auto e = run("catalog", R"JS(
      document.querySelector('[data-qa="curator-catalog"]').click();
      )JS" UNTIL("document.querySelectorAll('[data-qa=\"curator-feed-item\"]').length >= 5 && !document.querySelector('[data-qa=\"curator-catalog\"]').disabled", "a finished run") R"JS(
      document.querySelector('[data-qa="curator-ideas"]').click();
      )JS" UNTIL("document.querySelector('[data-qa=\"curator-idea\"]')", "ideas") "return true;"))
    return e;
  if (auto e = shoot("curator-feed")) return e;
  // The items the run catalogued are indexed for search by meaning ("Index now"
  // also runs when the run's own build already did them), then found by meaning.
  if (auto e = run("index", R"JS(
      const indexed = () => Number(document.querySelector('[data-qa="curator-indexed"] b')?.textContent ?? "0");
      document.querySelector('[data-qa="curator-indexed"] button').click();
      )JS" UNTIL("indexed() > 0 && !document.querySelector('[data-qa=\"curator-indexed\"] button').disabled", "items indexed") "return true;"))
    return e;
  if (auto e = shoot("curator-indexed")) return e;
  if (auto e = run("meaning", R"JS(
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      const mode = document.querySelector('[data-qa="search-mode"]');
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(mode, "meaning");
      mode.dispatchEvent(new Event("change", { bubbles: true }));
      const input = document.querySelector('[data-qa="search"]');
      input.focus();
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, "picture");
      input.dispatchEvent(new Event("input", { bubbles: true }));
      )JS" UNTIL("document.querySelector('[data-qa=\"search-line\"]') && " GRID_SETTLED, "meaning search") R"JS(
      input.blur();
      return true;)JS"))
    return e;
  return shoot("meaning-search");
}

// The Studio in the real window (with --studio SHOTS): a window capture (a
// drawn window with a transparent surround, written where a capture writes it)
// opens the sheet; marks are drawn with the pointer, the backdrop changed, the
// picture copied and saved to the library.
std::optional<std::string> walk_studio(shell::GtkApp& app, const fs::path& out) {
  auto run = [&](const std::string& name, const std::string& body) -> std::optional<std::string> {
    Json r = harness::run_js(app, "main", body);
    if (r.is_object() && r.contains("exception")) return fmt::format("{}: {}", name, r["exception"].dump());
    return std::nullopt;
  };
  auto shoot = [&](const std::string& name) -> std::optional<std::string> {
    harness::pump_for(500ms);
    if (!harness::save_snapshot(app, "main", (out / fmt::format("window-{}.png", name)).string()))
      return "no screenshot of " + name;
    return std::nullopt;
  };
  {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1240, 800);
    cairo_t* cr = cairo_create(s);
    cairo_rectangle(cr, 40, 40, 1160, 720);
    cairo_set_source_rgb(cr, 0.97, 0.96, 0.94);
    cairo_fill(cr);
    cairo_rectangle(cr, 40, 40, 1160, 44);
    cairo_set_source_rgb(cr, 0.85, 0.83, 0.80);
    cairo_fill(cr);
    const double tiles[][3] = {{0.72, 0.29, 0.18}, {0.14, 0.17, 0.22}, {0.18, 0.24, 0.2}, {0.96, 0.77, 0.09}};
    for (int i = 0; i < 8; ++i) {
      cairo_rectangle(cr, 80 + (i % 4) * 280, 130 + (i / 4) * 300, 240, 260);
      cairo_set_source_rgb(cr, tiles[i % 4][0], tiles[i % 4][1], tiles[i % 4][2]);
      cairo_fill(cr);
    }
    cairo_destroy(cr);
    cairo_surface_write_to_png(s, capture::studio_file().c_str());
    cairo_surface_destroy(s);
  }
  (void)app.emit("frame-capture", capture::studio_file().string());
  if (auto e = run("sheet", UNTIL("document.querySelector('[data-qa=\"studio-overlay\"]')", "the Studio preview") "return true;"))
    return e;
  if (auto e = run("marks", R"JS(
      const svg = document.querySelector('[data-qa="studio-overlay"]');
      const r = svg.getBoundingClientRect();
      const at = (type, fx, fy) => svg.dispatchEvent(new PointerEvent(type, { bubbles: true, button: 0, pointerId: 1, isPrimary: true, clientX: r.left + r.width * fx, clientY: r.top + r.height * fy }));
      const drag = (x0, y0, x1, y1) => { at("pointerdown", x0, y0); at("pointermove", (x0 + x1) / 2, (y0 + y1) / 2); at("pointermove", x1, y1); at("pointerup", x1, y1); };
      const tool = (t) => document.querySelector(`[data-qa="studio-tool-${t}"]`).click();
      const tick = () => new Promise((res) => setTimeout(res, 60));
      tool("box"); await tick(); drag(0.08, 0.14, 0.30, 0.48); await tick();
      tool("arrow"); await tick(); drag(0.55, 0.85, 0.38, 0.62); await tick();
      tool("badge"); await tick(); at("pointerdown", 0.33, 0.16); at("pointerup", 0.33, 0.16); await tick();
      at("pointerdown", 0.6, 0.16); at("pointerup", 0.6, 0.16); await tick();
      tool("redact"); await tick(); drag(0.72, 0.55, 0.92, 0.85); await tick();
      )JS" UNTIL("document.querySelectorAll('[data-qa^=\"studio-mark-\"]').length === 5", "five marks") "return true;"))
    return e;
  if (auto e = shoot("studio-sheet")) return e;
  if (auto e = run("blur", R"JS(
      const before = document.querySelector('[data-qa="studio-preview"]').src;
      document.querySelector('[data-qa="studio-bg-blur"]').click();
      )JS" UNTIL("document.querySelector('[data-qa=\"studio-preview\"]').src !== before", "the blurred preview") "return true;"))
    return e;
  if (auto e = shoot("studio-blur")) return e;
  if (auto e = run("copy", R"JS(
      document.querySelector('[data-qa="studio-copy"]').click();
      )JS" UNTIL("document.body.innerText.includes('Copied')", "the copy") R"JS(
      document.querySelector('[data-qa="studio-save"]').click();
      )JS" UNTIL("!document.querySelector('[data-qa=\"frame-sheet\"]')", "the sheet closed after saving") "return true;"))
    return e;
  if (fs::exists(capture::studio_file())) return "the Studio file is still there after saving";
  return shoot("studio-saved");
}

// The Eagle import in the real window (with --eagle LIBRARY SHOTS): the folder
// import's command on the library, the desktop with the warning about skipped
// files (a native dialog, so the X screen is photographed, then the dialog
// closed with Escape), then the grid of the library's first collection.
std::optional<ViewerShots> g_eagle;
// --studio SHOTS: the folder of the Studio's screenshots.
std::optional<fs::path> g_studio;

// --agent SHOTS: the folder of the Agent access page's screenshots.
std::optional<fs::path> g_agent;

// The Agent access page in the real window: reached from its card's Options
// button, its switch turned on (and the answer stored), photographed in both themes.
std::optional<std::string> walk_agent(shell::GtkApp& app, const fs::path& out) {
  auto run = [&](const std::string& name, const std::string& body) -> std::optional<std::string> {
    Json r = harness::run_js(app, "main", body);
    if (r.is_object() && r.contains("exception")) return fmt::format("{}: {}", name, r["exception"].dump());
    return std::nullopt;
  };
  auto shoot = [&](const std::string& name) -> std::optional<std::string> {
    for (const char* theme : {"light", "dark"}) {
      run("theme", fmt::format("document.documentElement.dataset.theme = \"{}\"; return true;", theme));
      harness::pump_for(400ms);
      if (!harness::save_snapshot(app, "main", (out / fmt::format("window-{}-{}.png", name, theme)).string()))
        return "no screenshot of " + name;
    }
    run("theme", "document.documentElement.dataset.theme = \"light\"; return true;");
    return std::nullopt;
  };
  if (auto e = run("grid", UNTIL(GRID_SETTLED, "grid") "return true;")) return e;
  (void)app.emit("menu", "settings");
  if (auto e = run("agent page", UNTIL("document.querySelector('[data-qa=\"settings-tab-addons\"]')", "settings open") R"JS(
      document.querySelector('[data-qa="settings-tab-addons"]').click();
      )JS" UNTIL("document.querySelector('[data-qa=\"addon-agent\"] [data-qa=\"addon-action\"]')", "agent card") R"JS(
      document.querySelector('[data-qa="addon-agent"] [data-qa="addon-action"]').click();
      )JS" UNTIL("document.querySelector('[data-qa=\"agent-code\"]') && document.querySelector('[data-qa=\"agent-activity-empty\"], [data-qa=\"agent-call\"]')", "agent page") R"JS(
      document.querySelector('[data-qa="agent-write"]').click();
      )JS" UNTIL("document.querySelector('[data-qa=\"agent-write\"]').dataset.on === '1'", "changes allowed") "return true;"))
    return e;
  if (auto e = shoot("settings-agent")) return e;
  // The journal under the snippets.
  if (auto e = run("activity", R"JS(
      const body = document.querySelector('.set-body');
      body.scrollTop = body.scrollHeight;
      return true;)JS"))
    return e;
  return shoot("settings-agent-activity");
}

std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::optional<std::string> walk_eagle(shell::GtkApp& app, const ViewerShots& e) {
  auto run = [&](const std::string& name, const std::string& body) -> std::optional<std::string> {
    Json r = harness::run_js(app, "main", body, std::chrono::seconds(300));
    if (r.is_object() && r.contains("exception")) return fmt::format("{}: {}", name, r["exception"].dump());
    return std::nullopt;
  };
  // The warning about the one empty file is a native modal dialog whose loop
  // runs inside this thread's pumping until it is closed, so a thread of its
  // own waits for it, photographs the desktop and closes it. No window
  // manager runs here: it gives the dialog the focus itself.
  const std::string dialog = (e.out / "window-eagle-skipped.png").string();
  std::atomic<bool> shot{false};
  std::thread closer([&] {
    for (int i = 0; i < 1200; ++i) {
      if (std::system("xdotool search --name '^Import$' >/dev/null 2>&1") == 0) {
        std::this_thread::sleep_for(1500ms);
        shot = std::system(fmt::format("/usr/bin/import -window root {}", sh_quote(dialog)).c_str()) == 0;
        (void)std::system("xdotool search --name '^Import$' windowfocus --sync key Escape >/dev/null 2>&1");
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  // The import's answer comes once the warning is closed (the page waits for
  // its dialog), so the call is left running and its answer polled for.
  auto imported = run("import", fmt::format(R"JS(
      window.__eagleAnswer = undefined;
      window.__CORVANE__.invoke("import_any", {{ folder: {} }}).then(
        (n) => (window.__eagleAnswer = {{ n }}), (e) => (window.__eagleAnswer = {{ error: String(e) }}));
      return true;)JS", Json(e.files).dump()));
  if (!imported)
    imported = run("answer", UNTIL("window.__eagleAnswer !== undefined", "the import answer") R"JS(
      if (!(window.__eagleAnswer.n > 0)) throw new Error("import: " + JSON.stringify(window.__eagleAnswer));
      return window.__eagleAnswer.n;)JS");
  closer.join();
  if (imported) return imported;
  if (!shot) return "no screenshot of the warning";
  if (auto err = run("reload", "setTimeout(() => location.reload(), 0); return true;")) return err;
  // On a busy machine the reload can outlast a short pause: wait for the new page.
  harness::pump_for(2000ms);
  if (!harness::wait_for_page(app, "main", true)) return "the page did not load again";
  if (auto err = run("collection", UNTIL(GRID_SETTLED " && document.querySelector('[data-qa=\"folder-row\"]')", "grid and tree") R"JS(
      const row = [...document.querySelectorAll('[data-qa="folder-row"]')].find((r) => r.dataset.folderName === "Alpha");
      if (!row) throw new Error("no collection Alpha");
      row.click();)JS" UNTIL("document.querySelector('[data-qa=\"folder-row\"].active') && " GRID_SETTLED " && [...document.querySelectorAll('img.cell-thumb')].filter((i) => i.complete && i.naturalWidth > 0).length >= 4", "collection grid") R"JS(
      return document.querySelectorAll('[data-qa="cell"]').length;)JS"))
    return err;
  harness::pump_for(400ms);
  if (!harness::save_snapshot(app, "main", (e.out / "window-eagle-collection.png").string()))
    return "no screenshot of the collection";
  return std::nullopt;
}

struct Report {
  bool ok = false;
  std::string error;
  Json grid;
  Json scroll;
};

// Runs in the child, on the GTK thread, inside the application's own loop.
// The page preview opened from the main page over the library (with --shot, the
// first start): the preview window is photographed beside the shot as
// window-peek.png, then closed by Space on its page, which the main page hears
// once as "peek-closed".
std::optional<std::string> walk_peek(shell::GtkApp& app, const fs::path& out) {
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>Preview</title><body style=\"font:20px sans-serif;margin:48px;"
                    "background:#eef3f7\"><h1>A saved page</h1><p>Shown in the preview window, over the "
                    "library.</p><input placeholder=\"a text field\"></body>",
                    "text/html");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  auto walk = [&]() -> std::optional<std::string> {
    Json r = harness::run_js(app, "main", fmt::format(R"JS(
        window.__peekClosed = 0;
        window.__CORVANE__.listen("peek-closed", () => window.__peekClosed++);
        return await window.__CORVANE__.invoke("peek_url", {{ url: " http://127.0.0.1:{}/ ", title: "A saved page" }});)JS",
                                                      port));
    if (r.is_object() && r.contains("exception")) return "peek_url: " + r.dump();
    bool loaded = harness::pump_until([&] {
      shell::WindowEntry* w = app.find("peek");
      return w && !webkit_web_view_is_loading(w->view) && harness::run_js(app, "peek", "return document.title;", 3s) == "Preview";
    }, 60s);
    if (!loaded) return "the preview did not load";
    harness::pump_for(300ms);
    if (!harness::save_snapshot(app, "peek", (out / "window-peek.png").string())) return "no screenshot of the preview";
    harness::run_js(app, "peek", "document.body.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', bubbles: true })); return 0;", 3s);
    if (!harness::pump_until([&] { return !app.has_window("peek") && harness::run_js(app, "main", "return window.__peekClosed;") == 1; }, 10s))
      return "Space did not close the preview";
    harness::pump_for(300ms);
    if (harness::run_js(app, "main", "return window.__peekClosed;") != 1) return "peek-closed came more than once";
    return std::nullopt;
  };
  auto error = walk();
  server.stop();
  thread.join();
  return error;
}

Report drive(shell::GtkApp& app, const std::optional<std::string>& shot, const std::optional<ViewerShots>& viewers,
             const std::optional<fs::path>& settings, const std::optional<fs::path>& curator) {
  Report report;
  if (!harness::wait_for_page(app, "main", true)) {
    report.error = "the page did not load";
    return report;
  }
  // CORVANE_SOAK_WALKS_ONLY=1 leaves the measured steps out, to take the
  // dialogs' pictures alone.
  const bool walks_only = std::getenv("CORVANE_SOAK_WALKS_ONLY") && std::string_view(std::getenv("CORVANE_SOAK_WALKS_ONLY")) == "1";
  for (const Step& step : walks_only ? std::span<const Step>() : std::span<const Step>(kSteps)) {
    // A scroll through 100,000 items on a busy machine may take longer than
    // the other steps' limit; its frames are what it measures.
    Json r = harness::run_js(app, "main", step.body,
                             std::string_view(step.name) == "scroll" ? kScrollTimeout : kStepTimeout);
    if (r.is_object() && r.contains("exception")) {
      report.error = fmt::format("{}: {}", step.name, r["exception"].dump());
      return report;
    }
    if (std::string_view(step.name) == "grid") report.grid = r;
    if (std::string_view(step.name) == "scroll") report.scroll = r;
    if (std::string_view(step.name) == "thumbnails") {
      harness::pump_for(200ms);
      if (shot && !harness::save_snapshot(app, "main", *shot)) {
        report.error = "no screenshot";
        return report;
      }
    }
    if (std::string_view(step.name) == "reload") harness::pump_for(300ms);
  }
  if (viewers) {
    if (auto e = walk_viewers(app, *viewers)) {
      report.error = "viewers: " + *e;
      return report;
    }
  }
  if (shot) {
    if (auto e = walk_peek(app, fs::path(*shot).parent_path())) {
      report.error = "preview: " + *e;
      return report;
    }
  }
  if (settings) {
    if (auto e = walk_settings(app, *settings)) {
      report.error = "settings: " + *e;
      return report;
    }
  }
  if (curator) {
    if (auto e = walk_curator(app, *curator)) {
      report.error = "curator: " + *e;
      return report;
    }
  }
  if (g_studio) {
    if (auto e = walk_studio(app, *g_studio)) {
      report.error = "studio: " + *e;
      return report;
    }
  }
  if (g_agent) {
    if (auto e = walk_agent(app, *g_agent)) {
      report.error = "agent: " + *e;
      return report;
    }
  }
  if (g_eagle) {
    if (auto e = walk_eagle(app, *g_eagle)) {
      report.error = "eagle: " + *e;
      return report;
    }
  }
  report.ok = true;
  return report;
}

[[noreturn]] void child(int report_fd, const fs::path& config, const fs::path& home,
                        std::optional<std::string> shot, std::optional<ViewerShots> viewers,
                        std::optional<fs::path> settings, std::optional<fs::path> curator) {
  setenv("HOME", home.c_str(), 1);
  setenv("CORVANE_CONFIG_DIR", config.c_str(), 1);
  setenv("CORVANE_OFFLINE", "1", 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");
  paths::install_panic_log();
  if (!startup::single_instance()) _exit(3);
  auto setup = [report_fd, shot, viewers, settings, curator](App& app) -> std::expected<void, std::string> {
    auto& gtk = static_cast<shell::GtkApp&>(app);
    gtk.extra_page_script = kPaintProbe;
    auto ok = startup::setup(app);
    if (!ok) return ok;
    struct Job {
      shell::GtkApp* app;
      int fd;
      std::optional<std::string> shot;
      std::optional<ViewerShots> viewers;
      std::optional<fs::path> settings;
      std::optional<fs::path> curator;
    };
    g_timeout_add_full(G_PRIORITY_DEFAULT, 0, [](gpointer data) -> gboolean {
      auto* job = static_cast<Job*>(data);
      Report r = drive(*job->app, job->shot, job->viewers, job->settings, job->curator);
      std::string line = Json{{"ok", r.ok}, {"error", r.error}, {"grid", r.grid}, {"scroll", r.scroll}}.dump() + "\n";
      [[maybe_unused]] auto n = ::write(job->fd, line.data(), line.size());
      ::close(job->fd);
      return G_SOURCE_REMOVE;
    }, new Job{&gtk, report_fd, shot, viewers, settings, curator}, [](gpointer data) { delete static_cast<Job*>(data); });
    return {};
  };
  static char name[] = "corvane";
  static char* args[] = {name, nullptr};
  shell::run(1, args, setup);
}

std::optional<std::string> read_line(int fd, std::chrono::seconds timeout) {
  std::string text;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{1, 0};
    if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.find('\n') != std::string::npos) return text;
  }
  return text.empty() ? std::nullopt : std::optional(text);
}

// Waits for the child's end; SIGKILL after `timeout`. Answers the wait status.
int reap(pid_t pid, std::chrono::seconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    usleep(50'000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return status;
}

std::string describe(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {} ({})", WTERMSIG(status), strsignal(WTERMSIG(status)));
  return "ended oddly";
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: window_soak CONFIG HOME STARTS [--shot PNG] [--viewers FILES SHOTS] [--settings SHOTS] [--curator SHOTS] [--eagle LIBRARY SHOTS]\n");
    return 2;
  }
  const fs::path config = argv[1], home = argv[2];
  const int starts = std::atoi(argv[3]);
  std::optional<std::string> shot;
  std::optional<ViewerShots> viewers;
  std::optional<fs::path> settings, curator;
  for (int i = 4; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--shot") shot = argv[++i];
    else if (std::string_view(argv[i]) == "--settings") settings = fs::path(argv[++i]);
    else if (std::string_view(argv[i]) == "--curator") curator = fs::path(argv[++i]);
    else if (std::string_view(argv[i]) == "--studio") g_studio = fs::path(argv[++i]);
    else if (std::string_view(argv[i]) == "--agent") g_agent = fs::path(argv[++i]);
    else if (std::string_view(argv[i]) == "--eagle" && i + 2 < argc) {
      g_eagle = ViewerShots{argv[i + 1], argv[i + 2]};
      i += 2;
    } else if (std::string_view(argv[i]) == "--viewers" && i + 2 < argc) {
      viewers = ViewerShots{argv[i + 1], argv[i + 2]};
      i += 2;
    }
  }
  harness::ensure_display();
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  const fs::path panic_log = home / ".config" / paths::kBundleId / "panic.log";

  int failed = 0;
  std::vector<double> paints, frames;
  for (int i = 1; i <= starts; ++i) {
    std::error_code ec;
    fs::remove(panic_log, ec);
    int fds[2];
    if (pipe(fds) != 0) return 2;
    auto started = std::chrono::system_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (i != 1) g_eagle.reset();
      if (i != 1) g_studio.reset();
      if (i != 1) g_agent.reset();
      child(fds[1], config, home, i == 1 ? shot : std::nullopt, i == 1 ? viewers : std::nullopt,
            i == 1 ? settings : std::nullopt, i == 1 ? curator : std::nullopt);
    }
    ::close(fds[1]);
    auto line = read_line(fds[0], kDriveTimeout);
    ::close(fds[0]);
    Json report = line ? Json::parse(*line, nullptr, false) : Json();
    kill(pid, SIGTERM);
    int status = reap(pid, std::chrono::seconds(20));
    std::string panic = file_text(panic_log);

    std::vector<std::string> faults;
    if (!report.is_object()) faults.push_back("no report from the window (it ended or hung)");
    else if (!report.value("ok", false)) faults.push_back("driving failed: " + report.value("error", ""));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) faults.push_back("after SIGTERM: " + describe(status));
    if (!panic.empty()) faults.push_back("panic.log: " + panic);

    std::string paint = "no paint";
    if (report.is_object() && report["grid"].is_object()) {
      const Json& g = report["grid"];
      double first = g.value("first", 0.0), whole = g.value("whole", 0.0), origin = g.value("origin", 0.0);
      double from_start = origin - std::chrono::duration<double, std::milli>(started.time_since_epoch()).count() + first;
      paints.push_back(first);
      paint = fmt::format("first cells painted at {:.0f} ms after navigation ({:.0f} ms after the process started), "
                          "the whole grid at {:.0f} ms; {}",
                          first, from_start, whole, g.value("count", ""));
    }
    if (report.is_object() && report["scroll"].is_object()) {
      const double longest = report["scroll"].value("longest", 0.0);
      frames.push_back(longest);
      paint += fmt::format("; scroll: {} frames, longest {:.0f} ms", report["scroll"].value("frames", 0), longest);
    }
    fmt::print("start {}: {}; {}\n", i, paint, faults.empty() ? "passed" : "FAILED");
    for (const auto& f : faults) fmt::print("  {}\n", f);
    std::fflush(stdout);
    if (!faults.empty()) ++failed;
  }
  std::sort(paints.begin(), paints.end());
  if (!paints.empty())
    fmt::print("first paint: median {:.0f} ms, worst {:.0f} ms (goal < 1500 ms)\n", paints[paints.size() / 2],
               paints.back());
  std::sort(frames.begin(), frames.end());
  if (!frames.empty())
    fmt::print("longest scroll frame: median of starts {:.0f} ms, worst {:.0f} ms (goal <= 50 ms)\n",
               frames[frames.size() / 2], frames.back());
  fmt::print("{} of {} starts failed (crashes, hangs or an unclean exit; goal 0)\n", failed, starts);
  return failed == 0 ? 0 : 1;
}
