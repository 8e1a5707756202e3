// A floating viewer of one item: a draggable top bar with the pin that keeps the
// window above other apps, and the item in the same viewers as the main window's.
// Escape closes the window.
import { useEffect, useState } from "react";
import { Pin, PinOff } from "lucide-react";
import { call, type AssetDto } from "../api";
import { builtin } from "../ipc";
import { record } from "../journal";
import { ItemBody } from "../viewers/ItemBody";

export function startWindowDrag(e: React.MouseEvent) {
  if (e.button !== 0 || (e.target as HTMLElement).closest("button, input, a, [data-no-drag]")) return;
  builtin("window.start_dragging").catch((err) => record("quiet", `window.start_dragging: ${err}`));
}

export function ViewerWindow({ id }: { id: number }) {
  const [item, setItem] = useState<AssetDto | null>(null);
  const [onTop, setOnTop] = useState(false);

  useEffect(() => {
    let live = true;
    call<AssetDto>("get_asset", { assetId: id })
      .then((a) => live && setItem(a))
      .catch((e) => record("quiet", `get_asset: ${e}`));
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") builtin("window.close").catch((err) => record("quiet", `window.close: ${err}`));
    };
    window.addEventListener("keydown", onKey);
    return () => {
      live = false;
      window.removeEventListener("keydown", onKey);
    };
  }, [id]);

  const togglePin = () => {
    const want = !onTop;
    setOnTop(want);
    // The state springs back when the shell refuses.
    builtin("window.set_always_on_top", { onTop: want }).catch((e) => {
      record("quiet", `window.set_always_on_top: ${e}`);
      setOnTop(!want);
    });
  };

  return (
    <div className="viewer-window" data-qa="viewer-window" data-item={Number.isFinite(id) ? id : ""}>
      <div className="viewer-bar" onMouseDown={startWindowDrag}>
        <span className="viewer-title">{item ? item.title || item.name : ""}</span>
        <button
          className={onTop ? "viewer-pin on" : "viewer-pin"}
          data-qa="viewer-pin"
          aria-pressed={onTop}
          title={onTop ? "Unpin (stays above other apps)" : "Pin above other apps"}
          onClick={togglePin}
        >
          {onTop ? <PinOff size={15} aria-hidden /> : <Pin size={15} aria-hidden />}
        </button>
      </div>
      <div className="viewer-stage">{item && <ItemBody item={item} />}</div>
    </div>
  );
}
