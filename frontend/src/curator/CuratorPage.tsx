// The Curator's page in Settings › Add-ons: the key, the endpoint, the model and
// automatic curation, a connection test with the values typed so far, and Save.
import { useEffect, useState } from "react";
import { call, quiet } from "../api";
import { ADDON_PAGES } from "../settings/AddonsTab";
import { Row, Switch } from "../settings/controls";
import { toast } from "../main/state";
import { DEFAULT_BASE, DEFAULT_MODEL, KEY_PAGE, type AiConfig } from "./curator";

type Outcome = { ok: boolean; text: string } | null;

export function CuratorPage() {
  const [key, setKey] = useState("");
  const [base, setBase] = useState("");
  const [model, setModel] = useState("");
  const [auto, setAuto] = useState(false);
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>(null);

  useEffect(() => {
    let live = true;
    void quiet<AiConfig>("get_ai_config").then((c) => {
      if (!live || !c) return;
      setKey(c.api_key);
      setBase(c.base_url === DEFAULT_BASE ? "" : c.base_url);
      setModel(c.model === DEFAULT_MODEL ? "" : c.model);
      setAuto(c.auto);
    });
    return () => {
      live = false;
    };
  }, []);

  const test = async () => {
    setBusy(true);
    setOutcome(null);
    try {
      setOutcome({ ok: true, text: await call<string>("ai_test_connection", { apiKey: key, baseUrl: base, model }) });
    } catch (e) {
      setOutcome({ ok: false, text: String(e) });
    } finally {
      setBusy(false);
    }
  };
  const save = async () => {
    try {
      await call("save_ai_config", { apiKey: key, baseUrl: base, model, auto });
      setOutcome(null);
      toast("AI key saved");
    } catch (e) {
      setOutcome({ ok: false, text: String(e) });
    }
  };

  return (
    <div className="curator-page" data-qa="curator-page">
      <p className="set-lead">
        Titles, tags and collections written for each item, with your own AI key.{" "}
        <a href="#" data-qa="curator-key-link" onClick={(e) => (e.preventDefault(), void quiet("open_external", { url: KEY_PAGE }))}>
          Get a key
        </a>
      </p>
      <Row label="API key">
        <input className="set-input" type="password" autoComplete="off" data-qa="curator-key" value={key} onChange={(e) => setKey(e.target.value)} />
      </Row>
      <Row label="Endpoint (base URL)">
        <input className="set-input" data-qa="curator-base" placeholder={DEFAULT_BASE} value={base} onChange={(e) => setBase(e.target.value)} />
      </Row>
      <Row label="Model">
        <input className="set-input" data-qa="curator-model" placeholder={DEFAULT_MODEL} value={model} onChange={(e) => setModel(e.target.value)} />
      </Row>
      <Row label="Curate automatically" hint="Each new item gets its title, tags and collection.">
        <Switch qa="curator-auto" on={auto} label="Curate automatically" onChange={setAuto} />
      </Row>
      <div className="set-inline curator-actions">
        <button data-qa="curator-test" disabled={busy || (key.trim() === "" && base.trim() === "")} onClick={() => void test()}>
          Test connection
        </button>
        <button className="primary" data-qa="curator-save" onClick={() => void save()}>
          Save
        </button>
      </div>
      {outcome ? (
        <p className={outcome.ok ? "set-result" : "set-error"} data-qa="curator-outcome" role={outcome.ok ? "status" : "alert"}>
          {outcome.text}
        </p>
      ) : null}
    </div>
  );
}

ADDON_PAGES.curator = CuratorPage;
