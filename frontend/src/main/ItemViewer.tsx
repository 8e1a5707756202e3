// The in-window viewer: the open item beside the inspector, grown out of its grid
// cell and shrunk back into it, with previous and next, full screen, and the
// viewer that suits the item's kind. Links and articles never open here: the grid
// hands them to the browser or the article desk (cellEvents.openItem).
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { ChevronLeft, ChevronRight, X } from "lucide-react";
import { call, type AssetDto } from "../api";
import { builtin } from "../ipc";
import { record } from "../journal";
import { isQaMode } from "../prefs";
import { assetUrl } from "../ipc";
import { ItemBody, isVideo } from "../viewers/ItemBody";
import { mainStore, select, useMain } from "./state";

// Each phase of the grow and shrink animation; the window must never wait on it
// for long (450 ms is the ceiling a user still reads as direct).
export const MOVE_MS = 320;
// The inspector's width beside the stage.
export const PANEL_PX = 300;
// WebKit can hand the focus back to the window late after full screen ends; a
// second request after this delay wins over it.
const REFOCUS_MS = 800;

// Items the arrows can reach: links and articles leave the viewer, so they are
// stepped over.
function viewable(a: AssetDto): boolean {
  return a.kind !== "bookmark" && a.kind !== "article";
}

export function neighbour(items: AssetDto[], id: number, step: 1 | -1): number | null {
  let i = items.findIndex((a) => a.id === id);
  if (i < 0) return null;
  for (i += step; i >= 0 && i < items.length; i += step) if (viewable(items[i])) return i;
  return null;
}

export function stepViewer(step: 1 | -1): boolean {
  const s = mainStore.get();
  if (s.openItem == null) return false;
  const i = neighbour(s.result.items, s.openItem, step);
  if (i == null) return false;
  const id = s.result.items[i].id;
  mainStore.set({ openItem: id });
  select([id], i);
  return true;
}

// The rectangle of a picture of ratio w/h fitted into `box`, centred.
export function fitRect(box: { left: number; top: number; width: number; height: number }, ratio: number) {
  let width = box.width;
  let height = width / ratio;
  if (height > box.height) {
    height = box.height;
    width = height * ratio;
  }
  return { left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2, width, height };
}

function cellRect(id: number): DOMRect | null {
  const el = document.querySelector<HTMLElement>(`[data-qa="cell"][data-id="${id}"]`);
  return el ? el.getBoundingClientRect() : null;
}

function focusPage(): void {
  const ask = () => {
    builtin("window.set_focus").catch((e) => record("quiet", `window.set_focus: ${e}`));
    window.focus();
  };
  ask();
  setTimeout(ask, REFOCUS_MS);
}

// Set by the mounted viewer: closing runs its shrink animation first.
let closer: (() => void) | null = null;

export function closeViewer(): void {
  if (closer) closer();
  else mainStore.set({ openItem: null, fullscreen: false });
}

// Escape: out of full screen first, then closed.
export function escapeViewer(): void {
  if (mainStore.get().fullscreen) {
    mainStore.set({ fullscreen: false });
  } else closeViewer();
}

// Keys of the open viewer: true when handled, false when the key belongs to the
// viewer's content (the grid must not act on it), null when it is not the viewer's.
export function viewerKey(e: KeyboardEvent, item: AssetDto | null): boolean | null {
  switch (e.key) {
    case "Escape":
      escapeViewer();
      return true;
    case " ":
      // A video takes Space as play and pause.
      if (item && isVideo(item)) return false;
      closeViewer();
      return true;
    case "f":
    case "F":
      mainStore.set({ fullscreen: !mainStore.get().fullscreen });
      return true;
    case "ArrowLeft":
      stepViewer(-1);
      return true;
    case "ArrowRight":
      stepViewer(1);
      return true;
  }
  return null;
}

function useFullscreen(on: boolean) {
  const was = useRef(false);
  useEffect(() => {
    if (on === was.current) return;
    was.current = on;
    builtin("window.set_fullscreen", { fullscreen: on }).catch((e) => record("quiet", `window.set_fullscreen: ${e}`));
    if (!on) focusPage();
  }, [on]);
  // Closing the viewer always leaves full screen.
  useEffect(
    () => () => {
      if (was.current) {
        builtin("window.set_fullscreen", { fullscreen: false }).catch((e) => record("quiet", `window.set_fullscreen: ${e}`));
        focusPage();
      }
    },
    [],
  );
}

// An offloaded original is fetched first; its failure is shown in place.
function useOriginal(item: AssetDto): { ready: boolean; error: string | null } {
  const [state, setState] = useState<{ id: number; ready: boolean; error: string | null }>({ id: item.id, ready: !item.offloaded, error: null });
  useEffect(() => {
    if (!item.offloaded) {
      setState({ id: item.id, ready: true, error: null });
      return;
    }
    let live = true;
    setState({ id: item.id, ready: false, error: null });
    call("download_original", { assetId: item.id }).then(
      () => live && setState({ id: item.id, ready: true, error: null }),
      (e) => live && setState({ id: item.id, ready: false, error: String(e) }),
    );
    return () => {
      live = false;
    };
  }, [item.id, item.offloaded]);
  return state.id === item.id ? state : { ready: !item.offloaded, error: null };
}

type Phase = "opening" | "open" | "closing";

