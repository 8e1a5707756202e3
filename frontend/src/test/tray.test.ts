import { ageText, shortcutLabel } from "../tray";
import { fixedClockMs } from "../qa";

const now = fixedClockMs();
const ago = (s: number) => now / 1000 - s;

test.each([
  [0, "just now"],
  [89, "just now"],
  [90, "1 min ago"],
  [3599, "59 min ago"],
  [3600, "1 h ago"],
  [86399, "23 h ago"],
  [86400, "1 day ago"],
  [2 * 86400, "2 days ago"],
  [30 * 86400 - 1, "29 days ago"],
])("%i s ago reads %s", (s, want) => {
  expect(ageText(ago(s), now)).toBe(want);
});

test("older than 30 days shows the date", () => {
  expect(ageText(new Date(2026, 6, 1, 9).getTime() / 1000, now)).toBe("1 Jul 2026");
});

test.each([
  ["CmdOrCtrl+Shift+M", "Ctrl+Shift+M"],
  ["CmdOrCtrl+Shift+Semicolon", "Ctrl+Shift+;"],
  ["Control+Alt+k", "Ctrl+Alt+K"],
  ["Super+Option+F5", "Super+Alt+F5"],
])("shortcut %s is written %s", (accel, label) => {
  expect(shortcutLabel(accel)).toBe(label);
});
