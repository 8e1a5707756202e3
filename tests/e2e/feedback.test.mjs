// Help & Feedback against the real back end, with the fixture server playing the
// support service: a bug with diagnostics (the page's error journal included), a
// chosen file and a pasted picture; then the service refusing the second file.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";
import { closeBrowser, openPage, repo, startBridge, waitFor } from "./harness.mjs";
import { fillVault, png } from "./fixture.mjs";

const exe = process.env.CORVANE_EXE;
if (!exe) throw new Error("CORVANE_EXE is not set");
const artifacts = process.env.CORVANE_ARTIFACTS || path.join(repo, "build", "artifacts");

let service;
let serviceUrl;
let b;
let p;

async function startService(dir) {
  const json = { "Content-Type": "application/json" };
  const answer = (body, status = 200) => ({ status, headers: Object.entries(json), body: JSON.stringify(body) });
  const routes = [
    { method: "POST", path: "/v1/feedback", sequence: [answer({ ok: true, ticket: "T-1" }), answer({ ok: true, ticket: "T-2" })] },
    { method: "POST", path: "/v1/feedback/T-1/files", ...answer({}) },
    { method: "POST", path: "/v1/feedback/T-2/files", sequence: [answer({}), answer({ error: "too many files" }, 400)] },
  ];
  const file = path.join(dir, "routes.json");
  writeFileSync(file, JSON.stringify(routes));
  service = spawn(path.join(path.dirname(exe), "fixture_server"), [file], { stdio: ["pipe", "pipe", "inherit"] });
  const line = await new Promise((resolve) => createInterface({ input: service.stdout }).once("line", resolve));
  serviceUrl = `http://127.0.0.1:${line.trim()}`;
}

const serviceLog = async () => (await (await fetch(serviceUrl + "/__log")).json()).filter((e) => e.target !== "/__log");

before(async () => {
  const dir = path.join(repo, "build", "e2e-feedback");
  mkdirSync(dir, { recursive: true });
  await startService(dir);
  b = await startBridge(exe, { vault: true, env: { CORVANE_SERVICE_URL: serviceUrl } });
  fillVault(b, { items: 300 });
  writeFileSync(path.join(b.tmp, "chosen.png"), png(40, 30, [30, 120, 200]));
  p = await openPage(b, "");
  await p.page.waitForSelector('[data-qa="main-window"][data-state="ready"]', { timeout: 15000 });
  mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  await p?.close().catch(() => {});
  await b?.stop().catch(() => {});
  service?.stdin.end();
  await closeBrowser();
});

async function fillForm(title) {
  await b.invoke("shell:event_emit", { event: "menu", payload: "feedback" });
  await p.page.waitForSelector('[data-qa="tab-feedback"]');
  // Bugs carry diagnostics unless the user turns them off.
  await p.page.waitForSelector('[data-qa="feedback-diagnostics"][data-on="1"]');
  await p.page.waitForSelector('[data-qa="feedback-diagnostics-record"]');
  assert.equal(await p.page.getAttribute('[data-qa="feedback-title"]', "placeholder"), "One line: what breaks");
  await p.page.fill('[data-qa="feedback-title"]', title);
  await p.page.fill('[data-qa="feedback-message"]', "The grid jumps to the top after a paste.");
  await b.test("open", { paths: [path.join(b.tmp, "chosen.png")] });
  await p.page.click('[data-qa="feedback-choose"]');
  await waitFor(async () => (await p.page.$$('[data-qa="feedback-file"]')).length === 1, 5000, "the chosen file");
  // A picture pasted into the form: the clipboard gives it no name.
  await p.page.evaluate(() => {
    const dt = new DataTransfer();
    const bytes = Uint8Array.from(atob("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="), (c) => c.charCodeAt(0));
    dt.items.add(new File([bytes], "", { type: "image/png" }));
    document.querySelector('[data-qa="feedback-message"]').dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await waitFor(async () => (await p.page.$$('[data-qa="feedback-file"]')).length === 2, 5000, "the pasted picture");
}

test("a bug with diagnostics, a chosen file and a pasted picture", async () => {
  await p.page.evaluate(() => console.error("e2e: a page error for the journal"));
  await fillForm("Paste jumps");
  await p.page.locator('[data-qa="tab-feedback"]').screenshot({ path: path.join(artifacts, "feedback-tab.png") });
  await p.page.click('[data-qa="feedback-send"]');
  const result = await p.page.waitForSelector('[data-qa="feedback-result"]', { timeout: 20000 });
  assert.equal(await result.textContent(), "2 files attached.");
  await p.page.locator('[data-qa="tab-feedback"]').screenshot({ path: path.join(artifacts, "feedback-sent.png") });

  const log = await serviceLog();
  assert.deepEqual(
    log.map((e) => e.target.split("?")[0]),
    ["/v1/feedback", "/v1/feedback/T-1/files", "/v1/feedback/T-1/files"],
  );
  const message = JSON.parse(log[0].body);
  assert.equal(message.kind, "bug");
  assert.equal(message.title, "Paste jumps");
  assert.equal(message.diagnostics.arch, "x86_64");
  assert.ok(message.diagnostics.recent_errors.some((l) => / console e2e: a page error for the journal$/.test(l)), JSON.stringify(message.diagnostics.recent_errors));
  assert.match(log[1].target, /&name=chosen\.png$/);
  assert.match(log[2].target, /&name=pasted\.png$/);
  assert.equal(log[2].body_size, 70);
});

test("the service refuses the second file: the form names it", async () => {
  await fillForm("Paste jumps again");
  await p.page.click('[data-qa="feedback-send"]');
  const expected = "1 of 2 files attached. Not sent: pasted.png.";
  await waitFor(async () => (await p.page.textContent('[data-qa="feedback-result"]').catch(() => null)) === expected, 20000, expected);
  const log = await serviceLog();
  assert.deepEqual(log.slice(3).map((e) => e.target.split("?")[0]), ["/v1/feedback", "/v1/feedback/T-2/files", "/v1/feedback/T-2/files"]);
});
