// The colour theme: the page preference "theme" ("light", "dark", "system") becomes
// the root attribute data-theme, and the window's own theme through the shell so
// that the title bar matches. "system" follows the desktop's dark-mode setting as it
// changes; a change of the preference in another window of the app follows too.
import { builtin } from "./ipc";
import { record } from "./journal";
import { readTheme, readUi, type ThemePref } from "./prefs";

const DARK_QUERY = "(prefers-color-scheme: dark)";

export function resolveTheme(pref: ThemePref, systemDark: boolean): "light" | "dark" {
  if (pref === "system") return systemDark ? "dark" : "light";
  return pref;
}

function systemDark(): boolean {
  return typeof matchMedia === "function" && matchMedia(DARK_QUERY).matches;
}

let shown: string | null = null;

export function applyTheme(pref: ThemePref = readTheme(), root: HTMLElement = document.documentElement): "light" | "dark" {
  const theme = resolveTheme(pref, systemDark());
  root.dataset.theme = theme;
  if (shown !== theme) {
    shown = theme;
    builtin("window.set_theme", { theme }).catch((e) => record("quiet", `window.set_theme: ${e}`));
  }
  return theme;
}

export function watchTheme(): () => void {
  applyTheme();
  const mq = typeof matchMedia === "function" ? matchMedia(DARK_QUERY) : null;
  const onSystem = () => {
    if (readTheme() === "system") applyTheme();
  };
  const onStorage = (e: StorageEvent) => {
    if (e.key === "theme" || e.key === null) applyTheme();
  };
  mq?.addEventListener?.("change", onSystem);
  window.addEventListener("storage", onStorage);
  return () => {
    mq?.removeEventListener?.("change", onSystem);
    window.removeEventListener("storage", onStorage);
  };
}

// The reader's text font ("sans" or "serif") as the root attribute data-reader-font,
// which the article styles follow.
export function applyReaderFont(font: "sans" | "serif" = readUi().readerFont, root: HTMLElement = document.documentElement): void {
  root.dataset.readerFont = font;
}
