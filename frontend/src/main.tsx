import React from "react";
import ReactDOM from "react-dom/client";
import { App } from "./App";
import { installJournal, recentErrors } from "./journal";
import { applyQaMode } from "./qa";
import { watchTheme } from "./theme";
import "./styles.css";

installJournal();
if (applyQaMode()) {
  // Test hook: end-to-end tests read the error journal here.
  (window as unknown as { __corvaneJournal: () => string[] }).__corvaneJournal = recentErrors;
}
watchTheme();

ReactDOM.createRoot(document.getElementById("root") as HTMLElement).render(
  <React.StrictMode>
    <App />
  </React.StrictMode>,
);
