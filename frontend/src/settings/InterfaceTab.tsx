// Interface: page preferences that change the window at once (theme, badges,
// hover play, layout, sort order, thumbnail size), the side panels at the next
// launch, and the reader.
import { useState } from "react";
import { prefs, readTheme, readUi, writeTheme, writeUi, type SortDir, type ThemePref, type UiPrefs, type ViewMode } from "../prefs";
import { applyReaderFont, applyTheme } from "../theme";
import { refreshHoverPlay } from "../main/cells";
import { setLayout } from "../main/Toolbar";
import { mainStore, setGrid, useMain } from "../main/state";
import { Choice, Row, Switch } from "./controls";

export const THUMB_MIN = 140;
export const THUMB_MAX = 440;
export const THUMB_STEP = 10;
export const THUMB_DEFAULT = 260;

export function setThumbSize(v: number): void {
  const size = Math.min(THUMB_MAX, Math.max(THUMB_MIN, Math.round(v / THUMB_STEP) * THUMB_STEP));
  prefs.setCellTarget(size);
  mainStore.set({ cellTarget: size });
}

export function InterfaceTab() {
  const [theme, setTheme] = useState<ThemePref>(readTheme());
  const [ui, setUi] = useState<UiPrefs>(readUi());
  const [summary, setSummary] = useState(prefs.readerSummary());
  const badge = useMain((s) => s.typeBadge);
  const layout = useMain((s) => s.layout);
  const dir = useMain((s) => s.grid.dir);
  const size = useMain((s) => s.cellTarget);

  const changeUi = (patch: Partial<UiPrefs>) => {
    const next = { ...ui, ...patch };
    setUi(next);
    writeUi(next);
    refreshHoverPlay();
    applyReaderFont(next.readerFont);
  };

  return (
    <div className="set-page" data-qa="tab-interface">
      <Row label="Appearance">
        <Choice<ThemePref>
          qa="theme"
          value={theme}
          options={[
            ["light", "Light"],
            ["dark", "Dark"],
            ["system", "System"],
          ]}
          onChange={(t) => {
            setTheme(t);
            writeTheme(t);
            applyTheme(t);
          }}
        />
      </Row>
      <Row label="Type badge" hint="The format of each item in the corner of its thumbnail.">
        <Switch
          qa="type-badge"
          on={badge}
          onChange={(on) => {
            prefs.setTypeBadge(on);
            mainStore.set({ typeBadge: on });
          }}
        />
      </Row>
      <Row label="Play on hover" hint="Videos and animations play while the pointer rests on them.">
        <Switch qa="hover-play" on={ui.hoverPlay} onChange={(on) => changeUi({ hoverPlay: on })} />
      </Row>
      <Row label="Layout">
        <Choice<ViewMode>
          qa="layout"
          value={layout}
          options={[
            ["grid", "Grid"],
            ["timeline", "Timeline"],
            ["wall", "Wall"],
          ]}
          onChange={setLayout}
        />
      </Row>
      <Row label="Sort order">
        <Choice<SortDir>
          qa="sort-dir"
          value={dir === "asc" ? "asc" : "desc"}
          options={[
            ["desc", "Newest first"],
            ["asc", "Oldest first"],
          ]}
          onChange={(d) => {
            prefs.setSortDir(d);
            setGrid({ dir: d });
          }}
        />
      </Row>
      <Row label="Thumbnail size" hint={`${size} px`}>
        <div className="set-inline">
          <input
            type="range"
            data-qa="thumb-size-setting"
            min={THUMB_MIN}
            max={THUMB_MAX}
            step={THUMB_STEP}
            value={size}
            onChange={(e) => setThumbSize(Number(e.target.value))}
          />
          {size !== THUMB_DEFAULT ? (
            <button data-qa="thumb-reset" onClick={() => setThumbSize(THUMB_DEFAULT)}>
              Reset
            </button>
          ) : null}
        </div>
      </Row>
      <Row label="Side panels at launch">
        <Choice<UiPrefs["panelsLaunch"]>
          qa="panels-launch"
          value={ui.panelsLaunch}
          options={[
            ["remember", "As left"],
            ["open", "Open"],
            ["closed", "Hidden"],
          ]}
          onChange={(v) => changeUi({ panelsLaunch: v })}
        />
      </Row>
      <h3 className="set-head">Reader</h3>
      <Row label="Show summary" hint="Open the summary above each article.">
        <Switch
          qa="reader-summary"
          on={summary}
          onChange={(on) => {
            setSummary(on);
            prefs.setReaderSummary(on);
          }}
        />
      </Row>
      <Row label="Text font">
        <Choice<UiPrefs["readerFont"]>
          qa="reader-font"
          value={ui.readerFont}
          options={[
            ["sans", "Sans"],
            ["serif", "Serif"],
          ]}
          onChange={(f) => changeUi({ readerFont: f })}
        />
      </Row>
    </div>
  );
}
