// The article desk of the Articles view: saved articles by day on the left, the
// reader on the right. Saved text reaches the page only through the sanitiser
// (markdown.ts); stored pictures and the stored post video come from the vault.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { call, quiet, type AssetDto } from "../api";
import { assetUrl, mediaUrl } from "../ipc";
import { renderMarkdown } from "../markdown";
import { getItem, readLastArticle, readProgress, writeLastArticle, writeProgress } from "../prefs";
import { trashItems } from "../main/itemActions";
import { history, refresh, useMain } from "../main/state";
import { toast } from "../main/toasts";
import { TagInput } from "../main/details/common";
import { addTag, removeTag } from "../edits";
import type { UndoEntry } from "../undo";
import {
  countWords,
  deskHeader,
  FITS_READ_MS,
  FITS_SPARE_PX,
  groupByDay,
  OPEN_PROGRESS,
  pageKind,
  readingMinutes,
  RESUME_MAX,
  scrollProgress,
  startsWithImage,
  STORE_DELAY_MS,
  withStoredMedia,
} from "./desk";
import { cleanLinkTitle, networkOf, postAuthor, postMedia, postText } from "./networks";
import "./articles.css";

interface PageMeta {
  paywalled?: boolean;
  content_type?: string;
  words?: number;
}

export interface ArticleMeta {
  tags: { id: number; name: string }[];
  title: string | null;
  description: string | null;
  source_url: string | null;
  site_name: string | null;
  author: string | null;
  published_at: string | null;
  fetched_at: number | null;
  content: string | null;
  video_path: string | null;
  content_media: Record<string, string> | null;
  page: PageMeta | null;
}

const isRead = (a: AssetDto) => readProgress(a.hash) >= 1;

function formatDate(text: string | number | null | undefined): string | null {
  if (text == null || text === "") return null;
  const d = typeof text === "number" ? new Date(text * 1000) : new Date(text);
  return Number.isNaN(d.getTime()) ? String(text) : d.toLocaleDateString("en", { day: "numeric", month: "long", year: "numeric" });
}

// Links in saved text open in the browser, never in the window.
function openLinksOutside(e: React.MouseEvent) {
  const a = (e.target as HTMLElement).closest("a");
  if (!a) return;
  e.preventDefault();
  const href = a.getAttribute("href");
  if (href && /^https?:/i.test(href)) void call("open_external", { url: href }).catch((err) => toast(String(err)));
}

// The stored video takes the place of the picture marked as video.
function useStoredVideo(ref: React.RefObject<HTMLElement>, videoPath: string | null, html: string) {
  useEffect(() => {
    const root = ref.current;
    if (!root || !videoPath) return;
    const img = root.querySelector<HTMLImageElement>('img[alt="video"]');
    if (!img) return;
    const video = document.createElement("video");
    video.controls = true;
    video.src = mediaUrl(videoPath);
    video.poster = img.src;
    video.className = "reader-video";
    img.replaceWith(video);
  }, [ref, videoPath, html]);
}

function PostCard({ item, meta }: { item: AssetDto; meta: ArticleMeta }) {
  const net = networkOf(meta.source_url)!;
  const author = postAuthor(meta.title, meta.source_url);
  const text = postText(meta.content ?? "", author);
  const html = useMemo(() => withStoredMedia(renderMarkdown(text), meta.content_media, assetUrl), [text, meta.content_media]);
  const media = postMedia(meta.content ?? "");
  const shown = media.slice(0, 4);
  const openPost = () => meta.source_url && void call("open_external", { url: meta.source_url }).catch((e) => toast(String(e)));
  return (
    <article className="post-card" data-qa="post-card" data-network={net.name}>
      <header className="post-head">
        {item.favicon_path ? <img className="post-icon" src={assetUrl(item.favicon_path)} alt="" /> : <span className="post-icon">{net.name.slice(0, 1)}</span>}
        <div>
          <strong data-qa="post-name">{author.name ?? net.name}</strong>
          {author.handle ? <span className="post-handle" data-qa="post-handle"> {author.handle}</span> : null}
          <div className="post-dates">
            {formatDate(meta.published_at) ? <span>{formatDate(meta.published_at)} · </span> : null}
            <span>saved {formatDate(item.created_at)}</span>
          </div>
        </div>
      </header>
      <div className="reader-text post-text" onClick={openLinksOutside} dangerouslySetInnerHTML={{ __html: html }} />
      {shown.length ? (
        <div className={`post-media n${shown.length}`}>
          {shown.map((m, i) => {
            const stored = meta.content_media?.[m.url];
            const src = stored ? assetUrl(stored) : m.url;
            const more = i === shown.length - 1 && media.length > 4 ? <span className="post-more">+{media.length - 4}</span> : null;
            if (m.video && meta.video_path) {
              return (
                <div key={m.url} className="post-medium">
                  <video controls src={mediaUrl(meta.video_path)} poster={src} />
                  {more}
                </div>
              );
            }
            if (m.video) {
              return (
                <button key={m.url} className="post-medium post-poster" onClick={openPost}>
                  <img src={src} alt="" />
                  <span className="post-watch">Watch on {net.name}</span>
                  {more}
                </button>
              );
            }
            return (
              <div key={m.url} className="post-medium">
                <img src={src} alt="" />
                {more}
              </div>
            );
          })}
        </div>
      ) : null}
    </article>
  );
}

