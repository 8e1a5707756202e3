// A PDF document, page by page on canvases. pdf.js and its worker script load only
// when a PDF is opened (their own chunks).
import { useEffect, useRef, useState } from "react";
import * as pdfjs from "pdfjs-dist";
import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";
import { assetUrl } from "../ipc";

pdfjs.GlobalWorkerOptions.workerSrc = workerUrl;

// Pages drawn at most: a long document shows its beginning rather than stalling.
const MAX_PAGES = 50;

export default function PdfViewer({ path }: { path: string }) {
  const host = useRef<HTMLDivElement>(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    let live = true;
    const task = pdfjs.getDocument({ url: assetUrl(path) });
    (async () => {
      const doc = await task.promise;
      const width = host.current?.clientWidth || 800;
      for (let n = 1; n <= Math.min(doc.numPages, MAX_PAGES) && live; n++) {
        const page = await doc.getPage(n);
        const base = page.getViewport({ scale: 1 });
        const viewport = page.getViewport({ scale: (width / base.width) * (window.devicePixelRatio || 1) });
        const canvas = document.createElement("canvas");
        canvas.width = viewport.width;
        canvas.height = viewport.height;
        canvas.className = "pdf-page";
        host.current?.appendChild(canvas);
        await page.render({ canvasContext: canvas.getContext("2d")!, viewport }).promise;
      }
    })().catch(() => live && setFailed(true));
    return () => {
      live = false;
      void task.destroy();
    };
  }, [path]);

  if (failed) return <p className="viewer-message">This PDF could not be opened.</p>;
  return <div className="pdf-pages" ref={host} data-qa="viewer-pdf" />;
}
