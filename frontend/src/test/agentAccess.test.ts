import { describe, expect, it } from "vitest";
import { activityRow, readConfig, readLog, snippets } from "../settings/agentAccess";
import { AGENT_REPLAYABLE } from "../undo";

const config = { url: "http://127.0.0.1:9000/mcp", token: "abc123", write: false };

describe("Agent access page", () => {
  it("gives three ways to connect, each with the address and the token", () => {
    const [claude, raycast, other] = snippets(config);
    expect(claude.text).toBe('claude mcp add --transport http corvane http://127.0.0.1:9000/mcp --header "Authorization: Bearer abc123"');
    expect(JSON.parse(raycast.text)).toEqual({ mcpServers: { corvane: { url: config.url, headers: { Authorization: "Bearer abc123" } } } });
    expect(JSON.parse(other.text)).toEqual({ mcpServers: { corvane: { type: "http", url: config.url, headers: { Authorization: "Bearer abc123" } } } });
    expect([claude.title, raycast.title, other.title]).toEqual(["Claude Code", "Raycast", "Other clients"]);
  });

  it("reads the back end's answers defensively", () => {
    expect(readConfig({ url: "u", token: "t", write: "true" })).toEqual({ url: "u", token: "t", write: false });
    expect(readConfig({ url: "u" })).toBeNull();
    expect(readConfig(null)).toBeNull();
    const many = Array.from({ length: 45 }, (_, i) => ({ at: i, tool: `t${i}`, summary: "s", write: false, ok: true }));
    expect(readLog(many).map((e) => e.tool)).toEqual(many.slice(0, 40).map((e) => e.tool));
    expect(readLog([{ tool: 3 }, null, { tool: "x" }])).toEqual([{ at: 0, tool: "x", summary: "", write: false, ok: false }]);
    expect(readLog("nope")).toEqual([]);
  });

  it("marks failed calls before writing ones", () => {
    const now = 1_000_000_000_000;
    const at = now / 1000 - 120;
    const cases: [boolean, boolean, string | null][] = [
      [false, true, null],
      [true, true, "write"],
      [true, false, "failed"],
      [false, false, "failed"],
    ];
    for (const [write, ok, mark] of cases) {
      const row = activityRow({ at, tool: "set_tags", summary: "1 item: +a", write, ok }, now);
      expect(row.mark).toBe(mark);
      expect(row.age).toBe("2 min ago");
    }
  });

  it("can replay every command the agent's write tools announce", () => {
    const announced = ["add_tag", "remove_tag", "rename_tag", "delete_tag", "restore_tag", "set_folder_membership", "delete_folder", "update_asset_text", "set_rating", "set_collection_taste"];
    expect(announced.filter((c) => !AGENT_REPLAYABLE.has(c))).toEqual([]);
  });
});
