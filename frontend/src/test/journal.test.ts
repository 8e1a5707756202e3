import { clearJournal, installJournal, record, recentErrors } from "../journal";

beforeEach(() => clearJournal());

test("keeps the last 50 lines, each cut to 600 characters", () => {
  for (let i = 0; i < 60; i++) record("quiet", `n${i} ` + "x".repeat(700));
  const lines = recentErrors();
  expect(lines).toHaveLength(50);
  expect(lines[0]).toContain(" quiet n10 ");
  expect(lines.every((l) => l.length === 600)).toBe(true);
});

test("uncaught errors, rejections and console errors land with their kinds", () => {
  installJournal(window);
  window.dispatchEvent(new ErrorEvent("error", { message: "Boom", filename: "app.js", lineno: 3, colno: 9 }));
  const rejection = new Event("unhandledrejection") as PromiseRejectionEvent;
  Object.defineProperty(rejection, "reason", { value: new TypeError("bad") });
  window.dispatchEvent(rejection);
  console.error("printed", 42);
  const lines = recentErrors();
  expect(lines[0]).toMatch(/^\S+ error Boom at app\.js:3:9$/);
  expect(lines[1]).toMatch(/^\S+ rejection TypeError: bad$/);
  expect(lines[2]).toMatch(/^\S+ console printed 42$/);
});
