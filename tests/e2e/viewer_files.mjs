// Files the viewer tests import at test time: a large PNG, an SVG that carries
// script, a three-page and a broken PDF, and WebM videos of 50 s and 90 s
// (ffmpeg's test source). Nothing is downloaded.
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { png } from "./fixture.mjs";

// A PDF of `pages` pages, each with its number written large; offsets of the
// cross-reference table counted here so that every reader accepts it.
export function pdf(pages) {
  const objs = [];
  const kids = Array.from({ length: pages }, (_, i) => `${3 + 2 * i} 0 R`).join(" ");
  objs.push("<< /Type /Catalog /Pages 2 0 R >>");
  objs.push(`<< /Type /Pages /Kids [${kids}] /Count ${pages} >>`);
  for (let i = 0; i < pages; i++) {
    const text = `BT /F1 96 Tf 200 420 Td (${i + 1}) Tj ET`;
    objs.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents ${4 + 2 * i} 0 R /Resources << /Font << /F1 ${3 + 2 * pages} 0 R >> >> >>`);
    objs.push(`<< /Length ${text.length} >>\nstream\n${text}\nendstream`);
  }
  objs.push("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  let out = "%PDF-1.4\n";
  const offsets = [];
  objs.forEach((o, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objs.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

export const SCRIPTED_SVG = `<svg xmlns="http://www.w3.org/2000/svg" width="120" height="80" onload="window.top.__svgRan = 1">
<script>window.top.__svgRan = 1;</script>
<rect x="10" y="10" width="100" height="60" fill="#2266aa"/>
<circle cx="60" cy="40" r="20" fill="none" stroke="#000" stroke-width="4"/>
</svg>`;

function webm(file, seconds) {
  // Small and few frames: the encoder's time is the fixture's whole cost.
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", `testsrc=size=128x72:rate=10:duration=${seconds}`,
    "-c:v", "libvpx", "-b:v", "20k", "-deadline", "realtime", "-cpu-used", "8", "-threads", "1", file]);
}

// Writes the files into `dir`; answers their paths by role.
export function makeViewerFiles(dir, { videos = true } = {}) {
  const f = {
    big: path.join(dir, "big.png"),
    logo: path.join(dir, "logo.svg"),
    doc: path.join(dir, "three.pdf"),
    broken: path.join(dir, "broken.pdf"),
    short: path.join(dir, "short.webm"),
    long: path.join(dir, "long.webm"),
  };
  writeFileSync(f.big, png(3000, 2000, [93, 138, 99]));
  writeFileSync(f.logo, SCRIPTED_SVG);
  writeFileSync(f.doc, pdf(3));
  writeFileSync(f.broken, Buffer.concat([pdf(2).subarray(0, 200), Buffer.from("\nnot the rest of a PDF\n")]));
  if (videos) {
    webm(f.short, 50);
    webm(f.long, 90);
  }
  return f;
}
