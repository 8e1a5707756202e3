import { act } from "react";
import { render } from "../testing";
import ExportDialog from "../export/ExportDialog";
import { clearToasts, currentToasts } from "../main/toasts";
import { exportArgs, exportSummary, proposedName, readExportPrefs, writeExportPrefs, DEFAULT_EXPORT } from "../export/exportLogic";
import { installFakeHost } from "./host";

const flush = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));

beforeEach(() => {
  document.body.innerHTML = "";
  localStorage.clear();
  clearToasts();
});

test.each([
  [{ title: "Harbour at dusk", name: "IMG_0042.HEIC" }, "jpeg", "Harbour at dusk.jpg"],
  [{ title: "  ", name: "IMG_0042.HEIC" }, "png", "IMG_0042.png"],
  [{ title: null, name: "scan.v2.tiff" }, "avif", "scan.v2.avif"],
  [{ title: "a/b", name: "x.png" }, "webp", "a-b.webp"],
] as const)("proposed name %#", (item, format, want) => {
  expect(proposedName(item, format)).toBe(want);
});

test("arguments: quality only for lossy formats, maxSide only when resizing", () => {
  expect(exportArgs([4], { file: "/o/a.webp" }, { format: "webp", quality: 70, resize: false, maxSide: 2000 })).toEqual({
    assetIds: [4], destDir: null, destFile: "/o/a.webp", format: "webp", quality: null, maxSide: null,
  });
  expect(exportArgs([4, 5], { dir: "/o" }, { format: "avif", quality: 70, resize: true, maxSide: 1200 })).toEqual({
    assetIds: [4, 5], destDir: "/o", destFile: null, format: "avif", quality: 70, maxSide: 1200,
  });
  expect(exportSummary({ done: 3, failed: ["x: could not decode"] })).toBe("3 exported, 1 skipped");
  expect(exportSummary({ done: 2, failed: [] })).toBe("2 exported");
});

test("saved choices are read back, damaged ones fall back to the defaults", () => {
  expect(readExportPrefs()).toEqual(DEFAULT_EXPORT);
  writeExportPrefs({ format: "heic", quality: 77, resize: true, maxSide: 900 });
  expect(readExportPrefs()).toEqual({ format: "heic", quality: 77, resize: true, maxSide: 900 });
  localStorage.setItem("exportPrefs", JSON.stringify({ format: "bmp", quality: 3, resize: "yes", maxSide: -4 }));
  expect(readExportPrefs()).toEqual({ format: "jpeg", quality: 50, resize: false, maxSide: 2000 });
});

test("one JPEG item: the file name is proposed, progress shows, the count is told and the file revealed", async () => {
  let finish: (v: unknown) => void = () => {};
  const host = installFakeHost({
    "builtin:dialog.save": "/out/Harbour.jpg",
    export_assets: () => new Promise((r) => (finish = r)),
    reveal_in_finder: null,
  });
  const page = render(<ExportDialog ids={[7]} item={{ title: "Harbour", name: "h.png" }} />);
  await act(async () => page.querySelector<HTMLButtonElement>('[data-qa="export-run"]')!.click());
  await flush();
  expect(host.builtins[0]).toMatchObject({ name: "dialog.save", args: { defaultPath: "Harbour.jpg" } });
  expect(host.calls[0]).toEqual({
    cmd: "export_assets",
    args: { assetIds: [7], destDir: null, destFile: "/out/Harbour.jpg", format: "jpeg", quality: 90, maxSide: null },
  });
  act(() => host.fire("export-progress", { done: 1, total: 1 }));
  expect(page.querySelector('[data-qa="export-progress"]')!.textContent).toContain("1 of 1");
  await act(async () => finish({ done: 1, failed: [] }));
  await flush();
  expect(currentToasts().map((t) => t.text)).toEqual(["1 exported"]);
  expect(host.calls.at(-1)).toEqual({ cmd: "reveal_in_finder", args: { path: "/out/Harbour.jpg" } });
});

test("several items as WebP go into a folder; when all fail the dialog stays with the reasons", async () => {
  const host = installFakeHost({
    "builtin:dialog.open": "/out",
    export_assets: { done: 0, failed: ["Reading list: bookmarks can't be exported as images", "B: could not decode"] },
  });
  const page = render(<ExportDialog ids={[1, 2]} item={null} />);
  await act(async () => page.querySelector<HTMLButtonElement>('[data-qa="export-format-webp"]')!.click());
  expect(page.querySelector('[data-qa="export-quality"]')).toBeNull();
  await act(async () => page.querySelector<HTMLButtonElement>('[data-qa="export-run"]')!.click());
  await flush();
  expect(host.builtins[0]).toMatchObject({ name: "dialog.open", args: { title: "Export into folder", directory: true } });
  expect(host.calls[0].args).toMatchObject({ destDir: "/out", format: "webp", quality: null });
  expect(page.querySelector('[data-qa="export-failures"]')!.textContent).toContain("bookmarks can't be exported as images");
  expect(page.querySelector('[data-qa="export-dialog"]')).not.toBeNull();
  expect(host.calls.map((c) => c.cmd)).toEqual(["export_assets"]);
  expect(JSON.parse(localStorage.getItem("exportPrefs")!).format).toBe("webp");
});
