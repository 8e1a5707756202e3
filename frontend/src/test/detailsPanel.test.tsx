import { act } from "react";
import { createRoot } from "react-dom/client";
import { render } from "../testing";
import { DetailsPanel, type DetailsHost } from "../main/details/DetailsPanel";
import { ContextMenuLayer, showContextMenu, closeContextMenu } from "../main/ContextMenu";
import { initialGridState } from "../roles/MainWindow";
import { UndoHistory } from "../undo";
import { forgetLibraryRoot, type AssetDto } from "../api";
import { clearToasts, currentToasts } from "../main/toasts";
import { installFakeHost } from "./host";
import { wordQueryArgs } from "../gridQuery";

const flush = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));

const item = (id: number, extra: Partial<AssetDto> = {}): AssetDto => ({ id, hash: `h${id}`, rel: `originals/${id}.png`, name: `${id}.png`, kind: "image", rating: 0, ...extra });

function makeHost(over: Partial<DetailsHost> = {}): DetailsHost {
  return {
    grid: initialGridState(),
    items: [item(1), item(2, { rating: 3 }), item(3, { kind: "bookmark", source_url: "https://example.org/a" })],
    selection: [],
    reloads: 0,
    history: new UndoHistory(() => {}),
    reload: () => {},
    setGrid: () => {},
    ...over,
  };
}

beforeEach(() => {
  document.body.innerHTML = "";
  localStorage.clear();
  localStorage.setItem("qa", "1");
  forgetLibraryRoot();
  act(() => clearToasts());
  closeContextMenu();
});

test("statistics: totals, size, formats, heat map; clicks set filters", async () => {
  installFakeHost({
    library_stats: { title: "Library", total: 12480, total_size: 1536 * 1024, folders: 3, tags: 9, sites: 0, broken: 0, domains: [], formats: [{ format: "png", count: 10 }, { format: "photo", count: 5 }], colors: ["#112233"], activity: [{ day: "2026-09-10", count: 2 }] },
  });
  const patches: unknown[] = [];
  const root = render(<DetailsPanel host={makeHost({ setGrid: (p) => patches.push(p) })} />);
  await flush();
  expect(root.querySelector('[data-qa="stats-total"]')?.textContent).toBe("12,480");
  expect(root.querySelector('[data-qa="stats-size"]')?.textContent).toBe("1.5 MB");
  expect(Array.from(root.querySelectorAll(".format-name")).map((e) => e.textContent)).toEqual(["PNG", "Photo"]);
  expect((root.querySelectorAll(".format-bar span")[1] as HTMLElement).style.width).toBe("50%");
  expect(root.querySelectorAll('[data-qa="heat-col"]').length).toBe(15);
  expect(root.querySelector('[data-qa="heat-week"]')?.textContent).toBe("2 this week");
  act(() => (root.querySelectorAll(".format-bars button")[0] as HTMLButtonElement).click());
  act(() => (root.querySelector('[data-day="2026-09-10"]') as HTMLButtonElement).click());
  act(() => (root.querySelector(".swatch") as HTMLButtonElement).click());
  expect(patches[0]).toEqual({ format: "png" });
  expect(patches[1]).toMatchObject({ createdFrom: new Date(2026, 8, 10).getTime() / 1000 });
  expect(patches[2]).toEqual({ colors: ["#112233"] });
});

test("statistics follow the grid's answers, not the search field", async () => {
  const h = installFakeHost({ library_stats: { title: "Library", total: 7, total_size: 0, folders: 0, tags: 0, sites: 0, broken: 0, domains: [], formats: [], colors: [], activity: [] } });
  const typed = (text: string) => ({ ...initialGridState(), text });
  const stats = () => h.calls.filter((c) => c.cmd === "library_stats").map((c) => c.args.query);
  const root = document.body.appendChild(document.createElement("div"));
  const react = createRoot(root);
  const show = (host: DetailsHost) => act(() => react.render(<DetailsPanel host={host} />));
  show(makeHost({ grid: typed("ca"), answered: null }));
  await flush();
  expect(stats()).toEqual([]); // no grid answer yet: nothing is asked
  expect(root.querySelector('[data-qa="stats-panel"]')?.getAttribute("data-state")).toBe("loading");
  const answered = { grid: typed("ca"), reloads: 0 };
  show(makeHost({ grid: typed("ca"), answered }));
  await flush();
  // Keystrokes move the field, not the answer: no call per keystroke.
  for (const text of ["cat", "cats"]) show(makeHost({ grid: typed(text), answered }));
  await flush();
  expect(stats()).toEqual(["ca"]);
  show(makeHost({ grid: typed("cats"), answered: { grid: typed("cats"), reloads: 0 } }));
  await flush();
  show(makeHost({ grid: typed("cats"), answered: { grid: typed("cats"), reloads: 1 } }));
  await flush();
  expect(stats()).toEqual(["ca", "cats", "cats"]);
  expect(root.querySelector('[data-qa="stats-total"]')?.textContent).toBe("7");
});

