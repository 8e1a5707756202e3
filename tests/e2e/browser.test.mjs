// The Settings window's Browser tab against the real back end and the real
// companion: fake desktop entries, icons and a default browser in the bridge's
// XDG folders, the pairing token copied, and the offer to turn the web add-ons
// back on when both are off.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { closeBrowser, openPage, repo, startBridge, waitFor } from "./harness.mjs";
import { fillVault } from "./fixture.mjs";

const exe = process.env.CORVANE_EXE;
if (!exe) throw new Error("CORVANE_EXE is not set");
const artifacts = process.env.CORVANE_ARTIFACTS || path.join(repo, "build", "artifacts");

let b;
let p;

const SVG = (fill) => `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect x="4" y="4" width="56" height="56" rx="14" fill="${fill}"/></svg>`;
const entry = (name, icon, exec) =>
  `[Desktop Entry]\nType=Application\nName=${name}\nExec=${exec} %u\nIcon=${icon}\nMimeType=x-scheme-handler/https;\n`;

before(async () => {
  // Filled in once the bridge's folder exists; read after `prepare` runs.
  const env = { DISPLAY: "" };
  b = await startBridge(exe, {
    vault: true,
    prepare: (tmp, home) => {
      const share = path.join(tmp, "share");
      mkdirSync(path.join(share, "applications"), { recursive: true });
      mkdirSync(path.join(share, "icons/hicolor/scalable/apps"), { recursive: true });
      mkdirSync(path.join(home, ".local/share/applications"), { recursive: true });
      mkdirSync(path.join(home, ".config"), { recursive: true });
      writeFileSync(
        path.join(share, "icons/hicolor/index.theme"),
        "[Icon Theme]\nName=Hicolor\nDirectories=scalable/apps\n\n[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n",
      );
      writeFileSync(path.join(share, "icons/hicolor/scalable/apps/google-chrome.svg"), SVG("#3b82f6"));
      writeFileSync(path.join(share, "icons/hicolor/scalable/apps/firefox-esr.svg"), SVG("#f97316"));
      const launcher = path.join(tmp, "launch.sh");
      writeFileSync(launcher, "#!/bin/sh\nexit 0\n");
      chmodSync(launcher, 0o755);
      writeFileSync(path.join(home, ".local/share/applications/google-chrome.desktop"), entry("Google Chrome", "google-chrome", launcher));
      writeFileSync(path.join(share, "applications/firefox-esr.desktop"), entry("Firefox ESR", "firefox-esr", launcher));
      writeFileSync(path.join(home, ".config/mimeapps.list"), "[Default Applications]\nx-scheme-handler/https=firefox-esr.desktop\n");
      env.XDG_DATA_DIRS = `${share}:/usr/share`; // the MIME database reads the icons
      return {};
    },
    env,
  });
  fillVault(b, { items: 300 });
  p = await openPage(b, "");
  await p.page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: b.base });
  await p.page.waitForSelector('[data-qa="main-window"][data-state="ready"]', { timeout: 15000 });
  mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  await p?.close().catch(() => {});
  await b?.stop().catch(() => {});
  await closeBrowser();
});

test("the Browser tab shows the browsers found, the default first", async () => {
  await p.page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await b.invoke("shell:event_emit", { event: "menu", payload: "settings" });
  await p.page.waitForSelector('[data-qa="settings"]', { timeout: 10000 });
  await p.page.click('[data-qa="settings-tab-browser"]');
  await p.page.waitForSelector('[data-qa="browser-firefox"]', { timeout: 30000 });
  assert.ok(await p.page.$('[data-qa="browser-chrome"]'));
  assert.equal(await p.page.textContent('[data-qa="browser-get"]'), "Get for Firefox");
  assert.equal(await p.page.getAttribute('[data-qa="browser-chrome"]', "data-status"), "Install");
  const icons = await p.page.$$eval('[data-qa="browser-tiles"] img', (imgs) => imgs.map((i) => i.src.slice(0, 22)));
  assert.deepEqual(icons, ["data:image/png;base64,", "data:image/png;base64,"]);
  const others = await p.page.textContent('[data-qa="browser-others"]');
  assert.equal(others, "Also works in Safari, Arc, Brave, Edge, Vivaldi, Opera, Dia, Comet, Zen.");
  await p.page.locator('[data-qa="settings"]').screenshot({ path: path.join(artifacts, "browser-tab.png") });

  await p.page.click('[data-qa="browser-copy-token"]');
  await waitFor(async () => (await p.page.textContent('[data-qa="browser-copy-token"]')) === "Copied ✓", 3000, "Copied ✓");
  const token = (await b.invoke("get_clip_token")).value;
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), token);
  await p.page.locator('[data-qa="settings"]').screenshot({ path: path.join(artifacts, "browser-tab-copied.png") });
  await waitFor(async () => (await p.page.textContent('[data-qa="browser-copy-token"]')) === "Copy pairing token", 4000, "label back");
});

test("with Links and Articles off it offers to turn them on", async () => {
  await p.page.click('[data-qa="settings-tab-addons"]');
  for (const id of ["links", "articles"]) {
    await p.page.click(`[data-qa="addon-switch-${id}"]`);
    await waitFor(async () => (await p.page.getAttribute(`[data-qa="addon-switch-${id}"]`, "data-on")) === "0", 3000, id);
  }
  await p.page.click('[data-qa="settings-tab-browser"]');
  await p.page.waitForSelector('[data-qa="browser-turn-on"]', { timeout: 10000 });
  assert.equal(await p.page.textContent('[data-qa="browser-turn-on"]'), "Turn on Links or Articles");
  assert.equal(await p.page.$('[data-qa="browser-copy-token"]'), null);
  await p.page.locator('[data-qa="settings"]').screenshot({ path: path.join(artifacts, "browser-tab-addons-off.png") });
  await p.page.click('[data-qa="browser-turn-on"]');
  await p.page.waitForSelector('[data-qa="tab-addons"]', { timeout: 5000 });
});
