#!/usr/bin/env bash
# Library browsing through the test bridge: a small catalog filled beside the
# running back end, then the grid query, item records, counts and an argument
# error answered over HTTP exactly as the page receives them.
# Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
PYTHONPATH="$HERE" PYTHONDONTWRITEBYTECODE=1 exec python3 - "$BUILD/corvane" <<'PY'
import glob, shutil, sqlite3, sys

from bridge_harness import *

exe = sys.argv[1]
tmp = temp_folder("browse")
proc = launch(exe, environment(tmp))
try:
    catalogs = glob.glob(f"{tmp}/cfg/caches/*/catalog.db")
    check(len(catalogs) == 1, f"one catalog: {catalogs}")
    db = sqlite3.connect(catalogs[0])
    h = lambda n: f"{n:016x}"
    rows = [
        # id, name, format, kind, title, created_at, deleted_at, extra columns
        (1, "ab-cd.png", "png", None, None, 100, None, {}),
        (2, "abc.png", "png", None, None, 200, None, {"rating": 4}),
        (3, "clip.MOV", "MOV", None, "Holiday", 300, None, {"duration": 2.5}),
        (4, "example.com", None, "bookmark", "Example", 400, None,
         {"description": "A *fine* page", "source_url": "https://example.com/", "link_status": 404}),
        (5, "gone.png", "png", None, None, 500, 900, {}),
    ]
    for id_, name, fmt, kind, title, created, deleted, extra in rows:
        cols = {"id": id_, "hash": h(id_), "path": f"originals/00/{h(id_)}.{fmt or 'png'}", "name": name,
                "format": fmt, "kind": kind, "title": title, "width": 10, "height": 20, "ratio": 0.5,
                "thumb_status": "done", "created_at": created, "deleted_at": deleted, **extra}
        db.execute(f"INSERT INTO assets ({','.join(cols)}) VALUES ({','.join('?' * len(cols))})", list(cols.values()))
    db.execute("INSERT INTO tags (id, name) VALUES (1, 'cats')")
    db.execute("INSERT INTO asset_tags VALUES (2, 1)")
    db.commit()

    root = invoke("library_root")["value"]
    grid = [
        ({"query": ""}, [1, 2, 3, 4]),
        ({"query": "ab"}, [1]),                      # a whole word: not abc.png
        ({"query": "abcd"}, []),
        ({"query": "cats"}, [2]),                    # substring over tag names
        ({"query": "", "view": "trash"}, [5]),
        ({"query": "", "view": "Trash"}, [1, 2, 3, 4]),
        ({"query": "", "view": "media"}, [1, 2, 3]),
        ({"query": "", "kinds": ["font"]}, [1, 2, 3, 4]),
        ({"query": "", "broken": True}, [4]),
        ({"query": "", "minRating": 3}, [2]),
        ({"query": "", "dir": "desc"}, [4, 3, 2, 1]),
        ({"query": "", "dir": "DESC"}, [1, 2, 3, 4]),
        ({"query": "", "semanticIds": [3, 99, 1]}, [3, 1]),
        ({"query": "", "format": "JPEG"}, []),
    ]
    for args, want in grid:
        got = invoke("search_assets", args)
        ids = [r["id"] for r in got.get("value", [])]
        check(got.get("ok") and ids == want, f"search_assets {args}: {ids} {got.get('error')}")

    # Exact records as the page receives them: key order, absent keys.
    text = invoke_text("get_asset", {"assetId": 3})
    check(text == '{"ok":true,"value":{"id":3,"hash":"0000000000000003","name":"clip.MOV","title":"Holiday",'
                  '"rel":"originals/00/0000000000000003.MOV","width":10,"height":20,"ratio":0.5,"rating":0,'
                  '"is_video":true,"duration":2.5,"kind":"video","created_at":300}}', f"get_asset 3: {text}")
    bookmark = invoke("get_asset", {"assetId": 4})["value"]
    check(bookmark.get("thumb_path") == "" and bookmark.get("excerpt") == "A fine page"
          and "favicon_path" not in bookmark and bookmark.get("link_status") == 404, f"bookmark {bookmark}")
    check(invoke("get_asset", {"assetId": 77}) == {"ok": False, "error": "Query returned no rows"}, "unknown id")
    check(invoke("last_added")["value"]["id"] == 4, "last_added")
    check(invoke_text("library_counts", {}) ==
          '{"ok":true,"value":{"all":4,"uncategorized":4,"untagged":3,"bookmarks":1,"articles":0,"media":3,'
          '"captures":0,"trash":1}}', "library_counts")
    stats = invoke("library_stats", {"query": "", "view": "bookmarks"})["value"]
    check(stats["title"] == "Bookmarks" and stats["total"] == 1 and stats["broken"] == 1, f"stats {stats}")
    check(invoke("tags_for_assets", {"assetIds": [1, 2]})["value"] == [{"id": 1, "name": "cats", "count": 1}],
          "tags_for_assets")
    check(invoke("search_assets", {}) == {"ok": False, "error": "invalid args `query` for command `search_assets`: "
                                                              "command search_assets missing required key query"},
          "missing query")
finally:
    terminate(proc)
    shutil.rmtree(tmp, ignore_errors=True)
finish("browse bridge")
PY
