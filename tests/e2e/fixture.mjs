// A generated library for the main window's tests and benchmark: rows written
// straight into the running bridge's catalog (the sqlite3 shell, one transaction)
// and one small thumbnail per item, hard-linked from a handful of coloured PNGs.
// Rows carry no metadata-file time, so the back end's scans leave them alone.
import { execFileSync } from "node:child_process";
import { existsSync, linkSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { deflateSync } from "node:zlib";

// A solid-colour PNG made here, so that no fixture file is needed.
export function png(w, h, [r, g, b]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const x of buf) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: w }, () => [r, g, b]).flat())]);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const COLORS = [
  [194, 82, 72],
  [207, 138, 73],
  [211, 179, 84],
  [93, 138, 99],
  [86, 119, 168],
  [133, 104, 168],
  [60, 58, 55],
  [143, 139, 131],
];
const hex = ([r, g, b]) => "#" + [r, g, b].map((x) => x.toString(16).padStart(2, "0")).join("");
const q = (v) => (v === null || v === undefined ? "NULL" : typeof v === "number" ? String(v) : "'" + String(v).replace(/'/g, "''") + "'");

// 12 September 2026, 12:00 local time: the clock of the page's test mode.
export const FIXED_NOW = Math.floor(new Date(2026, 8, 12, 12, 0, 0).getTime() / 1000);

export function catalogOf(bridgeTmp) {
  const caches = path.join(bridgeTmp, "cfg", "caches");
  for (const d of readdirSync(caches)) {
    const p = path.join(caches, d, "catalog.db");
    if (existsSync(p)) return p;
  }
  throw new Error("no catalog under " + caches);
}

// Fills the bridge's vault with `items` items (default 300): pictures of varied
// ratios in sessions over the days before the fixed clock, some videos, links and
// articles, a few in the trash; 4 collections (one nested) and 5 tags.
// Answers a summary of what was made.
export function fillVault(bridge, { items = 300 } = {}) {
  const catalog = catalogOf(bridge.tmp);
  const thumbs = path.join(bridge.vault, "thumbs");
  mkdirSync(thumbs, { recursive: true });
  const bases = COLORS.map((c, i) => {
    const p = path.join(bridge.tmp, `base-${i}.png`);
    writeFileSync(p, png(24, 16, c));
    return p;
  });
  const ratios = [1.5, 0.75, 1, 1.78, 0.66, 1.33, 0.5, 2];
  const sql = ["PRAGMA synchronous=OFF;", "BEGIN;"];
  sql.push("INSERT INTO folders (id, name, parent_id) VALUES (1,'Moodboard',NULL),(2,'Type',NULL),(3,'Serif',2),(4,'Web',NULL);");
  sql.push("INSERT INTO tags (id, name) VALUES (1,'blue'),(2,'poster'),(3,'interior'),(4,'ui'),(5,'night');");
  const made = { items, images: 0, videos: 0, bookmarks: 0, articles: 0, trash: 0, ids: [] };
  let t = FIXED_NOW - 600;
  for (let i = 1; i <= items; i++) {
    // Sessions of about 12 items a few minutes apart, then a gap of hours.
    t -= i % 12 === 0 ? 3600 * 5 + 1200 : 40 + (i % 5) * 30;
    const hash = (BigInt(i) * 0x9e3779b97f4a7c15n & 0xffffffffffffffffn).toString(16).padStart(16, "0");
    const color = COLORS[i % COLORS.length];
    const kind = i % 30 === 3 ? "bookmark" : i % 30 === 17 ? "article" : null;
    const video = !kind && i % 15 === 7;
    const trashed = !kind && i % 29 === 11;
    const ratio = kind ? 1200 / 630 : ratios[i % ratios.length];
    const fmt = kind ? null : video ? "mp4" : i % 2 ? "png" : "jpg";
    const name = kind ? `site${i % 4}.example` : `picture-${String(i).padStart(3, "0")}.${fmt}`;
    const cols = {
      id: i,
      hash,
      path: kind ? "" : `originals/${hash.slice(0, 2)}/${hash}.${fmt}`,
      name,
      format: fmt,
      width: Math.round(1000 * ratio),
      height: 1000,
      ratio,
      size: 20000 + i * 37,
      palette: JSON.stringify([hex(color)]),
      title: kind ? `Page number ${i}` : i % 7 === 0 ? `Study ${i}` : null,
      thumb_status: "done",
      created_at: t,
      file_created_at: t,
      rating: i % 6,
      kind,
      source_url: kind ? `https://site${i % 4}.example/${i}` : null,
      site_name: kind ? `site${i % 4}.example` : null,
      link_status: kind ? (i % 60 === 3 ? 404 : 200) : null,
      duration: video ? 65 + i : null,
      deleted_at: trashed ? t + 100 : null,
    };
    sql.push(`INSERT INTO assets (${Object.keys(cols).join(",")}) VALUES (${Object.values(cols).map(q).join(",")});`);
    if (i % 4 === 0) sql.push(`INSERT INTO asset_tags (asset_id, tag_id) VALUES (${i}, ${1 + (i % 5)});`);
    if (i % 10 === 0 && !trashed) sql.push(`INSERT INTO asset_folders (asset_id, folder_id) VALUES (${i}, ${1 + (i % 4)});`);
    linkSync(bases[i % bases.length], path.join(thumbs, `${hash}_grid.jpg`));
    made.ids.push(i);
    if (trashed) made.trash++;
    else if (kind === "bookmark") made.bookmarks++;
    else if (kind === "article") made.articles++;
    else if (video) made.videos++;
    else made.images++;
  }
  sql.push("COMMIT;");
  execFileSync("sqlite3", [catalog], { input: sql.join("\n"), maxBuffer: 1 << 30 });
  return made;
}
