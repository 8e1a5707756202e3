// The undo history of the main window. Undo lives in the page: each entry is a label
// and two actions, each a sequence of command calls; the menu bar shows the labels of
// the newest entries (`set_undo_labels`). Changes made by outside agents arrive as
// "agent-action" and join the same history.
import { call, quiet, type Args } from "./api";
import { record } from "./journal";

export const UNDO_LIMIT = 50;

export interface UndoEntry {
  label: string;
  redo: () => Promise<unknown>;
  undo: () => Promise<unknown>;
  // The items whose own records the change edits, when it touches nothing else:
  // the grid may then refetch just those.
  items?: number[];
}

// The outcome of an undo or a redo.
export interface Stepped {
  label: string;
  ok: boolean;
  error?: string;
  items?: number[];
}

export interface CommandCall {
  cmd: string;
  args: Args;
}

// The commands an agent entry may replay: the undoable edits of tags, ratings,
// collections (with their taste notes), texts, trash and restore, pins and kinds. An
// agent entry naming anything else is refused whole, so that the user's own Undo can
// never run a destructive command (emptying the trash, permanent deletion, a vault
// switch) that an outside agent slipped into its lists.
export const AGENT_REPLAYABLE: ReadonlySet<string> = new Set([
  "add_tag",
  "add_tag_many",
  "remove_tag",
  "remove_tag_many",
  "rename_tag",
  "delete_tag",
  "restore_tag",
  "set_rating",
  "set_rating_many",
  "create_folder",
  "rename_folder",
  "move_folder",
  "set_folder_style",
  "delete_folder",
  "restore_folder",
  "set_folder_membership",
  "set_folder_membership_many",
  "set_collection_taste",
  "update_asset_text",
  "delete_asset",
  "restore_asset",
  "set_pinned",
  "set_kind",
]);

export type LabelSink = (undo: string | null, redo: string | null) => void;

const publishToMenu: LabelSink = (undo, redo) => {
  void quiet("set_undo_labels", { undo, redo });
};

export type Runner = (cmd: string, args: Args) => Promise<unknown>;

// Runs the calls one after the other, each waiting for the one before.
export async function runSequence(calls: readonly CommandCall[], run: Runner = call): Promise<void> {
  for (const c of calls) await run(c.cmd, c.args);
}

function parseCalls(list: unknown): CommandCall[] | string {
  if (!Array.isArray(list)) return "command list missing";
  const out: CommandCall[] = [];
  for (const item of list) {
    if (!item || typeof item !== "object") return "command entry is not an object";
    const { cmd, args } = item as { cmd?: unknown; args?: unknown };
    if (typeof cmd !== "string") return "command entry without a name";
    if (!AGENT_REPLAYABLE.has(cmd)) return `command ${cmd} is not an undoable edit`;
    if (args !== undefined && args !== null && (typeof args !== "object" || Array.isArray(args)))
      return `arguments of ${cmd} are not an object`;
    out.push({ cmd, args: (args ?? {}) as Args });
  }
  return out;
}

export class UndoHistory {
  private done: UndoEntry[] = [];
  private undone: UndoEntry[] = [];
  private queue: Promise<unknown> = Promise.resolve();
  private vault: string | null = null;

  constructor(
    private readonly publish: LabelSink = publishToMenu,
    private readonly run: Runner = call,
  ) {}

  get undoLabel(): string | null {
    return this.done.length ? this.done[this.done.length - 1].label : null;
  }

  get redoLabel(): string | null {
    return this.undone.length ? this.undone[this.undone.length - 1].label : null;
  }

  get undoDepth(): number {
    return this.done.length;
  }

  get redoDepth(): number {
    return this.undone.length;
  }

  private labelsChanged(): void {
    this.publish(this.undoLabel, this.redoLabel);
  }

  // One operation at a time: an undo pressed twice quickly takes two entries in
  // order instead of running both against the same newest entry.
  private serial<T>(op: () => Promise<T>): Promise<T> {
    const next = this.queue.then(op, op);
    this.queue = next.catch(() => undefined);
    return next;
  }

