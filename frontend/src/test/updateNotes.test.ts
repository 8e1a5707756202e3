import { compareVersions, installPercent, notesHtml, notesSince, NO_NOTES } from "../dialogs/updateNotes";

const FOUR = ["## 1.4.0", "- New wall", "## 1.3.20", "- Faster grid", "## 1.3.19", "- Old fix", "## 1.3", "- Older"].join("\n");

test.each([
  ["four sections, two newer", FOUR, "### 1.4.0\n\n- New wall\n\n### 1.3.20\n\n- Faster grid"],
  ["one newer section: no head", "## 1.3.20\n- Faster grid\n## 1.3.19\n- Old fix", "- Faster grid"],
  ["no heads: the whole text", "Just a note.\n\nAnother line.", "Just a note.\n\nAnother line."],
  ["empty notes", "", NO_NOTES],
  ["a longer number of the same version is not newer", "## 1.3.19.0\n- Same", NO_NOTES],
])("%s", (_name, notes, shown) => {
  expect(notesSince(notes, "1.3.19")).toBe(shown);
});

test("versions compare number by number, missing parts as 0", () => {
  expect(compareVersions("1.3.20", "1.3.19")).toBe(1);
  expect(compareVersions("1.10", "1.9.9")).toBe(1);
  expect(compareVersions("1.3", "1.3.0.0")).toBe(0);
  expect(compareVersions("1.3.2", "1.3.10")).toBe(-1);
});

test("notes from the network lose handlers and scripts", () => {
  const html = notesHtml('## 1.4.0\n<img src=x onerror="alert(1)"> <a href="javascript:alert(2)">x</a><script>alert(3)</script>', "1.3.19");
  expect(html).toContain("<img");
  expect(html).not.toMatch(/onerror|javascript:|<script/);
});

test.each([
  [30, 100, false, 30],
  [100, 100, false, 99],
  [100, 100, true, 100],
  [30, null, false, null],
  [30, 0, false, null],
])("%d of %s bytes (finished %s) → %s", (done, total, finished, pct) => {
  expect(installPercent(done, total, finished)).toBe(pct);
});
