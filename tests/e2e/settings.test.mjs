// The Settings window, the vaults and update dialogs and the page's confirmation
// against the real back end: two more vaults registered (one of them missing), the
// home's autostart folder made impossible, the updater answering from scripts.
// Tests share one bridge and page; the ones that end in a relaunch come last.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { closeBrowser, openPage, repo, startBridge, waitFor } from "./harness.mjs";
import { fillVault } from "./fixture.mjs";

const exe = process.env.CORVANE_EXE;
if (!exe) throw new Error("CORVANE_EXE is not set");
const artifacts = process.env.CORVANE_ARTIFACTS || path.join(repo, "build", "artifacts");

let b;
let p;
let other;
let gone;

const menu = (id) => b.invoke("shell:event_emit", { event: "menu", payload: id });
const text = (sel) => p.page.textContent(sel);
const invoked = (cmd) => p.invokes.filter((c) => c.cmd === cmd);

before(async () => {
  b = await startBridge(exe, {
    vault: true,
    prepare: (tmp, home) => {
      other = path.join(tmp, "B");
      gone = path.join(tmp, "Gone");
      mkdirSync(other);
      writeFileSync(path.join(other, "vault.json"), JSON.stringify({ id: "b-vault", name: "B", description: "" }));
      // Writing the autostart entry fails: its folder is a file.
      mkdirSync(path.join(home, ".config"), { recursive: true });
      writeFileSync(path.join(home, ".config", "autostart"), "not a folder");
      return { known_libraries: [path.join(tmp, "vault"), other, gone] };
    },
  });
  fillVault(b, { items: 300 });
  p = await openPage(b, "");
  await p.page.waitForSelector('[data-qa="main-window"][data-state="ready"]', { timeout: 15000 });
  await p.page.waitForSelector('[data-qa="cell"]', { timeout: 15000 });
  mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  await p?.close().catch(() => {});
  await b?.stop().catch(() => {});
  await closeBrowser();
});

async function shoot(selector, name) {
  for (const theme of ["light", "dark"]) {
    await p.page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await p.page.locator(selector).screenshot({ path: path.join(artifacts, `${name}-${theme}.png`) });
  }
  await p.page.evaluate(() => (document.documentElement.dataset.theme = "light"));
}

async function openSettings(tab) {
  await menu("settings");
  await p.page.waitForSelector('[data-qa="settings"]');
  if (tab) await p.page.click(`[data-qa="settings-tab-${tab}"]`);
  await p.page.waitForSelector(`[data-qa="tab-${tab ?? "general"}"]`);
}

async function closeAll() {
  for (let i = 0; i < 3 && (await p.page.$('[data-qa="settings"], [data-qa="vaults"], [data-qa="update-dialog"], [data-qa="confirm"]')); i++)
    await p.page.keyboard.press("Escape");
}

test("test mode asks the updater nothing at start", () => {
  assert.deepEqual(
    p.builtins.filter((c) => c.cmd.startsWith("shell:updater")),
    [],
  );
});

test("menu choices open Settings on their tab; tabs in order; Escape closes", async () => {
  await menu("settings");
  await p.page.waitForSelector('[data-qa="settings"][data-tab="general"]');
  const labels = await p.page.$$eval('[data-qa^="settings-tab-"]', (els) => els.map((e) => e.textContent));
  assert.deepEqual(labels, ["General", "Sync", "Interface", "Capture", "Shortcuts", "Add-ons 4/5", "Browser", "Help & Feedback"]);
  await p.page.keyboard.press("Escape");
  await waitFor(async () => !(await p.page.$('[data-qa="settings"]')), 3000, "settings closed");
  await menu("feedback");
  await p.page.waitForSelector('[data-qa="settings"][data-tab="feedback"]');
  await p.page.click('[data-qa="settings-close"]');
  await waitFor(async () => !(await p.page.$('[data-qa="settings"]')), 3000, "closed by its button");
});

