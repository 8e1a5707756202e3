// Draws the sheet that covers the main window, if any (see overlays.ts).
import "./sheets.css";
import { SettingsSheet } from "../settings/SettingsSheet";
import { CapturePermissionDialog } from "./CapturePermission";
import { useSheet } from "./overlays";
import { ScreenPicker } from "./ScreenPicker";
import { UpdateDialog } from "./UpdateDialog";
import { VaultsDialog } from "./VaultsDialog";

export function SheetLayer() {
  const sheet = useSheet();
  if (!sheet) return null;
  if (sheet.kind === "settings") return <SettingsSheet tab={sheet.tab} addon={sheet.addon} />;
  if (sheet.kind === "vaults") return <VaultsDialog />;
  if (sheet.kind === "screen-picker") return <ScreenPicker />;
  if (sheet.kind === "capture-permission") return <CapturePermissionDialog />;
  return <UpdateDialog info={sheet.info} />;
}
