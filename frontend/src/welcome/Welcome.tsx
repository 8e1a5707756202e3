// The welcome flow: what the user keeps, where their pictures already are, or
// where their existing library lies. In first-run mode it is the whole window,
// and its actions create the library first (the application restarts and the
// next start carries the stored action out); otherwise they run at once.
import { useEffect, useMemo, useRef, useState } from "react";
import { call } from "../api";
import type { BootState } from "../boot";
import { openDialog, showError } from "../dialogs";
import { useEvent } from "../events";
import { getItem, isQaMode, readAddons, readTheme, removeItem, setItem, writeTheme, type ThemePref } from "../prefs";
import { applyTheme } from "../theme";
import { addText, createLibrary, finish, pairsOf, readProfile, readSources, runDemo, runImport, sizeText, writeProfile, type FoundSource, type WelcomeAction } from "./flow";
import { PROFILES, profileSamples } from "./samples";
import "./welcome.css";

type Step = "arrival" | "sources" | "existing" | "working";

export interface WelcomeProps {
  boot: BootState;
  firstRun: boolean;
  vault: string | null;
  // The action stored before the restart, carried out when the welcome opens.
  resume: WelcomeAction | null;
  onDone: () => void;
  openSettings: (tab: string) => void;
}

const missingCommand = (e: unknown) => /^Command \S+ not found$/.test(String(e));

function joinPath(parent: string, name: string): string {
  return parent.endsWith("/") ? parent + name : `${parent}/${name}`;
}

function ModelLine() {
  const [text, setText] = useState<string | null>(null);
  useEvent("model-progress", (p) => {
    const { received, total } = (p ?? {}) as { received?: number; total?: number };
    if (received != null && total) setText(`Preparing search on this Mac · 290 MB, once · ${Math.min(99, Math.floor((received / total) * 100))}%`);
  });
  useEffect(() => {
    // Tests never download the model.
    if (isQaMode() || !readAddons().visual) return;
    let live = true;
    void (async () => {
      try {
        const st = await call<{ installed: boolean }>("visual_model_status");
        if (st.installed) return;
        setItem("onboarding:model", "1");
        if (live) setText("Preparing search on this Mac · 290 MB, once · 0%");
        await call("visual_model_install");
        removeItem("onboarding:model");
        if (live) setText("Search is ready on this Mac");
      } catch {
        if (live) setText(null);
      }
    })();
    return () => {
      live = false;
    };
  }, []);
  return text ? (
    <div className="welcome-model" data-qa="welcome-model">
      {text}
    </div>
  ) : null;
}

function SourceCard({ card, on, toggle }: { card: FoundSource; on: boolean; toggle: () => void }) {
  return (
    <label className={on ? "welcome-source on" : "welcome-source"} data-qa="welcome-source" data-id={card.id}>
      <input type="checkbox" checked={on} onChange={toggle} />
      <div className="welcome-source-samples">
        {card.samples.map((s, i) => (
          <img key={i} src={s} alt="" />
        ))}
      </div>
      <div className="welcome-source-text">
        <strong>{card.label}</strong>
        {card.detail ? <span>{card.detail}</span> : null}
        <span className="welcome-source-meta">
          {card.files.toLocaleString("en-US")} {card.files === 1 ? "file" : "files"} · {sizeText(card.bytes)} · {card.path}
        </span>
      </div>
    </label>
  );
}

