// Item kinds and formats as the page names them.

export const RAW_EXTENSIONS = new Set([
  "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "raf", "orf", "rw2", "dng",
  "pef", "3fr", "x3f", "erf", "mrw", "kdc", "dcr", "mos", "iiq", "rwl", "srw",
]);

export function extension(path: string): string {
  const name = path.slice(path.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? "" : name.slice(dot + 1).toLowerCase();
}

export function isPdf(path: string): boolean {
  return path.toLowerCase().endsWith(".pdf");
}

export function isRaw(path: string): boolean {
  return RAW_EXTENSIONS.has(extension(path));
}

// PDF documents and camera raw files are shown through their preview image.
export function previewPath(gridThumb: string): string {
  return gridThumb.replace(/_grid\.jpg$/, "_preview.jpg");
}
