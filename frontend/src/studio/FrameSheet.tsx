// The Studio: a window capture shown framed on a backdrop with some padding, with
// arrows, boxes, text, numbered badges and redactions drawn over it. The preview
// comes from `frame_preview`; Save imports the framed and marked picture
// (`frame_commit`), Copy puts it on the clipboard (`frame_copy`), Discard throws
// the capture away (`frame_discard`).
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { call } from "../api";
import { showError } from "../dialogs";
import { emit } from "../ipc";
import { toast } from "../main/toasts";
import {
  BACKDROP_COLORS,
  BACKDROPS,
  MARK_COLORS,
  PAD_DEFAULT,
  PAD_MAX,
  PAD_MIN,
  PAD_STEP,
  TOOLS,
  annotationsArg,
  isColor,
  markAt,
  moved,
  nextBadge,
  padLabel,
  setFramePath,
  toCapture,
  toPreview,
  type CaptureWindow,
  type Mark,
  type Tool,
} from "./frame";

interface Preview {
  data: string;
  win: [number, number, number, number];
}

// Changing the padding with the slider asks for a preview at most this often.
const PREVIEW_DEBOUNCE_MS = 90;
// A drag shorter than this (fraction of the capture) draws no arrow or box.
const MIN_DRAG = 0.004;

type Drag = { kind: "draw"; mark: Mark } | { kind: "move"; index: number; x: number; y: number };

function typing(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || !el.tagName) return false;
  if (el.tagName === "TEXTAREA") return true;
  return el.tagName === "INPUT" && (el as HTMLInputElement).type !== "range";
}