function Reader({ item, onRefreshed }: { item: AssetDto; onRefreshed: () => void }) {
  const [meta, setMeta] = useState<ArticleMeta | null>(null);
  const [loads, setLoads] = useState(0);
  const [busy, setBusy] = useState(false);
  const scroller = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const end = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    setMeta(null);
    void quiet<ArticleMeta>("asset_meta", { assetId: item.id }).then((m) => live && setMeta(m));
    return () => {
      live = false;
    };
  }, [item.id, loads]);

  const content = meta?.content ?? "";
  const html = useMemo(() => withStoredMedia(renderMarkdown(content), meta?.content_media, assetUrl), [content, meta?.content_media]);
  useStoredVideo(body, meta?.video_path ?? null, html);

  // Reading progress: at least a glance on opening, the stored place restored,
  // then it grows with scrolling and is stored shortly after and on leaving.
  useEffect(() => {
    const el = scroller.current;
    if (!meta || !content || !el) return;
    const hash = item.hash;
    const stored = readProgress(hash);
    writeProgress(hash, OPEN_PROGRESS);
    if (stored > OPEN_PROGRESS && stored < RESUME_MAX) el.scrollTop = stored * (el.scrollHeight - el.clientHeight);
    let pending = 0;
    let timer: number | null = null;
    const flush = () => {
      if (timer !== null) window.clearTimeout(timer);
      timer = null;
      if (pending > 0) writeProgress(hash, pending);
    };
    const onScroll = () => {
      pending = Math.max(pending, scrollProgress(el.scrollTop, el.scrollHeight, el.clientHeight));
      if (timer === null) timer = window.setTimeout(flush, STORE_DELAY_MS);
    };
    el.addEventListener("scroll", onScroll);
    const fits = window.setTimeout(() => {
      // The text ends at the marker: it fits when the marker's bottom lies
      // within the view with room to spare.
      const marker = end.current;
      if (marker && marker.getBoundingClientRect().bottom - el.getBoundingClientRect().top + el.scrollTop + FITS_SPARE_PX <= el.clientHeight)
        writeProgress(hash, 1);
    }, FITS_READ_MS);
    let seen: IntersectionObserver | null = null;
    if (end.current && typeof IntersectionObserver !== "undefined") {
      // The marker counts when it comes into view; one already in view at the
      // opening is a short text, which the time rule above marks read.
      let initial = true;
      seen = new IntersectionObserver(
        (entries) => {
          if (!initial && entries.some((e) => e.isIntersecting)) writeProgress(hash, 1);
          initial = false;
        },
        { root: el, threshold: 0.2 },
      );
      seen.observe(end.current);
    }
    return () => {
      el.removeEventListener("scroll", onScroll);
      window.clearTimeout(fits);
      seen?.disconnect();
      flush();
    };
  }, [meta, content, item.hash]);

  const [tagNames, setTagNames] = useState<string[]>([]);
  useEffect(() => {
    void quiet<{ name: string }[]>("list_tags").then((t) => setTagNames((t ?? []).map((x) => x.name)));
  }, [loads]);
  const edit = async (entry: UndoEntry) => {
    try {
      await history.perform(entry);
      setLoads((n) => n + 1);
    } catch (e) {
      toast(String(e));
    }
  };

  const refetch = useCallback(async () => {
    setBusy(true);
    try {
      await call("refetch_bookmark", { assetId: item.id });
      setLoads((n) => n + 1);
      onRefreshed();
    } catch (e) {
      toast(String(e));
    } finally {
      setBusy(false);
    }
  }, [item.id, onRefreshed]);

  if (!meta) return <div className="reader" data-qa="reader" />;
  if (networkOf(meta.source_url)) {
    return (
      <div className="reader" data-qa="reader" ref={scroller}>
        <PostCard item={item} meta={meta} />
      </div>
    );
  }
  const words = meta.page?.words ?? countWords(content);
  const kind = pageKind(meta.page?.content_type);
  const cover = item.rel && !startsWithImage(content) ? item.path : null;
  const summaryOpen = getItem("reader:summary") !== null;
  const site = meta.site_name ?? item.name;
  return (
    <div className="reader" data-qa="reader" ref={scroller}>
      <article className="reader-page">
        {cover ? <img className="reader-cover" src={assetUrl(cover)} alt="" /> : null}
        <h1 data-qa="reader-title">{cleanLinkTitle(meta.title ?? item.title ?? item.name)}</h1>
        <div className="reader-byline">
          {item.favicon_path ? <img className="reader-icon" src={assetUrl(item.favicon_path)} alt="" /> : null}
          <span>{site}</span>
          {meta.author ? <span> · {meta.author}</span> : null}
          {formatDate(meta.published_at) ? <span> · {formatDate(meta.published_at)}</span> : null}
          {content ? <span data-qa="reading-time"> · {readingMinutes(words)} min read</span> : null}
          {kind ? <span className="reader-kind"> · {kind}</span> : null}
        </div>
        {meta.page?.paywalled ? <p className="reader-note">The site says this article is for subscribers</p> : null}
        {meta.description ? (
          <details className="reader-summary" open={summaryOpen}>
            <summary>Summary</summary>
            <p>{meta.description}</p>
          </details>
        ) : null}
        {content ? (
          <div className="reader-text" data-qa="reader-text" ref={body} onClick={openLinksOutside} dangerouslySetInnerHTML={{ __html: html }} />
        ) : (
          <p className="reader-note">The text of this page was not captured.</p>
        )}
        <div className="reader-end" data-qa="reader-end" ref={end}>
          End of article
        </div>
        <div className="reader-tags chips" data-qa="reader-tags">
          {meta.tags.map((t) => (
            <span className="chip" key={t.id}>
              {t.name}
              <button title="Remove tag" onClick={() => void edit(removeTag([item.id], t))}>
                ×
              </button>
            </span>
          ))}
          <TagInput qa="reader-tag-input" placeholder="Add a tag…" suggestions={tagNames.filter((n) => !meta.tags.some((t) => t.name === n))} onAdd={(name) => void edit(addTag([item.id], name))} />
        </div>
        <button className="reader-refresh" disabled={busy} onClick={() => void refetch()}>
          Refresh from source: text, metadata, favicon
        </button>
      </article>
    </div>
  );
}

