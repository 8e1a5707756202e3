// The agent server through the official MCP TypeScript SDK: the handshake with
// either token header, the tool and prompt lists, a prompt plan, a write refused
// while changes are off, and a wrong token.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startAgent } from "./mcp_harness.mjs";

const exe = process.env.CORVANE_EXE;
if (!exe) throw new Error("CORVANE_EXE is not set");

let agent;

before(async () => {
  agent = await startAgent(exe);
});

after(async () => {
  await agent?.stop();
});

const TASTE_DARK_FUTURISM = [
  'Write the taste of "Dark Futurism" in my Corvane library, so that another agent can reproduce the look without seeing the pictures.',
  "",
  '1. Call constellation with the query "Dark Futurism" (it may be cut to its first word: if it looks incomplete, ask me for the rest first).',
  "2. Look closely at 4 to 6 representative items with get_image (size 800).",
  "3. Write the brief in these sections: Mood (two sentences). Colour (hex values with roles: background, surface, text, accent, and rough proportions). Type (families or close free alternatives, weights, sizes, case, tracking). Layout and spacing (grid, density, alignment, white space). Shapes and details (radii, borders, shadows, textures, icons). Imagery (photo or illustration style). Avoid (five concrete things that would break this taste, including the usual AI defaults that do not belong here). Concrete values over adjectives, under 400 words.",
  "4. Show me the brief, then save it with save_taste, with the palette you used. If the set does not come from a collection, propose a name, then create it with create_collection and add_to_collection before saving. If changes are not allowed, tell me to turn on Allow changes in Corvane, Settings, Add-ons, Agent access.",
].join("\n");

test("the SDK connects with either token header and reads both lists", async () => {
  for (const header of ["authorization", "x-corvane-token"]) {
    const client = await agent.connect({ header });
    assert.deepEqual(client.getServerVersion()?.name, "corvane");
    const tools = (await client.listTools()).tools.map((t) => t.name);
    assert.deepEqual(tools, [
      "library_overview", "list_collections", "get_taste", "list_tags", "list_items", "get_item",
      "get_image", "contact_sheet", "search", "similar_items", "constellation",
    ]);
    const prompts = (await client.listPrompts()).prompts.map((p) => p.name);
    assert.deepEqual(prompts, ["taste", "use_taste", "catalog", "constellation"]);
  }
});

test("a prompt comes back as one user message", async () => {
  const client = await agent.connect();
  const got = await client.getPrompt({ name: "taste", arguments: { target: "Dark_Futurism" } });
  assert.equal(got.description, "Look at a collection (or an idea) and write its taste as a brief any agent can reproduce, then save it in Corvane.");
  assert.deepEqual(got.messages, [{ role: "user", content: { type: "text", text: TASTE_DARK_FUTURISM } }]);
  await assert.rejects(client.getPrompt({ name: "Taste" }), /unknown prompt: Taste/);
});

test("a write is refused while changes are off and listed once they are on", async () => {
  const client = await agent.connect();
  const refused = await client.callTool({ name: "set_rating", arguments: { ids: [1], rating: 3 } });
  assert.equal(refused.isError, true);
  assert.equal(refused.content[0].text, "Changes are not allowed. The user can turn on 'Allow changes' in Corvane, Settings, Add-ons, Agent access.");
  const log = await agent.bridge.invoke("agent_log");
  assert.deepEqual({ ...log.value[0], at: 0 }, { at: 0, tool: "set_rating", summary: "refused: changes not allowed", write: true, ok: false });

  agent.allowChanges(true);
  assert.equal((await client.listTools()).tools.length, 22);
  agent.allowChanges(false);
  assert.equal((await client.listTools()).tools.length, 11);
});

test("a wrong token does not connect", async () => {
  await assert.rejects(agent.connect({ token: "wrong" }), (e) => e.code === 401 && /unauthorized/.test(e.message));
  await assert.rejects(agent.connect({ header: "x-corvane-token", token: agent.token + "x" }), (e) => e.code === 401 && /unauthorized/.test(e.message));
});