export default function FrameSheet({ path }: { path: string }) {
  const [bg, setBg] = useState("auto");
  const [pad, setPad] = useState(PAD_DEFAULT);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [tool, setTool] = useState<Tool>("arrow");
  const [color, setColor] = useState<string>(MARK_COLORS[0]);
  const [customBg, setCustomBg] = useState("#FAF7F2");
  const [marks, setMarks] = useState<Mark[]>([]);
  const [draft, setDraft] = useState<Mark | null>(null);
  const [selected, setSelected] = useState<number | null>(null);
  const [typed, setTyped] = useState<{ x: number; y: number; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [size, setSize] = useState<{ w: number; h: number; nw: number; nh: number } | null>(null);
  const img = useRef<HTMLImageElement>(null);
  const drag = useRef<Drag | null>(null);
  const seq = useRef(0);

  // A new capture starts afresh.
  useEffect(() => {
    setMarks([]);
    setSelected(null);
    setTyped(null);
  }, [path]);

  useEffect(() => {
    const mine = ++seq.current;
    const t = window.setTimeout(() => {
      call<Preview>("frame_preview", { path, bg, pad }).then(
        (p) => mine === seq.current && setPreview(p),
        () => mine === seq.current && setPreview(null),
      );
    }, PREVIEW_DEBOUNCE_MS);
    return () => window.clearTimeout(t);
  }, [path, bg, pad]);

  const measure = useCallback(() => {
    const el = img.current;
    if (!el || !el.naturalWidth) return;
    setSize({ w: el.clientWidth, h: el.clientHeight, nw: el.naturalWidth, nh: el.naturalHeight });
  }, []);
  useLayoutEffect(() => {
    const el = img.current;
    if (!el) return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [measure, preview !== null]);

  const win: CaptureWindow = preview ? { x: preview.win[0], y: preview.win[1], w: preview.win[2], h: preview.win[3] } : { x: 0, y: 0, w: 1, h: 1 };
  const args = () => ({ path, bg, pad, annotations: annotationsArg(marks) });
  const close = () => setFramePath(null);

  const save = async () => {
    if (busy) return;
    setBusy(true);
    try {
      await call("frame_commit", args());
      close();
      void emit("library-changed", null).catch(() => undefined);
      toast("Saved to library");
    } catch (e) {
      // The sheet stays open so that nothing is lost.
      void showError("Studio", String(e));
    } finally {
      setBusy(false);
    }
  };
  const copy = async () => {
    try {
      await call("frame_copy", args());
      toast("Copied");
    } catch (e) {
      void showError("Studio", String(e));
    }
  };
  const discard = () => {
    close();
    void call("frame_discard", { path }).catch(() => undefined);
  };

  const commitText = () => {
    if (typed && typed.text.trim()) setMarks((m) => [...m, { kind: "text", x0: typed.x, y0: typed.y, x1: typed.x, y1: typed.y, color, text: typed.text }]);
    setTyped(null);
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (typing(e.target)) return;
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "z") {
        e.preventDefault();
        setMarks((m) => m.slice(0, -1));
        setSelected(null);
      } else if (e.key === "Escape") {
        e.preventDefault();
        discard();
      } else if (e.key === "Enter") {
        e.preventDefault();
        void save();
      } else if ((e.key === "Delete" || e.key === "Backspace") && selected !== null) {
        e.preventDefault();
        setMarks((m) => m.filter((_, i) => i !== selected));
        setSelected(null);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  // Pointer positions as fractions of the capture.
  const point = (e: ReactPointerEvent) => {
    const r = (e.currentTarget as Element).getBoundingClientRect();
    return toCapture((e.clientX - r.left) / r.width, (e.clientY - r.top) / r.height, win);
  };

  const onDown = (e: ReactPointerEvent<SVGSVGElement>) => {
    if (e.button !== 0) return;
    const p = point(e);
    if (typed) commitText();
    if (tool === "select") {
      const hit = markAt(marks, p.x, p.y, 0.015);
      setSelected(hit);
      if (hit !== null) drag.current = { kind: "move", index: hit, x: p.x, y: p.y };
    } else if (tool === "badge") {
      setMarks((m) => [...m, { kind: "badge", x0: p.x, y0: p.y, x1: p.x, y1: p.y, color, text: nextBadge(m) }]);
    } else if (tool === "text") {
      setTyped({ x: p.x, y: p.y, text: "" });
      return;
    } else {
      const mark: Mark = { kind: tool, x0: p.x, y0: p.y, x1: p.x, y1: p.y, color };
      drag.current = { kind: "draw", mark };
      setDraft(mark);
    }
    try {
      e.currentTarget.setPointerCapture(e.pointerId);
    } catch {
      // A pointer the browser no longer tracks: the drag simply ends at the edge.
    }
  };
  const onMove = (e: ReactPointerEvent<SVGSVGElement>) => {
    const d = drag.current;
    if (!d) return;
    const p = point(e);
    if (d.kind === "draw") {
      d.mark = { ...d.mark, x1: p.x, y1: p.y };
      setDraft(d.mark);
    } else {
      const dx = p.x - d.x;
      const dy = p.y - d.y;
      d.x = p.x;
      d.y = p.y;
      setMarks((m) => m.map((mk, i) => (i === d.index ? moved(mk, dx, dy) : mk)));
    }
  };
  const onUp = () => {
    const d = drag.current;
    drag.current = null;
    setDraft(null);
    if (!d || d.kind !== "draw") return;
    const m = d.mark;
    const long = Math.hypot(m.x1 - m.x0, m.y1 - m.y0) >= MIN_DRAG;
    // A single click redacts a small square; arrows and boxes need a drag.
    if (long || m.kind === "redact") setMarks((list) => [...list, m]);
  };

  const pickColor = (c: string) => {
    setColor(c);
    if (selected !== null) setMarks((m) => m.map((mk, i) => (i === selected ? { ...mk, color: c } : mk)));
  };

  return (
    <div className="sheet-veil studio-veil" data-qa="frame-sheet-veil">
      <div className="sheet studio" role="dialog" aria-modal="true" aria-label="Studio" data-qa="frame-sheet">
        <header className="set-top">
          <h2>Studio</h2>
        </header>
        <div className="studio-body">
          <div className="studio-stage" data-qa="studio-stage">
            {preview ? (
              <div className="studio-canvas">
                <img ref={img} src={preview.data} alt="" draggable={false} onLoad={measure} data-qa="studio-preview" />
                {size ? (
                  <Overlay
                    size={size}
                    win={win}
                    marks={marks}
                    draft={draft}
                    selected={selected}
                    onDown={onDown}
                    onMove={onMove}
                    onUp={onUp}
                  />
                ) : null}
                {typed && size ? (
                  <input
                    className="studio-type"
                    data-qa="studio-text"
                    autoFocus
                    value={typed.text}
                    placeholder="Type, then Enter"
                    style={{ left: toPreview(typed.x, typed.y, win).x * size.w, top: toPreview(typed.x, typed.y, win).y * size.h }}
                    onChange={(e) => setTyped({ ...typed, text: e.target.value })}
                    onKeyDown={(e) => {
                      e.stopPropagation();
                      if (e.key === "Enter") commitText();
                      else if (e.key === "Escape") setTyped(null);
                    }}
                  />
                ) : null}
              </div>
            ) : null}
          </div>
          <aside className="studio-tools">
            <section>
              <h3>Backdrop</h3>
              <div className="studio-row">
                {BACKDROPS.map((b) => (
                  <button key={b.bg} className={bg === b.bg ? "seg active" : "seg"} data-qa={`studio-bg-${b.bg}`} onClick={() => setBg(b.bg)}>
                    {b.label}
                  </button>
                ))}
              </div>
              <div className="studio-row">
                {BACKDROP_COLORS.map((c) => (
                  <button key={c} className={bg === c ? "swatch active" : "swatch"} title={c} style={{ background: c }} data-qa={`studio-bg-${c}`} onClick={() => setBg(c)} />
                ))}
                <input
                  type="color"
                  className="swatch-pick"
                  title="Any colour"
                  value={customBg}
                  onChange={(e) => {
                    const c = e.target.value.toUpperCase();
                    setCustomBg(c);
                    if (isColor(c)) setBg(c);
                  }}
                />
              </div>
            </section>
            <section>
              <h3>
                Padding <span className="studio-pad" data-qa="studio-pad-value">{padLabel(pad)}</span>
              </h3>
              <input type="range" min={PAD_MIN} max={PAD_MAX} step={PAD_STEP} value={pad} data-qa="studio-pad" onChange={(e) => setPad(Number(e.target.value))} />
            </section>
            <section>
              <h3>Annotate</h3>
              <div className="studio-row">
                {TOOLS.map((t) => (
                  <button key={t.tool} className={tool === t.tool ? "seg active" : "seg"} data-qa={`studio-tool-${t.tool}`} onClick={() => setTool(t.tool)}>
                    {t.label}
                  </button>
                ))}
              </div>
              <div className="studio-row">
                {MARK_COLORS.map((c) => (
                  <button key={c} className={color === c ? "swatch active" : "swatch"} title={c} style={{ background: c }} data-qa={`studio-color-${c}`} onClick={() => pickColor(c)} />
                ))}
                <input type="color" className="swatch-pick" title="Any colour" value={color} onChange={(e) => isColor(e.target.value) && pickColor(e.target.value.toUpperCase())} />
              </div>
              <p className="studio-hint">Select: drag to move, Delete to remove. Ctrl+Z removes the newest mark.</p>
            </section>
            <div className="studio-actions">
              <button data-qa="studio-discard" onClick={discard}>
                Discard
              </button>
              <button data-qa="studio-copy" onClick={() => void copy()}>
                Copy
              </button>
              <button className="primary" data-qa="studio-save" disabled={busy} onClick={() => void save()}>
                Save to library
              </button>
            </div>
          </aside>
        </div>
      </div>
    </div>
  );
}

interface OverlayProps {
  size: { w: number; h: number; nw: number; nh: number };
  win: CaptureWindow;
  marks: Mark[];
  draft: Mark | null;
  selected: number | null;
  onDown: (e: ReactPointerEvent<SVGSVGElement>) => void;
  onMove: (e: ReactPointerEvent<SVGSVGElement>) => void;
  onUp: () => void;
}

// The marks drawn as the saved picture will have them, at the preview's scale.
function Overlay({ size, win, marks, draft, selected, onDown, onMove, onUp }: OverlayProps) {
  const scale = size.w / size.nw;
  const longer = Math.max(size.nw * win.w, size.nh * win.h);
  const sw = Math.max(0.0035 * longer, 2.5) * scale;
  const fs = Math.max(0.021 * longer, 14) * scale;
  const X = (x: number) => (win.x + x * win.w) * size.w;
  const Y = (y: number) => (win.y + y * win.h) * size.h;
  const draw = (m: Mark, i: number | null) => {
    const ax = X(m.x0);
    const ay = Y(m.y0);
    const bx = X(m.x1);
    const by = Y(m.y1);
    const key = i ?? "draft";
    const chosen = i !== null && i === selected;
    const qa = i === null ? undefined : `studio-mark-${i}`;
    if (m.kind === "redact") {
      const w = Math.max(Math.abs(bx - ax), 4 * scale);
      const h = Math.max(Math.abs(by - ay), 4 * scale);
      return <rect key={key} data-qa={qa} className={chosen ? "mark chosen" : "mark"} x={Math.min(ax, bx)} y={Math.min(ay, by)} width={w} height={h} fill="url(#studio-pixels)" />;
    }
    if (m.kind === "box")
      return (
        <rect key={key} data-qa={qa} className={chosen ? "mark chosen" : "mark"} x={Math.min(ax, bx)} y={Math.min(ay, by)} width={Math.abs(bx - ax)} height={Math.abs(by - ay)} rx={3.2 * sw} fill="none" stroke={m.color} strokeWidth={sw} filter="url(#studio-sh)" />
      );
    if (m.kind === "arrow") {
      const dx = bx - ax;
      const dy = by - ay;
      const len = Math.max(Math.hypot(dx, dy), 1);
      const ux = dx / len;
      const uy = dy / len;
      const hl = 5.2 * sw;
      const cx = bx - ux * hl;
      const cy = by - uy * hl;
      const nx = -uy * hl * 0.42;
      const ny = ux * hl * 0.42;
      return (
        <g key={key} data-qa={qa} className={chosen ? "mark chosen" : "mark"} filter="url(#studio-sh)">
          <line x1={ax} y1={ay} x2={cx} y2={cy} stroke={m.color} strokeWidth={sw} strokeLinecap="round" />
          <path d={`M ${bx} ${by} L ${cx + nx} ${cy + ny} L ${cx - nx} ${cy - ny} Z`} fill={m.color} />
        </g>
      );
    }
    if (m.kind === "text")
      return (
        <text key={key} data-qa={qa} className={chosen ? "mark chosen" : "mark"} x={ax} y={ay} fontFamily="Helvetica Neue, Helvetica, sans-serif" fontSize={fs} fontWeight={500} letterSpacing={-0.012 * fs} fill={m.color} filter="url(#studio-sh)">
          {m.text}
        </text>
      );
    const dark = luma(m.color) > 150;
    return (
      <g key={key} data-qa={qa} className={chosen ? "mark chosen" : "mark"} filter="url(#studio-sh)">
        <circle cx={ax} cy={ay} r={0.92 * fs} fill={m.color} />
        <text x={ax} y={ay + 0.36 * fs} fontFamily="Helvetica Neue, Helvetica, sans-serif" fontSize={1.02 * fs} fontWeight={600} textAnchor="middle" fill={dark ? "#1C1A17" : "#FFFFFF"}>
          {m.text}
        </text>
      </g>
    );
  };
  return (
    <svg className="studio-overlay" width={size.w} height={size.h} data-qa="studio-overlay" onPointerDown={onDown} onPointerMove={onMove} onPointerUp={onUp} onPointerCancel={onUp}>
      <defs>
        <filter id="studio-sh" x="-40%" y="-40%" width="180%" height="180%">
          <feDropShadow dx="0" dy={0.55 * sw} stdDeviation={1.1 * sw} floodColor="#000000" floodOpacity="0.32" />
        </filter>
        <pattern id="studio-pixels" width="8" height="8" patternUnits="userSpaceOnUse">
          <rect width="8" height="8" fill="#8a8680" />
          <rect width="4" height="4" fill="#a39e97" />
          <rect x="4" y="4" width="4" height="4" fill="#a39e97" />
        </pattern>
      </defs>
      {marks.map((m, i) => draw(m, i))}
      {draft ? draw(draft, null) : null}
    </svg>
  );
}

function luma(color: string): number {
  const v = parseInt(color.replace(/^#+/, ""), 16);
  const n = Number.isFinite(v) ? v : 0;
  return 0.299 * ((n >> 16) & 255) + 0.587 * ((n >> 8) & 255) + 0.114 * (n & 255);
}
