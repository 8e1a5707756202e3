// The constellation against the real back end (test bridge) on a generated vault
// of 2,000 items whose visual vectors are planted in the catalog, with the tiny
// generated model for the style words: the command's refusals, limits, seeds,
// collection names and key order; then the view in Chromium, opened from the
// context menu, with its modes, refinements, saved collection and PNG sheet.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, existsSync, linkSync, mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { closeBrowser, openPage, repo, startBridge, waitFor } from "./harness.mjs";
import { catalogOf, fillVault } from "./fixture.mjs";

const exe = process.env.CORVANE_EXE;
if (!exe) throw new Error("CORVANE_EXE is not set");
const artifacts = process.env.CORVANE_ARTIFACTS || path.join(repo, "build", "artifacts");
mkdirSync(artifacts, { recursive: true });
const ITEMS = 2000;

const open = [];
after(async () => {
  for (const c of open.reverse()) await c().catch(() => {});
  await closeBrowser();
});

// The tiny model the encoder's tests generate, made here when they have not run.
function installTinyModel(cfg) {
  const made = path.join(path.dirname(exe), "clip-models", "tiny");
  if (!existsSync(path.join(made, "models", "clip-tokenizer.json")))
    execFileSync("/usr/bin/python3", [path.join(repo, "tests", "ref", "make_clip.py"), "tiny", made], {
      env: { ...process.env, OPENBLAS_NUM_THREADS: "1" },
    });
  cpSync(path.join(made, "models"), path.join(cfg, "models"), { recursive: true });
}

// Unit vectors of 512 floats around 12 centres (a seeded generator, so every run
// plants the same library), one per picture of the vault (the fixture's links and
// articles are the ids 3 and 17 modulo 30), trashed ones included.
function plantVectors(b, all) {
  const ids = all.filter((id) => id % 30 !== 3 && id % 30 !== 17);
  let s = 12345;
  const rand = () => ((s = (s * 1103515245 + 12345) % 2147483648) / 2147483648) * 2 - 1;
  const centres = Array.from({ length: 12 }, () => Array.from({ length: 512 }, rand));
  const sql = ["BEGIN;"];
  for (const id of ids) {
    const v = centres[id % 12].map((x) => x + 0.9 * rand());
    const n = Math.hypot(...v);
    const buf = Buffer.alloc(2048);
    v.forEach((x, i) => buf.writeFloatLE(x / n, i * 4));
    sql.push(`INSERT INTO clip_vectors (asset_id, vector, model, updated_at) VALUES (${id}, X'${buf.toString("hex")}', 'clip-vit-b32', 0);`);
  }
  sql.push("COMMIT;");
  execFileSync("sqlite3", [catalogOf(b.tmp)], { input: sql.join("\n"), maxBuffer: 1 << 30 });
}

// Previews for the sheet, as the vault keeps them: JPEG files, one per base
// colour of the fixture (item i has colour i % 8), hard-linked per item.
function makePreviews(b) {
  const thumbs = path.join(b.vault, "thumbs");
  const rows = execFileSync("sqlite3", [catalogOf(b.tmp), "SELECT id, hash FROM assets"]).toString().trim().split("\n");
  const made = new Map();
  for (const row of rows) {
    const [id, hash] = row.split("|");
    const grid = path.join(thumbs, `${hash}_grid.jpg`);
    if (!existsSync(grid)) continue;
    const colour = Number(id) % 8;
    if (!made.has(colour)) {
      const jpeg = path.join(b.tmp, `preview-${colour}.jpg`);
      execFileSync("vips", ["copy", grid, jpeg]);
      made.set(colour, jpeg);
    }
    linkSync(made.get(colour), path.join(thumbs, `${hash}_preview.jpg`));
  }
}

const run = (b, args) => b.invoke("constellation_run", args);

// Scrolls the virtual grid until the cell of `id` is built, then answers it.
async function cell(pg, id) {
  const sel = `[data-qa="cell"][data-id="${id}"]`;
  await pg.$eval('[data-qa="grid-scroll"]', (el) => (el.scrollTop = 0));
  for (let i = 0; i < 200; i++) {
    const found = await pg.$(sel);
    if (found) {
      await found.scrollIntoViewIfNeeded();
      return pg.locator(sel);
    }
    await pg.$eval('[data-qa="grid-scroll"]', (el) => (el.scrollTop += 300));
    await pg.waitForTimeout(30);
  }
  throw new Error(`cell ${id} never built`);
}

