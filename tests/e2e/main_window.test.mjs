// The main window's library views against the real back end with a generated
// 300-item vault: the grid query per view and filter, the virtual grid, the
// keyboard, edits with their toasts and undo, and screenshots of each layout.
// One bridge and one page serve every test; tests that change the library run last.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { closeBrowser, hasCommand, openPage, repo, startBridge, waitFor } from "./harness.mjs";
import { fillVault } from "./fixture.mjs";

const exe = process.env.CORVANE_EXE;
if (!exe) throw new Error("CORVANE_EXE is not set");
const artifacts = process.env.CORVANE_ARTIFACTS || path.join(repo, "build", "artifacts");

let b;
let p;
let made;

before(async () => {
  b = await startBridge(exe, { vault: true });
  made = fillVault(b, { items: 300 });
  p = await openPage(b, "");
  await p.page.waitForSelector('[data-qa="main-window"][data-state="ready"]', { timeout: 15000 });
  await p.page.waitForSelector('[data-qa="cell"]', { timeout: 15000 });
});

after(async () => {
  await p?.close().catch(() => {});
  await b?.stop().catch(() => {});
  await closeBrowser();
});

const lastSearch = () => [...p.invokes].reverse().find((c) => c.cmd === "search_assets")?.args;

// Waits until the newest search_assets call differs from `before` and the page shows its answer.
async function nextSearch(action) {
  const n = p.invokes.filter((c) => c.cmd === "search_assets").length;
  await action();
  await waitFor(() => p.invokes.filter((c) => c.cmd === "search_assets").length > n, 5000, "a new search_assets");
  // The answer is on screen once the grid is no longer busy.
  await p.page.waitForSelector('[data-qa="grid"][data-busy="0"]', { timeout: 10000 });
  return lastSearch();
}

const countLine = () => p.page.textContent('[data-qa="count-line"]');
const scopeName = () => p.page.textContent('[data-qa="scope-name"]');

test("the grid query's arguments follow the view, the collection, the tag and the filters", async () => {
  const shown = made.items - made.trash;
  await waitFor(async () => (await countLine()) === `${shown} items`, 5000, "count line of All");
  const all = lastSearch();
  assert.deepEqual(all, {
    query: "",
    semanticIds: null,
    colors: null,
    colorTolerance: 0.22,
    folder: null,
    tag: null,
    sort: "import",
    dir: "desc",
    view: "all",
    minRating: null,
    site: null,
    format: null,
    shuffleSeed: null,
    broken: null,
    kinds: null,
    createdFrom: null,
    createdTo: null,
  });

  let a = await nextSearch(() => p.page.click('[data-qa="view-bookmarks"]'));
  assert.equal(a.view, "bookmarks");
  assert.equal(a.sort, "saved");
  assert.equal(a.broken, false);
  assert.equal(await scopeName(), "Bookmarks");
  await waitFor(async () => (await countLine()) === `${made.bookmarks} items`, 5000, "links count");

  a = await nextSearch(() => p.page.click('[data-qa="view-trash"]'));
  assert.equal(a.view, "trash");
  assert.equal(a.kinds, null);
  assert.equal(a.broken, null);
  assert.equal(await scopeName(), "Library");

  // Collections and tags come from list_folders and list_tags.
  if (await hasCommand(b, "list_folders")) {
    a = await nextSearch(() => p.page.click('[data-qa="folder-row"] >> text=Moodboard'));
    assert.equal(a.folder, 1);
    assert.equal(a.view, null);
    assert.equal(await scopeName(), "Moodboard");

    a = await nextSearch(() => p.page.click('[data-qa="tag-row"] >> text=poster'));
    assert.equal(a.tag, 2);
    assert.equal(a.folder, null);
    assert.equal(await scopeName(), "#poster");
  }

  a = await nextSearch(() => p.page.click('[data-qa="view-all"]'));
  assert.equal(a.view, "all");
  assert.equal(a.tag, null);

  // Typing waits 90 ms after each keystroke: quick keystrokes send one query.
  const before = p.invokes.length;
  await p.page.type('[data-qa="search"]', "picture", { delay: 5 });
  await waitFor(() => p.invokes.slice(before).some((c) => c.cmd === "search_assets" && c.args.query === "picture"), 5000, "query picture");
  await p.page.waitForTimeout(300);
  const typed = p.invokes.slice(before).filter((c) => c.cmd === "search_assets" && c.args.semanticIds === null);
  assert.ok(typed.length < 4, typed.map((c) => c.args.query).join(","));
  assert.equal(typed.at(-1).args.query, "picture");
  await waitFor(async () => /results? for “picture”/.test((await p.page.textContent('[data-qa="search-line"]')) ?? ""), 5000, "search line");
  await nextSearch(() => p.page.click('[data-qa="search-clear"]'));
  assert.equal(lastSearch().query, "");
});

