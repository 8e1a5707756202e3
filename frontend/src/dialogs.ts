// Message and file dialogs through the shell (native dialogs). A dialog that
// cannot be shown is recorded in the journal rather than lost silently.
import { builtin } from "./ipc";
import { record } from "./journal";

export type DialogKind = "info" | "warning" | "error";

export async function message(title: string, text: string, kind: DialogKind = "info"): Promise<void> {
  try {
    await builtin("dialog.message", { title, message: text, kind });
  } catch (e) {
    record("quiet", `dialog.message (${title}: ${text}): ${e}`);
  }
}

export const showError = (title: string, text: string) => message(title, text, "error");
export const showWarning = (title: string, text: string) => message(title, text, "warning");

// Questions before an action are asked in the page (dialogs/Confirm.tsx), so that
// they follow the theme and the keys of the page in every window.

export async function openDialog(opts: { title?: string; directory?: boolean; multiple?: boolean; defaultPath?: string }): Promise<string[] | null> {
  try {
    const r = await builtin<string | string[] | null>("dialog.open", opts);
    if (r == null) return null;
    return Array.isArray(r) ? r : [r];
  } catch (e) {
    record("quiet", `dialog.open: ${e}`);
    return null;
  }
}

export async function saveDialog(opts: { title?: string; defaultPath?: string }): Promise<string | null> {
  try {
    return (await builtin<string | null>("dialog.save", opts)) ?? null;
  } catch (e) {
    record("quiet", `dialog.save: ${e}`);
    return null;
  }
}
