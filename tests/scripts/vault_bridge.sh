#!/usr/bin/env bash
# The vault commands through the test bridge: every error text with settings.json
# left as it was, and each switch of vault (create, switch, open, move, rebuild)
# ending in a relaunch whose next process opens the recorded vault. Then a first
# start on an older-layout installation, whose migration summary is the notice.
# Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
PYTHONPATH="$HERE" PYTHONDONTWRITEBYTECODE=1 exec python3 - "$BUILD/corvane" <<'PY'
import json, os, shutil, signal, sqlite3, sys, time

from bridge_harness import *

exe = sys.argv[1]
tmp = temp_folder("vaults")
procs = []

def start(env):
    procs.append(launch(exe, env))
    return wait_info()

def stop():
    try:
        os.kill(wait_info(seconds=2)["pid"], signal.SIGTERM)
    except BaseException:
        pass
    time.sleep(0.3)

def settings(env):
    try:
        with open(env["CORVANE_CONFIG_DIR"] + "/settings.json") as f: return json.load(f)
    except FileNotFoundError:
        return {}

# A call that switches vault: no answer, this process ends, the next one answers.
def switch(info, name, args):
    try:
        status, text = request("POST", "/invoke/" + name, json.dumps(args), timeout=30)
        check(False, f"{name} answered {status} {text}")
    except Exception:
        pass
    # The first process is our child: reap it, or the relaunch waits on its zombie.
    for p in procs:
        if p.pid == info["pid"]: p.wait(timeout=10)
    return wait_info(not_pid=info["pid"], seconds=30)

