// The welcome flow against the real back end: a first run on a fixture home
// (profile, sources, "Add 2 to my library", create_vault, the relaunch, the one
// import of the stored sources), a first run whose library cannot be created,
// and the demo library filled into an open vault from a loopback pack service,
// failing once, then taken out again from the Vaults dialog, and then made a
// vault of its own from there.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, writeFileSync, readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { closeBrowser, openPage, repo, startBridge, waitFor } from "./harness.mjs";
import { catalogOf, png } from "./fixture.mjs";

const exe = process.env.CORVANE_EXE;
if (!exe) throw new Error("CORVANE_EXE is not set");
const artifacts = process.env.CORVANE_ARTIFACTS || path.join(repo, "build", "artifacts");
mkdirSync(artifacts, { recursive: true });

const cleanup = [];
after(async () => {
  for (const f of cleanup.reverse()) await f().catch(() => {});
  await closeBrowser();
});

const shot = (p, name) => p.page.screenshot({ path: path.join(artifacts, `welcome-${name}.png`) });
const invoked = (p, cmd) => p.invokes.filter((c) => c.cmd === cmd);

async function relaunched(b, pid) {
  await waitFor(async () => {
    const info = await b.test("info").catch(() => null);
    return info && info.pid !== pid;
  }, 30000, "relaunch");
}

function fixtureHome(home) {
  mkdirSync(path.join(home, "Desktop"), { recursive: true });
  writeFileSync(path.join(home, "Desktop", "Screenshot one.png"), png(64, 40, [194, 82, 72]));
  writeFileSync(path.join(home, "Desktop", "sketch.png"), png(48, 48, [86, 119, 168]));
  writeFileSync(path.join(home, "Desktop", "notes.txt"), "not a picture");
}

test("first run: profile, sources, create_vault, relaunch, then one import of the stored sources", async () => {
  const b = await startBridge(exe, { prepare: (tmp, home) => fixtureHome(home) });
  cleanup.push(() => b.stop());
  // The scan looks in the bridge's own home.
  const p = await openPage(b, "");
  cleanup.push(() => p.close());
  await p.page.waitForSelector('[data-qa="welcome"][data-step="arrival"]', { timeout: 15000 });
  await shot(p, "1-arrival");
  await p.page.click('[data-qa="welcome-profile"][data-id="moodboards"]');
  assert.equal(await p.page.evaluate(() => localStorage.getItem("onboarding:profile")), '["moodboards"]');
  await p.page.click('[data-qa="welcome-look"]');
  await p.page.waitForSelector('[data-qa="welcome-source"][data-id="desktop"]', { timeout: 15000 });
  await p.page.waitForSelector('[data-qa="welcome-source"] img');
  await shot(p, "2-sources");
  assert.equal((await p.page.textContent('[data-qa="welcome-add"]')).trim(), "Add 2 to my library");
  const desktop = path.join(b.home, "Desktop");

  const pid = (await b.test("info")).pid;
  await p.page.click('[data-qa="welcome-add"]');
  await waitFor(() => invoked(p, "create_vault").length === 1, 5000, "create_vault");
  assert.equal(await p.page.evaluate(() => localStorage.getItem("onboarding:resume")), "import");
  assert.deepEqual(JSON.parse(await p.page.evaluate(() => localStorage.getItem("onboarding:sources"))), [["desktop", desktop]]);
  await relaunched(b, pid);

  await p.page.reload();
  await p.page.waitForSelector('[data-qa="main-window"][data-state="ready"]', { timeout: 15000 });
  await waitFor(() => invoked(p, "onboarding_import").length === 1, 10000, "onboarding_import");
  assert.deepEqual(invoked(p, "onboarding_import")[0].args, { sources: [["desktop", desktop]] });
  await waitFor(() => p.page.$$('[data-qa="cell"]').then((c) => c.length === 2), 20000, "two items in the grid");
  assert.equal(await p.page.evaluate(() => localStorage.getItem("onboarding:sources")), null);
  assert.equal(await p.page.$('[data-qa="welcome"]'), null);
  await shot(p, "3-library");
  // Another reload imports nothing more.
  await p.page.reload();
  await p.page.waitForSelector('[data-qa="cell"]', { timeout: 15000 });
  assert.equal(invoked(p, "onboarding_import").length, 1);
});

test("first run: a library that cannot be created says so under Library location", async () => {
  const b = await startBridge(exe, {
    prepare: (tmp, home) => {
      fixtureHome(home);
      mkdirSync(path.join(tmp, "taken", "Corvane"), { recursive: true });
      writeFileSync(path.join(tmp, "taken", "Corvane", "mine.txt"), "mine");
    },
  });
  cleanup.push(() => b.stop());
  const p = await openPage(b, "");
  cleanup.push(() => p.close());
  await p.page.waitForSelector('[data-qa="welcome"][data-step="arrival"]', { timeout: 15000 });
  await p.page.click('[data-qa="welcome-look"]');
  await p.page.waitForSelector('[data-qa="welcome-location"]');
  await b.test("open", { paths: [path.join(b.tmp, "taken")] });
  await p.page.click('[data-qa="welcome-location"] button');
  await waitFor(async () => (await p.page.textContent('[data-qa="welcome-location"] code')).includes("taken"), 5000, "new location");
  await p.page.click('[data-qa="welcome-start-empty"]');
  const told = await waitFor(async () => (await b.test("calls")).find((c) => c.call === "message" && c.title === "Library location"), 5000, "Library location");
  assert.equal(told.message, "A non-empty folder with this name already exists there.");
  assert.equal(await p.page.evaluate(() => localStorage.getItem("onboarding:resume")), null);
  await shot(p, "4-location-error");
});

