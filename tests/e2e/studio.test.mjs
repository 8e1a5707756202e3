// The Studio against the real back end: a real "window-framed" capture of a test
// window on a private Xvfb display (the capture helper's overlay clicked with
// xdotool) opens the sheet; badges are numbered from the marks present, Save
// without marks sends no list, Escape throws the capture away.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import path from "node:path";
import { closeBrowser, openPage, repo, startBridge, waitFor } from "./harness.mjs";
import { fillVault } from "./fixture.mjs";

const exe = process.env.CORVANE_EXE;
if (!exe) throw new Error("CORVANE_EXE is not set");
const artifacts = process.env.CORVANE_ARTIFACTS || path.join(repo, "build", "artifacts");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let xvfb;
let win;
let display;
let b;
let p;

const x = (...args) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });

// One real window capture: the helper's overlay, then a click on the test window.
async function captureWindow() {
  const r = await b.invoke("capture_screenshot", { mode: "window-framed" });
  assert.equal(r.ok, true, JSON.stringify(r));
  await waitFor(() => {
    try {
      return x("search", "--name", "Corvane capture").trim() !== "";
    } catch {
      return false;
    }
  }, 15000, "the capture overlay");
  await sleep(300);
  x("mousemove", "260", "180", "click", "1");
  await p.page.waitForSelector('[data-qa="studio-preview"]', { timeout: 20000 });
}

before(async () => {
  const n = [...Array(100).keys()].map((i) => i + 140).find((i) => !existsSync(`/tmp/.X11-unix/X${i}`));
  display = `:${n}`;
  xvfb = spawn("Xvfb", [display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"], { stdio: "ignore" });
  await waitFor(() => existsSync(`/tmp/.X11-unix/X${n}`), 10000, "Xvfb");
  win = spawn("xmessage", ["-geometry", "360x200+100+100", "-bg", "#2a5599", "-fg", "white", "A window for the Studio"], {
    env: { ...process.env, DISPLAY: display },
    stdio: "ignore",
  });
  await sleep(800);
  b = await startBridge(exe, { vault: true, env: { DISPLAY: display } });
  fillVault(b, { items: 40 });
  p = await openPage(b, "");
  await p.page.waitForSelector('[data-qa="main-window"][data-state="ready"]', { timeout: 15000 });
  mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  await p?.close().catch(() => {});
  await b?.stop().catch(() => {});
  await closeBrowser();
  win?.kill("SIGTERM");
  xvfb?.kill("SIGTERM");
});

test("badges, Save without marks and Escape", async () => {
  const { page, invokes } = p;
  await captureWindow();
  await page.waitForSelector('[data-qa="frame-sheet"] h2:text("Studio")');
  const preview = invokes.find((c) => c.cmd === "frame_preview");
  assert.equal(preview.args.bg, "auto");
  assert.equal(preview.args.pad, 0.07);
  const studioPath = preview.args.path;
  assert.ok(studioPath.endsWith(`corvane_frame_${b.pid}.png`), studioPath);

  const box = await page.locator('[data-qa="studio-overlay"]').boundingBox();
  const at = (fx, fy) => page.mouse.click(box.x + box.width * fx, box.y + box.height * fy);
  await page.click('[data-qa="studio-tool-badge"]');
  await at(0.3, 0.4);
  await at(0.6, 0.4);
  await page.click('[data-qa="studio-tool-select"]');
  await at(0.3, 0.4);
  await page.keyboard.press("Delete");
  await page.click('[data-qa="studio-tool-badge"]');
  await at(0.5, 0.7);
  const labels = await page.locator('[data-qa^="studio-mark-"] text').allTextContents();
  assert.deepEqual(labels, ["2", "2"]);
  await page.click('[data-qa="studio-tool-arrow"]');
  await page.mouse.move(box.x + box.width * 0.2, box.y + box.height * 0.8);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.45, box.y + box.height * 0.72, { steps: 5 });
  await page.mouse.up();
  await page.locator('[data-qa="frame-sheet"]').screenshot({ path: path.join(artifacts, "studio-sheet.png") });

  // Ctrl+Z takes the marks back one by one; then Enter saves with no list.
  for (let i = 0; i < 3; i++) await page.keyboard.press("Control+z");
  assert.equal(await page.locator('[data-qa^="studio-mark-"]').count(), 0);
  const before = await b.invoke("library_counts");
  await page.keyboard.press("Enter");
  await page.waitForSelector('[data-qa="frame-sheet"]', { state: "detached", timeout: 20000 });
  const commit = invokes.find((c) => c.cmd === "frame_commit");
  assert.equal(commit.args.annotations, null);
  assert.equal(commit.args.path, studioPath);
  assert.equal(existsSync(studioPath), false);
  const after = await b.invoke("library_counts");
  assert.notDeepEqual(after.value, before.value);

  // A second capture, thrown away with Escape.
  await sleep(500);
  await captureWindow();
  assert.equal(existsSync(studioPath), true);
  await page.keyboard.press("Escape");
  await page.waitForSelector('[data-qa="frame-sheet"]', { state: "detached", timeout: 10000 });
  await waitFor(() => invokes.some((c) => c.cmd === "frame_discard"), 5000, "frame_discard");
  await waitFor(() => !existsSync(studioPath), 5000, "the Studio file removed");
});
