// The Agent access page against the real back end: the address and token in the
// three snippets, "Allow changes" stored and springing back when settings.json
// cannot be written, and an agent's call showing up under Activity.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, rmSync } from "node:fs";
import path from "node:path";
import { closeBrowser, openPage, repo, waitFor } from "./harness.mjs";
import { startAgent } from "./mcp_harness.mjs";
import { fillVault } from "./fixture.mjs";

const exe = process.env.CORVANE_EXE;
if (!exe) throw new Error("CORVANE_EXE is not set");
const artifacts = process.env.CORVANE_ARTIFACTS || path.join(repo, "build", "artifacts");

let agent;
let b;
let p;
let port;
let token;

const settingsFile = () => path.join(b.cfg, "settings.json");
const switchState = () => p.page.getAttribute('[data-qa="agent-write"]', "data-on");

before(async () => {
  agent = await startAgent(exe, { write: false });
  b = agent.bridge;
  port = agent.clipPort;
  fillVault(b, { items: 60 });
  p = await openPage(b, "");
  await p.page.waitForSelector('[data-qa="main-window"][data-state="ready"]', { timeout: 15000 });
  token = (await b.invoke("get_clip_token")).value;
  mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  await p?.close().catch(() => {});
  await agent?.stop().catch(() => {});
  await closeBrowser();
});

async function openAgentPage() {
  await b.invoke("shell:event_emit", { event: "menu", payload: "settings" });
  await p.page.waitForSelector('[data-qa="settings"]');
  await p.page.click('[data-qa="settings-tab-addons"]');
  // Turning the add-on on opens its page, as a user finds it.
  await p.page.click('[data-qa="addon-switch-agent"]');
  await p.page.waitForSelector('[data-qa="agent-page"] [data-qa="agent-snippet-claude"]');
}

test("the snippets carry the endpoint's address and, when copied, the token", async () => {
  await openAgentPage();
  const url = `http://127.0.0.1:${port}/mcp`;
  const shown = await p.page.$$eval('[data-qa="agent-code"]', (els) => els.map((e) => e.textContent));
  assert.equal(shown.length, 3);
  // On screen the token is masked; Copy hands over the whole snippet with it.
  assert.ok(shown.every((text) => !text.includes(token) && text.includes("Bearer ••••••••")), shown.join("\n"));
  await p.page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: b.base });
  const code = [];
  for (const id of ["claude", "raycast", "other"]) {
    await p.page.click(`[data-qa="agent-copy-${id}"]`);
    code.push(await p.page.evaluate(() => navigator.clipboard.readText()));
  }
  assert.equal(code[0], `claude mcp add --transport http corvane ${url} --header "Authorization: Bearer ${token}"`);
  for (const json of code.slice(1)) {
    const server = JSON.parse(json).mcpServers.corvane;
    assert.equal(server.url, url);
    assert.equal(server.headers.Authorization, `Bearer ${token}`);
  }
  assert.equal(JSON.parse(code[2]).mcpServers.corvane.type, "http");
  await p.page.click('[data-qa="agent-copy-token-claude"]');
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), token);
  await waitFor(async () => (await p.page.$('[data-qa="agent-activity-empty"]')) !== null, 5000, "empty activity");
  assert.equal(await p.page.textContent('[data-qa="agent-activity-empty"]'), "No calls yet.");
  for (const theme of ["light", "dark"]) {
    await p.page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await p.page.locator('[data-qa="settings"]').screenshot({ path: path.join(artifacts, `agent-access-${theme}.png`) });
  }
  await p.page.evaluate(() => (document.documentElement.dataset.theme = "light"));
});

test("Allow changes is stored, and springs back when settings.json cannot be written", async () => {
  assert.equal(await switchState(), "0");
  await p.page.click('[data-qa="agent-write"]');
  await waitFor(() => JSON.parse(readFileSync(settingsFile(), "utf8")).agent_write === true, 5000, "agent_write true");
  assert.equal(await switchState(), "1");
  assert.equal((await b.invoke("agent_config")).value.write, true);
  await p.page.click('[data-qa="agent-write"]');
  await waitFor(() => JSON.parse(readFileSync(settingsFile(), "utf8")).agent_write === false, 5000, "agent_write false");

  // settings.json made a folder: the write fails and the switch shows the truth.
  rmSync(settingsFile());
  mkdirSync(settingsFile());
  await p.page.click('[data-qa="agent-write"]');
  await p.page.waitForSelector('[data-qa="agent-error"]');
  await waitFor(async () => (await switchState()) === "0", 5000, "switch back off");
  assert.equal((await b.invoke("agent_config")).value.write, false);
  rmSync(settingsFile(), { recursive: true });
});

test("an agent's call appears under Activity", async () => {
  const client = await agent.connect({ name: "activity-test" });
  // A write that changed the library, then one refused once changes are off.
  assert.equal((await b.invoke("set_agent_write", { allowed: true })).ok, true);
  assert.notEqual((await client.callTool({ name: "set_rating", arguments: { ids: [1], rating: 3 } })).isError, true);
  assert.equal((await b.invoke("set_agent_write", { allowed: false })).ok, true);
  assert.equal((await client.callTool({ name: "set_rating", arguments: { ids: [1], rating: 4 } })).isError, true);
  await waitFor(async () => (await p.page.$$('[data-qa="agent-call"]')).length >= 2, 5000, "two calls listed");
  const rows = await p.page.$$eval('[data-qa="agent-call"]', (els) =>
    els.map((e) => ({ tool: e.querySelector(".agent-tool").textContent, mark: e.getAttribute("data-mark") })),
  );
  assert.deepEqual(rows.slice(0, 2), [
    { tool: "set_rating", mark: "failed" },
    { tool: "set_rating", mark: "write" },
  ]);
  assert.equal(await p.page.$('[data-qa="agent-activity-empty"]'), null);
  await p.page.evaluate(() => {
    const body = document.querySelector(".set-body");
    body.scrollTop = body.scrollHeight;
  });
  await p.page.locator('[data-qa="settings"]').screenshot({ path: path.join(artifacts, "agent-access-activity.png") });
});
