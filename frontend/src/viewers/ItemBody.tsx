// The viewer that suits an item: the video player, the PDF viewer or the image
// viewer, each its own script part loaded when first needed. Shared by the
// in-window viewer and the floating viewer window.
import { lazy, Suspense } from "react";
import type { AssetDto } from "../api";
import { isPdf } from "../kinds";

const ImageViewer = lazy(() => import("./ImageViewer"));
const PdfViewer = lazy(() => import("./PdfViewer"));
const VideoPlayer = lazy(() => import("./VideoPlayer"));

export function isVideo(a: AssetDto): boolean {
  return a.is_video === true || a.kind === "video";
}

export function ItemBody({ item }: { item: AssetDto }) {
  let body: JSX.Element;
  if (isVideo(item)) body = <VideoPlayer item={item} />;
  else if (isPdf(item.path ?? "")) body = <PdfViewer item={item} />;
  else body = <ImageViewer item={item} />;
  return <Suspense fallback={null}>{body}</Suspense>;
}
