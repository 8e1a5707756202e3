#!/usr/bin/env bash
# Address classification through the test bridge, against the loopback fixture
# server: the picture test on HEAD and the ranged GET, the requests each answer
# leads to, and the addresses that end as links.
# Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
PYTHONPATH="$HERE" PYTHONDONTWRITEBYTECODE=1 exec python3 - "$BUILD" <<'PY'
import json, shutil, subprocess, sys, urllib.request

from bridge_harness import *

build = sys.argv[1]
tmp = temp_folder("web")
png = [["Content-Type", "image/png"]]
routes = [
    {"method": "HEAD", "path": "/head-405.png", "status": 405},
    {"method": "GET", "path": "/head-405.png", "headers": png, "body": "P"},
    {"method": "HEAD", "path": "/ranged-404", "status": 404},
    {"method": "GET", "path": "/ranged-404", "status": 404, "headers": png, "body": "x"},
    {"method": "HEAD", "path": "/no-type", "headers": [], "body": "text"},
    {"method": "GET", "path": "/no-type", "headers": png, "body": "P"},
    {"path": "/capitals", "headers": [["Content-Type", "IMAGE/PNG"]], "body": "P"},
    {"path": "/control-byte", "headers": [["Content-Type", "image/png\u007f"]], "body": "P"},
    {"path": "/", "headers": [["Content-Type", "text/html"]], "body": "<p>home</p>"},
]
with open(f"{tmp}/routes.json", "w") as f: json.dump(routes, f)
server = subprocess.Popen([f"{build}/fixture_server", f"{tmp}/routes.json"], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True)
proc = None
try:
    site = f"http://127.0.0.1:{server.stdout.readline().strip()}"
    proc = launch(f"{build}/corvane", environment(tmp))
    cases = [
        ("/head-405.png", "image"), ("/ranged-404", "image"), ("/no-type", "link"),
        ("/capitals", "image"), ("/control-byte", "link"), ("/", "link"), ("", "link"), ("/?q=1", "link"),
    ]
    for path, answer in cases:
        got = ok("probe_url", {"url": f"  {site}{path}\n"})
        check(got == answer, f"probe_url {path!r}: {got!r}, wanted {answer!r}")
    for address in ["not a url", "", "ftp://127.0.0.1/a.png", "http://127.0.0.1:1/a.png"]:
        got = ok("probe_url", {"url": address})
        check(got == "link", f"probe_url {address!r}: {got!r}")
    err("probe_url", {})

    with urllib.request.urlopen(site + "/__log", timeout=5) as r: log = json.loads(r.read())
    # Pages that reach the article test are read whole by the article reader's
    # own client (a Safari User-Agent); the checks below are of the probe's requests.
    reader = lambda e: any(k.lower() == "user-agent" and "Version/17.5 Safari" in v for k, v in e["headers"])
    log = [entry for entry in log if not reader(entry)]
    seen = [(entry["method"], entry["target"]) for entry in log]
    check(("GET", "/no-type") not in seen, f"a 2xx HEAD sends no GET: {seen}")
    check(("GET", "/capitals") not in seen, f"a picture HEAD sends no GET: {seen}")
    check(seen.count(("GET", "/head-405.png")) == 1, f"one ranged GET after a refused HEAD: {seen}")
    for entry in log:
        if entry["method"] == "GET" and entry["target"] != "/__log":
            ranges = [v for k, v in entry["headers"] if k.lower() == "range"]
            check(ranges == ["bytes=0-0"], f"GET {entry['target']} asks for one byte: {ranges}")
finally:
    if proc: terminate(proc)
    server.stdin.close()
    server.wait(timeout=10)
    shutil.rmtree(tmp, ignore_errors=True)
finish("web bridge")
PY
