// The toolbar, left to right: sidebar toggle, search with its modes and the
// similarity chip, layout switch, filters, sort and shuffle, reset, empty trash,
// thumbnail size and the details-panel toggle.
import { useRef } from "react";
import { LayoutGrid, PanelLeft, PanelRight, Rows3, Search, X, Box } from "lucide-react";
import { quiet } from "../api";
import { prefs, type ViewMode } from "../prefs";
import { mainStore, setGrid, setPanelOpen, setSidebarOpen, useMain } from "./state";
import { Filters } from "./Filters";

export const searchField: { current: HTMLInputElement | null } = { current: null };

function SearchBox() {
  const text = useMain((s) => s.grid.text);
  const mode = useMain((s) => s.grid.mode);
  const engineOn = useMain((s) => s.engineOn);
  const similarTo = useMain((s) => s.grid.similarTo);
  const similarName = useMain((s) => {
    if (s.grid.similarTo == null) return null;
    const a = s.similarItem;
    return a ? a.title || a.name : null;
  });
  const ref = useRef<HTMLInputElement>(null);
  searchField.current = ref.current;
  return (
    <div className="search">
      <Search size={14} className="search-icon" />
      <input
        ref={(el) => {
          (ref as { current: HTMLInputElement | null }).current = el;
          searchField.current = el;
        }}
        type="search"
        data-qa="search"
        placeholder="Search or describe an image…"
        value={text}
        onFocus={() => {
          if (engineOn) void quiet("clip_warm");
        }}
        onChange={(e) => setGrid({ text: e.target.value })}
        onKeyDown={(e) => {
          if (e.key === "Escape") e.currentTarget.blur();
        }}
      />
      {text || similarTo != null || mode !== "auto" ? (
        <button className="search-clear" title="Clear search" data-qa="search-clear" onClick={() => setGrid({ text: "", similarTo: null, mode: "auto" })}>
          <X size={12} />
        </button>
      ) : null}
      <select className="search-mode" data-qa="search-mode" value={mode} title="Search mode" onChange={(e) => setGrid({ mode: e.target.value as "auto" | "text" | "meaning" })}>
        <option value="auto">Auto</option>
        <option value="text">Words</option>
        <option value="meaning">Meaning</option>
      </select>
      {similarTo != null ? (
        <button className="chip similar-chip" data-qa="similar-chip" title="Back to the full library" onClick={() => setGrid({ similarTo: null })}>
          Similar to {similarName ?? "this item"} <X size={11} />
        </button>
      ) : null}
    </div>
  );
}

export function setLayout(layout: ViewMode): void {
  prefs.setViewMode(layout);
  mainStore.set({ layout });
}

function LayoutSwitch() {
  const layout = useMain((s) => s.layout);
  const view = useMain((s) => (s.grid.folder == null && s.grid.tag == null ? s.grid.view : "all"));
  if (view === "articles" || view === "bookmarks") return null;
  const b = (l: ViewMode, label: string, icon: JSX.Element) => (
    <button key={l} className={"seg" + (layout === l ? " active" : "")} title={label} data-qa={`layout-${l}`} onClick={() => setLayout(l)}>
      {icon}
      <span>{label}</span>
    </button>
  );
  return (
    <div className="segmented" data-qa="layouts">
      {b("grid", "Grid", <LayoutGrid size={13} />)}
      {b("timeline", "Timeline", <Rows3 size={13} />)}
      {b("wall", "Wall", <Box size={13} />)}
    </div>
  );
}

export function Toolbar() {
  const sidebarOpen = useMain((s) => s.sidebarOpen);
  const panelOpen = useMain((s) => s.panelOpen);
  return (
    <div className="toolbar" data-qa="toolbar">
      <button className={"tool" + (sidebarOpen ? " active" : "")} title="Sidebar" data-qa="toggle-sidebar" onClick={() => setSidebarOpen(!sidebarOpen)}>
        <PanelLeft size={15} />
      </button>
      <SearchBox />
      <LayoutSwitch />
      <Filters />
      <span className="toolbar-gap" />
      <button className={"tool" + (panelOpen ? " active" : "")} title="Details" data-qa="toggle-panel" onClick={() => setPanelOpen(!panelOpen)}>
        <PanelRight size={15} />
      </button>
    </div>
  );
}
