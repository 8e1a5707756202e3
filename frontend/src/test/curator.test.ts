import { appliedLine, catalogLabel, catalogedLine, pushFeed, FEED_SIZE, type CuratorReport } from "../curator/curator";

const report = (total: number, to_catalog: number): CuratorReport => ({ total, to_catalog, untagged: 0, untitled: 0, indexed: 0, key_present: true, auto: false });

test.each([
  [catalogedLine(report(10, 3)), "7 of 10 items cataloged"],
  [catalogLabel(1), "Catalog 1 item"],
  [catalogLabel(3), "Catalog 3 items"],
  [appliedLine("Moody", 1), "Collection “Moody” created with 1 item."],
  [appliedLine("Moody", 2), "Collection “Moody” created with 2 items."],
  [appliedLine("Empty", 0), "Collection “Empty” created with 0 items."],
])("%s", (got, want) => expect(got).toBe(want));

test("the feed keeps the newest items first, at most 60", () => {
  let feed = pushFeed([], { id: 1, title: "a", tags: [] });
  for (let i = 2; i <= 70; i++) feed = pushFeed(feed, { id: i, title: String(i), tags: [] });
  expect(feed.length).toBe(FEED_SIZE);
  expect([feed[0].id, feed[FEED_SIZE - 1].id]).toEqual([70, 11]);
});