test("statistics ask with the grid's own arguments; a new order asks nothing new", async () => {
  const h = installFakeHost({ library_stats: { title: "Library", total: 2, total_size: 0, folders: 0, tags: 0, sites: 0, broken: 0, domains: [], formats: [], colors: [], activity: [] } });
  const grid = {
    ...initialGridState(),
    text: " cat ",
    colors: ["#ff0000"],
    format: "jpg",
    createdFrom: 10,
    addons: { ...initialGridState().addons, links: false },
  };
  const sent = () => h.calls.filter((c) => c.cmd === "library_stats").map((c) => c.args);
  const root = document.body.appendChild(document.createElement("div"));
  const react = createRoot(root);
  const show = (g: typeof grid) => act(() => react.render(<DetailsPanel host={makeHost({ grid: g, answered: { grid: g, reloads: 0 } })} />));
  show(grid);
  await flush();
  expect(sent()).toEqual([wordQueryArgs(grid)]);
  expect(sent()[0]).toMatchObject({ query: "cat", semanticIds: null, colors: ["#ff0000"], format: "jpg", createdFrom: 10, kinds: ["image", "video", "article"] });
  show({ ...grid, sort: "name", dir: "asc" });
  await flush();
  expect(sent().length).toBe(1);
  show({ ...grid, minRating: 2 });
  await flush();
  expect(sent().length).toBe(2);
});

test("inspector: a title edit is saved on leaving the field and undone through the history", async () => {
  const h = installFakeHost({
    asset_meta: { tags: [{ id: 4, name: "blue" }], folders: [], title: "Old", description: null, source_url: null, site_name: null, link_status: null, exif: JSON.stringify({ make: "Canon", model: "EOS R5", exposure: "1/250", f_number: "2.8", iso: "100", focal: "50", lat: 48.85, lon: 2.35 }) },
    list_folders: [],
    list_tags: [{ id: 4, name: "blue", count: 1 }, { id: 5, name: "red", count: 2 }],
    update_asset_text: null,
    open_external: null,
  });
  const host = makeHost({ selection: [1] });
  const root = render(<DetailsPanel host={host} />);
  await flush();
  const title = root.querySelector('[data-qa="inspector-title"]') as HTMLInputElement;
  expect(title.value).toBe("Old");
  expect(root.querySelector('[data-qa="inspector-camera"]')?.textContent).toContain("1/250 s · f/2.8 · ISO 100 · 50 mm");
  act(() => {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    set.call(title, "New title ");
    title.dispatchEvent(new Event("input", { bubbles: true }));
  });
  act(() => title.focus());
  act(() => title.blur());
  await flush();
  expect(h.calls.filter((c) => c.cmd === "update_asset_text").map((c) => c.args)).toEqual([{ assetId: 1, title: "New title", description: "" }]);
  expect(host.history.undoLabel).toBe("Edit Text");
  await host.history.undo();
  expect(h.calls.filter((c) => c.cmd === "update_asset_text").pop()!.args).toEqual({ assetId: 1, title: "Old", description: "" });
  act(() => (Array.from(root.querySelectorAll("button")).find((b) => b.textContent === "View on map") as HTMLButtonElement).click());
  await flush();
  expect(h.calls.find((c) => c.cmd === "open_external")!.args.url).toContain("mlat=48.850000");
});

