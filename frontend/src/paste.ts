// Pasting into the main window (outside text fields): a picture on the clipboard
// becomes an item; a web address is looked at first and saved as a picture, a link
// or an article. A dropped address list takes the same road as a pasted address.
import { call, type Args, type Ingested } from "./api";
import type { Addons } from "./prefs";
import { readBase64, firstWebAddress } from "./transfers";
import type { UndoHistory } from "./undo";

type Caller = <T>(cmd: string, args: Args) => Promise<T>;

export interface PasteSurface {
  status(text: string | null): void;
  toast(text: string, action?: { label: string; run: () => void }, ms?: number): void;
  dialog(title: string, text: string, kind: "info" | "warning" | "error"): void;
  // A choice between labelled answers; null when dismissed.
  choose(title: string, options: { value: string; label: string }[]): Promise<string | null>;
  addons(): Addons;
  enableAddon(key: "links" | "articles"): void;
  reload(): void;
  history: UndoHistory;
}

const WEB_ADDRESS = /^https?:\/\/\S+$/i;

export function isWebAddress(text: string): boolean {
  return WEB_ADDRESS.test(text.trim());
}

// The source address of a copied picture: the first http or https address of a link
// or picture in the copied HTML.
export function sourceFromHtml(html: string): string | null {
  if (!html) return null;
  const doc = new DOMParser().parseFromString(html, "text/html");
  for (const el of Array.from(doc.querySelectorAll("a[href], img[src]"))) {
    const v = (el.getAttribute("href") ?? el.getAttribute("src") ?? "").trim();
    if (/^https?:\/\//i.test(v)) return v;
  }
  return null;
}

// The kind a page is saved as, from the add-on switches and what the probe said;
// null when both switches are off and the user has to choose.
export function kindFor(addons: Addons, probe: string): "article" | "bookmark" | null {
  if (addons.links && addons.articles) return probe === "article" ? "article" : "bookmark";
  if (addons.articles) return "article";
  if (addons.links) return "bookmark";
  return null;
}

export async function pasteImage(file: Blob, source: string | null, ui: PasteSurface, run: Caller = call): Promise<void> {
  ui.status("Importing…");
  try {
    const data = await readBase64(file);
    const r = await run<Ingested>("import_clipboard_image", { data, source });
    ui.status(null);
    ui.reload();
    if (r.created) ui.toast("Added");
    else ui.dialog("Paste", "This item is already in your library.", "info");
  } catch (e) {
    ui.status(null);
    ui.dialog("Paste error", String(e), "error");
  }
}

export async function pasteAddress(url: string, ui: PasteSurface, run: Caller = call): Promise<void> {
  ui.status("Looking at the link…");
  const probe = await run<string>("probe_url", { url }).catch(() => "link");
  let addons = ui.addons();
  let result: Ingested;
  let kind: "article" | "bookmark" | null = null;
  try {
    if (probe === "image") {
      ui.status("Importing…");
      result = await run<Ingested>("import_url", { url, allowBookmark: addons.links || addons.articles });
    } else {
      kind = kindFor(addons, probe);
      if (kind === null) {
        ui.status(null);
        const choice = await ui.choose("Save this page as…", [
          { value: "article", label: "Article" },
          { value: "bookmark", label: "Link" },
        ]);
        if (choice !== "article" && choice !== "bookmark") return;
        kind = choice;
        ui.enableAddon(kind === "article" ? "articles" : "links");
        addons = ui.addons();
      }
      ui.status("Importing…");
      result = await run<Ingested>("import_url_as", { url, kind });
    }
  } catch (e) {
    ui.status(null);
    ui.dialog("Paste error", String(e), "error");
    return;
  }
  ui.status(null);
  ui.reload();
  if (!result.created) {
    ui.dialog("Paste", "This item is already in your library.", "info");
    return;
  }
  if (kind !== null && addons.links && addons.articles) {
    offerConversion(result.id, url, kind, ui, run);
  } else {
    ui.toast("Added");
  }
}

// With both add-ons on, a new page can be turned into the other kind for 6 s.
function offerConversion(id: number, url: string, kind: "article" | "bookmark", ui: PasteSurface, run: Caller): void {
  if (kind === "article") {
    ui.toast("Saved as article", {
      label: "Keep as link",
      run: () => {
        ui.history
          .perform({
            label: "Keep as Link",
            redo: () => run("set_kind", { assetId: id, kind: "bookmark" }),
            undo: () => run("set_kind", { assetId: id, kind: "article" }),
          })
          .then(ui.reload, (e) => ui.dialog("Paste error", String(e), "error"));
      },
    }, 6000);
  } else {
    let articleId = id;
    ui.toast("Saved as link", {
      label: "Read as article",
      run: () => {
        ui.history
          .perform({
            label: "Read as Article",
            redo: async () => {
              const r = await run<Ingested>("import_url_as", { url, kind: "article" });
              if (r && typeof r.id === "number") articleId = r.id;
            },
            undo: () => run("set_kind", { assetId: articleId, kind: "bookmark" }),
          })
          .then(ui.reload, (e) => ui.dialog("Paste error", String(e), "error"));
      },
    }, 6000);
  }
}

// Handles a paste event's data; answers whether the page took it.
export function handlePaste(data: DataTransfer | null, ui: PasteSurface, run: Caller = call): boolean {
  if (!data) return false;
  const image = Array.from(data.items ?? [])
    .find((i) => i.kind === "file" && i.type.startsWith("image/"))
    ?.getAsFile();
  if (image) {
    const source = sourceFromHtml(data.getData("text/html")) ?? firstWebAddress(data.getData("text/uri-list"));
    void pasteImage(image, source, ui, run);
    return true;
  }
  const text = data.getData("text/plain").trim();
  if (isWebAddress(text)) {
    void pasteAddress(text, ui, run);
    return true;
  }
  return false;
}
