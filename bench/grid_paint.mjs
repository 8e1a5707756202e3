// The main window over a generated 100,000-item vault, through the test bridge in
// Chromium: time from navigation to the first painted grid cell, then a scroll
// through the whole grid, one step per animation frame, reporting the longest
// frame. A Chrome trace of the scroll is kept under {BUILD}/artifacts. Then the
// wall layout on the same vault: its first frame and its longest frame over a
// walk past 200 items, as ratios to the grid's first paint and longest frame.
//
//   node bench/grid_paint.mjs BUILD_DIR
// CORVANE_BENCH_ITEMS changes the number of items (default 100,000),
// CORVANE_BENCH_STEP the scroll step in pixels per frame (default: 2,000, or more so
// that the whole grid passes in about 1,500 frames; every step lands beyond the
// 600 px margin, so each frame builds a fresh set of cells).
import { mkdirSync } from "node:fs";
import path from "node:path";
import { closeBrowser, openPage, startBridge } from "../tests/e2e/harness.mjs";
import { fillVault } from "../tests/e2e/fixture.mjs";

const build = path.resolve(process.argv[2] || "build");
const exe = path.join(build, "corvane");
const items = Number(process.env.CORVANE_BENCH_ITEMS || 100000);
const fixedStep = Number(process.env.CORVANE_BENCH_STEP || 0);
const artifacts = path.join(build, "artifacts");
mkdirSync(artifacts, { recursive: true });

const GOAL_PAINT_MS = 1500;
const GOAL_FRAME_MS = 50;