// A pack made from a vault of the bridge's own making, served from loopback.
async function demoService(exe) {
  const maker = await startBridge(exe, {
    vault: true,
    prepare: (tmp) => {
      mkdirSync(path.join(tmp, "src"));
      for (let i = 0; i < 4; i++) writeFileSync(path.join(tmp, "src", `demo-${i}.png`), png(80 + i * 8, 60, [40 * i, 120, 200 - 30 * i]));
    },
  });
  const paths = [0, 1, 2, 3].map((i) => path.join(maker.tmp, "src", `demo-${i}.png`));
  const r = await maker.invoke("import_paths", { paths, folderId: null });
  assert.equal(r.ok, true, JSON.stringify(r));
  await maker.invoke("add_tag_many", { assetIds: [1, 2], name: "demo-tag" });
  const pack = path.join(maker.tmp, "pack");
  mkdirSync(pack);
  for (const d of ["originals", "thumbs"]) cpSync(path.join(maker.vault, d), path.join(pack, d), { recursive: true });
  execFileSync("sqlite3", [catalogOf(maker.tmp), `VACUUM INTO '${path.join(pack, "catalog.db")}'`]);
  writeFileSync(path.join(pack, "vault.json"), JSON.stringify({ demo: true, name: "Demo" }));
  const tarball = path.join(maker.tmp, "demo-pack.tar.gz");
  execFileSync("tar", ["-czf", tarball, "-C", pack, "."]);
  const body = readFileSync(tarball);
  await maker.stop();
  const hits = [];
  const server = http.createServer((req, res) => {
    hits.push(req.url);
    if (!req.url.startsWith("/demo/demo-pack.tar.gz?t=")) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": "application/gzip", "content-length": body.length }).end(body);
  });
  await new Promise((r2) => server.listen(0, "127.0.0.1", r2));
  return { origin: `http://127.0.0.1:${server.address().port}`, hits, close: () => new Promise((r2) => server.close(r2)) };
}

test("the demo choice fills the open vault; a failing fill returns to sources; removal asks, then the banner goes", async () => {
  const service = await demoService(exe);
  cleanup.push(() => service.close());
  const b = await startBridge(exe, { vault: true, prepare: (tmp, home) => fixtureHome(home) });
  cleanup.push(() => b.stop());
  const p = await openPage(b, "");
  cleanup.push(() => p.close());
  await p.page.waitForSelector('[data-qa="main-window"][data-state="ready"]', { timeout: 15000 });
  const openWelcome = async () => {
    await b.invoke("shell:event_emit", { event: "menu", payload: "welcome" });
    await p.page.waitForSelector('[data-qa="welcome"][data-step="arrival"]');
    await p.page.click('[data-qa="welcome-look"]');
    await p.page.waitForSelector('[data-qa="welcome-source"]', { timeout: 15000 });
  };

  // Nothing answers at first: the fill fails and the sources come back.
  await b.test("demo-service", { origin: "http://127.0.0.1:1" });
  await openWelcome();
  await p.page.click('[data-qa="welcome-demo"]');
  const told = await waitFor(async () => (await b.test("calls")).find((c) => c.call === "message" && c.title === "Welcome"), 15000, "fill error");
  assert.equal(told.message, "Could not reach the demo library. Check your connection and try again.");
  await p.page.waitForSelector('[data-qa="welcome"][data-step="sources"]');
  await shot(p, "5-demo-failed");

  await b.test("demo-service", { origin: service.origin });
  await p.page.click('[data-qa="welcome-demo"]');
  await p.page.waitForSelector('[data-qa="welcome"]', { state: "detached", timeout: 20000 });
  await waitFor(() => p.page.$$('[data-qa="cell"]').then((c) => c.length === 4), 20000, "four demo items");
  await p.page.waitForSelector('[data-qa="demo-banner"]', { timeout: 10000 });
  assert.equal(invoked(p, "demo_fill_current_vault").length, 2);
  assert.equal(service.hits.length, 1);
  await shot(p, "6-demo-filled");

  await b.invoke("shell:event_emit", { event: "menu", payload: "vaults" });
  await p.page.click('[data-qa="demo-remove"]');
  await p.page.waitForSelector('[data-qa="confirm"]');
  await shot(p, "7-demo-remove-confirm");
  await p.page.click('[data-qa="confirm-ok"]');
  await waitFor(() => invoked(p, "demo_remove").length === 1, 5000, "demo_remove");
  await p.page.waitForSelector('[data-qa="demo-banner"]', { state: "detached", timeout: 10000 });
  await p.page.keyboard.press("Escape");
  await waitFor(() => p.page.$$('[data-qa="cell"]').then((c) => c.length === 0), 20000, "the demo items gone");
  await shot(p, "8-demo-removed");

  // "Demo library": the pack becomes a vault of its own, and the application starts again on it.
  const pid = (await b.test("info")).pid;
  await b.invoke("shell:event_emit", { event: "menu", payload: "vaults" });
  await p.page.click('[data-qa="demo-vault"]');
  await waitFor(() => invoked(p, "demo_add_vault").length === 1, 5000, "demo_add_vault");
  await relaunched(b, pid);
  assert.equal((await b.invoke("library_root")).value, path.join(b.home, "Pictures", "Corvane Demo"));
  assert.equal(service.hits.length, 2);
  await p.page.reload();
  await p.page.waitForSelector('[data-qa="demo-banner"]', { timeout: 15000 });
  await waitFor(() => p.page.$$('[data-qa="cell"]').then((c) => c.length === 4), 20000, "the demo vault's items");
  // The pack's own thumbnails show.
  await waitFor(() => p.page.$$eval('[data-qa="cell"] img', (imgs) => imgs.length === 4 && imgs.every((i) => i.complete && i.naturalWidth > 0)), 20000, "thumbnails");
  await shot(p, "9-demo-vault");
});
