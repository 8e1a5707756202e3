import { act } from "react";
import { render } from "../testing";
import { VisualSearchSetup } from "../settings/VisualSearchPage";
import { downloadPercent, indexEstimate, indexedLine, megabytes, readStatus } from "../settings/visualSearch";
import { mainStore } from "../main/state";
import { DEFAULT_ADDONS } from "../prefs";
import { installFakeHost } from "./host";

beforeEach(() => {
  document.body.innerHTML = "";
});

test.each([
  [0, "1 s to index 0 items"],
  [1, "1 s to index 1 item"],
  [100, "2 s to index 100 items"],
  [12_345, "185 s to index 12,345 items"],
])("%i items → %s", (n, text) => {
  expect(indexEstimate(n)).toBe(text);
});

test("sizes, counts and progress read from the back end's answers", () => {
  expect(megabytes(304_827_019)).toBe("291 MB");
  expect(indexedLine({ installed: true, download_bytes: 0, indexed: 1200, total: 1500 })).toBe("1,200 of 1,500 images indexed");
  expect([downloadPercent({ received: 152_413_509, total: 304_827_019 }), downloadPercent({ received: 152_413_510, total: 304_827_019 }), downloadPercent({ received: 5, total: 0 }), downloadPercent(null)]).toEqual([49, 50, null, null]);
  expect(readStatus({ installed: "yes" })).toBeNull();
  expect(readStatus({ installed: false, download_bytes: 10, indexed: -1 })).toEqual({ installed: false, download_bytes: 10, indexed: 0, total: 0 });
});

test("Download and turn on installs, then indexes, and shows each step", async () => {
  let status = { installed: false, download_bytes: 304_827_019, indexed: 0, total: 5 };
  let finishInstall: (v: unknown) => void = () => {};
  let finishIndex: (v: unknown) => void = () => {};
  const host = installFakeHost({
    visual_model_status: () => status,
    visual_model_install: () => new Promise((r) => (finishInstall = r)),
    clip_index_build: () => new Promise((r) => (finishIndex = r)),
    set_addons: null,
  });
  mainStore.init({ grid: { addons: { ...DEFAULT_ADDONS, visual: false }, view: "all" } } as never);
  const page = render(<VisualSearchSetup />);
  await act(async () => {});
  const text = (qa: string) => page.querySelector(`[data-qa="${qa}"]`)?.textContent ?? null;
  expect([text("visual-size"), text("visual-estimate")]).toEqual(["291 MB", "1 s to index 5 items"]);

  await act(async () => page.querySelector<HTMLButtonElement>('[data-qa="visual-install"]')!.click());
  expect(text("visual-work")).toBe("Downloading 0%");
  act(() => host.fire("model-progress", { received: 91_448_106, total: 304_827_019 }));
  expect(text("visual-work")).toBe("Downloading 30%");

  status = { ...status, installed: true };
  await act(async () => finishInstall(null));
  expect(text("visual-work")).toBe("Indexing 0 of 5");
  act(() => host.fire("clip-index", { done: 3, total: 5 }));
  expect(text("visual-work")).toBe("Indexing 3 of 5");

  status = { ...status, indexed: 5 };
  await act(async () => finishIndex(5));
  expect(text("visual-work")).toBeNull();
  expect(text("visual-indexed")).toBe("5 of 5 images indexed");
  expect(page.querySelector('[data-qa="visual-index-rest"]')).toBeNull();
  expect(host.calls.map((c) => c.cmd).filter((c) => c !== "visual_model_status")).toEqual(["visual_model_install", "set_addons", "clip_index_build"]);
  expect(mainStore.get().grid.addons.visual).toBe(true);
});

test("a failed install shows its text, and the welcome flow offers its way on", async () => {
  installFakeHost({
    visual_model_status: { installed: false, download_bytes: 1, indexed: 0, total: 2 },
    visual_model_install: () => Promise.reject("Offline: the search model is not downloaded."),
  });
  let done = 0;
  const page = render(<VisualSearchSetup welcome onDone={() => done++} />);
  await act(async () => {});
  await act(async () => page.querySelector<HTMLButtonElement>('[data-qa="visual-install"]')!.click());
  expect(page.querySelector('[data-qa="visual-error"]')!.textContent).toBe("Offline: the search model is not downloaded.");
  expect(page.querySelector('[data-qa="visual-work"]')).toBeNull();
  const next = page.querySelector<HTMLButtonElement>('[data-qa="visual-welcome-next"]')!;
  expect(next.textContent).toBe("Skip for now");
  await act(async () => next.click());
  expect(done).toBe(1);
});

test("an installed model with items missing offers Index the rest", async () => {
  const host = installFakeHost({
    visual_model_status: { installed: true, download_bytes: 1, indexed: 3, total: 8 },
    clip_index_build: 5,
  });
  const page = render(<VisualSearchSetup welcome />);
  await act(async () => {});
  expect(page.querySelector('[data-qa="visual-indexed"]')!.textContent).toBe("3 of 8 images indexed");
  expect(page.querySelector('[data-qa="visual-welcome-next"]')!.textContent).toBe("Continue");
  await act(async () => page.querySelector<HTMLButtonElement>('[data-qa="visual-index-rest"]')!.click());
  expect(host.calls.map((c) => c.cmd)).toContain("clip_index_build");
  expect(host.calls.map((c) => c.cmd)).not.toContain("visual_model_install");
});
