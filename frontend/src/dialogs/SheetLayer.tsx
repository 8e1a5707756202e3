// Draws the sheet that covers the main window, if any (see overlays.ts).
import "./sheets.css";
import { lazy, Suspense } from "react";
import { SettingsSheet } from "../settings/SettingsSheet";
import { CapturePermissionDialog } from "./CapturePermission";
import { useSheet } from "./overlays";
import { ScreenPicker } from "./ScreenPicker";
import { UpdateDialog } from "./UpdateDialog";
import { VaultsDialog } from "./VaultsDialog";

const ExportDialog = lazy(() => import("../export/ExportDialog"));

export function SheetLayer() {
  const sheet = useSheet();
  if (!sheet) return null;
  if (sheet.kind === "settings") return <SettingsSheet tab={sheet.tab} addon={sheet.addon} />;
  if (sheet.kind === "vaults") return <VaultsDialog />;
  if (sheet.kind === "screen-picker") return <ScreenPicker />;
  if (sheet.kind === "capture-permission") return <CapturePermissionDialog />;
  if (sheet.kind === "export")
    return (
      <Suspense fallback={null}>
        <ExportDialog ids={sheet.ids} item={sheet.item} />
      </Suspense>
    );
  return <UpdateDialog info={sheet.info} />;
}
