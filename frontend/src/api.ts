// Command calls as the views make them: one wrapper that completes item records with
// their absolute file paths, and the "quiet" form for calls whose failure the user
// never needs to see (recorded in the page error journal instead).
import { invoke } from "./ipc";
import { record } from "./journal";

export type Args = Record<string, unknown>;

// The grid record as the page reads it (the back end sends more keys).
export interface AssetDto {
  id: number;
  hash: string;
  rel: string;
  path?: string;
  thumb_path?: string | null;
  kind?: string | null;
  name: string;
  title?: string | null;
  description?: string | null;
  excerpt?: string | null;
  ratio?: number | null;
  width?: number | null;
  height?: number | null;
  is_video?: boolean;
  animated?: boolean;
  duration?: number | null;
  created_at?: number | null;
  rating?: number | null;
  pinned?: boolean;
  source_url?: string | null;
  site_name?: string | null;
  favicon_path?: string | null;
  link_status?: number | null;
  checked_at?: number | null;
  fetched_at?: number | null;
  read_minutes?: number | null;
  published_at?: number | null;
  offloaded?: boolean;
  format?: string | null;
  palette?: string[] | null;
  [key: string]: unknown;
}

export interface Ingested {
  id: number;
  created: boolean;
}

// Commands whose answers hold grid records.
const RECORD_COMMANDS = new Set(["search_assets", "similar_assets", "last_added", "get_asset"]);

let rootPromise: Promise<string> | null = null;

// The vault folder, fetched once per page and kept for its life. A failed fetch is
// not kept, so the next call tries again.
export function libraryRoot(): Promise<string> {
  if (!rootPromise) {
    rootPromise = invoke<string>("library_root").catch((e) => {
      rootPromise = null;
      throw e;
    });
  }
  return rootPromise;
}

// For tests and for a page that learns of a vault change.
export function forgetLibraryRoot(): void {
  rootPromise = null;
}

function isRecord(v: unknown): v is AssetDto {
  return !!v && typeof v === "object" && !Array.isArray(v) && "hash" in v && "rel" in v;
}

export function withPaths<T extends AssetDto>(rec: T, root: string): T {
  return fillPaths({ ...rec }, root);
}

function fillPaths<T extends AssetDto>(rec: T, root: string): T {
  const rel = rec.rel ?? "";
  rec.path = rel === "" ? root : rel.startsWith("/") ? rel : `${root}/${rel}`;
  rec.thumb_path = rec.thumb_path ? rec.thumb_path : `${root}/thumbs/${rec.hash}_grid.jpg`;
  return rec;
}

// The answer was parsed for this call alone, so its records are completed where
// they are: a grid answer of 100,000 records copied would double the work and the
// garbage at the moment the grid is about to paint.
function completeRecords(value: unknown, root: string): unknown {
  if (Array.isArray(value)) {
    for (const v of value) if (isRecord(v)) fillPaths(v, root);
    return value;
  }
  if (isRecord(value)) return fillPaths(value, root);
  return value;
}

// `onHead` receives, completed the same way, the first records of a long list
// answer while the rest is still arriving, when the host can offer them (see
// ipc.ts); it may also never be called.
export async function call<T = unknown>(cmd: string, args: Args = {}, onHead?: (head: AssetDto[]) => void): Promise<T> {
  if (!RECORD_COMMANDS.has(cmd)) return invoke<T>(cmd, args);
  const root = libraryRoot();
  const head = onHead && ((items: unknown[]) => void root.then((r) => onHead(completeRecords(items, r) as AssetDto[]), () => {}));
  const [r, value] = await Promise.all([root, invoke<unknown>(cmd, args, head)]);
  return completeRecords(value, r) as T;
}

// A call whose failure does not matter to the user: the error goes to the journal
// under "quiet" and the answer is null.
export async function quiet<T = unknown>(cmd: string, args: Args = {}): Promise<T | null> {
  try {
    return await call<T>(cmd, args);
  } catch (e) {
    record("quiet", `${cmd}: ${e}`);
    return null;
  }
}
