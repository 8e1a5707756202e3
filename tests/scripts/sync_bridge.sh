#!/usr/bin/env bash
# Sync in the application through the test bridge, against rclone on loopback and
# a real keyring: gnome-keyring in a D-Bus session of its own, unlocked with a
# throw-away password. The check's sentences, connect (status events, the
# password in the keyring and nowhere in sync.json), the second address,
# disconnect, adopting the server's library (relaunch, the files arrive), and a
# process without a session bus, which stores nothing.
# Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"

if [[ -z "${SYNC_BRIDGE_SESSION:-}" ]]; then
  for tool in dbus-run-session gnome-keyring-daemon secret-tool; do
    command -v "$tool" >/dev/null || { echo "sync_bridge: $tool is missing (scripts/install-deps)" >&2; exit 1; }
  done
  export SYNC_BRIDGE_SESSION=1
  exec dbus-run-session -- bash "$0" "$BUILD"
fi

# Inside the session: a keyring folder of our own, its login keyring made and unlocked.
KEYHOME=$(mktemp -d /tmp/corvane-keyring-XXXXXX)
trap 'rm -rf "$KEYHOME"' EXIT
export XDG_DATA_HOME="$KEYHOME/data" XDG_RUNTIME_DIR="$KEYHOME/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 0700 "$XDG_RUNTIME_DIR"
printf 'keyring-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
gnome-keyring-daemon --start --components=secrets >/dev/null

PYTHONPATH="$HERE" PYTHONDONTWRITEBYTECODE=1 python3 - "$BUILD/corvane" "$HERE/../servers/dav_server.sh" <<'PY'
import json, os, shutil, signal, socket, subprocess, sys, time

from bridge_harness import *

exe, dav = sys.argv[1], sys.argv[2]
tmp = temp_folder("sync")
procs, servers = [], []

def dav_start(password=None):
    env = dict(os.environ, DAV_OWNER_PID=str(os.getpid()))
    if password: env["DAV_PASS"] = password
    out = subprocess.run(["bash", dav, "start", "rclone"], env=env, check=True, capture_output=True, text=True).stdout
    keys = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    servers.append(keys["dir"])
    return keys["url"], keys["root"]

def bridge(name, env_change=None):
    env = environment(f"{tmp}/{name}")
    env.update(env_change or {})
    for k, v in list(env.items()):
        if v is None: env.pop(k)
    vault = f"{tmp}/{name}/vault"
    os.makedirs(vault)
    os.makedirs(env["CORVANE_CONFIG_DIR"])
    with open(env["CORVANE_CONFIG_DIR"] + "/settings.json", "w") as f: json.dump({"library_path": vault}, f)
    procs.append(launch(exe, env))
    return env, vault

def stop_bridge():
    try: os.kill(wait_info(seconds=2)["pid"], signal.SIGTERM)
    except BaseException: pass
    for p in procs:
        try: p.wait(timeout=10)
        except Exception: pass
    time.sleep(0.3)

def events():
    return [e["payload"] for e in json.loads(request("GET", "/test/events")[1]) if e["event"] == "sync-status"]

def wait_for(what, cond, seconds=60):
    end = time.time() + seconds
    while time.time() < end:
        got = cond()
        if got: return got
        time.sleep(0.2)
    check(False, f"timed out waiting for {what}")
    return None

