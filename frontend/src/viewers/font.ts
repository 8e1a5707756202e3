// What the font viewer shows, apart from React: the web-font family of an item,
// the specimen texts for the scripts a font covers, the facts as rows, and the
// warning when another file of the same face is active.

export interface FontInfo {
  family: string;
  style: string;
  postscript: string;
  weight: number;
  italic: boolean;
  monospaced: boolean;
  variable: boolean;
  glyphs: number;
  scripts: string;
  designer: string;
  foundry: string;
  license: string;
  version: string;
  installed: boolean;
}

export function webFamily(id: number): string {
  return `corvane-font-${id}`;
}

// The sizes of the specimen lines, in CSS pixels, largest first.
export const SPECIMEN_SIZES = [72, 48, 32, 24, 18, 14];

// A pangram or sample for the first script the font covers, in the order the
// specimen card chooses its samples; digits for a font of none of them.
export function specimenText(scripts: string): string {
  const list = scripts ? scripts.split(", ") : [];
  if (list.includes("Japanese")) return "いろはにほへと ちりぬるを 文字の見本 0123456789";
  if (list.includes("Korean")) return "키스의 고유조건은 입술끼리 만나야 하고 0123456789";
  if (list.includes("Chinese")) return "天地玄黄 宇宙洪荒 永東國酬愛靈 0123456789";
  if (list.some((s) => s.startsWith("Latin"))) return "The quick brown fox jumps over the lazy dog 0123456789";
  if (list.includes("Cyrillic")) return "Съешь же ещё этих мягких французских булок 0123456789";
  if (list.includes("Greek")) return "Ξεσκεπάζω την ψυχοφθόρα βδελυγμία 0123456789";
  return "0123456789";
}

export function factRows(f: FontInfo): [string, string][] {
  const rows: [string, string][] = [
    ["Family", f.family],
    ["Style", f.style],
    ["Weight", String(f.weight)],
    ["Italic", f.italic ? "Yes" : "No"],
    ["Variable", f.variable ? "Yes" : "No"],
    ["Monospaced", f.monospaced ? "Yes" : "No"],
    ["Glyphs", f.glyphs.toLocaleString("en-US")],
    ["Scripts", f.scripts],
    ["Foundry", f.foundry],
    ["Designer", f.designer],
    ["Version", f.version],
    ["PostScript name", f.postscript],
    ["Licence", f.license],
  ];
  return rows.filter(([, v]) => v !== "");
}

export function duplicateWarning(family: string): string {
  return `${family} is already active from another file. Two copies of the same family can make apps pick either one. Consider deactivating the other.`;
}
