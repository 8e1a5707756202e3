// The agent's write tools through a real agent client (the protocol's SDK) on
// the bridge's local endpoint: the gate of "Allow changes", the full tool list
// once changes are allowed, and the undoable action a write announces.
// Skipped while this build has no agent server or the SDK is not installed.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import { hasCommand, startBridge } from "./harness.mjs";
import { fillVault } from "./fixture.mjs";

const exe = process.env.CORVANE_EXE;
if (!exe) throw new Error("CORVANE_EXE is not set");

let b;
let port;
let client = null;
let skip = null;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port: free } = s.address();
      s.close(() => resolve(free));
    });
  });
}

before(async () => {
  port = await freePort();
  b = await startBridge(exe, { vault: true, env: { CORVANE_CLIP_PORT: String(port) } });
  fillVault(b, { items: 12 });
  if (!(await hasCommand(b, "agent_log"))) {
    skip = "the agent server is not in this build yet";
    return;
  }
  let sdk;
  try {
    sdk = {
      ...(await import("@modelcontextprotocol/sdk/client/index.js")),
      ...(await import("@modelcontextprotocol/sdk/client/streamableHttp.js")),
    };
  } catch {
    skip = "the agent SDK is not installed";
    return;
  }
  const addons = { links: true, articles: true, visual: true, curator: true, agent: true };
  assert.equal((await b.invoke("set_addons", { addons })).ok, true);
  const token = (await b.invoke("get_clip_token")).value;
  client = new sdk.Client({ name: "write-tools-test", version: "1.0.0" });
  await client.connect(
    new sdk.StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
      requestInit: { headers: { Authorization: `Bearer ${token}` } },
    }),
  );
});

after(async () => {
  await client?.close().catch(() => {});
  await b?.stop().catch(() => {});
});

const events = async (name) => (await b.test("events")).filter((e) => e.event === name);

test("a write while changes are off is refused and journalled", async (t) => {
  if (skip) return t.skip(skip);
  const r = await client.callTool({ name: "set_rating", arguments: { ids: [1], rating: 4 } });
  assert.equal(r.isError, true);
  assert.match(r.content[0].text, /^Changes are not allowed\. /);
  const log = (await b.invoke("agent_log")).value;
  assert.deepEqual({ tool: log[0].tool, write: log[0].write, ok: log[0].ok }, { tool: "set_rating", write: true, ok: false });
});

test("with changes allowed, set_tags edits item 3 only and announces its inverse", async (t) => {
  if (skip) return t.skip(skip);
  assert.equal((await b.invoke("set_agent_write", { allowed: true })).ok, true);
  const { tools } = await client.listTools();
  assert.equal(tools.length, 22);

  const r = await client.callTool({ name: "set_tags", arguments: { ids: [3, "x", 4.5], add: [" Dusk "] } });
  assert.notEqual(r.isError, true, JSON.stringify(r));
  assert.deepEqual(JSON.parse(r.content[0].text), { added: ["Dusk"], items: 1, ok: true, removed: [] });
  const tags = (await b.invoke("list_tags")).value;
  const dusk = tags.find((x) => x.name === "Dusk");
  assert.equal(dusk.count, 1);

  const actions = await events("agent-action");
  const last = actions.at(-1).payload;
  assert.equal(last.label, "Agent: Edit Tags");
  assert.deepEqual(last.redo, [{ cmd: "add_tag", args: { assetId: 3, name: "Dusk" } }]);
  assert.deepEqual(last.undo, [{ cmd: "remove_tag", args: { assetId: 3, tagId: dusk.id } }]);
});