test("selection: shared and partial tags, one undo entry for a bulk tag", async () => {
  const ids = [1, 2, 3];
  const h = installFakeHost({
    tags_for_assets: [{ id: 4, name: "blue", count: 3 }, { id: 5, name: "red", count: 1 }],
    folders_for_assets: [],
    colors_for_assets: [],
    untagged_in: [2],
    list_tags: [],
    list_folders: [],
    ai_config_present: true,
    add_tag_many: ({ assetIds }: Record<string, unknown>) => assetIds,
  });
  const host = makeHost({ selection: ids });
  const root = render(<DetailsPanel host={host} />);
  await flush();
  const rows = Array.from(root.querySelectorAll('[data-qa="selection-tag"]')).map((r) => r.textContent);
  expect(rows).toEqual(["blueRemove from all", "red1Remove from 1"]);
  expect(root.querySelector('[data-qa="selection-curate"]')?.textContent).toBe("1 of 3 have no tagsCatalog them");
  const input = root.querySelector('[data-qa="selection-tag-input"]') as HTMLInputElement;
  expect(input.placeholder).toBe("Add a tag to 3 items…");
  act(() => {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    set.call(input, "moody");
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  act(() => void input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
  await flush();
  expect(h.calls.filter((c) => c.cmd === "add_tag_many").map((c) => c.args)).toEqual([{ assetIds: ids, name: "moody" }]);
  expect(host.history.undoDepth).toBe(1);
});

test("context menu: the variant follows the item and the view; Escape closes it", async () => {
  installFakeHost({});
  const host = makeHost({ selection: [1, 2] });
  const root = render(<ContextMenuLayer host={host} />);
  act(() => showContextMenu(50, 60, host.items[0]));
  const menu = () => root.querySelector('[data-qa="context-menu"]') as HTMLElement | null;
  expect(menu()?.dataset.variant).toBe("file");
  expect(menu()?.textContent).toContain("Move to Trash (2)");
  act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
  expect(menu()).toBeNull();
  act(() => showContextMenu(50, 60, host.items[2]));
  expect(menu()?.dataset.variant).toBe("link");
});

test("context menu actions: collections toggle for all targets, link check result, trash with its Undo toast", async () => {
  const h = installFakeHost({
    list_folders: [{ id: 7, name: "Moodboard", depth: 0 }, { id: 8, name: "Type", depth: 0 }],
    folders_for_assets: [{ id: 7, name: "Moodboard", count: 2 }, { id: 8, name: "Type", count: 1 }],
    set_folder_membership_many: ({ assetIds }: Record<string, unknown>) => assetIds,
    check_link: 404,
    delete_asset: null,
    restore_asset: null,
  });
  const host = makeHost({ selection: [1, 2] });
  const root = render(<ContextMenuLayer host={host} />);
  const click = (text: string) =>
    act(() => (Array.from(root.querySelectorAll<HTMLButtonElement>(".menu-item")).find((b) => b.textContent!.includes(text)) as HTMLButtonElement).click());

  act(() => showContextMenu(10, 10, host.items[0]));
  click("Collections");
  await flush();
  const marks = Array.from(root.querySelectorAll("[role=menuitemcheckbox]")).map((b) => [b.textContent, b.getAttribute("aria-checked")]);
  expect(marks).toEqual([["✓Moodboard", "true"], ["Type", "false"]]);
  click("Type");
  await flush();
  expect(root.querySelector('[data-qa="context-menu"]')).toBeNull();
  expect(h.calls.find((c) => c.cmd === "set_folder_membership_many")!.args).toEqual({ assetIds: [1, 2], folderId: 8, member: true });

  act(() => showContextMenu(10, 10, host.items[0]));
  click("Collections");
  await flush();
  click("Moodboard");
  await flush();
  expect(h.calls.filter((c) => c.cmd === "set_folder_membership_many").pop()!.args).toEqual({ assetIds: [1, 2], folderId: 7, member: false });

  act(() => showContextMenu(10, 10, host.items[2]));
  click("Check Link");
  await flush();
  expect(currentToasts().map((t) => t.text)).toContain("Broken link (HTTP 404)");

  act(() => showContextMenu(10, 10, host.items[1]));
  click("Move to Trash (2)");
  await flush();
  expect(h.calls.filter((c) => c.cmd === "delete_asset").map((c) => c.args.id)).toEqual([1, 2]);
  const t = currentToasts().find((x) => x.text === "2 moved to trash")!;
  expect(t.action?.label).toBe("Undo");
  t.action!.run();
  await flush();
  expect(h.calls.filter((c) => c.cmd === "restore_asset").map((c) => c.args.id)).toEqual([1, 2]);
});

test("inspector of a link: source address saved on leaving the field, link status and Check now", async () => {
  let status = 404;
  const h = installFakeHost({
    library_root: "/v",
    asset_meta: () => ({ tags: [], folders: [], title: "Page", description: null, source_url: "https://example.org/a", site_name: "example.org", link_status: status, exif: null }),
    list_folders: [],
    list_tags: [],
    set_source_url: null,
    check_link: () => (status = 200),
  });
  let reloads = 0;
  const host = makeHost({ selection: [3], reload: () => reloads++ });
  const root = render(<DetailsPanel host={host} />);
  await flush();
  expect(root.querySelector('[data-qa="inspector-link-status"]')?.textContent).toBe("Broken (HTTP 404)");
  expect(root.textContent).toContain("example.org");
  const src = root.querySelector('[data-qa="inspector-source"]') as HTMLInputElement;
  act(() => src.focus());
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(src, "https://example.org/b");
    src.dispatchEvent(new Event("input", { bubbles: true }));
  });
  act(() => src.blur());
  await flush();
  expect(h.calls.find((c) => c.cmd === "set_source_url")!.args).toEqual({ assetId: 3, url: "https://example.org/b" });
  act(() => (Array.from(root.querySelectorAll("button")).find((b) => b.textContent === "Check now") as HTMLButtonElement).click());
  await flush();
  expect(h.calls.find((c) => c.cmd === "check_link")!.args).toEqual({ assetId: 3 });
  expect(reloads).toBe(2);
});
