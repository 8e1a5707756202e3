#!/usr/bin/env bash
# The local endpoint on the wire, started by the back end itself on a free
# CORVANE_CLIP_PORT: the CORS answer and its header order, the token, origins
# recorded for `browsers_status` (answered through the real companion against
# fake desktop entries), /exists of a trashed item, the clip body limits, and a
# second instance on the same port. Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
PYTHONPATH="$HERE" PYTHONDONTWRITEBYTECODE=1 exec python3 - "$BUILD" <<'PY'
import glob, json, os, socket, sqlite3, subprocess, sys, threading, time, urllib.request

from bridge_harness import *

build = sys.argv[1]
tmp = temp_folder("endpoint")
clip_port = free_port()
env = environment(tmp)
env["CORVANE_CLIP_PORT"] = f"+{clip_port}"
env.pop("DISPLAY", None)

# Two browsers installed (Chrome for the user, Firefox ESR for everyone), the
# latter the default, each with an icon of the theme.
share, home = f"{tmp}/share", env["HOME"]
os.makedirs(f"{share}/applications")
os.makedirs(f"{share}/icons/hicolor/scalable/apps")
os.makedirs(f"{home}/.local/share/applications")
os.makedirs(f"{home}/.config")
with open(f"{share}/icons/hicolor/index.theme", "w") as f:
    f.write("[Icon Theme]\nName=Hicolor\nDirectories=scalable/apps\n\n"
            "[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n")
for name, colour in [("google-chrome", "#36f"), ("firefox-esr", "#f60")]:
    with open(f"{share}/icons/hicolor/scalable/apps/{name}.svg", "w") as f:
        f.write(f'<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect width="64" height="64" fill="{colour}"/></svg>')
def entry(path, name, icon):
    with open(path, "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName={name}\nExec=/bin/true %u\nIcon={icon}\n"
                "MimeType=x-scheme-handler/https;\n")
entry(f"{home}/.local/share/applications/google-chrome.desktop", "Google Chrome", "google-chrome")
entry(f"{share}/applications/firefox-esr.desktop", "Firefox ESR", "firefox-esr")
with open(f"{home}/.config/mimeapps.list", "w") as f:
    f.write("[Default Applications]\nx-scheme-handler/https=firefox-esr.desktop\n")
env["XDG_DATA_DIRS"] = f"{share}:/usr/share"  # the MIME database reads the icons
env.pop("XDG_DATA_HOME", None)


def raw(data, timeout=60):
    """One request as bytes, sent while the answer is read (a refused body is
    answered before it is all sent); the status, headers in order, and body."""
    s = socket.create_connection(("127.0.0.1", clip_port), timeout=timeout)
    def send():
        try:
            s.sendall(data)
        except OSError:
            pass
    sender = threading.Thread(target=send)
    sender.start()
    got = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk: break
            got += chunk
    except OSError:
        pass
    sender.join()
    s.close()
    head, _, body = got.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0] else 0
    headers = [tuple(l.split(": ", 1)) for l in lines[1:] if ": " in l]
    return status, headers, body.decode(errors="replace")


def http(method, target, headers=(), body=b""):
    head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
    for k, v in headers: head += f"{k}: {v}\r\n"
    if body or method == "POST": head += f"Content-Length: {len(body)}\r\n"
    return raw(head.encode() + b"\r\n" + body)


def value(headers, name):
    return next((v for k, v in headers if k.lower() == name.lower()), None)


