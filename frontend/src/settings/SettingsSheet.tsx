// The Settings window: a modal sheet over the main window with the tabs in their
// groups. It opens on a given tab and closes with Escape or its close button.
// Tabs of later features register their view in TAB_VIEWS.
import { useEffect, type ComponentType } from "react";
import { X } from "lucide-react";
import { closeSheet, openSheet } from "../dialogs/overlays";
import { useMain } from "../main/state";
import { ADDON_CARDS, addonCount, type AddonId } from "./addons";
import { AddonPage, AddonsTab } from "./AddonsTab";
import "./VisualSearchPage";
import "./AgentAccessPage";
import { BrowserTab } from "./BrowserTab";
import { CaptureTab } from "./CaptureTab";
import { FeedbackTab } from "./FeedbackTab";
import { GeneralTab } from "./GeneralTab";
import { InterfaceTab } from "./InterfaceTab";
import { ShortcutsTab } from "./ShortcutsTab";
import { SyncTab } from "../sync/SyncTab";
import { SETTINGS_TABS, tabOrDefault } from "./tabs";

export const TAB_VIEWS: Record<string, ComponentType> = {
  general: GeneralTab,
  sync: SyncTab,
  interface: InterfaceTab,
  capture: CaptureTab,
  shortcuts: ShortcutsTab,
  addons: AddonsTab,
  browser: BrowserTab,
  feedback: FeedbackTab,
};

function EmptyTab({ id }: { id: string }) {
  return <div className="set-page" data-qa={`tab-${id}`} />;
}

export function SettingsSheet({ tab, addon }: { tab: string; addon?: string | null }) {
  const shown = tabOrDefault(tab);
  const addons = useMain((s) => s.grid.addons);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      closeSheet();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  const View = TAB_VIEWS[shown];
  const groups = [...new Set(SETTINGS_TABS.map((t) => t.group))];
  return (
    <div className="sheet-veil" data-qa="settings-veil">
      <div className="sheet settings" role="dialog" aria-modal="true" aria-label="Settings" data-qa="settings" data-tab={shown}>
        <nav className="set-nav" data-qa="settings-tabs">
          {groups.map((g) => (
            <div key={g} className="set-group">
              <span className="set-group-name">{g}</span>
              {SETTINGS_TABS.filter((t) => t.group === g).map((t) => (
                <button
                  key={t.id}
                  className={"set-tab" + (t.id === shown ? " active" : "")}
                  data-qa={`settings-tab-${t.id}`}
                  aria-current={t.id === shown ? "page" : undefined}
                  onClick={() => openSheet({ kind: "settings", tab: t.id })}
                >
                  {t.label}
                  {t.id === "addons" ? <span className="set-count"> {addonCount(addons)}</span> : null}
                </button>
              ))}
            </div>
          ))}
        </nav>
        <div className="set-body">
          <header className="set-top">
            <h2>{SETTINGS_TABS.find((t) => t.id === shown)?.label}</h2>
            <button className="sheet-close" title="Close" data-qa="settings-close" onClick={closeSheet}>
              <X size={15} />
            </button>
          </header>
          {shown === "addons" && ADDON_CARDS.some((c) => c.id === addon) ? <AddonPage id={addon as AddonId} /> : View ? <View /> : <EmptyTab id={shown} />}
        </div>
      </div>
    </div>
  );
}
