import { prefs, readAddons, readCapture, readTheme, readProgress, writeProgress, readUi } from "../prefs";

beforeEach(() => localStorage.clear());

test.each([
  ["nothing saved", {}, { links: true, articles: true, visual: true, curator: true, agent: false }],
  ["older switches off", { "mod.clipper": "0", "mod.ai": "0" }, { links: false, articles: false, visual: true, curator: false, agent: false }],
  ["older switches on", { "mod.clipper": "1", "mod.ai": "1" }, { links: true, articles: true, visual: true, curator: true, agent: false }],
  ["addons wins over older switches", { addons: '{"links":false,"articles":true,"visual":false,"curator":true}', "mod.clipper": "1" }, { links: false, articles: true, visual: false, curator: true, agent: false }],
  ["agent saved on", { addons: '{"links":true,"articles":true,"visual":true,"curator":true,"agent":true}' }, { links: true, articles: true, visual: true, curator: true, agent: true }],
  ["broken JSON falls back", { addons: "{nope", "mod.ai": "0" }, { links: true, articles: true, visual: true, curator: false, agent: false }],
])("add-ons: %s", (_n, saved, want) => {
  for (const [k, v] of Object.entries(saved)) localStorage.setItem(k, v as string);
  expect(readAddons()).toEqual(want);
});

test("defaults of the page preferences", () => {
  expect(readCapture()).toEqual({ copy: false, target: "none", quick: true });
  expect(readTheme()).toBe("system");
  expect(readUi()).toEqual({ hoverPlay: true, panelsLaunch: "remember", readerFont: "sans" });
  expect([prefs.viewMode(), prefs.sort(), prefs.sortDir(), prefs.articleSort(), prefs.linkDir()]).toEqual(["grid", "import", "desc", "saved", "desc"]);
  expect([prefs.cellTarget(), prefs.colorTol(), prefs.typeBadge(), prefs.readerSummary()]).toEqual([260, 0.22, true, false]);
  localStorage.setItem("theme", "purple");
  localStorage.setItem("cellTarget", "abc");
  expect([readTheme(), prefs.cellTarget()]).toEqual(["system", 260]);
});

test("reading progress keeps three decimals and only grows", () => {
  writeProgress("h", 0.12345);
  expect(localStorage.getItem("read:h")).toBe("0.123");
  writeProgress("h", 0.05);
  expect(readProgress("h")).toBe(0.123);
  writeProgress("h", 2);
  expect(readProgress("h")).toBe(1);
});
