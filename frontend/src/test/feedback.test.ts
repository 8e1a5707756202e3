import { clearJournal, record } from "../journal";
import { addAttachments, blobAttachment, resultText, sendAttachments, withJournal, type Attachment } from "../settings/feedback";

const path = (name: string, size = 10): Attachment => ({ kind: "path", path: `/tmp/${name}`, name, size });

test("at most five attachments, none over 20 MiB, no file twice", () => {
  const big = path("big.mov", 20 * 1024 * 1024 + 1);
  const exact = path("exact.bin", 20 * 1024 * 1024);
  const first = addAttachments([], [path("a.png"), path("a.png"), exact, big]);
  expect(first.list.map((a) => a.name)).toEqual(["a.png", "exact.bin"]);
  expect(first.refused).toEqual(["big.mov is larger than 20 MB."]);
  const more = addAttachments(first.list, ["b", "c", "d", "e"].map((n) => path(n)));
  expect(more.list).toHaveLength(5);
  expect(more.refused).toEqual(["e: 5 files at most."]);
});

test.each([
  [[], [], "Sent. Thank you."],
  [["a.png"], [], "1 file attached."],
  [["a.png", "b.png"], [], "2 files attached."],
  [["a.png"], ["pasted.png"], "1 of 2 files attached. Not sent: pasted.png."],
  [[], ["x", "y"], "0 of 2 files attached. Not sent: x, y."],
])("result text %#", (sent, failed, text) => {
  expect(resultText(sent, failed)).toBe(text);
});

test("diagnostics carry the page's error journal; none without a record", () => {
  clearJournal();
  record("quiet", "list_tags: boom");
  const d = withJournal({ items: 3 });
  expect(d?.items).toBe(3);
  expect(d?.recent_errors).toEqual([expect.stringMatching(/ quiet list_tags: boom$/)]);
  expect(withJournal(null)).toBeNull();
});

test("each source goes through its own command under the ticket; a refusal names the file", async () => {
  const calls: [string, Record<string, unknown>][] = [];
  const run = async <T,>(cmd: string, args: Record<string, unknown>): Promise<T> => {
    calls.push([cmd, args]);
    if (cmd === "feedback_upload_file") throw "Five files per message at most.";
    return null as T;
  };
  const pasted = blobAttachment(new Blob([new Uint8Array([1, 2, 3])], { type: "image/png" }));
  expect(pasted.name).toBe("pasted.png");
  const out = await sendAttachments("T-1", [path("a.png"), { kind: "item", id: 7, name: "Poster" }, pasted], run);
  expect(out).toEqual({ sent: ["a.png", "Poster"], failed: ["pasted.png"], error: "Five files per message at most." });
  expect(calls.map(([c]) => c)).toEqual([
    "feedback_upload_path",
    "feedback_upload_item",
    "feedback_file_begin",
    "feedback_file_append",
    "feedback_upload_file",
  ]);
  expect(calls[0][1]).toEqual({ ticket: "T-1", path: "/tmp/a.png" });
  expect(calls[1][1]).toEqual({ ticket: "T-1", assetId: 7 });
  expect(calls[3][1].data).toBe("AQID");
  expect(calls[4][1]).toMatchObject({ ticket: "T-1", name: "pasted.png" });
});
