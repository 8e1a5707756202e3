import { filterArgs, GridQueryRunner, gridQueryKey, kindsFor, runGridQuery, canReloadInPlace, reloadItems, searchArgs, showsHead, type GridResult, type GridState, type Timers } from "../gridQuery";
import type { Args, AssetDto } from "../api";
import { DEFAULT_ADDONS } from "../prefs";

function state(over: Partial<GridState> = {}): GridState {
  return {
    view: "all", folder: null, tag: null, text: "", mode: "auto", similarTo: null,
    colors: [], colorTolerance: 0.22, createdFrom: null, createdTo: null, minRating: null,
    site: null, format: null, broken: false, sort: "import", dir: "desc",
    articleSort: "saved", articleDir: "desc", linkSort: "title", linkDir: "asc",
    shuffleSeed: null, addons: { ...DEFAULT_ADDONS }, engineOn: false, ...over,
  };
}

const item = (id: number): AssetDto => ({ id, hash: `h${id}`, rel: `r${id}`, name: `n${id}` });

describe("arguments", () => {
  test.each([
    ["grid sort", state(), { sort: "import", dir: "desc", view: "all", kinds: null, broken: null, shuffleSeed: null }],
    ["articles sort", state({ view: "articles" }), { sort: "saved", dir: "desc", view: "articles" }],
    ["links sort and broken", state({ view: "bookmarks", broken: true }), { sort: "title", dir: "asc", broken: true }],
    ["shuffle", state({ shuffleSeed: 12345 }), { sort: "random", shuffleSeed: 12345 }],
    ["collection drops the view", state({ view: "trash", folder: 4 }), { folder: 4, view: null, kinds: null }],
    ["rating 0 is no filter", state({ minRating: 0 }), { minRating: null }],
    ["colours", state({ colors: ["#aabbcc"], colorTolerance: 0.3 }), { colors: ["#aabbcc"], colorTolerance: 0.3 }],
    ["no colours", state(), { colors: null }],
    ["dates", state({ createdFrom: 10, createdTo: 20 }), { createdFrom: 10, createdTo: 20 }],
  ])("%s", (_n, s, want) => {
    expect(filterArgs(s)).toMatchObject(want);
  });

  test("one object carries every key the back end reads, by name", () => {
    const args = searchArgs(state({ text: "ignored" }), "sky", [3, 1]);
    expect(Object.keys(args).sort()).toEqual(
      ["query", "colors", "colorTolerance", "folder", "tag", "sort", "dir", "view", "minRating", "site", "format", "kinds", "semanticIds", "createdFrom", "createdTo", "shuffleSeed", "broken"].sort(),
    );
    expect(args).toMatchObject({ query: "sky", semanticIds: [3, 1] });
  });

  test.each([
    ["both add-ons on", "all", { links: true, articles: true }, null],
    ["trash", "trash", { links: false, articles: false }, null],
    ["links only", "all", { links: true, articles: false }, ["image", "video", "bookmark"]],
    ["articles only", "all", { links: false, articles: true }, ["image", "video", "article"]],
    ["neither", "media", { links: false, articles: false }, ["image", "video"]],
  ] as const)("kinds with %s", (_n, view, a, want) => {
    expect(kindsFor(view, { ...DEFAULT_ADDONS, ...a })).toEqual(want);
  });

  test.each([
    ["the engine, without search text", state(), 0, state({ engineOn: true }), 0, true],
    ["trailing spaces", state({ text: "sky" }), 0, state({ text: "sky " }), 0, true],
    ["the engine, with search text", state({ text: "sky" }), 0, state({ text: "sky", engineOn: true }), 0, false],
    ["a reload", state(), 0, state(), 1, false],
    ["another view", state(), 0, state({ view: "media" }), 0, false],
    ["another colour tolerance", state(), 0, state({ colorTolerance: 0.3 }), 0, false],
  ] as const)("query key: %s", (_n, a, ra, b, rb, same) => {
    expect(gridQueryKey(a, ra) === gridQueryKey(b, rb)).toBe(same);
  });
});

