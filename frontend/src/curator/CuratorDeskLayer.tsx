// Where the Curator desk appears over the main window; its code loads the first
// time it opens.
import { lazy, Suspense } from "react";
import { useDeskOpen } from "./curator";
import "./curator.css";

const CuratorDesk = lazy(() => import("./CuratorDesk"));

export function CuratorDeskLayer() {
  const open = useDeskOpen();
  if (!open) return null;
  return (
    <Suspense fallback={null}>
      <CuratorDesk />
    </Suspense>
  );
}
