// Toasts of the main window: short notes at the bottom right, some with one button
// ("Undo", "Keep as link"). Any part of the page may raise one through `toast`;
// the window shows them with <ToastLayer/>. The list lives in this module so that
// code outside React (event reactions, menu actions) can raise them too.
import { useSyncExternalStore } from "react";

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface ToastItem {
  id: number;
  text: string;
  action?: ToastAction;
}

export const TOAST_MS = 3000;

let items: ToastItem[] = [];
let nextId = 1;
const watchers = new Set<() => void>();
const timers = new Map<number, ReturnType<typeof setTimeout>>();

function changed(next: ToastItem[]): void {
  items = next;
  watchers.forEach((w) => w());
}

// Shows `text` for `ms` milliseconds; answers the toast's id.
export function toast(text: string, action?: ToastAction, ms: number = TOAST_MS): number {
  const id = nextId++;
  changed([...items, { id, text, action }]);
  timers.set(
    id,
    setTimeout(() => dismissToast(id), ms),
  );
  return id;
}

export function dismissToast(id: number): void {
  const t = timers.get(id);
  if (t !== undefined) clearTimeout(t);
  timers.delete(id);
  if (items.some((x) => x.id === id)) changed(items.filter((x) => x.id !== id));
}

export function currentToasts(): readonly ToastItem[] {
  return items;
}

// For tests: forgets every toast.
export function clearToasts(): void {
  timers.forEach((t) => clearTimeout(t));
  timers.clear();
  changed([]);
}

function subscribe(w: () => void): () => void {
  watchers.add(w);
  return () => watchers.delete(w);
}

export function useToasts(): readonly ToastItem[] {
  return useSyncExternalStore(subscribe, currentToasts, currentToasts);
}

export function ToastLayer() {
  const list = useToasts();
  return (
    <div className="toasts" data-qa="toasts">
      {list.map((t) => (
        <div className="toast" key={t.id} data-qa="toast">
          <span>{t.text}</span>
          {t.action && (
            <button
              onClick={() => {
                dismissToast(t.id);
                t.action!.run();
              }}
            >
              {t.action.label}
            </button>
          )}
        </div>
      ))}
    </div>
  );
}