test("only the cells near the visible area are in the page, also after scrolling", async () => {
  await nextSearch(() => p.page.click('[data-qa="view-all"]'));
  const total = made.items - made.trash;
  const ids = async () => p.page.$$eval('[data-qa="cell"]', (els) => els.map((e) => Number(e.dataset.index)));
  const first = await ids();
  assert.ok(first.length > 0 && first.length < total / 2, `${first.length} cells of ${total}`);
  assert.ok(first.includes(0));
  await p.page.$eval('[data-qa="grid-scroll"]', (el) => (el.scrollTop = el.scrollHeight));
  await waitFor(async () => (await ids()).includes(total - 1), 10000, "the last cell");
  const last = await ids();
  assert.ok(!last.includes(0), "the first cell left the page");
  assert.ok(last.length < total / 2);
  await p.page.$eval('[data-qa="grid-scroll"]', (el) => (el.scrollTop = 0));
});

test("view shortcuts switch views; Escape clears the selection; arrows move it", async () => {
  await p.page.evaluate(() => document.activeElement?.blur());
  await nextSearch(() => p.page.keyboard.press("Control+3"));
  assert.equal(lastSearch().view, "bookmarks");
  await nextSearch(() => p.page.keyboard.press("Control+6"));
  assert.equal(lastSearch().view, "trash");
  await nextSearch(() => p.page.keyboard.press("Control+5"));
  assert.equal(lastSearch().view, "uncategorized");
  await nextSearch(() => p.page.keyboard.press("Control+1"));
  assert.equal(lastSearch().view, "all");
  await p.page.waitForSelector('[data-qa="cell"][data-index="0"]');

  await p.page.keyboard.press("ArrowRight");
  await waitFor(async () => (await countLine()) === "1 selected", 10000, "one selected");
  assert.equal(await p.page.getAttribute(".cell.selected", "data-index"), "0");
  const selectedAt = () => p.page.$$eval(".cell.selected", (els) => els.map((e) => e.getBoundingClientRect().top + ":" + e.dataset.index));
  await p.page.keyboard.press("ArrowRight");
  await waitFor(async () => (await selectedAt()).length === 1 && (await selectedAt())[0].endsWith(":1"), 5000, "index 1 selected");
  const [top1] = (await selectedAt())[0].split(":").map(Number);
  await p.page.keyboard.press("ArrowDown");
  await waitFor(async () => !(await selectedAt())[0]?.endsWith(":1"), 5000, "down moved");
  const [top2] = (await selectedAt())[0].split(":").map(Number);
  assert.ok(top2 > top1 + 8, `down went to a lower cell (${top1} -> ${top2})`);
  await p.page.keyboard.press("Control+a");
  await waitFor(async () => (await countLine()) === `${made.items - made.trash} selected`, 10000, "all selected");
  await p.page.keyboard.press("Escape");
  await waitFor(async () => /items$/.test(await countLine()), 10000, "selection cleared");
});

