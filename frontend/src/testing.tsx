// Minimal render helper over react-dom for unit tests.
import { act } from "react";
import { createRoot } from "react-dom/client";

export function render(ui: React.ReactElement) {
  const host = document.createElement("div");
  document.body.appendChild(host);
  act(() => createRoot(host).render(ui));
  return host;
}

export const screen = {
  getByText(text: string): HTMLElement {
    const all = Array.from(document.body.querySelectorAll<HTMLElement>("*"));
    const hit = all.find((el) => el.children.length === 0 && el.textContent === text);
    if (!hit) throw new Error(`text not found: ${text}`);
    return hit;
  },
};
