// The page error journal: the last errors of this page, kept in memory so that a
// feedback message can carry them (`recent_errors`). One line per error:
// "<ISO time> <kind> <text>", cut to 600 characters.

export type JournalKind = "csp" | "quiet" | "error" | "rejection" | "console";

export const JOURNAL_LINES = 50;
export const JOURNAL_LINE_CHARS = 600;

let lines: string[] = [];

export function record(kind: JournalKind, text: string): void {
  const line = `${new Date().toISOString()} ${kind} ${text}`;
  lines.push(line.length > JOURNAL_LINE_CHARS ? line.slice(0, JOURNAL_LINE_CHARS) : line);
  if (lines.length > JOURNAL_LINES) lines = lines.slice(lines.length - JOURNAL_LINES);
}

export function recentErrors(): string[] {
  return lines.slice();
}

export function clearJournal(): void {
  lines = [];
}

function describe(value: unknown): string {
  if (value instanceof Error) return `${value.name}: ${value.message}`;
  if (typeof value === "string") return value;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

let installed = false;

// Hooks the page's uncaught errors, failed promises nobody handled, console errors
// (still printed) and content-security-policy reports into the journal.
export function installJournal(target: Window = window): void {
  if (installed) return;
  installed = true;
  target.addEventListener("error", (e: ErrorEvent) => {
    const where = e.filename ? ` at ${e.filename}:${e.lineno}:${e.colno}` : "";
    record("error", `${e.message || describe(e.error)}${where}`);
  });
  target.addEventListener("unhandledrejection", (e: PromiseRejectionEvent) => {
    record("rejection", describe(e.reason));
  });
  target.document.addEventListener("securitypolicyviolation", (e: SecurityPolicyViolationEvent) => {
    record("csp", `${e.violatedDirective} blocked ${e.blockedURI || "inline"} ${e.sourceFile || "-"}:${e.lineNumber}:${e.columnNumber}`);
  });
  const original = console.error.bind(console);
  console.error = (...args: unknown[]) => {
    record("console", args.map(describe).join(" "));
    original(...args);
  };
}