test("screenshots of the grid, the timeline and the links list in light and dark", async () => {
  mkdirSync(artifacts, { recursive: true });
  const shots = [];
  for (const theme of ["light", "dark"]) {
    await p.page.evaluate((t) => {
      localStorage.setItem("theme", t);
      document.documentElement.dataset.theme = t;
    }, theme);
    await nextSearch(() => p.page.keyboard.press("Control+1"));
    await p.page.click('[data-qa="layout-grid"]');
    await p.page.waitForSelector('[data-qa="grid"][data-layout="grid"] [data-qa="cell"]');
    await p.page.waitForTimeout(300);
    shots.push(path.join(artifacts, `main-grid-${theme}.png`));
    await p.page.screenshot({ path: shots.at(-1) });

    await p.page.click('[data-qa="layout-timeline"]');
    await p.page.waitForSelector('[data-qa="tl-day"]');
    assert.equal(await p.page.textContent('[data-qa="tl-day"]'), `Today ${await p.page.evaluate(() => document.querySelector('[data-qa="tl-day"] span').textContent)}`);
    assert.ok((await p.page.$$('[data-qa="tl-session"]')).length > 1, "sessions shown");
    await p.page.waitForTimeout(300);
    shots.push(path.join(artifacts, `main-timeline-${theme}.png`));
    await p.page.screenshot({ path: shots.at(-1) });
    await p.page.click('[data-qa="layout-grid"]');

    await nextSearch(() => p.page.keyboard.press("Control+3"));
    await p.page.click('[data-qa="links-list"]');
    await p.page.waitForSelector('[data-qa="grid"][data-layout="list"] .list-row');
    await p.page.waitForTimeout(300);
    shots.push(path.join(artifacts, `main-links-${theme}.png`));
    await p.page.screenshot({ path: shots.at(-1) });
    await p.page.click('[data-qa="links-grid"]');
  }
  await p.page.evaluate(() => {
    localStorage.setItem("theme", "light");
    document.documentElement.dataset.theme = "light";
  });
  await nextSearch(() => p.page.keyboard.press("Control+1"));
  console.log("screenshots:", shots.join(" "));
});

