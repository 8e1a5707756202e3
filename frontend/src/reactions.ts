// How the main window answers the back end's events and the menu bar's choices.
// Everything visible goes through a surface the window provides, so the rules here
// (throttles, texts, command sequences) stand on their own.
import { call, quiet, type Args, type AssetDto } from "./api";
import { builtin, listen, type Unlisten } from "./ipc";
import { openDialog } from "./dialogs";
import { readCapture, type Addons } from "./prefs";
import { redoFromUi, undoFromUi, type UndoHistory } from "./undo";

type Caller = <T>(cmd: string, args: Args) => Promise<T>;

export interface Progress {
  done: number;
  total: number;
}

export type Panel = "curator" | "vaults" | "settings" | "feedback" | "welcome" | "screen-picker" | "capture-permission" | "update";

export interface MainSurface {
  reload(): void;
  setImport(p: Progress | null): void;
  setIndex(p: Progress | null): void;
  setCurator(text: string | null): void;
  setSync(status: unknown): void;
  status(text: string | null, ms?: number): void;
  toast(text: string, action?: { label: string; run: () => void }, ms?: number): void;
  dialog(title: string, text: string, kind: "info" | "warning" | "error"): void;
  open(panel: Panel, arg?: unknown): void;
  openFrameSheet(path: string): void;
  peekClosed(): void;
  openCollection(): number | null;
  addons(): Addons;
  history: UndoHistory;
}

export interface Clock {
  now(): number;
  set(fn: () => void, ms: number): unknown;
  clear(h: unknown): void;
}

