// Statistics of the current view, shown while nothing is selected.
import { useMemo } from "react";
import { wordQueryArgs } from "../../gridQuery";
import { nowMs } from "../../qa";
import { buildHeatMap, type DayCount } from "./heatmap";
import { dayRange, formatBytes, formatLabel, grouped, plural, viewNoun } from "./format";
import { useLoad, type DetailsHost } from "./host";

export interface LibraryStats {
  title: string;
  total: number;
  total_size: number;
  folders: number;
  tags: number;
  sites: number;
  broken: number;
  domains: { domain: string; count: number }[];
  formats: { format: string; count: number }[];
  colors: string[];
  activity: DayCount[];
}

const DAY_NAMES = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];

export function StatsPanel({ host }: { host: DetailsHost }) {
  // The statistics follow the grid's answers, not the keystrokes: each call reads
  // the whole view, and on the back end's serial command thread calls sent ahead
  // of the grid query would hold it up.
  const answered = host.answered === undefined ? { grid: host.grid, reloads: host.reloads } : host.answered;
  const g = answered?.grid ?? host.grid;
  const scoped = g.folder != null || g.tag != null;
  const view = scoped ? "all" : g.view;
  // The grid's own arguments: the statistics describe exactly its items. Another
  // order of the same items asks for nothing new.
  const args = wordQueryArgs(g);
  const { sort: _sort, dir: _dir, shuffleSeed: _seed, ...items } = args;
  const stats = useLoad<LibraryStats>(answered ? "library_stats" : null, args, JSON.stringify(items) + "|" + (answered?.reloads ?? 0));
  const noun = viewNoun(view);
  const web = noun !== "images";
  const heat = useMemo(() => buildHeatMap(stats?.activity ?? [], new Date(nowMs())), [stats]);
  if (!stats) return <div className="dpanel stats" data-qa="stats-panel" data-state="loading" />;

  const maxFormat = Math.max(1, ...stats.formats.map((f) => f.count));
  const dayFilter = (day: string) => {
    const r = dayRange(day);
    host.setGrid({ createdFrom: r.from, createdTo: r.to });
  };
  return (
    <div className="dpanel stats" data-qa="stats-panel">
      <section className="stats-head">
        <div className="stats-total" data-qa="stats-total">
          {grouped(stats.total)}
        </div>
        <div className="stats-noun">{noun}</div>
      </section>
      <section className="stats-facts">
        {!web && (
          <>
            <div className="fact">
              <span>Size on disk</span>
              <b data-qa="stats-size">{formatBytes(stats.total_size)}</b>
            </div>
            <div className="fact">
              <span>Collections</span>
              <b>{grouped(stats.folders)}</b>
            </div>
            <div className="fact">
              <span>Tags</span>
              <b>{grouped(stats.tags)}</b>
            </div>
          </>
        )}
        {web && (
          <div className="fact">
            <span>Domains</span>
            <b>{grouped(stats.sites)}</b>
          </div>
        )}
      </section>
      {web && stats.domains.length > 0 && (
        <section>
          <h4>Domains</h4>
          <ul className="domains">
            {stats.domains.map((d) => (
              <li key={d.domain}>
                <button className={g.site === d.domain ? "on" : ""} onClick={() => host.setGrid({ site: g.site === d.domain ? null : d.domain })}>
                  <span>{d.domain}</span>
                  <span className="muted">{grouped(d.count)}</span>
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
      {!scoped && g.view === "bookmarks" && (
        <section>
          <label className="broken-filter">
            <input type="checkbox" data-qa="broken-filter" checked={g.broken} onChange={(e) => host.setGrid({ broken: e.target.checked })} />
            <span>Show only the links that no longer answer</span>
            {stats.broken > 0 && <span className="muted">{grouped(stats.broken)}</span>}
          </label>
        </section>
      )}
      {stats.formats.length > 0 && (
        <section>
          <h4>Formats</h4>
          <ul className="format-bars" data-qa="format-bars">
            {stats.formats.map((f) => (
              <li key={f.format}>
                <button className={g.format === f.format ? "on" : ""} onClick={() => host.setGrid({ format: g.format === f.format ? null : f.format })}>
                  <span className="format-name">{formatLabel(f.format)}</span>
                  <span className="format-bar">
                    <span style={{ width: `${(100 * f.count) / maxFormat}%` }} />
                  </span>
                  <span className="muted">{grouped(f.count)}</span>
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
      {stats.colors.length > 0 && (
        <section>
          <h4>Colors</h4>
          <div className="swatches" data-qa="stats-colors">
            {stats.colors.map((c) => (
              <button
                key={c}
                className="swatch"
                title={c}
                style={{ background: c }}
                onClick={() => !g.colors.includes(c) && host.setGrid({ colors: [...g.colors, c] })}
              />
            ))}
          </div>
        </section>
      )}
      <section className="heat" data-qa="heatmap">
        <div className="heat-figures">
          {heat.total === 0 ? (
            <span>no {noun} yet</span>
          ) : (
            <>
              <span data-qa="heat-week">{grouped(heat.thisWeek)} this week</span>
              <span>{grouped(heat.lastWeek)} last week</span>
              <span>{grouped(heat.total)} in 15 weeks</span>
            </>
          )}
        </div>
        <div className="heat-months">
          {heat.months.map((m) => (
            <span key={m.column} style={{ gridColumn: m.column + 2 }}>
              {m.label}
            </span>
          ))}
        </div>
        <div className="heat-grid">
          <div className="heat-days">
            {DAY_NAMES.map((d, i) => (
              <span key={d}>{i % 2 === 0 ? d : ""}</span>
            ))}
          </div>
          {heat.columns.map((col, w) => (
            <div className="heat-col" key={w} data-qa="heat-col">
              {col.map((d) =>
                d.blank ? (
                  <span key={d.day} className="heat-day blank" data-day={d.day} />
                ) : (
                  <button
                    key={d.day}
                    className={`heat-day l${d.level}`}
                    data-day={d.day}
                    title={`${d.day}: ${plural(d.count, noun.slice(0, -1), noun)}`}
                    onClick={() => dayFilter(d.day)}
                  />
                ),
              )}
            </div>
          ))}
        </div>
        <div className="heat-caption">{noun} added per day, last 15 weeks</div>
      </section>
    </div>
  );
}