test("General: a failing autostart springs back; update checks; screenshots", async () => {
  await openSettings();
  await p.page.click('[data-qa="autostart"]');
  await p.page.waitForSelector('[data-qa="autostart-error"]');
  assert.equal(await p.page.getAttribute('[data-qa="autostart"]', "data-on"), "0");
  assert.deepEqual(invoked("set_autostart").map((c) => c.args), [{ enabled: true }]);

  assert.equal(await text('[data-qa="check-updates"]'), "Check for updates");
  // Each scripted check answers with a different text than the one before it,
  // so the last result still shown until the button turns busy never counts.
  const check = async (script) => {
    const before = await p.page.textContent('[data-qa="update-result"]').catch(() => null);
    await b.test("updater", { op: "check", ...script });
    await p.page.click('[data-qa="check-updates"]');
    return waitFor(async () => {
      const t = await p.page.textContent('[data-qa="update-result"]').catch(() => null);
      const busy = await p.page.isDisabled('[data-qa="check-updates"]');
      return !busy && t !== before && t;
    }, 5000, "check result");
  };
  assert.match(await check({ value: null }), /^Up to date, checked at \d\d:\d\d\.$/);
  assert.equal(await text('[data-qa="check-updates"]'), "Check again");
  assert.equal(await check({ error: "error sending request for url" }), "Couldn't reach the update server. Check your internet connection and try again.");
  assert.equal(await check({ error: "feed is not valid" }), "Couldn't check for updates right now. Please try again in a few minutes.");
  const notes = ["## 1.4.0", "- A wall to walk", "## 1.3.20", "- Faster grid", "## 1.3.19", "- Already here"].join("\n");
  assert.equal(await check({ value: { version: "1.4.0", currentVersion: "1.3.19", notes } }), "Corvane 1.4.0 is available.");
  await shoot('[data-qa="settings"]', "settings-general");
  await closeAll();
});

