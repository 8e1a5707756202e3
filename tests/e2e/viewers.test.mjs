// The item viewers against the real back end (test bridge), in Chromium: the
// in-window viewer with its keys and animation, the image and SVG viewer, the PDF
// viewer, the video player and the floating viewer window's page, on files made
// at test time and imported through the back end.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync } from "node:fs";
import path from "node:path";
import { closeBrowser, openPage, repo, startBridge, waitFor } from "./harness.mjs";
import { catalogOf } from "./fixture.mjs";
import { makeViewerFiles } from "./viewer_files.mjs";

const exe = process.env.CORVANE_EXE;
if (!exe) throw new Error("CORVANE_EXE is not set");
const artifacts = process.env.CORVANE_ARTIFACTS || path.join(repo, "build", "artifacts");
mkdirSync(artifacts, { recursive: true });

let b;
let files;
const ids = {};
const open = [];

before(async () => {
  b = await startBridge(exe, { vault: true });
  files = makeViewerFiles(b.tmp);
  // One file per call: each answer's id names its item.
  for (const [role, file] of Object.entries(files)) {
    if (role === "broken") continue;
    const r = await b.invoke("import_paths", { paths: [file], folderId: null });
    assert.equal(r.ok, true, `${role}: ${JSON.stringify(r)}`);
  }
  // The importer refuses a PDF it cannot render: the broken one is placed in the
  // vault by hand, as a file damaged after its import would be.
  const hash = "badbadbadbadbad0";
  const rel = `originals/${hash.slice(0, 2)}/${hash}.pdf`;
  mkdirSync(path.dirname(path.join(b.vault, rel)), { recursive: true });
  copyFileSync(files.broken, path.join(b.vault, rel));
  execFileSync("sqlite3", [catalogOf(b.tmp)], {
    input: `INSERT INTO assets (hash, path, name, format, width, height, ratio, thumb_status, created_at) VALUES ('${hash}', '${rel}', 'broken.pdf', 'pdf', 612, 792, 0.7727, 'done', strftime('%s','now') - 5);`,
  });
  const all = await b.invoke("search_assets", { query: "", view: "all", limit: 100, offset: 0 });
  for (const a of all.value ?? []) {
    const role = Object.keys(files).find((k) => path.basename(files[k]) === a.name);
    if (role) ids[role] = a.id;
  }
  assert.ok(ids.big && ids.logo && ids.doc && ids.broken && ids.short && ids.long, JSON.stringify((all.value ?? []).map((a) => [a.id, a.name, a.kind])));
});

after(async () => {
  for (const c of open.reverse()) await c().catch(() => {});
  await closeBrowser();
  await b?.stop();
});

async function page(query = "", opts = {}) {
  const p = await openPage(b, query, opts);
  open.push(() => p.close());
  return p;
}

const viewer = '[data-qa="item-viewer"]';

async function openItem(pg, id) {
  await pg.waitForSelector(`[data-qa="cell"][data-id="${id}"]`);
  await pg.dblclick(`[data-qa="cell"][data-id="${id}"]`);
  await pg.waitForSelector(`${viewer}[data-item="${id}"][data-phase="open"]`);
}

async function shoot(pg, selector, name) {
  for (const theme of ["light", "dark"]) {
    await pg.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await pg.waitForTimeout(100);
    await pg.locator(selector).screenshot({ path: path.join(artifacts, `${name}-${theme}.png`) });
  }
  await pg.evaluate(() => (document.documentElement.dataset.theme = "light"));
}

const isOpen = async (pg) => (await pg.$(viewer)) !== null;
const shownId = async (pg) => Number(await pg.getAttribute(viewer, "data-item"));

