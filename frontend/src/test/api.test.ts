import { call, forgetLibraryRoot, quiet, withPaths, type AssetDto } from "../api";
import { clearJournal, recentErrors } from "../journal";
import { installFakeHost } from "./host";

const rec = (over: Partial<AssetDto>): AssetDto => ({ id: 1, hash: "abc", rel: "originals/ab/abc.png", name: "a.png", ...over });

test.each([
  ["relative path under the vault", { rel: "originals/ab/abc.png" }, "/v/originals/ab/abc.png", "/v/thumbs/abc_grid.jpg"],
  ["empty rel is the vault itself", { rel: "" }, "/v", "/v/thumbs/abc_grid.jpg"],
  ["absolute rel stays", { rel: "/elsewhere/x.png" }, "/elsewhere/x.png", "/v/thumbs/abc_grid.jpg"],
  ["own thumbnail kept", { thumb_path: "/t/x.jpg" }, "/v/originals/ab/abc.png", "/t/x.jpg"],
  ["null thumbnail replaced", { thumb_path: null }, "/v/originals/ab/abc.png", "/v/thumbs/abc_grid.jpg"],
])("paths: %s", (_n, over, path, thumb) => {
  const r = withPaths(rec(over), "/v");
  expect([r.path, r.thumb_path]).toEqual([path, thumb]);
});

test("record commands fetch the vault folder once per page", async () => {
  forgetLibraryRoot();
  const host = installFakeHost({
    library_root: "/vault",
    search_assets: [rec({ id: 1 }), rec({ id: 2, rel: "" })],
    get_asset: rec({ id: 3 }),
    last_added: null,
    library_counts: { all: 2 },
  });
  const list = await call<AssetDto[]>("search_assets", { query: "" });
  const one = await call<AssetDto>("get_asset", { assetId: 3 });
  expect(await call("last_added")).toBeNull();
  expect(await call("library_counts")).toEqual({ all: 2 });
  expect(list.map((a) => a.path)).toEqual(["/vault/originals/ab/abc.png", "/vault"]);
  expect(one.thumb_path).toBe("/vault/thumbs/abc_grid.jpg");
  expect(host.calls.filter((c) => c.cmd === "library_root")).toHaveLength(1);
});

test("quiet calls journal their failure and answer null", async () => {
  clearJournal();
  installFakeHost({});
  expect(await quiet("visual_model_status")).toBeNull();
  expect(recentErrors()).toHaveLength(1);
  expect(recentErrors()[0]).toMatch(/^\d{4}-\d\d-\d\dT[\d:.]+Z quiet visual_model_status: Command visual_model_status not found$/);
});