// A back end answering search_assets by query text or by semantic ids.
function backend(words: Record<string, number[]>, meaning: Record<string, number[]> | "fail") {
  const calls: { cmd: string; args: Args }[] = [];
  const run = async <T,>(cmd: string, args: Args): Promise<T> => {
    calls.push({ cmd, args });
    if (cmd === "semantic_ids") {
      if (meaning === "fail") throw "model failed";
      return (meaning[args.query as string] ?? []) as T;
    }
    if (cmd === "search_assets") {
      if (args.semanticIds) return (args.semanticIds as number[]).map(item) as T;
      return (words[args.query as string] ?? []).map(item) as T;
    }
    throw `Command ${cmd} not found`;
  };
  return { run, calls };
}

describe("word and meaning results", () => {
  test("one character runs only the word search, even with the engine on", async () => {
    const b = backend({ a: [1] }, { a: [9] });
    const r = await runGridQuery(state({ text: "a", engineOn: true }), b.run);
    expect(b.calls.map((c) => c.cmd)).toEqual(["search_assets"]);
    expect(r.items.map((a) => a.id)).toEqual([1]);
  });

  test("auto with the engine merges words first, then new meaning results", async () => {
    const b = backend({ abc: [1, 2] }, { abc: [2, 3, 4] });
    const r = await runGridQuery(state({ text: "abc", engineOn: true }), b.run);
    expect(r.items.map((a) => a.id)).toEqual([1, 2, 3, 4]);
    expect(r.wordCount).toBe(2);
    expect(r.source).toBe("mixed");
  });

  test("the mixed result holds at most 80 items", async () => {
    const b = backend({ sky: [1, 2, 3] }, { sky: Array.from({ length: 100 }, (_, i) => 100 + i) });
    const r = await runGridQuery(state({ text: "sky", engineOn: true }), b.run);
    expect(r.items).toHaveLength(80);
    expect(r.items.slice(0, 3).map((a) => a.id)).toEqual([1, 2, 3]);
  });

  test("text mode never asks for meaning", async () => {
    const b = backend({ abc: [1] }, { abc: [2] });
    await runGridQuery(state({ text: "abc", engineOn: true, mode: "text" }), b.run);
    expect(b.calls.some((c) => c.cmd === "semantic_ids")).toBe(false);
  });

  test("meaning mode shows only meaning results, an empty grid when there are none", async () => {
    const b = backend({ abc: [1] }, { abc: [5, 6] });
    expect((await runGridQuery(state({ text: "abc", engineOn: true, mode: "meaning" }), b.run)).items.map((a) => a.id)).toEqual([5, 6]);
    const none = backend({ abc: [1] }, {});
    expect((await runGridQuery(state({ text: "abc", engineOn: true, mode: "meaning" }), none.run)).items).toEqual([]);
  });

  test("a failing meaning step falls back to the word results", async () => {
    const b = backend({ abc: [1] }, "fail");
    const r = await runGridQuery(state({ text: "abc", engineOn: true }), b.run);
    expect(r.items.map((a) => a.id)).toEqual([1]);
  });

  test.each([
    ["short text", "abc", { abc: [] }, false],
    ["few word results", "boat", { boat: [1] }, true],
    ["many word results, short text", "boat", { boat: [1, 2, 3] }, false],
    ["three words", "red old boat", { "red old boat": [1, 2, 3] }, true],
    ["long text", "boats in the harbour", { "boats in the harbour": [1, 2, 3] }, true],
  ])("auto without the engine: %s", async (_n, text, words, asks) => {
    const b = backend(words as Record<string, number[]>, {});
    await runGridQuery(state({ text }), b.run);
    expect(b.calls.some((c) => c.cmd === "semantic_ids")).toBe(asks);
  });

  test("without the engine, meaning results replace words only when they are more", async () => {
    const more = backend({ boat: [1] }, { boat: [7, 8] });
    expect((await runGridQuery(state({ text: "boat" }), more.run)).items.map((a) => a.id)).toEqual([7, 8]);
    const fewer = backend({ boat: [1, 2] }, { boat: [7] });
    expect((await runGridQuery(state({ text: "boat" }), fewer.run)).items.map((a) => a.id)).toEqual([1, 2]);
  });

  test("a similarity pick shows the similar items; none gives an empty grid", async () => {
    const calls: string[] = [];
    const run = async <T,>(cmd: string, args: Args): Promise<T> => {
      calls.push(cmd);
      if (cmd === "similar_assets") return (args.assetId === 1 ? [item(4), item(5)] : []) as T;
      return ((args.semanticIds as number[]) ?? []).map(item) as T;
    };
    expect((await runGridQuery(state({ similarTo: 1 }), run)).items.map((a) => a.id)).toEqual([4, 5]);
    expect((await runGridQuery(state({ similarTo: 2 }), run)).items).toEqual([]);
    expect(calls).toEqual(["similar_assets", "search_assets", "similar_assets"]);
  });

  test("a failing word search empties the grid", async () => {
    const r = await runGridQuery(state({ text: "x" }), async () => Promise.reject("db gone"));
    expect(r.items).toEqual([]);
  });
});

