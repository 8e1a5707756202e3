import { kindFor, pasteAddress, sourceFromHtml, type PasteSurface } from "../paste";
import { DEFAULT_ADDONS, type Addons } from "../prefs";
import { UndoHistory } from "../undo";
import type { Args } from "../api";

function surface(addons: Partial<Addons>, choice: string | null = null) {
  const log: string[] = [];
  let a: Addons = { ...DEFAULT_ADDONS, ...addons };
  const toasts: { text: string; action?: { label: string; run: () => void } }[] = [];
  const ui: PasteSurface = {
    status: (t) => log.push(`status ${t}`),
    toast: (text, action) => toasts.push({ text, action }),
    dialog: (title, text) => log.push(`dialog ${title}: ${text}`),
    choose: async (title) => (log.push(`choose ${title}`), choice),
    addons: () => a,
    enableAddon: (k) => {
      a = { ...a, [k]: true };
      log.push(`enable ${k}`);
    },
    reload: () => log.push("reload"),
    history: new UndoHistory(() => {}),
  };
  return { ui, log, toasts };
}

function backend(probe: string, created = true) {
  const calls: { cmd: string; args: Args }[] = [];
  const run = async <T,>(cmd: string, args: Args): Promise<T> => {
    calls.push({ cmd, args });
    if (cmd === "probe_url") return probe as T;
    if (cmd.startsWith("import_")) return { id: 9, created } as T;
    return null as T;
  };
  return { calls, run };
}

test.each([
  [{ links: true, articles: true }, "article", "article"],
  [{ links: true, articles: true }, "link", "bookmark"],
  [{ links: false, articles: true }, "link", "article"],
  [{ links: true, articles: false }, "article", "bookmark"],
  [{ links: false, articles: false }, "article", null],
])("kind with %j and probe %s", (a, probe, want) => {
  expect(kindFor({ ...DEFAULT_ADDONS, ...a }, probe)).toBe(want);
});

test("both add-ons off: the user chooses, and Link turns the links add-on on", async () => {
  const { ui, log } = surface({ links: false, articles: false }, "bookmark");
  const b = backend("link");
  await pasteAddress("https://example.com/a", ui, b.run);
  expect(log).toContain("choose Save this page as…");
  expect(log).toContain("enable links");
  expect(b.calls.at(-1)).toEqual({ cmd: "import_url_as", args: { url: "https://example.com/a", kind: "bookmark" } });
});

test("a dismissed choice imports nothing", async () => {
  const { ui } = surface({ links: false, articles: false }, null);
  const b = backend("link");
  await pasteAddress("https://example.com/a", ui, b.run);
  expect(b.calls.map((c) => c.cmd)).toEqual(["probe_url"]);
});

test("a picture address goes through import_url; a failing probe counts as a link", async () => {
  const img = backend("image");
  await pasteAddress("https://example.com/p.jpg", surface({ links: false, articles: true }).ui, img.run);
  expect(img.calls.at(-1)).toEqual({ cmd: "import_url", args: { url: "https://example.com/p.jpg", allowBookmark: true } });
  const calls: string[] = [];
  const failing = async <T,>(cmd: string): Promise<T> => {
    calls.push(cmd);
    if (cmd === "probe_url") throw "offline";
    return { id: 1, created: true } as T;
  };
  await pasteAddress("https://example.com/", surface({}).ui, failing);
  expect(calls).toEqual(["probe_url", "import_url_as"]);
});

test("with both add-ons on, a new article offers Keep as link, which is undoable", async () => {
  const { ui, toasts } = surface({});
  const b = backend("article");
  await pasteAddress("https://example.com/story", ui, b.run);
  expect(toasts[0].text).toBe("Saved as article");
  expect(toasts[0].action?.label).toBe("Keep as link");
  toasts[0].action!.run();
  await new Promise((r) => setTimeout(r, 0));
  expect(b.calls.at(-1)).toEqual({ cmd: "set_kind", args: { assetId: 9, kind: "bookmark" } });
  expect(ui.history.undoLabel).toBe("Keep as Link");
});

test("an address already in the library says so", async () => {
  const { ui, log } = surface({ links: true, articles: false });
  await pasteAddress("https://example.com/", ui, backend("link", false).run);
  expect(log).toContain("dialog Paste: This item is already in your library.");
});

test("the source of a copied picture comes from its HTML", () => {
  expect(sourceFromHtml('<meta charset="utf-8"><img src="data:x"><a href="https://site.example/p"><img src="https://cdn.example/i.png"></a>')).toBe("https://site.example/p");
  expect(sourceFromHtml("<img src='/relative.png'>")).toBeNull();
});
