// The Curator desk against the real back end and the scripted stand-in of the
// AI service (build/ai_fake_server on loopback): without a key it invites to add
// one; with one, a run fills the feed and an idea becomes a collection.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, writeFileSync, rmSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { closeBrowser, openPage, repo, startBridge, waitFor } from "./harness.mjs";
import { catalogOf, fillVault } from "./fixture.mjs";

const exe = process.env.CORVANE_EXE;
if (!exe) throw new Error("CORVANE_EXE is not set");
const artifacts = process.env.CORVANE_ARTIFACTS || path.join(repo, "build", "artifacts");
// The key then comes from ai.json alone, whatever keyring the machine runs.
delete process.env.DBUS_SESSION_BUS_ADDRESS;

let b;
let p;
let fake;
let fakeBase;

const freePort = () =>
  new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

before(async () => {
  const port = await freePort();
  fake = spawn(path.join(path.dirname(exe), "ai_fake_server"), [String(port)], { stdio: ["ignore", "pipe", "inherit"] });
  fakeBase = await new Promise((resolve) => fake.stdout.once("data", (d) => resolve(String(d).trim())));
  b = await startBridge(exe, { vault: true });
  fillVault(b, { items: 3 });
  p = await openPage(b, "");
  await p.page.waitForSelector('[data-qa="main-window"][data-state="ready"]', { timeout: 15000 });
  mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  await p?.close().catch(() => {});
  await b?.stop().catch(() => {});
  fake?.kill("SIGTERM");
  await closeBrowser();
});

const openDesk = async () => {
  await b.invoke("shell:event_emit", { event: "menu", payload: "curator" });
  await p.page.waitForSelector('[data-qa="curator-count"]', { timeout: 10000 });
};
const closeDesk = async () => {
  await p.page.click('[data-qa="curator-close"]');
  await p.page.waitForSelector('[data-qa="curator-desk"]', { state: "detached" });
};

test("without a key the desk invites to add one in Settings", async () => {
  rmSync(path.join(b.cfg, "ai.json"), { force: true });
  await openDesk();
  assert.equal(await p.page.textContent('[data-qa="curator-nokey"] p'), "The Curator needs your AI key to work.");
  assert.equal(await p.page.textContent('[data-qa="curator-count"]'), "0 of 3 items cataloged");
  await p.page.click('[data-qa="curator-add-key"]');
  await p.page.waitForSelector('[data-qa="curator-page"]', { timeout: 5000 });
  await p.page.locator('[data-qa="addon-page-curator"]').screenshot({ path: path.join(artifacts, "curator-page.png") });
  await p.page.keyboard.press("Escape");
});

test("with a key a run fills the feed and an idea becomes a collection", async () => {
  // A key an earlier version kept in the file still counts while the keyring has none.
  writeFileSync(path.join(b.cfg, "ai.json"), JSON.stringify({ api_key: "sk-e2e", auto: false, base_url: fakeBase, model: "m-1" }));
  await openDesk();
  const catalog = p.page.locator('[data-qa="curator-catalog"]');
  assert.equal(await catalog.textContent(), "Catalog 3 items");
  await catalog.click();
  await p.page.waitForSelector('[data-qa="curator-feed-item"]', { timeout: 15000 });
  await waitFor(async () => (await p.page.locator('[data-qa="curator-feed-item"]').count()) === 2, 10000, "two curated items");
  assert.match(await p.page.textContent('[data-qa="curator-feed"]'), /Quiet harbour at dusk/);
  // The bookmark stays to catalog: curation runs over pictures and videos.
  await waitFor(async () => (await p.page.textContent('[data-qa="curator-count"]')) === "2 of 3 items cataloged", 10000, "report reloaded");

  await p.page.click('[data-qa="curator-ideas"]');
  await p.page.waitForSelector('[data-qa="curator-idea"]', { timeout: 10000 });
  await p.page.locator('[data-qa="curator-desk"]').screenshot({ path: path.join(artifacts, "curator-desk.png") });
  await p.page.click('[data-qa="curator-idea-apply"]');
  await p.page.waitForSelector('[data-qa="curator-note"]');
  assert.equal(await p.page.textContent('[data-qa="curator-note"]'), "Collection “Moody” created with 2 items.");
  assert.equal(await p.page.locator('[data-qa="curator-idea"]').count(), 0);
  await closeDesk();
});

test("Index now embeds new items and a meaning search finds them first", async () => {
  const indexed = async () => Number(await p.page.textContent('[data-qa="curator-indexed"] b'));
  // The run above ends with an embedding build of its own: let it finish.
  await openDesk();
  await waitFor(async () => {
    await closeDesk();
    await openDesk();
    return (await indexed()) === 3;
  }, 15000, "the curated items indexed");
  await closeDesk();
  execFileSync("sqlite3", [catalogOf(b.tmp)], {
    input:
      "INSERT INTO assets (id, hash, path, name, width, height, ratio, thumb_status, title, description) VALUES " +
      "(40, 'e2e0000000000040', 'originals/40.jpg', 'chair.jpg', 10, 10, 1, 'done', 'Red chair', 'A red chair in a white studio.')," +
      "(41, 'e2e0000000000041', 'originals/41.jpg', 'lake.jpg', 10, 10, 1, 'done', 'Mountain lake', 'Still water under snowy peaks.');",
  });
  await openDesk();
  assert.equal(await indexed(), 3);
  await p.page.click('[data-qa="curator-indexed"] button');
  await waitFor(async () => (await indexed()) === 5, 15000, "two more items indexed");
  await p.page.locator('[data-qa="curator-desk"]').screenshot({ path: path.join(artifacts, "curator-indexed.png") });
  await closeDesk();

  await p.page.selectOption('[data-qa="search-mode"]', "meaning");
  await p.page.fill('[data-qa="search"]', "a red chair");
  await waitFor(
    async () => (await p.page.$$eval('[data-qa="cell"]', (els) => els.map((e) => Number(e.dataset.id))))[0] === 40,
    15000,
    "the chair first",
  );
  const order = await p.page.$$eval('[data-qa="cell"]', (els) => els.map((e) => Number(e.dataset.id)));
  assert.ok(order.indexOf(40) < order.indexOf(41) || order.indexOf(41) === -1, order.join(","));
  await p.page.screenshot({ path: path.join(artifacts, "meaning-search.png") });
});
