// Shortcuts: a read-only reference; the capture-area row shows the shortcut the
// shell has in force.
import { useEffect, useState } from "react";
import { quiet } from "../api";
import { DEFAULT_CAPTURE_SHORTCUT, shortcutGroups } from "./shortcuts";

export function ShortcutsTab() {
  const [capture, setCapture] = useState(DEFAULT_CAPTURE_SHORTCUT);
  useEffect(() => {
    void quiet<string>("get_capture_shortcut").then((s) => s && setCapture(s));
  }, []);
  return (
    <div className="set-page shortcut-page" data-qa="tab-shortcuts">
      {shortcutGroups(capture).map((g) => (
        <section key={g.title} className="shortcut-group">
          <h3 className="set-head">{g.title}</h3>
          {g.rows.map(([keys, what]) => (
            <div key={what} className="shortcut-row" data-qa="shortcut-row">
              <span>{what}</span>
              <kbd>{keys}</kbd>
            </div>
          ))}
        </section>
      ))}
    </div>
  );
}
