// The wall layout against the real back end (test bridge), in Chromium with
// WebGL 2 through SwiftShader: 200 items along the walkway, walking, picking,
// opening, the context menu, full view, and bounded textures over a whole loop.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { closeBrowser, openPage, repo, startBridge, waitFor } from "./harness.mjs";
import { fillVault } from "./fixture.mjs";

const exe = process.env.CORVANE_EXE;
if (!exe) throw new Error("CORVANE_EXE is not set");
const artifacts = process.env.CORVANE_ARTIFACTS || path.join(repo, "build", "artifacts");
mkdirSync(artifacts, { recursive: true });

let b;
let p;
let shown;
before(async () => {
  b = await startBridge(exe, { vault: true });
  // 207 rows of which 7 are in the trash: 200 items on the wall.
  const made = fillVault(b, { items: 207 });
  shown = made.items - made.trash;
  p = await openPage(b, "", { init: () => localStorage.setItem("viewMode", "wall") });
});

after(async () => {
  await p?.close().catch(() => {});
  await closeBrowser();
  await b?.stop();
});

const wall = '[data-qa="wall"]';
const attr = async (name) => p.page.getAttribute(wall, name);
const centre = async () => Number(await attr("data-centre"));
const inspected = async () => Number(await p.page.getAttribute('[data-qa="inspector"]', "data-item").catch(() => NaN));

async function shoot(name) {
  for (const theme of ["light", "dark"]) {
    await p.page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    // The scene takes its colours when its items are laid out: walk one step and back.
    await p.page.evaluate(() => window.__wall?.setItems(window.__wall.items, true));
    await p.page.waitForTimeout(400);
    await p.page.screenshot({ path: path.join(artifacts, `${name}-${theme}.png`) });
  }
  await p.page.evaluate(() => (document.documentElement.dataset.theme = "light"));
  await p.page.evaluate(() => window.__wall?.setItems(window.__wall.items, true));
}

test("the wall: hint, full view, centre is the selection, walking, picking, opening, menu", async () => {
  const pg = p.page;
  await pg.waitForSelector(`${wall}[data-items="${shown}"]`, { timeout: 20000 });
  assert.equal(shown, 200);
  await waitFor(async () => (await centre()) > 0 && (await inspected()) === (await centre()), 10000, "centre selected");
  assert.equal(await pg.textContent('[data-qa="wall-hint"]'), "Scroll or drag to walk, Enter to open, R for a random pick");
  await waitFor(async () => Number(await attr("data-textures")) > 0, 20000, "textures");
  await shoot("wall");

  // Full view hides the bars; Escape leaves it, F enters it again.
  assert.equal(await pg.textContent('[data-qa="wall-full"]'), "Full view (F)");
  await pg.click('[data-qa="wall-full"]');
  assert.equal(await pg.textContent('[data-qa="wall-full"]'), "Exit full view (Esc)");
  assert.equal(await pg.$('[data-qa="search"]'), null);
  await pg.keyboard.press("Escape");
  await pg.waitForSelector('[data-qa="search"]');
  assert.equal(await pg.textContent('[data-qa="wall-full"]'), "Full view (F)");
  await pg.keyboard.press("f");
  assert.equal(await pg.textContent('[data-qa="wall-full"]'), "Exit full view (Esc)");
  await pg.keyboard.press("Escape");

  // A wheel walk settles on a new item, which becomes the selection.
  const first = await centre();
  const box = await pg.locator('.wall-canvas').boundingBox();
  await pg.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 6; i++) await pg.mouse.wheel(0, 240);
  await waitFor(async () => (await centre()) !== first && (await inspected()) === (await centre()), 5000, "walk settled");
  const walked = await centre();

  // R picks another item.
  await pg.keyboard.press("r");
  await waitFor(async () => (await inspected()) !== walked, 3000, "random pick selected");
  await waitFor(async () => (await centre()) === (await inspected()), 5000, "random pick centred");

  // A drag walks too, then settles.
  const before = await centre();
  await pg.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await pg.mouse.down();
  await pg.mouse.move(box.x + box.width / 2 - 700, box.y + box.height / 2, { steps: 8 });
  await pg.mouse.up();
  await waitFor(async () => (await centre()) !== before && (await inspected()) === (await centre()), 5000, "drag settled");

  // Right click gives the context menu of the item under the pointer.
  await pg.mouse.click(box.x + box.width / 2, box.y + box.height * 0.45, { button: "right" });
  await pg.waitForSelector('[data-qa="context-menu"]');
  await pg.keyboard.press("Escape");
  await waitFor(async () => (await pg.$('[data-qa="context-menu"]')) === null, 3000, "menu closed");

  // Enter and a double click open the centred item (a link opens in the browser
  // instead, so walk to a picture first).
  const items = (await b.invoke("search_assets", { query: "", view: "all", limit: 300, offset: 0 })).value;
  const kindOf = (id) => items.find((a) => a.id === id)?.kind;
  for (let i = 0; i < 10 && kindOf(await centre()) !== "image"; i++) {
    await pg.mouse.wheel(0, 400);
    await waitFor(async () => (await inspected()) === (await centre()), 5000, "settled");
  }
  const pic = await centre();
  await pg.keyboard.press("Enter");
  await pg.waitForSelector(`[data-qa="item-viewer"][data-item="${pic}"]`);
  await pg.keyboard.press("Escape");
  await waitFor(async () => (await pg.$('[data-qa="item-viewer"]')) === null, 3000, "viewer closed");
  await pg.mouse.dblclick(box.x + box.width / 2, box.y + box.height * 0.45);
  await pg.waitForSelector(`[data-qa="item-viewer"][data-item="${pic}"]`);
  await pg.keyboard.press("Escape");
  await waitFor(async () => (await pg.$('[data-qa="item-viewer"]')) === null, 3000, "viewer closed");
});

test("walking past all 200 items keeps the live textures bounded", async () => {
  const pg = p.page;
  const box = await pg.locator('.wall-canvas').boundingBox();
  await pg.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const length = await pg.evaluate(() => window.__wall.walk.length);
  let most = 0;
  const seen = new Set();
  for (let walked = 0; walked < length + 2000; walked += 600) {
    await pg.mouse.wheel(0, 600);
    await pg.waitForTimeout(40);
    most = Math.max(most, Number(await attr("data-textures")));
    seen.add(await centre());
  }
  assert.ok(seen.size > 100, `walked past ${seen.size} items`);
  assert.ok(most > 0 && most <= 40, `at most ${most} textures alive`);
});
