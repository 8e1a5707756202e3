// The scroll position and size of a scrolling area, read at most once per
// animation frame: scroll and resize events only ask for a frame, and the frame
// publishes one value, so a fast scroll costs one layout update per frame.
import { useLayoutEffect, useState, type RefObject } from "react";

export interface Viewport {
  top: number;
  height: number;
  width: number;
}

export function useViewport(ref: RefObject<HTMLElement>, deps: unknown[] = []): Viewport {
  const [vp, setVp] = useState<Viewport>({ top: 0, height: 0, width: 0 });
  // Measured before the first paint: a view mounted with its items already there
  // would otherwise lay them out once for a width of zero.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    let frame = 0;
    const read = () => {
      frame = 0;
      const next = { top: el.scrollTop, height: el.clientHeight, width: el.clientWidth };
      setVp((cur) => (cur.top === next.top && cur.height === next.height && cur.width === next.width ? cur : next));
    };
    const ask = () => {
      if (!frame) frame = requestAnimationFrame(read);
    };
    read();
    el.addEventListener("scroll", ask, { passive: true });
    const ro = typeof ResizeObserver === "function" ? new ResizeObserver(ask) : null;
    ro?.observe(el);
    window.addEventListener("resize", ask);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      el.removeEventListener("scroll", ask);
      ro?.disconnect();
      window.removeEventListener("resize", ask);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  return vp;
}

// Quantises the visible window so that small scrolls inside one step rebuild nothing.
export function window600(vp: Viewport, overscan: number): { top: number; bottom: number } {
  const step = 200;
  const top = Math.floor((vp.top - overscan) / step) * step;
  const bottom = Math.ceil((vp.top + vp.height + overscan) / step) * step;
  return { top, bottom };
}
