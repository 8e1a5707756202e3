#!/usr/bin/env bash
# Library editing through the test bridge: collections, tags, item edits, the
# trash and markers answered over HTTP exactly as the page receives them, with
# the catalog and the vault's metadata files read back beside the running back end.
# Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
PYTHONPATH="$HERE" PYTHONDONTWRITEBYTECODE=1 exec python3 - "$BUILD/corvane" <<'PY'
import glob, os, shutil, sqlite3, sys, time, tomllib

from bridge_harness import *

exe = sys.argv[1]
tmp = temp_folder("edit")
proc = launch(exe, environment(tmp))
try:
    catalogs = glob.glob(f"{tmp}/cfg/caches/*/catalog.db")
    check(len(catalogs) == 1, f"one catalog: {catalogs}")
    db = sqlite3.connect(catalogs[0], isolation_level=None)
    root = ok("library_root")
    h = lambda n: f"{n:016x}"
    rel = lambda n: f"originals/{h(n)[:2]}/{h(n)}.png"

    def add_item(n, path=None, **cols):
        path = rel(n) if path is None else path
        row = {"id": n, "hash": h(n), "path": path, "name": f"item{n}", "format": "png", "width": 10,
               "height": 10, "ratio": 1.0, "thumb_status": "done", "created_at": 100 + n, **cols}
        db.execute(f"INSERT INTO assets ({','.join(row)}) VALUES ({','.join('?' * len(row))})", list(row.values()))
        if path == rel(n):
            os.makedirs(os.path.dirname(f"{root}/{path}"), exist_ok=True)
            open(f"{root}/{path}", "wb").write(b"pixels")

    def one(sql, *args):
        r = db.execute(sql, args).fetchone()
        return r[0] if r else None

    def item_file(n): return f"{root}/{rel(n)}.corvane"
    def sidecar(n):
        with open(item_file(n), "rb") as f: return tomllib.load(f)
    def collection(uid):
        with open(f"{root}/collections/{uid}.toml", "rb") as f: return tomllib.load(f)

    OLD = 1_000_000_000
    def age(ids):
        for n in ids:
            if not os.path.exists(item_file(n)): ok("set_rating", {"assetId": n, "rating": 0})
            os.utime(item_file(n), (OLD, OLD))
    def rewritten(ids): return [n for n in ids if os.stat(item_file(n)).st_mtime > OLD + 10]

    for n in range(1, 7): add_item(n)

    # ---- collections: tree order with the case rules ----
    fid = {}
    for name, parent in [("b", None), ("A", None), ("z", "A"), ("Art Deco", None), ("Art", None), ("child", "Art")]:
        fid[name] = ok("create_folder", {"name": name, "parentId": fid.get(parent)})
    fid["deep"] = ok("create_folder", {"name": "deep", "parentId": fid["z"]})
    listed = [(r["name"], r["depth"]) for r in ok("list_folders")]
    check(listed == [("A", 0), ("z", 1), ("deep", 2), ("Art", 0), ("child", 1), ("Art Deco", 0), ("b", 0)],
          f"tree order {listed}")
    stray = ok("create_folder", {"name": "stray", "parentId": 98765})
    check(one("SELECT parent_id FROM folders WHERE id = ?", stray) is None, "missing parent gives top level")
    ok("delete_folder", {"id": stray})

    # Moves onto itself, into a descendant, and around a hand-made loop.
    check(ok("move_folder", {"id": fid["A"], "newParentId": fid["A"]}) is None, "move onto itself")
    into = "A folder cannot be moved into itself or one of its subfolders."
    check(err("move_folder", {"id": fid["A"], "newParentId": fid["deep"]}) == into, "move into a descendant")
    check(err("move_folder", {"id": fid["A"], "newParentId": 55555}) == "Query returned no rows", "move under nothing")
    l1 = ok("create_folder", {"name": "loop1", "parentId": None})
    l2 = ok("create_folder", {"name": "loop2", "parentId": l1})
    db.execute("UPDATE folders SET parent_id = ? WHERE id = ?", (l2, l1))
    t0 = time.time()
    check(err("move_folder", {"id": fid["b"], "newParentId": l1}) == into, "hand-made loop refused")
    check(time.time() - t0 < 5, "loop walk ends")
    check(ok("list_tags") is not None, "catalog writer still free after the loop")
    ok("move_folder", {"id": fid["b"], "newParentId": fid["Art Deco"]})
    check(collection(one("SELECT uid FROM folders WHERE id = ?", fid["b"]))["parent"] ==
          one("SELECT uid FROM folders WHERE id = ?", fid["Art Deco"]), "moved collection file names its parent")

    # ---- membership and pins: only changed ids, only their files ----
    z = fid["z"]
    ok("set_folder_membership", {"assetId": 1, "folderId": z, "member": True})
    ok("set_pinned", {"assetId": 1, "folderId": z, "pinned": True})
    zuid = one("SELECT uid FROM folders WHERE id = ?", z)
    check(sidecar(1).get("collections") == [zuid] and sidecar(1).get("pinned") == [zuid], f"pinned file {sidecar(1)}")
    age([1, 2, 3])
    got = ok("set_folder_membership_many", {"assetIds": [1, 2, 3, 3], "folderId": z, "member": True})
    check(got == [2, 3], f"membership many answers the changed ids: {got}")
    check(rewritten([1, 2, 3]) == [2, 3], f"membership rewrites only changed files: {rewritten([1, 2, 3])}")
    check(ok("set_folder_membership_many", {"assetIds": [], "folderId": z, "member": True}) == [], "empty selection")

    # ---- delete and restore round trips ----
    zfile = f"{root}/collections/{zuid}.toml"
    snap = ok("delete_folder", {"id": z})
    check(list(snap) == ["uid", "name", "parent_id", "icon", "color", "members", "children"], f"snapshot keys {snap}")
    check(snap["uid"] == zuid and snap["members"] == [1, 2, 3] and snap["children"] == [fid["deep"]], f"snap {snap}")
    check(not os.path.exists(zfile), "collection file removed")
    check(one("SELECT parent_id FROM folders WHERE id = ?", fid["deep"]) == fid["A"], "child moved up")
    check("collections" not in sidecar(2), "membership gone from the item file")
    back = ok("restore_folder", {"snap": snap})
    check(one("SELECT uid FROM folders WHERE id = ?", back) == zuid and os.path.exists(zfile), "uid and file kept")
    check(one("SELECT parent_id FROM folders WHERE id = ?", fid["deep"]) == back, "children back")
    check(sidecar(2).get("collections") == [zuid] and "pinned" not in sidecar(1), "members back, pins not")
    again = ok("restore_folder", {"snap": snap})
    uid2 = one("SELECT uid FROM folders WHERE id = ?", again)
    check(again != back and uid2 != zuid and os.path.exists(f"{root}/collections/{uid2}.toml"), "double restore")
    check(one("SELECT COUNT(*) FROM folders WHERE uid = ?", zuid) == 1, "one collection per uid")

    # ---- tags ----
    for n, name in [(1, "cherry"), (1, "Banana"), (2, " apple "), (2, "   ")]:
        ok("add_tag", {"assetId": n, "name": name})
    check([t["name"] for t in ok("list_tags")] == ["apple", "Banana", "cherry"], "tag order ignores case")
    age([1, 2, 3])
    got = ok("add_tag_many", {"assetIds": [1, 2, 3], "name": "cherry"})
    check(got == [2, 3] and rewritten([1, 2, 3]) == [2, 3], f"add_tag_many {got} {rewritten([1, 2, 3])}")
    check(sidecar(3).get("tags") == ["cherry"], "tag in the item file")
    age([1, 2, 3])
    got = ok("remove_tag_many", {"assetIds": [1, 3], "name": "CHERRY"})
    check(got == [1, 3] and rewritten([1, 2, 3]) == [1, 3], f"remove_tag_many {got}")
    check(ok("remove_tag_many", {"assetIds": [1], "name": "nothing"}) == [], "unknown tag")
    banana = one("SELECT id FROM tags WHERE name = 'Banana'")
    check(err("rename_tag", {"id": banana, "name": " apple "}) == "A tag \u201capple\u201d already exists", "rename clash")
    ok("rename_tag", {"id": banana, "name": "BANANA"})
    check(sidecar(1).get("tags") == ["BANANA"], f"renamed in the item file {sidecar(1)}")
    tsnap = ok("delete_tag", {"id": banana})
    check(tsnap == {"name": "BANANA", "members": [1]} and "tags" not in sidecar(1), f"delete_tag {tsnap}")
    tid = ok("restore_tag", {"snap": tsnap})
    check(tid != banana and sidecar(1).get("tags") == ["BANANA"], "restore_tag")

    # ---- item edits ----
    for given, stored in [(7, 5), (-2, 0), (4, 4)]:
        ok("set_rating", {"assetId": 4, "rating": given})
        check(one("SELECT rating FROM assets WHERE id = 4") == stored and sidecar(4).get("rating", 0) == stored,
              f"rating {given}")
    ok("set_rating_many", {"assetIds": [5, 6], "rating": 9})
    check(sidecar(5)["rating"] == 5 and sidecar(6)["rating"] == 5, "rating many clamps")
    check(err("set_kind", {"assetId": 4, "kind": "Article"}) == "Only links and articles can be converted.", "set_kind")
    ok("set_kind", {"assetId": 4, "kind": "article"})
    check(one("SELECT kind FROM assets WHERE id = 4") is None, "a picture stays a picture")
    ok("update_asset_text", {"assetId": 4, "title": "  Dusk ", "description": " \t "})
    check(one("SELECT title FROM assets WHERE id = 4") == "Dusk" and one("SELECT description FROM assets WHERE id = 4") is None,
          "text trims")
    ok("set_source_url", {"assetId": 4, "url": "  "})
    check(one("SELECT source_url FROM assets WHERE id = 4") is None, "blank address stored as NULL")
    check(sidecar(4).get("title") == "Dusk", "title in the item file")
    m2 = ok("add_marker", {"assetId": 4, "t": 9.5, "label": " end "})
    m1 = ok("add_marker", {"assetId": 4, "t": 1, "label": "  "})
    check(invoke_text("list_markers", {"assetId": 4}) ==
          f'{{"ok":true,"value":[{{"id":{m1},"t":1.0,"label":""}},{{"id":{m2},"t":9.5,"label":"end"}}]}}',
          "markers by time")
    check(sidecar(4).get("markers") == [{"t": 1.0}, {"t": 9.5, "label": "end"}], f"markers file {sidecar(4)}")
    ok("delete_marker", {"id": m2})
    check(sidecar(4).get("markers") == [{"t": 1.0}], "marker deleted from the file")
    ok("delete_asset", {"id": 4})
    check("deleted" in sidecar(4), "deletion time in the file")
    ok("restore_asset", {"id": 4}); ok("restore_asset", {"id": 4})
    check("deleted" not in sidecar(4) and one("SELECT deleted_at FROM assets WHERE id = 4") is None, "restore")

    # ---- permanent deletion ----
    def rows_of(n):
        return sum(one(f"SELECT COUNT(*) FROM {t} WHERE asset_id = ?", n)
                   for t in ["asset_tags", "asset_folders", "markers", "embeddings", "clip_vectors", "fonts"]) \
            + one("SELECT COUNT(*) FROM assets WHERE id = ?", n)
    def files_of(n):
        return [f"{root}/{rel(n)}", item_file(n), f"{root}/thumbs/{h(n)}_grid.jpg", f"{root}/thumbs/{h(n)}_preview.jpg"]
    def dress(n):
        db.execute("INSERT INTO embeddings VALUES (?, x'00', 'm', 0)", (n,))
        db.execute("INSERT INTO clip_vectors VALUES (?, x'00', 'm', 0)", (n,))
        db.execute("INSERT INTO fonts (asset_id, family, style) VALUES (?, 'F', 'R')", (n,))
        ok("add_marker", {"assetId": n, "t": 0, "label": "m"})
        ok("add_tag", {"assetId": n, "name": "doomed"})
        ok("set_folder_membership", {"assetId": n, "folderId": back, "member": True})
        os.makedirs(f"{root}/thumbs", exist_ok=True)
        for v in ["grid", "preview"]: open(f"{root}/thumbs/{h(n)}_{v}.jpg", "wb").write(b"jpg")
    for n in (5, 6): dress(n)
    check(rows_of(5) == 7 and all(os.path.exists(f) for f in files_of(5)), "item 5 fully dressed")
    check(ok("delete_asset_permanent", {"id": 5}) is None, "purge answers null")
    check(rows_of(5) == 0, "every row of the item gone")
    check(not any(os.path.exists(f) for f in files_of(5)), "every file of the item gone")

    db.execute("CREATE TRIGGER keep6 BEFORE DELETE ON assets WHEN OLD.id = 6 BEGIN SELECT RAISE(ABORT, 'held'); END")
    check(err("delete_asset_permanent", {"id": 6}) == "held", "failure before the commit answered")
    check(rows_of(6) == 7 and all(os.path.exists(f) for f in files_of(6)), "failure leaves rows and files")
    db.execute("DROP TRIGGER keep6")

    outside = f"{tmp}/outside.txt"
    open(outside, "w").write("keep")
    open(outside + ".corvane", "w").write("keep")
    add_item(40, path="../outside.txt", deleted_at=1)
    add_item(41, path=outside, deleted_at=1)
    ok("set_rating", {"assetId": 40, "rating": 2}); ok("set_rating", {"assetId": 41, "rating": 2})
    check(open(outside + ".corvane").read() == "keep", "edits write no metadata file outside the vault")
    ok("delete_asset", {"id": 6})
    check(ok("empty_trash") is None, "empty_trash")
    check(one("SELECT COUNT(*) FROM assets WHERE deleted_at IS NOT NULL") == 0 and rows_of(6) == 0, "trash emptied")
    check(open(outside).read() == "keep" and os.path.exists(outside + ".corvane"), "outside files left in place")
    check(ok("empty_trash") is None, "empty trash again")
finally:
    terminate(proc)
    shutil.rmtree(tmp, ignore_errors=True)
finish("edit bridge")
PY
