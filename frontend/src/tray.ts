// Pure parts of the tray panel: the age of the newest item and the key labels.

// "just now" under 90 s, minutes under an hour, hours under a day, days under 30
// days, else the date.
export function ageText(createdAtSec: number, nowMs: number): string {
  const s = Math.max(0, Math.floor(nowMs / 1000 - createdAtSec));
  if (s < 90) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  if (s < 30 * 86400) {
    const d = Math.floor(s / 86400);
    return `${d} ${d >= 2 ? "days" : "day"} ago`;
  }
  return new Date(createdAtSec * 1000).toLocaleDateString("en-GB", { day: "numeric", month: "short", year: "numeric" });
}

// Key labels are the settings sheet's: "CmdOrCtrl+Shift+M" -> "Ctrl+Shift+M".
export { DEFAULT_CAPTURE_SHORTCUT, shortcutText as shortcutLabel } from "./settings/shortcuts";
