#!/usr/bin/python3
"""Two devices syncing one vault through a real WebDAV server, pass by pass.

    scenarios.py BUILD [--server rclone|apache|nginx] [--only a,b] [--random N] [--seed S]

A device is a vault folder and a state file; each pass is one run of
BUILD/synctest. Every scenario gets its own folder on one server (started here,
with the fault proxy of fault_proxy.py in front). Each device keeps a ledger of
what its user wrote; after a scenario the devices are synced in turn (A, B, A,
B, ... until two quiet passes in a row, at most 6 passes), then the manifests of
A, B and the server folder (XXH3 by `synctest manifest`) must be equal and
nothing a user wrote may be lost: every write is still the file's content, or
was overwritten by a user who had it, or is kept in a device's conflicts folder.

Exit status 0 when every scenario passed. SCENARIO_TRACE=1 prints every write,
deletion and pass. Standard library only.
"""
import argparse
import base64
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
USER = "corvane"
PASSWORD = "test-secret"
VAULT_ID = "00112233445566778899aabbccddeeff"
DAY = 86_400


class Failure(Exception):
    pass


def check(cond, message):
    if not cond:
        raise Failure(message)


# --- servers -----------------------------------------------------------------------------


class Server:
    def __init__(self, kind):
        os.environ["DAV_OWNER_PID"] = str(os.getpid())
        out = subprocess.run(["bash", os.path.join(HERE, "dav_server.sh"), "start", kind],
                             capture_output=True, text=True, check=True).stdout
        keys = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        self.url, self.root, self.dir = keys["url"], keys["root"], keys["dir"]
        self.port = int(self.url.rstrip("/").rsplit(":", 1)[1])
        self.kind = kind

    def stop(self):
        subprocess.run(["bash", os.path.join(HERE, "dav_server.sh"), "stop", self.dir], check=False)


class Proxy:
    def __init__(self, upstream):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fault_proxy.py"), str(upstream)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        keys = {}
        while len(keys) < 2:
            k, _, v = self.proc.stdout.readline().strip().partition("=")
            keys[k] = v
        self.port, self.control = int(keys["port"]), int(keys["control"])
        self.url = f"http://127.0.0.1:{self.port}/"

    def _call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else b""
        req = urllib.request.Request(f"http://127.0.0.1:{self.control}{path}", data=data if method == "POST" else None,
                                     method=method)
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def fault(self, **f):
        self._call("POST", "/fault", f)

    def counts(self):
        return self._call("GET", "/counts")

    def reset(self):
        self._call("POST", "/reset", {})

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def dav(url, method, path, body=None):
    """One request straight to the server (not through the proxy)."""
    auth = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
    req = urllib.request.Request(url + path, data=body, method=method, headers={"Authorization": f"Basic {auth}"})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def dav_put(url, path, body):
    dav(url, "MKCOL", "")
    parts = path.split("/")
    for i in range(1, len(parts)):
        dav(url, "MKCOL", "/".join(parts[:i]) + "/")
    status = dav(url, "PUT", path, body)
    check(200 <= status < 300, f"PUT {path}: {status}")


# --- devices -----------------------------------------------------------------------------


