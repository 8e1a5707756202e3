import { installMainReactions, curatorCardText, runMenu, type Clock, type MainSurface } from "../reactions";
import { UndoHistory } from "../undo";
import { DEFAULT_ADDONS } from "../prefs";
import { installFakeHost } from "./host";
import type { Args } from "../api";

function fakeClock() {
  let now = 0;
  const due: { at: number; fn: () => void; id: number }[] = [];
  let n = 0;
  const clock: Clock = {
    now: () => now,
    set: (fn, ms) => (due.push({ at: now + ms, fn, id: ++n }), n),
    clear: (h) => {
      const i = due.findIndex((d) => d.id === h);
      if (i >= 0) due.splice(i, 1);
    },
  };
  const advance = (ms: number) => {
    now += ms;
    for (const d of due.filter((d) => d.at <= now)) {
      due.splice(due.indexOf(d), 1);
      d.fn();
    }
  };
  return { clock, advance };
}

function setup(answers: Record<string, unknown> = {}) {
  const host = installFakeHost({ clip_index_build: 0, ...answers });
  const log: string[] = [];
  const ui: MainSurface = {
    reload: () => log.push("reload"),
    setImport: (p) => log.push(`import ${p?.done}/${p?.total}`),
    setIndex: () => {},
    setCurator: (t) => log.push(`curator ${t}`),
    setSync: () => {},
    status: (t) => log.push(`status ${t}`),
    toast: (t) => log.push(`toast ${t}`),
    dialog: (title, text, kind) => log.push(`${kind} ${title}: ${text}`),
    open: (p) => log.push(`open ${p}`),
    openFrameSheet: () => {},
    peekClosed: () => {},
    openCollection: () => 4,
    addons: () => DEFAULT_ADDONS,
    history: new UndoHistory(() => {}),
  };
  const { clock, advance } = fakeClock();
  const stop = installMainReactions(ui, clock);
  return { host, log, ui, advance, stop };
}

test("import progress reloads at most every 4 s, at once when done, then builds the index", () => {
  const { host, log, advance, stop } = setup();
  host.fire("import-progress", { done: 1, total: 10 });
  advance(1000);
  host.fire("import-progress", { done: 2, total: 10 });
  advance(3000);
  host.fire("import-progress", { done: 5, total: 10 });
  host.fire("import-progress", { done: 10, total: 10 });
  expect(log.filter((l) => l === "reload")).toHaveLength(3);
  advance(1499);
  expect(host.calls.some((c) => c.cmd === "clip_index_build")).toBe(false);
  advance(1);
  expect(host.calls.filter((c) => c.cmd === "clip_index_build")).toHaveLength(1);
  stop();
});

test("the curator card counts, ends with a tick and hides 2.5 s later", () => {
  expect([curatorCardText({ done: 0, total: 0 }), curatorCardText({ done: 1, total: 3 }), curatorCardText({ done: 1, total: 1 }), curatorCardText({ done: 3, total: 3 })]).toEqual([
    "Curator is working…",
    "Curator is cataloging… 1/3",
    "✓ 1 item cataloged",
    "✓ 3 items cataloged",
  ]);
  const { host, log, advance, stop } = setup();
  host.fire("ai-progress", { done: 2, total: 2 });
  advance(2500);
  expect(log.filter((l) => l.startsWith("curator"))).toEqual(["curator ✓ 2 items cataloged", "curator null"]);
  stop();
});

test("events with texts and counts", () => {
  const { host, log, stop } = setup();
  host.fire("links-checked", 0);
  host.fire("links-checked", 3);
  host.fire("raw-skipped", 2);
  host.fire("capture-error", "No display");
  expect(log).toEqual([
    "reload",
    "toast 3 links changed status",
    "warning Import: 2 RAW file(s) skipped: Corvane cannot decode this camera's format yet. They stay where they are; nothing was copied.",
    "status null",
    "error Capture: No display",
  ]);
  stop();
});

test("an agent action joins the undo history and reloads", () => {
  const { host, ui, log, stop } = setup();
  host.fire("agent-action", { label: "Agent: Rate", redo: [{ cmd: "set_rating", args: { assetId: 1, rating: 4 } }], undo: [{ cmd: "set_rating", args: { assetId: 1, rating: 0 } }] });
  host.fire("agent-action", { label: "Agent: Wipe", redo: [], undo: [{ cmd: "empty_trash", args: {} }] });
  expect(ui.history.undoDepth).toBe(1);
  expect(ui.history.undoLabel).toBe("Agent: Rate");
  expect(log.filter((l) => l === "reload")).toHaveLength(2);
  stop();
});

test("a finished capture copies, files into the open collection and shows the bar", async () => {
  localStorage.setItem("capture", JSON.stringify({ copy: true, target: "open", quick: true }));
  const { host, stop } = setup({
    library_root: "/v",
    get_asset: { id: 8, hash: "h", rel: "originals/h.png", name: "h.png" },
    copy_image_to_clipboard: null,
    set_folder_membership: null,
    bar_show_asset: null,
  });
  host.fire("capture-done", { id: 8, created: true });
  await new Promise((r) => setTimeout(r, 0));
  await new Promise((r) => setTimeout(r, 0));
  expect(host.calls.filter((c) => c.cmd !== "library_root").map((c) => [c.cmd, c.args])).toEqual([
    ["get_asset", { assetId: 8 }],
    ["copy_image_to_clipboard", { path: "/v/originals/h.png" }],
    ["set_folder_membership", { assetId: 8, folderId: 4, member: true }],
    ["bar_show_asset", { id: 8 }],
  ]);
  localStorage.clear();
  stop();
});

test("menu: capture modes and a failing vault move", async () => {
  const { ui, log } = setup();
  const calls: Args[] = [];
  const run = async <T,>(cmd: string, args: Args): Promise<T> => {
    calls.push({ cmd, ...args });
    if (cmd === "move_library") throw "Destination exists";
    return null as T;
  };
  await runMenu("capture-window-framed", ui, run);
  expect(calls).toEqual([{ cmd: "capture_screenshot", mode: "window-framed" }]);
  const host = window.__CORVANE__ as ReturnType<typeof installFakeHost>;
  host.answers["builtin:dialog.open"] = "/mnt/new";
  await runMenu("move-library", ui, run);
  expect(calls.at(-1)).toEqual({ cmd: "move_library", dest: "/mnt/new" });
  expect(log.at(-1)).toBe("error Vault: Destination exists");
});