describe("runner", () => {
  function fakeTimers() {
    let now = 0;
    const due: { at: number; fn: () => void; id: number }[] = [];
    let next = 1;
    const timers: Timers = {
      set: (fn, ms) => {
        const id = next++;
        due.push({ at: now + ms, fn, id });
        return id;
      },
      clear: (h) => {
        const i = due.findIndex((d) => d.id === h);
        if (i >= 0) due.splice(i, 1);
      },
    };
    const advance = (ms: number) => {
      now += ms;
      for (const d of due.filter((d) => d.at <= now)) {
        due.splice(due.indexOf(d), 1);
        d.fn();
      }
    };
    return { timers, advance };
  }

  test("typing waits 90 ms and only the last text is queried", async () => {
    const { timers, advance } = fakeTimers();
    const ran: string[] = [];
    const shown: string[] = [];
    const runner = new GridQueryRunner(
      (_r, s) => shown.push(s.text),
      async (s) => (ran.push(s.text), { items: [], wordCount: null, source: "words" }),
      timers,
    );
    runner.request(state({ text: "s" }), true);
    advance(50);
    runner.request(state({ text: "sk" }), true);
    advance(89);
    expect(ran).toEqual([]);
    advance(1);
    expect(ran).toEqual(["sk"]);
    await Promise.resolve();
    expect(shown).toEqual(["sk"]);
  });

  test("other changes run at once and drop a waiting text query", async () => {
    const { timers, advance } = fakeTimers();
    const ran: string[] = [];
    const runner = new GridQueryRunner(() => {}, async (s) => (ran.push(`${s.text}/${s.view}`), { items: [], wordCount: null, source: "words" }), timers);
    runner.request(state({ text: "sky" }), true);
    runner.request(state({ text: "sky", view: "trash" }), false);
    expect(ran).toEqual(["sky/trash"]);
    advance(200);
    expect(ran).toEqual(["sky/trash"]);
  });

  test("an answer overtaken by a newer query is thrown away", async () => {
    const resolvers: ((r: GridResult) => void)[] = [];
    const shown: number[] = [];
    const runner = new GridQueryRunner(
      (r) => shown.push(r.items[0].id),
      () => new Promise<GridResult>((res) => resolvers.push(res)),
    );
    runner.request(state(), false);
    runner.request(state({ view: "media" }), false);
    resolvers[1]({ items: [item(2)], wordCount: null, source: "words" });
    await new Promise((r) => setTimeout(r, 0));
    resolvers[0]({ items: [item(1)], wordCount: null, source: "words" });
    await new Promise((r) => setTimeout(r, 0));
    expect(shown).toEqual([2]);
  });
});