test("constellation_run through the bridge: refusals, limits, seeds, collection names, key order", async () => {
  const empty = await startBridge(exe, { vault: true });
  open.push(() => empty.stop());
  assert.deepEqual(await run(empty, { seeds: [1] }), {
    ok: false,
    error: "Constellation needs visual search: install the local model in Settings → Add-ons → Visual search.",
  });
  installTinyModel(empty.cfg);
  assert.deepEqual(await run(empty, { seeds: [1] }), { ok: false, error: "The library is not indexed for visual search yet." });

  const b = await startBridge(exe, { vault: true });
  open.push(() => b.stop());
  installTinyModel(b.cfg);
  const made = fillVault(b, { items: 300 });
  plantVectors(b, made.ids);

  for (const [keep, error] of [["Colors", "unknown keep: Colors"], ["", "unknown keep: "]])
    assert.deepEqual(await run(b, { seeds: [1], keep }), { ok: false, error });
  const unindexed = [900001, 900002, 900003, 900004, 900005];
  assert.deepEqual(await run(b, { seeds: unindexed }), { ok: false, error: "none of the seeds is indexed by visual search yet" });
  // A sixth seed never counts, even when it is indexed.
  assert.deepEqual(await run(b, { seeds: [...unindexed, 1] }), { ok: false, error: "none of the seeds is indexed by visual search yet" });

  const small = await run(b, { seeds: [1, 2], keep: null, limit: 3 });
  assert.ok(small.ok, small.error);
  assert.ok(small.value.items.length <= 6 && small.value.items.length > 0);
  const large = await run(b, { seeds: [1, 2], keep: "style", limit: 100 });
  assert.ok(large.ok, large.error);
  assert.ok(large.value.items.length <= 30);
  assert.deepEqual(large.value.surprise, []);

  const r = await run(b, { seeds: [1, 1, 2], exclude: null, dropWords: null });
  assert.ok(r.ok, r.error);
  const v = r.value;
  assert.deepEqual(Object.keys(v), ["seeds", "items", "surprise", "style", "palette", "collections"]);
  assert.deepEqual(v.seeds.map((a) => a.id), [1, 1, 2]);
  assert.deepEqual(Object.keys(v.items[0]), ["asset", "look", "near", "words", "palette_match", "collection"]);
  for (const s of v.palette) assert.deepEqual(Object.keys(s), ["hex", "role"]);
  for (const w of v.style) {
    assert.deepEqual(Object.keys(w), ["word", "weight"]);
    assert.equal(Math.round(w.weight * 100) / 100, w.weight);
  }

  // Names compare by bytes: "Zebra" before "apple" in `collection` and `collections`.
  const first = v.items[0].asset.id;
  for (const name of ["apple", "Zebra"]) {
    const folder = await b.invoke("create_folder", { name });
    await b.invoke("set_folder_membership", { assetId: first, folderId: folder.value, member: true });
  }
  const named = (await run(b, { seeds: [1, 1, 2] })).value;
  const star = named.items.find((s) => s.asset.id === first);
  assert.equal(star.collection, "Zebra");
  assert.ok(named.collections.indexOf("Zebra") < named.collections.indexOf("apple"));
});