test("filters and sorts change the grid query", async () => {
  await p.page.waitForSelector('[data-qa="cell"]');
  let a = await nextSearch(async () => {
    await p.page.click('[data-qa="rating"]');
    await p.page.click('[data-qa="rating-4"]');
  });
  assert.equal(a.minRating, 4);
  a = await nextSearch(() => p.page.click('[data-qa="reset"]'));
  assert.equal(a.minRating, null);
  a = await nextSearch(async () => {
    await p.page.click('[data-qa="sort"]');
    await p.page.click('[data-qa="sort-name"]');
  });
  assert.equal(a.sort, "name");
  assert.equal(a.dir, "asc");
  a = await nextSearch(() => p.page.click('[data-qa="shuffle"]'));
  assert.equal(a.sort, "random");
  assert.equal(a.shuffleSeed, 12345);
  a = await nextSearch(() => p.page.click('[data-qa="unshuffle"]'));
  assert.equal(a.sort, "name");
  a = await nextSearch(async () => {
    await p.page.click('[data-qa="sort"]');
    await p.page.click('[data-qa="sort-import"]');
  });
  assert.equal(a.dir, "desc");
  a = await nextSearch(async () => {
    await p.page.click('[data-qa="color"]');
    await p.page.click('[data-qa="palette-color"] >> nth=0');
  });
  assert.equal(a.colors.length, 1);
  assert.match(a.colors[0], /^#[0-9a-f]{6}$/);
  await p.page.keyboard.press("Escape");
  a = await nextSearch(() => p.page.click('[data-qa="reset"]'));
  assert.equal(a.colors, null);
});

// ---- edits (the library changes from here on) ----------------------------------

test("rating keys rate the selection with a toast, and undo restores the former ratings", async (t) => {
  if (!(await hasCommand(b, "set_rating", { assetId: 0, rating: 0 }))) return t.skip("set_rating is not in this build yet");
  await nextSearch(() => p.page.keyboard.press("Control+1"));
  await p.page.click('[data-qa="cell"][data-index="0"]');
  await p.page.click('[data-qa="cell"][data-index="1"]', { modifiers: ["Control"] });
  const ids = (await p.page.$$eval(".cell.selected", (els) => els.map((e) => Number(e.dataset.id)))).sort((x, y) => x - y);
  assert.equal(ids.length, 2);
  const before = await Promise.all(ids.map(async (id) => (await b.invoke("get_asset", { assetId: id })).value?.rating ?? 0));
  const cellRating = (id) => p.page.$eval(`[data-qa="cell"][data-id="${id}"]`, (c) => c.querySelector(".cell-rating")?.textContent ?? "");
  const n = p.invokes.length;
  await p.page.keyboard.press("5");
  await p.page.waitForSelector('[data-qa="toast"] >> text=★★★★★ · 2 images');
  await waitFor(() => p.invokes.find((c) => c.cmd === "set_rating_many"), 5000, "set_rating_many");
  assert.deepEqual(p.invokes.find((c) => c.cmd === "set_rating_many").args, { assetIds: ids, rating: 5 });
  for (const id of ids) assert.equal((await b.invoke("get_asset", { assetId: id })).value.rating, 5);
  // In the plain All view the two cells are refetched in place, the grid is not queried again.
  for (const id of ids) await waitFor(async () => (await cellRating(id)) === "★★★★★", 5000, `cell ${id} rated`);
  const fetched = p.invokes.slice(n).filter((c) => c.cmd === "get_asset").map((c) => c.args.assetId);
  assert.deepEqual([...new Set(fetched)].sort((x, y) => x - y), ids);
  assert.ok(!p.invokes.slice(n).some((c) => c.cmd === "search_assets"));
  await p.page.keyboard.press("Control+z");
  await p.page.waitForSelector('[data-qa="toast"] >> text=Undone: Rate');
  await waitFor(async () => (await b.invoke("get_asset", { assetId: ids[0] })).value.rating === before[0], 5000, "rating restored");
  assert.equal((await b.invoke("get_asset", { assetId: ids[1] })).value.rating, before[1]);
  await waitFor(async () => (await cellRating(ids[0])) === "★".repeat(before[0]), 5000, "cell rating restored");
});

test("dragging items onto a collection adds them one by one", async (t) => {
  if (!(await hasCommand(b, "set_folder_membership", { assetId: 0, folderId: 0, member: true }))) return t.skip("set_folder_membership is not in this build yet");
  await p.page.click('[data-qa="cell"][data-index="2"]');
  await p.page.click('[data-qa="cell"][data-index="3"]', { modifiers: ["Control"] });
  const ids = await p.page.$$eval(".cell.selected", (els) => els.map((e) => Number(e.dataset.id)));
  const n = p.invokes.length;
  await p.page.dragAndDrop('[data-qa="cell"][data-index="2"]', '[data-qa="folder-row"][data-folder-name="Web"]');
  await waitFor(() => p.invokes.slice(n).filter((c) => c.cmd === "set_folder_membership").length === 2, 5000, "two memberships");
  const calls = p.invokes.slice(n).filter((c) => c.cmd === "set_folder_membership").map((c) => c.args);
  assert.deepEqual(calls, ids.map((assetId) => ({ assetId, folderId: 4, member: true })));
  await p.page.waitForSelector('[data-qa="toast"] >> text=Added to Web');
});

test("moving to the Trash shows an Undo toast that brings the items back", async (t) => {
  if (!(await hasCommand(b, "delete_asset", { id: 0 }))) return t.skip("delete_asset is not in this build yet");
  await nextSearch(() => p.page.keyboard.press("Control+1"));
  await p.page.click('[data-qa="cell"][data-index="0"]');
  const id = Number(await p.page.getAttribute('.cell.selected', "data-id"));
  const total = made.items - made.trash;
  // The context menu's "Move to Trash".
  await p.page.click('[data-qa="cell"][data-index="0"]', { button: "right" });
  const entry = await p.page.waitForSelector("text=/^Move to Trash/", { timeout: 2000 }).catch(() => null);
  if (!entry) return t.skip("the context menu is not in this build yet");
  await entry.click();
  await p.page.waitForSelector('[data-qa="toast"] >> text=1 moved to trash');
  await waitFor(async () => (await countLine()) === `${total - 1} items`, 5000, "one fewer");
  assert.ok(p.invokes.some((c) => c.cmd === "delete_asset" && c.args.id === id));
  await p.page.click('[data-qa="toast"]:has-text("moved to trash") button:has-text("Undo")');
  await waitFor(() => p.invokes.some((c) => c.cmd === "restore_asset" && c.args.id === id), 5000, "restore_asset");
  await waitFor(async () => (await countLine()) === `${total} items`, 5000, "back");
});