test("in-window viewer: arrows follow the grid, Space closes, F and Escape, image zoom", async () => {
  const p = await page();
  const pg = p.page;
  await openItem(pg, ids.big);
  await pg.waitForSelector('[data-qa="image-viewer"] img');
  // Beside the inspector: the stage leaves the panel's 300 px.
  const stage = await pg.$eval(viewer, (el) => el.getBoundingClientRect().width);
  assert.equal(Math.round(stage), 1100 - 300);
  await shoot(pg, "body", "viewer-image");

  const zoom = async () => Number(await pg.getAttribute('[data-qa="image-viewer"]', "data-zoom"));
  const box = await pg.locator('[data-qa="image-viewer"]').boundingBox();
  await pg.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await pg.mouse.wheel(0, 100);
  await pg.waitForTimeout(100);
  assert.equal(await zoom(), 1, "zooming out stops at the fitted size");
  await pg.mouse.wheel(0, -100);
  await waitFor(async () => Math.abs((await zoom()) - Math.E) < 0.01, 3000, "zoom e");
  for (let i = 0; i < 4; i++) await pg.mouse.wheel(0, -100);
  await waitFor(async () => (await zoom()) === 16, 3000, "zoom 16");
  const scale = await pg.$eval('[data-qa="image-viewer"] img', (img) => new DOMMatrix(getComputedStyle(img).transform).a);
  assert.equal(scale, 16);

  // The arrows follow the grid's order, stepping through every kind of item.
  const order = await pg.$$eval('[data-qa="cell"]', (els) => els.map((e) => [Number(e.dataset.index), Number(e.dataset.id)]).sort((x, y) => x[0] - y[0]).map((x) => x[1]));
  const at = order.indexOf(ids.big);
  if (at + 1 < order.length) {
    await pg.keyboard.press("ArrowRight");
    await waitFor(async () => (await shownId(pg)) === order[at + 1], 3000, "next item");
    await pg.keyboard.press("ArrowLeft");
    await waitFor(async () => (await shownId(pg)) === ids.big, 3000, "previous item");
  } else {
    await pg.keyboard.press("ArrowLeft");
    await waitFor(async () => (await shownId(pg)) === order[at - 1], 3000, "previous item");
    await pg.keyboard.press("ArrowRight");
    await waitFor(async () => (await shownId(pg)) === ids.big, 3000, "next item");
  }

  await pg.keyboard.press(" ");
  await waitFor(async () => !(await isOpen(pg)), 3000, "Space closes");

  // F asks the window for full screen; Escape leaves it first, then closes.
  await openItem(pg, ids.big);
  const fullscreens = () => p.builtins.filter((c) => /fullscreen/.test(c.cmd) && /set/.test(c.cmd)).map((c) => c.args.fullscreen);
  await pg.keyboard.press("f");
  await waitFor(() => fullscreens().at(-1) === true, 3000, "full screen asked");
  await pg.keyboard.press("Escape");
  await waitFor(() => fullscreens().at(-1) === false, 3000, "full screen left");
  assert.ok(await isOpen(pg), "the first Escape only leaves full screen");
  await pg.keyboard.press("Escape");
  await waitFor(async () => !(await isOpen(pg)), 3000, "second Escape closes");
});

test("with test mode off the grow and shrink animations stay under 450 ms", async () => {
  const p = await page("", { qa: false });
  const pg = p.page;
  await pg.waitForSelector(`[data-qa="cell"][data-id="${ids.big}"]`);
  await pg.evaluate(() => {
    window.__longest = 0;
    const look = () => {
      for (const a of document.getAnimations()) {
        const t = a.effect?.getComputedTiming?.();
        if (t && Number.isFinite(t.endTime)) window.__longest = Math.max(window.__longest, t.endTime);
      }
      requestAnimationFrame(look);
    };
    look();
  });
  await pg.dblclick(`[data-qa="cell"][data-id="${ids.big}"]`);
  await pg.waitForSelector(`${viewer}[data-phase="opening"]`, { timeout: 3000 });
  await pg.waitForSelector(`${viewer}[data-phase="open"]`, { timeout: 3000 });
  await pg.keyboard.press("Escape");
  await pg.waitForSelector(`${viewer}[data-phase="closing"]`, { timeout: 3000 });
  await waitFor(async () => !(await isOpen(pg)), 3000, "closed");
  const longest = await pg.evaluate(() => window.__longest);
  assert.ok(longest > 0 && longest <= 450, `longest animation ${longest} ms`);
});

