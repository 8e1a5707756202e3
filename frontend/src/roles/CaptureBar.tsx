// The floating capture bar: one fresh capture (a screenshot already in the library,
// or a picture found on the clipboard) with Copy or Save, "Add to…" a collection,
// and a drag of the file into another app. It dismisses itself after 5 s unless the
// pointer rests on it or the collection list is open.
import { useCallback, useEffect, useRef, useState } from "react";
import { FolderPlus, X } from "lucide-react";
import { call, quiet, type AssetDto } from "../api";
import { announceLibraryChanged, useEvent } from "../events";
import { assetUrl } from "../ipc";
import { extension } from "../kinds";

export type BarItem = { mode: "asset"; id: number } | { mode: "clip"; path: string; width: number; height: number };

interface Shown {
  item: BarItem;
  asset: AssetDto | null;
}

interface FolderRow {
  id: number;
  name: string;
  depth: number;
}

export const BAR_HEIGHT = 92;
export const LIST_EXTRA = 290;
export const IDLE_DISMISS_MS = 5000;
export const AFTER_ACTION_MS = 800;

// The name the file carries when dragged out of the bar.
export function dragName(item: BarItem, asset: AssetDto | null): string {
  if (item.mode === "clip") return "Copied image.png";
  const name = asset?.name ?? "";
  if (name && !/^pasted-[0-9a-f]+\./i.test(name)) return name;
  return `Corvane capture.${extension(asset?.path ?? name) || "png"}`;
}

export function CaptureBar() {
  const [shown, setShown] = useState<Shown | null>(null);
  const [outcome, setOutcome] = useState<string | null>(null);
  const [folders, setFolders] = useState<FolderRow[] | null>(null);
  const [hover, setHover] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const show = useCallback(async (item: BarItem | null) => {
    setOutcome(null);
    setFolders(null);
    if (!item) {
      setShown(null);
      return;
    }
    const asset = item.mode === "asset" ? await call<AssetDto>("get_asset", { assetId: item.id }).catch(() => null) : null;
    setShown({ item, asset });
  }, []);

  const dismiss = useCallback(() => {
    setFolders(null);
    void quiet("bar_set_height", { height: BAR_HEIGHT });
    void quiet("bar_hide");
  }, []);

  useEffect(() => {
    void quiet<BarItem | null>("bar_current").then((i) => show(i ?? null));
  }, [show]);
  useEvent("bar-show", (p) => void show((p as BarItem) ?? null));
  useEvent("bar-hover", (p) => setHover(p === true));

  // The idle dismissal restarts with every new capture and waits while the pointer
  // is on the bar or the list is open; after an action it comes sooner.
  useEffect(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    if (!shown || hover || folders) return;
    timer.current = setTimeout(dismiss, outcome ? AFTER_ACTION_MS : IDLE_DISMISS_MS);
    return () => {
      if (timer.current) clearTimeout(timer.current);
    };
  }, [shown, hover, folders, outcome, dismiss]);

  const finish = (text: string) => {
    setFolders(null);
    void quiet("bar_set_height", { height: BAR_HEIGHT });
    setOutcome(text);
  };

  if (!shown) return <div className="capture-bar" data-qa="capture-bar" />;
  const { item, asset } = shown;
  const path = item.mode === "clip" ? item.path : asset?.path ?? "";
  const thumb = item.mode === "clip" ? item.path : asset?.thumb_path ?? "";
  const width = item.mode === "clip" ? item.width : asset?.width;
  const height = item.mode === "clip" ? item.height : asset?.height;
  const title = outcome ?? (item.mode === "asset" ? "Screenshot added" : item.mode === "clip" ? "Copied image" : "Screenshot");

  const copy = () =>
    call("copy_image_to_clipboard", { path }).then(
      () => finish("Copied"),
      () => finish("Could not save"),
    );
  const save = (folderId: number | null) =>
    call("bar_save_clip", { path, folderId }).then(
      () => finish(folderId == null ? "Saved" : "Saved and filed"),
      () => finish("Could not save"),
    );
  const addTo = async (folderId: number) => {
    if (item.mode === "clip") return save(folderId);
    try {
      await call("set_folder_membership", { assetId: item.id, folderId, member: true });
      announceLibraryChanged();
      finish("Added");
    } catch {
      finish("Could not save");
    }
  };
  const openList = async () => {
    if (folders) {
      setFolders(null);
      void quiet("bar_set_height", { height: BAR_HEIGHT });
      return;
    }
    const rows = (await quiet<FolderRow[]>("list_folders")) ?? [];
    void quiet("bar_set_height", { height: BAR_HEIGHT + LIST_EXTRA });
    setFolders(rows);
  };
  const startDrag = (e: React.MouseEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    void quiet("bar_drag", { path, name: dragName(item, asset), icon: thumb || null });
  };

  return (
    <div className="capture-bar" data-qa="capture-bar" data-mode={item.mode}>
      <div className="bar-row">
        <img className="bar-thumb" src={assetUrl(thumb)} alt="" onMouseDown={startDrag} draggable={false} />
        <div className="bar-text">
          <span className="bar-title" data-qa="bar-title">
            {title}
          </span>
          {width != null && height != null && <span className="bar-size">{`${width} × ${height}`}</span>}
        </div>
        {item.mode === "asset" ? <button onClick={copy}>Copy</button> : <button onClick={() => save(null)}>Save</button>}
        <button onClick={openList} title="Add to a collection">
          <FolderPlus size={15} aria-hidden /> Add to…
        </button>
        <button className="bar-close" onClick={dismiss} title="Dismiss">
          <X size={15} aria-hidden />
        </button>
      </div>
      {folders && (
        <ul className="bar-folders">
          {folders.map((f) => (
            <li key={f.id}>
              <button style={{ paddingLeft: 10 + 14 * (f.depth ?? 0) }} onClick={() => void addTo(f.id)}>
                {f.name}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