  // Records a change that has already been made.
  push(entry: UndoEntry): void {
    this.done.push(entry);
    if (this.done.length > UNDO_LIMIT) this.done.splice(0, this.done.length - UNDO_LIMIT);
    this.undone = [];
    this.labelsChanged();
  }

  // Makes an undoable change: runs it, and records it only when it succeeded. The
  // failure is passed on to the caller, who shows it.
  perform(entry: UndoEntry): Promise<void> {
    return this.serial(async () => {
      await entry.redo();
      this.push(entry);
    });
  }

  // Takes the newest entry off and runs its undo action. Answers null when there was
  // nothing to undo; a failing action drops its entry (ok false).
  undo(): Promise<Stepped | null> {
    return this.serial(() => this.step(this.done, this.undone, "undo"));
  }

  redo(): Promise<Stepped | null> {
    return this.serial(() => this.step(this.undone, this.done, "redo"));
  }

  private async step(from: UndoEntry[], to: UndoEntry[], which: "undo" | "redo"): Promise<Stepped | null> {
    const entry = from.pop();
    if (!entry) return null;
    try {
      await entry[which]();
      to.push(entry);
      if (to.length > UNDO_LIMIT) to.splice(0, to.length - UNDO_LIMIT);
      return { label: entry.label, ok: true, items: entry.items };
    } catch (e) {
      return { label: entry.label, ok: false, error: String(e) };
    } finally {
      this.labelsChanged();
    }
  }

  clear(): void {
    const had = this.done.length > 0 || this.undone.length > 0;
    this.done = [];
    this.undone = [];
    if (had) this.labelsChanged();
  }

  // Both lists belong to one vault: a change of the vault path known to the page
  // empties them.
  setVault(path: string): void {
    if (this.vault !== null && this.vault !== path) this.clear();
    this.vault = path;
  }

  // Records an outside agent's change ("agent-action": {label, redo, undo}) without
  // running it: the agent has already made it. Answers whether it was recorded.
  pushAgent(payload: unknown): boolean {
    const p = (payload ?? {}) as { label?: unknown; redo?: unknown; undo?: unknown };
    const redo = parseCalls(p.redo);
    const undo = parseCalls(p.undo);
    const problem = typeof p.label !== "string" ? "label missing" : typeof redo === "string" ? redo : typeof undo === "string" ? undo : null;
    if (problem !== null || typeof redo === "string" || typeof undo === "string") {
      record("error", `agent-action refused: ${problem}`);
      return false;
    }
    const run = this.run;
    this.push({
      label: p.label as string,
      redo: () => runSequence(redo, run),
      undo: () => runSequence(undo, run),
    });
    return true;
  }
}

function isEditable(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) {
    return !["button", "checkbox", "radio", "range", "color", "file", "submit", "reset", "image"].includes(el.type);
  }
  return (el as HTMLElement).isContentEditable === true;
}

export function textFieldFocused(doc: Document = document): boolean {
  return isEditable(doc.activeElement);
}

export interface UndoSurface {
  toast(text: string): void;
  // `items`: only these records changed (see UndoEntry).
  reload(items?: number[]): void;
}

// Undo as the menu and the keyboard ask for it: inside a text field the webview's
// own text undo runs; otherwise the history's newest entry is undone, the grid
// reloads and a toast tells what happened.
export async function undoFromUi(history: UndoHistory, ui: UndoSurface): Promise<void> {
  if (textFieldFocused()) {
    document.execCommand("undo");
    return;
  }
  const r = await history.undo();
  ui.reload(r?.items);
  if (!r) ui.toast("Nothing to undo");
  else if (r.ok) ui.toast(`Undone: ${r.label}`);
  else ui.toast(`Could not undo: ${r.label}`);
}

export async function redoFromUi(history: UndoHistory, ui: UndoSurface): Promise<void> {
  if (textFieldFocused()) {
    document.execCommand("redo");
    return;
  }
  const r = await history.redo();
  ui.reload(r?.items);
  if (!r) ui.toast("Nothing to redo");
  else if (r.ok) ui.toast(`Redone: ${r.label}`);
  else ui.toast(`Could not redo: ${r.label}`);
}