const realClock: Clock = {
  now: () => Date.now(),
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export const PROGRESS_RELOAD_MS = 4000;
export const INDEX_AFTER_IMPORT_MS = 1500;
export const CURATOR_CARD_HIDE_MS = 2500;
export const PASTE_STAGE_MS = 4000;
export const LINKS_TOAST_MS = 2500;

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export function curatorCardText(p: Progress): string {
  if (p.total === 0) return "Curator is working…";
  if (p.done < p.total) return `Curator is cataloging… ${p.done}/${p.total}`;
  return `✓ ${p.total} item${p.total > 1 ? "s" : ""} cataloged`;
}

export const SKIP_TEXTS: Record<string, [string, (n: number) => string]> = {
  "eagle-skipped": ["Import", (n) => `${n} image(s) skipped: not downloaded (online-only). Make the library available offline, then re-run the import.`],
  "raw-skipped": ["Import", (n) => `${n} RAW file(s) skipped: Corvane cannot decode this camera's format yet. They stay where they are; nothing was copied.`],
  "video-skipped": ["Videos", (n) => `${n} video(s) skipped: Corvane could not decode them. MP4 and MOV work out of the box; for WebM, MKV or AVI install ffmpeg (sudo apt install ffmpeg), then re-run the import.`],
};

function asProgress(p: unknown): Progress | null {
  const o = p as Partial<Progress> | null;
  return o && typeof o.done === "number" && typeof o.total === "number" ? { done: o.done, total: o.total } : null;
}

// Reloads the grid at most every 4 s while a long run reports progress, and at once
// when it is done.
export class ProgressReloader {
  private last = -Infinity;
  constructor(private readonly reload: () => void, private readonly clock: Clock = realClock) {}
  progress(p: Progress): void {
    const finished = p.done >= p.total;
    const now = this.clock.now();
    if (finished || now - this.last >= PROGRESS_RELOAD_MS) {
      this.last = finished ? -Infinity : now;
      this.reload();
    }
  }
}

// What a finished capture does: reload, copy, file into the chosen collection, and
// either the quick capture bar or a toast.
export async function onCaptureDone(payload: unknown, ui: MainSurface, run: Caller = call): Promise<void> {
  const { id, created } = (payload ?? {}) as { id?: number; created?: boolean };
  ui.reload();
  if (typeof id !== "number") return;
  const prefs = readCapture();
  let item: AssetDto | null = null;
  try {
    item = await run<AssetDto>("get_asset", { assetId: id });
  } catch {
    item = null;
  }
  if (prefs.copy && item?.path) await run("copy_image_to_clipboard", { path: item.path }).catch(() => ui.toast("Copy failed"));
  if (created) {
    const folderId = prefs.target === "open" ? ui.openCollection() : prefs.target === "none" ? null : Number(prefs.target);
    if (folderId != null && Number.isInteger(folderId)) {
      await run("set_folder_membership", { assetId: id, folderId, member: true }).catch(() => undefined);
    }
  }
  if (prefs.quick) await run("bar_show_asset", { id }).catch(() => undefined);
  else ui.toast(created ? "Screenshot added" : "Already in library");
}

// ---- menu ---------------------------------------------------------------------------

const CAPTURE_MODES: Record<string, string> = {
  "capture-area": "area",
  "capture-window": "window",
  "capture-window-framed": "window-framed",
};

export async function capture(mode: string, ui: MainSurface, run: Caller = call): Promise<void> {
  try {
    await run("capture_screenshot", { mode });
  } catch (e) {
    ui.dialog("Capture", String(e), "error");
  }
}

const OFFLINE = /error sending request|network|time ?out|dns|connect/i;

export function updateCheckFailure(error: string): string {
  return OFFLINE.test(error)
    ? "Couldn't reach the update server. Check your internet connection and try again."
    : "Couldn't check for updates right now. Please try again in a few minutes.";
}

export async function checkUpdatesNow(ui: MainSurface): Promise<void> {
  try {
    const found = await builtin<{ version: string } | null>("updater.check");
    if (found) {
      ui.open("update", found);
      return;
    }
    const version = await builtin<string>("app.version").catch(() => "");
    ui.dialog("Software Update", `Corvane ${version} is up to date.`, "info");
  } catch (e) {
    ui.dialog("Software Update", updateCheckFailure(String(e)), "error");
  }
}

export async function runMenu(id: string, ui: MainSurface, run: Caller = call): Promise<void> {
  switch (id) {
    case "import": {
      const picked = await openDialog({ directory: true, title: "Import a folder" });
      if (!picked?.length) return;
      await run("import_any", { folder: picked[0] }).then(ui.reload, (e) => ui.dialog("Import error", String(e), "error"));
      return;
    }
    case "import-files": {
      const picked = await openDialog({ multiple: true, title: "Import files" });
      if (!picked?.length) return;
      await run("import_paths", { paths: picked, folderId: ui.openCollection() }).then(ui.reload, (e) =>
        ui.dialog("Import error", String(e), "error"),
      );
      return;
    }
    case "import-fonts": {
      try {
        const dir = await run<string | null>("user_fonts_dir", {});
        if (!dir) return;
        await run("import_folder", { folder: dir });
        ui.reload();
      } catch (e) {
        ui.dialog("Import error", String(e), "error");
      }
      return;
    }
    case "curator":
      if (ui.addons().curator) ui.open("curator");
      return;
    case "undo":
      return undoFromUi(ui.history, ui);
    case "redo":
      return redoFromUi(ui.history, ui);
    case "check-updates":
      return checkUpdatesNow(ui);
    case "vaults":
    case "welcome":
      ui.open(id);
      return;
    case "settings":
      ui.open("settings", "general");
      return;
    case "feedback":
      ui.open("settings", "feedback");
      return;
    case "capture-screen": {
      const displays = (await quiet<number>("display_count")) ?? 1;
      if (displays > 1) ui.open("screen-picker");
      else await capture("screen", ui, run);
      return;
    }
    case "move-library": {
      const picked = await openDialog({ directory: true, title: "Move this vault to…" });
      if (!picked?.length) return;
      await run("move_library", { dest: picked[0] }).catch((e) => ui.dialog("Vault", String(e), "error"));
      return;
    }
    default:
      if (id in CAPTURE_MODES) await capture(CAPTURE_MODES[id], ui, run);
  }
}

// ---- the table -----------------------------------------------------------------------

export function installMainReactions(ui: MainSurface, clock: Clock = realClock, run: Caller = call): Unlisten {
  const importReload = new ProgressReloader(ui.reload, clock);
  const curatorReload = new ProgressReloader(ui.reload, clock);
  let indexTimer: unknown = null;
  let curatorTimer: unknown = null;

  const handlers: Record<string, (p: unknown) => void> = {
    "library-changed": () => ui.reload(),
    "import-progress": (p) => {
      const pr = asProgress(p);
      if (!pr) return;
      ui.setImport(pr);
      importReload.progress(pr);
      if (pr.done >= pr.total) {
        if (indexTimer !== null) clock.clear(indexTimer);
        indexTimer = clock.set(() => {
          indexTimer = null;
          void quiet("clip_index_build");
        }, INDEX_AFTER_IMPORT_MS);
      }
    },
    "clip-index": (p) => ui.setIndex(asProgress(p)),
    "ai-progress": (p) => {
      const pr = asProgress(p);
      if (!pr) return;
      if (curatorTimer !== null) clock.clear(curatorTimer);
      curatorTimer = null;
      ui.setCurator(curatorCardText(pr));
      curatorReload.progress(pr);
      if (pr.total > 0 && pr.done >= pr.total) {
        curatorTimer = clock.set(() => {
          curatorTimer = null;
          ui.setCurator(null);
        }, CURATOR_CARD_HIDE_MS);
      }
    },
    "paste-stage": (p) => ui.status(String(p ?? ""), PASTE_STAGE_MS),
    "sync-status": (p) => ui.setSync(p),
    "agent-action": (p) => {
      ui.history.pushAgent(p);
      ui.reload();
    },
    "capture-done": (p) => void onCaptureDone(p, ui, run),
    "capture-error": (p) => {
      ui.status(null);
      ui.dialog("Capture", String(p ?? ""), "error");
    },
    "capture-permission": () => ui.open("capture-permission"),
    "frame-capture": (p) => ui.openFrameSheet(String(p ?? "")),
    "peek-closed": () => ui.peekClosed(),
    "links-checked": (p) => {
      const n = Number(p);
      if (!(n > 0)) return;
      ui.reload();
      ui.toast(`${plural(n, "link")} changed status`, undefined, LINKS_TOAST_MS);
    },
    menu: (p) => void runMenu(String(p ?? ""), ui, run),
  };
  for (const [event, [title, text]] of Object.entries(SKIP_TEXTS)) {
    handlers[event] = (p) => ui.dialog(title, text(Number(p) || 0), "warning");
  }

  const stops = Object.entries(handlers).map(([event, fn]) => listen(event, fn));
  return () => {
    stops.forEach((s) => s());
    if (indexTimer !== null) clock.clear(indexTimer);
    if (curatorTimer !== null) clock.clear(curatorTimer);
  };
}
