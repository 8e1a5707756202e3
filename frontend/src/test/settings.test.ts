import { addonCount, cardState, needsPage, type AddonFacts } from "../settings/addons";
import { shortcutText } from "../settings/shortcuts";
import { DEFAULT_ADDONS } from "../prefs";

const NONE: AddonFacts = { model: null, keyPresent: null, aiModel: null };
const KNOWN: AddonFacts = { model: { installed: true, indexed: 1234 }, keyPresent: true, aiModel: null };
const BARE: AddonFacts = { model: { installed: false, indexed: 0 }, keyPresent: false, aiModel: null };

test.each([
  ["links", true, KNOWN, "On", null],
  ["articles", false, KNOWN, "Off", null],
  ["visual", true, KNOWN, "Installed · 1,234 indexed", "Options"],
  ["visual", true, BARE, "Not installed · 300 MB", "Install"],
  ["visual", false, NONE, "Off", null],
  ["curator", true, KNOWN, "Ready · gpt-4o-mini", "Options"],
  ["curator", true, { ...KNOWN, aiModel: "llava" }, "Ready · llava", "Options"],
  ["curator", true, BARE, "No API key yet", "Add key"],
  ["curator", true, NONE, "On", null],
  ["agent", false, NONE, "Local MCP on 127.0.0.1", "Options"],
] as const)("%s on=%s → %s", (id, on, facts, text, action) => {
  expect(cardState(id, on, facts)).toEqual({ text, action });
});

test("turning on opens the page only where the add-on cannot work yet", () => {
  expect([needsPage("curator", BARE), needsPage("visual", BARE), needsPage("agent", KNOWN)]).toEqual([true, true, true]);
  expect([needsPage("curator", KNOWN), needsPage("visual", KNOWN), needsPage("links", BARE), needsPage("visual", NONE)]).toEqual([false, false, false, false]);
});

test("the tab counts the switches that are on", () => {
  expect(addonCount(DEFAULT_ADDONS)).toBe("4/5");
  expect(addonCount({ ...DEFAULT_ADDONS, agent: true })).toBe("5/5");
});

test.each([
  ["CmdOrCtrl+Shift+M", "Ctrl+Shift+M"],
  ["CmdOrCtrl+Shift+Semicolon", "Ctrl+Shift+;"],
  ["Ctrl+Alt+Space", "Ctrl+Alt+Space"],
  ["Super+Option+k", "Super+Alt+K"],
  ["Command+Comma", "Ctrl+,"],
])("%s reads %s", (accel, text) => {
  expect(shortcutText(accel)).toBe(text);
});
