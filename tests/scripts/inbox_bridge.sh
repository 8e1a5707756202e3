#!/usr/bin/env bash
# The capture inbox through the test bridge: captures written into the vault's
# inbox/ are taken by the pass the watcher starts; a page on a loopback server
# becomes a filed bookmark, an unknown kind leaves a failed copy, broken JSON is
# moved unchanged, and an X post served by a loopback post service becomes its
# named photos and video. CORVANE_OFFLINE is "1 " here, which does not stop passes.
# Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
PYTHONPATH="$HERE" PYTHONDONTWRITEBYTECODE=1 exec python3 - "$BUILD/corvane" <<'PY'
import glob, http.server, json, os, shutil, sqlite3, subprocess, sys, threading, time

from bridge_harness import *

exe = sys.argv[1]
tmp = temp_folder("inbox")

subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=10", "-t", "0.5",
                "-pix_fmt", "yuv420p", "-y", f"{tmp}/clip.mp4"], check=True)
for name, colour in (("1", "red"), ("2", "blue")):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", f"color=c={colour}:size=40x30",
                    "-frames:v", "1", "-y", f"{tmp}/{name}.jpg"], check=True)

seen = []
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        seen.append(self.path)
        path = self.path.split("?")[0]
        body, ctype = None, "text/html"
        if path == "/p":
            body = b'<html><head><title>P</title><meta name="description" content="old"></head><body>p</body></html>'
        elif path == "/status/20":
            m = f"http://127.0.0.1:{srv.server_port}/m/"
            body = json.dumps({"tweet": {"author": {"screen_name": "Jo.Do", "name": "Jo"}, "created_timestamp": 1700000000,
                                         "text": "hi", "media": {"photos": [{"url": m + "1.jpg"}, {"url": m + "2.jpg"}],
                                                                 "videos": [{"url": m + "clip.mp4"}]}}}).encode()
            ctype = "application/json"
        elif path.startswith("/m/"):
            body, ctype = open(f"{tmp}/{path[3:]}", "rb").read(), "application/octet-stream"
        if body is None:
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers(); return
        self.send_response(200)
        self.send_header("Content-Type", ctype); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)

srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=srv.serve_forever, daemon=True).start()
web = f"http://127.0.0.1:{srv.server_port}"

env = environment(tmp)
env["CORVANE_OFFLINE"] = "1 "
proc = launch(exe, env, stderr=subprocess.DEVNULL)
try:
    vault = json.loads(request("POST", "/invoke/library_root", "{}")[1])["value"]
    catalog = glob.glob(f"{tmp}/cfg/caches/*/catalog.db")[0]
    db = sqlite3.connect(catalog, timeout=10)
    status, _ = request("POST", "/test/inbox-services", json.dumps({"post_service": "https://example.com",
                        "web_host": "x.com", "media_host": "pbs.twimg.com"}))
    check(status == 400, "only loopback services are taken")
    status, _ = request("POST", "/test/inbox-services", json.dumps({"post_service": web, "web_host": "127.0.0.1",
                        "media_host": "127.0.0.1"}))
    check(status == 200, "loopback services set")
    request("POST", "/test/clear")

    inbox = f"{vault}/inbox"
    os.makedirs(f"{inbox}/.staging", exist_ok=True)
    captures = {
        "a.json": json.dumps({"spec": 1, "kind": "url", "url": f" {web}/p ", "tags": [" red ", " "], "note": "seen"}),
        "b.json": json.dumps({"zeta": True, "kind": "audio", "spec": 1, "alpha": [1]}, separators=(",", ":")),
        "c.json": "{broken",
        "x.json": json.dumps({"spec": 1, "kind": "url", "url": f"{web}/Jo.Do/status/20", "tags": ["t"]}),
    }
    for name, text in captures.items():
        with open(f"{inbox}/.staging/{name}", "w") as f: f.write(text)
        os.rename(f"{inbox}/.staging/{name}", f"{inbox}/{name}")
    end = time.time() + 60
    while time.time() < end and any(os.path.exists(f"{inbox}/{n}") for n in captures): time.sleep(0.2)
    for n in captures: check(not os.path.exists(f"{inbox}/{n}"), f"{n} left the inbox")

    rows = lambda sql: [r[0] for r in db.execute(sql).fetchall()]
    check(rows(f"SELECT description FROM assets WHERE source_url = '{web}/p'") == ["seen\n\nold"], "the note before the old description")
    check(rows("SELECT t.name FROM tags t JOIN asset_tags a ON a.tag_id = t.id ORDER BY t.name") == ["red", "t", "t", "t"],
          f"tags: {rows('SELECT name FROM tags')}")
    check(sorted(rows("SELECT name FROM assets WHERE site_name = 'X'")) == ["JoDo 20 (2).jpg", "JoDo 20 (3).mp4", "JoDo 20.jpg"],
          f"post items: {rows('SELECT name FROM assets')}")
    check(rows("SELECT DISTINCT author FROM assets WHERE site_name = 'X'") == ["Jo (@Jo.Do)"], "the byline")
    check("/m/1.jpg?name=orig" in seen and "/m/2.jpg?name=orig" in seen, f"full-size photos asked: {seen}")
    check(open(f"{inbox}/failed/b.json").read() == '{\n  "spec": 1,\n  "kind": "audio",\n  "collections": [],\n  "tags": [],\n'
          '  "error": "Unknown capture type: audio",\n  "alpha": [\n    1\n  ],\n  "zeta": true\n}', "the failed copy")
    check(open(f"{inbox}/failed/c.json").read() == "{broken", "broken JSON moved unchanged")
    events = json.loads(request("GET", "/test/events")[1])
    check(any(e["event"] == "library-changed" for e in events), "library-changed")
finally:
    terminate(proc)
    srv.shutdown()
    shutil.rmtree(tmp, ignore_errors=True)
finish("inbox bridge")
PY
