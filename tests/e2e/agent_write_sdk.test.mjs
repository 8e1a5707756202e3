// The agent's write tools through the protocol's SDK on the bridge's endpoint:
// the gate of "Allow changes" (switched with the page's own command), the full
// tool list once changes are allowed, and the undoable action a write announces.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { startAgent } from "./mcp_harness.mjs";
import { fillVault } from "./fixture.mjs";

const exe = process.env.CORVANE_EXE;
if (!exe) throw new Error("CORVANE_EXE is not set");

let agent;
let client;

before(async () => {
  agent = await startAgent(exe, { write: false });
  fillVault(agent.bridge, { items: 12 });
  client = await agent.connect();
});

after(async () => {
  await agent?.stop().catch(() => {});
});

const events = async (name) => (await agent.bridge.test("events")).filter((e) => e.event === name);

test("a write while changes are off is refused and journalled", async () => {
  const r = await client.callTool({ name: "set_rating", arguments: { ids: [1], rating: 4 } });
  assert.equal(r.isError, true);
  assert.match(r.content[0].text, /^Changes are not allowed\. /);
  const log = (await agent.bridge.invoke("agent_log")).value;
  assert.deepEqual({ tool: log[0].tool, write: log[0].write, ok: log[0].ok }, { tool: "set_rating", write: true, ok: false });
});

test("with changes allowed, set_tags edits item 3 only and announces its inverse", async () => {
  assert.equal((await agent.bridge.invoke("set_agent_write", { allowed: true })).ok, true);
  const { tools } = await client.listTools();
  assert.equal(tools.length, 22);

  const r = await client.callTool({ name: "set_tags", arguments: { ids: [3, "x", 4.5], add: [" Dusk "] } });
  assert.notEqual(r.isError, true, JSON.stringify(r));
  assert.deepEqual(JSON.parse(r.content[0].text), { added: ["Dusk"], items: 1, ok: true, removed: [] });
  const dusk = (await agent.bridge.invoke("list_tags")).value.find((x) => x.name === "Dusk");
  assert.equal(dusk.count, 1);
  const meta = (await agent.bridge.invoke("asset_meta", { assetId: 3 })).value;
  assert.ok(meta.tags.some((t) => t.name === "Dusk"));

  const last = (await events("agent-action")).at(-1).payload;
  assert.equal(last.label, "Agent: Edit Tags");
  assert.deepEqual(last.redo, [{ cmd: "add_tag", args: { assetId: 3, name: "Dusk" } }]);
  assert.deepEqual(last.undo, [{ cmd: "remove_tag", args: { assetId: 3, tagId: dusk.id } }]);
});

test("a taste saved by the agent is undone and redone with the page's command", async () => {
  const made = await client.callTool({ name: "create_collection", arguments: { name: "Paper" } });
  assert.notEqual(made.isError, true, JSON.stringify(made));
  const r = await client.callTool({ name: "save_taste", arguments: { collection: "paper", brief: "Warm paper.", palette: [{ hex: "#a1b2c3" }] } });
  assert.notEqual(r.isError, true, JSON.stringify(r));
  const answer = JSON.parse(r.content[0].text);
  assert.equal(answer.replaced, false);
  const { redo, undo } = (await events("agent-action")).at(-1).payload;
  assert.deepEqual(undo, [{ cmd: "set_collection_taste", args: { folderId: answer.collection.id, text: null } }]);
  assert.match(redo[0].args.text, /\n  - \{ hex: "#A1B2C3" \}\n---\n\nWarm paper\.\n$/);

  const note = path.join(agent.bridge.vault, answer.file);
  assert.equal(readFileSync(note, "utf8"), redo[0].args.text);
  assert.equal((await agent.bridge.invoke(undo[0].cmd, undo[0].args)).ok, true);
  assert.equal(existsSync(note), false);
  assert.equal((await agent.bridge.invoke(redo[0].cmd, redo[0].args)).ok, true);
  assert.equal(readFileSync(note, "utf8"), redo[0].args.text);
});

test("import_url saves a loopback page as a bookmark, once", async () => {
  const server = http.createServer((_, res) => {
    res.writeHead(200, { "content-type": "text/html" });
    res.end("<!doctype html><html><head><title>Shelf</title></head><body>A shelf.</body></html>");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  try {
    const url = `http://127.0.0.1:${server.address().port}/shelf`;
    const first = await client.callTool({ name: "import_url", arguments: { url, kind: "link" } });
    assert.notEqual(first.isError, true, JSON.stringify(first));
    const made = JSON.parse(first.content[0].text);
    assert.deepEqual({ created: made.created, kind: made.kind }, { created: true, kind: "bookmark" });
    const again = JSON.parse((await client.callTool({ name: "import_url", arguments: { url, kind: "link" } })).content[0].text);
    assert.deepEqual(again, { ...made, created: false });
    const log = (await agent.bridge.invoke("agent_log")).value;
    assert.equal(log[0].summary, `${url} → #${made.id} (bookmark, already there)`);
  } finally {
    server.close();
  }
});