test("Interface: size bounds and Reset, reader font, type badge at once, panels hidden after a reload", async () => {
  await openSettings("interface");
  const slider = '[data-qa="thumb-size-setting"]';
  assert.deepEqual(
    await p.page.$eval(slider, (e) => [e.min, e.max, e.step, e.value]),
    ["140", "440", "10", "260"],
  );
  assert.equal(await p.page.$('[data-qa="thumb-reset"]'), null);
  await p.page.$eval(slider, (e) => {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    set.call(e, "300");
    e.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await p.page.click('[data-qa="thumb-reset"]');
  assert.equal(await p.page.$eval(slider, (e) => e.value), "260");
  assert.equal(await p.page.$('[data-qa="thumb-reset"]'), null);

  await p.page.click('[data-qa="reader-font-serif"]');
  assert.equal(await p.page.getAttribute("html", "data-reader-font"), "serif");

  assert.ok((await p.page.$$(".cell-badge")).length > 0, "badges before");
  await p.page.click('[data-qa="type-badge"]');
  assert.equal((await p.page.$$(".cell-badge")).length, 0, "badges gone at once");
  await shoot('[data-qa="settings"]', "settings-interface");
  await p.page.click('[data-qa="type-badge"]');

  await p.page.click('[data-qa="panels-launch-closed"]');
  await p.page.reload();
  await p.page.waitForSelector('[data-qa="main-window"][data-state="ready"]', { timeout: 15000 });
  assert.equal(await p.page.$('[data-qa="sidebar"]'), null);
  assert.equal(await p.page.$('[data-qa="details-slot"]'), null);
  assert.equal(await p.page.getAttribute("html", "data-reader-font"), "serif");
  await openSettings("interface");
  await p.page.click('[data-qa="panels-launch-open"]');
  await p.page.reload();
  await p.page.waitForSelector('[data-qa="sidebar"]', { timeout: 15000 });
});

test("Shortcuts and Add-ons: Linux keys, cards with their states", async () => {
  await openSettings("shortcuts");
  const rows = await p.page.$$eval('[data-qa="shortcut-row"] kbd', (els) => els.map((e) => e.textContent));
  for (const k of ["Ctrl+K or /", "Ctrl+,", "Ctrl+Shift+M"]) assert.ok(rows.includes(k), `${k} in ${rows}`);
  await shoot('[data-qa="settings"]', "settings-shortcuts");

  await p.page.click('[data-qa="settings-tab-addons"]');
  await p.page.waitForSelector('[data-qa="addon-agent"]');
  assert.equal(await p.page.$$eval('[data-qa="addon-links"] [data-qa="addon-state"]', (e) => e[0].textContent), "On");
  await waitFor(async () => (await p.page.$$('[data-qa="tab-addons"] img.addon-picture')).length === 5, 3000, "pictures");
  await waitFor(() => p.page.$$eval("img.addon-picture", (imgs) => imgs.every((i) => i.complete && i.naturalWidth > 0)), 5000, "pictures loaded");
  await shoot('[data-qa="settings"]', "settings-addons");

  // Links off: the count and the back end follow.
  const sent = invoked("set_addons").length;
  await p.page.click('[data-qa="addon-switch-links"]');
  assert.equal(await text('[data-qa="settings-tab-addons"]'), "Add-ons 3/5");
  await waitFor(() => invoked("set_addons").length > sent, 3000, "set_addons");
  assert.equal(invoked("set_addons").at(-1).args.addons.links, false);
  await p.page.click('[data-qa="addon-switch-links"]');
  // Agent access on: its page opens.
  await p.page.click('[data-qa="addon-switch-agent"]');
  await p.page.waitForSelector('[data-qa="addon-page-agent"]');
  await p.page.click('[data-qa="addon-back"]');
  await p.page.click('[data-qa="addon-switch-agent"]');
  await closeAll();
});

test("Vaults: missing folder, rename and describe, forget through the page's question", async () => {
  await menu("vaults");
  await p.page.waitForSelector('[data-qa="vault-row"]');
  await waitFor(async () => (await p.page.$$('[data-qa="vault-row"]')).length === 3, 5000, "three vaults");
  const row = (dir) => `[data-qa="vault-row"][data-path="${dir}"]`;

  await p.page.click(`${row(gone)} [data-qa="vault-choose"]`);
  assert.equal((await text('[data-qa="vault-missing"]')).trim(), `This vault's folder is missing:${gone}`);
  assert.equal(invoked("switch_vault").length, 0);
  await shoot('[data-qa="vaults"]', "vaults");

  await p.page.click(`${row(other)} [data-qa="vault-rename"]`);
  await p.page.fill('[data-qa="vault-name"]', "Boards");
  await p.page.fill('[data-qa="vault-description"]', "Second library");
  await p.page.click('[data-qa="vault-save"]');
  await waitFor(async () => /Boards/.test(await text(row(other))), 5000, "renamed");
  assert.deepEqual(invoked("update_vault_meta").at(-1).args, { path: other, name: "Boards", description: "Second library" });

  await p.page.click(`${row(other)} [data-qa="vault-forget"]`);
  await p.page.waitForSelector('[data-qa="confirm"]');
  assert.equal(await text('[data-qa="confirm"] h2'), "Forget “Boards”?");
  await p.page.keyboard.press("Escape");
  await waitFor(async () => !(await p.page.$('[data-qa="confirm"]')), 3000, "question gone");
  assert.ok(await p.page.$('[data-qa="vaults"]'), "Escape answered the question only");
  assert.equal(invoked("forget_vault").length, 0);
  await p.page.click(`${row(other)} [data-qa="vault-forget"]`);
  await p.page.waitForSelector('[data-qa="confirm"]');
  await p.page.keyboard.press("Enter");
  await waitFor(async () => (await p.page.$$('[data-qa="vault-row"]')).length === 2, 5000, "forgotten");
  assert.deepEqual(invoked("forget_vault").map((c) => c.args), [{ path: other }]);

  // The vault in use cannot be forgotten: its error in a dialog titled "Vaults".
  await p.page.click(`${row(b.vault)} [data-qa="vault-forget"]`);
  await p.page.keyboard.press("Enter");
  const told = await waitFor(async () => (await b.test("calls")).find((c) => c.call === "message" && c.title === "Vaults"), 5000, "Vaults dialog");
  assert.equal(told.message, "You can't remove the current vault from the list.");
  await closeAll();
});

test("Empty trash asks in the page: outside and Escape keep, Enter empties; the button is red", async () => {
  await p.page.click('[data-qa="view-trash"]');
  await p.page.click('[data-qa="empty-trash"]');
  await p.page.waitForSelector('[data-qa="confirm"]');
  await p.page.mouse.click(5, 5);
  await waitFor(async () => !(await p.page.$('[data-qa="confirm"]')), 3000, "closed by a click outside");
  await p.page.click('[data-qa="empty-trash"]');
  await p.page.waitForSelector('[data-qa="confirm"]');
  await p.page.keyboard.press("Escape");
  await waitFor(async () => !(await p.page.$('[data-qa="confirm"]')), 3000, "closed by Escape");
  assert.equal(invoked("empty_trash").length, 0);

  await p.page.click('[data-qa="empty-trash"]');
  await p.page.waitForSelector('[data-qa="confirm"]');
  const bg = await p.page.$eval('[data-qa="confirm-ok"]', (e) => getComputedStyle(e).backgroundColor);
  assert.equal(bg, "rgb(192, 57, 43)");
  await shoot('[data-qa="confirm"]', "confirm");
  await p.page.keyboard.press("Enter");
  await waitFor(() => invoked("empty_trash").length === 1, 3000, "empty_trash");
  await p.page.click('[data-qa="view-all"]');
});

test("Update: the chip opens the notes; the bar follows the bytes; a failed install says so; success relaunches", async () => {
  // A manual check that finds one leaves the chip in the sidebar.
  const notes = ["## 1.4.0", "- A wall to walk, [details](https://example.com/notes)", "## 1.3.20", "- Faster grid", "## 1.3.19", "- Already here"].join("\n");
  await b.test("updater", { op: "check", value: { version: "1.4.0", currentVersion: "1.3.19", notes } });
  await openSettings();
  await p.page.click('[data-qa="check-updates"]');
  await p.page.waitForSelector('[data-qa="update-result"]');
  await closeAll();
  await p.page.click('[data-qa="update-chip"]');
  await p.page.waitForSelector('[data-qa="update-dialog"]');
  assert.equal(await text("#update-title"), "Corvane 1.4.0 is available");
  assert.deepEqual(await p.page.$$eval('[data-qa="update-notes"] h3', (e) => e.map((h) => h.textContent)), ["1.4.0", "1.3.20"]);
  assert.doesNotMatch(await text('[data-qa="update-notes"]'), /Already here/);
  await shoot('[data-qa="update-dialog"]', "update");
  // A link of the notes opens in the browser; the window stays on the page.
  const at = p.page.url();
  await p.page.click('[data-qa="update-notes"] a');
  await waitFor(() => invoked("open_external").length === 1, 3000, "open_external");
  assert.deepEqual(invoked("open_external")[0].args, { url: "https://example.com/notes" });
  assert.equal(p.page.url(), at);

  await b.test("updater", { op: "download_and_install", error: "error sending request", progress: [{ downloaded: 30, total: 100 }], hold_ms: 1500 });
  await p.page.click('[data-qa="update-install"]');
  await waitFor(async () => (await p.page.getAttribute('[data-qa="update-progress"]', "data-pct").catch(() => null)) === "30", 5000, "30 %");
  assert.equal(await text('[data-qa="update-progress"] small'), "30 %");
  await p.page.waitForSelector('[data-qa="update-error"]', { timeout: 5000 });
  assert.equal(await text('[data-qa="update-error"]'), "Couldn't download the update. Check your internet connection and click Install again.");
  assert.equal(await text('[data-qa="update-install"]'), "Install");

  const pid = (await b.test("info")).pid;
  await b.test("updater", { op: "download_and_install", value: null, progress: [{ downloaded: 100, total: 100 }] });
  await p.page.click('[data-qa="update-install"]');
  await waitFor(() => invoked("relaunch_app").length === 1, 5000, "relaunch_app");
  await waitFor(async () => {
    const info = await b.test("info").catch(() => null);
    return info && info.pid !== pid;
  }, 30000, "relaunched bridge");
});

test("Rebuild from files calls vault_rebuild; the bridge comes back on the same port", async () => {
  await p.page.reload();
  await p.page.waitForSelector('[data-qa="main-window"][data-state="ready"]', { timeout: 15000 });
  const pid = (await b.test("info")).pid;
  await openSettings();
  await p.page.click('[data-qa="rebuild"]');
  assert.equal(await text('[data-qa="rebuild"]'), "Rebuilding…");
  await waitFor(() => invoked("vault_rebuild").length === 1, 5000, "vault_rebuild");
  await waitFor(async () => {
    const info = await b.test("info").catch(() => null);
    return info && info.pid !== pid;
  }, 30000, "relaunched after the rebuild");
});

test("A new vault from a scripted folder choice: create_vault, then the relaunch", async () => {
  await p.page.reload();
  await p.page.waitForSelector('[data-qa="main-window"][data-state="ready"]', { timeout: 15000 });
  const parent = path.join(b.tmp, "parent");
  mkdirSync(parent);
  const pid = (await b.test("info")).pid;
  await b.test("open", { paths: [parent] });
  await menu("vaults");
  await p.page.waitForSelector('[data-qa="new-vault"]');
  await p.page.fill('[data-qa="new-vault-name"]', "Fresh");
  await p.page.click('[data-qa="new-vault"]');
  await waitFor(() => invoked("create_vault").length === 1, 5000, "create_vault");
  assert.deepEqual(invoked("create_vault")[0].args, { parent, name: "Fresh" });
  await waitFor(async () => {
    const info = await b.test("info").catch(() => null);
    return info && info.pid !== pid;
  }, 30000, "relaunched on the new vault");
  assert.equal((await b.invoke("library_root")).value, path.join(parent, "Fresh"));
});
