import { neighbour, fitRect } from "../main/ItemViewer";
import type { AssetDto } from "../api";
import { copyName, sanitizeSvg, tintSvg } from "../viewers/svg";
import { wheelZoom, MAX_ZOOM } from "../viewers/zoom";
import { nextSpeed, resumePosition, storePosition, SPEEDS } from "../viewers/video";
import { currentPage, density, pagesNear, stepScale } from "../viewers/pdfLayout";
import { duplicateWarning, factRows, specimenText, webFamily } from "../viewers/font";
import { CAMERA_DISTANCE, fieldOfView, itemSize, layoutWalk, loopDelta, nearestItem, pathPoint, pickDuration } from "../main/wallGeometry";

beforeEach(() => localStorage.clear());

describe("image zoom", () => {
  test.each([
    ["−100 from fit scales by e", 1, [-100], Math.E],
    ["+100 at fit stays at fit", 1, [100], 1],
    ["−100 then +100 returns to fit", 1, [-100, 100], 1],
    ["repeated −100 stops at 16", 1, [-100, -100, -100, -100], MAX_ZOOM],
    ["a large pull stops at 16", 2, [-5000], 16],
    ["+50 from 4 shrinks by √e", 4, [50], 4 / Math.sqrt(Math.E)],
  ])("%s", (_n, from, deltas, want) => {
    const z = (deltas as number[]).reduce((zoom, d) => wheelZoom(zoom, d), from as number);
    expect(z).toBeCloseTo(want as number, 6);
  });
});

const parse = (svg: string) => new DOMParser().parseFromString(svg, "image/svg+xml").documentElement;

