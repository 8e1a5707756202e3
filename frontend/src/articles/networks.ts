// The social networks whose saved pages read as posts rather than articles, and
// the names that link cards, link rows and post cards give them. One table
// serves all three, so a site is named the same wherever it shows.

export interface Network {
  name: string; // as shown: "X", "Instagram", ...
  domains: string[];
}

export const NETWORKS: Network[] = [
  { name: "X", domains: ["x.com", "twitter.com"] },
  { name: "Instagram", domains: ["instagram.com"] },
  { name: "Facebook", domains: ["facebook.com"] },
  { name: "Threads", domains: ["threads.net", "threads.com"] },
  { name: "Bluesky", domains: ["bsky.app"] },
  { name: "Mastodon", domains: ["mastodon.social"] },
];

// Names a title may end with (" on X", " sur Instagram"): the networks and the
// former name of X.
const TITLE_NETWORKS = ["X", "Twitter", "Instagram", "Threads", "Facebook", "Bluesky", "Mastodon"];

function hostOf(url: string | null | undefined): string | null {
  if (!url) return null;
  try {
    return new URL(url).hostname.toLowerCase();
  } catch {
    return null;
  }
}

export function networkOf(url: string | null | undefined): Network | null {
  let host = hostOf(url);
  if (!host) return null;
  host = host.replace(/^(www\.|mobile\.)/, "");
  for (const n of NETWORKS) {
    if (n.domains.some((d) => host === d || host!.endsWith("." + d))) return n;
  }
  return null;
}

// What a link card or row calls the site: the network's name, else the page's
// site name, else the item's name.
export function siteLabel(item: { source_url?: string | null; site_name?: string | null; name?: string | null }): string {
  return networkOf(item.source_url)?.name ?? item.site_name ?? item.name ?? "";
}

const esc = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const TRAILING_NETWORK = new RegExp(`\\s+(?:on|sur)\\s+(?:${TITLE_NETWORKS.map(esc).join("|")})\\s*$`, "i");

// A link title without the trailing " on X" or " sur Instagram" its page adds.
export function cleanLinkTitle(title: string): string {
  const t = title.replace(TRAILING_NETWORK, "");
  return t.trim() === "" ? title : t;
}

export interface PostAuthor {
  name: string | null;
  handle: string | null;
}

// The author of a post: from the title ("Studio (@studio) on X", "Studio on
// Bluesky"), else from the post's address.
export function postAuthor(title: string | null | undefined, url: string | null | undefined): PostAuthor {
  const t = (title ?? "").trim();
  const withHandle = t.match(/^(.+?)\s*\(@([^)\s]+)\)(?:\s+on\s+.+)?/);
  if (withHandle) return { name: withHandle[1].trim(), handle: "@" + withHandle[2] };
  const onNetwork = t.match(new RegExp(`^(.+?)\\s+on\\s+(?:${TITLE_NETWORKS.map(esc).join("|")})\\b`));
  if (onNetwork) return { name: onNetwork[1].trim(), handle: fromAddress(url) };
  return { name: null, handle: fromAddress(url) };
}

function fromAddress(url: string | null | undefined): string | null {
  const net = networkOf(url);
  if (!net || !url) return null;
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return null;
  }
  const first = u.pathname.split("/").filter(Boolean)[0];
  if (!first) return null;
  if (net.name === "X") return "@" + first;
  return `${u.hostname.replace(/^(www\.|mobile\.)/, "")}/${first}`;
}

const TIME_OF_DAY = /^\d{1,2}:\d{2}(?::\d{2})?(?:\s*[AP]M)?$/i;
const COUNT = /^[\d.,]+\s*[KMB]?\s*(?:Views|Reposts|Likes|Replies|Bookmarks)$/i;
const FIXED = /^(?:Show more|Translate post|Read \d[\d,.]*\s*[KM]? replies)$/i;

// The visible text of one Markdown line: link targets, emphasis and list marks gone.
function plainLine(line: string): string {
  return line
    .replace(/!\[[^\]]*\]\([^)]*\)/g, "")
    .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/^[\s>#*+-]+/, "")
    .replace(/[*_`]/g, "")
    .trim();
}

// True for a line of a post's text that the card leaves out: the author's name
// or handle again, a time of day, counters, the site's own buttons, and short
// lines of the site's chrome.
export function isPostChrome(line: string, author: PostAuthor): boolean {
  const p = plainLine(line);
  if (p === "") return false;
  if ((author.name && p === author.name) || (author.handle && p === author.handle)) return true;
  if (TIME_OF_DAY.test(p) || COUNT.test(p) || FIXED.test(p)) return true;
  if (p.length < 48 && (p.startsWith("@") || p.includes("·") || p.includes("Views") || p.includes(" on X"))) {
    return true;
  }
  return false;
}

export function postText(markdown: string, author: PostAuthor): string {
  return markdown
    .split("\n")
    .filter((l) => !isPostChrome(l, author))
    .map((l) => l.replace(/!\[[^\]]*\]\([^)]*\)/g, ""))
    .join("\n");
}

export interface PostMedia {
  url: string;
  video: boolean; // a video's poster: opens the post
}

// The pictures of a post worth showing: profile pictures and emoji left out.
export function postMedia(markdown: string): PostMedia[] {
  const out: PostMedia[] = [];
  for (const m of markdown.matchAll(/!\[([^\]]*)\]\((https?:[^)\s]+)[^)]*\)/g)) {
    const url = m[2];
    if (/profile_images|avatar|\/emoji\//i.test(url)) continue;
    if (out.some((x) => x.url === url)) continue;
    out.push({ url, video: m[1].toLowerCase() === "video" });
  }
  return out;
}