export default function ArticlesDesk() {
  const items = useMain((s) => s.result.items);
  const vault = useMain((s) => s.vault?.path ?? "");
  const [openId, setOpenId] = useState<number | null>(() => readLastArticle(vault));
  const [focus, setFocus] = useState(false);
  const [, setTick] = useState(0);
  const open = items.find((a) => a.id === openId) ?? null;

  // The vault may become known after the desk first draws.
  useEffect(() => {
    if (vault) setOpenId((id) => id ?? readLastArticle(vault));
  }, [vault]);

  const choose = useCallback(
    (id: number | null) => {
      setOpenId(id);
      if (id != null) writeLastArticle(vault, id);
    },
    [vault],
  );

  // Progress changes mark list rows read; a slow tick is enough for that.
  useEffect(() => {
    const t = window.setInterval(() => setTick((n) => n + 1), 2000);
    return () => window.clearInterval(t);
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.metaKey || e.ctrlKey || e.altKey) return;
      const target = e.target as HTMLElement | null;
      if (target && (target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable)) return;
      const i = items.findIndex((a) => a.id === openId);
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        const next = e.key === "ArrowDown" ? Math.min(items.length - 1, i + 1) : Math.max(0, i < 0 ? 0 : i - 1);
        if (items[next]) choose(items[next].id);
      } else if (e.key === "z" || e.key === "Z") {
        setFocus((f) => !f);
      } else if (e.key === "Escape") {
        if (focus) setFocus(false);
        else setOpenId(null);
      } else if ((e.key === "Backspace" || e.key === "Delete") && open) {
        const next = items[i + 1] ?? items[i - 1] ?? null;
        void trashItems([open.id], { history, reload: () => refresh() }).then(() => choose(next ? next.id : null));
      } else return;
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [items, openId, open, focus, choose]);

  const groups = groupByDay(items, isRead);
  const unread = groups.reduce((n, g) => n + g.unread, 0);
  return (
    <div className={`article-desk${focus ? " focus" : ""}`} data-qa="article-desk">
      <aside className="desk-list" data-qa="desk-list">
        <p className="desk-header">{deskHeader(items.length, unread)}</p>
        {groups.map((g) => (
          <section key={g.label + g.items[0].id}>
            <h3>
              {g.label} {g.unread ? <span className="desk-unread">{g.unread}</span> : null}
            </h3>
            {g.items.map((a) => (
              <button key={a.id} className={`desk-row${a.id === openId ? " open" : ""}${isRead(a) ? " read" : ""}`} data-qa="desk-row" data-id={a.id} onClick={() => choose(a.id)}>
                <strong>{cleanLinkTitle(a.title || a.name)}</strong>
                <span>{networkOf(a.source_url)?.name ?? a.site_name ?? a.name}</span>
              </button>
            ))}
          </section>
        ))}
      </aside>
      {open ? <Reader key={open.id} item={open} onRefreshed={() => refresh([open.id])} /> : <div className="reader reader-empty">Pick an article to read</div>}
    </div>
  );
}
