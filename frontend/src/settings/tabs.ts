// The Settings window's tabs, in their groups and order. Each tab is one component
// (settings/<Name>Tab.tsx) registered in SettingsSheet; a tab without one shows an
// empty page until its view is built.
export interface SettingsTab {
  group: "App" | "More";
  id: string;
  label: string;
}

export const SETTINGS_TABS: readonly SettingsTab[] = [
  { group: "App", id: "general", label: "General" },
  { group: "App", id: "sync", label: "Sync" },
  { group: "App", id: "interface", label: "Interface" },
  { group: "App", id: "capture", label: "Capture" },
  { group: "App", id: "shortcuts", label: "Shortcuts" },
  { group: "App", id: "addons", label: "Add-ons" },
  { group: "App", id: "browser", label: "Browser" },
  { group: "More", id: "feedback", label: "Help & Feedback" },
];

export function tabOrDefault(id: string | null | undefined): string {
  return SETTINGS_TABS.some((t) => t.id === id) ? (id as string) : "general";
}
