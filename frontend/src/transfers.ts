// Files handed to the back end in slices: dropped files (`drop_begin`, `drop_append`,
// `drop_commit`) and feedback attachments (`feedback_file_*`). A slice is 6 MiB of
// the file, sent as Base64 text, so that no single message carries a whole video.
import { call, type Args, type Ingested } from "./api";

export const SLICE_BYTES = 6 * 1024 * 1024;
export const FEEDBACK_MAX_FILES = 5;
export const FEEDBACK_MAX_BYTES = 20 * 1024 * 1024;

type Caller = <T>(cmd: string, args: Args) => Promise<T>;

function random36(n: number): string {
  let s = "";
  const bytes = new Uint8Array(n);
  crypto.getRandomValues(bytes);
  for (const b of bytes) s += (b % 36).toString(36);
  return s;
}

// A transfer token: the time in base 36, the file's position and six random base-36
// characters.
export function transferToken(position: number, now: number = Date.now()): string {
  return `${now.toString(36)}${position}${random36(6)}`;
}

// The Base64 text of a part of a file, through the browser's own encoder.
export function readBase64(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve(url.slice(url.indexOf(",") + 1));
    };
    reader.onerror = () => reject(reader.error?.message ?? "The file could not be read.");
    reader.readAsDataURL(blob);
  });
}

// Sends a file's slices in order, each after the one before was taken. `onSlice`
// hears the bytes sent so far.
export async function sendSlices(
  blob: Blob,
  send: (data: string) => Promise<unknown>,
  onSlice?: (sent: number) => void,
  read: (part: Blob) => Promise<string> = readBase64,
): Promise<void> {
  for (let at = 0; at < blob.size; at += SLICE_BYTES) {
    const end = Math.min(blob.size, at + SLICE_BYTES);
    await send(await read(blob.slice(at, end)));
    onSlice?.(end);
  }
}

export interface DropOutcome {
  added: number; // items that were new
  ingested: Ingested[];
  lastError: string | null;
}

// The status while a file goes over; files of one slice or less show nothing. The
// percentage stops at 99 until the back end has taken the whole file.
export function progressText(name: string, index: number, count: number, sent: number, size: number): string {
  const pct = Math.min(99, Math.floor((sent / size) * 100));
  return `Importing ${count > 1 ? `${index + 1}/${count}` : name} · ${pct}%`;
}

export async function sendDroppedFiles(
  files: File[],
  folderId: number | null,
  onStatus: (text: string) => void = () => {},
  run: Caller = call,
  read: (part: Blob) => Promise<string> = readBase64,
): Promise<DropOutcome> {
  const out: DropOutcome = { added: 0, ingested: [], lastError: null };
  for (let i = 0; i < files.length; i++) {
    const file = files[i];
    const token = transferToken(i);
    try {
      await run("drop_begin", { token, name: file.name });
      await sendSlices(
        file,
        (data) => run("drop_append", { token, data }),
        (sent) => {
          if (file.size > SLICE_BYTES) onStatus(progressText(file.name, i, files.length, sent, file.size));
        },
        read,
      );
      const r = await run<Ingested>("drop_commit", { token, name: file.name, folderId });
      out.ingested.push(r);
      if (r?.created) out.added += 1;
    } catch (e) {
      // One failing file does not stop the others; the last failure is shown.
      out.lastError = String(e);
    }
  }
  return out;
}

// The status line after a drop; null when nothing is to be said.
export function dropSummary(o: DropOutcome, targeted: boolean, collectionName: string | null): string | null {
  const where = targeted ? (collectionName ? ` to ${collectionName}` : " to this collection") : "";
  if (o.added > 0) return `Added ${o.added} item${o.added > 1 ? "s" : ""}${where}`;
  if (o.ingested.length > 0) return targeted ? `Already in your library, added${where}` : "Already in your library";
  return null;
}

// A feedback attachment: the same slices under its own commands.
export async function sendFeedbackFile(ticket: string, file: Blob, name: string, run: Caller = call): Promise<unknown> {
  if (file.size > FEEDBACK_MAX_BYTES) throw `${name || "This file"} is larger than 20 MB.`;
  const token = `${Date.now().toString(36)}${random36(8)}`;
  await run("feedback_file_begin", { token });
  await sendSlices(file, (data) => run("feedback_file_append", { token, data }));
  return run("feedback_upload_file", { ticket, token, name: name || "pasted.png" });
}

// The first http or https line of an address list (text/uri-list).
export function firstWebAddress(list: string): string | null {
  for (const raw of list.split(/\r?\n/)) {
    const line = raw.trim();
    if (line.startsWith("#") || line === "") continue;
    if (/^https?:\/\//i.test(line)) return line;
  }
  return null;
}

// The collection a drop lands in: the collection row under the pointer, else the
// collection open in the grid, else none.
export function dropTarget(el: Element | null, openFolder: number | null): { folderId: number | null; name: string | null } {
  const row = el?.closest?.("[data-folder-id]") as HTMLElement | null;
  if (row) {
    const id = Number(row.dataset.folderId);
    if (Number.isInteger(id)) return { folderId: id, name: row.dataset.folderName ?? null };
  }
  return { folderId: openFolder, name: null };
}
