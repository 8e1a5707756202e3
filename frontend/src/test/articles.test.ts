import { describe, expect, test } from "vitest";
import { cleanLinkTitle, isPostChrome, networkOf, postAuthor, postMedia, postText, siteLabel } from "../articles/networks";
import { deskHeader, groupByDay, pageKind, readingMinutes, scrollProgress, startsWithImage, withStoredMedia } from "../articles/desk";
import type { AssetDto } from "../api";
import { renderMarkdown } from "../markdown";

describe("networks", () => {
  test.each([
    ["https://x.com/studio/status/1", "X"],
    ["https://twitter.com/studio/status/1", "X"],
    ["https://mobile.twitter.com/studio", "X"],
    ["https://www.instagram.com/p/abc/", "Instagram"],
    ["https://m.facebook.com/story", "Facebook"],
    ["https://www.threads.net/@studio/post/1", "Threads"],
    ["https://threads.com/@studio", "Threads"],
    ["https://bsky.app/profile/studio.bsky.social/post/3k", "Bluesky"],
    ["https://mastodon.social/@studio/1", "Mastodon"],
    ["https://notx.com/a", null],
    ["https://example.com/x.com", null],
    ["not an address", null],
  ])("%s is %s", (url, name) => {
    expect(networkOf(url)?.name ?? null).toBe(name);
  });

  test("link cards name the network, else the site, else the item", () => {
    expect(siteLabel({ source_url: "https://x.com/a", site_name: "X (formerly Twitter)", name: "x.com" })).toBe("X");
    expect(siteLabel({ source_url: "https://blog.example/a", site_name: "The Blog", name: "blog.example" })).toBe("The Blog");
    expect(siteLabel({ source_url: "https://blog.example/a", site_name: null, name: "blog.example" })).toBe("blog.example");
  });

  test.each([
    ["Studio (@studio) on X", { name: "Studio", handle: "@studio" }],
    ["Studio (@studio)", { name: "Studio", handle: "@studio" }],
    ["Studio on Bluesky", { name: "Studio", handle: "bsky.app/profile" }],
    ["Studio on X", { name: "Studio", handle: "@studio" }],
    ["", { name: null, handle: "@studio" }],
  ])("the author of %j", (title, want) => {
    const url = title.includes("Bluesky") ? "https://bsky.app/profile/studio/post/1" : "https://x.com/studio/status/1";
    expect(postAuthor(title, url)).toEqual(want);
  });

  test.each([
    ["Studio on X", "Studio"],
    ["Une photo sur Instagram", "Une photo"],
    ["What I saw on Threads", "What I saw"],
    ["A day on the river", "A day on the river"],
    ["on X", "on X"],
  ])("title %j becomes %j", (title, want) => {
    expect(cleanLinkTitle(title)).toBe(want);
  });

  const author = { name: "Studio", handle: "@studio" };
  test.each([
    ["9:41", true],
    ["3:15 PM", true],
    ["12:05:33", true],
    ["1.2K Views", true],
    ["34 Reposts", true],
    ["Show more", true],
    ["Read 12 replies", true],
    ["Translate post", true],
    ["@studio", true],
    ["Studio", true],
    ["[@someone](https://x.com/someone)", true],
    ["Jun 3 · 2024", true],
    ["The light at 9:41 was unreal, and I stayed until the last ferry left.", false],
    ["@studio and I walked the whole coast that summer, forty kilometres in three days.", false],
    ["", false],
  ])("post line %j dropped: %s", (line, dropped) => {
    expect(isPostChrome(line, author)).toBe(dropped);
  });

  test("post text and media", () => {
    const md = "Studio\n@studio\nFirst light.\n![photo](https://pbs.example/m/1.jpg)\n![](https://pbs.example/profile_images/me.jpg)\n![video](https://pbs.example/v.jpg)\n9:41";
    expect(postText(md, author).trim()).toBe("First light.");
    expect(postMedia(md)).toEqual([
      { url: "https://pbs.example/m/1.jpg", video: false },
      { url: "https://pbs.example/v.jpg", video: true },
    ]);
  });
});

describe("desk", () => {
  test.each([
    [0, 1],
    [219, 1],
    [440, 2],
    [2200, 10],
  ])("%i words read in %i min", (words, minutes) => {
    expect(readingMinutes(words)).toBe(minutes);
  });

  test.each([
    ["NewsArticle", "News"],
    ["BlogPosting", "Blog post"],
    ["TechArticle", "Documentation"],
    ["ScholarlyArticle", "Paper"],
    ["LiveBlogPosting", "Live blog"],
    ["OpinionNewsArticle", "Opinion"],
    ["SocialMediaPosting", "Post"],
    ["WebPage", "Web page"],
    ["Thing", null],
  ])("%s is shown as %s", (type, label) => {
    expect(pageKind(type)).toBe(label);
  });

  test("days with unread counts", () => {
    const day = 86400;
    const now = new Date(2026, 4, 10, 12).getTime();
    const t = now / 1000;
    const items = [
      { id: 1, hash: "a", created_at: t },
      { id: 2, hash: "b", created_at: t - 60 },
      { id: 3, hash: "c", created_at: t - day },
      { id: 4, hash: "d", created_at: t - 10 * day },
    ] as AssetDto[];
    const groups = groupByDay(items, (a) => a.hash === "a", now);
    expect(groups.map((g) => [g.label, g.items.length, g.unread])).toEqual([
      ["Today", 2, 1],
      ["Yesterday", 1, 1],
      ["April 30, 2026", 1, 1],
    ]);
    expect(deskHeader(4, 3)).toBe("4 saved, 3 you have not read yet. Use ↑ ↓ to move through the list.");
  });

  test("stored pictures come from the vault, others stay", () => {
    const html = renderMarkdown("![a](https://p.example/1.png) ![b](https://p.example/2.png) [l](https://p.example/1.png)");
    const out = withStoredMedia(html, { "https://p.example/1.png": "/v/originals/ab/x.png" }, (p) => "asset://localhost/" + encodeURIComponent(p));
    expect(out).toContain('<img src="asset://localhost/%2Fv%2Foriginals%2Fab%2Fx.png" alt="a">');
    expect(out).toContain('<img src="https://p.example/2.png" alt="b">');
    expect(out).toContain('<a href="https://p.example/1.png">l</a>');
    expect(startsWithImage("  ![c](x)\ntext")).toBe(true);
    expect(startsWithImage("text ![c](x)")).toBe(false);
  });

  test("progress over the scrollable height", () => {
    expect(scrollProgress(0, 2000, 1000)).toBe(0);
    expect(scrollProgress(500, 2000, 1000)).toBe(0.5);
    expect(scrollProgress(1000, 2000, 1000)).toBe(1);
    expect(scrollProgress(0, 800, 1000)).toBe(1);
  });
});
