// The Constellation view: around up to five seed items, the related items as a
// star map with palette swatches and style words, in four modes. Items can be
// rejected ("Not this") and words left out; the result can be saved as a
// collection (undoable), as a 2,400-pixel PNG sheet, or copied as text for an AI.
import { useCallback, useEffect, useMemo, useState } from "react";
import { call, libraryRoot, type AssetDto } from "../api";
import { saveDialog } from "../dialogs";
import { saveConstellation } from "../edits";
import { assetUrl } from "../ipc";
import { history, perform, toast } from "../main/state";
import {
  LIMIT,
  MODES,
  SHEET_PIXELS,
  closeConstellation,
  constellationName,
  layout,
  memberIds,
  savedLine,
  sheetFileName,
  sheetSvg,
  textForAi,
  type ConstellationResult,
  type Keep,
  type Star,
  withRecordPaths,
} from "./constellation";
import "./constellation.css";

export default function ConstellationView({ seeds }: { seeds: number[] }) {
  const [keep, setKeep] = useState<Keep>("close");
  const [exclude, setExclude] = useState<number[]>([]);
  const [dropped, setDropped] = useState<string[]>([]);
  const [result, setResult] = useState<ConstellationResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    setBusy(true);
    Promise.all([call<ConstellationResult>("constellation_run", { seeds, keep, exclude, dropWords: dropped, limit: LIMIT }), libraryRoot()])
      .then(([r, root]) => withRecordPaths(r, root))
      .then(
        (r) => live && (setResult(r), setError(null)),
        (e) => live && (setResult(null), setError(String(e))),
      )
      .finally(() => live && setBusy(false));
    return () => {
      live = false;
    };
  }, [seeds, keep, exclude, dropped]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopPropagation();
      closeConstellation();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  const saveCollection = useCallback(async () => {
    if (!result) return;
    const name = constellationName(result.style);
    const ids = memberIds(result);
    if (await perform(saveConstellation(name, ids))) toast(savedLine(name, ids.length), { label: "Undo", run: () => void history.undo() });
  }, [result]);

  const saveSheet = useCallback(async () => {
    if (!result) return;
    const path = await saveDialog({ title: "Save sheet", defaultPath: sheetFileName(result.style) });
    if (!path) return;
    try {
      const root = await libraryRoot();
      const saved = await call<string>("render_svg_png", { svg: sheetSvg(result, root), path, width: SHEET_PIXELS });
      toast("Sheet saved");
      await call("reveal_in_finder", { path: saved });
    } catch (e) {
      toast(String(e));
    }
  }, [result]);

  const copyForAi = useCallback(async () => {
    if (!result) return;
    try {
      await navigator.clipboard.writeText(textForAi(result));
      toast("Copied");
    } catch (e) {
      toast(String(e));
    }
  }, [result]);

  const copyColour = (hex: string) =>
    void navigator.clipboard.writeText(hex).then(
      () => toast(`${hex} copied`),
      (e) => toast(String(e)),
    );

  const mode = MODES.find((m) => m.keep === keep)!;
  return (
    <div className="constellation" data-qa="constellation" data-state={busy ? "busy" : result ? "ready" : "empty"}>
      <header className="constellation-head">
        <button className="panel-button" onClick={closeConstellation} title="Back to the library (Esc)">
          ← Library
        </button>
        <h2>Constellation</h2>
        <nav className="constellation-modes" role="tablist">
          {MODES.map((m) => (
            <button key={m.keep} role="tab" aria-selected={m.keep === keep} data-keep={m.keep} className={m.keep === keep ? "on" : ""} onClick={() => setKeep(m.keep)}>
              {m.label}
            </button>
          ))}
        </nav>
        <span className="constellation-hint">{mode.hint}</span>
        <div className="constellation-actions">
          <button className="panel-button" disabled={!result} onClick={() => void saveCollection()}>
            Save as collection
          </button>
          <button className="panel-button" disabled={!result} onClick={() => void saveSheet()}>
            Save PNG
          </button>
          <button className="panel-button" disabled={!result} onClick={() => void copyForAi()}>
            Copy for AI
          </button>
        </div>
      </header>
      <div className="constellation-body">
        {error ? <p className="constellation-error">{error}</p> : result ? <StarMap result={result} onReject={(id) => setExclude((x) => [...x, id])} /> : null}
        <aside className="constellation-side">
          <h3>Palette</h3>
          <div className="constellation-swatches">
            {result?.palette.map((s, i) => (
              <button key={i} className="constellation-swatch" data-role={s.role} style={{ background: s.hex }} title={`${s.role}: ${s.hex}`} onClick={() => copyColour(s.hex)}>
                <span>{s.hex}</span>
              </button>
            ))}
          </div>
          <h3>Style</h3>
          <div className="constellation-words">
            {result?.style.map((w) => (
              <button key={w.word} className="constellation-word" title="Leave this word out" onClick={() => setDropped((d) => [...d, w.word])}>
                {w.word} <small>{w.weight.toFixed(2)}</small>
              </button>
            ))}
          </div>
          {dropped.length > 0 && (
            <div className="constellation-dropped">
              {dropped.map((w) => (
                <div key={w} className="constellation-dropped-word">
                  <s>{w}</s>
                  <button className="link-button" onClick={() => setDropped((d) => d.filter((x) => x !== w))}>
                    Bring it back
                  </button>
                </div>
              ))}
            </div>
          )}
          {result && result.collections.length > 0 && (
            <>
              <h3>Collections</h3>
              <p className="constellation-collections">{result.collections.join(", ")}</p>
            </>
          )}
        </aside>
      </div>
    </div>
  );
}

function StarMap({ result, onReject }: { result: ConstellationResult; onReject: (id: number) => void }) {
  const placed = useMemo(() => layout(result), [result]);
  const at = useMemo(() => new Map(placed.map((p) => [p.id, p])), [placed]);
  const assets = useMemo(
    () => {
      const m = new Map<number, { asset: AssetDto; star: Star | null }>();
      for (const a of result.seeds) m.set(a.id, { asset: a, star: null });
      for (const s of [...result.items, ...result.surprise]) m.set(s.asset.id, { asset: s.asset, star: s });
      return m;
    },
    [result],
  );
  return (
    <div className="constellation-map" data-qa="star-map">
      <svg className="constellation-lines" viewBox="0 0 1000 1000" preserveAspectRatio="none">
        {placed.map((p) => {
          const s = p.near != null ? at.get(p.near) : undefined;
          return s ? <line key={p.id} x1={p.x * 1000} y1={p.y * 1000} x2={s.x * 1000} y2={s.y * 1000} /> : null;
        })}
      </svg>
      {placed.map((p) => {
        const entry = assets.get(p.id);
        if (!entry) return null;
        const { asset, star } = entry;
        return (
          <figure
            key={`${p.kind}-${p.id}`}
            className={`constellation-star ${p.kind}`}
            data-id={p.id}
            data-kind={p.kind}
            style={{ left: `${p.x * 100}%`, top: `${p.y * 100}%`, height: `${p.size * 100}%` }}
          >
            <img src={assetUrl(asset.thumb_path || "")} alt={asset.title || asset.name} draggable={false} />
            {star && (
              <figcaption>
                {p.kind === "surprise" && <b>Surprise</b>}
                {star.collection && <span>{star.collection}</span>}
                {star.words.length > 0 && <span>{star.words.join(" · ")}</span>}
                <button className="constellation-reject" onClick={() => onReject(p.id)}>
                  Not this
                </button>
              </figcaption>
            )}
          </figure>
        );
      })}
    </div>
  );
}
