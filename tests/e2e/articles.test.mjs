// The article desk against the real back end (test bridge), in Chromium: an
// address pasted into the window is saved as an article from a loopback page and
// read in the desk with its picture from the vault; a short article counts as
// read soon after it opens; markup in saved text never runs.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { closeBrowser, openPage, repo, startBridge, waitFor } from "./harness.mjs";
import { catalogOf } from "./fixture.mjs";

const exe = process.env.CORVANE_EXE;
if (!exe) throw new Error("CORVANE_EXE is not set");
const artifacts = process.env.CORVANE_ARTIFACTS || path.join(repo, "build", "artifacts");
mkdirSync(artifacts, { recursive: true });

const open = [];
after(async () => {
  for (const c of open.reverse()) await c().catch(() => {});
  await closeBrowser();
});

// A 2 x 2 red PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==",
  "base64",
);
const words = (n) => Array.from({ length: n }, (_, i) => (i % 9 === 8 ? "harbour." : "boats")).join(" ");
const page = (title, body) => `<!doctype html><html><head><title>${title}</title></head><body><article>${body}</article></body></html>`;

function serve() {
  const hits = [];
  const server = http.createServer((req, res) => {
    hits.push(req.url);
    if (req.url === "/pic.png") {
      res.writeHead(200, { "content-type": "image/png" });
      return res.end(PNG);
    }
    if (req.url === "/story") {
      res.writeHead(200, { "content-type": "text/html" });
      return res.end(page("A long story", `<p>${words(200)}</p><p><img src="/pic.png" alt="Red"></p><p>${words(180)}</p>`));
    }
    if (req.url === "/short") {
      res.writeHead(200, { "content-type": "text/html" });
      return res.end(page("A short note", `<p>${words(42)}</p>`));
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, hits, url: (p) => `http://127.0.0.1:${server.address().port}${p}` })));
}

test("article desk: a pasted article with its picture from the vault, reading progress, no markup runs", async () => {
  const b = await startBridge(exe, { vault: true });
  open.push(() => b.stop());
  const web = await serve();
  open.push(() => new Promise((r) => web.server.close(r)));
  const p = await openPage(b, "");
  open.push(() => p.close());
  const pg = p.page;
  await pg.waitForSelector('[data-qa="grid"]');

  // The paste: probe, then the article import, then the desk shows it.
  await pg.evaluate((url) => {
    const data = new DataTransfer();
    data.setData("text/plain", url);
    window.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true }));
  }, web.url("/story"));
  await waitFor(() => p.invokes.find((c) => c.cmd === "import_url_as" && c.args.kind === "article"), 30000, "the article import");
  const saved = await waitFor(async () => {
    const all = await b.invoke("search_assets", { query: "", view: "articles", limit: 10, offset: 0 });
    return all.ok && all.value.find((a) => a.kind === "article");
  }, 30000, "the saved article");
  await waitFor(() => web.hits.includes("/pic.png"), 30000, "the picture's download");

  // The short one is saved through the command, and its stored text gets markup that must never run.
  const short = await b.invoke("import_url_as", { url: web.url("/short"), kind: "article" });
  assert.equal(short.ok, true, JSON.stringify(short));
  execFileSync("sqlite3", [catalogOf(b.tmp)], {
    input: `UPDATE assets SET content = content || '\n\n<img src="nothing.png" onerror="window.__ran = 1">' WHERE id = ${short.value.id};`,
  });

  await pg.keyboard.press("Control+4");
  await pg.waitForSelector(`[data-qa="desk-row"][data-id="${saved.id}"]`);
  await pg.click(`[data-qa="desk-row"][data-id="${saved.id}"]`);
  const img = pg.locator('[data-qa="reader-text"] img').first();
  await waitFor(() => img.evaluate((i) => i.complete && i.naturalWidth > 0), 15000, "the stored picture");
  const src = await img.getAttribute("src");
  assert.ok(!src.startsWith("http://127.0.0.1:" + new URL(web.url("/")).port), `picture from the vault, not the web: ${src}`);
  for (const theme of ["light", "dark"]) {
    await pg.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await pg.screenshot({ path: path.join(artifacts, `articles-desk-${theme}.png`) });
  }
  await pg.evaluate(() => (document.documentElement.dataset.theme = "light"));

  // The short article fits the view: read 1.5 s after it opens, not before.
  await pg.keyboard.press("ArrowUp");
  await pg.click(`[data-qa="desk-row"][data-id="${short.value.id}"]`);
  await pg.waitForSelector('[data-qa="reader-text"]');
  const hash = (await b.invoke("get_asset", { assetId: short.value.id })).value.hash;
  const progress = () => pg.evaluate((h) => Number(localStorage.getItem("read:" + h) ?? 0), hash);
  assert.ok((await progress()) < 1, "not read at once");
  await waitFor(async () => (await progress()) === 1, 5000, "read after 1.5 s").catch(async (e) => {
    const m = await pg.evaluate(() => {
      const r = document.querySelector('[data-qa="reader"]');
      return { client: r.clientHeight, scroll: r.scrollHeight, page: r.firstElementChild.offsetHeight, overflow: getComputedStyle(r).overflowY };
    });
    throw new Error(`${e.message}: ${JSON.stringify(m)} progress ${await progress()}`);
  });
  assert.equal(await pg.evaluate(() => window.__ran), undefined, "the saved markup's handler never ran");
  assert.equal(await pg.locator('[data-qa="reader-text"] img[onerror]').count(), 0);
  assert.equal(await pg.textContent('[data-qa="reader-end"]'), "End of article");

  // Tags from the reader.
  await pg.fill('[data-qa="reader-tag-input"]', "harbour");
  await pg.press('[data-qa="reader-tag-input"]', "Enter");
  await pg.waitForSelector('[data-qa="reader-tags"] .chip:has-text("harbour")');
});
