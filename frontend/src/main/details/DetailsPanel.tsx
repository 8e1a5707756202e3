// The details panel beside the grid: the inspector of one selected item, the
// selection panel of several, a short summary of the item under the pointer, or
// the statistics of the current view.
import { itemType } from "./format";
import type { DetailsHost } from "./host";
import { Inspector } from "./Inspector";
import { SelectionPanel } from "./SelectionPanel";
import { StatsPanel } from "./StatsPanel";
import "../panels.css";

export type { DetailsHost } from "./host";

// Without a host (the window has not wired its state in yet) the panel stays empty.
export function DetailsPanel({ host }: { host?: DetailsHost }) {
  if (!host) return <aside className="dpanel" data-qa="details-panel" />;
  return <PanelBody host={host} />;
}

function PanelBody({ host }: { host: DetailsHost }) {
  const sel = host.opened != null ? [host.opened] : host.selection;
  if (sel.length === 1) {
    const item = host.items.find((a) => a.id === sel[0]);
    return <Inspector key={sel[0]} host={host} item={item ?? sel[0]} />;
  }
  if (sel.length > 1) return <SelectionPanel host={host} ids={sel} />;
  const h = host.hovered;
  // The statistics stay mounted under the summary, so passing over items does not
  // reload them.
  return (
    <>
      {h && (
        <div className="dpanel summary" data-qa="hover-summary">
          <div className="summary-title">{h.title || h.name}</div>
          <div className="muted small">
            {[itemType(h), (h.width ?? 0) > 0 ? `${h.width} × ${h.height}` : null, h.site_name].filter(Boolean).join(" · ")}
          </div>
        </div>
      )}
      <div hidden={!!h}>
        <StatsPanel host={host} />
      </div>
    </>
  );
}
