// A font item: its file loaded as a web font of its own, specimen lines at
// several sizes, a sample the user can type into, its facts, and installing it
// for the user (or removing every installed copy).
import { useCallback, useEffect, useState } from "react";
import { call, type AssetDto } from "../api";
import { assetUrl } from "../ipc";
import { duplicateWarning, factRows, SPECIMEN_SIZES, specimenText, webFamily, type FontInfo } from "./font";

type Load = "loading" | "ready" | "failed";

export default function FontViewer({ item }: { item: AssetDto }) {
  const family = webFamily(item.id);
  const path = item.path ?? "";
  const [load, setLoad] = useState<Load>("loading");
  const [info, setInfo] = useState<FontInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [warning, setWarning] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [sample, setSample] = useState<string | null>(null);
  const [sampleSize, setSampleSize] = useState(40);

  useEffect(() => {
    let live = true;
    setLoad("loading");
    const face = new FontFace(family, `url("${assetUrl(path)}")`);
    face
      .load()
      .then(() => {
        if (!live) return;
        document.fonts.add(face);
        setLoad("ready");
      })
      .catch(() => live && setLoad("failed"));
    return () => {
      live = false;
      document.fonts.delete(face);
    };
  }, [family, path]);

  const refresh = useCallback(() => {
    call<FontInfo>("font_info", { assetId: item.id }).then(
      (f) => {
        setInfo(f);
        setError(null);
      },
      (e) => setError(String(e)),
    );
  }, [item.id]);

  useEffect(() => {
    setInfo(null);
    setWarning(null);
    setSample(null);
    refresh();
  }, [refresh]);

  const install = async () => {
    setBusy(true);
    try {
      const note = await call<string | null>("font_install", { assetId: item.id });
      setWarning(note ? duplicateWarning(note) : null);
      setError(null);
    } catch (e) {
      setError(String(e));
    } finally {
      setBusy(false);
      refresh();
    }
  };

  const remove = async () => {
    setBusy(true);
    try {
      await call<number>("font_uninstall", { assetId: item.id });
      setWarning(null);
      setError(null);
    } catch (e) {
      setError(String(e));
    } finally {
      setBusy(false);
      refresh();
    }
  };

  const text = specimenText(info?.scripts ?? "");
  const face = { fontFamily: `"${family}", sans-serif` };

  return (
    <div className="font-viewer" data-qa="font-viewer" data-font-state={load}>
      <div className="font-specimens">
        <h1 className="font-title" style={face}>
          {info?.family ?? item.title ?? item.name}
        </h1>
        {load === "failed" ? <p className="viewer-message">This font could not be loaded.</p> : null}
        <textarea
          className="font-sample"
          data-qa="font-sample"
          style={{ ...face, fontSize: sampleSize }}
          value={sample ?? text}
          spellCheck={false}
          rows={2}
          onChange={(e) => setSample(e.target.value)}
          aria-label="Sample text"
        />
        <label className="font-size-control">
          <span>{sampleSize} px</span>
          <input type="range" min={8} max={160} value={sampleSize} onChange={(e) => setSampleSize(Number(e.target.value))} />
        </label>
        {SPECIMEN_SIZES.map((size) => (
          <div className="font-line" key={size}>
            <span className="font-line-size">{size}</span>
            <span className="font-line-text" style={{ ...face, fontSize: size }}>
              {sample || text}
            </span>
          </div>
        ))}
      </div>
      <aside className="font-facts" data-qa="font-facts">
        <div className="font-actions">
          {info?.installed ? (
            <>
              <span className="font-in-use" data-qa="font-in-use">
                In use
              </span>
              <button className="font-button" data-qa="font-remove" disabled={busy} onClick={() => void remove()}>
                Remove
              </button>
            </>
          ) : (
            <button className="font-button primary" data-qa="font-install" disabled={busy || !info} onClick={() => void install()}>
              Install
            </button>
          )}
        </div>
        {warning ? (
          <p className="font-warning" data-qa="font-warning" role="status">
            {warning}
          </p>
        ) : null}
        {error ? (
          <p className="font-error" data-qa="font-error">
            {error}
          </p>
        ) : null}
        {info ? (
          <dl>
            {factRows(info).map(([k, v]) => (
              <div className="font-fact" key={k}>
                <dt>{k}</dt>
                <dd>{v}</dd>
              </div>
            ))}
          </dl>
        ) : null}
      </aside>
    </div>
  );
}
