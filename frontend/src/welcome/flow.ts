// The welcome flow's state across the restart that creating the first library
// causes: the chosen action and the chosen sources are stored before
// `create_vault`, and the next start reads them back and carries the action out
// once. Outside first-run mode the same actions run at once.
import { call } from "../api";
import { getItem, removeItem, setItem, isOnboarded, setOnboarded, ONBOARDING_KEYS } from "../prefs";

export type WelcomeAction = "import" | "demo" | "have" | "done";
export type SourcePair = [string, string];

export interface FoundSource {
  id: string;
  kind: "folder" | "eagle";
  label: string;
  detail: string;
  path: string;
  files: number;
  bytes: number;
  samples: string[];
  preselect: boolean;
}

const RESUME = "onboarding:resume";
const SOURCES = "onboarding:sources";
const PROFILE = "onboarding:profile";

const ACTIONS: readonly WelcomeAction[] = ["import", "demo", "have", "done"];

export function readResume(): WelcomeAction | null {
  const v = getItem(RESUME);
  return (ACTIONS as readonly string[]).includes(v ?? "") ? (v as WelcomeAction) : null;
}

// The stored sources, kept only when they are pairs of texts.
export function readSources(): SourcePair[] {
  try {
    const v = JSON.parse(getItem(SOURCES) ?? "[]");
    if (!Array.isArray(v)) return [];
    return v.filter((p): p is SourcePair => Array.isArray(p) && p.length === 2 && p.every((s) => typeof s === "string"));
  } catch {
    return [];
  }
}

export function readProfile(): string[] {
  try {
    const v = JSON.parse(getItem(PROFILE) ?? "[]");
    return Array.isArray(v) ? v.filter((s): s is string => typeof s === "string") : [];
  } catch {
    return [];
  }
}

export function writeProfile(ids: string[]): void {
  setItem(PROFILE, JSON.stringify(ids));
}

export function pairsOf(cards: FoundSource[], chosen: ReadonlySet<string>): SourcePair[] {
  return cards.filter((c) => chosen.has(c.id)).map((c) => [c.id, c.path]);
}

// First-run mode: stores the action (and the sources) and creates the library,
// which restarts the application; only a failure comes back, and then nothing
// stays stored. A call cut off by the restart itself is no failure: the back end
// is then gone, or already started again on the new library.
export async function createLibrary(action: WelcomeAction, parent: string, name: string, sources: SourcePair[] = []): Promise<void> {
  setItem(RESUME, action);
  if (action === "import") setItem(SOURCES, JSON.stringify(sources));
  try {
    await call("create_vault", { parent, name });
  } catch (e) {
    const stillFirstRun = await call<{ first_run: boolean }>("boot_state").then(
      (b) => b.first_run,
      () => false,
    );
    if (!stillFirstRun) return;
    removeItem(RESUME);
    removeItem(SOURCES);
    throw e;
  }
}

// Runs an import or the demo fill now. The stored sources are taken before the
// import starts, so that a reload during it never imports them twice.
export async function runImport(sources: SourcePair[]): Promise<number> {
  removeItem(SOURCES);
  return call<number>("onboarding_import", { sources });
}

export function runDemo(): Promise<number> {
  return call<number>("demo_fill_current_vault");
}

// The welcome is over for this vault: its keys go, and it does not open by itself again.
export function finish(vault: string | null): void {
  for (const k of ONBOARDING_KEYS) if (k !== "onboarding:model" && k !== "onboarding:profile") removeItem(k);
  if (vault) setOnboarded(vault);
}

// Whether the main window opens the welcome by itself: an action waits from
// before the restart, or an empty library that was never welcomed.
export function opensByItself(vault: string | null, items: number | null, testMode: boolean): boolean {
  const resume = readResume();
  if (resume && resume !== "done") return true;
  if (testMode || !vault || items !== 0) return false;
  return !isOnboarded(vault);
}

export function sizeText(bytes: number): string {
  const units = ["bytes", "KB", "MB", "GB", "TB"];
  let v = bytes;
  let i = 0;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i++;
  }
  return i === 0 ? `${v} bytes` : `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

export function addText(files: number): string {
  return `Add ${files.toLocaleString("en-US")} to my library`;
}
