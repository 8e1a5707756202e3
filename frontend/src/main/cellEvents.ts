// Clicks, double-clicks, secondary clicks, hovers and drags of the cells of any
// layout, handled once on the layout's container: a cell names its index in the
// shown items with data-index.
import type { DragEvent, MouseEvent } from "react";
import { openInBrowser } from "./itemActions";
import { mainStore, select, setGrid, setHover } from "./state";
import { clickSelect, dragIds } from "./selection";
import { showContextMenu } from "./ContextMenu";

export const ITEM_DRAG_TYPE = "text/plain";

function cellOf(target: EventTarget | null): HTMLElement | null {
  const el = target instanceof Element ? target.closest<HTMLElement>("[data-index]") : null;
  return el;
}

function indexOf(target: EventTarget | null): number | null {
  const el = cellOf(target);
  if (!el) return null;
  const i = Number(el.dataset.index);
  return Number.isInteger(i) ? i : null;
}

// Opens an item where it belongs: a link in the browser (its visit remembered), an
// article on the article desk, anything else in the in-window viewer. True when
// the viewer opened.
export function openItem(id: number): boolean {
  const s = mainStore.get();
  const i = s.result.items.findIndex((a) => a.id === id);
  const item = s.result.items[i];
  if (!item) return false;
  if (item.kind === "bookmark") {
    void openInBrowser(item);
    return false;
  }
  if (item.kind === "article") {
    setGrid({ view: "articles", folder: null, tag: null, similarTo: null, site: null, broken: false });
    select([item.id], null);
    return false;
  }
  if (!s.selection.has(id) || s.selection.size !== 1) select([id], i);
  mainStore.set({ openItem: id });
  return true;
}

export const cellEvents = {
  onClick(e: MouseEvent) {
    const i = indexOf(e.target);
    if (i == null) return;
    const s = mainStore.get();
    const ids = s.result.items.map((a) => a.id);
    const next = clickSelect(ids, s.selection, s.anchor, i, { toggle: e.metaKey || e.ctrlKey, range: e.shiftKey });
    select(next.ids, next.anchor);
  },
  onDoubleClick(e: MouseEvent) {
    const i = indexOf(e.target);
    if (i == null) return;
    const item = mainStore.get().result.items[i];
    if (item) openItem(item.id);
  },
  onContextMenu(e: MouseEvent) {
    const i = indexOf(e.target);
    if (i == null) return;
    e.preventDefault();
    const s = mainStore.get();
    const item = s.result.items[i];
    if (!item) return;
    // A secondary click outside the selection acts on that item alone.
    if (!s.selection.has(item.id)) select([item.id], i);
    showContextMenu(e.clientX, e.clientY, item);
  },
  onMouseOver(e: MouseEvent) {
    const i = indexOf(e.target);
    const item = i == null ? null : mainStore.get().result.items[i];
    setHover(item ? item.id : null);
  },
  onMouseLeave() {
    setHover(null);
  },
  onDragStart(e: DragEvent) {
    const i = indexOf(e.target);
    if (i == null || !e.dataTransfer) return;
    const s = mainStore.get();
    const item = s.result.items[i];
    if (!item) return;
    const ids = dragIds(
      item.id,
      s.selection,
      s.result.items.map((a) => a.id),
    );
    e.dataTransfer.setData(ITEM_DRAG_TYPE, ids.join(","));
    e.dataTransfer.effectAllowed = "copyMove";
    if (ids.length > 1) {
      const ghost = document.createElement("div");
      ghost.className = "drag-count";
      ghost.textContent = `${ids.length} items`;
      document.body.appendChild(ghost);
      e.dataTransfer.setDragImage(ghost, 20, 20);
      setTimeout(() => ghost.remove(), 0);
    }
  },
};
