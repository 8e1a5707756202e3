import { act } from "react";
import { render } from "../testing";
import { App } from "../App";
import { forgetLibraryRoot } from "../api";
import { dragName } from "../roles/CaptureBar";
import { installFakeHost } from "./host";

const flush = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));

test.each([
  [{ mode: "clip", path: "/tmp/c.png", width: 1, height: 1 }, null, "Copied image.png"],
  [{ mode: "asset", id: 1 }, { name: "Harbour.JPG", path: "/v/o/h.JPG" }, "Harbour.JPG"],
  [{ mode: "asset", id: 1 }, { name: "pasted-3fa9c2.PNG", path: "/v/o/pasted-3fa9c2.PNG" }, "Corvane capture.png"],
  [{ mode: "asset", id: 1 }, { name: "pasted-ab12.webp", path: "/v/o/x.webp" }, "Corvane capture.webp"],
] as const)("drag name %#", (item, asset, want) => {
  expect(dragName(item as never, asset as never)).toBe(want);
});

test("a clip is saved into a chosen collection, then the bar shrinks and goes", async () => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  forgetLibraryRoot();
  const host = installFakeHost({
    bar_current: { mode: "clip", path: "/tmp/clip.png", width: 640, height: 480 },
    list_folders: [{ id: 3, name: "Boats", depth: 0 }, { id: 4, name: "Sails", depth: 1 }],
    bar_set_height: null,
    bar_save_clip: 11,
    bar_hide: null,
  });
  const root = render(<App search="?bar=1" />);
  await flush();
  expect(root.querySelector('[data-qa="bar-title"]')?.textContent).toBe("Copied image");
  expect(root.textContent).toContain("640 × 480");
  const addTo = Array.from(root.querySelectorAll("button")).find((b) => b.textContent?.includes("Add to…"))!;
  await act(async () => addTo.click());
  await flush();
  // While the list is open the bar stays.
  await act(async () => void vi.advanceTimersByTime(6000));
  expect(host.calls.some((c) => c.cmd === "bar_hide")).toBe(false);
  const sails = Array.from(root.querySelectorAll(".bar-folders button")).find((b) => b.textContent === "Sails") as HTMLButtonElement;
  await act(async () => sails.click());
  await flush();
  expect(root.querySelector('[data-qa="bar-title"]')?.textContent).toBe("Saved and filed");
  await act(async () => void vi.advanceTimersByTime(800));
  const cmds = host.calls.map((c) => [c.cmd, c.args]);
  expect(cmds).toContainEqual(["bar_save_clip", { path: "/tmp/clip.png", folderId: 4 }]);
  expect(host.calls.filter((c) => c.cmd === "bar_set_height").map((c) => c.args.height)).toEqual([382, 92, 92]);
  expect(host.calls.at(-1)?.cmd).toBe("bar_hide");
  vi.useRealTimers();
});
