// SVG documents for the image viewer: the sanitised text shown, tinted copies, and
// the names those copies are saved under. Pure functions over text, so that the
// viewer and its tests agree on exactly what a stored SVG may still do.
import DOMPurify from "dompurify";

// Elements that run script or pull in other documents: foreign objects can host
// HTML; animations and <set> can rewrite an attribute (a link) after sanitising.
const FORBIDDEN_TAGS = ["script", "foreignObject", "set", "iframe", "embed", "object"];
const LINK_ATTRS = ["href", "xlink:href"];

// A link that points inside the document ("#id") or at embedded pixels is kept;
// anything else could fetch or navigate.
function innerLink(value: string): boolean {
  const v = value.trim();
  return v.startsWith("#") || /^data:image\/(png|jpe?g|gif|webp);/i.test(v);
}

// Numbers from a width or height attribute ("120", "120px"); nothing for
// relative units, which give no view box to add.
function length(value: string | null): number | null {
  if (value == null) return null;
  const m = /^\s*([0-9]*\.?[0-9]+)\s*(px)?\s*$/.exec(value);
  return m ? Number(m[1]) : null;
}

function parse(text: string): { doc: Document; root: SVGSVGElement } | null {
  const doc = new DOMParser().parseFromString(text, "image/svg+xml");
  const root = doc.documentElement;
  if (!root || root.nodeName !== "svg" || doc.getElementsByTagName("parsererror").length) return null;
  return { doc, root: root as unknown as SVGSVGElement };
}

// The SVG without script, event handlers, foreign objects, script links or outside
// references, with a view box from its width and height when it has none. Null
// when the text is no SVG document.
export function sanitizeSvg(source: string): string | null {
  const clean = DOMPurify.sanitize(source, {
    USE_PROFILES: { svg: true, svgFilters: true },
    FORBID_TAGS: FORBIDDEN_TAGS,
    // Icons reuse their own shapes through <use>; references to other documents
    // are taken out below.
    ADD_TAGS: ["use"],
    ADD_ATTR: ["xlink:href"],
  }) as string;
  const parsed = parse(clean);
  if (!parsed) return null;
  const { root } = parsed;
  for (const el of Array.from(root.querySelectorAll("*"))) {
    const tag = el.localName.toLowerCase();
    if (tag.startsWith("animate")) {
      const target = (el.getAttribute("attributeName") || "").toLowerCase();
      if (LINK_ATTRS.includes(target) || target.startsWith("on")) {
        el.remove();
        continue;
      }
    }
    for (const name of LINK_ATTRS) {
      const v = el.getAttribute(name);
      if (v == null || innerLink(v)) continue;
      // A <use> of another document has nothing left to show without its link.
      if (tag === "use") {
        el.remove();
        break;
      }
      el.removeAttribute(name);
    }
  }
  for (const name of LINK_ATTRS) {
    const v = root.getAttribute(name);
    if (v != null && !innerLink(v)) root.removeAttribute(name);
  }
  if (!root.hasAttribute("viewBox")) {
    const w = length(root.getAttribute("width"));
    const h = length(root.getAttribute("height"));
    if (w != null && h != null && w > 0 && h > 0) root.setAttribute("viewBox", `0 0 ${w} ${h}`);
  }
  return new XMLSerializer().serializeToString(root);
}

const PAINT_IN_STYLE = /(^|;)\s*(fill|stroke)\s*:\s*([^;]+)/gi;

function paint(value: string, tint: string): string {
  return value.trim().toLowerCase() === "none" ? value : tint;
}

// Every fill and stroke that is not "none" takes the tint; shapes that paint with
// the default black take it through the root's fill.
export function tintSvg(svg: string, tint: string): string {
  const parsed = parse(svg);
  if (!parsed) return svg;
  const { root } = parsed;
  for (const el of [root as Element, ...Array.from(root.querySelectorAll("*"))]) {
    for (const attr of ["fill", "stroke"]) {
      const v = el.getAttribute(attr);
      if (v != null) el.setAttribute(attr, paint(v, tint));
    }
    const style = el.getAttribute("style");
    if (style) el.setAttribute("style", style.replace(PAINT_IN_STYLE, (_m, lead, prop, v) => `${lead}${prop}:${paint(v, tint)}`));
  }
  if (!root.hasAttribute("fill")) root.setAttribute("fill", tint);
  return new XMLSerializer().serializeToString(root);
}

// "logo.svg" tinted "#B84A2E" is saved as "logo-B84A2E.svg", untinted as
// "logo-copy.svg".
export function copyName(fileName: string, tint: string | null): string {
  const base = fileName.replace(/\.svg$/i, "");
  return `${base}-${tint ? tint.replace(/^#/, "") : "copy"}.svg`;
}

export const TINTS: { label: string; value: string | null }[] = [
  { label: "Original colors", value: null },
  { label: "#1C1A17", value: "#1C1A17" },
  { label: "#FAF7F2", value: "#FAF7F2" },
  { label: "#B84A2E", value: "#B84A2E" },
];

export type SvgBackground = "transparent" | "light" | "dark";