export function Welcome({ boot, firstRun, vault, resume, onDone, openSettings }: WelcomeProps) {
  const [step, setStep] = useState<Step>(resume === "import" || resume === "demo" ? "working" : resume === "have" ? "existing" : "arrival");
  const [working, setWorking] = useState<string>("");
  const [profile, setProfile] = useState<Set<string>>(() => new Set(readProfile()));
  const [aiTools, setAiTools] = useState(() => readProfile().includes("ai-tools"));
  const [cards, setCards] = useState<FoundSource[] | null>(null);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [busy, setBusy] = useState<string | null>(null);
  const [servers, setServers] = useState<string | null>(null);
  const [parent, setParent] = useState(boot.default_parent ?? "");
  // The first start shows the light appearance unless one was chosen.
  const [theme, setTheme] = useState<ThemePref>(() => (firstRun && getItem("theme") == null ? "light" : readTheme()));
  const started = useRef(false);
  const name = boot.default_name || "Corvane";

  useEffect(() => {
    if (firstRun && getItem("theme") == null) applyTheme("light");
  }, [firstRun]);

  const carryOut = async (action: "import" | "demo") => {
    setStep("working");
    setWorking(action === "demo" ? "Adding the demo library…" : "Bringing in your pictures…");
    try {
      if (action === "demo") await runDemo();
      else await runImport(readSources());
      finish(vault);
      onDone();
    } catch (e) {
      removeItem("onboarding:resume");
      setStep("sources");
      await showError("Welcome", String(e));
    }
  };

  // The action stored before the restart, once.
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    if (!firstRun && (resume === "import" || resume === "demo")) void carryOut(resume);
    if (!firstRun && resume === "have") {
      finish(vault);
      openSettings("sync");
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (step !== "sources" || cards) return;
    let live = true;
    call<FoundSource[]>("onboarding_scan")
      .then((found) => {
        if (!live) return;
        setCards(found);
        setChosen(new Set(found.filter((c) => c.preselect).map((c) => c.id)));
      })
      .catch(async (e) => {
        if (!live) return;
        setCards([]);
        await showError("Welcome", String(e));
      });
    return () => {
      live = false;
    };
  }, [step, cards]);

  const files = useMemo(() => (cards ?? []).filter((c) => chosen.has(c.id)).reduce((n, c) => n + c.files, 0), [cards, chosen]);

  const toggleProfile = (id: string) => {
    const next = new Set(profile);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setProfile(next);
    writeProfile([...next, ...(aiTools ? ["ai-tools"] : [])]);
  };
  const toggleAi = () => {
    setAiTools(!aiTools);
    writeProfile([...profile, ...(!aiTools ? ["ai-tools"] : [])]);
  };

  const act = async (action: WelcomeAction) => {
    if (firstRun) {
      setBusy("Creating your library…");
      try {
        await createLibrary(action, parent, name, action === "import" ? pairsOf(cards ?? [], chosen) : []);
      } catch (e) {
        setBusy(null);
        await showError("Library location", String(e));
      }
      return;
    }
    if (action === "import") {
      setItem("onboarding:sources", JSON.stringify(pairsOf(cards ?? [], chosen)));
      await carryOut("import");
    } else if (action === "demo") await carryOut("demo");
    else {
      finish(vault);
      onDone();
    }
  };

  const chooseFolder = async () => {
    const picked = await openDialog({ directory: true, title: "Choose a folder to bring in" });
    if (!picked?.length) return;
    try {
      const card = await call<FoundSource>("onboarding_inspect", { path: picked[0] });
      setCards((cur) => [...(cur ?? []).filter((c) => c.id !== card.id), card]);
      setChosen((cur) => new Set([...cur, card.id]));
    } catch (e) {
      await showError("Welcome", String(e));
    }
  };

  const lookForServers = async () => {
    setServers("Looking on your network…");
    try {
      const found = await call<unknown[]>("sync_discover");
      setServers(found.length ? `${found.length} ${found.length === 1 ? "server" : "servers"} found. Set one up in Settings, under Sync.` : "No server answered on your network.");
    } catch (e) {
      setServers(missingCommand(e) ? "Looking for servers is not available yet." : String(e));
    }
  };

  const changeLocation = async () => {
    const picked = await openDialog({ directory: true, title: "Where should your library live?", defaultPath: parent || undefined });
    if (picked?.length) setParent(picked[0]);
  };

  const openExisting = async (defaultPath?: string) => {
    const picked = await openDialog({ directory: true, title: "Open your Corvane library", defaultPath });
    if (!picked?.length) return;
    setItem("onboarding:resume", "done");
    try {
      await call("switch_vault", { path: picked[0] });
    } catch (e) {
      removeItem("onboarding:resume");
      await showError("Open your library", String(e));
    }
  };

  const pickTheme = (t: ThemePref) => {
    writeTheme(t);
    setTheme(t);
    applyTheme(t);
  };

  return (
    <div className="welcome" data-qa="welcome" data-step={step}>
      <div className="welcome-body">
        {step === "arrival" ? (
          <section data-qa="welcome-arrival">
            <h1>What do you keep?</h1>
            <p className="welcome-lead">Pick what fills your library. It helps Corvane show you the right things first.</p>
            <div className="welcome-profiles">
              {PROFILES.map((p) => (
                <button key={p.id} className={profile.has(p.id) ? "welcome-profile on" : "welcome-profile"} data-qa="welcome-profile" data-id={p.id} aria-pressed={profile.has(p.id)} onClick={() => toggleProfile(p.id)}>
                  <span className="welcome-samples">{profileSamples(p.id)}</span>
                  <span>{p.label}</span>
                </button>
              ))}
            </div>
            <label className="welcome-check">
              <input type="checkbox" checked={aiTools} onChange={toggleAi} /> I use AI coding tools, and would like them to reach my library
            </label>
            <div className="welcome-actions">
              <button className="primary" data-qa="welcome-look" onClick={() => setStep("sources")}>
                Look on this Mac
              </button>
              <button data-qa="welcome-have" onClick={() => setStep("existing")}>
                I already use Corvane
              </button>
              <button data-qa="welcome-empty" onClick={() => void act("done")}>
                Start empty
              </button>
            </div>
          </section>
        ) : null}

        {step === "sources" ? (
          <section data-qa="welcome-sources">
            <h1>Your images are already somewhere.</h1>
            <p className="welcome-lead">Corvane looked in the usual places. Tick what should come into your library; the files stay where they are.</p>
            <div className="welcome-source-list" data-qa="welcome-source-list">
              {cards == null ? <p className="welcome-muted">Looking…</p> : null}
              {cards?.length === 0 ? <p className="welcome-muted">Nothing found in the usual places.</p> : null}
              {(cards ?? []).map((c) => (
                <SourceCard key={c.id} card={c} on={chosen.has(c.id)} toggle={() => setChosen((cur) => {
                  const next = new Set(cur);
                  if (next.has(c.id)) next.delete(c.id);
                  else next.add(c.id);
                  return next;
                })} />
              ))}
            </div>
            <div className="welcome-row">
              <button data-qa="welcome-choose-folder" onClick={() => void chooseFolder()}>
                Choose a folder…
              </button>
              <button data-qa="welcome-servers" onClick={() => void lookForServers()}>
                Look for a NAS or server on your network
              </button>
              {servers ? <span className="welcome-muted" data-qa="welcome-servers-result">{servers}</span> : null}
            </div>
            {firstRun ? (
              <div className="welcome-location" data-qa="welcome-location">
                <span>Your library will live in</span>
                <code>{joinPath(parent, name)}</code>
                <button onClick={() => void changeLocation()}>Change…</button>
              </div>
            ) : null}
            <div className="welcome-actions">
              <button className="primary" data-qa="welcome-add" disabled={files === 0 || !!busy} onClick={() => void act("import")}>
                {addText(files)}
              </button>
              <button data-qa="welcome-demo" disabled={!!busy} onClick={() => void act("demo")}>
                Explore the demo library
              </button>
              <button data-qa="welcome-start-empty" disabled={!!busy} onClick={() => void act("done")}>
                Start empty
              </button>
              <button className="welcome-back" onClick={() => setStep("arrival")}>
                Back
              </button>
            </div>
          </section>
        ) : null}

        {step === "existing" ? (
          <section data-qa="welcome-existing">
            <h1>Open your library</h1>
            <div className="welcome-choices">
              <button data-qa="welcome-server" onClick={() => openSettings("sync")}>
                <strong>On a NAS or a server</strong>
                <span>Connect to the server that keeps it; Corvane opens the library it finds there.</span>
              </button>
              {boot.icloud_parent ? (
                <button data-qa="welcome-icloud" onClick={() => void openExisting(boot.icloud_parent ?? undefined)}>
                  <strong>In iCloud Drive</strong>
                  <span>Choose its folder in iCloud Drive.</span>
                </button>
              ) : null}
              <button data-qa="welcome-folder" onClick={() => void openExisting()}>
                <strong>In a folder on this Mac</strong>
                <span>Choose the folder that holds vault.json.</span>
              </button>
            </div>
            <div className="welcome-actions">
              <button className="welcome-back" onClick={() => setStep("arrival")}>
                Back
              </button>
            </div>
          </section>
        ) : null}

        {step === "working" ? (
          <section data-qa="welcome-working">
            <h1>{working || "One moment…"}</h1>
            <p className="welcome-lead">Thumbnails appear as they are made. You can start browsing right away.</p>
          </section>
        ) : null}
        {busy ? (
          <p className="welcome-muted" data-qa="welcome-busy">
            {busy}
          </p>
        ) : null}
        <ModelLine />
      </div>
      <footer className="welcome-footer">
        <div className="welcome-theme" role="group" aria-label="Appearance">
          {(["light", "dark", "system"] as const).map((t) => (
            <button key={t} className={theme === t ? "on" : ""} data-qa={`welcome-theme-${t}`} onClick={() => pickTheme(t)}>
              {t === "light" ? "Light" : t === "dark" ? "Dark" : "System"}
            </button>
          ))}
        </div>
        <button className="welcome-link" onClick={() => openSettings("sync")}>
          How to keep your library on your own server
        </button>
      </footer>
    </div>
  );
}
