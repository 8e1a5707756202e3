// An outside agent reading the library: the official TypeScript SDK of the Model
// Context Protocol as the client, against `corvane --test-bridge` with the agent
// add-on on and the local endpoint on a free port. Lists the tools, pages
// through items, fetches a picture and a contact sheet, and searches a library
// that has no ranking, so the search answers by text.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { fillVault } from "./fixture.mjs";
import { startAgent } from "./mcp_harness.mjs";

const exe = process.env.CORVANE_EXE;
if (!exe) throw new Error("CORVANE_EXE is not set");

let agent;
let b;
let client;
let made;

// A JPEG from the fixture's PNG bytes, written where the item's preview goes:
// pictures are read by the decoder their file name names.
function jpegPreview(hash, sourcePng) {
  const out = path.join(b.vault, "thumbs", `${hash}_preview.jpg`);
  execFileSync("vips", ["copy", sourcePng, out]);
}

before(async () => {
  agent = await startAgent(exe, { vault: true });
  b = agent.bridge;
  made = fillVault(b, { items: 300 });
  // Item 10 (a 1000 × 1000 picture in collection Serif) gets a real 400 × 300 JPEG preview.
  const png = path.join(b.tmp, "preview.png");
  execFileSync("vips", ["black", png, "400", "300", "--bands", "3"]);
  const hash10 = (10n * 0x9e3779b97f4a7c15n & 0xffffffffffffffffn).toString(16).padStart(16, "0");
  jpegPreview(hash10, png);
  client = await agent.connect();
});

after(async () => {
  await agent?.stop();
});

const textOf = (result) => result.content.find((c) => c.type === "text").text;

test("tools/list names the read tools", async () => {
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  for (const n of ["library_overview", "list_collections", "get_taste", "list_tags", "list_items", "get_item", "get_image", "contact_sheet", "search", "similar_items"])
    assert.ok(names.includes(n), n);
});

test("list_items pages newest first to a last page without a cursor", async () => {
  const first = await client.callTool({ name: "list_items", arguments: { limit: 5 } });
  assert.equal(first.isError, false);
  const page = JSON.parse(textOf(first));
  const listed = made.items - made.trash;
  assert.equal(page.total, listed);
  assert.equal(page.count, 5);
  assert.equal(page.next_cursor, 5);
  assert.deepEqual(page.items.map((i) => i.id), [1, 2, 3, 4, 5]);
  assert.deepEqual(Object.keys(page.items[0]), [...Object.keys(page.items[0])].sort());
  const last = JSON.parse(textOf(await client.callTool({ name: "list_items", arguments: { limit: 200, cursor: listed - 3 } })));
  assert.equal(last.count, 3);
  assert.equal(last.next_cursor, null);
  const serif = JSON.parse(textOf(await client.callTool({ name: "list_items", arguments: { collection: "serif" } })));
  assert.equal(serif.total, 15);
  assert.equal(serif.items[0].id, 10);
});

test("get_image answers a JPEG with its caption", async () => {
  const r = await client.callTool({ name: "get_image", arguments: { id: 10, size: 1600 } });
  assert.equal(r.isError, false, JSON.stringify(r));
  const [img, caption] = r.content;
  assert.equal(img.type, "image");
  assert.equal(img.mimeType, "image/jpeg");
  const bytes = Buffer.from(img.data, "base64");
  assert.equal(bytes[0], 0xff);
  assert.equal(bytes[1], 0xd8);
  assert.equal(caption.text, "#10 picture-010.jpg (1000×1000)");
  const none = await client.callTool({ name: "get_image", arguments: { id: 3 } });
  assert.equal(none.isError, true);
  assert.equal(none.content[0].text, "no picture available for item 3");
});

test("contact_sheet draws the scope with its legend", async () => {
  const r = await client.callTool({ name: "contact_sheet", arguments: { collection: "Serif", limit: 4, columns: 2 } });
  assert.equal(r.isError, false, JSON.stringify(r));
  assert.equal(r.content[0].type, "image");
  const sheet = Buffer.from(r.content[0].data, "base64");
  const file = path.join(b.tmp, "sheet.jpg");
  writeFileSync(file, sheet);
  const width = Number(execFileSync("vipsheader", ["-f", "width", file]).toString().trim());
  const height = Number(execFileSync("vipsheader", ["-f", "height", file]).toString().trim());
  assert.deepEqual([width, height], [2 * 308 + 8, 2 * 330 + 8]);
  assert.equal(
    r.content[1].text,
    "4 of 15 items in Serif. Left to right, top to bottom:\n#10 picture-010.jpg\n#30 picture-030.jpg\n#50 picture-050.jpg\n#70 Study 70",
  );
});

test("search without a ranking answers the newest text matches", async () => {
  const r = await client.callTool({ name: "search", arguments: { query: "Study", limit: 3 } });
  assert.equal(r.isError, false, JSON.stringify(r));
  const found = JSON.parse(textOf(r));
  assert.equal(found.count, 3);
  assert.deepEqual(found.items.map((i) => i.title), ["Study 7", "Study 14", "Study 21"]);
  const blank = await client.callTool({ name: "search", arguments: { query: "  " } });
  assert.equal(blank.isError, true);
  assert.equal(blank.content[0].text, "query required");
});
