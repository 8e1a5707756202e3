import { act } from "react";
import { render } from "../testing";
import { App } from "../App";
import { fixedClockMs } from "../qa";
import { forgetLibraryRoot } from "../api";
import { installFakeHost } from "./host";

const flush = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));

beforeEach(() => {
  document.documentElement.className = "";
  document.body.innerHTML = "";
  localStorage.clear();
  forgetLibraryRoot();
});

test("an address with both bar and tray gets the capture bar", () => {
  installFakeHost({});
  render(<App search="?bar=1&tray=1" />);
  expect(document.documentElement.classList.contains("bar-window")).toBe(true);
  expect(document.documentElement.classList.contains("tray-window")).toBe(false);
});

test("tray panel shows the newest item with its age and sends row ids", async () => {
  localStorage.setItem("qa", "1");
  const host = installFakeHost({
    library_root: "/v",
    last_added: { id: 5, hash: "ff", rel: "originals/ff.png", name: "ff.png", title: "Harbour", created_at: fixedClockMs() / 1000 - 600 },
    library_counts: { all: 12 },
    get_capture_shortcut: "CmdOrCtrl+Alt+K",
    tray_action: null,
  });
  const root = render(<App search="?tray=1" />);
  await flush();
  expect(document.documentElement.classList.contains("tray-window")).toBe(true);
  expect(root.querySelector('[data-qa="tray-age"]')?.textContent).toBe("10 min ago");
  expect(root.querySelector(".tray-card-name")?.textContent).toBe("Harbour");
  expect(root.querySelector('[data-qa="tray-capture-area"] kbd')?.textContent).toBe("Ctrl+Alt+K");
  (root.querySelector('[data-qa="tray-settings"]') as HTMLButtonElement).click();
  window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
  await flush();
  expect(host.calls.filter((c) => c.cmd === "tray_action").map((c) => c.args.id)).toEqual(["settings", "hide"]);
  // Reloads on capture-done.
  const before = host.calls.filter((c) => c.cmd === "last_added").length;
  await act(async () => host.fire("capture-done", { id: 6, created: true }));
  await flush();
  expect(host.calls.filter((c) => c.cmd === "last_added").length).toBe(before + 1);
});

test("tray panel without items shows the library count", async () => {
  installFakeHost({ library_root: "/v", last_added: null, library_counts: { all: 0 }, get_capture_shortcut: "CmdOrCtrl+Shift+M" });
  const root = render(<App search="?tray=1" />);
  await flush();
  expect(root.querySelector('[data-qa="tray-count"]')?.textContent).toBe("0 items in your library");
});

test("viewer pin springs back when the shell refuses", async () => {
  const host = installFakeHost({ library_root: "/v", get_asset: { id: 3, hash: "aa", rel: "originals/aa.jpg", name: "aa.jpg" } });
  host.builtin = async (name, args) => {
    host.builtins.push({ name, args });
    if (name === "window.set_always_on_top") throw "not allowed";
    return null;
  };
  const root = render(<App search="?viewer=3" />);
  await flush();
  const pin = root.querySelector('[data-qa="viewer-pin"]') as HTMLButtonElement;
  expect(pin.title).toBe("Pin above other apps");
  await act(async () => pin.click());
  await flush();
  expect(pin.title).toBe("Pin above other apps");
  expect(host.builtins.map((b) => b.name)).toContain("window.set_always_on_top");
  // The image viewer is a script part of its own, loaded on first use.
  for (let i = 0; i < 100 && !root.querySelector('[data-qa="viewer-image"]'); i++) await act(async () => void (await new Promise((r) => setTimeout(r, 20))));
  expect(root.querySelector('[data-qa="viewer-image"]')?.getAttribute("src")).toBe("asset://localhost/" + encodeURIComponent("/v/originals/aa.jpg"));
  window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
  expect(host.builtins.at(-1)?.name).toBe("window.close");
});
