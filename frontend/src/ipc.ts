// The page's one door to the back end.
//
// Every host that shows this page injects `window.__CORVANE__` before the page's own
// scripts run: the GTK shell through a WebKit user script over the "invoke" script
// message handler (replies come back as the handler's Promise), the test bridge
// (`corvane --test-bridge PORT`) through a script that speaks HTTP and Server-Sent
// Events. Both offer the same object:
//
//   window.__CORVANE__ = {
//     // A command of the command table. Resolves with the command's JSON answer,
//     // rejects with the command's error text (a string). For a long list answer a
//     // host that receives it piece by piece may first call `onHead` with the
//     // records that came first (at most once, before the answer resolves); a host
//     // that receives answers whole never calls it.
//     invoke(cmd: string, args: object, onHead?: (head: unknown[]) => void): Promise<unknown>,
//     // A built-in of the shell, named "<area>.<command>" (list below). Same answer
//     // convention as invoke.
//     builtin(name: string, args: object): Promise<unknown>,
//     // Subscribes to a back-end event; the handler receives the payload. Returns
//     // the function that ends the subscription.
//     listen(event: string, handler: (payload: unknown) => void): () => void,
//     // An event from this page to every window (the page emits only
//     // "library-changed").
//     emit(event: string, payload: unknown): Promise<void>,
//     // The address under which the page shows a file on disk (asset protocol).
//     assetUrl(path: string): string,
//     // The address a <video> plays a file on disk from (a host whose media
//     // stack cannot read the asset protocol gives another); assetUrl when absent.
//     mediaUrl?(path: string): string,
//     // The window's label ("main", "tray", "capture-bar", "viewer-12", ...).
//     label?: string,
//   }
//
// Built-ins the page uses, with their arguments and answers:
//   window.set_theme {theme: "light" | "dark" | null}        -> null
//   window.set_always_on_top {onTop: boolean}                -> null
//   window.is_always_on_top {}                               -> boolean
//   window.set_fullscreen {fullscreen: boolean}              -> null
//   window.is_fullscreen {}                                  -> boolean
//   window.set_badge_count {count: number | null}            -> null
//   window.start_dragging {}                                 -> null   (primary button down on a drag region)
//   window.set_focus {}                                      -> null
//   window.close {}                                          -> null
//   dialog.message {title, message, kind: "info" | "warning" | "error"}          -> null
//   dialog.ask, dialog.confirm {title, message, kind, okLabel?, cancelLabel?}  -> boolean
//   dialog.open {title?, directory?, multiple?, defaultPath?, filters?: [{name, extensions}]}
//                                                            -> string | string[] | null
//   dialog.save {title?, defaultPath?, filters?}             -> string | null
//   app.version {}                                           -> string
//   updater.check {}                                         -> {version, notes, date} | null
//   updater.download_and_install {}                          -> null  (progress as the event
//                                                              "updater-progress" {downloaded, total})

export type Unlisten = () => void;

export interface CorvaneHost {
  invoke(cmd: string, args: Record<string, unknown>, onHead?: (head: unknown[]) => void): Promise<unknown>;
  builtin(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
  emit(event: string, payload: unknown): Promise<void>;
  assetUrl(path: string): string;
  mediaUrl?(path: string): string;
  label?: string;
}

declare global {
  interface Window {
    __CORVANE__?: CorvaneHost;
  }
}

export const NOT_CONNECTED = "Corvane's back end is not connected to this page.";

function host(): CorvaneHost | undefined {
  return typeof window === "undefined" ? undefined : window.__CORVANE__;
}

// Errors from the host are texts; anything else (an exception inside a shim) is
// turned into its message so that callers always deal with one kind of failure.
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && "message" in e) return String((e as { message: unknown }).message);
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

export async function invoke<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
  onHead?: (head: unknown[]) => void,
): Promise<T> {
  const h = host();
  if (!h) throw NOT_CONNECTED;
  try {
    return (await (onHead ? h.invoke(cmd, args, onHead) : h.invoke(cmd, args))) as T;
  } catch (e) {
    throw errorText(e);
  }
}

export async function builtin<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const h = host();
  if (!h || typeof h.builtin !== "function") throw NOT_CONNECTED;
  try {
    return (await h.builtin(name, args)) as T;
  } catch (e) {
    throw errorText(e);
  }
}

export function listen(event: string, handler: (payload: unknown) => void): Unlisten {
  const h = host();
  if (!h || typeof h.listen !== "function") return () => {};
  const stop = h.listen(event, handler);
  return typeof stop === "function" ? stop : () => {};
}

export async function emit(event: string, payload: unknown = null): Promise<void> {
  const h = host();
  if (!h) throw NOT_CONNECTED;
  await h.emit(event, payload);
}

export function assetUrl(path: string): string {
  const h = host();
  if (h && typeof h.assetUrl === "function") return h.assetUrl(path);
  return "asset://localhost/" + encodeURIComponent(path);
}

export function mediaUrl(path: string): string {
  const h = host();
  if (h && typeof h.mediaUrl === "function") return h.mediaUrl(path);
  return assetUrl(path);
}

export function windowLabel(): string | undefined {
  return host()?.label;
}
