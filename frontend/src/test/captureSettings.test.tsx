import { act } from "react";
import { render } from "../testing";
import { ScreenPicker } from "../dialogs/ScreenPicker";
import { CaptureTab } from "../settings/CaptureTab";
import { recordAccel } from "../settings/shortcuts";
import { installFakeHost } from "./host";

const flush = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));
const press = (init: KeyboardEventInit) => act(async () => void window.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, ...init })));

const key = (code: string, key: string, mods: Partial<Record<"ctrlKey" | "altKey" | "shiftKey" | "metaKey", boolean>> = {}) => ({
  code,
  key,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

test.each([
  [key("KeyK", "K", { ctrlKey: true, shiftKey: true }), "Ctrl+Shift+K"],
  [key("KeyK", "K", { shiftKey: true }), null],
  [key("KeyK", "k"), null],
  [key("ControlLeft", "Control", { ctrlKey: true }), null],
  [key("ShiftLeft", "Shift", { ctrlKey: true, shiftKey: true }), null],
  [key("Digit5", "%", { altKey: true, shiftKey: true }), "Alt+Shift+5"],
  [key("Semicolon", ";", { metaKey: true, ctrlKey: true }), "Super+Ctrl+Semicolon"],
  [key("F5", "F5", { altKey: true }), "Alt+F5"],
] as const)("recording %o gives %s", (e, want) => {
  expect(recordAccel(e)).toBe(want);
});

test("the screen picker captures the display of a number key, and only one that exists", async () => {
  const host = installFakeHost({
    screen_previews: [
      { index: 1, name: "Main", width: 1920, height: 1080, x: 0, y: 0, data: "" },
      { index: 2, name: "Side", width: 1280, height: 1024, x: 1920, y: 0, data: "" },
    ],
    capture_screenshot: null,
  });
  const root = render(<ScreenPicker />);
  await flush();
  expect(root.querySelectorAll(".screen-choice").length).toBe(2);
  await press({ key: "3" });
  await press({ key: "0" });
  expect(host.calls.filter((c) => c.cmd === "capture_screenshot")).toEqual([]);
  await press({ key: "2" });
  expect(host.calls.filter((c) => c.cmd === "capture_screenshot").map((c) => c.args)).toEqual([{ mode: "screen:2" }]);
});

test("the Capture tab records a shortcut, ignores keys without Ctrl, Alt or Super, and resets", async () => {
  const host = installFakeHost({
    capture_permission_status: false,
    get_capture_shortcut: "CmdOrCtrl+Shift+M",
    set_capture_shortcut: (args: Record<string, unknown>) => (args.accel === "" ? "CmdOrCtrl+Shift+M" : args.accel),
    list_folders: [{ id: 3, name: "Boats", depth: 0 }, { id: 4, name: "Sails", depth: 1 }],
    get_clip_watch: true,
    get_capture_keep_visible: false,
  });
  const root = render(<CaptureTab />);
  await flush();
  const q = (qa: string) => root.querySelector(`[data-qa="${qa}"]`) as HTMLElement;
  expect(q("capture-permission").textContent).toBe("Not allowed");
  expect(q("capture-shortcut").textContent).toBe("Ctrl+Shift+M");
  expect(q("capture-shortcut-reset")).toBeNull();
  expect(q("clip-watch").dataset.on).toBe("1");
  expect(Array.from(root.querySelectorAll('[data-qa="capture-target"] option')).map((o) => o.textContent)).toEqual([
    "None",
    "The open collection",
    "──────────",
    "Boats",
    "\u00a0\u00a0Sails",
  ]);

  await act(async () => q("capture-shortcut").click());
  expect(q("capture-shortcut").textContent).toBe("Press keys…");
  await press({ key: "K", code: "KeyK", shiftKey: true });
  expect(host.calls.some((c) => c.cmd === "set_capture_shortcut")).toBe(false);
  await press({ key: "K", code: "KeyK", shiftKey: true, ctrlKey: true });
  await flush();
  expect(host.calls.filter((c) => c.cmd === "set_capture_shortcut").map((c) => c.args)).toEqual([{ accel: "Ctrl+Shift+K" }]);
  expect(q("capture-shortcut").textContent).toBe("Ctrl+Shift+K");

  await act(async () => q("capture-shortcut-reset").click());
  await flush();
  expect(host.calls.filter((c) => c.cmd === "set_capture_shortcut").at(-1)?.args).toEqual({ accel: "" });
  expect(q("capture-shortcut").textContent).toBe("Ctrl+Shift+M");

  // Escape while recording cancels without sending anything.
  await act(async () => q("capture-shortcut").click());
  await press({ key: "Escape", code: "Escape" });
  expect(q("capture-shortcut").textContent).toBe("Ctrl+Shift+M");
  expect(host.calls.filter((c) => c.cmd === "set_capture_shortcut").length).toBe(2);
});
