// Help & Feedback: a message to the maker with a kind, a title and a text, an
// optional picture of the window behind the panel, the diagnostics record (on by
// default for bugs) and up to five attachments from files, drops, pastes, the
// clipboard or the library's selection.
import { useEffect, useState, type ClipboardEvent, type DragEvent } from "react";
import { call } from "../api";
import { openDialog } from "../dialogs";
import { record } from "../journal";
import { useMain } from "../main/state";
import { Choice, Row, Switch } from "./controls";
import {
  addAttachments,
  blobAttachment,
  pathAttachments,
  resultText,
  sendAttachments,
  TITLE_PLACEHOLDER,
  withJournal,
  type Attachment,
  type FeedbackKind,
  type FeedbackSent,
} from "./feedback";

// The desktop needs a moment to draw the window without the panel before the
// picture is taken.
const HIDE_SETTLE_MS = 250;

const KINDS = [
  ["bug", "Bug"],
  ["idea", "Idea"],
] as const;

function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function FeedbackTab() {
  const [kind, setKind] = useState<FeedbackKind>("bug");
  const [title, setTitle] = useState("");
  const [message, setMessage] = useState("");
  const [screenshot, setScreenshot] = useState(false);
  const [withDiagnostics, setWithDiagnostics] = useState(true);
  const [diagnostics, setDiagnostics] = useState<Record<string, unknown> | null>(null);
  const [files, setFiles] = useState<Attachment[]>([]);
  const [notes, setNotes] = useState<string[]>([]);
  const [sending, setSending] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const selection = useMain((s) => s.selection);
  const items = useMain((s) => s.result.items);

  useEffect(() => {
    if (!withDiagnostics || diagnostics) return;
    call<Record<string, unknown>>("collect_diagnostics").then(setDiagnostics, (e) => record("quiet", `collect_diagnostics: ${e}`));
  }, [withDiagnostics, diagnostics]);

  const chooseKind = (k: FeedbackKind) => {
    setKind(k);
    setWithDiagnostics(k === "bug");
  };

  const add = (more: Attachment[], refusedBefore: string[] = []) => {
    setFiles((list) => {
      const next = addAttachments(list, more);
      setNotes([...refusedBefore, ...next.refused]);
      return next.list;
    });
  };
  const addPaths = async (paths: string[]) => {
    const got = await pathAttachments(paths);
    add(got.list, got.refused);
  };
  const chooseFiles = async () => {
    const paths = await openDialog({ title: "Attach files", multiple: true });
    if (paths) await addPaths(paths);
  };
  const pasteClipboard = async () => {
    try {
      const found = await call<{ files: string[]; image: string | null }>("feedback_read_pasteboard");
      const paths = [...found.files, ...(found.image ? [found.image] : [])];
      if (paths.length === 0) setNotes(["The clipboard holds no file or picture."]);
      else await addPaths(paths);
    } catch (e) {
      setNotes([String(e)]);
    }
  };
  const addSelected = () => {
    add(
      [...selection].map((id) => {
        const it = items.find((a) => a.id === id);
        return { kind: "item" as const, id, name: it?.title || it?.name || `Item ${id}` };
      }),
    );
  };
  const onDrop = (e: DragEvent) => {
    if (!e.dataTransfer?.files?.length) return;
    e.preventDefault();
    add([...e.dataTransfer.files].map(blobAttachment));
  };
  const onPaste = (e: ClipboardEvent) => {
    const pasted = [...(e.clipboardData?.files ?? [])];
    if (pasted.length === 0) return;
    e.preventDefault();
    add(pasted.map(blobAttachment));
  };

  const send = async () => {
    setSending(true);
    setError(null);
    setResult(null);
    const veil = document.querySelector<HTMLElement>('[data-qa="settings-veil"]');
    try {
      if (screenshot && veil) {
        veil.style.visibility = "hidden";
        await new Promise((r) => setTimeout(r, HIDE_SETTLE_MS));
      }
      const answer = call<FeedbackSent>("send_feedback", {
        kind,
        title,
        message,
        includeScreenshot: screenshot,
        diagnostics: withDiagnostics ? withJournal(diagnostics) : null,
      });
      // The picture is taken before the message goes out; the panel may come back
      // once the answer is in.
      let sent: FeedbackSent;
      try {
        sent = await answer;
      } finally {
        if (veil) veil.style.visibility = "";
      }
      const out = await sendAttachments(sent.ticket, files);
      setResult(resultText(out.sent, out.failed));
      if (out.error) record("quiet", `feedback attachment: ${out.error}`);
      setTitle("");
      setMessage("");
      setFiles([]);
      setNotes([]);
    } catch (e) {
      setError(String(e));
    } finally {
      setSending(false);
    }
  };

  return (
    <div className="set-page feedback" data-qa="tab-feedback" onDrop={onDrop} onDragOver={(e) => e.preventDefault()} onPaste={onPaste}>
      <p className="set-lead">Tell us what breaks or what you would like.</p>
      <Row label="Kind">
        <Choice value={kind} options={KINDS} onChange={chooseKind} qa="feedback-kind" />
      </Row>
      <div className="fb-fields">
        <input data-qa="feedback-title" placeholder={TITLE_PLACEHOLDER[kind]} value={title} maxLength={400} onChange={(e) => setTitle(e.target.value)} />
        <textarea data-qa="feedback-message" rows={6} placeholder="The details: what you did, what happened, what you expected." value={message} onChange={(e) => setMessage(e.target.value)} />
      </div>
      <Row label="Attach a screenshot of Corvane as it is behind this panel">
        <Switch on={screenshot} onChange={setScreenshot} qa="feedback-screenshot" label="Attach a screenshot" />
      </Row>
      <Row label="Include diagnostics" hint="Versions, item count, the last log lines and this page's recent errors. Keys, tokens and passwords are left out.">
        <Switch on={withDiagnostics} onChange={setWithDiagnostics} qa="feedback-diagnostics" label="Include diagnostics" />
      </Row>
      {withDiagnostics && diagnostics ? (
        <details className="fb-diagnostics" data-qa="feedback-diagnostics-record">
          <summary>What is sent</summary>
          <pre>{JSON.stringify(withJournal(diagnostics), null, 2)}</pre>
        </details>
      ) : null}
      <Row label="Attachments" hint={`Up to 5 files, each at most 20 MB. Drop or paste them here.`}>
        <div className="set-stack">
          <button data-qa="feedback-choose" onClick={() => void chooseFiles()}>
            Choose files…
          </button>
          <button data-qa="feedback-paste" onClick={() => void pasteClipboard()}>
            Paste from clipboard
          </button>
          {selection.size > 0 ? (
            <button data-qa="feedback-selected" onClick={addSelected}>
              {`Add ${selection.size} selected ${selection.size === 1 ? "item" : "items"}`}
            </button>
          ) : null}
        </div>
      </Row>
      {files.length ? (
        <ul className="fb-files" data-qa="feedback-files">
          {files.map((f, i) => (
            <li key={i} data-qa="feedback-file">
              <span>{f.name}</span>
              {f.kind !== "item" ? <small>{sizeText(f.size)}</small> : <small>from the library</small>}
              <button title="Remove" onClick={() => setFiles((l) => l.filter((_, j) => j !== i))}>
                ×
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      {notes.map((n, i) => (
        <small key={i} className="set-error" data-qa="feedback-note">
          {n}
        </small>
      ))}
      <div className="fb-actions">
        {error ? (
          <span className="set-error" data-qa="feedback-error">
            {error}
          </span>
        ) : null}
        {result ? (
          <span className="set-result" data-qa="feedback-result">
            {result}
          </span>
        ) : null}
        <button className="primary" data-qa="feedback-send" disabled={sending} onClick={() => void send()}>
          {sending ? "Sending…" : "Send"}
        </button>
      </div>
    </div>
  );
}
