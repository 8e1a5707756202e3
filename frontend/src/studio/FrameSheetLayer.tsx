// Where the Studio appears over the main window; its code loads the first time a
// window capture opens it.
import { lazy, Suspense } from "react";
import { useFramePath } from "./frame";
import "./studio.css";

const FrameSheet = lazy(() => import("./FrameSheet"));

export function FrameSheetLayer() {
  const path = useFramePath();
  if (!path) return null;
  return (
    <Suspense fallback={null}>
      <FrameSheet path={path} />
    </Suspense>
  );
}
