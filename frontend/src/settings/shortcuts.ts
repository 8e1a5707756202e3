// Shortcuts as this desktop writes them: "Ctrl+Shift+M", not the accelerator's
// "CmdOrCtrl+Shift+M". Cmd, Command and CmdOrCtrl are Ctrl here (the shell binds
// them so); Super stays Super.
const MODIFIERS: Record<string, string> = {
  cmdorctrl: "Ctrl",
  commandorcontrol: "Ctrl",
  cmd: "Ctrl",
  command: "Ctrl",
  ctrl: "Ctrl",
  control: "Ctrl",
  super: "Super",
  meta: "Super",
  alt: "Alt",
  option: "Alt",
  shift: "Shift",
};

const KEYS: Record<string, string> = {
  semicolon: ";",
  comma: ",",
  period: ".",
  slash: "/",
  quote: "'",
  bracketleft: "[",
  bracketright: "]",
  backquote: "`",
  minus: "-",
  equal: "=",
  space: "Space",
};

export function shortcutText(accel: string): string {
  return accel
    .split("+")
    .map((p) => p.trim())
    .filter((p) => p !== "")
    .map((p) => MODIFIERS[p.toLowerCase()] ?? KEYS[p.toLowerCase()] ?? p.toUpperCase())
    .join("+");
}

export const DEFAULT_CAPTURE_SHORTCUT = "CmdOrCtrl+Shift+M";

export interface ShortcutGroup {
  title: string;
  rows: readonly (readonly [keys: string, what: string])[];
}

// The reference of the Shortcuts tab; the capture-area row is filled in with the
// shortcut in force.
export function shortcutGroups(captureArea: string): ShortcutGroup[] {
  return [
    {
      title: "Navigate",
      rows: [
        ["← → ↑ ↓", "Move through the grid"],
        ["Space", "Quick look"],
        ["F", "Full screen"],
        ["O", "Open in a floating window"],
        ["Esc", "Close, or clear the selection"],
      ],
    },
    {
      title: "Find",
      rows: [
        ["Ctrl+K or /", "Search"],
        ["Ctrl+1–6", "All, Media, Links, Articles, Uncategorized, Trash"],
      ],
    },
    {
      title: "Act",
      rows: [
        ["Ctrl+V", "Paste an image or a link"],
        ["Ctrl+Shift+H", "Send feedback"],
        ["Ctrl+C", "Copy the image"],
        ["Ctrl+A", "Select all"],
        ["Ctrl+E", "Export"],
        ["0 to 5", "Rate"],
        ["Ctrl+,", "Settings"],
      ],
    },
    {
      title: "Capture",
      rows: [
        [shortcutText(captureArea), "Capture an area"],
        ["Ctrl+Shift+W", "Capture a window"],
        ["Ctrl+Shift+S", "Studio capture"],
        ["Ctrl+Shift+F", "Capture the full screen"],
      ],
    },
    {
      title: "Video",
      rows: [
        ["Space or K", "Play and pause"],
        ["← →", "Back and forward"],
      ],
    },
  ];
}

// The key press a shortcut field records, as the browser reports it.
export interface RecordedKey {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

const MODIFIER_KEYS = new Set(["Control", "Shift", "Alt", "AltGraph", "Meta", "Super", "Hyper", "OS"]);

// The accelerator a recorded key press stands for, or null when it is no
// shortcut: a modifier alone, or a key without Ctrl, Alt or Super (typing
// Shift+K anywhere would otherwise start a capture).
export function recordAccel(e: RecordedKey): string | null {
  if (MODIFIER_KEYS.has(e.key)) return null;
  if (!e.ctrlKey && !e.altKey && !e.metaKey) return null;
  const key = /^Key[A-Z]$/.test(e.code) ? e.code.slice(3) : /^Digit[0-9]$/.test(e.code) ? e.code.slice(5) : e.code;
  if (!key) return null;
  const parts: string[] = [];
  if (e.metaKey) parts.push("Super");
  if (e.ctrlKey) parts.push("Ctrl");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  parts.push(key);
  return parts.join("+");
}
