// The main window's details panel, selection panel and context menus against the
// real back end (test bridge), in Chromium.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { closeBrowser, openPage, repo, startBridge, waitFor } from "./harness.mjs";
import { catalogOf, fillVault, FIXED_NOW } from "./fixture.mjs";

const exe = process.env.CORVANE_EXE;
if (!exe) throw new Error("CORVANE_EXE is not set");
const artifacts = process.env.CORVANE_ARTIFACTS || path.join(repo, "build", "artifacts");
mkdirSync(artifacts, { recursive: true });

const open = [];
after(async () => {
  for (const c of open.reverse()) await c().catch(() => {});
  await closeBrowser();
});

const menu = (b, id) => b.invoke("shell:event_emit", { event: "menu", payload: id });

async function shoot(pg, selector, name) {
  for (const theme of ["light", "dark"]) {
    await pg.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await pg.locator(selector).screenshot({ path: path.join(artifacts, `${name}-${theme}.png`) });
  }
  await pg.evaluate(() => (document.documentElement.dataset.theme = "light"));
}

// Scrolls the virtual grid until the cell of `id` is built, then answers it.
async function cell(pg, id) {
  const sel = `[data-qa="cell"][data-id="${id}"]`;
  await pg.$eval('[data-qa="grid-scroll"]', (el) => (el.scrollTop = 0));
  for (let i = 0; i < 60; i++) {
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

const labels = (p) => p.invokes.filter((c) => c.cmd === "set_undo_labels").map((c) => c.args);

test("details panel: heat map, text edits with undo, one undo entry for 50 tagged items, menus, reload on library-changed", async () => {
  const b = await startBridge(exe, { vault: true });
  open.push(() => b.stop());
  // 50 rows of which 2 are in the trash: 48 items in All (links and articles among
  // them), added in the last day before the test clock; one more from June.
  fillVault(b, { items: 50 });
  const june = Math.floor(new Date(2026, 5, 20, 12).getTime() / 1000);
  const addRow = (id, created) =>
    execFileSync("sqlite3", [catalogOf(b.tmp)], {
      input: `INSERT INTO assets (id, hash, path, name, format, width, height, ratio, thumb_status, created_at) VALUES (${id}, 'ffffffffffff0${id}', 'originals/ff/ffffffffffff0${id}.png', 'extra-${id}.png', 'png', 10, 10, 1, 'done', ${created});`,
    });
  addRow(901, june);
  const p = await openPage(b, "");
  open.push(() => p.close());
  const pg = p.page;

  // Statistics with the heat map on the test clock (Saturday 12 September 2026).
  await pg.waitForSelector('[data-qa="stats-panel"]:not([data-state])');
  assert.equal(await pg.textContent('[data-qa="stats-total"]'), "49");
  const cols = await pg.$$eval('[data-qa="heat-col"]', (cs) => cs.map((c) => Array.from(c.children).map((d) => [d.dataset.day, d.classList.contains("blank")])));
  assert.equal(cols.length, 15);
  assert.deepEqual(cols[14].map(([d]) => d), ["2026-09-07", "2026-09-08", "2026-09-09", "2026-09-10", "2026-09-11", "2026-09-12", "2026-09-13"]);
  assert.equal(cols[14][6][1], true, "the day after today stays blank");
  assert.ok(cols[14].slice(0, 6).every(([, blank]) => !blank), "this week up to today is shown");
  assert.ok(cols[0].every(([, blank]) => blank), "days before the oldest item stay blank");
  assert.deepEqual(cols.flat().find(([d]) => d === "2026-06-20"), ["2026-06-20", false]);
  await shoot(pg, '[data-qa="stats-panel"]', "details-statistics");

  // A "library-changed" event reloads the statistics.
  addRow(900, FIXED_NOW - 60);
  await b.invoke("shell:event_emit", { event: "library-changed", payload: null });
  await waitFor(async () => (await pg.textContent('[data-qa="stats-total"]')) === "50", 5000, "statistics after library-changed");

  // The inspector: title and description saved on leaving the field, undone from the menu.
  await (await cell(pg, 20)).click();
  await pg.waitForSelector('[data-qa="inspector"][data-item="20"]');
  const before = (await b.invoke("asset_meta", { assetId: 20 })).value;
  await pg.fill('[data-qa="inspector-title"]', "Harbour at dawn");
  await pg.press('[data-qa="inspector-title"]', "Enter");
  await pg.fill('[data-qa="inspector-description"]', "Fog over the cranes.");
  await pg.click('[data-qa="inspector-properties"]');
  await waitFor(async () => (await b.invoke("asset_meta", { assetId: 20 })).value.description === "Fog over the cranes.", 5000, "description saved");
  const edited = (await b.invoke("asset_meta", { assetId: 20 })).value;
  assert.equal(edited.title, "Harbour at dawn");
  await shoot(pg, '[data-qa="inspector"]', "details-inspector");
  await menu(b, "undo");
  await menu(b, "undo");
  await waitFor(async () => (await b.invoke("asset_meta", { assetId: 20 })).value.title === before.title, 5000, "title restored");
  assert.equal((await b.invoke("asset_meta", { assetId: 20 })).value.description, before.description);
  await waitFor(async () => (await pg.inputValue('[data-qa="inspector-title"]')) === (before.title ?? ""), 5000, "field shows the restored title");

  // 50 selected items tagged at once: one entry in the history.
  await pg.keyboard.press("Escape");
  await pg.keyboard.press("Control+a");
  await pg.waitForSelector('[data-qa="selection-panel"]');
  const input = pg.locator('[data-qa="selection-tag-input"]');
  assert.equal(await input.getAttribute("placeholder"), "Add a tag to 50 items…");
  await input.fill("harbour");
  await input.press("Enter");
  await waitFor(() => labels(p).at(-1)?.undo === "Add Tag", 5000, "Add Tag recorded");
  const bulk = p.invokes.filter((c) => c.cmd === "add_tag_many");
  assert.equal(bulk.length, 1);
  assert.equal(bulk[0].args.assetIds.length, 50);
  assert.deepEqual(labels(p).at(-1), { undo: "Add Tag", redo: null });
  await waitFor(async () => (await pg.textContent('[data-qa="selection-tags"]')).includes("harbour"), 5000, "shared tag shown");
  await shoot(pg, '[data-qa="selection-panel"]', "details-selection");
  await pg.click('[data-qa="selection-panel"] .stats-head');
  await menu(b, "undo");
  await waitFor(() => labels(p).at(-1)?.redo === "Add Tag", 5000, "Add Tag undone");
  assert.equal(labels(p).at(-1).undo, null, "nothing older than the bulk tag was left to undo");
  const removed = p.invokes.filter((c) => c.cmd === "remove_tag_many");
  assert.equal(removed.length, 1);
  assert.equal(removed[0].args.assetIds.length, 50);
  const tagged = (await b.invoke("tags_for_assets", { assetIds: bulk[0].args.assetIds })).value;
  assert.ok(!tagged.some((t) => t.name === "harbour"));

  // The context menu variants: a file, a link and an article in All, a trashed item in the Trash.
  await pg.keyboard.press("Escape");
  const variant = async (id, want) => {
    await (await cell(pg, id)).click({ button: "right" });
    const m = pg.locator('[data-qa="context-menu"]');
    await m.waitFor();
    assert.equal(await m.getAttribute("data-variant"), want);
    const items = await m.locator("[role=menuitem]").allTextContents();
    await pg.keyboard.press("Escape");
    await m.waitFor({ state: "detached" });
    return items;
  };
  assert.ok((await variant(1, "file")).some((t) => t.startsWith("Open in New Window")));
  assert.ok((await variant(3, "link")).some((t) => t.startsWith("Check Link")));
  assert.ok((await variant(17, "article")).some((t) => t.startsWith("Keep as Link")));
  await pg.click('[data-qa="view-trash"]');
  assert.deepEqual(await variant(11, "trash"), ["Restore", "Show in File Manager", "Delete permanently"]);
});
