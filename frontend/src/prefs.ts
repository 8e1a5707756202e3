// Page preferences in the webview's local storage. They never reach the back end
// except as arguments of later calls. Every key the page keeps is named here, with
// its default; a storage that refuses to read or write (quota, privacy mode) acts as
// if the key were absent and keeps the page working.

export interface Addons {
  links: boolean;
  articles: boolean;
  visual: boolean;
  curator: boolean;
  agent: boolean;
}

export interface CapturePrefs {
  copy: boolean;
  target: string; // "none", "open" or a collection id
  quick: boolean;
}

export type ThemePref = "light" | "dark" | "system";

export interface UiPrefs {
  hoverPlay: boolean;
  panelsLaunch: "remember" | "open" | "closed";
  readerFont: "sans" | "serif";
}

export const DEFAULT_ADDONS: Addons = { links: true, articles: true, visual: true, curator: true, agent: false };
export const DEFAULT_CAPTURE: CapturePrefs = { copy: false, target: "none", quick: true };
export const DEFAULT_UI: UiPrefs = { hoverPlay: true, panelsLaunch: "remember", readerFont: "sans" };

function store(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function getItem(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function setItem(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    // A full or refused storage loses the preference, not the page.
  }
}

export function removeItem(key: string): void {
  try {
    store()?.removeItem(key);
  } catch {
    // as above
  }
}

function readJson(key: string): unknown {
  const raw = getItem(key);
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

function isObject(v: unknown): v is Record<string, unknown> {
  return !!v && typeof v === "object" && !Array.isArray(v);
}

function bool(v: unknown, fallback: boolean): boolean {
  return typeof v === "boolean" ? v : fallback;
}

// ---- add-on switches ----------------------------------------------------------

export function readAddons(): Addons {
  const saved = readJson("addons");
  if (isObject(saved)) {
    return {
      links: bool(saved.links, DEFAULT_ADDONS.links),
      articles: bool(saved.articles, DEFAULT_ADDONS.articles),
      visual: bool(saved.visual, DEFAULT_ADDONS.visual),
      curator: bool(saved.curator, DEFAULT_ADDONS.curator),
      agent: bool(saved.agent, false),
    };
  }
  // Switches of older versions, read only until the first save of "addons".
  const clipper = getItem("mod.clipper");
  const ai = getItem("mod.ai");
  const a = { ...DEFAULT_ADDONS };
  if (clipper !== null) a.links = a.articles = clipper !== "0";
  if (ai !== null) a.curator = ai !== "0";
  return a;
}

export function writeAddons(a: Addons): void {
  setItem("addons", JSON.stringify(a));
}

// ---- capture preferences ------------------------------------------------------

export function readCapture(): CapturePrefs {
  const saved = readJson("capture");
  if (!isObject(saved)) return { ...DEFAULT_CAPTURE };
  return {
    copy: bool(saved.copy, DEFAULT_CAPTURE.copy),
    target: typeof saved.target === "string" || typeof saved.target === "number" ? String(saved.target) : DEFAULT_CAPTURE.target,
    quick: bool(saved.quick, DEFAULT_CAPTURE.quick),
  };
}

export function writeCapture(c: CapturePrefs): void {
  setItem("capture", JSON.stringify(c));
}

// ---- appearance and interface -------------------------------------------------

export function readTheme(): ThemePref {
  const t = getItem("theme");
  return t === "light" || t === "dark" || t === "system" ? t : "system";
}

export function writeTheme(t: ThemePref): void {
  setItem("theme", t);
}

export function readUi(): UiPrefs {
  const saved = readJson("ui");
  if (!isObject(saved)) return { ...DEFAULT_UI };
  const pl = saved.panelsLaunch;
  const rf = saved.readerFont;
  return {
    hoverPlay: bool(saved.hoverPlay, DEFAULT_UI.hoverPlay),
    panelsLaunch: pl === "remember" || pl === "open" || pl === "closed" ? pl : DEFAULT_UI.panelsLaunch,
    readerFont: rf === "sans" || rf === "serif" ? rf : DEFAULT_UI.readerFont,
  };
}

export function writeUi(u: UiPrefs): void {
  setItem("ui", JSON.stringify(u));
}

function oneOf<T extends string>(key: string, allowed: readonly T[], fallback: T): T {
  const v = getItem(key);
  return v !== null && (allowed as readonly string[]).includes(v) ? (v as T) : fallback;
}

function flag(key: string, fallback: boolean): boolean {
  const v = getItem(key);
  return v === null ? fallback : v === "1";
}

function setFlag(key: string, on: boolean): void {
  setItem(key, on ? "1" : "0");
}

function num(key: string, fallback: number): number {
  const v = getItem(key);
  if (v === null || v.trim() === "") return fallback;
  const n = Number(v);
  return Number.isFinite(n) ? n : fallback;
}

export type ViewMode = "grid" | "timeline" | "wall";
export type SortDir = "asc" | "desc";

export const prefs = {
  viewMode: () => oneOf<ViewMode>("viewMode", ["grid", "timeline", "wall"], "grid"),
  setViewMode: (v: ViewMode) => setItem("viewMode", v),
  sort: () => getItem("sort") || "import",
  setSort: (v: string) => setItem("sort", v),
  sortDir: () => oneOf<SortDir>("sortDir.v2", ["asc", "desc"], "desc"),
  setSortDir: (v: SortDir) => setItem("sortDir.v2", v),
  articleSort: () => getItem("articleSort") || "saved",
  setArticleSort: (v: string) => setItem("articleSort", v),
  articleDir: () => oneOf<SortDir>("articleDir", ["asc", "desc"], "desc"),
  setArticleDir: (v: SortDir) => setItem("articleDir", v),
  linkSort: () => getItem("linkSort") || "saved",
  setLinkSort: (v: string) => setItem("linkSort", v),
  linkDir: () => oneOf<SortDir>("linkDir", ["asc", "desc"], "desc"),
  setLinkDir: (v: SortDir) => setItem("linkDir", v),
  linksLayout: () => oneOf<"grid" | "list">("linksLayout", ["grid", "list"], "grid"),
  setLinksLayout: (v: "grid" | "list") => setItem("linksLayout", v),
  cellTarget: () => num("cellTarget", 260),
  setCellTarget: (v: number) => setItem("cellTarget", String(v)),
  colorTol: () => num("colorTol", 0.22),
  setColorTol: (v: number) => setItem("colorTol", String(v)),
  typeBadge: () => flag("typeBadge", true),
  setTypeBadge: (on: boolean) => setFlag("typeBadge", on),
  sidebarOpen: () => flag("sidebarOpen", true),
  setSidebarOpen: (on: boolean) => setFlag("sidebarOpen", on),
  panelOpen: () => flag("panelOpen", true),
  setPanelOpen: (on: boolean) => setFlag("panelOpen", on),
  foldersOpen: () => flag("foldersOpen", true),
  setFoldersOpen: (on: boolean) => setFlag("foldersOpen", on),
  readerSummary: () => flag("reader:summary", false),
  setReaderSummary: (on: boolean) => setFlag("reader:summary", on),
};

// ---- per-vault and per-item keys ----------------------------------------------

// Collapsed collection ids of a vault; null when never saved (then parents start
// collapsed on first load).
export function readCollapsedFolders(vault: string): number[] | null {
  const v = readJson("collapsedFolders:" + vault);
  return Array.isArray(v) ? v.filter((x): x is number => typeof x === "number") : null;
}

export function writeCollapsedFolders(vault: string, ids: number[]): void {
  setItem("collapsedFolders:" + vault, JSON.stringify(ids));
}

export function readSavedColors(vault: string): string[] {
  const v = readJson("savedColors:" + vault);
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

export function writeSavedColors(vault: string, colors: string[]): void {
  setItem("savedColors:" + vault, JSON.stringify(colors));
}

export function readLastArticle(vault: string): number | null {
  const v = getItem("reader:last:" + vault);
  const n = v === null ? NaN : Number(v);
  return Number.isInteger(n) ? n : null;
}

export function writeLastArticle(vault: string, id: number): void {
  setItem("reader:last:" + vault, String(id));
}

export function readProgress(hash: string): number {
  const n = num("read:" + hash, 0);
  return Math.min(1, Math.max(0, n));
}

// Reading progress only ever grows: scrolling back up does not undo having read.
export function writeProgress(hash: string, progress: number): void {
  const p = Math.round(Math.min(1, Math.max(0, progress)) * 1000) / 1000;
  if (p > readProgress(hash)) setItem("read:" + hash, p.toFixed(3));
}

export function readVisited(hash: string): number | null {
  const n = num("visited:" + hash, NaN);
  return Number.isFinite(n) ? n : null;
}

export function writeVisited(hash: string, ms: number): void {
  setItem("visited:" + hash, String(ms));
}

export function isOnboarded(vault: string): boolean {
  return getItem("onboarded:" + vault) === "1";
}

export function setOnboarded(vault: string): void {
  setItem("onboarded:" + vault, "1");
}

export const ONBOARDING_KEYS = ["onboarding:resume", "onboarding:profile", "onboarding:model", "onboarding:sources"] as const;

export function isQaMode(): boolean {
  return getItem("qa") === "1";
}
