// Back-end events as the views use them: a hook that subscribes for the life of a
// component, and the one event the page emits itself.
import { useEffect, useRef } from "react";
import { emit, listen } from "./ipc";
import { record } from "./journal";

export function useEvent(event: string, handler: (payload: unknown) => void): void {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => listen(event, (p) => ref.current(p)), [event]);
}

// Tells every window (the main window above all) that the library changed.
export function announceLibraryChanged(): void {
  emit("library-changed", null).catch((e) => record("quiet", `emit library-changed: ${e}`));
}
