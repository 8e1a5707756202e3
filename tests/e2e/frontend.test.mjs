// The front end against the real back end (test bridge), in Chromium.
// Run: node --test tests/e2e/frontend.test.mjs  (CORVANE_EXE = the corvane binary)
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser, hasCommand, openPage, startBridge, waitFor } from "./harness.mjs";
import { png } from "./fixture.mjs";

const exe = process.env.CORVANE_EXE;
if (!exe) throw new Error("CORVANE_EXE is not set");

const open = [];
after(async () => {
  for (const c of open.reverse()) await c().catch(() => {});
  await closeBrowser();
});

async function bridge(opts) {
  const b = await startBridge(exe, opts);
  open.push(() => b.stop());
  return b;
}

async function page(b, query, opts) {
  const p = await openPage(b, query, opts);
  open.push(() => p.close());
  return p;
}

test("the role comes from the query: bar before tray, viewer with its item", async () => {
  const b = await bridge();
  const bar = await page(b, "index.html?bar=1&tray=1");
  await bar.page.waitForSelector('[data-qa="capture-bar"]', { state: "attached" });
  const cls = await bar.page.evaluate(() => document.documentElement.className);
  assert.match(cls, /\bbar-window\b/);
  assert.doesNotMatch(cls, /\btray-window\b/);

  const viewer = await page(b, "index.html?viewer=7");
  await viewer.page.waitForSelector('[data-qa="viewer-window"][data-item="7"]');
  await waitFor(() => viewer.invokes.find((c) => c.cmd === "get_asset"), 5000, "get_asset");
  assert.deepEqual(viewer.invokes.find((c) => c.cmd === "get_asset").args, { assetId: 7 });
  assert.equal(await viewer.page.getAttribute('[data-qa="viewer-pin"]', "title"), "Pin above other apps");
});

test("the main window's start-up calls, then the grid query", async () => {
  const b = await bridge({ vault: true });
  const p = await page(b, "");
  await p.page.waitForSelector('[data-qa="main-window"][data-state="ready"]', { timeout: 15000 });
  await waitFor(() => p.invokes.find((c) => c.cmd === "search_assets"), 5000, "search_assets");
  const names = p.invokes.map((c) => c.cmd);
  assert.equal(names[0], "boot_state");
  const startup = ["list_vaults", "library_counts", "list_formats", "list_folders", "list_tags", "set_addons", "visual_model_status", "take_pending_import", "take_notice", "display_count"];
  for (const n of startup) assert.ok(names.includes(n), `${n} called at start`);
  const grid = names.indexOf("search_assets");
  for (const n of startup) assert.ok(names.indexOf(n) < grid, `${n} before the grid query`);
  assert.deepEqual(p.invokes.find((c) => c.cmd === "set_addons").args, {
    addons: { links: true, articles: true, visual: true, curator: true, agent: false },
  });
  assert.equal(await p.page.evaluate(() => document.documentElement.dataset.qa), "1");
  assert.deepEqual(p.builtins.find((c) => c.cmd === "shell:window_set_theme")?.args, { theme: "light" });
});

test("the tray panel shows the newest item and its age in test mode", async (t) => {
  const b = await bridge({ vault: true });
  if (!(await hasCommand(b, "last_added")) || !(await hasCommand(b, "import_clipboard_image", { data: "" }))) {
    t.skip("last_added or import_clipboard_image is not in this build's command table yet");
    return;
  }
  const r = await b.invoke("import_clipboard_image", { data: png(64, 48, [200, 80, 60]).toString("base64"), source: null });
  assert.equal(r.ok, true, JSON.stringify(r));
  const p = await page(b, "index.html?tray=1");
  await p.page.waitForSelector('[data-qa="tray-age"]');
  const age = await p.page.textContent('[data-qa="tray-age"]');
  assert.match(age, /^(just now|\d+ min ago|\d+ h ago|\d+ days? ago|\d{1,2} \w{3} \d{4})$/);
  assert.equal(await p.page.textContent(".tray-card-title"), "Last added");
});

test("a 13 MiB drop is one drop_begin, three drop_append and one drop_commit", async (t) => {
  const b = await bridge({ vault: true });
  if (!(await hasCommand(b, "drop_begin", { token: "probe", name: "probe.bin" }))) {
    t.skip("drop_begin is not in this build's command table yet");
    return;
  }
  const p = await page(b, "");
  await p.page.waitForSelector('[data-qa="main-window"][data-state="ready"]', { timeout: 15000 });
  await p.page.evaluate(() => {
    const bytes = new Uint8Array(13 * 1024 * 1024);
    const file = new File([bytes], "big.png", { type: "image/png" });
    const dt = new DataTransfer();
    dt.items.add(file);
    const target = document.querySelector('[data-qa="grid"]');
    target.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true, clientX: 300, clientY: 300 }));
  });
  await waitFor(() => p.invokes.find((c) => c.cmd === "drop_commit"), 60000, "drop_commit");
  const drops = p.invokes.filter((c) => c.cmd.startsWith("drop_"));
  assert.deepEqual(drops.map((c) => c.cmd), ["drop_begin", "drop_append", "drop_append", "drop_append", "drop_commit"]);
  const slices = drops.filter((c) => c.cmd === "drop_append").map((c) => Buffer.from(c.args.data, "base64").length);
  assert.deepEqual(slices, [6 * 1048576, 6 * 1048576, 1048576]);
});

test("page errors land in the journal in its line form", async () => {
  const b = await bridge({ vault: true });
  const p = await page(b, "");
  await p.page.waitForSelector('[data-qa="main-window"]');
  await p.page.evaluate(() => {
    setTimeout(() => {
      throw new Error("e2e boom");
    });
    Promise.reject(new Error("e2e promise"));
    const s = document.createElement("script");
    s.textContent = "window.__inline = 1";
    document.head.append(s);
  });
  const lines = await waitFor(
    async () => {
      const l = await p.page.evaluate(() => window.__corvaneJournal());
      return l.some((x) => x.includes("e2e boom")) && l.some((x) => x.includes(" csp ")) && l.some((x) => x.includes("e2e promise")) ? l : null;
    },
    5000,
    "journal lines",
  );
  const iso = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z";
  assert.ok(lines.some((l) => new RegExp(`^${iso} error .*e2e boom`).test(l)), lines.join("\n"));
  assert.ok(lines.some((l) => new RegExp(`^${iso} rejection Error: e2e promise$`).test(l)), lines.join("\n"));
  assert.ok(lines.some((l) => new RegExp(`^${iso} csp script-src(-elem)? blocked inline `).test(l)), lines.join("\n"));
  assert.ok(lines.every((l) => l.length <= 600));
});
