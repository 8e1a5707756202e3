#!/usr/bin/env bash
# The test bridge as a process: refusals, the token, argument errors through
# HTTP, events, relaunch on the same port, and a second instance on the same
# configuration folder. Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
PYTHONPATH="$HERE" PYTHONDONTWRITEBYTECODE=1 exec python3 - "$BUILD/corvane" <<'PY'
import json, os, shutil, signal, subprocess, sys, tempfile

from bridge_harness import TOKEN, check, failures, free_port, port, request, wait_info

exe = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="corvane-bridge-")
procs = []

env = dict(os.environ, HOME=f"{tmp}/home", CORVANE_CONFIG_DIR=f"{tmp}/cfg", CORVANE_TEST_TOKEN=TOKEN,
           CORVANE_SCAN_HOME=f"{tmp}/home")
env.pop("XDG_CONFIG_HOME", None)
os.makedirs(f"{tmp}/home")

# The raw body as given: argument errors are what this script checks.
def invoke(name, body="{}", **kw):
    status, text = request("POST", "/invoke/" + name, body, **kw)
    return json.loads(text)

try:
    # Refusals: no token variable, no configuration folder.
    for drop in ("CORVANE_TEST_TOKEN", "CORVANE_CONFIG_DIR"):
        e = dict(env); e.pop(drop)
        r = subprocess.run([exe, "--test-bridge", str(port)], env=e, capture_output=True, timeout=10)
        check(r.returncode == 2 and drop.encode() in r.stderr, f"refuses without {drop}")
    check(not os.path.exists(f"{tmp}/cfg"), "a refused start touches nothing")

    procs.append(subprocess.Popen([exe, "--test-bridge", str(port)], env=env))
    info = wait_info()
    check(request("POST", "/invoke/boot_state", "{}", token=None)[0] == 401, "no token: 401")
    check(request("POST", "/invoke/boot_state", "{}", token="secret-tokem")[0] == 401, "wrong token: 401")

    boot = invoke("boot_state")
    check(boot == {"ok": True, "value": {"first_run": True, "default_parent": f"{tmp}/home/Pictures",
                                          "default_name": "Corvane", "icloud_parent": None}}, f"boot_state {boot}")
    check(list(json.loads(request("POST", "/invoke/boot_state", "{}")[1])["value"].keys()) ==
          ["first_run", "default_parent", "default_name", "icloud_parent"], "boot_state key order")

    addons = '{"links": true, "articles": true, "visual": true, "curator": true}'
    cases = [
        ("qa_result", '{"id": "12", "ok": true, "value": "v"}',
         'invalid args `id` for command `qa_result`: invalid type: string "12", expected u64'),
        ("qa_result", '{"id": 12.0, "ok": true, "value": "v"}',
         "invalid args `id` for command `qa_result`: invalid type: floating point `12.0`, expected u64"),
        ("qa_result", '{"ok": true, "value": "v"}',
         "invalid args `id` for command `qa_result`: command qa_result missing required key id"),
        ("qa_result", '{"id": 1, "ok": "yes", "value": 5}',
         'invalid args `ok` for command `qa_result`: invalid type: string "yes", expected a boolean'),
        ("dev_log", '{"line": null}', "invalid args `line` for command `dev_log`: invalid type: null, expected a string"),
        ("set_addons", '{"addons": {"links": true, "links": true, "articles": true, "visual": true, "curator": true}}',
         "invalid args `addons` for command `set_addons`: duplicate field `links`"),
        ("set_addons", '{"addons": {"links": true}}', "invalid args `addons` for command `set_addons`: missing field `articles`"),
        ("Take_notice", "{}", "Command Take_notice not found"),
        ("take_notice%20", "{}", "Command take_notice  not found"),
        ("get_nothing_at_all", "{}", "Command get_nothing_at_all not found"),
    ]
    for name, body, error in cases:
        got = invoke(name, body)
        check(got == {"ok": False, "error": error}, f"{name} {body}: {got}")
    check(invoke("qa_result", '{"id": 12, "ok": true, "value": "v"}') == {"ok": True, "value": None}, "12 accepted")
    check(invoke("set_addons", '{"addons": %s}' % addons) == {"ok": True, "value": None}, "agent may be absent")
    got = invoke("dev_log", b"\x00\x01", ctype="application/octet-stream")
    check(got["error"].endswith("command dev_log expected a value for key line but the IPC call used a bytes payload"),
          f"bytes payload {got}")

    # The opener is the recording App's: the address it was given is in the call log.
    check(invoke("open_external", '{"url": "  HTTPS://Example.com/a b "}') == {"ok": True, "value": None}, "open_external")
    calls = json.loads(request("GET", "/test/calls")[1])
    check({"call": "open_uri", "uri": "https://example.com/a%20b"} in calls, f"opened {calls[-1]}")

    # Built-ins answer from the scripted dialogs; events are collected.
    request("POST", "/test/confirm", '{"answer": true}')
    check(invoke("shell:dialog_confirm", '{"message": "Sure?"}') == {"ok": True, "value": True}, "scripted confirm")
    check(invoke("shell:dialog_confirm", '{"message": "Sure?"}') == {"ok": True, "value": False}, "unscripted confirm")
    invoke("shell:event_emit", '{"event": "bar-show", "payload": 3}')
    events = json.loads(request("GET", "/test/events")[1])
    check({"event": "bar-show", "payload": 3, "target": "capture-bar"} in events, f"events {events}")

    # Window built-ins take the desktop's path: the calling window's label is
    # checked, and the controls change that window's state.
    check(invoke("shell:window_close", "{}", label="peek") ==
          {"ok": False, "error": "window_close not allowed on window peek"}, "built-in refused to peek")
    check(invoke("shell:process_exit") == {"ok": False, "error": "process_exit not allowed on window main"},
          "process_exit refused")
    check(invoke("shell:window_set_always_on_top", '{"onTop": true}') == {"ok": True, "value": None}, "pin main")
    check(invoke("shell:window_is_always_on_top") == {"ok": True, "value": True}, "main pinned")
    check(invoke("shell:window_spin") == {"ok": False, "error": "unknown window operation: spin"}, "unknown control")

    # Files of the asset scope come from /asset/, never a secret or a file outside it.
    import urllib.parse
    with open(f"{tmp}/cfg/first-run/thumbs/x_grid.jpg", "wb") as f: f.write(b"jpeg")
    with open(f"{tmp}/outside.txt", "w") as f: f.write("no")
    q = lambda p: "/asset/" + urllib.parse.quote(p, safe="")
    check(request("GET", q(f"{tmp}/cfg/first-run/thumbs/x_grid.jpg")) == (200, "jpeg"), "vault file served")
    check(request("GET", q(f"{tmp}/cfg/clip_token.txt"))[0] == 404, "token file refused")
    check(request("GET", q(f"{tmp}/outside.txt"))[0] == 404, "file outside the scope refused")
    check('location.origin + "/asset/"' in request("GET", "/__corvane/bridge.js?label=main")[1], "shim asset addresses")

    # A second start on the same folder presents the running window and touches nothing.
    cfg = f"{tmp}/cfg"
    def snapshot():
        out = {}
        for root, dirs, files in os.walk(cfg):
            for f in files:
                st = os.stat(os.path.join(root, f)); out[os.path.join(root, f)] = (st.st_size, st.st_mtime_ns)
        return out
    before = snapshot()
    r = subprocess.run([exe, "--test-bridge", str(free_port())], env=env, capture_output=True, timeout=20)
    check(r.returncode == 0, f"second instance exit {r.returncode} {r.stderr[-300:]}")
    check(snapshot() == before, "second instance left the folder as it was")
    calls = json.loads(request("GET", "/test/calls")[1])
    check({"call": "present_main"} in calls, "running instance presented its window")

    # relaunch_app: no answer, the process ends, a new one answers on the same port.
    old = info["pid"]
    try:
        status, text = request("POST", "/invoke/relaunch_app", "{}", timeout=5)
        check(False, f"relaunch_app answered {status} {text}")
    except Exception:
        pass
    procs[0].wait(timeout=10)
    info = wait_info(not_pid=old)
    check(info["config"] == cfg, "relaunched on the same folder")
    check(invoke("boot_state")["ok"], "relaunched process answers boot_state")
finally:
    for p in procs:
        if p.poll() is None: p.kill()
    try:
        os.kill(wait_info(seconds=1)["pid"], signal.SIGTERM)
    except BaseException:
        pass
    shutil.rmtree(tmp, ignore_errors=True)

if failures:
    sys.exit(1)
print("test bridge: all checks passed")
PY