describe("SVG sanitiser", () => {
  const cases: [string, string, (root: Element) => unknown, unknown][] = [
    ["<script> goes", `<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script><rect width="5" height="5"/></svg>`, (r) => [r.querySelectorAll("script").length, r.querySelectorAll("rect").length], [0, 1]],
    ["onload and onclick go", `<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)"><rect onclick="x()" width="5" height="5"/></svg>`, (r) => [r.getAttribute("onload"), r.querySelector("rect")!.getAttribute("onclick")], [null, null]],
    ["<foreignObject> goes", `<svg xmlns="http://www.w3.org/2000/svg"><foreignObject><div xmlns="http://www.w3.org/1999/xhtml">x</div></foreignObject></svg>`, (r) => r.getElementsByTagName("foreignObject").length, 0],
    ["javascript: link goes", `<svg xmlns="http://www.w3.org/2000/svg"><a href="javascript:alert(1)"><rect width="5" height="5"/></a></svg>`, (r) => r.querySelector("a")?.getAttribute("href") ?? null, null],
    ["outside xlink:href goes", `<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink"><image xlink:href="https://example.com/x.png" width="5" height="5"/></svg>`, (r) => r.querySelector("image")?.getAttribute("xlink:href") ?? null, null],
    ["inner xlink:href stays", `<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink"><defs><circle id="c" r="2"/></defs><use xlink:href="#c"/></svg>`, (r) => r.querySelector("use")?.getAttribute("xlink:href"), "#c"],
    ["<animate> of href goes", `<svg xmlns="http://www.w3.org/2000/svg"><a href="#x"><animate attributeName="href" to="javascript:alert(1)"/><rect width="5" height="5"/></a></svg>`, (r) => r.getElementsByTagName("animate").length, 0],
    ["<set> goes", `<svg xmlns="http://www.w3.org/2000/svg"><a href="#x"><set attributeName="href" to="javascript:alert(1)"/><rect width="5" height="5"/></a></svg>`, (r) => r.getElementsByTagName("set").length, 0],
    ["<use> of another document goes", `<svg xmlns="http://www.w3.org/2000/svg"><use href="https://example.com/sprite.svg#a"/><use href="#a"/></svg>`, (r) => Array.from(r.querySelectorAll("use")).map((u) => u.getAttribute("href")), ["#a"]],
    ["view box added from width and height", `<svg xmlns="http://www.w3.org/2000/svg" width="120px" height="80"><rect width="5" height="5"/></svg>`, (r) => r.getAttribute("viewBox"), "0 0 120 80"],
    ["existing view box kept", `<svg xmlns="http://www.w3.org/2000/svg" width="120" height="80" viewBox="0 0 12 8"/>`, (r) => r.getAttribute("viewBox"), "0 0 12 8"],
    ["relative sizes give no view box", `<svg xmlns="http://www.w3.org/2000/svg" width="100%" height="80"/>`, (r) => r.getAttribute("viewBox"), null],
  ];
  test.each(cases)("%s", (_n, source, probe, want) => {
    const clean = sanitizeSvg(source);
    expect(clean).not.toBeNull();
    expect(clean).not.toMatch(/javascript:|alert\(/);
    expect(probe(parse(clean!))).toEqual(want);
  });

  test("text that is no SVG gives nothing", () => {
    expect(sanitizeSvg("<html><body>hi</body></html>")).toBeNull();
    expect(sanitizeSvg("not xml at all <")).toBeNull();
  });
});

describe("SVG tints", () => {
  const source = `<svg xmlns="http://www.w3.org/2000/svg"><rect fill="#123456" stroke="none"/><circle fill="none" stroke="red"/><path style="fill: blue; stroke:none; opacity:.5"/><g fill="rgb(1,2,3)"><rect/></g></svg>`;
  test("every fill and stroke but none takes the tint; the root paints the rest", () => {
    const r = parse(tintSvg(source, "#B84A2E"));
    const [rect, circle] = [r.querySelector("rect")!, r.querySelector("circle")!];
    expect([rect.getAttribute("fill"), rect.getAttribute("stroke")]).toEqual(["#B84A2E", "none"]);
    expect([circle.getAttribute("fill"), circle.getAttribute("stroke")]).toEqual(["none", "#B84A2E"]);
    expect(r.querySelector("path")!.getAttribute("style")).toBe("fill:#B84A2E;stroke:none; opacity:.5");
    expect(r.querySelector("g")!.getAttribute("fill")).toBe("#B84A2E");
    expect(r.getAttribute("fill")).toBe("#B84A2E");
  });
  test("a root fill of none stays", () => {
    expect(parse(tintSvg(`<svg xmlns="http://www.w3.org/2000/svg" fill="none"/>`, "#1C1A17")).getAttribute("fill")).toBe("none");
  });
});

test.each([
  ["logo.svg", "#B84A2E", "logo-B84A2E.svg"],
  ["logo.svg", null, "logo-copy.svg"],
  ["Logo.SVG", "#FAF7F2", "Logo-FAF7F2.svg"],
  ["mark.v2.svg", "#1C1A17", "mark.v2-1C1A17.svg"],
])("copy of %s tinted %s is saved as %s", (name, tint, want) => {
  expect(copyName(name, tint)).toBe(want);
});

describe("video position", () => {
  test.each([
    ["a 50 s video never keeps it", 7, 20, 50, null],
    ["90 s at 30 s", 8, 30, 90, 30],
    ["90 s at 6 s", 9, 6, 90, 6],
    ["90 s at 4 s starts over", 10, 4, 90, null],
    ["90 s at 81 s starts over", 11, 81, 90, null],
    ["90 s at 79.5 s", 12, 79.5, 90, 79.5],
  ])("%s", (_n, id, t, duration, want) => {
    storePosition(id, t, duration);
    expect(localStorage.getItem("vpos:" + id)).toBe(duration > 60 ? String(t) : null);
    expect(resumePosition(id, duration)).toBe(want);
  });
  test("a stored position of a now short or unreadable video is ignored", () => {
    localStorage.setItem("vpos:3", "30");
    expect(resumePosition(3, 50)).toBeNull();
    localStorage.setItem("vpos:3", "abc");
    expect(resumePosition(3, 90)).toBeNull();
  });
});

test("playback speeds cycle through 0.5, 1, 1.25, 1.5, 2", () => {
  const seen = [0.5];
  for (let i = 0; i < SPEEDS.length; i++) seen.push(nextSpeed(seen.at(-1)!));
  expect(seen).toEqual([0.5, 1, 1.25, 1.5, 2, 0.5]);
  expect(nextSpeed(1.1)).toBe(0.5);
});

describe("PDF layout", () => {
  test.each([
    [1, 1, 1.25],
    [1, -1, 0.75],
    [0.5, -1, 0.4],
    [3.9, 1, 4],
    [4, 1, 4],
    [0.4, -1, 0.4],
    [0.83, 1, 1.08],
  ])("scale %s stepped %s gives %s", (from, dir, want) => {
    expect(stepScale(from, dir as 1 | -1)).toBe(want);
  });
  test("density is at most twice", () => {
    expect([density(1), density(1.5), density(3), density(0)]).toEqual([1, 1.5, 2, 1]);
  });
  test("only pages within 400 px of the view are near", () => {
    const tops = Array.from({ length: 10 }, (_, i) => i * 1000);
    const heights = tops.map(() => 990);
    expect(pagesNear(tops, heights, 0, 700)).toEqual([0, 1]);
    expect(pagesNear(tops, heights, 5000, 500)).toEqual([4, 5]);
    expect(pagesNear(tops, heights, 5450, 100)).toEqual([5]);
    expect(currentPage(tops, 5300, 600)).toBe(5);
  });
});

describe("in-window viewer", () => {
  const items = [
    { id: 1, kind: "image" },
    { id: 2, kind: "bookmark" },
    { id: 3, kind: "video" },
    { id: 4, kind: "article" },
  ] as AssetDto[];
  test.each([
    [1, 1, 3],
    [3, -1, 1],
    [3, 1, null],
    [1, -1, null],
    [9, 1, null],
  ])("from %s step %s reaches %s", (id, step, want) => {
    const i = neighbour(items, id, step as 1 | -1);
    expect(i == null ? null : items[i].id).toBe(want);
  });
  test("fitted rectangles", () => {
    expect(fitRect({ left: 0, top: 0, width: 800, height: 600 }, 1.5)).toEqual({ left: 0, top: 33.333333333333314, width: 800, height: 533.3333333333334 });
    expect(fitRect({ left: 10, top: 0, width: 800, height: 400 }, 1)).toEqual({ left: 210, top: 0, width: 400, height: 400 });
  });
});

describe("wall geometry", () => {
  const W = 1000;
  const H = 700;
  test.each([
    ["wide picture is width-bound", 4, { w: 580, h: 145 }],
    ["tall picture is height-bound", 0.5, { w: 259, h: 518 }],
    ["the box's own ratio fills it", 580 / 518, { w: 580, h: 518 }],
    ["a missing ratio counts as square", NaN, { w: 518, h: 518 }],
  ])("%s", (_n, ratio, want) => {
    const s = itemSize(ratio as number, W, H);
    expect(s.w).toBeCloseTo(want.w, 0);
    expect(s.h).toBeCloseTo(want.h, 0);
    expect(s.w).toBeLessThanOrEqual(0.58 * W + 1e-9);
    expect(s.h).toBeLessThanOrEqual(0.74 * H + 1e-9);
  });
  test("items follow each other with a gap of 0.08 of the mean width", () => {
    const walk = layoutWalk([4, 0.5, 1], W, H);
    const mean = walk.sizes.reduce((s, x) => s + x.w, 0) / 3;
    expect(walk.gap).toBeCloseTo(0.08 * mean, 9);
    const edges = walk.centres.map((c, i) => [c - walk.sizes[i].w / 2, c + walk.sizes[i].w / 2]);
    expect(edges[1][0] - edges[0][1]).toBeCloseTo(walk.gap, 9);
    expect(edges[2][0] - edges[1][1]).toBeCloseTo(walk.gap, 9);
    expect(walk.length).toBeCloseTo(edges[2][1] + walk.gap, 9);
  });
  test.each([
    [700, 2 * Math.atan(700 / 4000)],
    [4000, Math.PI / 2],
  ])("field of view for a view %s px high", (h, rad) => {
    expect(fieldOfView(h)).toBeCloseTo((rad * 180) / Math.PI, 9);
    // At the camera's distance the view shows exactly its own height.
    expect(2 * CAMERA_DISTANCE * Math.tan((fieldOfView(h) * Math.PI) / 360)).toBeCloseTo(h, 6);
  });
  test.each([
    [0, 1000, 1200],
    [250, 1000, 1900],
    [500, 1000, 2600],
    [-500, 1000, 2600],
    [900, 1000, 2600],
  ])("a random pick %s along a loop of %s lasts %s ms", (d, L, ms) => {
    expect(pickDuration(d, L)).toBeCloseTo(ms, 9);
  });
  test("the loop closes on itself and the nearest item wraps around", () => {
    const L = 10000;
    const a = pathPoint(0, L);
    const b = pathPoint(L - 1e-6, L);
    expect(Math.hypot(a.x - b.x, a.z - b.z)).toBeLessThan(1e-3);
    expect(pathPoint(L / 2, L).angle).toBeCloseTo(Math.PI, 9);
    // Along the straight side the walk goes in a straight line.
    expect(pathPoint(1000, L)).toEqual({ x: 1000, z: 0, angle: 0 });
    expect(nearestItem([100, 300, 900], 1010, 1000)).toBe(0);
    expect(nearestItem([100, 300, 900], 990, 1000)).toBe(2);
    expect(nearestItem([100, 300, 900], 650, 1000)).toBe(2);
    expect(loopDelta(900, 100, 1000)).toBe(200);
  });
});

describe("font viewer texts", () => {
  test.each([
    ["", "0123456789"],
    ["Latin extended", "The quick brown fox jumps over the lazy dog 0123456789"],
    ["Latin, Japanese", "いろはにほへと ちりぬるを 文字の見本 0123456789"],
    ["Cyrillic, Greek", "Съешь же ещё этих мягких французских булок 0123456789"],
    ["Greek", "Ξεσκεπάζω την ψυχοφθόρα βδελυγμία 0123456789"],
  ])("scripts %j", (scripts, want) => expect(specimenText(scripts)).toBe(want));

  test("facts leave out empty values and name the web font by id", () => {
    const rows = factRows({
      family: "DejaVu Sans", style: "Book", postscript: "DejaVuSans", weight: 400, italic: false, monospaced: false,
      variable: true, glyphs: 6253, scripts: "Latin", designer: "", foundry: "DejaVu fonts team", license: "", version: "2.37", installed: false,
    });
    expect(rows.map(([k]) => k)).toEqual(["Family", "Style", "Weight", "Italic", "Variable", "Monospaced", "Glyphs", "Scripts", "Foundry", "Version", "PostScript name"]);
    expect(Object.fromEntries(rows)["Glyphs"]).toBe("6,253");
    expect(webFamily(12)).toBe("corvane-font-12");
    expect(duplicateWarning("DejaVu Sans Book")).toBe(
      "DejaVu Sans Book is already active from another file. Two copies of the same family can make apps pick either one. Consider deactivating the other.",
    );
  });
});
