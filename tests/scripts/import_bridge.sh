#!/usr/bin/env bash
# File import, drops and the clipboard through the test bridge: a generated
# folder tree imported twice with its progress on the event stream, single
# files against the same name in a batch, refusals, a chunked 20 MiB drop into
# a collection, and the pending import handed out once.
# Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
PYTHONPATH="$HERE" PYTHONDONTWRITEBYTECODE=1 exec python3 - "$BUILD/corvane" <<'PY'
import base64, glob, json, os, random, shutil, sqlite3, struct, subprocess, sys, threading
import time, urllib.request, urllib.error, zlib

from bridge_harness import *
import bridge_harness

exe = sys.argv[1]
tmp = temp_folder("import")
bridge_harness.request_timeout = 120

def png(w, h, pixel, noise=False):
    """An RGB PNG: one colour, or random bytes (which hardly compress)."""
    if noise:
        data = os.urandom(3 * w * h)
        raw = b"".join(b"\x00" + data[y * 3 * w:(y + 1) * 3 * w] for y in range(h))
    else:
        raw = (b"\x00" + bytes(pixel) * w) * h
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 0 if noise else 6)) + chunk(b"IEND", b""))

def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f: f.write(data)

# The event stream, read as the page reads it.
events, events_lock = [], threading.Lock()
def listen():
    req = urllib.request.Request(base + "/events")
    req.add_header("x-test-token", "secret-token")
    with urllib.request.urlopen(req, timeout=600) as r:
        for line in r:
            line = line.decode().strip()
            if line.startswith("data:"):
                with events_lock: events.append(json.loads(line[5:]))

def progress_since(mark):
    with events_lock:
        return [e["payload"] for e in events[mark:] if e["event"] == "import-progress"]

def mark():
    with events_lock: return len(events)