try:
    env = environment(f"{tmp}/switches")
    cfg = env["CORVANE_CONFIG_DIR"]
    work = f"{tmp}/switches/work"
    os.makedirs(f"{work}/taken"); open(f"{work}/taken/.hidden", "w").close()
    os.makedirs(f"{work}/docs"); open(f"{work}/docs/a.txt", "w").close()
    os.makedirs(f"{work}/empty")
    info = start(env)
    scratch = f"{cfg}/first-run"

    rows = invoke("list_vaults")
    check(rows == {"ok": True, "value": [{"name": "first-run", "description": "", "path": scratch, "current": True,
                                          "items": 0, "missing": False, "demo": False, "demo_items": 0}]},
          f"first list {rows}")

    # Every refusal, and settings.json exactly as it was after each.
    cases = [
        ("create_vault", {"parent": work, "name": "  "}, "Give your vault a name."),
        ("create_vault", {"parent": work, "name": "a/b"}, "Vault name cannot contain / or :"),
        ("create_vault", {"parent": work, "name": "a:b"}, "Vault name cannot contain / or :"),
        ("create_vault", {"parent": work, "name": "taken"}, "A non-empty folder with this name already exists there."),
        ("create_vault", {"parent": work}, "invalid args `name` for command `create_vault`: command create_vault missing required key name"),
        ("switch_vault", {"path": f"{work}/docs"}, "This folder is not a Corvane vault (no vault.json or catalog.db found)."),
        ("open_library", {"path": f"{work}/empty"}, "This folder is not a Corvane library (no vault.json or catalog.db found)."),
        ("open_library", {"path": f"{work}/nowhere"}, "This folder is not a Corvane library (no vault.json or catalog.db found)."),
        ("forget_vault", {"path": scratch + "/"}, "You can't remove the current vault from the list."),
        ("update_vault_meta", {"path": f"{work}/gone", "name": "x", "description": ""}, "This vault's folder is missing."),
        ("move_library", {"dest": f"{scratch}/thumbs"}, "You can't move the vault into itself."),
        ("move_library", {"dest": cfg}, None),  # the vault's own place: null, nothing happens
        ("download_original", {"assetId": 7}, "Query returned no rows"),
        ("download_original", {"assetId": "7"}, 'invalid args `assetId` for command `download_original`: invalid type: string "7", expected i64'),
    ]
    for name, args, error in cases:
        before = settings(env)
        got = invoke(name, args)
        want = {"ok": True, "value": None} if error is None else {"ok": False, "error": error}
        check(got == want, f"{name} {args}: {got}")
        check(settings(env) == before, f"{name} {args} changed settings.json")
    check(not os.path.exists(f"{work}/nowhere"), "open_library creates nothing")

    # create_vault: recorded, registered, the next process opens it.
    first = f"{work}/new parent/Moodboards"
    info = switch(info, "create_vault", {"parent": f"{work}/new parent", "name": " Moodboards "})
    check(invoke("library_root")["value"] == first, "create_vault: the next start opens the new vault")
    check(invoke("boot_state")["value"]["first_run"] is False, "no longer first run")
    s = settings(env)
    check(s.get("library_path") == first and s.get("known_libraries") == [first], f"after create {s}")
    check(not os.path.exists(scratch), "the scratch vault is gone once a vault is recorded")

    # switch_vault to a folder that does not exist yet.
    second = f"{work}/deep/Second"
    info = switch(info, "switch_vault", {"path": second})
    check(invoke("library_root")["value"] == second, "switch_vault: the next start opens it")
    s = settings(env)
    check(s.get("library_path") == second and s.get("known_libraries") == [first, second], f"after switch {s}")
    check(os.path.isdir(f"{second}/originals"), "switch_vault made the standard folders")
    check(invoke("switch_vault", {"path": second + "/"}) == {"ok": True, "value": None}, "switch to itself: null")

    # open_library: recorded, the registry as it was.
    info = switch(info, "open_library", {"path": first})
    check(invoke("library_root")["value"] == first, "open_library: the next start opens it")
    check(settings(env).get("known_libraries") == [first, second], "open_library leaves the registry")

    # update_vault_meta and forget_vault change files only.
    check(invoke("update_vault_meta", {"path": second, "name": " Trips ", "description": " old "}) ==
          {"ok": True, "value": None}, "update_vault_meta")
    rows = invoke("list_vaults")["value"]
    check([(r["name"], r["current"], r["missing"]) for r in rows] == [("Moodboards", True, False), ("Trips", False, False)],
          f"list after meta {rows}")
    check(invoke("forget_vault", {"path": second}) == {"ok": True, "value": None}, "forget_vault")
    check(settings(env).get("known_libraries") == [first], "forgotten")
    check(os.path.isdir(second), "forget_vault leaves the folder")

    # move_library: the folder moves, the next start opens it there.
    with open(f"{first}/originals/keep.txt", "w") as f: f.write("kept")
    info = switch(info, "move_library", {"dest": f"{work}/moved"})
    moved = f"{work}/moved/Moodboards"
    check(invoke("library_root")["value"] == moved, "move_library: the next start opens the moved vault")
    check(not os.path.exists(first) and open(f"{moved}/originals/keep.txt").read() == "kept", "files moved")
    s = settings(env)
    check(s.get("library_path") == moved and s.get("known_libraries") == [moved], f"after move {s}")

    # vault_rebuild: same vault after the relaunch, the rebuilt catalog adopted.
    info = switch(info, "vault_rebuild", {})
    check(invoke("library_root")["value"] == moved, "vault_rebuild reopens the same vault")
    caches = [n for d in os.listdir(f"{cfg}/caches") for n in os.listdir(f"{cfg}/caches/{d}")]
    check(any(n.startswith("catalog-pre-rebuild-") for n in caches), f"previous catalog kept {caches}")
    stop()

    # An older-layout installation: its catalog in the data folder (the configuration
    # folder here), thumbnails in the cache, one original gone.
    env = environment(f"{tmp}/older")
    cfg = env["CORVANE_CONFIG_DIR"]
    home = env["HOME"]
    os.makedirs(f"{cfg}/cache/thumbs")
    with open(f"{cfg}/cache/thumbs/aa11_grid.jpg", "w") as f: f.write("grid")
    with open(f"{home}/photo.JPG", "w") as f: f.write("photo")
    db = sqlite3.connect(f"{cfg}/catalog.db")
    db.executescript("""
      CREATE TABLE assets (id INTEGER PRIMARY KEY, hash TEXT NOT NULL, path TEXT NOT NULL, name TEXT NOT NULL,
        format TEXT, width INTEGER NOT NULL, height INTEGER NOT NULL, ratio REAL NOT NULL, size INTEGER,
        palette TEXT, title TEXT, description TEXT, thumb_status TEXT DEFAULT 'pending', created_at INTEGER,
        file_created_at INTEGER);""")
    db.execute("INSERT INTO assets (hash, path, name, format, width, height, ratio) VALUES (?, ?, 'p', NULL, 1, 1, 1)",
               ("aa11", f"{home}/photo.JPG"))
    db.execute("INSERT INTO assets (hash, path, name, format, width, height, ratio) VALUES (?, ?, 'g', 'png', 1, 1, 1)",
               ("bb22", f"{home}/gone.png"))
    db.commit(); db.close()
    start(env)
    vault = f"{home}/Pictures/Corvane"
    notice = invoke("take_notice")
    check(notice == {"ok": True, "value": f"Library created at:\n{vault}\n\n1 image(s) copied.\n1 original(s) not found "
                     "(moved/deleted file): the entry and thumbnail are kept, but full view will be unavailable."},
          f"migration notice {notice}")
    check(invoke("library_root")["value"] == vault, "the migrated vault is open")
    check(settings(env).get("library_path") == vault, "the migrated vault is recorded")
    check(open(f"{vault}/originals/aa/aa11.jpg").read() == "photo", "original copied by digest")
    check(open(f"{vault}/thumbs/aa11_grid.jpg").read() == "grid", "thumbnail copied")
    check(os.path.exists(f"{cfg}/catalog.db"), "the older catalog stays")
    rows = invoke("list_vaults")["value"]
    check([(r["path"], r["items"]) for r in rows] == [(vault, 2)], f"migrated list {rows}")
    stop()
finally:
    for p in procs:
        if p.poll() is None: p.kill()
    stop()
    shutil.rmtree(tmp, ignore_errors=True)

finish("vault bridge")
PY
