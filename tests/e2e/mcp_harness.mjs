// The agent server for end-to-end tests: a back end started with --test-bridge
// whose local endpoint listens on a free CORVANE_CLIP_PORT, with the agent add-on
// switched on, and clients of the official MCP TypeScript SDK connected to it.
//
//   const agent = await startAgent(exe, { write: true, vault: true });
//   const client = await agent.connect();              // Authorization: Bearer <token>
//   const other = await agent.connect({ header: "x-corvane-token" });
//   const tools = (await client.listTools()).tools;
//   const r = await client.callTool({ name: "set_rating", arguments: { ids: [1], rating: 3 } });
//   await agent.allowChanges(false);                   // settings.json `agent_write`, read on the next call
//   await agent.stop();                                 // closes the clients, ends the bridge
//
// `agent.bridge` is the harness.mjs bridge (invoke, test, cfg, vault…), so a test
// can fill the library, read `agent_log` or switch the add-on off again.
import { readFileSync, writeFileSync, existsSync } from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import path from "node:path";
import { repo, startBridge } from "./harness.mjs";

const require = createRequire(path.join(repo, "frontend", "package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = require("@modelcontextprotocol/sdk/client/streamableHttp.js");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export const ADDONS_ON = { links: true, articles: true, visual: true, curator: true, agent: true };

// Starts the bridge and waits for its endpoint. `write` sets `agent_write` before
// start; `vault`, `prepare` and `env` are passed on to startBridge.
export async function startAgent(exe, { write = false, vault = true, prepare = null, env = {} } = {}) {
  const clipPort = await freePort();
  const bridge = await startBridge(exe, {
    vault,
    env: { CORVANE_CLIP_PORT: String(clipPort), ...env },
    prepare: (tmp, home) => ({ ...(prepare ? prepare(tmp, home) ?? {} : {}), agent_write: write }),
  });
  const clients = [];
  try {
    const on = await bridge.invoke("set_addons", { addons: ADDONS_ON });
    if (!on.ok) throw new Error(`set_addons: ${on.error}`);
    const token = (await bridge.invoke("get_clip_token")).value;
    const base = `http://127.0.0.1:${clipPort}`;
    const deadline = Date.now() + 20000;
    for (;;) {
      try {
        if ((await fetch(base + "/health")).ok) break;
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline) throw new Error(`the endpoint did not answer on ${clipPort}`);
      await sleep(100);
    }
    const url = new URL(base + "/mcp");
    return {
      bridge,
      clipPort,
      token,
      url,
      // A connected SDK client. `header`: "authorization" (Bearer) or
      // "x-corvane-token"; `token` defaults to the endpoint's. Rejects when the
      // handshake fails (a wrong token, the add-on off).
      async connect({ header = "authorization", token: given = token, name = "corvane-e2e" } = {}) {
        const headers = header === "authorization" ? { Authorization: `Bearer ${given}` } : { [header]: given };
        const client = new Client({ name, version: "1.0.0" });
        const transport = new StreamableHTTPClientTransport(url, { requestInit: { headers } });
        await client.connect(transport);
        clients.push(client);
        return client;
      },
      // Writes `agent_write` into settings.json, keeping the other keys.
      allowChanges(value) {
        const file = path.join(bridge.cfg, "settings.json");
        const settings = existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : {};
        settings.agent_write = value;
        writeFileSync(file, JSON.stringify(settings, null, 2));
      },
      async stop() {
        for (const c of clients) await c.close().catch(() => {});
        await bridge.stop();
      },
    };
  } catch (e) {
    await bridge.stop();
    throw e;
  }
}
