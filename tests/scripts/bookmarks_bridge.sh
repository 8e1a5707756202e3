#!/usr/bin/env bash
# The web address import commands through the test bridge, against the loopback
# fixture server: the events of each road in order, the failure texts, the kind
# chosen, and a refetch.
# Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
PYTHONPATH="$HERE" PYTHONDONTWRITEBYTECODE=1 exec python3 - "$BUILD" <<'PY'
import json, shutil, subprocess, sys

from bridge_harness import *

build = sys.argv[1]
tmp = temp_folder("bookmarks")
html = [["Content-Type", "text/html"]]
prose = " ".join("boats" if i % 9 else "harbour." for i in range(150))
routes = [
    {"path": "/page", "headers": html,
     "body": f"<html><head><title>Harbour</title></head><body><article><p>{prose}</p></article></body></html>"},
    {"path": "/missing", "status": 404, "body": "no"},
]
with open(f"{tmp}/routes.json", "w") as f: json.dump(routes, f)
server = subprocess.Popen([f"{build}/fixture_server", f"{tmp}/routes.json"], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True)
proc = None

def events():
    got = json.loads(request("GET", "/test/events")[1])
    request("POST", "/test/clear", "{}")
    return [(e["event"], e["payload"]) for e in got if e["event"] in ("paste-stage", "import-progress")]

done = ("import-progress", {"done": 1, "total": 1})
try:
    site = f"http://127.0.0.1:{server.stdout.readline().strip()}"
    proc = launch(f"{build}/corvane", environment(tmp))
    events()

    check(err("import_url", {"url": site + "/missing", "allowBookmark": True}) == "Fetch failed: HTTP 404", "404")
    check(events() == [("paste-stage", "Opening link…")], "404 events")
    off = err("import_url", {"url": site + "/page", "allowBookmark": False})
    check(off == "Saving web pages is turned off. Turn on Links or Articles in Settings, Add-ons.", off)
    events()

    saved = ok("import_url", {"url": f"  {site}/page ", "allowBookmark": True})
    check(saved and saved["created"], f"first save: {saved}")
    got = events()
    check(got == [("paste-stage", "Opening link…"), ("paste-stage", "Fetching page…"), done], f"bookmark events: {got}")

    same = ok("import_url_as", {"url": site + "/page", "kind": "Article"})
    check(same == {"id": saved["id"], "created": False}, f"'Article' saves a bookmark again: {same}")
    check(events() == [("paste-stage", "Fetching page…"), done], "bookmark events of import_url_as")

    article = ok("import_url_as", {"url": site + "/page", "kind": "article"})
    check(article["id"] == saved["id"], f"the bookmark becomes the article: {article}")
    check(events() == [("paste-stage", "Reading the article…"), done], "article events")
    meta = ok("asset_meta", {"assetId": saved["id"]})
    check("boats boats" in meta.get("content", ""), f"article text: {meta.get('content', '')[:40]!r}")
    check(meta.get("content_media") == {}, f"media done before the answer: {meta.get('content_media')}")

    check(ok("refetch_bookmark", {"assetId": saved["id"]}) == saved["id"], "refetch answers the id")
    check(events() == [], "refetch emits nothing")
    check(err("import_image_url", {"url": site + "/missing"}) == "Download failed: HTTP 404", "image 404")
    check(events() == [("paste-stage", "Downloading image…")], "image events")
    err("refetch_bookmark", {"assetId": 999999})
    err("import_url", {"url": site + "/page"})
finally:
    if proc: terminate(proc)
    server.stdin.close()
    server.wait(timeout=10)
    shutil.rmtree(tmp, ignore_errors=True)
finish("bookmarks bridge")
PY