test("the Constellation view on 2,000 items: context menu, modes, refinements, collection with undo, PNG sheet", async () => {
  const b = await startBridge(exe, { vault: true });
  open.push(() => b.stop());
  installTinyModel(b.cfg);
  const made = fillVault(b, { items: ITEMS });
  plantVectors(b, made.ids);
  makePreviews(b);
  const p = await openPage(b, "");
  open.push(() => p.close());
  const pg = p.page;
  await pg.setViewportSize({ width: 1400, height: 900 });
  await pg.waitForSelector('[data-qa="cell"][data-index="0"]', { timeout: 20000 });

  // A seed whose constellation has style words (the tiny model's words fit few
  // of the planted vectors).
  let seed = null;
  for (const id of made.ids.slice(0, 200)) {
    const r = await run(b, { seeds: [id] });
    if (r.ok && r.value.style.length > 0 && r.value.items.length >= 12) {
      seed = id;
      break;
    }
  }
  assert.ok(seed, "no seed with style words");
  const runs = () => p.invokes.filter((c) => c.cmd === "constellation_run").map((c) => c.args);
  await (await cell(pg, seed)).click({ button: "right" });
  await pg.click('[data-qa="context-menu"] [data-id="constellation"]');
  await pg.waitForSelector('[data-qa="constellation"][data-state="ready"]', { timeout: 30000 });
  assert.equal(runs()[0].keep, "close");
  assert.equal(runs()[0].limit, 16);
  await pg.waitForFunction(() => [...document.querySelectorAll(".constellation-star img")].every((i) => i.complete && i.naturalWidth > 0));
  const stars = await pg.$$eval('[data-qa="star-map"] [data-kind="star"]', (els) => els.map((e) => Number(e.dataset.id)));
  assert.ok(stars.length > 0 && stars.length <= 16);
  await pg.screenshot({ path: path.join(artifacts, "constellation-map.png") });

  // Modes.
  for (const keep of ["colors", "light", "style", "close"]) {
    await pg.click(`.constellation-modes [data-keep="${keep}"]`);
    await waitFor(() => runs().at(-1).keep === keep, 10000, `mode ${keep}`);
    await pg.waitForSelector('[data-qa="constellation"][data-state="ready"]');
  }

  // "Not this" drops the star and asks again without it.
  const rejected = stars[0];
  await pg.hover(`[data-qa="star-map"] [data-id="${rejected}"]`);
  await pg.click(`[data-qa="star-map"] [data-id="${rejected}"] .constellation-reject`);
  await waitFor(() => runs().at(-1).exclude.includes(rejected), 10000, "exclude");
  await pg.waitForSelector('[data-qa="constellation"][data-state="ready"]');
  assert.equal(await pg.$(`[data-qa="star-map"] [data-kind="star"][data-id="${rejected}"]`), null);

  // A style word left out, then brought back.
  const word = await pg.$eval(".constellation-word", (e) => e.firstChild.textContent.trim());
  await pg.click(".constellation-word");
  await waitFor(() => runs().at(-1).dropWords.includes(word), 10000, "dropWords");
  await pg.waitForSelector('[data-qa="constellation"][data-state="ready"]');
  assert.ok(!(await pg.$$eval(".constellation-word", (els) => els.map((e) => e.firstChild.textContent.trim()))).includes(word));
  await pg.click('.constellation-dropped button:text("Bring it back")');
  await waitFor(() => runs().at(-1).dropWords.length === 0, 10000, "word back");
  await pg.waitForSelector('[data-qa="constellation"][data-state="ready"]');

  // Save as collection, then undo it from the toast.
  const folders = async () => (await b.invoke("list_folders")).value.map((f) => f.name);
  const before = await folders();
  await pg.click('button:text("Save as collection")');
  const saved = await pg.waitForSelector('[data-qa="toast"]:has-text("Saved as")');
  const line = await saved.textContent();
  const name = line.match(/“(.+)”/)[1];
  await waitFor(async () => (await folders()).includes(name), 5000, "collection saved");
  await saved.$eval("button", (btn) => btn.click());
  await waitFor(async () => (await folders()).length === before.length, 5000, "collection undone");

  // The sheet: 2,400 pixels wide, written where the save dialog said.
  const out = path.join(b.tmp, "sheet out.png");
  await b.test("save", { path: out });
  await pg.click('button:text("Save PNG")');
  await pg.waitForSelector('[data-qa="toast"]:has-text("Sheet saved")', { timeout: 20000 });
  const png = readFileSync(out);
  assert.equal(png.readUInt32BE(16), 2400);
  assert.equal(png.readUInt32BE(20), 1500);
  await waitFor(() => p.invokes.some((c) => c.cmd === "reveal_in_finder" && c.args.path === out), 5000, "reveal");
  assert.ok((await b.test("calls")).some((c) => JSON.stringify(c).includes("sheet%20out.png")));
  cpSync(out, path.join(artifacts, "constellation-sheet.png"));

  // Escape returns to the library.
  await pg.keyboard.press("Escape");
  await pg.waitForSelector('[data-qa="constellation"]', { state: "detached" });
});
