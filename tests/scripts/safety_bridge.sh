#!/usr/bin/env bash
# Bad arguments and hostile clients through the test bridge: vault commands
# given empty or relative paths, folder imports around the vault and into
# made-up file systems, markers and memberships on missing targets, oversized
# arguments and names, quoted bad values, memory after many large calls, a
# flood of idle connections and a token-less 1 GB upload.
# Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
PYTHONPATH="$HERE" PYTHONDONTWRITEBYTECODE=1 exec python3 - "$BUILD/corvane" <<'PY'
import base64, http.client, json, os, resource, socket, sqlite3, sys, threading, time

from bridge_harness import *
import bridge_harness
import fault_harness

exe = sys.argv[1]
tmp = temp_folder("safety")
env = environment(tmp)
clip_port = free_port()
env["CORVANE_CLIP_PORT"] = str(clip_port)
home = env["HOME"]
cwd = f"{tmp}/cwd"
os.makedirs(cwd)
bridge_harness.request_timeout = 120
MiB = 1 << 20

def settings():
    with open(f"{env['CORVANE_CONFIG_DIR']}/settings.json", "rb") as f: return f.read()

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"): return int(line.split()[1])

def raw_post(path, body, headers):
    """A request written by hand: `body` bytes after the head."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    head = f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers.items())
    s.sendall((head + "\r\n").encode() + body)
    return s

proc = launch(exe, env, cwd=cwd)
try:
    info = wait_info()
    # A vault of our own under the home folder, so that its parent can be imported.
    try:
        request("POST", "/invoke/create_vault", json.dumps({"parent": home, "name": "Vault"}), timeout=30)
    except Exception:
        pass  # answered by a relaunch
    proc.wait(timeout=30)
    info = wait_info(not_pid=info["pid"], seconds=60)
    pid = info["pid"]
    vault = ok("library_root")
    check(vault == f"{home}/Vault", f"vault {vault}")

    # --- vault commands: empty and relative paths change nothing
    before = settings()
    sentence = "A vault folder must be given by its full path."
    calls = [("create_vault", {"parent": "", "name": "V"}), ("create_vault", {"parent": "rel", "name": "V"}),
             ("switch_vault", {"path": ""}), ("switch_vault", {"path": "V"}),
             ("open_library", {"path": ""}), ("open_library", {"path": "./V"}),
             ("move_library", {"dest": ""}), ("move_library", {"dest": "V"}),
             ("forget_vault", {"path": ""}), ("forget_vault", {"path": "V"}),
             ("update_vault_meta", {"path": "", "name": "n", "description": "d"}),
             ("update_vault_meta", {"path": "../V", "name": "n", "description": "d"})]
    for name, args in calls:
        check(err(name, args) == sentence, f"{name} {args}: {invoke(name, args)}")
    check(settings() == before, "settings.json unchanged by refused vault commands")
    check(os.listdir(cwd) == [], f"nothing made in the working folder: {os.listdir(cwd)}")
    check(ok("library_root") == vault, "the same vault is open")

    # --- folder imports: a parent of the vault, and made-up file systems
    fault_harness.write_pictures(f"{home}/pics", "h", range(3))
    ok("import_paths", {"paths": [f"{home}/pics/h0000.png"], "folderId": None})
    table = [(home, 2), (home, 0), (vault, 0), (f"{vault}/thumbs", 0), ("/proc", 0), ("/proc/self", 0), ("/sys", 0)]
    for folder, added in table:
        got = invoke("import_folder", {"folder": folder})
        check(got == {"ok": True, "value": added}, f"import_folder {folder}: {got} want {added}")
    got = invoke("import_paths", {"paths": ["/proc", "/sys/kernel"], "folderId": None})
    check(got == {"ok": True, "value": 0}, f"import_paths of /proc and /sys/kernel: {got}")
    names = sorted(a["name"] for a in ok("list_assets", {"offset": 0, "limit": 100}))
    check(names == ["h0000.png", "h0001.png", "h0002.png"], f"only the pictures were imported: {names}")

    # --- markers and memberships on missing targets
    ids = {a["name"]: a["id"] for a in ok("list_assets", {"offset": 0, "limit": 100})}
    some = ids["h0000.png"]
    refs = ok("create_folder", {"name": "Refs", "parentId": None})
    refused = [("add_marker", {"assetId": 987654, "t": 1, "label": "x"}, "No such item."),
               ("set_folder_membership", {"assetId": some, "folderId": 987654, "member": True}, "No such collection."),
               ("set_folder_membership", {"assetId": 987654, "folderId": refs, "member": True}, "No such item.")]
    for name, args, want in refused:
        check(err(name, args) == want, f"{name} {args}: {invoke(name, args)}")
    for t in (-5, -0.5):
        got = invoke("add_marker", {"assetId": some, "t": t, "label": "x"})
        check(not got["ok"], f"add_marker t={t}: {got}")
    for t in ("1e999", "NaN"):  # not JSON numbers: refused by the decoder
        status, text = request("POST", "/invoke/add_marker", '{"assetId": %d, "t": %s, "label": "x"}' % (some, t))
        check(not json.loads(text)["ok"], f"add_marker t={t}: {text}")
    check(ok("list_markers", {"assetId": some}) == [], "no marker written")
    check(ok("folders_for_assets", {"assetIds": [some]}) in ({}, {str(some): []}, []),
          f"no membership written: {ok('folders_for_assets', {'assetIds': [some]})}")

    # --- sizes: a 17 MiB argument, a 2,000-character tag, a 60 MB bad value
    big = "x" * (17 * MiB)
    status, text = request("POST", "/invoke/add_tag", json.dumps({"assetId": some, "name": big}))
    check(status == 413 and "too large" in text and len(text) < 300, f"17 MiB argument: {status} {text[:300]}")
    long_tag = "t" * 2000
    e = err("add_tag", {"assetId": some, "name": long_tag}) or ""
    check("1,000" in e or "1000" in e, f"2,000-character tag: {e[:300]}")
    check(len(e) < 2000, "the refusal of a long tag is short")
    check(all(len(t.get("name", "")) < 2000 for t in ok("list_tags")), "the long tag was not stored")
    bad = "\u00fc" * (30 * MiB)  # 60 MB of JSON text for a command without the 16 MiB bound
    status, text = request("POST", "/invoke/import_dropped_file", json.dumps({"name": bad, "data": 7}, ensure_ascii=False))
    answer = json.loads(text)
    check(not answer["ok"] and len(answer["error"]) < 2000 and answer["error"].count("\u00fc") <= 200,
          f"a 60 MB bad value is quoted in part: {len(answer.get('error', ''))} characters")
    status, text = request("POST", "/invoke/add_tag", json.dumps({"assetId": some, "name": bad}, ensure_ascii=False))
    check(status == 413 and len(text) < 300, f"a 60 MB argument of an ordinary command: {status} {len(text)}")

    # --- memory after 36 calls of 50 MB each, six at a time (each thread of the
    # server used to keep its own arena of freed memory)
    payload = json.dumps({"name": "big.png", "data": base64.b64encode(os.urandom(37 * MiB)).decode()}).encode()
    def fifty_megabytes():
        for _ in range(6):
            status, text = request("POST", "/invoke/import_dropped_file", payload, timeout=300)
            check(status == 200 and not json.loads(text)["ok"], f"50 MB call: {status} {text[:200]}")
    threads = [threading.Thread(target=fifty_megabytes) for _ in range(6)]
    for t in threads: t.start()
    for t in threads: t.join()
    rss = rss_kib(pid)
    print(f"RSS after 36 calls of {len(payload) // MiB} MB: {rss // 1024} MB (bound 500 MB)")
    check(rss < 500 * 1024, f"RSS after 36 calls of 50 MB: {rss // 1024} MB")

    # --- the bridge and the local endpoint, each: 2,000 idle connections (some
    # with half a request head) leave others served, and a token-less 1 GB upload
    # is refused before its body is read.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))

    def endpoint_health():
        conn = http.client.HTTPConnection("127.0.0.1", clip_port, timeout=30)
        try:
            conn.request("GET", "/health")
            r = conn.getresponse()
            return r.status, r.read().decode()
        finally:
            conn.close()

    def bridge_counts():
        status, text = request("POST", "/invoke/library_counts", "{}", timeout=30)
        return status, text if status != 200 or json.loads(text)["ok"] else "not ok: " + text

    servers = [("the test bridge", port, bridge_counts, "/invoke/add_tag", b"HTTP/1.1 401"),
               ("the local endpoint", clip_port, endpoint_health, "/clip", b"HTTP/1.1 403")]
    for name, at, ordinary, upload_path, refusal in servers:
        idle = []
        for i in range(2000):
            s = socket.create_connection(("127.0.0.1", at), timeout=10)
            if i % 2: s.sendall(f"POST {upload_path} HTTP/1.1\r\nHost: x\r\n".encode())
            idle.append(s)
        began = time.time()
        status, text = ordinary()
        print(f"{name}: an ordinary call with 2,000 idle connections held: {time.time() - began:.3f} s")
        check(status == 200 and not text.startswith("not ok"), f"{name} served beside idle connections: {status} {text[:200]}")
        for s in idle: s.close()

        rss_before = rss_kib(pid)
        s = socket.create_connection(("127.0.0.1", at), timeout=30)
        s.sendall(f"POST {upload_path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {1 << 30}\r\n"
                  "Content-Type: application/json\r\n\r\n".encode())
        sent = 0
        chunk = b"x" * MiB
        try:
            s.settimeout(10)
            while sent < (1 << 30):
                s.sendall(chunk)
                sent += len(chunk)
        except OSError:
            pass  # the server closed the connection
        reply = b""
        try:
            reply = s.recv(4096)
        except OSError:
            pass
        s.close()
        grown = rss_kib(pid) - rss_before
        print(f"{name}: token-less 1 GB upload: {sent // MiB} MB sent before the server closed, RSS +{grown} KiB")
        check(reply.startswith(refusal), f"{name} refused: {reply[:80]!r}")
        check(sent < (1 << 30), f"{name} did not read the whole body")
        check(grown < 10 * 1024, f"{name}: RSS grew {grown} KiB")
    check(ok("library_counts") is not None, "still serving")
finally:
    terminate(proc)
    try:
        os.kill(wait_info(seconds=2)["pid"], 15)
    except BaseException:
        pass
finish("safety_bridge")
PY
