// A picture fitted to the stage, zoomed by the wheel and panned by dragging. SVG
// files are shown from their sanitised source through <img> (which never runs
// script), with a backdrop, tints, "Copy SVG" and "Save as copy".
import { useEffect, useRef, useState } from "react";
import { call, type AssetDto, type Ingested } from "../api";
import { assetUrl } from "../ipc";
import { extension, isRaw, previewPath } from "../kinds";
import { toast } from "../main/toasts";
import { readBase64 } from "../transfers";
import { copyName, sanitizeSvg, tintSvg, TINTS, type SvgBackground } from "./svg";
import { wheelZoom } from "./zoom";

function useZoom(stage: React.RefObject<HTMLDivElement>, key: unknown) {
  const [view, setView] = useState({ zoom: 1, x: 0, y: 0 });
  useEffect(() => setView({ zoom: 1, x: 0, y: 0 }), [key]);
  useEffect(() => {
    const el = stage.current;
    if (!el) return;
    // React's wheel listener is passive; the page must not scroll under a zoom.
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      setView((v) => {
        const zoom = wheelZoom(v.zoom, e.deltaY);
        return zoom === 1 ? { zoom, x: 0, y: 0 } : { ...v, zoom };
      });
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, [stage]);
  const onMouseDown = (e: React.MouseEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const start = { x: e.clientX, y: e.clientY };
    const from = view;
    const move = (m: MouseEvent) => setView({ ...from, x: from.x + m.clientX - start.x, y: from.y + m.clientY - start.y });
    const up = () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  };
  return { view, onMouseDown };
}

// A vector picture has no pixel size of its own worth keeping: it fills the stage.
function Zoomable({ src, alt, stageKey, fill = false }: { src: string; alt: string; stageKey: unknown; fill?: boolean }) {
  const stage = useRef<HTMLDivElement>(null);
  const { view, onMouseDown } = useZoom(stage, stageKey);
  return (
    <div className="image-stage" ref={stage} onMouseDown={onMouseDown} data-qa="image-viewer" data-zoom={view.zoom.toFixed(4)}>
      <img
        className={fill ? "image-fit fill" : "image-fit"}
        data-qa="viewer-image"
        src={src}
        alt={alt}
        draggable={false}
        style={{ transform: `translate(${view.x}px, ${view.y}px) scale(${view.zoom})` }}
      />
    </div>
  );
}

type SaveState = "idle" | "saving" | "Added" | "Already saved" | "Failed";

function SvgViewer({ item }: { item: AssetDto }) {
  const [clean, setClean] = useState<string | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const [tint, setTint] = useState<string | null>(null);
  const [custom, setCustom] = useState("#3A6EA5");
  const [bg, setBg] = useState<SvgBackground>("transparent");
  const [saved, setSaved] = useState<SaveState>("idle");

  useEffect(() => {
    let live = true;
    setClean(null);
    setFailed(null);
    call<string>("svg_source", { assetId: item.id }).then(
      (text) => {
        if (!live) return;
        const s = sanitizeSvg(text);
        if (s == null) setFailed("This SVG could not be read.");
        else setClean(s);
      },
      (e) => live && setFailed(String(e)),
    );
    return () => {
      live = false;
    };
  }, [item.id]);
  useEffect(() => setSaved("idle"), [tint, item.id]);

  const shown = clean == null ? null : tint ? tintSvg(clean, tint) : clean;
  const src = shown == null ? "" : "data:image/svg+xml;charset=utf-8," + encodeURIComponent(shown);

  const copy = () => {
    if (shown == null) return;
    navigator.clipboard.writeText(shown).then(
      () => toast("SVG copied"),
      () => toast("Copy failed"),
    );
  };
  const saveCopy = async () => {
    if (shown == null) return;
    setSaved("saving");
    try {
      const data = await readBase64(new Blob([shown], { type: "image/svg+xml" }));
      const r = await call<Ingested>("import_dropped_file", { name: copyName(item.name, tint), data });
      setSaved(r.created ? "Added" : "Already saved");
    } catch {
      setSaved("Failed");
    }
  };

  if (failed) return <p className="viewer-message">{failed}</p>;
  if (shown == null) return null;
  return (
    <div className={`svg-viewer bg-${bg}`} data-qa="svg-viewer">
      <Zoomable src={src} alt={item.title || item.name} stageKey={item.id} fill />
      <div className="svg-tools" data-no-drag onMouseDown={(e) => e.stopPropagation()}>
        <div className="seg" role="group" aria-label="Background">
          {(["transparent", "light", "dark"] as SvgBackground[]).map((b) => (
            <button key={b} className={bg === b ? "on" : ""} data-qa={`svg-bg-${b}`} onClick={() => setBg(b)}>
              {b[0].toUpperCase() + b.slice(1)}
            </button>
          ))}
        </div>
        <div className="seg" role="group" aria-label="Tint">
          {TINTS.map((t) => (
            <button
              key={t.label}
              className={tint === t.value ? "on" : ""}
              title={t.label}
              data-qa="svg-tint"
              data-tint={t.value ?? ""}
              onClick={() => setTint(t.value)}
            >
              {t.value ? <span className="swatch" style={{ background: t.value }} /> : t.label}
            </button>
          ))}
          <input
            type="color"
            aria-label="Custom colour"
            data-qa="svg-tint-custom"
            value={custom}
            onChange={(e) => {
              setCustom(e.target.value.toUpperCase());
              setTint(e.target.value.toUpperCase());
            }}
          />
        </div>
        <button data-qa="svg-copy" onClick={copy}>
          Copy SVG
        </button>
        <button data-qa="svg-save-copy" disabled={saved === "saving"} onClick={() => void saveCopy()}>
          Save as copy
        </button>
        {saved !== "idle" && saved !== "saving" ? <span data-qa="svg-saved">{saved}</span> : null}
      </div>
    </div>
  );
}

export default function ImageViewer({ item }: { item: AssetDto }) {
  const path = item.path ?? "";
  if (extension(path) === "svg") return <SvgViewer item={item} />;
  // Camera raw files and fonts show their preview; the browser cannot decode them.
  const src = isRaw(path) || item.kind === "font" ? previewPath(item.thumb_path ?? "") : path;
  return <Zoomable src={assetUrl(src)} alt={item.title || item.name} stageKey={item.id} />;
}
