// The viewer that suits an item: the video player, the PDF viewer, the font
// viewer (in the main window only) or the image viewer, each its own script
// part loaded when first needed. Shared by the in-window viewer and the
// floating viewer window, which shows a font's specimen picture.
import { lazy, Suspense } from "react";
import type { AssetDto } from "../api";
import { isPdf } from "../kinds";

const FontViewer = lazy(() => import("./FontViewer"));
const ImageViewer = lazy(() => import("./ImageViewer"));
const PdfViewer = lazy(() => import("./PdfViewer"));
const VideoPlayer = lazy(() => import("./VideoPlayer"));

export function isVideo(a: AssetDto): boolean {
  return a.is_video === true || a.kind === "video";
}

export function ItemBody({ item, fonts = false }: { item: AssetDto; fonts?: boolean }) {
  let body: JSX.Element;
  if (isVideo(item)) body = <VideoPlayer item={item} />;
  else if (fonts && item.kind === "font") body = <FontViewer item={item} />;
  else if (isPdf(item.path ?? "")) body = <PdfViewer item={item} />;
  else body = <ImageViewer item={item} />;
  return <Suspense fallback={null}>{body}</Suspense>;
}
