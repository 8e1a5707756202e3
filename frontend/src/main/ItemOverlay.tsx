// The open item inside the window: its picture or video over the grid, closed by
// Escape or a click beside it; F shows it in full screen.
import { useEffect } from "react";
import { builtin } from "../ipc";
import { assetUrl } from "../ipc";
import { record } from "../journal";
import { mainStore, useMain } from "./state";

export function ItemOverlay() {
  const id = useMain((s) => s.openItem);
  const fullscreen = useMain((s) => s.fullscreen);
  const item = useMain((s) => (s.openItem == null ? null : s.result.items.find((a) => a.id === s.openItem) ?? null));
  useEffect(() => {
    if (!fullscreen) return;
    builtin("window.set_fullscreen", { fullscreen: true }).catch((e) => record("quiet", `window.set_fullscreen: ${e}`));
    return () => {
      builtin("window.set_fullscreen", { fullscreen: false }).catch((e) => record("quiet", `window.set_fullscreen: ${e}`));
    };
  }, [fullscreen]);
  if (id == null || !item) return null;
  const close = () => mainStore.set({ openItem: null, fullscreen: false });
  const src = assetUrl(item.path ?? item.thumb_path ?? "");
  return (
    <div className="item-overlay" data-qa="item-overlay" onClick={close}>
      {item.is_video ? (
        <video src={src} controls autoPlay onClick={(e) => e.stopPropagation()} />
      ) : (
        <img src={src} alt="" onError={(e) => ((e.currentTarget as HTMLImageElement).src = assetUrl(item.thumb_path ?? ""))} onClick={(e) => e.stopPropagation()} />
      )}
    </div>
  );
}
