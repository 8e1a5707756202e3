import { describe, expect, it } from "vitest";
import { connected, featured, shortName, type BrowserRow } from "../settings/BrowserTab";

const row = (id: string, over: Partial<BrowserRow> = {}): BrowserRow => ({
  id,
  name: id,
  family: "chromium",
  installed: false,
  app_path: null,
  icon: null,
  last_seen: null,
  store_url: null,
  is_default: false,
  ...over,
});

describe("Browser tab", () => {
  it("speaks of the default browser, else the first installed that is not Safari", () => {
    const cases: [BrowserRow[], string | undefined][] = [
      [[row("safari", { installed: true }), row("chrome", { installed: true }), row("firefox", { installed: true, is_default: true })], "firefox"],
      [[row("safari", { installed: true }), row("chrome", { installed: true }), row("firefox", { installed: true })], "chrome"],
      [[row("safari", { installed: true }), row("chrome")], "safari"],
      [[row("safari"), row("chrome")], "safari"],
      [[], undefined],
    ];
    for (const [rows, want] of cases) expect(featured(rows)?.id).toBe(want);
  });

  it("counts an extension as connected for a week", () => {
    const now = 1_700_000_000;
    expect(connected(row("chrome", { last_seen: now - 7 * 24 * 3600 }), now)).toBe(true);
    expect(connected(row("chrome", { last_seen: now - 7 * 24 * 3600 - 1 }), now)).toBe(false);
    expect(connected(row("chrome"), now)).toBe(false);
  });

  it("drops the maker from names", () => {
    expect(["Google Chrome", "Microsoft Edge", "Brave", "Firefox"].map(shortName)).toEqual(["Chrome", "Edge", "Brave", "Firefox"]);
  });
});
