// What the details panel needs from the main window: the grid's state and items,
// the selection, the undo history and the few ways it changes the grid (filters,
// reloads) or opens the views other parts of the window own.
import { useEffect, useRef, useState } from "react";
import { quiet, type Args, type AssetDto } from "../../api";
import type { GridState } from "../../gridQuery";
import type { UndoHistory } from "../../undo";

export interface DetailsHost {
  grid: GridState;
  items: readonly AssetDto[];
  selection: readonly number[];
  // The item open in the in-window viewer: the inspector shows it beside the viewer.
  opened?: number | null;
  // The item under the pointer while nothing is selected.
  hovered?: AssetDto | null;
  // The window's reload counter: the panel reloads whenever it moves.
  reloads: number;
  // The grid state and reload counter of the grid answer shown (null before the
  // first answer). A host that leaves it out has its grid answered at once.
  answered?: { grid: GridState; reloads: number } | null;
  // Bumped when the panel's tag field should take the focus (T, "Add Tag…").
  tagFocus?: number;
  history: UndoHistory;
  // `items`: only these records changed (see UndoEntry).
  reload(items?: number[]): void;
  setGrid(patch: Partial<GridState>): void;
  openItem?(id: number): void;
  openConstellation?(ids: number[]): void;
  openExport?(ids: number[]): void;
}

// The last focus request served: a panel that mounts later (T opened it) still
// serves a new request, but never an old one again.
let servedFocus = 0;

// Focuses the element when the counter moves past the last request served.
export function useFocusOn(counter: number | undefined, qa: string): void {
  useEffect(() => {
    if (!counter || counter <= servedFocus) return;
    servedFocus = counter;
    // The field appears once the panel for the new selection has loaded.
    let tries = 0;
    let t: ReturnType<typeof setTimeout>;
    const attempt = () => {
      const el = document.querySelector<HTMLElement>(`[data-qa="${qa}"]`);
      if (el) el.focus();
      else if (++tries < 40) t = setTimeout(attempt, 50);
    };
    t = setTimeout(attempt, 0);
    return () => clearTimeout(t);
  }, [counter, qa]);
}

// Loads `cmd` whenever `key` changes; a failure leaves what was shown (recorded
// under "quiet"). An answer overtaken by a newer load is dropped.
export function useLoad<T>(cmd: string | null, args: Args, key: string): T | null {
  const [value, setValue] = useState<T | null>(null);
  const seq = useRef(0);
  useEffect(() => {
    if (!cmd) return;
    const mine = ++seq.current;
    void quiet<T>(cmd, args).then((v) => {
      if (mine === seq.current && v !== null) setValue(v);
    });
    // `key` names everything the arguments depend on.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [cmd, key]);
  return value;
}