function Ghost({ from, to, src, onDone }: { from: DOMRect; to: ReturnType<typeof fitRect>; src: string; onDone: () => void }) {
  const ref = useRef<HTMLImageElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return onDone();
    const sx = from.width / to.width;
    const sy = from.height / to.height;
    const start = `translate(${from.left - to.left}px, ${from.top - to.top}px) scale(${sx}, ${sy})`;
    const anim = el.animate([{ transform: start }, { transform: "none" }], { duration: MOVE_MS, easing: "cubic-bezier(0.2, 0.7, 0.2, 1)", fill: "forwards" });
    anim.onfinish = onDone;
    anim.oncancel = onDone;
    return () => anim.cancel();
    // One animation per mount.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return (
    <img
      ref={ref}
      className="viewer-ghost"
      src={src}
      alt=""
      data-qa="viewer-ghost"
      style={{ left: to.left, top: to.top, width: to.width, height: to.height, transformOrigin: "0 0" }}
    />
  );
}

function Shrink({ from, to, src, onDone }: { from: ReturnType<typeof fitRect>; to: DOMRect; src: string; onDone: () => void }) {
  const ref = useRef<HTMLImageElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return onDone();
    const end = `translate(${to.left - from.left}px, ${to.top - from.top}px) scale(${to.width / from.width}, ${to.height / from.height})`;
    const anim = el.animate([{ transform: "none" }, { transform: end }], { duration: MOVE_MS, easing: "cubic-bezier(0.4, 0, 0.6, 1)", fill: "forwards" });
    anim.onfinish = onDone;
    return () => anim.cancel();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return (
    <img
      ref={ref}
      className="viewer-ghost"
      src={src}
      alt=""
      style={{ left: from.left, top: from.top, width: from.width, height: from.height, transformOrigin: "0 0" }}
    />
  );
}

function ratioOf(item: AssetDto): number {
  const r = item.ratio ?? (item.width && item.height ? item.width / item.height : null);
  return r && Number.isFinite(r) && r > 0 ? r : 1;
}

export function ItemViewer() {
  const id = useMain((s) => s.openItem);
  const item = useMain((s) => (s.openItem == null ? null : s.result.items.find((a) => a.id === s.openItem) ?? null));
  if (id == null || !item) return null;
  return <OpenViewer key="viewer" item={item} />;
}

function OpenViewer({ item }: { item: AssetDto }) {
  const fullscreen = useMain((s) => s.fullscreen);
  const items = useMain((s) => s.result.items);
  const stage = useRef<HTMLDivElement>(null);
  const thumb = item.thumb_path ? assetUrl(item.thumb_path) : null;
  const [move, setMove] = useState<{ phase: Phase; from?: DOMRect; to?: ReturnType<typeof fitRect> }>(() => {
    const from = cellRect(item.id);
    return { phase: from && thumb && !isQaMode() ? "opening" : "open", from: from ?? undefined };
  });
  useFullscreen(fullscreen);
  const original = useOriginal(item);

  const stageBox = () => {
    const r = stage.current?.getBoundingClientRect();
    return r ? { left: r.left, top: r.top, width: r.width, height: r.height } : null;
  };
  useLayoutEffect(() => {
    if (move.phase !== "opening" || move.to) return;
    const box = stageBox();
    if (!box) setMove({ phase: "open" });
    else setMove((m) => ({ ...m, to: fitRect(box, ratioOf(item)) }));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [move.phase]);

  useEffect(() => {
    closer = () => {
      const s = mainStore.get();
      const cell = s.openItem == null ? null : cellRect(s.openItem);
      const box = stageBox();
      const open = s.result.items.find((a) => a.id === s.openItem);
      if (!cell || !box || !open?.thumb_path || isQaMode() || s.fullscreen) {
        mainStore.set({ openItem: null, fullscreen: false });
        return;
      }
      setMove({ phase: "closing", from: cell, to: fitRect(box, ratioOf(open)) });
    };
    return () => {
      closer = null;
    };
  }, []);

  const prev = neighbour(items, item.id, -1);
  const next = neighbour(items, item.id, 1);
  const done = () => mainStore.set({ openItem: null, fullscreen: false });
  const showBody = move.phase === "open";

  return (
    <div className={"item-viewer" + (fullscreen ? " full" : "")} data-qa="item-viewer" data-item={item.id} data-phase={move.phase}>
      <div className="viewer-stage-in" ref={stage}>
        {showBody ? (
          original.error ? (
            <p className="viewer-message" data-qa="viewer-error">
              {original.error}
            </p>
          ) : original.ready ? (
            <ItemBody item={item} fonts />
          ) : (
            <p className="viewer-message">Downloading from iCloud…</p>
          )
        ) : null}
      </div>
      {move.phase === "opening" && move.from && move.to && thumb ? (
        <Ghost from={move.from} to={move.to} src={thumb} onDone={() => setMove({ phase: "open" })} />
      ) : null}
      {move.phase === "closing" && move.from && move.to && thumb ? <Shrink from={move.to} to={move.from} src={thumb} onDone={done} /> : null}
      <button className="viewer-nav prev" data-qa="viewer-prev" aria-label="Previous" disabled={prev == null} onClick={() => stepViewer(-1)}>
        <ChevronLeft size={22} aria-hidden />
      </button>
      <button className="viewer-nav next" data-qa="viewer-next" aria-label="Next" disabled={next == null} onClick={() => stepViewer(1)}>
        <ChevronRight size={22} aria-hidden />
      </button>
      <button className="viewer-close" data-qa="viewer-close" aria-label="Close" onClick={closeViewer}>
        <X size={18} aria-hidden />
      </button>
    </div>
  );
}