class Device:
    def __init__(self, env, name):
        self.env, self.name = env, name
        self.vault = os.path.join(env.tmp, name, "vault")
        self.config = os.path.join(env.tmp, name, "config")
        self.state = os.path.join(self.config, "sync", f"{VAULT_ID}.json")
        os.makedirs(self.vault, exist_ok=True)
        # the ledger: (path, bytes written, bytes the user had there before)
        self.writes = []
        self.deleted = set()

    def write(self, path, data):
        if isinstance(data, str):
            data = data.encode()
        if os.environ.get("SCENARIO_TRACE"):
            print(f"  {self.name} writes {path} ({len(data)} bytes)", flush=True)
        full = os.path.join(self.vault, path)
        before = open(full, "rb").read() if os.path.isfile(full) else None
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        # a later second than any earlier write, so the version always changes
        t = time.time() + len(self.writes) * 0.001
        os.utime(full, (t, t))
        self.writes.append((path, data, before))
        self.deleted.discard(path)

    def delete(self, path):
        if os.environ.get("SCENARIO_TRACE"):
            print(f"  {self.name} deletes {path}", flush=True)
        os.remove(os.path.join(self.vault, path))
        self.deleted.add(path)

    def read(self, path):
        with open(os.path.join(self.vault, path), "rb") as f:
            return f.read()

    def exists(self, path):
        return os.path.isfile(os.path.join(self.vault, path))

    def identity(self):
        self.write("vault.json", json.dumps({"vault_id": VAULT_ID}))

    def sync(self, *flags, now=None, url=None, allow_error=False, timeout=300):
        args = [self.env.synctest, "pass", "--vault", self.vault, "--state", self.state,
                "--url", url or self.env.url, "--user", USER, *flags]
        if now is not None:
            args += ["--now", str(now)]
        p = subprocess.run(args, input=PASSWORD + "\n", capture_output=True, text=True, timeout=timeout)
        try:
            out = json.loads(p.stdout.strip().splitlines()[-1])
        except (ValueError, IndexError):
            raise Failure(f"{self.name}: synctest printed {p.stdout!r} {p.stderr[-2000:]!r}")
        if os.environ.get("SCENARIO_TRACE"):
            print(f"  {self.name} pass {' '.join(flags)}: {out}", flush=True)
        if not allow_error:
            check(out["ok"], f"{self.name}: pass failed: {out.get('error')}")
        return out

    def state_json(self):
        with open(self.state) as f:
            return json.load(f)


