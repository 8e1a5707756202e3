// The page's confirmation dialog. Every question before a destructive or
// surprising action goes through `confirmInPage`, from React or not: the dialog
// is the page's own, so it follows the theme and answers the keyboard the same
// way in every window. Enter confirms; Escape and a click outside cancel. One
// question at a time: a second one waits until the first is answered.
import { useEffect, useSyncExternalStore } from "react";

export interface ConfirmRequest {
  title: string;
  body?: string;
  // The confirm button's label ("Confirm" when none).
  confirm?: string;
  // Red confirm button: the action deletes or cannot be undone.
  danger?: boolean;
}

interface Pending extends ConfirmRequest {
  resolve: (yes: boolean) => void;
}

let queue: Pending[] = [];
const watchers = new Set<() => void>();

function changed(next: Pending[]): void {
  queue = next;
  watchers.forEach((w) => w());
}

export function confirmInPage(req: ConfirmRequest): Promise<boolean> {
  return new Promise((resolve) => changed([...queue, { ...req, resolve }]));
}

function answer(yes: boolean): void {
  const [first, ...rest] = queue;
  if (!first) return;
  changed(rest);
  first.resolve(yes);
}

// True while a question is shown: other key handlers of the page stand back.
export function confirmOpen(): boolean {
  return queue.length > 0;
}

function useFirst(): Pending | null {
  return useSyncExternalStore(
    (fn) => {
      watchers.add(fn);
      return () => watchers.delete(fn);
    },
    () => queue[0] ?? null,
  );
}

export function ConfirmLayer() {
  const q = useFirst();
  useEffect(() => {
    if (!q) return;
    // Capture phase: the sheet or view under the dialog must not also take the key.
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Enter" || e.key === "Escape") {
        e.preventDefault();
        e.stopImmediatePropagation();
        // Enter on Cancel, reached with Tab, means Cancel.
        const onCancel = (document.activeElement as HTMLElement | null)?.dataset?.qa === "confirm-cancel";
        answer(e.key === "Enter" && !onCancel);
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [q]);
  if (!q) return null;
  return (
    <div className="confirm-veil" data-qa="confirm-veil" onMouseDown={(e) => e.target === e.currentTarget && answer(false)}>
      <div className="confirm" role="alertdialog" aria-modal="true" aria-labelledby="confirm-title" data-qa="confirm">
        <h2 id="confirm-title">{q.title}</h2>
        {q.body ? <p>{q.body}</p> : null}
        <div className="confirm-buttons">
          <button data-qa="confirm-cancel" onClick={() => answer(false)}>
            Cancel
          </button>
          <button className={"primary" + (q.danger ? " danger" : "")} data-qa="confirm-ok" autoFocus onClick={() => answer(true)}>
            {q.confirm || "Confirm"}
          </button>
        </div>
      </div>
    </div>
  );
}
