// Fonts against the real back end (test bridge): imported font items with their
// specimen thumbnails, and the font viewer in Chromium (the file as a web font,
// its facts, install and remove, the warning about a second version). Fonts come
// from Debian's packages and from fontTools' FontBuilder at test time.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { closeBrowser, openPage, repo, startBridge } from "./harness.mjs";
import { catalogOf } from "./fixture.mjs";

const exe = process.env.CORVANE_EXE;
if (!exe) throw new Error("CORVANE_EXE is not set");
const artifacts = process.env.CORVANE_ARTIFACTS || path.join(repo, "build", "artifacts");
mkdirSync(artifacts, { recursive: true });

const DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const WQY = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

let b;
const ids = {};
const open = [];

// One file through the drop transfer, which answers the item and `created`.
async function drop(file, name = path.basename(file)) {
  const token = `t${Math.random().toString(36).slice(2)}`;
  assert.equal((await b.invoke("drop_begin", { token, name })).ok, true);
  const data = readFileSync(file).toString("base64");
  assert.equal((await b.invoke("drop_append", { token, data })).ok, true);
  const r = await b.invoke("drop_commit", { token, name, folderId: null });
  assert.equal(r.ok, true, `${name}: ${JSON.stringify(r)}`);
  return r.value;
}

const header = (file, field) => execFileSync("vipsheader", ["-f", field, file]).toString().trim();

before(async () => {
  b = await startBridge(exe, { vault: true });
  const built = path.join(b.tmp, "fonts");
  execFileSync("/usr/bin/python3", [path.join(repo, "tests/media/make_fonts.py"), built]);
  const copy = path.join(b.tmp, "DejaVuSans-copy.ttf");
  writeFileSync(copy, Buffer.concat([readFileSync(DEJAVU), Buffer.alloc(4)]));
  const files = { dejavu: DEJAVU, copy, wqy: WQY, amp: path.join(built, "amp.ttf"), symbol: path.join(built, "symbol.ttf") };
  for (const [role, file] of Object.entries(files)) {
    const got = await drop(file);
    assert.equal(got.created, true, role);
    ids[role] = got.id;
  }
});

after(async () => {
  for (const c of open.reverse()) await c().catch(() => {});
  await closeBrowser();
  await b?.stop();
});

test("font items: specimen thumbnails, known content and the trash", async () => {
  for (const role of ["dejavu", "wqy", "amp", "symbol"]) {
    const a = (await b.invoke("get_asset", { assetId: ids[role] })).value;
    assert.equal(a.kind, "font", role);
    assert.equal([a.width, a.height].join("x"), "1200x900", role);
    const palette = execFileSync("sqlite3", [catalogOf(b.tmp), `SELECT palette FROM assets WHERE id = ${ids[role]}`]).toString().trim();
    assert.ok(JSON.parse(palette).length > 0, `${role} palette: ${palette}`);
    const grid = path.join(b.vault, "thumbs", `${a.hash}_grid.jpg`);
    assert.equal(`${header(grid, "width")}x${header(grid, "height")}`, "1000x750", role);
    if (role !== "dejavu") copyFileSync(grid, path.join(artifacts, `font-grid-${role}.jpg`));
  }
  const again = await drop(DEJAVU);
  assert.deepEqual(again, { id: ids.dejavu, created: false });
  assert.equal((await b.invoke("delete_asset", { id: ids.dejavu })).ok, true);
  assert.deepEqual(await drop(DEJAVU), { id: ids.dejavu, created: true });
});

test("font viewer: web font, facts, install and a second version", async () => {
  const p = await openPage(b);
  open.push(() => p.close());
  const pg = p.page;
  const cell = `[data-qa="cell"][data-id="${ids.dejavu}"]`;
  await pg.waitForSelector(cell);
  await pg.dblclick(cell);
  await pg.waitForSelector(`[data-qa="font-viewer"][data-font-state="ready"]`);
  assert.equal(await pg.evaluate((id) => document.fonts.check(`16px "corvane-font-${id}"`), ids.dejavu), true);
  const facts = await pg.textContent('[data-qa="font-facts"]');
  for (const want of ["DejaVu Sans", "Book", "6,253", "DejaVu fonts team", "DejaVuSans", "Latin, Latin extended"]) assert.ok(facts.includes(want), `${want} in ${facts}`);

  await pg.click('[data-qa="font-install"]');
  await pg.waitForSelector('[data-qa="font-in-use"]');
  const fontsDir = path.join(b.tmp, "home", ".local", "share", "fonts");
  assert.deepEqual(readdirSync(fontsDir), ["DejaVuSans.ttf"]);
  for (const theme of ["light", "dark"]) {
    await pg.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await pg.waitForTimeout(150);
    await pg.locator('[data-qa="item-viewer"]').screenshot({ path: path.join(artifacts, `font-viewer-${theme}.png`) });
  }
  await pg.evaluate(() => (document.documentElement.dataset.theme = "light"));

  // The other file of the same face: installing it warns.
  await pg.keyboard.press("Escape");
  await pg.waitForSelector('[data-qa="item-viewer"]', { state: "detached" });
  await pg.dblclick(`[data-qa="cell"][data-id="${ids.copy}"]`);
  await pg.waitForSelector(`[data-qa="font-viewer"][data-font-state="ready"]`);
  await pg.click('[data-qa="font-install"]');
  const warning = await (await pg.waitForSelector('[data-qa="font-warning"]')).textContent();
  assert.equal(warning, "DejaVu Sans Book is already active from another file. Two copies of the same family can make apps pick either one. Consider deactivating the other.");
  await pg.waitForSelector('[data-qa="font-in-use"]');
  await pg.locator('[data-qa="item-viewer"]').screenshot({ path: path.join(artifacts, "font-viewer-warning.png") });
  assert.equal(readdirSync(fontsDir).length, 2);

  // Removing takes away every copy of this item's content, and only those.
  await pg.click('[data-qa="font-remove"]');
  await pg.waitForSelector('[data-qa="font-install"]');
  assert.deepEqual(readdirSync(fontsDir), ["DejaVuSans.ttf"]);
  assert.ok(existsSync(path.join(fontsDir, "DejaVuSans.ttf")));
});
