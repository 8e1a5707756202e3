// The Help & Feedback form's work outside the view: the attachment list and its
// limits, the message with its diagnostics and error journal, and the sending of
// the attachments under the ticket the service answers.
import { call, type Args } from "../api";
import { recentErrors } from "../journal";
import { FEEDBACK_MAX_BYTES, FEEDBACK_MAX_FILES, sendFeedbackFile } from "../transfers";

export type FeedbackKind = "bug" | "idea";

export const TITLE_PLACEHOLDER: Record<FeedbackKind, string> = {
  bug: "One line: what breaks",
  idea: "One line: what you would like",
};

// One file to send: a path on disk, bytes the page holds, or a library item.
export type Attachment =
  | { kind: "path"; path: string; name: string; size: number }
  | { kind: "blob"; blob: Blob; name: string; size: number }
  | { kind: "item"; id: number; name: string };

export interface FeedbackSent {
  ticket: string;
  email_known: boolean;
  screenshot_sent: boolean;
}

type Caller = <T>(cmd: string, args: Args) => Promise<T>;

function sameFile(a: Attachment, b: Attachment): boolean {
  if (a.kind === "path" && b.kind === "path") return a.path === b.path;
  if (a.kind === "item" && b.kind === "item") return a.id === b.id;
  return a.kind === "blob" && b.kind === "blob" && a.blob === b.blob;
}

// The list after adding `more`: files over 20 MiB and those past the fifth are
// left out, each with a reason the form shows.
export function addAttachments(list: readonly Attachment[], more: readonly Attachment[]): { list: Attachment[]; refused: string[] } {
  const out = list.slice();
  const refused: string[] = [];
  for (const a of more) {
    if (out.some((b) => sameFile(a, b))) continue;
    if (a.kind !== "item" && a.size > FEEDBACK_MAX_BYTES) refused.push(`${a.name} is larger than 20 MB.`);
    else if (out.length >= FEEDBACK_MAX_FILES) refused.push(`${a.name}: ${FEEDBACK_MAX_FILES} files at most.`);
    else out.push(a);
  }
  return { list: out, refused };
}

// What the form says after sending.
export function resultText(sent: readonly string[], failed: readonly string[]): string {
  const total = sent.length + failed.length;
  if (total === 0) return "Sent. Thank you.";
  if (failed.length === 0) return `${total} ${total === 1 ? "file" : "files"} attached.`;
  return `${sent.length} of ${total} files attached. Not sent: ${failed.join(", ")}.`;
}

// The diagnostics argument: the record as shown, with this page's error journal.
export function withJournal(record: Record<string, unknown> | null): Record<string, unknown> | null {
  return record ? { ...record, recent_errors: recentErrors() } : null;
}

// Names of files the page got from a drop or a paste; a pasted picture often has none.
export function blobAttachment(file: File | Blob): Attachment {
  const name = file instanceof File && file.name ? file.name : "pasted.png";
  return { kind: "blob", blob: file, name, size: file.size };
}

// Sends every attachment under the ticket, one after the other. Answers the
// names sent and those that failed, with the first failure's text.
export async function sendAttachments(
  ticket: string,
  list: readonly Attachment[],
  run: Caller = call,
): Promise<{ sent: string[]; failed: string[]; error: string | null }> {
  const sent: string[] = [];
  const failed: string[] = [];
  let error: string | null = null;
  for (const a of list) {
    try {
      if (a.kind === "path") await run("feedback_upload_path", { ticket, path: a.path });
      else if (a.kind === "item") await run("feedback_upload_item", { ticket, assetId: a.id });
      else await sendFeedbackFile(ticket, a.blob, a.name, run);
      sent.push(a.name);
    } catch (e) {
      failed.push(a.name);
      error ??= String(e);
    }
  }
  return { sent, failed, error };
}

// Paths (from the file dialog or the clipboard) as attachments, with their names
// and sizes from the back end. A path it refuses gives its text.
export async function pathAttachments(paths: readonly string[], run: Caller = call): Promise<{ list: Attachment[]; refused: string[] }> {
  const list: Attachment[] = [];
  const refused: string[] = [];
  for (const path of paths) {
    try {
      const info = await run<{ name: string; size: number }>("feedback_path_info", { path });
      list.push({ kind: "path", path, name: info.name, size: info.size });
    } catch (e) {
      refused.push(String(e));
    }
  }
  return { list, refused };
}
