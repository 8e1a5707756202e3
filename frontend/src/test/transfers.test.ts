import { dropSummary, dropTarget, firstWebAddress, progressText, readBase64, sendDroppedFiles, transferToken, SLICE_BYTES } from "../transfers";

// jsdom's FileReader is slow on megabytes: big transfers here send each slice's size
// instead of its Base64 text (the encoding has its own test below).
const sizeOnly = async (part: Blob) => `size:${part.size}`;
import type { Args } from "../api";

function recorder(fail: Record<string, string> = {}) {
  const calls: { cmd: string; args: Args }[] = [];
  let n = 0;
  const run = async <T,>(cmd: string, args: Args): Promise<T> => {
    calls.push({ cmd, args });
    const key = `${cmd}:${args.name ?? ""}`;
    if (fail[key]) throw fail[key];
    if (cmd === "drop_commit") return { id: ++n, created: true } as T;
    return null as T;
  };
  return { calls, run };
}

test("a 13 MiB file goes as three slices of 6, 6 and 1 MiB and never shows 100 %", async () => {
  const size = 13 * 1024 * 1024;
  const file = new File([new Uint8Array(size)], "big.mov");
  const { calls, run } = recorder();
  const statuses: string[] = [];
  const out = await sendDroppedFiles([file], 7, (s) => statuses.push(s), run, sizeOnly);
  expect(calls.map((c) => c.cmd)).toEqual(["drop_begin", "drop_append", "drop_append", "drop_append", "drop_commit"]);
  const bytes = calls.filter((c) => c.cmd === "drop_append").map((c) => Number(String(c.args.data).slice(5)));
  expect(bytes).toEqual([SLICE_BYTES, SLICE_BYTES, 1024 * 1024]);
  const token = calls[0].args.token;
  expect(calls.every((c) => c.args.token === token)).toBe(true);
  expect(calls[4].args).toEqual({ token, name: "big.mov", folderId: 7 });
  expect(statuses).toEqual(["Importing big.mov · 46%", "Importing big.mov · 92%", "Importing big.mov · 99%"]);
  expect(out).toMatchObject({ added: 1, lastError: null });
});

test("slices travel as Base64 of their bytes", async () => {
  expect(await readBase64(new Blob([new Uint8Array([0, 255, 16, 32])]))).toBe("AP8QIA==");
});

test("a failing file is remembered and the next one goes on", async () => {
  const { calls, run } = recorder({ "drop_begin:a.png": "disk full" });
  const out = await sendDroppedFiles([new File(["x"], "a.png"), new File(["y"], "b.png")], null, () => {}, run);
  expect(calls.map((c) => `${c.cmd}`)).toEqual(["drop_begin", "drop_begin", "drop_append", "drop_commit"]);
  expect(out).toMatchObject({ added: 1, lastError: "disk full" });
});

test("tokens are short, unique and safe for a file name", () => {
  const a = transferToken(0, 1_700_000_000_000);
  const b = transferToken(0, 1_700_000_000_000);
  expect(a).toMatch(/^[0-9a-z]+$/);
  expect(a.length).toBeLessThan(80);
  expect(a).not.toBe(b);
});

test("progress of several files shows their position", () => {
  expect(progressText("x.mov", 1, 3, 100, 100)).toBe("Importing 2/3 · 99%");
});

test.each([
  [{ added: 2, ingested: [{ id: 1, created: true }, { id: 2, created: true }], lastError: null }, true, "Moodboard", "Added 2 items to Moodboard"],
  [{ added: 1, ingested: [{ id: 1, created: true }], lastError: null }, true, null, "Added 1 item to this collection"],
  [{ added: 1, ingested: [{ id: 1, created: true }], lastError: null }, false, null, "Added 1 item"],
  [{ added: 0, ingested: [{ id: 1, created: false }], lastError: null }, true, "Moodboard", "Already in your library, added to Moodboard"],
  [{ added: 0, ingested: [], lastError: "x" }, false, null, null],
])("summary %#", (o, targeted, name, want) => {
  expect(dropSummary(o, targeted, name)).toBe(want);
});

test("the collection row under the pointer wins over the open collection", () => {
  document.body.innerHTML = `<div data-folder-id="5" data-folder-name="Boats"><span id="in">row</span></div><p id="out"></p>`;
  expect(dropTarget(document.getElementById("in"), 9)).toEqual({ folderId: 5, name: "Boats" });
  expect(dropTarget(document.getElementById("out"), 9)).toEqual({ folderId: 9, name: null });
  expect(dropTarget(null, null)).toEqual({ folderId: null, name: null });
});

test("two files dropped on a collection row both go to that collection", async () => {
  const { calls, run } = recorder();
  document.body.innerHTML = `<div data-folder-id="5"><span id="in">row</span></div>`;
  const target = dropTarget(document.getElementById("in"), 9);
  await sendDroppedFiles([new File(["a"], "a.png"), new File(["b"], "b.png")], target.folderId, () => {}, run);
  expect(calls.filter((c) => c.cmd === "drop_commit").map((c) => c.args.folderId)).toEqual([5, 5]);
});

test("the first web address of an address list", () => {
  expect(firstWebAddress("# comment\r\nfile:///x\r\nhttps://a.example/p\nhttp://b")).toBe("https://a.example/p");
  expect(firstWebAddress("ftp://x")).toBeNull();
});
