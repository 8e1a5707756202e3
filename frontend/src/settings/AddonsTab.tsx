// Add-ons: one card per add-on with its picture, switch and state. Visual search,
// Curator and Agent access have pages of their own (options, install, key); their
// views register in ADDON_PAGES, and until one does the page shows its frame.
import { useEffect, useState, type ComponentType } from "react";
import { quiet } from "../api";
import type { Addons } from "../prefs";
import { openSheet } from "../dialogs/overlays";
import { setAddons, useMain } from "../main/state";
import { Switch } from "./controls";
import { ADDON_CARDS, cardState, needsPage, type AddonFacts, type AddonId } from "./addons";

export const ADDON_PAGES: Partial<Record<AddonId, ComponentType<{ onBack: () => void }>>> = {};

export function openAddonPage(id: AddonId): void {
  openSheet({ kind: "settings", tab: "addons", addon: id });
}

const UNKNOWN: AddonFacts = { model: null, keyPresent: null, aiModel: null };

async function loadFacts(): Promise<AddonFacts> {
  const [present, config, model] = await Promise.all([
    quiet<boolean>("ai_config_present"),
    quiet<{ model?: string | null }>("get_ai_config"),
    quiet<{ installed: boolean; indexed: number }>("visual_model_status"),
  ]);
  return {
    keyPresent: typeof present === "boolean" ? present : null,
    aiModel: config?.model ?? null,
    model: model && typeof model.installed === "boolean" ? { installed: model.installed, indexed: Number(model.indexed) || 0 } : null,
  };
}

export function AddonPage({ id }: { id: AddonId }) {
  const card = ADDON_CARDS.find((c) => c.id === id);
  const Page = ADDON_PAGES[id];
  const back = () => openSheet({ kind: "settings", tab: "addons" });
  return (
    <div className="set-page" data-qa={`addon-page-${id}`}>
      <button className="set-back" data-qa="addon-back" onClick={back}>
        ← Add-ons
      </button>
      <h3 className="set-title">{card?.name}</h3>
      {Page ? <Page onBack={back} /> : <p className="set-lead">{card?.description}</p>}
    </div>
  );
}

export function AddonsTab() {
  const addons = useMain((s) => s.grid.addons);
  const [facts, setFacts] = useState<AddonFacts>(UNKNOWN);
  useEffect(() => {
    let live = true;
    void loadFacts().then((f) => live && setFacts(f));
    return () => {
      live = false;
    };
  }, []);
  const flip = (id: AddonId, on: boolean) => {
    const next: Addons = { ...addons, [id]: on };
    setAddons(next);
    if (on && needsPage(id, facts)) openAddonPage(id);
  };
  return (
    <div className="set-page" data-qa="tab-addons">
      <p className="set-lead">Corvane is a visual library. These extend it. Turn off what you will not use, nothing is deleted.</p>
      <div className="addon-cards">
        {ADDON_CARDS.map((c) => {
          const on = addons[c.id];
          const state = cardState(c.id, on, facts);
          return (
            <article key={c.id} className={"addon-card" + (on ? " on" : "")} data-qa={`addon-${c.id}`}>
              <img className="addon-picture" src={`/addons/${c.id}.jpg`} alt="" draggable={false} />
              <div className="addon-text">
                <span className="addon-eyebrow">{c.eyebrow}</span>
                <h4>{c.name}</h4>
                <p>{c.description}</p>
              </div>
              <div className="addon-foot">
                <span className="addon-state" data-qa="addon-state">
                  {state.text}
                </span>
                {state.action ? (
                  <button className="addon-action" data-qa="addon-action" onClick={() => openAddonPage(c.id)}>
                    {state.action}
                  </button>
                ) : null}
                <Switch qa={`addon-switch-${c.id}`} on={on} label={c.name} onChange={(v) => flip(c.id, v)} />
              </div>
            </article>
          );
        })}
      </div>
    </div>
  );
}