def manifest(env, folder):
    out = subprocess.run([env.synctest, "manifest", folder], capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def quiet(out):
    r = out.get("report", {})
    return out["ok"] and not r["failed"] and not any(
        r[k] for k in ("up", "down", "merged", "deleted_here", "deleted_there"))


def converge(env, a, b, flags=()):
    quiet_in_row = 0
    for i in range(6):
        out = (a if i % 2 == 0 else b).sync(*flags)
        quiet_in_row = quiet_in_row + 1 if quiet(out) else 0
        if quiet_in_row == 2:
            break
    check(quiet_in_row == 2, "no two quiet passes in a row after 6 passes")
    ma, mb, ms = manifest(env, a.vault), manifest(env, b.vault), manifest(env, env.served)
    check(ma == mb, f"A and B differ: {sorted(set(ma.items()) ^ set(mb.items()))[:10]}")
    check(ma == ms, f"A and the server differ: {sorted(set(ma.items()) ^ set(ms.items()))[:10]}")
    nothing_lost(a, b)
    # Once agreed, a full listing finds nothing to fetch or send (also where a
    # server's GET gives other version texts than its listing), nor does a journal pass.
    for d in (a, b):
        env.proxy.reset()
        out = d.sync("--force", *flags)
        moved = {k: v for k, v in env.proxy.counts().items()
                 if k.split(" ")[0] in ("GET", "PUT", "DELETE", "MOVE") and " " in k
                 and not k.endswith("/vault.json")}
        check(quiet(out) and not moved, f"{d.name}'s full pass after convergence moved {moved}: {out}")
        out = d.sync(*flags)
        check(quiet(out), f"{d.name}'s journal pass after convergence: {out}")


def conflict_copies(*devices):
    out = set()
    for d in devices:
        for top, _, files in os.walk(os.path.join(d.config, "sync", "conflicts")):
            for f in files:
                with open(os.path.join(top, f), "rb") as fh:
                    out.add(fh.read())
    return out


def nothing_lost(a, b):
    kept = conflict_copies(a, b)
    superseded = {(p, before) for d in (a, b) for p, _, before in d.writes if before is not None}
    for d in (a, b):
        # a device's own later write of a path replaces its earlier ones
        last = {path: data for path, data, _ in d.writes}
        for path, data in last.items():
            if path in a.deleted | b.deleted or path.endswith(".corvane") or path.startswith("collections/"):
                continue
            final = a.read(path) if a.exists(path) else None
            check(final == data or data in kept or (path, data) in superseded,
                  f"{d.name}'s write of {path} is lost")


def sample_vault(d, n=6):
    d.identity()
    for i in range(n):
        h = f"{i:016x}"
        d.write(f"originals/{h[:2]}/{h}.jpg", os.urandom(2000 + i))
        d.write(f"thumbs/{h}_grid.jpg", os.urandom(300 + i))
        d.write(f"originals/{h[:2]}/{h}.jpg.corvane",
                f'spec = 1\nname = "item {i}"\nrating = 0\nupdated = "2024-01-01T00:00:00Z"\n')
    d.write("collections/c-0011223344556677.toml", 'spec = 1\nname = "Mood"\n')


# --- scenarios ---------------------------------------------------------------------------


def first_pass(env, a, b):
    sample_vault(a)
    r = a.sync()["report"]
    check(r["full"] and r["up"] == 20, f"A's first pass: {r}")
    r = b.sync()["report"]
    check(r["down"] == 20, f"B's first pass downloads all: {r}")
    check(b.state_json()["vault_id"] == VAULT_ID, "B took A's vault id")
    converge(env, a, b)


def journal_pass(env, a, b):
    t0 = int(time.time())
    sample_vault(a)
    a.sync(now=t0)
    b.sync(now=t0)
    b.write("originals/00/0000000000000000.jpg.corvane",
            'spec = 1\nname = "renamed on B"\nrating = 0\nupdated = "2024-02-01T00:00:00Z"\n')
    b.sync(now=t0 + 10)
    env.proxy.reset()
    out = a.sync(now=t0 + DAY)
    counts = env.proxy.counts()
    r = out["report"]
    check(not r["full"] and r["down"] == 1, f"a journal pass at one day: {r}")
    journal_folder = f"PROPFIND /{env.folder}sync/journal"
    propfinds = {k.rstrip("/"): v for k, v in counts.items() if k.startswith("PROPFIND /")}
    check(propfinds.get(journal_folder) == 1, f"one listing of the journal folder: {propfinds}")
    # the rest is the version read-back of the one downloaded file's folder
    check(sum(propfinds.values()) <= 2, f"no other listing: {propfinds}")
    gets = {k: v for k, v in counts.items() if k.startswith("GET /")}
    check(len([k for k in gets if "/sync/journal/" in k]) == 1 and sum(gets.values()) == 2,
          f"GETs of the new journal and the changed file: {gets}")
    check(a.read("originals/00/0000000000000000.jpg.corvane") == b.read("originals/00/0000000000000000.jpg.corvane"),
          "B's edit reached A")
    r = a.sync(now=t0 + DAY + 1)["report"]
    check(r["full"], f"a full listing one second later: {r}")


def metadata_conflict(env, a, b):
    sample_vault(a, 2)
    a.sync()
    b.sync()
    path = "originals/00/0000000000000000.jpg.corvane"
    tie = "originals/01/0000000000000001.jpg.corvane"
    a.write(path, 'spec = 1\nname = "item 0"\nrating = 5\nupdated = "2024-03-02T00:00:00Z"\n')
    b.write(path, 'spec = 1\nname = "item 0"\nrating = 2\nupdated = "2024-03-01T00:00:00Z"\ntags = ["b"]\n')
    a.write(tie, 'spec = 1\nname = "item 1"\nrating = 4\nupdated = "2024-03-01T00:00:00Z"\n')
    b.write(tie, 'spec = 1\nname = "item 1"\nrating = 1\nupdated = "2024-03-01T00:00:00Z"\n')
    a.sync()
    r = b.sync()["report"]
    check(r["merged"] == 2, f"B merges both: {r}")
    converge(env, a, b)
    text = a.read(path).decode()
    check("rating = 5" in text and ('"b"' in text or "'b'" in text),
          f"the later update wins the key, B's tag stays:\n{text}")
    check("rating = 1" in a.read(tie).decode(), "a tie keeps the merging device's value")


def opaque_conflict(env, a, b):
    sample_vault(a, 1)
    a.sync()
    b.sync()
    a.write("notes/plan.txt", "A's plan, longer text")
    b.write("notes/plan.txt", "B's plan")
    a.sync()
    b.sync()
    converge(env, a, b)
    check(a.read("notes/plan.txt") == b"B's plan", "the last syncer wins")
    check(b"A's plan, longer text" in conflict_copies(b), "the loser is kept in B's conflicts folder")


def delete_against_edit(env, a, b):
    sample_vault(a, 1)
    a.write("notes/keep.txt", "first")
    a.sync()
    b.sync()
    a.delete("notes/keep.txt")
    a.sync()
    b.write("notes/keep.txt", "edited on B")
    b.sync()
    a.deleted.discard("notes/keep.txt")
    converge(env, a, b)
    check(a.read("notes/keep.txt") == b"edited on B", "the edited file returns")


def delete_against_unseen_upload(env, a, b):
    sample_vault(a, 1)
    a.write("notes/x.txt", "first")
    a.sync()
    b.sync()
    # B's newer upload lands, but its journal does not
    b.write("notes/x.txt", "B's newer version")
    env.proxy.fault(method="PUT", action="refuse", after=1)
    check(not b.sync(allow_error=True, timeout=600)["ok"], "B's journal upload fails")
    env.proxy.reset()
    a.delete("notes/x.txt")
    r = a.sync()["report"]
    check(r["deleted_there"] == 0 and any(f.startswith("notes/x.txt: ") for f in r["failed"]),
          f"A does not delete what it has not seen: {r}")
    a.deleted.discard("notes/x.txt")
    converge(env, a, b)
    check(a.read("notes/x.txt") == b"B's newer version", "B's upload survives")


def mass_deletion(env, a, b):
    a.identity()
    for i in range(299):
        a.write(f"notes/n{i:03}.txt", f"note {i}")
    a.sync()
    b.sync()
    for i in range(21):
        a.delete(f"notes/n{i:03}.txt")
    a.write("notes/new.txt", "still sent")
    r = a.sync()["report"]
    check(r["held"] == 21 and r["up"] == 1 and r["deleted_there"] == 0, f"21 of 300 held: {r}")
    r = a.sync("--allow-deletes")["report"]
    check(r["deleted_there"] == 21, f"allowed once: {r}")
    r = b.sync()["report"]
    check(r["held"] == 21 and r["down"] == 1, f"B holds too: {r}")
    r = b.sync("--allow-deletes")["report"]
    check(r["deleted_here"] == 21, f"B deletes when allowed: {r}")
    converge(env, a, b)


def foreign_vault(env, a, b):
    dav_put(env.direct, "vault.json", json.dumps({"vault_id": "ff" * 16}).encode())
    dav_put(env.direct, "originals/x.jpg", b"theirs")
    sample_vault(a, 1)
    before_server, before_a = manifest(env, env.served), manifest(env, a.vault)
    out = a.sync(allow_error=True)
    check(out.get("error") == "This storage holds another Corvane library.", f"refused: {out}")
    check(manifest(env, env.served) == before_server and manifest(env, a.vault) == before_a, "nothing touched")
    check(not os.path.exists(a.state), "no state saved")


def server_stop(env, a, b):
    sample_vault(a, 8)
    # group 0 (8 originals) is cut after 3 uploads
    env.proxy.fault(method="PUT", action="refuse", after=3)
    out = a.sync(allow_error=True, timeout=600)
    check(not out["ok"] and out["error"].startswith("storage unreachable"), f"a store error: {out}")
    state = a.state_json()
    check(state["last_inventory"] == 0, "the next pass lists everything")
    check(not any(p.endswith(".corvane") for p in state["files"]), "later groups skipped")
    env.proxy.reset()
    r = a.sync()["report"]
    check(r["full"], f"a full pass after the failure: {r}")
    b.sync()
    converge(env, a, b)


def stop_mid_deletions(env, a, b):
    a.identity()
    for i in range(30):
        a.write(f"notes/d{i:02}.txt", f"d{i}")
    a.sync()
    b.sync()
    for i in range(30):
        a.delete(f"notes/d{i:02}.txt")
    env.proxy.fault(method="DELETE", action="refuse", after=10)
    out = a.sync("--allow-deletes", allow_error=True, timeout=600)
    check(not out["ok"] and out["error"].startswith("storage unreachable"), f"a store error: {out}")
    check(a.state_json()["last_inventory"] == 0, "the next pass lists everything")
    env.proxy.reset()
    a.sync("--allow-deletes")
    # the deletions done before the cut were in the lost journal: a full listing finds them
    b.sync("--allow-deletes", "--force")
    converge(env, a, b, ("--allow-deletes",))


def stop_at_journal(env, a, b):
    a.identity()
    a.sync()
    b.sync()
    for i in range(3):
        a.write(f"notes/j{i}.txt", f"j{i}")
    # three uploads, then the journal's PUT is refused
    env.proxy.fault(method="PUT", action="refuse", after=3)
    out = a.sync(allow_error=True, timeout=600)
    check(not out["ok"] and out["error"].startswith("storage unreachable"), f"a store error: {out}")
    check(a.state_json()["last_inventory"] == 0, "the next pass lists everything")
    env.proxy.reset()
    a.sync()
    b.sync("--force")  # the lost journal's files are found by a full listing
    converge(env, a, b)


def killed_mid_group(env, a, b):
    sample_vault(a, 6)
    a.sync()
    # B's first pass stalls on a metadata file, after the groups before it were saved
    env.proxy.fault(method="GET", action="silence", path=".corvane", count=1)
    args = [env.synctest, "pass", "--vault", b.vault, "--state", b.state, "--url", env.url, "--user", USER]
    p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
    p.stdin.write(PASSWORD + "\n")
    p.stdin.close()
    deadline = time.time() + 60
    while time.time() < deadline and not any(".corvane" in k and k.startswith("GET ") for k in env.proxy.counts()):
        time.sleep(0.1)
    time.sleep(0.5)
    p.send_signal(signal.SIGKILL)
    p.wait()
    state = b.state_json()  # valid JSON
    check(state["vault_id"] == VAULT_ID and state["files"], "a checkpoint was saved")
    env.proxy.reset()
    b.sync()
    converge(env, a, b)


def canaries(env, a, b):
    canary = os.path.join(env.tmp, "canary")
    os.makedirs(canary)
    with open(os.path.join(canary, "keep.txt"), "w") as f:
        f.write("canary")
    before = manifest(env, canary)
    sample_vault(a, 1)
    t0 = int(time.time())
    a.sync(now=t0)
    b.sync(now=t0)
    # A's notes folder is a link out of the vault; the storage has a file there
    os.symlink(canary, os.path.join(a.vault, "notes"))
    b.write("notes/x.txt", "through the link")
    b.write("notes/keep.txt", "replaced")
    b.sync(now=t0 + 1)
    bad = {"device": "ffffffff", "at": t0, "changes": [
        {"path": os.path.join(canary, "abs.txt"), "hash": "0123456789abcdef", "size": 3},
        {"path": "a/../../escape", "hash": "0123456789abcdef", "size": 3},
        {"path": "x%00y.corvane", "hash": "0123456789abcdef", "size": 3},
        {"path": "x\u0000y.corvane", "hash": "0123456789abcdef", "size": 3},
        {"path": "notes/keep.txt", "size": 0},
    ]}
    dav_put(env.direct, f"sync/journal/{(t0 + 2) * 1000:013}-ffffffff.json", json.dumps(bad).encode())
    a.sync(now=t0 + 3, allow_error=True)
    a.sync("--force", now=t0 + 4, allow_error=True)
    check(manifest(env, canary) == before, "the canary folder is unchanged")
    for escaped in ("escape", "A/escape"):
        check(not os.path.exists(os.path.join(env.tmp, escaped)), "nothing escaped the vault")


SCENARIOS = {f.__name__: f for f in [
    first_pass, journal_pass, metadata_conflict, opaque_conflict, delete_against_edit,
    delete_against_unseen_upload, mass_deletion,
    foreign_vault, server_stop, stop_mid_deletions, stop_at_journal, killed_mid_group, canaries]}


def random_run(env, a, b, rng):
    """Random edits on both devices with passes in between, then convergence."""
    a.identity()
    # originals are named by their content, so they never differ between devices
    originals = [f"originals/{i:02}/{i:016x}.jpg" for i in range(8)]
    paths = [f"notes/r{i}.txt" for i in range(6)] + [f"thumbs/{i:016x}_grid.jpg" for i in range(4)]
    metas = [p + ".corvane" for p in originals]
    for _ in range(rng.randint(10, 30)):
        d = rng.choice([a, b])
        roll = rng.random()
        if roll < 0.15:
            i = rng.randrange(len(originals))
            d.write(originals[i], bytes([i]) * (1000 + i))
        elif roll < 0.5:
            d.write(rng.choice(paths), os.urandom(rng.randint(1, 3000)))
        elif roll < 0.7:
            p = rng.choice(metas)
            d.write(p, f'spec = 1\nname = "m"\nrating = {rng.randint(0, 5)}\n'
                       f'tags = ["{rng.choice("abc")}"]\nupdated = "2024-01-{rng.randint(1, 28):02}T00:00:00Z"\n')
        elif roll < 0.8:
            existing = [p for p in paths if d.exists(p)]
            if existing:
                d.delete(rng.choice(existing))
        else:
            d.sync("--allow-deletes", allow_error=True)
    # a device's deletion may lose against the other's edit: such a path is no
    # longer deleted for the ledger
    converge(env, a, b, ("--allow-deletes",))


# --- driver ------------------------------------------------------------------------------


class Env:
    pass


def run_one(name, fn, server, proxy, synctest, *args):
    env = Env()
    env.tmp = tempfile.mkdtemp(prefix="corvane-scn-")
    env.synctest = synctest
    env.folder = f"{name}/"
    env.url = proxy.url + env.folder
    env.direct = server.url + env.folder
    env.served = os.path.join(server.root, name)
    env.proxy = proxy
    proxy.reset()
    a, b = Device(env, "A"), Device(env, "B")
    start = time.time()
    try:
        fn(env, a, b, *args)
        print(f"ok   {server.kind} {name} ({time.time() - start:.1f}s)", flush=True)
        return True
    except Exception as e:  # noqa: BLE001 - every failure is reported, then the next scenario runs
        print(f"FAIL {server.kind} {name}: {e}", flush=True)
        if not isinstance(e, Failure):
            traceback.print_exc()
        return False
    finally:
        shutil.rmtree(env.tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--server", default="rclone")
    ap.add_argument("--only", default="")
    ap.add_argument("--random", type=int, default=0)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    synctest = os.path.join(os.path.abspath(args.build), "synctest")
    names = [n for n in args.only.split(",") if n] if args.only else list(SCENARIOS)
    if args.only == "none":
        names = []
    server = Server(args.server)
    proxy = Proxy(server.port)
    ok = True
    try:
        for n in names:
            ok &= run_one(n, SCENARIOS[n], server, proxy, synctest)
        for i in range(args.random):
            seed = args.seed + i
            ok &= run_one(f"random-{seed}", random_run, server, proxy, synctest, random.Random(seed))
    finally:
        proxy.stop()
        server.stop()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