def lookup(vault_id):
    r = subprocess.run(["secret-tool", "lookup", "service", "Corvane Sync", "account", vault_id], capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else None

def vault_id(vault):
    with open(f"{vault}/vault.json") as f: return json.load(f)["vault_id"]

def closed_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close()
    return f"http://127.0.0.1:{p}/"

try:
    url, root = dav_start()
    user, password = "corvane", "test-secret"
    os.makedirs(f"{root}/lib")
    os.makedirs(f"{root}/foreign")
    with open(f"{root}/foreign/vault.json", "w") as f: json.dump({"vault_id": "f" * 32, "name": "x"}, f)
    os.makedirs(f"{root}/unnamed")
    with open(f"{root}/unnamed/vault.json", "w") as f: json.dump({"vault_id": "e" * 32}, f)

    env, vault = bridge("main")
    vid = vault_id(vault)
    cfg = env["CORVANE_CONFIG_DIR"]
    check(ok("sync_status")["state"] == "off", "a library without settings shows off")

    def test(folder, pw=password, pin=None):
        return invoke("sync_test", {"url": url + folder, "user": user, "password": pw, "pin": pin})
    got = test("missing/")
    check(got.get("value", {}).get("message") == "Connected. Corvane will create this folder and copy your library there.", f"missing folder: {got}")
    got = test("unnamed/")
    check(got.get("value", {}).get("adopt") == "Corvane", f"an unnamed library offered to an empty one: {got}")
    got = test("lib/", pw="wrong")
    check(got.get("error") == "The server refused the sign-in. Check the username and password.", f"wrong password: {got}")
    os.makedirs(f"{vault}/originals/ab")
    with open(f"{vault}/originals/ab/photo.txt", "w") as f: f.write("an original")
    got = test("foreign/")
    check(got.get("error") == "This folder holds another Corvane library (\u201cx\u201d). Choose another folder.", f"foreign library: {got}")

    before = len(events())
    st = ok("sync_connect", {"url": url + "lib/", "user": user, "password": password, "name": "Attic", "pin": None})
    check(st and st["state"] == "idle" and st["last_sync"] is None, f"connect answers the fresh status: {st}")
    done = wait_for("an idle status with files after a pass",
                    lambda: next((e for e in events()[before:] if e["state"] == "idle" and e["files"] > 0), None))
    seen = [e["state"] for e in events()[before:]]
    check("syncing" in seen and seen.index("syncing") < len(seen) - 1 - seen[::-1].index("idle"), f"syncing, then idle: {seen}")
    check(os.path.exists(f"{root}/lib/originals/ab/photo.txt"), "the original reached the server")
    check(lookup(vid) == password, "secret-tool finds the password")
    settings_text = open(f"{cfg}/sync.json").read()
    check(password not in settings_text, "sync.json holds no password")
    check(oct(os.stat(f"{cfg}/sync.json").st_mode & 0o777) == "0o600", "sync.json is private")

    got = invoke("sync_set_remote", {"url": closed_port(), "save": True})
    check(got.get("value") == "Saved. This computer can't reach it right now. Your iPhone will try it away from home.", f"closed port: {got}")
    other_url, _ = dav_start(password="another-password")
    saved = open(f"{cfg}/sync.json").read()
    got = invoke("sync_set_remote", {"url": other_url, "save": True})
    check(got.get("error") == "This address refused the sign-in.", f"401: {got}")
    check(open(f"{cfg}/sync.json").read() == saved, "a refused second address is not saved")

    off = ok("sync_disconnect")
    check(off and off["state"] == "off" and off["last_sync"] is None, f"disconnect: {off}")
    check(lookup(vid) is None, "no keyring item after disconnect")
    check(not os.path.exists(f"{cfg}/sync/{vid}.json"), "no state file after disconnect")
    check(json.load(open(f"{cfg}/sync.json")) == {}, "no settings member after disconnect")
    stop_bridge()

    # Adopting: an empty library takes the one on the server and restarts with it.
    env2, vault2 = bridge("adopt")
    info = wait_info()
    try:
        request("POST", "/invoke/sync_adopt", json.dumps({"url": url + "lib/", "user": user, "password": password, "name": "", "pin": None}), timeout=30)
    except Exception:
        pass
    for p in procs:
        if p.pid == info["pid"]: p.wait(timeout=10)
    wait_info(not_pid=info["pid"], seconds=30)
    check(vault_id(vault2) == vid, "the adopted library carries the server's vault id")
    check(ok("sync_status")["state"] in ("idle", "syncing"), "the restarted library syncs")
    wait_for("the files to arrive", lambda: os.path.exists(f"{vault2}/originals/ab/photo.txt"))
    stop_bridge()

    # No session bus and no display: the keyring cannot be reached, nothing is stored.
    env3, vault3 = bridge("nobus", {"DBUS_SESSION_BUS_ADDRESS": None, "DISPLAY": None})
    got = invoke("sync_connect", {"url": url + "fresh/", "user": user, "password": password, "name": "", "pin": None})
    check((got.get("error") or "").startswith("Could not save the password in the keyring: "), f"no keyring: {got}")
    check(not os.path.exists(env3["CORVANE_CONFIG_DIR"] + "/sync.json"), "nothing stored without a keyring")
    stop_bridge()
finally:
    for p in procs:
        try: terminate(p)
        except Exception: pass
    for d in servers:
        subprocess.run(["bash", dav, "stop", d], capture_output=True)
    shutil.rmtree(tmp, ignore_errors=True)
finish("sync bridge")
PY
