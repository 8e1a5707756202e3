// The Visual search page against the real back end: the model's two files served
// by a loopback fake of the update service (the tiny generated model, the
// weights sent slowly so the percentage shows), "Download and turn on" through
// to an indexed library; screenshots of each step.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { closeBrowser, openPage, repo, startBridge, waitFor } from "./harness.mjs";
import { fillVault } from "./fixture.mjs";

const exe = process.env.CORVANE_EXE;
if (!exe) throw new Error("CORVANE_EXE is not set");
const artifacts = process.env.CORVANE_ARTIFACTS || path.join(repo, "build", "artifacts");
const WEIGHTS = "clip-vit-b32-f16.safetensors";
const TOKENIZER = "clip-tokenizer.json";

// The tiny model the encoder's tests generate, made here when they have not run.
function tinyModel() {
  const dir = path.join(path.dirname(exe), "clip-models", "tiny", "models");
  if (!existsSync(path.join(dir, WEIGHTS)))
    execFileSync("/usr/bin/python3", [path.join(repo, "tests", "ref", "make_clip.py"), "tiny", path.dirname(dir)], {
      env: { ...process.env, OPENBLAS_NUM_THREADS: "1" },
    });
  return { [WEIGHTS]: readFileSync(path.join(dir, WEIGHTS)), [TOKENIZER]: readFileSync(path.join(dir, TOKENIZER)) };
}

let b;
let p;
let server;
let downloadBytes = 0;
const requests = [];

before(async () => {
  const files = tinyModel();
  downloadBytes = files[WEIGHTS].length + files[TOKENIZER].length;
  server = http.createServer(async (req, res) => {
    requests.push(req.url);
    const name = decodeURIComponent(req.url.replace(/^\/updates\/models\//, ""));
    const body = files[name];
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-length": body.length });
    // The weights in 20 pieces a quarter of a second apart.
    const pieces = name === WEIGHTS ? 20 : 1;
    const size = Math.ceil(body.length / pieces);
    for (let at = 0; at < body.length; at += size) {
      res.write(body.subarray(at, at + size));
      if (pieces > 1) await new Promise((r) => setTimeout(r, 250));
    }
    res.end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  b = await startBridge(exe, { vault: true, env: { CORVANE_OFFLINE: "0" } });
  const made = fillVault(b, { items: 6 });
  assert.equal(made.images + made.videos, 5);
  await b.test("models", {
    origin: `http://127.0.0.1:${server.address().port}`,
    files: [WEIGHTS, TOKENIZER].map((name) => ({
      name,
      size: files[name].length,
      sha256: createHash("sha256").update(files[name]).digest("hex"),
    })),
  });
  p = await openPage(b, "");
  await p.page.waitForSelector('[data-qa="main-window"][data-state="ready"]', { timeout: 15000 });
  mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  await p?.close().catch(() => {});
  await b?.stop().catch(() => {});
  server?.close();
  await closeBrowser();
});

const text = (qa) => p.page.evaluate((q) => document.querySelector(`[data-qa="${q}"]`)?.textContent ?? null, qa);

test("Download and turn on: the percentage, the index build, the indexed count", async () => {
  // Every line the page shows while it works, in order.
  await p.page.evaluate(() => {
    window.__visualLines = [];
    new MutationObserver(() => {
      const line = document.querySelector('[data-qa="visual-work"]')?.textContent;
      if (line && window.__visualLines.at(-1) !== line) window.__visualLines.push(line);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  await b.invoke("shell:event_emit", { event: "menu", payload: "settings" });
  await p.page.click('[data-qa="settings-tab-addons"]');
  await p.page.waitForSelector('[data-qa="addon-visual"] [data-qa="addon-state"]');
  const card = () => p.page.textContent('[data-qa="addon-visual"] [data-qa="addon-state"]');
  await waitFor(async () => (await card()) === "Not installed · 300 MB", 5000, `the card's state (${await card()})`);
  await p.page.click('[data-qa="addon-visual"] [data-qa="addon-action"]');
  await p.page.waitForSelector('[data-qa="visual-install"]');
  assert.equal(await text("visual-size"), "4 MB");
  assert.equal(await text("visual-estimate"), "1 s to index 5 items");
  await p.page.locator('[data-qa="settings"]').screenshot({ path: path.join(artifacts, "visual-page-install.png") });

  await p.page.click('[data-qa="visual-install"]');
  await waitFor(async () => /^Downloading ([1-9]|[1-9]\d)%$/.test((await text("visual-work")) ?? ""), 10000, "a percentage");
  await p.page.locator('[data-qa="settings"]').screenshot({ path: path.join(artifacts, "visual-page-downloading.png") });

  await waitFor(async () => (await text("visual-indexed")) === "5 of 5 images indexed", 60000, "the index");
  await p.page.locator('[data-qa="settings"]').screenshot({ path: path.join(artifacts, "visual-page-indexed.png") });
  const lines = await p.page.evaluate(() => window.__visualLines);
  assert.ok(lines.includes("Downloading 0%"), lines.join(" | "));
  assert.ok(lines.some((l) => /^Downloading \d+%$/.test(l) && l !== "Downloading 0%"), lines.join(" | "));
  assert.ok(lines.includes("Indexing 0 of 5"), lines.join(" | "));
  assert.equal(await text("visual-work"), null);
  assert.equal(await p.page.$('[data-qa="visual-index-rest"]'), null);

  // The back end's side: one request per file, the events, the rows.
  assert.deepEqual(requests, [`/updates/models/${WEIGHTS}`, `/updates/models/${TOKENIZER}`]);
  const events = await b.test("events");
  assert.deepEqual(events.filter((e) => e.event === "clip-index").map((e) => e.payload), [{ done: 5, total: 5 }]);
  assert.equal(events.filter((e) => e.event === "model-ready").length, 1);
  const status = await b.invoke("visual_model_status");
  assert.deepEqual(status.value, { installed: true, download_bytes: downloadBytes, indexed: 5, total: 5 });
});
