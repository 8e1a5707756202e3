// The main window's keyboard map. Plain keys act only while no text field has the
// focus; Command (Ctrl) combinations act everywhere they are named.
import { useEffect } from "react";
import { confirmOpen } from "../dialogs/Confirm";
import { openSheet, shownSheet } from "../dialogs/overlays";
import { exportTarget } from "../export/exportLogic";
import { frameSheetOpen } from "../studio/frame";
import type { View } from "../gridQuery";
import { redoFromUi, textFieldFocused, undoFromUi } from "../undo";
import { rateItems, togglePeek } from "./actions";
import { openItem } from "./cellEvents";
import { copyImage, openWindow as openInWindow } from "./itemActions";
import { viewerKey } from "./ItemViewer";
import { shownGeometry } from "./GridView";
import { arrowTarget, type Arrow } from "./masonry";
import { openView } from "./Sidebar";
import { clearSelection, history, mainStore, refresh, focusTagInput, select, selectedItems, targetItems, toast } from "./state";
import { searchField } from "./Toolbar";

export const VIEW_KEYS: View[] = ["all", "media", "bookmarks", "articles", "uncategorized", "trash"];

const ARROWS: Record<string, Arrow> = { ArrowLeft: "left", ArrowRight: "right", ArrowUp: "up", ArrowDown: "down" };

const ui = { toast: (t: string) => void toast(t), reload: refresh };

function openSelected(): void {
  const items = selectedItems();
  if (items.length === 0) return;
  openItem(items[0].id);
}

export function handleMainKey(e: KeyboardEvent): boolean {
  // A sheet or a question over the window takes the keys itself.
  if (shownSheet() || confirmOpen() || frameSheetOpen()) return false;
  const cmd = e.metaKey || e.ctrlKey;
  const s = mainStore.get();
  // The article desk takes every plain key.
  const articleDesk = s.grid.folder == null && s.grid.tag == null && s.grid.view === "articles";
  const k = e.key;
  if (cmd && !e.altKey) {
    if (/^[1-6]$/.test(k)) {
      openView(VIEW_KEYS[Number(k) - 1]);
      return true;
    }
    if (k === "k" || k === "K") {
      searchField.current?.focus();
      searchField.current?.select();
      return true;
    }
    if ((k === "z" || k === "Z") && !textFieldFocused()) {
      if (e.shiftKey) void redoFromUi(history, ui);
      else void undoFromUi(history, ui);
      return true;
    }
    if (textFieldFocused() || articleDesk) return false;
    if (k === "a" && s.openItem == null) {
      select(
        s.result.items.map((a) => a.id),
        null,
      );
      return true;
    }
    if (k === "e" || k === "E") {
      const t = targetItems();
      if (t.length === 0) return false;
      openSheet({ kind: "export", ...exportTarget(t.map((a) => a.id), t) });
      return true;
    }
    if (k === "c") {
      const t = targetItems();
      if (t.length === 1 && t[0].kind !== "bookmark" && t[0].kind !== "article") {
        void copyImage(t[0]);
        return true;
      }
      return false;
    }
    return false;
  }
  if (textFieldFocused() || articleDesk || e.altKey) return false;
  if (s.openItem != null) {
    const handled = viewerKey(e, s.result.items.find((a) => a.id === s.openItem) ?? null);
    if (handled !== null) return handled;
  }
  if (k === "/" && s.openItem == null) {
    searchField.current?.focus();
    return true;
  }
  if (k in ARROWS) {
    const g = shownGeometry.current;
    if (!g || s.openItem != null) return false;
    const items = s.result.items;
    const cur = s.selection.size === 1 ? items.findIndex((a) => s.selection.has(a.id)) : null;
    const next = arrowTarget(g.rects, cur != null && cur >= 0 ? cur : null, ARROWS[k]);
    if (next == null) return false;
    select([items[next].id], next);
    shownGeometry.scrollTo?.(next);
    return true;
  }
  if (k === "Escape") {
    if (s.layout === "wall" && s.wallFull) mainStore.set({ wallFull: false });
    else clearSelection();
    return true;
  }
  if (/^[0-5]$/.test(k)) {
    const t = targetItems();
    if (t.length === 0) return false;
    void rateItems(t, Number(k));
    return true;
  }
  if (k === "Enter") {
    openSelected();
    return true;
  }
  if (k === " ") {
    const t = selectedItems();
    if (t.length !== 1) return false;
    if (t[0].kind === "bookmark") void togglePeek(t[0]);
    else openItem(t[0].id);
    return true;
  }
  if (k === "o" || k === "O") {
    const t = targetItems();
    if (t.length) openInWindow(t[0]);
    return t.length > 0;
  }
  if (k === "f" || k === "F") {
    if (s.layout === "wall") {
      mainStore.set({ wallFull: !s.wallFull });
      return true;
    }
    const t = selectedItems();
    if (t.length === 0 || !openItem(t[0].id)) return false;
    mainStore.set({ fullscreen: true });
    return true;
  }
  if (k === "t" || k === "T") {
    if (s.selection.size < 2) return false;
    focusTagInput();
    return true;
  }
  return false;
}

export function useMainKeys(): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      if (handleMainKey(e)) e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}
