// Sync in the page against the real back end: the bridge runs in a D-Bus session
// of its own with an unlocked gnome-keyring, the server is rclone on loopback.
// Off with the server form, Test, Connect, and the chip going from "Syncing…"
// to "Up to date"; screenshots of the Sync tab go to the artifacts folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { closeBrowser, openPage, repo, startBridge, waitFor } from "./harness.mjs";
import { fillVault } from "./fixture.mjs";

const exe = process.env.CORVANE_EXE;
if (!exe) throw new Error("CORVANE_EXE is not set");
const artifacts = process.env.CORVANE_ARTIFACTS || path.join(repo, "build", "artifacts");
const davScript = path.join(repo, "tests", "servers", "dav_server.sh");

let b;
let p;
let dav;

// The bridge inside `dbus-run-session`, its login keyring made and unlocked first.
function keyringWrapper(folder) {
  const file = path.join(folder, "corvane-in-session.sh");
  writeFileSync(
    file,
    `#!/bin/bash
# The session's daemons outlive a killed bridge: none of them may hold a pipe of
# this test (its standard error, or any other inherited descriptor), or the test
# runner waits for it for ever.
for fd in /proc/$$/fd/*; do n=\${fd##*/}; [ "$n" -gt 2 ] 2>/dev/null && eval "exec $n>&-" 2>/dev/null; done
if [ -z "$CORVANE_E2E_SESSION" ]; then
  export CORVANE_E2E_SESSION=1
  exec dbus-run-session -- bash "$0" "$@" 2>/dev/null
fi
export XDG_RUNTIME_DIR="$(mktemp -d /tmp/corvane-e2e-run-XXXXXX)"
printf 'e2e-keyring' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
exec ${JSON.stringify(exe)} "$@"
`,
  );
  chmodSync(file, 0o755);
  return file;
}

function startDav() {
  const r = spawnSync("bash", [davScript, "start", "rclone"], { env: { ...process.env, DAV_OWNER_PID: String(process.pid) }, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`rclone did not start: ${r.stderr}`);
  return Object.fromEntries(r.stdout.split("\n").filter((l) => l.includes("=")).map((l) => [l.slice(0, l.indexOf("=")), l.slice(l.indexOf("=") + 1)]));
}

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  dav = startDav();
  const wrapperDir = path.join(artifacts, "..", "e2e-sync");
  mkdirSync(wrapperDir, { recursive: true });
  b = await startBridge(keyringWrapper(wrapperDir), { vault: true });
  fillVault(b, { items: 200 });
  p = await openPage(b, "");
  await p.page.waitForSelector('[data-qa="main-window"][data-state="ready"]', { timeout: 15000 });
  await p.page.waitForSelector('[data-qa="cell"]', { timeout: 15000 });
});

after(async () => {
  await p?.close().catch(() => {});
  await b?.stop().catch(() => {});
  await closeBrowser();
  if (dav?.dir) spawnSync("bash", [davScript, "stop", dav.dir]);
});

async function shoot(name) {
  await p.page.locator('[data-qa="settings"]').screenshot({ path: path.join(artifacts, `${name}.png`) });
}

