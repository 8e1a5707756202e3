// Status cards at the bottom of the main window: the Curator's card while it works,
// otherwise one card while files are imported or the search index is built, which
// turns into "Your library is ready" and goes 2.5 s after both are complete.
import { useEffect, useState } from "react";
import type { Progress } from "../reactions";
import "./panels.css";

export const READY_CARD_MS = 2500;

export interface LibraryCard {
  title: string;
  line: string;
  fraction: number; // 0 to 1
  complete: boolean;
}

const done = (p: Progress | null) => !p || p.done >= p.total;

export function libraryCard(files: Progress | null, index: Progress | null): LibraryCard | null {
  if (!files && !index) return null;
  const parts: string[] = [];
  if (files) parts.push(`files ${files.done}/${files.total}`);
  if (index) parts.push(`search index ${index.done}/${index.total}`);
  const total = (files?.total ?? 0) + (index?.total ?? 0);
  const sum = Math.min(files?.done ?? 0, files?.total ?? 0) + Math.min(index?.done ?? 0, index?.total ?? 0);
  const complete = done(files) && done(index);
  return {
    title: complete ? "Your library is ready" : "Preparing your library…",
    line: parts.join(" · "),
    fraction: complete ? 1 : total > 0 ? sum / total : 0,
    complete,
  };
}

export function StatusCards({ files, index, curator }: { files: Progress | null; index: Progress | null; curator: string | null }) {
  const card = libraryCard(files, index);
  const [gone, setGone] = useState<LibraryCard | null>(null);
  const key = card ? `${card.line}|${card.complete}` : "";
  useEffect(() => {
    setGone(null);
    if (!card?.complete) return;
    const t = setTimeout(() => setGone(card), READY_CARD_MS);
    return () => clearTimeout(t);
    // The card is rebuilt on every render; its text is what matters.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);

  if (curator !== null) {
    return (
      <div className="status-card" data-qa="status-card" data-card="curator">
        <div className="status-card-title">{curator}</div>
      </div>
    );
  }
  if (!card || gone) return null;
  return (
    <div className="status-card" data-qa="status-card" data-card="library">
      <div className="status-card-title">{card.title}</div>
      <div className="status-card-bar">
        <span style={{ width: `${Math.round(card.fraction * 100)}%` }} />
      </div>
      <div className="status-card-line">{card.line}</div>
    </div>
  );
}
