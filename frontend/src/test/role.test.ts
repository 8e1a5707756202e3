import { selectRole } from "../role";

test.each([
  ["", { kind: "main" }],
  ["?tray=1", { kind: "tray" }],
  ["?bar=1", { kind: "bar" }],
  ["?bar=1&tray=1", { kind: "bar" }],
  ["?tray=1&bar=1", { kind: "bar" }],
  ["?tray=1&viewer=4", { kind: "tray" }],
  ["?viewer=42", { kind: "viewer", id: 42 }],
  ["?viewer=", { kind: "main" }],
  ["?other=1", { kind: "main" }],
])("query %j selects %j", (q, role) => {
  expect(selectRole(q)).toEqual(role);
});

test("a viewer query that is not a number still opens a viewer", () => {
  const r = selectRole("?viewer=abc");
  expect(r.kind).toBe("viewer");
  expect(Number.isNaN((r as { id: number }).id)).toBe(true);
});
