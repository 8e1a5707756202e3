// Capture: whether the capture helper reaches the screen, the capture-area
// shortcut (recorded from a key press), what happens after a capture, the
// clipboard offer and whether Corvane stays visible while capturing.
import { useEffect, useRef, useState } from "react";
import { call } from "../api";
import { record } from "../journal";
import { readCapture, writeCapture, type CapturePrefs } from "../prefs";
import { Row, Switch } from "./controls";
import { openScreenSettings, usePermission } from "../dialogs/CapturePermission";
import { DEFAULT_CAPTURE_SHORTCUT, recordAccel, shortcutText } from "./shortcuts";

interface FolderRow {
  id: number;
  name: string;
  depth: number;
}

function Permission() {
  const allowed = usePermission();
  return (
    <Row
      label="Screen access"
      qa="capture-permission-row"
      hint={
        <span data-qa="capture-permission">{allowed === null ? "Checking…" : allowed ? "Allowed" : "Not allowed"}</span>
      }
    >
      {allowed === false ? (
        <button data-qa="capture-permission-open" onClick={() => void openScreenSettings()}>
          How to allow
        </button>
      ) : null}
    </Row>
  );
}

function ShortcutField() {
  const [accel, setAccel] = useState<string | null>(null);
  const [recording, setRecording] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const field = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    call<string>("get_capture_shortcut").then(
      (a) => setAccel(a || DEFAULT_CAPTURE_SHORTCUT),
      (e) => record("quiet", `get_capture_shortcut: ${e}`),
    );
  }, []);
  const send = async (wanted: string) => {
    setError(null);
    try {
      setAccel(await call<string>("set_capture_shortcut", { accel: wanted }));
    } catch (e) {
      setError(String(e));
    }
  };
  useEffect(() => {
    if (!recording) return;
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (e.key === "Escape") {
        setRecording(false);
        return;
      }
      const next = recordAccel(e);
      if (!next) return;
      setRecording(false);
      void send(next);
    };
    // Capture phase: the sheet's own Escape must not close Settings while recording.
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [recording]);
  const shown = accel ?? DEFAULT_CAPTURE_SHORTCUT;
  return (
    <Row
      label="Capture area shortcut"
      hint={error ? <span className="set-error" data-qa="capture-shortcut-error">{error}</span> : "Click the field, then press the new keys. Esc cancels."}
    >
      <div className="set-inline">
        <button
          ref={field}
          className={"shortcut-field" + (recording ? " recording" : "")}
          data-qa="capture-shortcut"
          aria-pressed={recording}
          onClick={() => setRecording((r) => !r)}
        >
          {recording ? "Press keys…" : shortcutText(shown)}
        </button>
        {shown !== DEFAULT_CAPTURE_SHORTCUT ? (
          <button data-qa="capture-shortcut-reset" onClick={() => void send("")}>
            Reset
          </button>
        ) : null}
      </div>
    </Row>
  );
}

function AfterCapture() {
  const [prefs, setPrefs] = useState<CapturePrefs>(readCapture);
  const [folders, setFolders] = useState<FolderRow[]>([]);
  useEffect(() => {
    call<FolderRow[]>("list_folders").then(
      (f) => setFolders(Array.isArray(f) ? f : []),
      (e) => record("quiet", `list_folders: ${e}`),
    );
  }, []);
  const change = (next: Partial<CapturePrefs>) => {
    const merged = { ...prefs, ...next };
    setPrefs(merged);
    writeCapture(merged);
  };
  return (
    <>
      <Row label="Copy to clipboard" hint="Each new capture is also copied.">
        <Switch on={prefs.copy} onChange={(copy) => change({ copy })} qa="capture-copy" label="Copy to clipboard" />
      </Row>
      <Row label="Add to collection" hint="Where new captures are filed.">
        <select data-qa="capture-target" value={prefs.target} onChange={(e) => change({ target: e.target.value })}>
          <option value="none">None</option>
          <option value="open">The open collection</option>
          <option disabled>──────────</option>
          {folders.map((f) => (
            <option key={f.id} value={String(f.id)}>
              {"\u00a0\u00a0".repeat(Math.max(0, f.depth)) + f.name}
            </option>
          ))}
        </select>
      </Row>
      <Row label="Quick actions after a capture" hint="Show the capture bar instead of a notice.">
        <Switch on={prefs.quick} onChange={(quick) => change({ quick })} qa="capture-quick" label="Quick actions after a capture" />
      </Row>
    </>
  );
}

function ServerSwitch({ label, hint, get, set, arg, qa }: { label: string; hint: string; get: string; set: string; arg: string; qa: string }) {
  const [on, setOn] = useState<boolean | null>(null);
  useEffect(() => {
    call<boolean>(get).then(
      (v) => setOn(v === true),
      (e) => {
        record("quiet", `${get}: ${e}`);
        setOn(false);
      },
    );
  }, [get]);
  const change = (next: boolean) => {
    const before = on === true;
    setOn(next);
    call(set, { [arg]: next }).catch(() => setOn(before));
  };
  return (
    <Row label={label} hint={hint}>
      <Switch on={on === true} disabled={on === null} onChange={change} qa={qa} label={label} />
    </Row>
  );
}

export function CaptureTab() {
  return (
    <div className="set-page" data-qa="tab-capture">
      <Permission />
      <ShortcutField />
      <AfterCapture />
      <ServerSwitch
        label="Offer to save images you copy"
        hint="A picture copied in another app appears in the capture bar."
        get="get_clip_watch"
        set="set_clip_watch"
        arg="on"
        qa="clip-watch"
      />
      <ServerSwitch
        label="Keep Corvane visible when capturing"
        hint="Otherwise the window steps aside while you choose."
        get="get_capture_keep_visible"
        set="set_capture_keep_visible"
        arg="keep"
        qa="capture-keep-visible"
      />
    </div>
  );
}
