// What the main window asks the back end when it opens, in this order: the boot
// state, then the vault, counts, lists, add-on switches, visual model, a pending
// import, the update check, the start-up notice and the display count side by side;
// the grid query follows once they are sent. It does not wait for their answers: on
// a large library the back end answers them in well under a second, but a notice
// dialog waits for the user and the update check for the network.
import { call, quiet } from "./api";
import { builtin } from "./ipc";
import { record } from "./journal";
import { message, showError } from "./dialogs";
import { readAddons, isQaMode, type Addons } from "./prefs";

export interface BootState {
  first_run: boolean;
  default_parent: string | null;
  default_name: string;
  icloud_parent: string | null;
}

export interface VaultDto {
  name: string;
  description: string;
  path: string;
  current: boolean;
  items: number | null;
  missing: boolean;
  demo: boolean;
  demo_items: number;
}

export interface LibraryCounts {
  all: number;
  media: number;
  captures: number;
  bookmarks: number;
  articles: number;
  uncategorized: number;
  untagged: number;
  trash: number;
}

export interface NamedCount {
  id?: number;
  name: string;
  count: number;
  [key: string]: unknown;
}

export interface UpdateInfo {
  version: string;
  // The version running now, as the shell's updater saw it.
  currentVersion?: string | null;
  notes?: string | null;
  date?: string | null;
}

export interface MainStart {
  boot: BootState;
  vault: VaultDto | null;
  counts: LibraryCounts | null;
  formats: NamedCount[] | null;
  folders: unknown[] | null;
  tags: NamedCount[] | null;
  addons: Addons;
  engineOn: boolean;
  update: UpdateInfo | null;
  displays: number;
}

// When `boot_state` fails the page carries on as an ordinary start.
export const FALLBACK_BOOT: BootState = { first_run: false, default_parent: null, default_name: "Corvane", icloud_parent: null };

interface ModelStatus {
  installed: boolean;
  download_bytes?: number;
  indexed: number;
  total: number;
}

export async function sendAddons(addons: Addons): Promise<void> {
  await quiet("set_addons", { addons });
}

// `callsSent` runs once every start-up call is on its way, with the boot state: the
// window sends its first grid query from there.
export async function startMain(callsSent?: (boot: BootState) => void): Promise<MainStart> {
  const boot = await call<BootState>("boot_state").catch((e) => {
    record("quiet", `boot_state: ${e}`);
    return FALLBACK_BOOT;
  });
  const addons = readAddons();

  const answers = Promise.all([
    quiet<VaultDto[]>("list_vaults"),
    quiet<LibraryCounts>("library_counts"),
    quiet<NamedCount[]>("list_formats"),
    quiet<unknown[]>("list_folders"),
    quiet<NamedCount[]>("list_tags"),
    sendAddons(addons),
    quiet<ModelStatus>("visual_model_status").then((m) => {
      if (!m || !m.installed) return false;
      if (m.indexed < m.total) void quiet("clip_index_build");
      return addons.visual;
    }),
    quiet<string | null>("take_pending_import").then(async (path) => {
      if (!path) return;
      try {
        await call("import_any", { folder: path });
      } catch (e) {
        await showError("Import error", String(e));
      }
    }),
    isQaMode()
      ? Promise.resolve(null)
      : builtin<UpdateInfo | null>("updater.check").then(
          (found) => {
            // A waiting update marks the window (the sidebar chip shows it too).
            if (found) builtin("window.set_badge_count", { count: 1 }).catch((e) => record("quiet", `window.set_badge_count: ${e}`));
            return found ?? null;
          },
          (e) => {
            record("quiet", `updater.check: ${e}`);
            return null;
          },
        ),
    quiet<string | null>("take_notice").then((text) => (text ? message("Corvane", text) : undefined)),
    quiet<number>("display_count"),
  ]);
  callsSent?.(boot);
  const [vaults, counts, formats, folders, tags, , engineOn, , update, , displays] = await answers;

  return {
    boot,
    vault: vaults?.find((v) => v.current) ?? null,
    counts,
    formats,
    folders,
    tags,
    addons,
    engineOn,
    update: update ?? null,
    displays: displays ?? 1,
  };
}