proc = second = None
try:
    proc = launch(f"{build}/corvane", env)
    token = ok("get_clip_token")
    T = [("x-corvane-token", token)]
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            if http("GET", "/health")[0] == 200: break
        except OSError:
            time.sleep(0.1)

    # ---- routes, token, CORS ----
    status, headers, body = http("OPTIONS", "/anything", [("Origin", "chrome-extension://abc")])
    check(status == 204 and body == "", f"OPTIONS: {status} {body!r}")
    cors = [k for k, _ in headers if k.lower().startswith("access-control-")]
    check(cors == ["Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"],
          f"CORS headers in order: {headers}")
    check(value(headers, "Access-Control-Allow-Origin") == "chrome-extension://abc", f"origin echoed: {headers}")
    for method, target, hdrs, want in [
        ("GET", "/health?x", [], (200, "ok")),
        ("POST", "/health", [], (403, "forbidden")),
        ("POST", "/health", T, (404, "not found")),
        ("GET", "/tags", [("X-CORVANE-TOKEN", token)], (200, "[]")),
        # HTTP takes the blanks around a header value away before we see it;
        # anything else beside the token is refused.
        ("GET", "/tags", [("x-corvane-token", token + " ")], (200, "[]")),
        ("GET", "/tags", [("x-corvane-token", token + " x")], (403, "forbidden")),
        ("GET", "/tags", [("x-corvane-token", token[:-1])], (403, "forbidden")),
    ]:
        status, headers, body = http(method, target, hdrs)
        check((status, body) == want, f"{method} {target} {hdrs}: {(status, body)}")
        check(value(headers, "Access-Control-Allow-Origin") is None, f"no grant without an extension origin: {headers}")

    status, headers, body = http("GET", "/tags", [("Origin", "moz-extension://x"), ("x-corvane-token", "wrong")])
    check(status == 403 and value(headers, "Access-Control-Allow-Origin") == "moz-extension://x",
          f"a refused extension still gets its origin: {status} {headers}")
    http("GET", "/health", [("Origin", "https://web.example")])

    # ---- the known browsers, through the real companion ----
    rows = ok("browsers_status")
    check([r["id"] for r in rows] == ["safari", "chrome", "arc", "brave", "edge", "vivaldi", "opera", "dia",
                                       "comet", "firefox", "zen"], f"rows: {[r['id'] for r in rows]}")
    by = {r["id"]: r for r in rows}
    check([r["id"] for r in rows if r["installed"]] == ["chrome", "firefox"], f"installed: {rows}")
    check(by["chrome"]["app_path"] == f"{home}/.local/share/applications/google-chrome.desktop", f"chrome {by['chrome']}")
    for id in ["chrome", "firefox"]:
        check((by[id]["icon"] or "").startswith("data:image/png;base64,iVBOR"), f"{id} icon: {str(by[id]['icon'])[:40]}")
        check(os.path.exists(f"{tmp}/cfg/caches/browser-icons/{id}.png"), f"{id} icon cached")
    check([r["id"] for r in rows if r["is_default"]] == ["firefox"], f"default: {[r['is_default'] for r in rows]}")
    check(by["chrome"]["last_seen"] is not None and by["chrome"]["last_seen"] == by["brave"]["last_seen"],
          f"chromium family seen: {by['chrome']['last_seen']} {by['brave']['last_seen']}")
    check(isinstance(by["firefox"]["last_seen"], int) and by["firefox"]["last_seen"] > 1_600_000_000, f"firefox seen")
    check(by["safari"]["last_seen"] is None and by["safari"]["store_url"] is None, f"safari {by['safari']}")
    check(err("open_app", {"path": "/usr/share/applications/other.desktop"}) == "Unknown application.", "open_app")

    # ---- /exists finds a trashed item by its address ----
    db = sqlite3.connect(glob.glob(f"{tmp}/cfg/caches/*/catalog.db")[0], isolation_level=None, timeout=10)
    # The pictures' addresses given: no page fetch, and nothing answers on port 1.
    status, _, body = http("POST", "/clip", T, json.dumps({"url": "https://a.example/p", "kind": "bookmark", "mode": "og",
                                                          "image_url": "http://127.0.0.1:1/x.png"}).encode())
    check((status, body) == (200, "ok"), f"bookmark clip: {status} {body}")
    db.execute("UPDATE assets SET deleted_at = 1 WHERE source_url = 'https://a.example/p'")
    status, _, body = http("GET", "/exists?url=%20https%3A%2F%2Fa.example%2Fp%20", T)
    check((status, body) == (200, '{"exists":true}'), f"/exists: {status} {body}")

    # ---- clip bodies ----
    def padded(n):
        start = b'{"url":"https://img.example/","kind":"image","image":""'
        return start + b" " * (n - len(start) - 1) + b"}"
    status, _, body = http("POST", "/clip", T, padded(33_554_432))
    check((status, body) == (500, "No image to save"), f"32 MiB read whole: {status} {body[:80]}")
    status, _, body = http("POST", "/clip", T, padded(33_554_433))
    check((status, body) == (413, "too large"), f"one byte more: {status} {body[:80]}")
    chunk = b" " * (1 << 20)
    chunked = b"".join(b"%x\r\n" % len(chunk) + chunk + b"\r\n" for _ in range(40)) + b"0\r\n\r\n"
    head = (f"POST /clip HTTP/1.1\r\nHost: x\r\nx-corvane-token: {token}\r\nTransfer-Encoding: chunked\r\n"
            "Connection: close\r\n\r\n").encode()
    status, _, body = raw(head + chunked)
    check((status, body) == (400, "bad body"), f"chunked 40 MiB: {status} {body[:80]}")
    status, _, body = http("POST", "/clip", T, b'{"url":"https://a.example/","title":null}')
    check((status, body) == (400, "bad json"), f"null title: {status} {body}")
    status, _, body = http("POST", "/clip", T, b'{"url":"https://a.example/","kind":"image","folder":null}')
    check((status, body) == (500, "No image to save"), f"null folder decodes: {status} {body}")
    status, _, body = http("POST", "/clip", T, b'{"url":"\xff"}')
    check((status, body) == (400, "bad body"), f"not UTF-8: {status} {body}")

    # ---- a second instance on the same port runs without an endpoint ----
    tmp2 = temp_folder("endpoint-2")
    env2 = environment(tmp2)
    env2["CORVANE_CLIP_PORT"] = str(clip_port)
    port2 = free_port()
    second = subprocess.Popen([f"{build}/corvane", "--test-bridge", str(port2)], env=env2,
                              stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    deadline, answered = time.time() + 30, False
    while time.time() < deadline and not answered:
        try:
            with urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{port2}/test/info",
                                                               headers={"x-test-token": TOKEN}), timeout=1):
                answered = True
        except Exception:
            time.sleep(0.2)
    check(answered, "the second instance runs on")
    terminate(second)
    log = second.stderr.read()
    check(f"clipper: cannot bind 127.0.0.1:{clip_port}:" in log and "(browser extension unavailable)" in log,
          f"the warning: {log[-500:]}")
    check(http("GET", "/health")[0] == 200, "the first instance still answers")
finally:
    if second and second.poll() is None: second.kill()
    if proc: terminate(proc)
finish("endpoint bridge")
PY
