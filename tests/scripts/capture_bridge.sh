#!/usr/bin/env bash
# Screen capture through the test bridge on a private Xvfb display, with the real
# capture helper: a whole-screen capture becomes an item and the same picture
# again revives it; a framed window capture (a drag in the helper's overlay,
# driven by xdotool) goes to the Studio file and makes no item; without a
# display only "capture-permission" "missing" arrives.
# Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
PYTHONPATH="$HERE" PYTHONDONTWRITEBYTECODE=1 exec python3 - "$BUILD/corvane" <<'PY'
import http.client, json, os, subprocess, sys, threading, time

from bridge_harness import *

exe = sys.argv[1]
tmp = temp_folder("capture")

events = []
lock = threading.Lock()

def listen():
    conn = http.client.HTTPConnection("127.0.0.1", port)
    conn.request("GET", "/events", headers={"x-test-token": TOKEN})
    r = conn.getresponse()
    while True:
        line = r.fp.readline()
        if not line: return
        line = line.decode().strip()
        if line.startswith("data: "):
            with lock: events.append(json.loads(line[6:]))

def wait_event(names, since, limit=20):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        with lock:
            got = [e for e in events[since:] if e["event"] in names]
        if got: return got[0]
        time.sleep(0.05)
    return None

def mark():
    with lock: return len(events)

# A display of our own.
display = next(f":{n}" for n in range(87, 200) if not os.path.exists(f"/tmp/.X11-unix/X{n}"))
xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"], stderr=subprocess.DEVNULL)
try:
    for _ in range(100):
        if os.path.exists(f"/tmp/.X11-unix/X{display[1:]}"): break
        time.sleep(0.05)
    env = environment(tmp)
    env["DISPLAY"] = display
    proc = launch(exe, env, stderr=subprocess.DEVNULL)
    try:
        threading.Thread(target=listen, daemon=True).start()
        time.sleep(0.3)
        check(ok("capture_permission_status") is True, "screen access with a display")

        m = mark()
        check(ok("capture_screenshot", {"mode": "screen"}) is None, "capture answers null at once")
        first = wait_event({"capture-done", "capture-error", "capture-permission"}, m)
        check(first and first["event"] == "capture-done" and first["payload"]["created"] is True, f"first screen: {first}")
        time.sleep(0.5)  # past the repeat guard
        m = mark()
        ok("capture_screenshot", {"mode": "screen"})
        again = wait_event({"capture-done", "capture-error"}, m)
        check(again and again["event"] == "capture-done" and first and again["payload"]["id"] == first["payload"]["id"]
              and again["payload"]["created"] is False, f"same screen again: {again}")

        time.sleep(0.5)
        items = ok("library_counts")
        m = mark()
        ok("capture_screenshot", {"mode": "window-framed"})
        # The overlay is up once it holds the pointer; then a drag chooses an area.
        for _ in range(100):
            found = subprocess.run(["xdotool", "search", "--name", "Corvane capture"], env=env, capture_output=True, text=True)
            if found.stdout.strip(): break
            time.sleep(0.1)
        time.sleep(0.3)
        subprocess.run(["xdotool", "mousemove", "100", "100", "mousedown", "1", "mousemove", "200", "150",
                        "mousemove", "300", "200", "mouseup", "1"], env=env, check=True)
        framed = wait_event({"frame-capture", "capture-done", "capture-error"}, m)
        path = framed["payload"] if framed else ""
        check(framed and framed["event"] == "frame-capture" and path.endswith(f"corvane_frame_{proc.pid}.png"),
              f"framed window: {framed}")
        check(os.path.getsize(path) > 100 if framed else False, "the Studio file holds the picture")
        check(ok("library_counts") == items, "a framed capture makes no item")
        # Escape in the overlay: nothing at all.
        time.sleep(0.5)
        m = mark()
        ok("capture_screenshot", {"mode": "area"})
        for _ in range(100):
            if subprocess.run(["xdotool", "search", "--name", "Corvane capture"], env=env, capture_output=True, text=True).stdout.strip(): break
            time.sleep(0.1)
        time.sleep(0.3)
        subprocess.run(["xdotool", "key", "Escape"], env=env, check=True)
        time.sleep(1.5)
        with lock: after = [e["event"] for e in events[m:] if e["event"].startswith("capture") or e["event"] == "frame-capture"]
        check(after == [], f"Escape: {after}")
    finally:
        terminate(proc)

    # No display: the capture says only that screen access is missing.
    tmp2 = temp_folder("capture-nodisplay")
    env = environment(tmp2)
    env.pop("DISPLAY", None)
    proc = launch(exe, env, stderr=subprocess.DEVNULL)
    try:
        events.clear()
        threading.Thread(target=listen, daemon=True).start()
        time.sleep(0.3)
        ok("capture_screenshot", {"mode": "area"})
        time.sleep(1.5)
        with lock: got = [(e["event"], e["payload"]) for e in events if e["event"].startswith("capture") or e["event"] == "frame-capture"]
        check(got == [("capture-permission", "missing")], f"no display: {got}")
        check(ok("capture_permission_status") is False, "no screen access without a display")
    finally:
        terminate(proc)
finally:
    xvfb.terminate()
    xvfb.wait()
finish("capture bridge")
PY
