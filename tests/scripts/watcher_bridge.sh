#!/usr/bin/env bash
# The vault watcher through the test bridge's event stream: a burst of changes
# becomes one scan 1.2 s after the last change and one "library-changed"; an
# atomic write is seen once, under its final name; changes that do not matter to
# the catalog scan nothing; a kernel queue that overflows (the bridge stops
# reading it while 20,000 files are made) ends in a scan that finds them all.
# Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
PYTHONPATH="$HERE" PYTHONDONTWRITEBYTECODE=1 exec python3 - "$BUILD/corvane" <<'PY'
import glob, hashlib, http.client, json, os, shutil, sqlite3, subprocess, sys, threading, time
from datetime import datetime, timezone

from bridge_harness import *

exe = sys.argv[1]
tmp = temp_folder("watcher")

# Every "library-changed" with the moment it reached us.
changes = []
lock = threading.Lock()

def listen():
    conn = http.client.HTTPConnection("127.0.0.1", port)
    conn.request("GET", "/events", headers={"x-test-token": "secret-token"})
    r = conn.getresponse()
    while True:
        line = r.fp.readline()
        if not line: return
        line = line.decode().strip()
        if line.startswith("data: ") and json.loads(line[6:])["event"] == "library-changed":
            with lock: changes.append(time.monotonic())

def changes_since(t):
    with lock: return [c - t for c in changes if c >= t]

def wait_for_change(t, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end and not changes_since(t): time.sleep(0.05)
    return changes_since(t)

now_text = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
def item(name, extra=""):
    return f'spec = 1\nname = "{name}"\nadded = "{now_text}"\n{extra}[file]\n'

def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f: f.write(text)

proc = launch(exe, environment(tmp), stderr=subprocess.DEVNULL)
try:
    threading.Thread(target=listen, daemon=True).start()

    vault = json.loads(request("POST", "/invoke/library_root", "{}")[1])["value"]
    catalog = glob.glob(f"{tmp}/cfg/caches/*/catalog.db")[0]
    db = sqlite3.connect(catalog, timeout=10)
    count = lambda: db.execute("SELECT COUNT(*) FROM assets").fetchone()[0]
    os.makedirs(f"{vault}/originals/ab")
    time.sleep(1.6)  # the new folder's own burst finds nothing

    # A new metadata file: one change, 1.2 to 2.5 s later. The enrichment then
    # rewrites the file, which is a burst of our own that changes nothing.
    t = time.monotonic()
    write(f"{vault}/originals/ab/ab01.png.corvane", item("one"))
    got = wait_for_change(t, 6)
    time.sleep(2.5)
    got = changes_since(t)
    check(len(got) == 1 and 1.2 <= got[0] <= 2.5, f"one new metadata file: {got}")
    check(count() == 1, f"item taken in: {count()}")

    # An atomic write: the temporary name alone scans nothing; the rename does, once.
    tmpname = f"{vault}/originals/ab/ab02.png.corvane.corvane.tmp"
    t = time.monotonic()
    write(tmpname, item("two"))
    time.sleep(2)
    check(changes_since(t) == [], f"temporary name: {changes_since(t)}")
    t = time.monotonic()
    os.rename(tmpname, f"{vault}/originals/ab/ab02.png.corvane")
    wait_for_change(t, 6)
    time.sleep(2.5)
    got = changes_since(t)
    check(len(got) == 1 and 1.2 <= got[0] <= 2.5, f"rename: {got}")

    # A change about every second for ten seconds: one scan, about 1.2 s after the last.
    # (0.9 s apart, so that a busy machine cannot stretch a pause past the quiet period.)
    t = time.monotonic()
    for i in range(12):
        while time.monotonic() < t + 0.9 * i: time.sleep(0.01)
        write(f"{vault}/originals/ab/ab1{i:x}.png.corvane", item(f"steady {i}"))
    last = time.monotonic()
    wait_for_change(last, 6)
    time.sleep(2.5)
    got = changes_since(t)
    check(len(got) == 1 and 1.2 <= got[0] - (last - t) <= 2.5, f"steady stream (last at {last - t:.1f}): {got}")
    check(count() == 14, f"every steady item taken in: {count()}")

    # A change under thumbs scans nothing, although a scan would find work: the
    # catalog lost a row whose metadata file is still there.
    db.execute("DELETE FROM assets WHERE hash = 'ab01'"); db.commit()
    t = time.monotonic()
    write(f"{vault}/thumbs/ab01_grid.jpg", "not a picture")
    time.sleep(2.5)
    check(changes_since(t) == [], f"thumbs: {changes_since(t)}")
    t = time.monotonic()
    os.utime(f"{vault}/originals/ab/ab01.png.corvane")
    check(len(wait_for_change(t, 6)) == 1, "a touched metadata file brings the row back")

    # Overflow: while the bridge stops reading the kernel queue, 20,000 files in
    # watched folders make far more events than the queue holds (files in folders
    # made during the pause would have no watch, hence no events, to lose). One
    # folder made during the pause must be watched afterwards.
    for i in range(256): os.makedirs(f"{vault}/meta/{i:02x}")
    time.sleep(2.5)
    before = count()
    request("POST", "/test/watcher", json.dumps({"paused": True}))
    time.sleep(0.2)
    digests = [hashlib.sha256(str(i).encode()).hexdigest()[:16] for i in range(20000)]
    os.makedirs(f"{vault}/meta/late")
    for d in digests:
        write(f"{vault}/meta/{d[:2]}/{d}.corvane", item(f"m {d}", 'kind = "bookmark"\n'))
    t = time.monotonic()
    request("POST", "/test/watcher", json.dumps({"paused": False}))
    got = wait_for_change(t, 60)
    check(len(got) >= 1, "a scan after the overflow")
    check(count() == before + 20000, f"all 20,000 taken in: {count() - before}")
    log = open(f"{tmp}/cfg/corvane.log", errors="replace").read()
    check("event queue overflowed" in log, "the overflow happened")
    check("vault sync: +20000 ~0 -0 (0 collections)" in log, "one scan found them all")
    if failures: print("\n".join(l for l in log.splitlines() if "watcher" in l or "vault sync" in l), file=sys.stderr)

    # Folders made while events were lost are watched afterwards.
    time.sleep(2.5)
    t = time.monotonic()
    write(f"{vault}/meta/late/ffffffffffffffff.corvane", item("after", 'kind = "bookmark"\n'))
    check(len(wait_for_change(t, 6)) == 1, "a file in a folder made during the overflow")
finally:
    terminate(proc)
    shutil.rmtree(tmp, ignore_errors=True)
finish("watcher bridge")
PY
