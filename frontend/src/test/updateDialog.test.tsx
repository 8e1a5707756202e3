import { act } from "react";
import { render } from "../testing";
import { UpdateDialog } from "../dialogs/UpdateDialog";
import { installFakeHost } from "./host";

beforeEach(() => {
  document.body.innerHTML = "";
});

test("the bar follows updater-progress, stays under 100 until the install answers, then relaunches", async () => {
  let finish: (v: unknown) => void = () => {};
  const host = installFakeHost({
    "builtin:updater.download_and_install": () => new Promise((r) => (finish = r)),
    relaunch_app: null,
  });
  const page = render(<UpdateDialog info={{ version: "1.4.0", currentVersion: "1.3.19", notes: "" }} />);
  expect(page.querySelector('[data-qa="update-notes"]')!.textContent!.trim()).toBe("Bug fixes and improvements.");
  await act(async () => page.querySelector<HTMLButtonElement>('[data-qa="update-install"]')!.click());
  const bar = () => page.querySelector<HTMLElement>('[data-qa="update-progress"]')!;

  expect(bar().dataset.pct).toBe("");
  act(() => host.fire("updater-progress", { downloaded: 30, total: 100 }));
  expect([bar().dataset.pct, bar().textContent]).toEqual(["30", "30 %"]);
  act(() => host.fire("updater-progress", { downloaded: 100, total: 100 }));
  expect(bar().dataset.pct).toBe("99");
  act(() => host.fire("updater-progress", { downloaded: 120, total: null }));
  expect(bar().querySelector(".bar")!.classList.contains("indeterminate")).toBe(true);
  expect(host.calls.map((c) => c.cmd)).toEqual([]);

  await act(async () => finish(null));
  expect(host.calls.map((c) => c.cmd)).toEqual(["relaunch_app"]);
  expect(bar().dataset.pct).toBe("100");
});
