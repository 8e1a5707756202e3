// The welcome's profile pictures: small drawings made here, three per profile,
// so that the first screen needs no picture file and no network.
import type { ReactElement } from "react";

export interface Profile {
  id: string;
  label: string;
}

export const PROFILES: readonly Profile[] = [
  { id: "interfaces", label: "Interfaces" },
  { id: "moodboards", label: "Moodboards" },
  { id: "type", label: "Type and brand" },
  { id: "photo", label: "Photography" },
  { id: "links", label: "Links and articles" },
  { id: "all", label: "A bit of everything" },
];

const W = 60;
const H = 44;

function Frame({ children, bg }: { children: ReactElement | ReactElement[]; bg: string }) {
  return (
    <svg viewBox={`0 0 ${W} ${H}`} width={W} height={H} aria-hidden="true" className="welcome-sample">
      <rect width={W} height={H} rx="5" fill={bg} />
      {children}
    </svg>
  );
}

function ui(accent: string, bg: string, key: number) {
  return (
    <Frame bg={bg} key={key}>
      <rect x="5" y="5" width="50" height="6" rx="2" fill="#ffffff" opacity="0.85" />
      <rect x="5" y="14" width="14" height="25" rx="2" fill="#ffffff" opacity="0.6" />
      <rect x="22" y="14" width="33" height="12" rx="2" fill={accent} />
      <rect x="22" y="29" width="15" height="10" rx="2" fill="#ffffff" opacity="0.7" />
      <rect x="40" y="29" width="15" height="10" rx="2" fill="#ffffff" opacity="0.7" />
    </Frame>
  );
}

function swatches(colors: string[], key: number) {
  return (
    <Frame bg={colors[0]} key={key}>
      <circle cx="20" cy="22" r="12" fill={colors[1]} />
      <rect x="32" y="8" width="20" height="14" rx="2" fill={colors[2]} />
      <rect x="32" y="25" width="20" height="11" rx="2" fill={colors[3]} />
    </Frame>
  );
}

function letters(text: string, fg: string, bg: string, serif: boolean, key: number) {
  return (
    <Frame bg={bg} key={key}>
      <text x="30" y="30" textAnchor="middle" fontSize="20" fontWeight="700" fill={fg} fontFamily={serif ? "Georgia, serif" : "Helvetica, Arial, sans-serif"}>
        {text}
      </text>
    </Frame>
  );
}

function landscape(sky: string, hill: string, sun: string, key: number) {
  return (
    <Frame bg={sky} key={key}>
      <circle cx="44" cy="14" r="6" fill={sun} />
      <path d={`M0 34 Q15 20 30 32 T60 28 V${H} H0 Z`} fill={hill} />
    </Frame>
  );
}

function card(accent: string, key: number) {
  return (
    <Frame bg="#ffffff" key={key}>
      <rect x="5" y="5" width="50" height="18" rx="2" fill={accent} />
      <rect x="5" y="27" width="40" height="4" rx="2" fill="#1d1c1a" opacity="0.75" />
      <rect x="5" y="34" width="30" height="3" rx="1.5" fill="#1d1c1a" opacity="0.35" />
    </Frame>
  );
}

export function profileSamples(id: string): ReactElement[] {
  switch (id) {
    case "interfaces":
      return [ui("#4c6ef5", "#dfe5f7", 0), ui("#e8590c", "#f6e4d8", 1), ui("#2b8a3e", "#dcefe0", 2)];
    case "moodboards":
      return [swatches(["#f1e3d3", "#c25248", "#3b5b6d", "#e0b354"], 0), swatches(["#e6ecef", "#6a8caf", "#f2c6b4", "#2f3e46"], 1), swatches(["#efe9f4", "#8e6bb8", "#f5d547", "#403d58"], 2)];
    case "type":
      return [letters("Aa", "#1d1c1a", "#f4f2ee", true, 0), letters("Rg", "#ffffff", "#c25248", false, 1), letters("&", "#f5d547", "#1d1c1a", true, 2)];
    case "photo":
      return [landscape("#a5d8ff", "#2b8a3e", "#fff3bf", 0), landscape("#ffc9a8", "#5c3d2e", "#fff", 1), landscape("#1c2541", "#3a506b", "#f1f1f1", 2)];
    case "links":
      return [card("#74c0fc", 0), card("#ffa94d", 1), card("#b197fc", 2)];
    default:
      return [ui("#c25248", "#f1e3d3", 0), landscape("#d0ebff", "#74b816", "#ffe066", 1), letters("Ab", "#1d1c1a", "#e9ecef", true, 2)];
  }
}