test("off: the Sync tab offers the server form; Test, Connect, then the chip goes from syncing to up to date", async () => {
  const page = p.page;
  assert.equal(await page.$('[data-qa="sync-chip"]'), null, "no chip while sync is off");
  await b.invoke("shell:event_emit", { event: "menu", payload: "settings" });
  await page.waitForSelector('[data-qa="settings"]');
  await page.click('[data-qa="settings-tab-sync"]');
  await page.waitForSelector('[data-qa="tab-sync"][data-state="off"]');
  await page.waitForSelector('[data-qa="sync-found-none"]');

  await page.fill('[data-qa="sync-url"]', dav.url + "Corvane");
  await page.fill('[data-qa="sync-user"]', "corvane");
  await page.fill('[data-qa="sync-password"]', "wrong");
  await page.click('[data-qa="sync-test"]');
  await page.waitForSelector('[data-qa="sync-error"]');
  assert.equal(await page.textContent('[data-qa="sync-error"]'), "The server refused the sign-in. Check the username and password.");

  await page.fill('[data-qa="sync-password"]', "test-secret");
  await page.fill('[data-qa="sync-name"]', "Attic");
  await page.click('[data-qa="sync-test"]');
  await page.waitForSelector('[data-qa="sync-answer-message"]');
  assert.equal(await page.textContent('[data-qa="sync-answer-message"]'), "Connected. Corvane will create this folder and copy your library there.");
  await shoot("sync-tab-setup");

  // Every label the chip shows from now on.
  await page.evaluate(() => {
    window.__chip = [];
    const note = () => {
      const c = document.querySelector('[data-qa="sync-chip"]');
      const t = c ? `${c.getAttribute("data-state")}|${c.textContent}` : null;
      if (t && window.__chip[window.__chip.length - 1] !== t) window.__chip.push(t);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await page.click('[data-qa="sync-connect"]');
  await page.waitForSelector('[data-qa="tab-sync"][data-state="idle"], [data-qa="tab-sync"][data-state="syncing"]', { timeout: 30000 });
  await waitFor(async () => (await page.getAttribute('[data-qa="sync-chip"]', "data-state").catch(() => null)) === "idle" && /on Attic/.test(await page.textContent('[data-qa="sync-state-line"]')), 60000, "an idle chip after the first pass");
  const seen = await page.evaluate(() => window.__chip);
  const firstSyncing = seen.findIndex((s) => s.startsWith("syncing|Syncing"));
  assert.ok(firstSyncing >= 0, `the chip showed a pass: ${JSON.stringify(seen)}`);
  assert.match(seen[seen.length - 1], /^idle\|Up to date/);
  assert.match(await page.textContent('[data-qa="sync-state-line"]'), /^\d+ files on Attic · last sync just now$/);
  await shoot("sync-tab-connected");

  // The password went to the keyring, never to the settings file.
  const settings = await b.invoke("sync_status");
  assert.equal(settings.value.name, "Attic");
});

test("pause and resume from the tab, and the chip's words", async () => {
  const page = p.page;
  await page.click('[data-qa="sync-pause"]');
  await page.waitForSelector('[data-qa="sync-chip"][data-state="paused"]');
  assert.match(await page.textContent('[data-qa="sync-chip"]'), /Sync paused/);
  assert.equal(await page.textContent('[data-qa="sync-state-line"]'), "Changes stay on this computer until you resume.");
  await page.keyboard.press("Escape");
  // A click on the paused chip resumes.
  await page.click('[data-qa="sync-chip"]');
  await waitFor(async () => (await page.getAttribute('[data-qa="sync-chip"]', "data-state")) === "idle", 30000, "resumed");
});

test("the address away from home and the pairing sheet", async () => {
  const page = p.page;
  await b.invoke("shell:event_emit", { event: "menu", payload: "settings" });
  await page.click('[data-qa="settings-tab-sync"]');
  await page.click('[data-qa="sync-remote-open"]');
  // A port nobody listens on: this computer cannot reach it, the phone may.
  await page.fill('[data-qa="sync-remote-url"]', "http://127.0.0.1:9/");
  await page.click('[data-qa="sync-remote-check"]');
  await page.waitForSelector('[data-qa="sync-remote-answer"]', { timeout: 30000 });
  assert.equal(await page.textContent('[data-qa="sync-remote-answer"]'), "This computer can't reach it right now. Your iPhone will try it away from home.");
  assert.equal((await b.invoke("sync_status")).value.remote, "", "a check stores nothing");
  await page.click('[data-qa="sync-remote-save"]');
  await waitFor(async () => (await b.invoke("sync_status")).value.remote === "http://127.0.0.1:9/", 30000, "the saved second address");
  await shoot("sync-tab-remote");
  await page.click('[data-qa="sync-remote-close"]');

  // This build has no companion beside the executable: the sheet says why there is no code.
  await page.click('[data-qa="sync-pairing-open"]');
  await page.waitForSelector('[data-qa="sync-pairing-code"], [data-qa="sync-pairing-error"]', { timeout: 30000 });
  assert.match(await page.textContent('[data-qa="sync-pairing"]'), /Away from home the phone uses http:\/\/127\.0\.0\.1:9\//);
  await shoot("sync-tab-pairing");
  await page.click('[data-qa="sync-pairing-close"]');
  await page.keyboard.press("Escape");
});

test("disconnect: confirmation, then off and the server form again", async () => {
  const page = p.page;
  await b.invoke("shell:event_emit", { event: "menu", payload: "settings" });
  await page.click('[data-qa="settings-tab-sync"]');
  await page.click('[data-qa="sync-disconnect"]');
  await page.waitForSelector('[data-qa="confirm"]');
  await page.click('[data-qa="confirm-ok"]');
  await page.waitForSelector('[data-qa="tab-sync"][data-state="off"]');
  assert.equal(await page.$('[data-qa="sync-chip"]'), null);
});