test("SVG: sanitised, never runs its script, tinted copies saved once", async () => {
  const p = await page();
  const pg = p.page;
  await openItem(pg, ids.logo);
  await pg.waitForSelector('[data-qa="svg-viewer"] img');
  assert.ok(p.invokes.some((c) => c.cmd === "svg_source" && c.args.assetId === ids.logo));
  await pg.waitForTimeout(300);
  assert.equal(await pg.evaluate(() => window.__svgRan ?? null), null, "the SVG's script never ran");
  const src = await pg.getAttribute('[data-qa="svg-viewer"] img', "src");
  assert.match(src, /^data:image\/svg\+xml/);
  assert.doesNotMatch(decodeURIComponent(src), /script|onload/i);

  await pg.click('[data-qa="svg-tint"][data-tint="#B84A2E"]');
  await waitFor(async () => decodeURIComponent(await pg.getAttribute('[data-qa="svg-viewer"] img', "src")).includes("#B84A2E"), 3000, "tint");
  await pg.click('[data-qa="svg-bg-dark"]');
  await shoot(pg, viewer, "viewer-svg");
  await pg.click('[data-qa="svg-save-copy"]');
  await waitFor(async () => (await pg.textContent('[data-qa="svg-saved"]').catch(() => null)) === "Added", 10000, "Added");
  const saved = p.invokes.filter((c) => c.cmd === "import_dropped_file");
  assert.equal(saved.length, 1);
  assert.equal(saved[0].args.name, "logo-B84A2E.svg");
  const body = Buffer.from(saved[0].args.data, "base64").toString();
  assert.match(body, /#B84A2E/);
  assert.doesNotMatch(body, /script|onload/i);
  await pg.click('[data-qa="svg-save-copy"]');
  await waitFor(async () => (await pg.textContent('[data-qa="svg-saved"]').catch(() => null)) === "Already saved", 10000, "Already saved");
});

test("PDF: pages drawn near the view only, scale, Fit, arrows, page field, default viewer, unreadable file", async () => {
  const p = await page();
  const pg = p.page;
  await openItem(pg, ids.doc);
  await pg.waitForSelector('[data-qa="pdf-viewer"][data-pages="3"]');
  const canvases = () => pg.$$eval('[data-qa="pdf-page-canvas"]', (els) => els.map((e) => Number(e.dataset.page)));
  // Fitted to the width, a US Letter page is about 990 px high: the third page is
  // more than 400 px below a view of about 700 px.
  await waitFor(async () => (await canvases()).length > 0, 10000, "first canvases");
  assert.deepEqual(await canvases(), [1, 2]);
  await shoot(pg, viewer, "viewer-pdf");

  await pg.$eval('[data-qa="pdf-scroll"]', (el) => (el.scrollTop = el.scrollHeight));
  await waitFor(async () => (await canvases()).includes(3) && !(await canvases()).includes(1), 5000, "last page drawn, first released");
  assert.equal(await pg.inputValue('[data-qa="pdf-page"]'), "3");

  const scale = () => pg.getAttribute('[data-qa="pdf-viewer"]', "data-scale");
  await pg.click('[data-qa="pdf-fit"]');
  await pg.$eval('[data-qa="pdf-scroll"]', (el) => (el.scrollTop = 0));
  const fit = Number((await pg.textContent(".pdf-scale")).replace("%", "")) / 100;
  await pg.click('[data-qa="pdf-smaller"]');
  assert.equal(Number(await scale()), Math.round((fit - 0.25) * 100) / 100);
  await pg.click('[data-qa="pdf-larger"]');
  await pg.click('[data-qa="pdf-larger"]');
  assert.equal(Number(await scale()), Math.round((fit + 0.25) * 100) / 100);
  for (let i = 0; i < 20; i++) await pg.click('[data-qa="pdf-larger"]');
  assert.equal(await scale(), "4");
  await pg.click('[data-qa="pdf-fit"]');
  assert.equal(await scale(), "fit");

  await pg.$eval('[data-qa="pdf-scroll"]', (el) => (el.scrollTop = 0));
  await waitFor(async () => (await pg.inputValue('[data-qa="pdf-page"]')) === "1", 3000, "page 1");
  await pg.keyboard.press("ArrowDown");
  await waitFor(async () => (await pg.inputValue('[data-qa="pdf-page"]')) === "2", 3000, "↓ to page 2");
  await pg.keyboard.press("ArrowUp");
  await waitFor(async () => (await pg.inputValue('[data-qa="pdf-page"]')) === "1", 3000, "↑ to page 1");
  await pg.fill('[data-qa="pdf-page"]', "3");
  await pg.press('[data-qa="pdf-page"]', "Enter");
  await waitFor(async () => (await canvases()).includes(3), 3000, "page field jumps");
  assert.ok((await pg.$eval('[data-qa="pdf-scroll"]', (el) => el.scrollTop)) > 1500);

  await b.test("clear", {});
  await pg.click('[data-qa="pdf-open-default"]');
  const opened = await waitFor(async () => (await b.test("calls")).find((c) => c.call === "open_uri"), 5000, "open_uri");
  assert.match(opened.uri, /^file:\/\/.*\/originals\/.*\.pdf$/);
  const outside = await b.invoke("open_external", { url: files.doc });
  assert.deepEqual(outside, { ok: false, error: "This is not a web address." });

  await pg.keyboard.press("Escape");
  await waitFor(async () => !(await isOpen(pg)), 3000, "closed");
  await openItem(pg, ids.broken);
  await waitFor(async () => (await pg.textContent('[data-qa="pdf-error"]').catch(() => null)) === "This PDF could not be read.", 10000, "unreadable");
});

test("video: keys, chapters, frames and the remembered position", async () => {
  const p = await page();
  const pg = p.page;
  await openItem(pg, ids.long);
  const player = '[data-qa="video-player"]';
  await pg.waitForSelector(player);
  const state = () =>
    pg.$eval('[data-qa="video"]', (v) => ({ t: v.currentTime, paused: v.paused, rate: v.playbackRate, muted: v.muted, duration: v.duration }));
  await waitFor(async () => (await state()).duration > 89, 10000, "metadata");
  await pg.$eval('[data-qa="video"]', (v) => v.pause());

  const seekTo = (t) => pg.$eval('[data-qa="video"]', (v, t) => new Promise((r) => ((v.onseeked = r), (v.currentTime = t))), t);
  await seekTo(20);
  await pg.keyboard.press("l");
  await waitFor(async () => Math.abs((await state()).t - 30) < 0.2, 3000, "L forward 10 s");
  await pg.keyboard.press("j");
  await waitFor(async () => Math.abs((await state()).t - 20) < 0.2, 3000, "J back 10 s");
  await pg.keyboard.press("k");
  await waitFor(async () => !(await state()).paused, 3000, "K plays");
  await pg.keyboard.press(" ");
  await waitFor(async () => (await state()).paused, 3000, "Space pauses, the viewer stays");
  assert.ok(await isOpen(pg));
  await pg.keyboard.press("k");
  await waitFor(async () => !(await state()).paused, 3000, "K plays again");
  await pg.keyboard.press(".");
  await waitFor(async () => (await state()).paused, 3000, "a frame step pauses");
  const t0 = (await state()).t;
  await pg.keyboard.press(".");
  await waitFor(async () => Math.abs((await state()).t - (t0 + 0.04)) < 0.005, 3000, "full stop +0.04 s");
  await pg.keyboard.press(",");
  await waitFor(async () => Math.abs((await state()).t - t0) < 0.005, 3000, "comma −0.04 s");
  const rates = [];
  for (let i = 0; i < 5; i++) {
    await pg.keyboard.press(">");
    rates.push((await state()).rate);
  }
  assert.deepEqual(rates, [1.25, 1.5, 2, 0.5, 1]);
  await pg.keyboard.press("m");
  assert.equal((await state()).muted, true);
  await pg.keyboard.press("m");
  assert.equal((await state()).muted, false);

  await seekTo(12);
  await pg.keyboard.press("b");
  const added = await waitFor(() => p.invokes.find((c) => c.cmd === "add_marker"), 3000, "add_marker");
  assert.equal(added.args.assetId, ids.long);
  assert.equal(added.args.label, "");
  assert.ok(Math.abs(added.args.t - 12) < 0.1);
  await pg.waitForSelector('[data-qa="video-mark"]');
  await shoot(pg, viewer, "viewer-video");
  await pg.click('[data-qa="video-mark"]', { modifiers: ["Alt"] });
  await waitFor(() => p.invokes.some((c) => c.cmd === "delete_marker"), 3000, "delete_marker");
  await waitFor(async () => (await pg.$('[data-qa="video-mark"]')) === null, 3000, "mark gone");

  await pg.click('[data-qa="video-save-frame"]');
  const frame = await waitFor(() => p.invokes.find((c) => c.cmd === "import_clipboard_image"), 5000, "frame saved");
  assert.equal(frame.args.source, null);
  assert.ok(Buffer.from(frame.args.data, "base64").subarray(1, 4).toString() === "PNG");
  await pg.click('[data-qa="video-thumb"]');
  const thumb = await waitFor(() => p.invokes.find((c) => c.cmd === "set_asset_thumb"), 5000, "thumbnail");
  assert.equal(thumb.args.assetId, ids.long);

  // At 30 s only the 90 s video keeps its position, and reopens there.
  await seekTo(30);
  await pg.keyboard.press("Escape");
  await waitFor(async () => !(await isOpen(pg)), 3000, "closed");
  assert.equal(Number(await pg.evaluate((id) => localStorage.getItem("vpos:" + id), ids.long)), 30);
  await openItem(pg, ids.short);
  await waitFor(async () => (await state()).duration > 49, 10000, "short metadata");
  await pg.$eval('[data-qa="video"]', (v) => v.pause());
  await seekTo(30);
  await pg.keyboard.press("Escape");
  await waitFor(async () => !(await isOpen(pg)), 3000, "closed");
  assert.equal(await pg.evaluate((id) => localStorage.getItem("vpos:" + id), ids.short), null);
  await openItem(pg, ids.long);
  await waitFor(async () => Math.abs((await state()).t - 30) < 1, 10000, "resumed at 30 s");
});

test("the floating viewer window's page shows the same viewers", async () => {
  for (const [id, sel] of [
    [ids.doc, '[data-qa="pdf-viewer"]'],
    [ids.logo, '[data-qa="svg-viewer"]'],
    [ids.long, '[data-qa="video-player"]'],
    [ids.big, '[data-qa="image-viewer"]'],
  ]) {
    const p = await page(`?viewer=${id}`);
    await p.page.waitForSelector(`[data-qa="viewer-window"] ${sel}`, { timeout: 10000 });
    if (id === ids.doc) await shoot(p.page, "body", "viewer-window-pdf");
    await p.close();
  }
});
