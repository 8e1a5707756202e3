#!/usr/bin/env bash
# Link checks and the page preview through the test bridge: `check_link`
# against the loopback fixture server (the status stored, the item's metadata
# file left as it was), and `peek_url` with the window calls it makes.
# Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
PYTHONPATH="$HERE" PYTHONDONTWRITEBYTECODE=1 exec python3 - "$BUILD" <<'PY'
import glob, json, os, shutil, sqlite3, subprocess, sys, urllib.request

from bridge_harness import *

build = sys.argv[1]
tmp = temp_folder("links")
routes = [
    {"method": "HEAD", "path": "/refuses-head", "status": 405},
    {"method": "GET", "path": "/refuses-head", "status": 206, "body": "x"},
    {"path": "/gone", "status": 404},
]
with open(f"{tmp}/routes.json", "w") as f: json.dump(routes, f)
server = subprocess.Popen([f"{build}/fixture_server", f"{tmp}/routes.json"], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True)
proc = None
try:
    site = f"http://127.0.0.1:{server.stdout.readline().strip()}"
    proc = launch(f"{build}/corvane", environment(tmp))
    db = sqlite3.connect(glob.glob(f"{tmp}/cfg/caches/*/catalog.db")[0], isolation_level=None)
    root = ok("library_root")

    def add_bookmark(n, url):
        h = f"{n:016x}"
        db.execute("INSERT INTO assets (id, hash, path, name, width, height, ratio, kind, source_url, created_at) "
                   "VALUES (?, ?, '', ?, 0, 0, 1, 'bookmark', ?, 100)", (n, h, f"site{n}", url))
        ok("set_rating", {"assetId": n, "rating": 3})  # writes the item's metadata file

    def item_files():
        found = {}
        for path in glob.glob(f"{root}/**/*.corvane", recursive=True):
            with open(path, "rb") as f: found[path] = f.read()
        return found

    add_bookmark(1, f"{site}/refuses-head")
    add_bookmark(2, f"{site}/gone")
    add_bookmark(3, None)
    before = item_files()
    check(len(before) >= 2, f"metadata files written: {sorted(before)}")

    for n, status in [(1, 206), (2, 404)]:
        got = ok("check_link", {"assetId": n})
        check(got == status, f"check_link {n}: {got!r}, wanted {status}")
        row = db.execute("SELECT link_status, checked_at, typeof(checked_at) FROM assets WHERE id = ?", (n,)).fetchone()
        check(row[0] == status and row[2] == "integer" and row[1] > 1_600_000_000, f"stored for {n}: {row}")
    check(err("check_link", {"assetId": 3}) == "This item has no URL.", "no address")
    check(err("check_link", {"assetId": 99}) == "Query returned no rows", "no item")
    err("check_link", {})
    check(item_files() == before, "check_link leaves the metadata files as they were")

    with urllib.request.urlopen(site + "/__log", timeout=5) as r: log = json.loads(r.read())
    seen = [(e["method"], e["target"]) for e in log if e["target"] != "/__log"]
    check(seen == [("HEAD", "/refuses-head"), ("GET", "/refuses-head"), ("HEAD", "/gone")], f"requests: {seen}")

    # ---- the page preview ----
    request("POST", "/test/clear", "{}")
    for address, text in [("file:///etc/hosts", "Only web links can be previewed."),
                          ("mailto:a@b.c", "Only web links can be previewed."),
                          ("not an address", "This is not a web address.")]:
        got = err("peek_url", {"url": address})
        check(got == text, f"peek_url {address!r}: {got!r}")
    check(ok("peek_url", {"url": f"  {site}/gone  ", "title": " Gone "}) is None, "peek_url answers null")
    check(ok("peek_url", {"url": f"{site}/refuses-head", "title": None}) is None, "second peek_url")
    calls = json.loads(request("GET", "/test/calls")[1])
    made = [c for c in calls if c["call"] == "create_window"]
    check(len(made) == 1, f"one preview window: {made}")
    if made:
        w = made[0]
        check((w["label"], w["url"], w["title"]) == ("peek", f"{site}/gone", "127.0.0.1 \u00b7 Gone"), f"window {w}")
        check((w["width"], w["height"], w["min_width"], w["min_height"]) == (1100, 760, 480, 320), f"size {w}")
        check("corvane://peek-close" in w["init_script"], "the closing script goes with the window")
    moved = [c for c in calls if c["call"] == "navigate_window"]
    check(moved == [{"call": "navigate_window", "label": "peek", "url": f"{site}/refuses-head"}], f"navigated: {moved}")
    titles = [c["title"] for c in calls if c["call"] == "set_window_title"]
    check(titles == ["127.0.0.1"], f"retitled: {titles}")
    ok("peek_close")
    check([c["label"] for c in json.loads(request("GET", "/test/calls")[1]) if c["call"] == "close_window"] == ["peek"],
          "peek_close closes the preview")
finally:
    if proc: terminate(proc)
    server.stdin.close()
    server.wait(timeout=10)
    shutil.rmtree(tmp, ignore_errors=True)
finish("links bridge")
PY
