// The add-ons as the Settings window shows them, and the state line of each card.
import type { Addons } from "../prefs";

export type AddonId = keyof Addons;

export interface AddonCard {
  id: AddonId;
  eyebrow: string;
  name: string;
  description: string;
  // The add-on has a page of its own (options, install, key).
  ownPage: boolean;
}

export const ADDON_CARDS: readonly AddonCard[] = [
  { id: "links", eyebrow: "Collect", name: "Links", description: "Save web pages as cards with a preview. They open in your browser.", ownPage: false },
  { id: "articles", eyebrow: "Read", name: "Articles", description: "Keep the text of web articles and read them here, in a clean view, offline.", ownPage: false },
  {
    id: "visual",
    eyebrow: "Find",
    name: "Visual search",
    description: "Find images by describing them. A small model runs on your computer, nothing leaves it.",
    ownPage: true,
  },
  { id: "curator", eyebrow: "Name", name: "Curator", description: "Titles, tags and collections written for each item, with your own AI key.", ownPage: true },
  {
    id: "agent",
    eyebrow: "Connect",
    name: "Agent access",
    description: "Let Claude Code, Raycast or another agent on this computer look at your library and tidy it. Local only, off by default.",
    ownPage: true,
  },
];

export const DEFAULT_AI_MODEL = "gpt-4o-mini";

// What the tab learned from the back end; null where the command failed or does
// not exist in this build (the card then reads On or Off).
export interface AddonFacts {
  model: { installed: boolean; indexed: number } | null;
  keyPresent: boolean | null;
  aiModel: string | null;
}

export interface CardState {
  text: string;
  // The button that opens the add-on's page, if any.
  action: "Options" | "Install" | "Add key" | null;
}

export function cardState(id: AddonId, on: boolean, f: AddonFacts): CardState {
  const plain: CardState = { text: on ? "On" : "Off", action: null };
  switch (id) {
    case "visual":
      if (!f.model) return plain;
      return f.model.installed
        ? { text: `Installed · ${f.model.indexed.toLocaleString("en-US")} indexed`, action: "Options" }
        : { text: "Not installed · 300 MB", action: "Install" };
    case "curator":
      if (f.keyPresent === null) return plain;
      return f.keyPresent ? { text: `Ready · ${f.aiModel || DEFAULT_AI_MODEL}`, action: "Options" } : { text: "No API key yet", action: "Add key" };
    case "agent":
      return { text: "Local MCP on 127.0.0.1", action: "Options" };
    default:
      return plain;
  }
}

// Turning on an add-on that cannot work yet opens its page instead of leaving
// the user with a switch that does nothing.
export function needsPage(id: AddonId, f: AddonFacts): boolean {
  if (id === "agent") return true;
  if (id === "curator") return f.keyPresent === false;
  if (id === "visual") return f.model !== null && !f.model.installed;
  return false;
}

export function addonCount(a: Addons): string {
  const all = ADDON_CARDS.map((c) => a[c.id]);
  return `${all.filter(Boolean).length}/${all.length}`;
}