const b = await startBridge(exe, { vault: true });
let status = 0;
try {
  const t0 = Date.now();
  fillVault(b, { items });
  console.log(`vault: ${items} items generated in ${Date.now() - t0} ms`);

  // Marks the first frame painted with a cell in it, relative to navigation start.
  const p = await openPage(b, "?bench", { qa: true, init: firstCellProbe });
  const paint = await p.page.waitForFunction(() => window.__firstCellPaint, null, { timeout: 60000, polling: 50 }).then((h) => h.jsonValue());
  const whole = await p.page.waitForFunction(() => window.__wholeGridPaint, null, { timeout: 60000, polling: 50 }).then((h) => h.jsonValue());
  const cells = await p.page.$$eval('[data-qa="cell"]', (e) => e.length);
  const count = await p.page.textContent('[data-qa="count-line"]');
  console.log(`first grid paint: ${paint.toFixed(0)} ms after navigation (goal < ${GOAL_PAINT_MS} ms, ${((paint / GOAL_PAINT_MS) * 100).toFixed(0)} % of goal); ${cells} cells in the page; ${count}`);
  // Where the time went: when the page sent the grid query, when its answer began
  // and finished arriving (the rest is parsing, layout and paint).
  const grid = await p.page.evaluate(() => {
    const e = performance.getEntriesByType("resource").find((r) => r.name.includes("/invoke/search_assets"));
    return e ? { sent: e.startTime, first: e.responseStart, done: e.responseEnd, bytes: e.encodedBodySize } : null;
  });
  if (grid)
    console.log(
      `  grid query sent at ${grid.sent.toFixed(0)} ms, answer from ${grid.first.toFixed(0)} to ${grid.done.toFixed(0)} ms ` +
        `(${(grid.bytes / 1e6).toFixed(1)} MB); first cells painted at ${paint.toFixed(0)} ms, the whole grid at ${whole.toFixed(0)} ms`,
    );

  const browser = p.page.context().browser();
  const tracePath = path.join(artifacts, "grid-scroll-trace.json");
  await browser.startTracing(p.page, { path: tracePath, screenshots: false, categories: ["devtools.timeline"] });
  const scroll = await p.page.evaluate(
    (fixed) =>
      new Promise((resolve) => {
        const el = document.querySelector('[data-qa="grid-scroll"]');
        const px = fixed || Math.max(2000, Math.ceil(el.scrollHeight / 1500));
        const frames = [];
        let last = performance.now();
        let maxCells = 0;
        const tick = (now) => {
          frames.push(now - last);
          last = now;
          maxCells = Math.max(maxCells, document.querySelectorAll('[data-qa="cell"]').length);
          if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1) {
            resolve({ frames, height: el.scrollHeight, maxCells, px });
            return;
          }
          el.scrollTop += px;
          requestAnimationFrame(tick);
        };
        requestAnimationFrame((now) => {
          last = now;
          requestAnimationFrame(tick);
        });
      }),
    fixedStep,
  );
  await browser.stopTracing();
  const f = scroll.frames.slice(1);
  const sorted = [...f].sort((x, y) => x - y);
  const longest = sorted[sorted.length - 1] ?? 0;
  const p95 = sorted[Math.floor(sorted.length * 0.95)] ?? 0;
  const over = f.filter((x) => x > GOAL_FRAME_MS).length;
  console.log(
    `scroll: ${f.length} frames over ${Math.round(scroll.height)} px at ${scroll.px} px a frame; longest frame ${longest.toFixed(1)} ms ` +
      `(goal <= ${GOAL_FRAME_MS} ms, ${((longest / GOAL_FRAME_MS) * 100).toFixed(0)} % of goal), p95 ${p95.toFixed(1)} ms, ${over} frames over ${GOAL_FRAME_MS} ms; ` +
      `at most ${scroll.maxCells} cells in the page`,
  );
  console.log(`trace: ${tracePath}`);
  await p.close();

  // The wall on the same vault: its first frame after navigation and its longest
  // frame over a walk past 200 items, as ratios to the grid's figures above.
  const w = await openPage(b, "?bench", { qa: true, init: () => localStorage.setItem("viewMode", "wall") });
  const wallFirst = await w.page
    .waitForFunction(
      () =>
        new Promise((resolve) => {
          const look = () => (window.__wall?.frameTimes.length && document.querySelector('[data-qa="wall"][data-centre]:not([data-centre=""])') ? resolve(performance.now()) : requestAnimationFrame(look));
          look();
        }),
      null,
      { timeout: 120000, polling: 50 },
    )
    .then((h) => h.jsonValue());
  // A long answer shows its head first; the walk starts once the whole list is in,
  // as the grid's scroll does.
  await w.page.waitForSelector('[data-qa="grid"][data-busy="0"]', { timeout: 120000 });
  await w.page.waitForTimeout(500);
  const walk = await w.page.evaluate(
    () =>
      new Promise((resolve) => {
        const wall = window.__wall;
        const n = Math.min(200, wall.items.length);
        const end = wall.walk.centres[n - 1];
        const frames = [];
        const textures = [];
        // Two items a frame: every frame brings new meshes and textures in.
        const step = (end - wall.s) / Math.max(1, n / 2);
        let last = performance.now();
        let moved = 0;
        const tick = (now) => {
          frames.push(now - last);
          last = now;
          textures.push(wall.textures);
          if (moved >= n / 2) return resolve({ frames, textures: Math.max(...textures), n });
          wall.moveBy(step);
          moved++;
          requestAnimationFrame(tick);
        };
        requestAnimationFrame((now) => {
          last = now;
          requestAnimationFrame(tick);
        });
      }),
  );
  const wf = walk.frames.slice(1);
  const wallLongest = Math.max(...wf);
  const firstRatio = wallFirst / paint;
  const frameRatio = wallLongest / Math.max(longest, 1);
  console.log(
    `wall: first frame ${wallFirst.toFixed(0)} ms after navigation = ${firstRatio.toFixed(2)} × the grid's first paint (goal <= 2); ` +
      `walk past ${walk.n} items in ${wf.length} frames, longest frame ${wallLongest.toFixed(1)} ms = ${frameRatio.toFixed(2)} × the grid's longest scroll frame (goal <= 2); ` +
      `at most ${walk.textures} textures alive`,
  );
  await w.close();
} catch (e) {
  console.error(e);
  status = 1;
} finally {
  await b.stop();
  await closeBrowser();
}
process.exit(status);

function firstCellProbe() {
  // performance.now() counts from the navigation's start; the frame after the one
  // that lays the cells out has painted them. A long answer first shows its head;
  // the whole grid is in once the grid is no longer busy.
  const painted = (key) => requestAnimationFrame(() => requestAnimationFrame(() => (window[key] = performance.now())));
  const obs = new MutationObserver(() => {
    if (!document.querySelector('[data-qa="cell"]')) return;
    if (!window.__firstCellSeen) {
      window.__firstCellSeen = true;
      painted("__firstCellPaint");
    }
    if (document.querySelector('[data-qa="grid"][data-busy="0"]')) {
      obs.disconnect();
      painted("__wholeGridPaint");
    }
  });
  obs.observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ["data-busy"] });
}
