// A grid answer of more than a mebibyte through the test bridge: the first records
// are shown while the rest is still on its way, and the whole grid then follows
// with those cells where they were.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { closeBrowser, openPage, startBridge, waitFor } from "./harness.mjs";
import { fillVault } from "./fixture.mjs";

const exe = process.env.CORVANE_EXE;
if (!exe) throw new Error("CORVANE_EXE is not set");

let b;
let p;

after(async () => {
  await p?.close().catch(() => {});
  await b?.stop().catch(() => {});
  await closeBrowser();
});

// Keeps the count line and the cells of the first moment cells are in the page.
function firstCells() {
  const obs = new MutationObserver(() => {
    const cells = [...document.querySelectorAll('[data-qa="cell"]')];
    if (cells.length === 0) return;
    obs.disconnect();
    window.__first = {
      count: document.querySelector('[data-qa="count-line"]')?.textContent ?? null,
      cells: cells.map((c) => `${c.dataset.id}@${c.style.transform}`).sort(),
    };
  });
  obs.observe(document, { childList: true, subtree: true });
}

test("a long grid answer shows its head first, then the whole grid around the same cells", async () => {
  b = await startBridge(exe, { vault: true });
  const made = fillVault(b, { items: 6000 });
  const shown = made.items - made.trash;
  p = await openPage(b, "", { init: firstCells });
  await waitFor(async () => (await p.page.textContent('[data-qa="count-line"]')) === `${shown} items`, 20000, "the whole grid");

  const first = await p.page.evaluate(() => window.__first);
  // The count is not known from a head: cells shown under an empty count line came
  // from the head of the answer.
  assert.equal(first.count, "");
  assert.ok(first.cells.length > 0);
  const now = await p.page.$$eval('[data-qa="cell"]', (cells) => cells.map((c) => `${c.dataset.id}@${c.style.transform}`).sort());
  assert.deepEqual(now, first.cells);
});
