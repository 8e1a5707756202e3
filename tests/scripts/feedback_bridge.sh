#!/usr/bin/env bash
# Feedback through the test bridge against the fixture server playing the
# support service: the clipboard read through the real companion on a private
# Xvfb display (xclip owns a copied picture), that picture sent under the
# ticket, a message with the diagnostics record holding no planted secret, and
# a file of the configuration folder refused.
# Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
PYTHONPATH="$HERE" PYTHONDONTWRITEBYTECODE=1 exec python3 - "$BUILD" <<'PY'
import json, os, subprocess, sys, time, urllib.request

from bridge_harness import *

build = sys.argv[1]
tmp = temp_folder("feedback")

routes = [
    {"method": "POST", "path": "/v1/feedback", "headers": [["Content-Type", "application/json"]],
     "body": json.dumps({"ok": True, "ticket": "T-1", "email_known": False})},
    {"method": "POST", "path": "/v1/feedback/T-1/files", "body": "{}"},
]
with open(f"{tmp}/routes.json", "w") as f: json.dump(routes, f)
service = subprocess.Popen([f"{build}/fixture_server", f"{tmp}/routes.json"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
service_port = int(service.stdout.readline())
service_url = f"http://127.0.0.1:{service_port}"

def service_log():
    with urllib.request.urlopen(service_url + "/__log") as r:
        return [e for e in json.loads(r.read()) if e["target"] != "/__log"]

display = next(f":{n}" for n in range(87, 200) if not os.path.exists(f"/tmp/.X11-unix/X{n}"))
xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "640x480x24", "-nolisten", "tcp"], stderr=subprocess.DEVNULL)
owner = None
try:
    for _ in range(100):
        if os.path.exists(f"/tmp/.X11-unix/X{display[1:]}"): break
        time.sleep(0.05)
    subprocess.run(["/usr/bin/convert", "-size", "7x5", "xc:red", f"{tmp}/red.png"], check=True)
    xenv = dict(os.environ, DISPLAY=display)
    owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", f"{tmp}/red.png"],
                             env=xenv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        targets = subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"], env=xenv,
                                 capture_output=True, text=True).stdout
        if "image/png" in targets: break
        time.sleep(0.05)

    env = environment(tmp)
    env["DISPLAY"] = display
    env["CORVANE_SERVICE_URL"] = service_url
    os.makedirs(env["CORVANE_CONFIG_DIR"], exist_ok=True)
    proc = launch(f"{build}/corvane", env, stderr=subprocess.DEVNULL)
    try:
        pasted = ok("feedback_read_pasteboard")
        check(pasted is not None and pasted["files"] == [] and pasted["image"], f"the companion's answer: {pasted}")
        image = pasted["image"] if pasted else ""
        check(os.path.isfile(image) and open(image, "rb").read(8) == b"\x89PNG\r\n\x1a\n", f"the pasted picture {image}")
        info = ok("feedback_path_info", {"path": image})
        check(info == {"name": os.path.basename(image), "size": os.path.getsize(image)}, f"path info {info}")

        cfg = env["CORVANE_CONFIG_DIR"]
        with open(f"{cfg}/corvane.log", "a") as f:
            f.write("[1] WARN Corvane::web: GET https://bob:hunter2@nas.local/dav?token=abc42 failed\n")
        token = open(f"{cfg}/clip_token.txt").read().strip() if os.path.exists(f"{cfg}/clip_token.txt") else ""
        diagnostics = ok("collect_diagnostics")
        diagnostics["recent_errors"] = [f"2026-01-01T00:00:00Z quiet x-corvane-token: {token or 'zzzz'}"]
        sent = ok("send_feedback", {"kind": "bug", "title": "Paste fails", "message": "The pasted picture is lost.",
                                    "includeScreenshot": False, "diagnostics": diagnostics})
        check(sent == {"ticket": "T-1", "email_known": False, "screenshot_sent": False}, f"sent {sent}")
        ok("feedback_upload_path", {"ticket": "T-1", "path": image})
        refused = err("feedback_upload_path", {"ticket": "T-1", "path": f"{cfg}/clip_token.txt"})
        check(refused == "This file can't be attached.", f"configuration file: {refused}")

        log = service_log()
        check([(e["method"], e["target"].split("?")[0]) for e in log] ==
              [("POST", "/v1/feedback"), ("POST", "/v1/feedback/T-1/files")], f"requests {[e['target'] for e in log]}")
        body = log[0]["body"] if log else ""
        for secret in ["hunter2", "abc42", env["HOME"]] + ([token] if token else []):
            check(secret not in body, f"{secret!r} left in the message")
        message = json.loads(body) if body else {}
        check(message.get("os", "").endswith(" (x86_64)") and message.get("diagnostics", {}).get("arch") == "x86_64",
              f"architecture {message.get('os')}")
        check(any("[redacted]@nas.local" in line for line in message.get("diagnostics", {}).get("app_log", [])),
              "the planted log line arrives scrubbed")
        if len(log) > 1:
            check(log[1]["body_size"] == os.path.getsize(image), "the picture's bytes")
            check(f"name={os.path.basename(image)}" in log[1]["target"], f"upload name {log[1]['target']}")
    finally:
        terminate(proc)
finally:
    if owner:
        owner.terminate(); owner.wait()
    xvfb.terminate(); xvfb.wait()
    service.stdin.close(); service.wait()
finish("feedback bridge")
PY