proc = launch(exe, environment(tmp))
try:
    threading.Thread(target=listen, daemon=True).start()
    time.sleep(0.5)
    catalogs = glob.glob(f"{tmp}/cfg/caches/*/catalog.db")
    check(len(catalogs) == 1, f"one catalog: {catalogs}")
    def rows(sql, args=()):
        db = sqlite3.connect(catalogs[0]); out = db.execute(sql, args).fetchall(); db.close(); return out

    # --- a folder tree
    tree = f"{tmp}/tree"
    for i in range(36):
        write(f"{tree}/sub{i % 3}/p{i:02}.png", png(20 + i, 10, (i * 7 % 256, 40, 200)))
    subprocess.run(["vips", "black", f"{tree}/photo.JPEG[Q=80]", "30", "20"], check=True)
    write(f"{tree}/shot_thumbnail.png", png(8, 8, (1, 2, 3)))
    write(f"{tree}/thumbnail.png", png(9, 9, (4, 5, 6)))
    write(f"{tree}/.hidden/inside.png", png(10, 9, (7, 8, 9)))
    write(f"{tmp}/outside/linked.png", png(11, 9, (10, 11, 12)))
    os.symlink(f"{tmp}/outside/linked.png", f"{tree}/link.png")
    os.symlink(f"{tmp}/outside", f"{tree}/linked-folder")
    os.symlink("/dev/zero", f"{tree}/zero.png")
    os.mkfifo(f"{tree}/pipe.png")
    write(f"{tree}/closed.png", png(12, 9, (13, 14, 15)))
    os.chmod(f"{tree}/closed.png", 0)
    closed_readable = os.geteuid() == 0  # root reads it anyway
    write(f"{tree}/layers.psd", b"8BPS")
    # 36 + photo.JPEG + thumbnail.png + .hidden/inside.png (+ closed.png when readable)
    want = 39 + (1 if closed_readable else 0)

    m = mark()
    got = invoke("import_folder", {"folder": tree})
    check(got == {"ok": True, "value": want}, f"import_folder {got} want {want}")
    names = {n for (n,) in rows("SELECT name FROM assets")}
    check(len(names) == want, f"rows {sorted(names)}")
    for name in ("photo.JPEG", "thumbnail.png", "inside.png", "p00.png", "p35.png"):
        check(name in names, f"{name} imported")
    for name in ("shot_thumbnail.png", "linked.png", "link.png", "zero.png", "pipe.png", "layers.psd"):
        check(name not in names, f"{name} not imported")
    check(("closed.png" in names) == closed_readable, "unreadable file skipped")
    check(rows("SELECT format FROM assets WHERE name = 'photo.JPEG'") == [("jpeg",)], "format jpeg in a batch")
    check(rows("SELECT COUNT(*) FROM assets WHERE thumb_status = 'done'") == [(want,)], "all done")
    time.sleep(0.5)
    done = sorted(p["done"] for p in progress_since(m) if p["total"] == want)
    expected = [n for n in range(16, want, 16)] + [want]
    check(done == expected, f"progress {done} want {expected}")

    m = mark()
    again = invoke("import_folder", {"folder": tree})
    check(again == {"ok": True, "value": 0}, f"second import counts only what it added: {again}")
    check(rows("SELECT COUNT(*) FROM assets") == [(want,)], "second import adds nothing")

    # --- single files
    os.makedirs(f"{tmp}/alone")
    subprocess.run(["vips", "black", f"{tmp}/alone/photo.JPEG[Q=70]", "31", "21"], check=True)
    got = invoke("import_paths", {"paths": [f"{tmp}/alone/photo.JPEG"]})
    check(got == {"ok": True, "value": 1}, f"import_paths alone {got}")
    check(rows("SELECT format FROM assets WHERE name = 'photo.JPEG' ORDER BY id") == [("jpeg",), ("jpg",)],
          "format jpg alone")
    write(f"{tmp}/psd/a.psd", b"8BPS"); write(f"{tmp}/psd/b.PSD", b"8BPS")
    got = invoke("import_paths", {"paths": [f"{tmp}/psd/a.psd", f"{tmp}/psd/b.PSD"]})
    check(got == {"ok": False, "error": "PSD files are not supported"}, f"psd only {got}")
    check(invoke("import_paths", {"paths": []}) == {"ok": True, "value": 0}, "empty list")

    # --- drops
    check(invoke("drop_begin", {"token": "t" * 81, "name": "x.png"}) == {"ok": False, "error": "invalid transfer"},
          "81-byte token")
    check(invoke("drop_begin", {"token": "t" * 80, "name": "x.png"}) == {"ok": True, "value": None}, "80-byte token")
    got = invoke("drop_append", {"token": "never-begun", "data": "AAAA"})
    check(got == {"ok": False, "error": "No such file or directory"}, f"append before begin {got}")

    folder = invoke("create_folder", {"name": "Dropped", "parentId": None})
    check(folder.get("ok"), f"create_folder {folder}")
    folder_id = folder.get("value")
    big = png(2700, 2600, (0, 0, 0), noise=True)
    check(len(big) >= 20 * 1024 * 1024, f"big picture is {len(big)} bytes")
    token = "drop" + str(random.randrange(10**9))
    check(invoke("drop_begin", {"token": token, "name": "Big.PNG"})["ok"], "drop_begin")
    slice_bytes = 6 * 1024 * 1024
    for i, off in enumerate(range(0, len(big), slice_bytes)):
        got = invoke("drop_append", {"token": token, "data": base64.b64encode(big[off:off + slice_bytes]).decode()})
        check(got == {"ok": True, "value": None}, f"slice {i} {got}")
        if i == 0:
            bad = invoke("drop_append", {"token": token, "data": "not*base64"})
            check(not bad["ok"] and "Invalid" in bad["error"], f"bad Base64 {bad}")
    got = invoke("drop_commit", {"token": token, "name": "Big.PNG", "folderId": folder_id})
    check(got.get("ok") and got["value"]["created"] is True, f"drop_commit {got}")
    if got.get("ok"):
        item = got["value"]["id"]
        check(rows("SELECT name, width, height, size FROM assets WHERE id = ?", (item,)) ==
              [("Big.PNG", 2700, 2600, len(big))], "dropped item whole and named")
        check(rows("SELECT folder_id FROM asset_folders WHERE asset_id = ?", (item,)) == [(folder_id,)],
              "dropped item in the collection")
    leftovers = glob.glob(f"/tmp/corvane-*/corvane_drop_{token}*") + glob.glob(
        f"{os.environ.get('TMPDIR', '/tmp')}/corvane-*/corvane_drop_{token}*")
    check(leftovers == [], f"transfer file removed {leftovers}")

    # --- clipboard and the pending import
    got = invoke("import_clipboard_image", {"data": base64.b64encode(png(5, 5, (99, 1, 1))).decode(), "source": " "})
    check(got.get("ok") and got["value"]["created"], f"clipboard {got}")
    check(invoke("set_pending_import", {"path": "/some/folder"})["ok"], "set_pending_import")
    check(invoke("take_pending_import") == {"ok": True, "value": "/some/folder"}, "pending import once")
    check(invoke("take_pending_import") == {"ok": True, "value": None}, "then null")
finally:
    terminate(proc)
    try:
        os.chmod(f"{tmp}/tree/closed.png", 0o644)
    except OSError:
        pass
    shutil.rmtree(tmp, ignore_errors=True)
finish("import bridge")
PY
