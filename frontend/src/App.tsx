// The one page of every window: the role comes from the address's query.
import { useEffect } from "react";
import { ROLE_CLASS, selectRole, type Role } from "./role";
import { CaptureBar } from "./roles/CaptureBar";
import { MainWindow } from "./roles/MainWindow";
import { TrayPanel } from "./roles/TrayPanel";
import { ViewerWindow } from "./roles/ViewerWindow";

export function applyRoleClass(role: Role, root: HTMLElement = document.documentElement): void {
  const cls = ROLE_CLASS[role.kind];
  if (cls) root.classList.add(cls);
  root.dataset.role = role.kind;
}

export function App({ search = typeof location !== "undefined" ? location.search : "" }: { search?: string }) {
  const role = selectRole(search);
  useEffect(() => applyRoleClass(role), [role.kind]);
  switch (role.kind) {
    case "bar":
      return <CaptureBar />;
    case "tray":
      return <TrayPanel />;
    case "viewer":
      return <ViewerWindow id={role.id} />;
    default:
      return <MainWindow />;
  }
}