describe("head of a long answer", () => {
  test.each([
    ["no search text", state(), true],
    ["a view and filters", state({ view: "media", minRating: 3, colors: ["#aabbcc"] }), true],
    ["search text", state({ text: "sky" }), false],
    ["a similarity pick", state({ similarTo: 8 }), false],
  ])("offered to search_assets with %s", async (_n, s, offered) => {
    const got: boolean[] = [];
    const run = async <T,>(cmd: string, _args: Args, onHead?: (h: AssetDto[]) => void): Promise<T> => {
      if (cmd === "search_assets") got.push(onHead !== undefined);
      return [item(1)] as T;
    };
    await runGridQuery(s, run, () => {});
    expect(got).toEqual([offered]);
  });

  test("shows as a partial result before the whole one, never after it or for an overtaken query", async () => {
    const heads: ((h: AssetDto[]) => void)[] = [];
    const resolvers: ((r: GridResult) => void)[] = [];
    const shown: string[] = [];
    const runner = new GridQueryRunner(
      (r) => shown.push(`${r.partial ? "head" : "whole"} ${r.items.map((a) => a.id).join(",")}`),
      (_s, onHead) => (heads.push(onHead), new Promise<GridResult>((res) => resolvers.push(res))),
    );
    const settle = () => new Promise((r) => setTimeout(r, 0));
    runner.request(state(), false);
    heads[0]([item(1), item(2)]);
    resolvers[0]({ items: [item(1), item(2), item(3)], wordCount: null, source: "words" });
    await settle();
    heads[0]([item(1)]);
    runner.request(state({ view: "media" }), false);
    heads[0]([item(1)]);
    heads[1]([]);
    expect(shown).toEqual(["head 1,2", "whole 1,2,3"]);
  });
});

test.each([
  ["a first answer", "q", null, { items: [], wordCount: null, source: "words" }, true],
  ["another query", "q2", "q", { items: [item(1)], wordCount: null, source: "words" }, true],
  ["a reload of the query shown whole", "q", "q", { items: [item(1)], wordCount: null, source: "words" }, false],
  ["a reload while only a head is shown", "q", "q", { items: [item(1)], wordCount: null, source: "words", partial: true }, true],
  ["a reload of an empty result", "q", "q", { items: [], wordCount: null, source: "words" }, true],
] as [string, string, string | null, GridResult, boolean][])("the head of a long answer goes on screen: %s", (_n, query, shownQuery, shown, want) => {
  expect(showsHead(query, shownQuery, shown)).toBe(want);
});

describe("reload of single items", () => {
  test.each([
    ["plain All view", state(), 3, true],
    ["Captures view", state({ view: "captures" }), 1, true],
    ["too many items", state(), 51, false],
    ["inside a collection", state({ folder: 2 }), 1, false],
    ["a tag", state({ tag: 2 }), 1, false],
    ["a rating filter", state({ minRating: 3 }), 1, false],
    ["search text", state({ text: "sky" }), 1, false],
    ["similarity pick", state({ similarTo: 8 }), 1, false],
    ["shuffle", state({ shuffleSeed: 5 }), 1, false],
    ["another sort", state({ sort: "name" }), 1, false],
    ["Trash", state({ view: "trash" }), 1, false],
  ])("%s", (_n, s, count, want) => {
    expect(canReloadInPlace(s, count)).toBe(want);
  });

  test("replaces edited items in place and keeps their pin state", async () => {
    const items = [{ ...item(1), pinned: true }, item(2)];
    const run = async <T,>(_c: string, a: Args) => ({ ...item(a.assetId as number), title: "new", pinned: false }) as T;
    const out = await reloadItems([1], items, run);
    expect(out?.map((a) => [a.id, a.title ?? null, a.pinned ?? null])).toEqual([[1, "new", true], [2, null, null]]);
  });

  test("an item that is gone asks for a full reload", async () => {
    expect(await reloadItems([1], [item(1)], async () => Promise.reject("no rows"))).toBeNull();
  });
});
