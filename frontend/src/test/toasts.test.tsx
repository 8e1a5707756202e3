import { act } from "react";
import { createRoot } from "react-dom/client";
import { render } from "../testing";
import { clearToasts, currentToasts, ToastLayer, toast } from "../main/toasts";
import { libraryCard, READY_CARD_MS, StatusCards } from "../main/statusCards";

beforeEach(() => {
  document.body.innerHTML = "";
  act(() => clearToasts());
});
afterEach(() => vi.useRealTimers());

test("a toast shows until its time is up; its button runs once and closes it", () => {
  vi.useFakeTimers();
  const host = render(<ToastLayer />);
  let runs = 0;
  act(() => void toast("3 moved to trash", { label: "Undo", run: () => runs++ }, 6000));
  act(() => void toast("Image copied"));
  expect(Array.from(host.querySelectorAll('[data-qa="toast"] span')).map((s) => s.textContent)).toEqual(["3 moved to trash", "Image copied"]);
  act(() => void vi.advanceTimersByTime(3000));
  expect(currentToasts().map((t) => t.text)).toEqual(["3 moved to trash"]);
  act(() => host.querySelector<HTMLButtonElement>('[data-qa="toast"] button')!.click());
  expect(runs).toBe(1);
  expect(host.querySelectorAll('[data-qa="toast"]').length).toBe(0);
});

test.each([
  [null, null, null],
  [{ done: 3, total: 10 }, null, { title: "Preparing your library…", line: "files 3/10", fraction: 0.3, complete: false }],
  [{ done: 10, total: 10 }, { done: 5, total: 10 }, { title: "Preparing your library…", line: "files 10/10 · search index 5/10", fraction: 0.75, complete: false }],
  [{ done: 10, total: 10 }, { done: 10, total: 10 }, { title: "Your library is ready", line: "files 10/10 · search index 10/10", fraction: 1, complete: true }],
])("library card for files %o and index %o", (files, index, want) => {
  expect(libraryCard(files, index)).toEqual(want);
});

test("the ready card goes 2.5 s after both are complete; the Curator card wins", () => {
  vi.useFakeTimers();
  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  act(() => root.render(<StatusCards files={{ done: 2, total: 2 }} index={{ done: 2, total: 2 }} curator={null} />));
  expect(host.textContent).toContain("Your library is ready");
  act(() => void vi.advanceTimersByTime(READY_CARD_MS - 10));
  expect(host.textContent).toContain("Your library is ready");
  act(() => void vi.advanceTimersByTime(20));
  expect(host.textContent).toBe("");
  act(() => root.render(<StatusCards files={{ done: 2, total: 2 }} index={null} curator="Curator is cataloging… 1/4" />));
  expect(host.querySelector('[data-card="curator"]')?.textContent).toBe("Curator is cataloging… 1/4");
});
