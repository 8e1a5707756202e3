// One cell of the grid: thumbnail, type badge, duration, title, rating and pin;
// link and article cells show their preview, site and texts. Cells are memoised and
// carry their index; clicks, drags and hovers are handled once by the grid.
import { memo, useLayoutEffect, useRef, useState } from "react";
import type { AssetDto } from "../api";
import { assetUrl, mediaUrl } from "../ipc";
import { readProgress, readUi } from "../prefs";
import { linkHasPreview } from "./masonry";
import { cleanLinkTitle, siteLabel } from "../articles/networks";

export function typeBadge(a: AssetDto): string | null {
  if (a.kind === "bookmark" || a.kind === "article") return null;
  const name = a.name ?? "";
  const dot = name.lastIndexOf(".");
  if (dot > 0 && dot < name.length - 1) return name.slice(dot + 1).toUpperCase();
  return a.is_video ? "VIDEO" : "IMG";
}

export function durationText(sec: number): string {
  const s = Math.max(0, Math.round(sec));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

const PDF_OR_RAW = /\.(pdf|cr2|cr3|crw|nef|nrw|arw|srf|sr2|raf|orf|rw2|dng|pef|3fr|x3f|erf|mrw|kdc|dcr|mos|iiq|rwl|srw)$/i;

// The picture a cell shows: the grid thumbnail; links and articles carry their fetch
// time so that a refetched preview is not taken from the cache; a failed load is
// retried with a counter after the next reload.
export function thumbAddress(a: AssetDto, retry: number): string {
  let p = a.thumb_path ?? "";
  if (a.kind !== "bookmark" && a.kind !== "article" && PDF_OR_RAW.test(a.path ?? a.rel ?? "") && p.endsWith("_grid.jpg")) {
    // PDF documents and camera raw files are shown through their preview image.
    p = p.slice(0, -"_grid.jpg".length) + "_preview.jpg";
  }
  let url = assetUrl(p);
  const q: string[] = [];
  if ((a.kind === "bookmark" || a.kind === "article") && a.fetched_at) q.push(`f=${a.fetched_at}`);
  if (retry > 0) q.push(`v=${retry}`);
  if (q.length) url += (url.includes("?") ? "&" : "?") + q.join("&");
  return url;
}

export function stars(n: number): string {
  const r = Math.max(0, Math.min(5, Math.round(n)));
  return "★".repeat(r) + "☆".repeat(5 - r);
}

// Thumbnails that failed, per item id; the counter goes into the address after a reload.
const failed = new Map<number, number>();
let reloadGeneration = 0;
export function noteReload(): void {
  reloadGeneration++;
}

interface CellProps {
  item: AssetDto;
  index: number;
  x: number;
  y: number;
  w: number;
  h: number;
  selected: boolean;
  badge: boolean;
  inCollection: boolean;
}

// A thumbnail starts loading once its cell has stayed in the page for a few
// animation frames. In a fast scroll, cells pass through in a frame or two; loading
// their pictures would cost a file request, a decode and a raster each that nobody
// sees, and on a 100,000-item grid that work doubled what a scroll costs. At reading
// speeds the 600 px margin leaves ample time for a picture to arrive before its cell
// comes into view.
export const SETTLE_FRAMES = 3;
const settling = new Map<HTMLImageElement, { url: string; frames: number }>();
let settleFrame = 0;

function settleTick(): void {
  settleFrame = 0;
  for (const [img, w] of settling) {
    if (!img.isConnected) settling.delete(img);
    else if (++w.frames >= SETTLE_FRAMES) {
      settling.delete(img);
      img.src = w.url;
    }
  }
  if (settling.size > 0) settleFrame = requestAnimationFrame(settleTick);
}

// Gives the image its address: at once when it already shows a picture (an item
// refetched in place), else once it has settled.
export function loadWhenSettled(img: HTMLImageElement, url: string): void {
  const now = img.getAttribute("src");
  if (now !== null) {
    if (now !== url) img.src = url;
    return;
  }
  const w = settling.get(img);
  if (w) w.url = url;
  else settling.set(img, { url, frames: 0 });
  if (!settleFrame) settleFrame = requestAnimationFrame(settleTick);
}

function Thumb({ item }: { item: AssetDto }) {
  const retry = failed.get(item.id) ?? 0;
  const [broken, setBroken] = useState(false);
  const img = useRef<HTMLImageElement>(null);
  const url = thumbAddress(item, retry);
  const missing = broken && retry >= reloadGeneration;
  useLayoutEffect(() => {
    if (img.current) loadWhenSettled(img.current, url);
  }, [url, missing]);
  if (missing) return <div className="cell-thumb cell-thumb-missing" />;
  return (
    <img
      ref={img}
      className="cell-thumb"
      alt=""
      draggable={false}
      decoding="async"
      onError={() => {
        failed.set(item.id, reloadGeneration + 1);
        setBroken(true);
      }}
    />
  );
}

function LinkCell({ item }: { item: AssetDto }) {
  const preview = linkHasPreview(item);
  const status = item.link_status;
  return (
    <div className="cell-link">
      {preview ? (
        <Thumb item={item} />
      ) : (
        <div className="cell-link-icon">{item.favicon_path ? <img src={assetUrl(item.favicon_path)} alt="" draggable={false} /> : <span>{(item.site_name ?? item.name ?? "?").slice(0, 1).toUpperCase()}</span>}</div>
      )}
      <div className="cell-link-text">
        {!preview && item.excerpt ? <p className="cell-excerpt">{item.excerpt}</p> : null}
        <strong className="cell-title">{item.title ? cleanLinkTitle(item.title) : item.name}</strong>
        <span className="cell-site">{siteLabel(item)}</span>
        {typeof status === "number" && status >= 400 ? <span className="cell-http">HTTP {status}</span> : null}
      </div>
    </div>
  );
}

function ArticleCell({ item }: { item: AssetDto }) {
  const read = readProgress(item.hash) >= 0.05;
  return (
    <div className="cell-article">
      <Thumb item={item} />
      <div className="cell-link-text">
        <span className="cell-site">
          {item.site_name}
          {read ? <span className="cell-read" title="Read"> ✓</span> : null}
        </span>
        <strong className="cell-title">{item.title || item.name}</strong>
        <span className="cell-byline">
          {typeof item.author === "string" && item.author ? `${item.author} · ` : ""}
          {item.read_minutes ? `${item.read_minutes} min` : ""}
        </span>
      </div>
    </div>
  );
}

// With "Play on hover", an animated picture shows its animation and a video plays
// muted while the pointer rests on the cell.
const hoverPlay = { on: readUi().hoverPlay };
export function refreshHoverPlay(): void {
  hoverPlay.on = readUi().hoverPlay;
}

function HoverMedia({ item }: { item: AssetDto }) {
  const src = assetUrl(item.path ?? "");
  if (item.is_video)
    return <video className="cell-thumb cell-hover" src={mediaUrl(item.path ?? "")} muted autoPlay loop playsInline />;
  return <img className="cell-thumb cell-hover" src={src} alt="" draggable={false} />;
}

export const Cell = memo(function Cell({ item, index, x, y, w, h, selected, badge, inCollection }: CellProps) {
  const kind = item.kind ?? "image";
  const b = badge ? typeBadge(item) : null;
  const [hovered, setHovered] = useState(false);
  const plays = hoverPlay.on && (item.is_video || item.animated) && kind !== "bookmark" && kind !== "article";
  return (
    <figure
      onMouseEnter={plays ? () => setHovered(true) : undefined}
      onMouseLeave={plays ? () => setHovered(false) : undefined}
      className={"cell" + (selected ? " selected" : "") + ` cell-${kind}`}
      data-index={index}
      data-id={item.id}
      data-qa="cell"
      draggable
      style={{ transform: `translate(${x}px, ${y}px)`, width: w, height: h }}
    >
      {kind === "bookmark" ? (
        <LinkCell item={item} />
      ) : kind === "article" ? (
        <ArticleCell item={item} />
      ) : (
        <>
          <Thumb item={item} />
          {plays && hovered ? <HoverMedia item={item} /> : null}
          {b ? <span className="cell-badge">{b}</span> : null}
          {item.is_video && typeof item.duration === "number" ? <span className="cell-duration">{durationText(item.duration)}</span> : null}
          {item.offloaded ? <span className="cell-cloud" title="Stored in iCloud, downloads when opened">☁</span> : null}
          <figcaption>
            <span className="cell-title">{item.title || item.name}</span>
            {item.rating ? <span className="cell-rating">{"★".repeat(item.rating)}</span> : null}
          </figcaption>
        </>
      )}
      {inCollection && item.pinned ? <span className="cell-pin" title="Pinned">📌</span> : null}
    </figure>
  );
});
