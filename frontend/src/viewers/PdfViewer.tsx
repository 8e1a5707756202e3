// A PDF document, page by page on canvases drawn only while they are near the
// view, so that a long document costs what is on screen. pdf.js and its worker
// script load only when a PDF is opened (their own chunks).
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import * as pdfjs from "pdfjs-dist";
import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";
import { call, type AssetDto } from "../api";
import { assetUrl } from "../ipc";
import { toast } from "../main/toasts";
import { currentPage, density, pagesNear, stepScale } from "./pdfLayout";

pdfjs.GlobalWorkerOptions.workerSrc = workerUrl;

export const UNREADABLE = "This PDF could not be read.";
const GAP_PX = 12;
const PAD_PX = 16;

type Doc = pdfjs.PDFDocumentProxy;

export default function PdfViewer({ item }: { item: AssetDto }) {
  const path = item.path ?? "";
  const scroller = useRef<HTMLDivElement>(null);
  const [doc, setDoc] = useState<Doc | null>(null);
  const [failed, setFailed] = useState(false);
  // Page sizes at scale 1; pages not yet asked take the first page's size.
  const [sizes, setSizes] = useState<{ w: number; h: number }[]>([]);
  const [scale, setScale] = useState<number | "fit">("fit");
  const [width, setWidth] = useState(800);
  const [near, setNear] = useState<number[]>([]);
  const [page, setPage] = useState(0);
  const [field, setField] = useState("1");

  useEffect(() => {
    let live = true;
    setDoc(null);
    setFailed(false);
    // No code generated from the document's content is ever run.
    const task = pdfjs.getDocument({ url: assetUrl(path), isEvalSupported: false });
    task.promise
      .then(async (d) => {
        const first = (await d.getPage(1)).getViewport({ scale: 1 });
        if (!live) return;
        setSizes(Array.from({ length: d.numPages }, () => ({ w: first.width, h: first.height })));
        setDoc(d);
      })
      .catch(() => live && setFailed(true));
    return () => {
      live = false;
      void task.destroy();
    };
  }, [path]);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setWidth(Math.max(100, el.clientWidth - 2 * PAD_PX));
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [doc]);

  const base = sizes[0]?.w || 612;
  const shown = scale === "fit" ? width / base : scale;
  const heights = sizes.map((s) => s.h * shown);
  const tops: number[] = [];
  heights.reduce((y, h) => (tops.push(y), y + h + GAP_PX), PAD_PX);

  const look = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    setNear(pagesNear(tops, heights, el.scrollTop, el.clientHeight));
    setPage(currentPage(tops, el.scrollTop, el.clientHeight));
    // The layout changes with the scale and the page sizes only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shown, sizes]);
  useEffect(look, [look]);
  useEffect(() => setField(String(page + 1)), [page]);

  const goTo = (n: number) => {
    const el = scroller.current;
    if (!el || !tops.length) return;
    const i = Math.min(tops.length - 1, Math.max(0, n));
    el.scrollTop = tops[i] - PAD_PX;
    setField(String(i + 1));
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || (e.target as HTMLElement | null)?.closest?.("input, textarea")) return;
      if (e.key === "ArrowDown") goTo(page + 1);
      else if (e.key === "ArrowUp") goTo(page - 1);
      else return;
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  const openDefault = () => {
    call("open_external", { url: path }).catch((e) => toast(String(e)));
  };

  if (failed) return <p className="viewer-message" data-qa="pdf-error">{UNREADABLE}</p>;
  return (
    <div className="pdf-viewer" data-qa="pdf-viewer" data-pages={sizes.length} data-scale={scale === "fit" ? "fit" : String(scale)}>
      <div className="pdf-bar" data-no-drag>
        <button data-qa="pdf-smaller" aria-label="Zoom out" onClick={() => setScale(stepScale(shown, -1))}>
          −
        </button>
        <span className="pdf-scale">{Math.round(shown * 100)}%</span>
        <button data-qa="pdf-larger" aria-label="Zoom in" onClick={() => setScale(stepScale(shown, 1))}>
          +
        </button>
        <button data-qa="pdf-fit" className={scale === "fit" ? "on" : ""} onClick={() => setScale("fit")}>
          Fit
        </button>
        <form
          className="pdf-page-field"
          onSubmit={(e) => {
            e.preventDefault();
            const n = Number(field);
            if (Number.isInteger(n)) goTo(n - 1);
          }}
        >
          <input data-qa="pdf-page" aria-label="Page" value={field} onChange={(e) => setField(e.target.value)} />
          <span>of {sizes.length}</span>
        </form>
        <button data-qa="pdf-open-default" onClick={openDefault}>
          Open in default viewer
        </button>
      </div>
      <div className="pdf-scroll" ref={scroller} onScroll={look} data-qa="pdf-scroll">
        <div className="pdf-canvas-area" style={{ height: (tops.at(-1) ?? 0) + (heights.at(-1) ?? 0) + PAD_PX }}>
          {doc
            ? near.map((i) => (
                <PdfPage
                  key={i}
                  doc={doc}
                  index={i}
                  scale={shown}
                  top={tops[i]}
                  onSize={(w, h) =>
                    setSizes((all) => (all[i] && (all[i].w !== w || all[i].h !== h) ? all.map((s, k) => (k === i ? { w, h } : s)) : all))
                  }
                />
              ))
            : null}
        </div>
      </div>
    </div>
  );
}

function PdfPage({ doc, index, scale, top, onSize }: { doc: Doc; index: number; scale: number; top: number; onSize: (w: number, h: number) => void }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [cssSize, setCssSize] = useState<{ w: number; h: number } | null>(null);
  const [drawn, setDrawn] = useState(false);
  useEffect(() => {
    let live = true;
    let task: ReturnType<pdfjs.PDFPageProxy["render"]> | null = null;
    (async () => {
      const p = await doc.getPage(index + 1);
      if (!live) return;
      const one = p.getViewport({ scale: 1 });
      onSize(one.width, one.height);
      const dpr = density(window.devicePixelRatio || 1);
      const viewport = p.getViewport({ scale: scale * dpr });
      const c = canvas.current;
      if (!c) return;
      c.width = Math.floor(viewport.width);
      c.height = Math.floor(viewport.height);
      setCssSize({ w: one.width * scale, h: one.height * scale });
      setDrawn(false);
      task = p.render({ canvasContext: c.getContext("2d")!, viewport });
      await task.promise;
      if (live) setDrawn(true);
    })().catch(() => {
      // A page that fails to draw stays blank; the others still show.
    });
    return () => {
      live = false;
      task?.cancel();
    };
    // onSize is a new function at every render of the parent.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [doc, index, scale]);
  return (
    <canvas
      ref={canvas}
      className="pdf-page"
      data-qa="pdf-page-canvas"
      data-page={index + 1}
      data-drawn={drawn ? "1" : undefined}
      style={{ top, width: cssSize?.w, height: cssSize?.h }}
    />
  );
}
