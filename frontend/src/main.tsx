import React from "react";
import ReactDOM from "react-dom/client";
import { App } from "./App";
import { installJournal, recentErrors } from "./journal";
import { applyQaMode } from "./qa";
import { selectRole } from "./role";
import { openMainWindow } from "./roles/MainWindow";
import { windowActions } from "./main/state";
import { applyReaderFont, watchTheme } from "./theme";
import "./styles.css";

installJournal();
if (applyQaMode()) {
  // Test hook: end-to-end tests read the error journal here.
  (window as unknown as { __corvaneJournal: () => string[] }).__corvaneJournal = recentErrors;
  // Test hook: opens a sheet of the main window as a menu choice or a chip would.
  (window as unknown as { __corvaneOpen: typeof windowActions.open }).__corvaneOpen = (panel, arg) => windowActions.open(panel, arg);
}
watchTheme();
applyReaderFont();
function render() {
  ReactDOM.createRoot(document.getElementById("root") as HTMLElement).render(
    <React.StrictMode>
      <App />
    </React.StrictMode>,
  );
}

if (selectRole(location.search).kind === "main") {
  // The main window renders once its start-up calls are on their way (see
  // openMainWindow), or after a tenth of a second when the back end is slow to
  // answer the first of them.
  void Promise.race([openMainWindow(), new Promise((r) => setTimeout(r, 100))]).then(render);
} else {
  render();
}
