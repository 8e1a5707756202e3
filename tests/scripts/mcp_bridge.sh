#!/usr/bin/env bash
# The agent server on the wire, as raw HTTP against the back end's own endpoint
# on a free CORVANE_CLIP_PORT: the add-on switch, the Origin and the token, the
# methods, the body cap, batches and notifications, Expect: 100-continue, the
# write permission read on every tools/list, and the journal the page reads.
# Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
PYTHONPATH="$HERE" PYTHONDONTWRITEBYTECODE=1 exec python3 - "$BUILD" <<'PY'
import json, os, socket, subprocess, sys, threading, time

from bridge_harness import *

build = sys.argv[1]
tmp = temp_folder("mcp")
clip_port = free_port()
env = environment(tmp)
env["CORVANE_CLIP_PORT"] = str(clip_port)
env.pop("DISPLAY", None)
PARSE_ERROR = '{"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"}'
PING = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'


def raw(data, timeout=60):
    """One request as bytes, sent while the answer is read; the status, the
    headers in order, and the body."""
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


def http(method, headers=(), body=b"", target="/mcp"):
    head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
    for k, v in headers: head += f"{k}: {v}\r\n"
    if body or method == "POST": head += f"Content-Length: {len(body)}\r\n"
    return raw(head.encode() + b"\r\n" + (body if isinstance(body, bytes) else body.encode()))


def value(headers, name):
    return next((v for k, v in headers if k.lower() == name.lower()), None)


def agent(on):
    ok("set_addons", {"addons": {"links": True, "articles": True, "visual": True, "curator": True, "agent": on}})


def allow_changes(v):
    path = f"{tmp}/cfg/settings.json"
    settings = json.load(open(path)) if os.path.exists(path) else {}
    settings["agent_write"] = v
    with open(path, "w") as f: json.dump(settings, f)


proc = None
try:
    proc = launch(f"{build}/corvane", env)
    token = ok("get_clip_token")
    T = [("x-corvane-token", token)]
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            if http("GET", target="/health")[0] == 200: break
        except OSError:
            time.sleep(0.1)

    # ---- the add-on switch comes before the token ----
    status, headers, body = http("POST", [], PING)
    check((status, body) == (404, '{"error":"Agent access is turned off in Corvane. Turn it on in Settings, Add-ons."}'),
          f"add-on off: {status} {body}")
    agent(True)

    # ---- Origin, token and method, in that order ----
    nbsp = "\u00a0"  # sent as its UTF-8 bytes
    pong = '{"id":1,"jsonrpc":"2.0","result":{}}'
    for what, method, hdrs, want in [
        ("no token", "POST", [], (401, '{"error":"unauthorized"}')),
        ("upper-case header, NBSP padding", "POST", [("X-CORVANE-TOKEN", nbsp + token + nbsp)], (200, pong)),
        ("Bearer and blanks", "POST", [("Authorization", f"Bearer   {token} ")], (200, pong)),
        ("bearer", "POST", [("authorization", f"bearer {token}")], (200, pong)),
        ("BEARER", "POST", [("Authorization", f"BEARER {token}")], (401, '{"error":"unauthorized"}')),
        ("Basic", "POST", [("Authorization", f"Basic {token}")], (401, '{"error":"unauthorized"}')),
        ("short token", "POST", [("x-corvane-token", token[:-1])], (401, '{"error":"unauthorized"}')),
        ("wrong header first", "POST", [("x-corvane-token", "wrong"), ("Authorization", f"Bearer {token}")],
         (401, '{"error":"unauthorized"}')),
        ("wrong header last", "POST", [("Authorization", f"Bearer {token}"), ("x-corvane-token", "wrong")],
         (401, '{"error":"unauthorized"}')),
        ("wrong Bearer beside a right header", "POST", T + [("Authorization", "Bearer wrong")],
         (401, '{"error":"unauthorized"}')),
        ("a web page", "POST", T + [("Origin", "https://evil.example")], (403, '{"error":"forbidden"}')),
        ("a web page without token", "POST", [("Origin", "http://127.0.0.1.evil.example")], (403, '{"error":"forbidden"}')),
        ("an opaque origin", "POST", T + [("Origin", "null")], (403, '{"error":"forbidden"}')),
        ("an extension", "POST", T + [("Origin", "chrome-extension://x")], (200, pong)),
        ("a local page", "POST", T + [("Origin", "http://localhost:5173")], (200, pong)),
        ("GET", "GET", T, (405, '{"ok":false}')),
        ("PUT", "PUT", T, (405, '{"ok":false}')),
        ("DELETE", "DELETE", T, (200, '{"ok":true}')),
    ]:
        status, headers, body = http(method, hdrs, PING if method in ("POST", "PUT") else b"")
        check((status, body) == want, f"{what}: {(status, body)}")
        check(value(headers, "Content-Type") == "application/json", f"{what}: JSON answer {headers}")
        check(not [k for k, _ in headers if k.lower().startswith("access-control-")], f"{what}: no CORS {headers}")

    # ---- bodies ----
    cap = 4 * 1024 * 1024
    for what, body, want in [
        ("empty", b"", (400, PARSE_ERROR)),
        ("not JSON", b"{", (400, PARSE_ERROR)),
        ("not UTF-8", b'{"id":1,"method":"\xff"}', (400, PARSE_ERROR)),
        ("too deep", b"[" * 1000 + b"]" * 1000, (400, PARSE_ERROR)),
        ("ends at the cap", b" " * (cap - len(PING)) + PING, (200, pong)),
        ("ends past the cap", b" " * (cap + 1 - len(PING)) + PING, (400, PARSE_ERROR)),
        ("one ping in an array", b"[" + PING + b"]", (200, pong)),
        ("a batch", b'[{"method":"notifications/initialized"},{"id":1,"method":"ping"},{"id":"a","method":"ping"}]',
         (200, '[{"id":1,"jsonrpc":"2.0","result":{}},{"id":"a","jsonrpc":"2.0","result":{}}]')),
        ("an error in a batch", b'[{"id":1,"method":"nope"},{"id":2,"method":"ping"}]',
         (200, '[{"error":{"code":-32601,"message":"method not found: nope"},"id":1,"jsonrpc":"2.0"},'
               '{"id":2,"jsonrpc":"2.0","result":{}}]')),
    ]:
        status, headers, got = http("POST", T, body)
        check((status, got) == want, f"{what}: {(status, got[:200])}")
    for what, body in [("empty array", b"[]"), ("numbers", b"[1,2]"), ("a notification", b'{"method":"ping"}'),
                       ("a string", b'"x"')]:
        status, headers, got = http("POST", T, body)
        check((status, got, value(headers, "Content-Type")) == (202, "", None), f"{what}: {(status, got, headers)}")

    # A refused long body ends its connection without being read.
    status, _, got = http("POST", T, b" " * (3 * cap) + PING)
    check((status, got) == (400, PARSE_ERROR), f"three times the cap: {status}")

    # ---- Expect: 100-continue ----
    run = subprocess.run(["curl", "-sS", "-v", "--http1.1", "-H", "Expect: 100-continue", "-H", f"x-corvane-token: {token}",
                          "-H", "Content-Type: application/json", "--data-binary", PING.decode(),
                          f"http://127.0.0.1:{clip_port}/mcp"], capture_output=True, text=True, timeout=30)
    check("HTTP/1.1 100 Continue" in run.stderr and run.stdout == pong, f"100-continue: {run.stdout} {run.stderr[-400:]}")

    # ---- the permission, read on every call ----
    def tool_names():
        status, _, got = http("POST", T, b'{"id":1,"method":"tools/list"}')
        return [t["name"] for t in json.loads(got)["result"]["tools"]]
    names = tool_names()
    check(len(names) == 11 and names[0] == "library_overview" and names[-1] == "constellation", f"read tools {names}")
    allow_changes(True)
    check(len(tool_names()) == 22, "write tools once allowed")
    allow_changes("true")
    check(len(tool_names()) == 11, "a string does not allow")

    # ---- the journal ----
    status, _, got = http("POST", T, b'{"id":9,"method":"tools/call","params":{"name":"set_rating","arguments":{"ids":[1],"rating":3}}}')
    check(json.loads(got) == {"id": 9, "jsonrpc": "2.0", "result": {"content": [{"type": "text", "text":
          "Changes are not allowed. The user can turn on 'Allow changes' in Corvane, Settings, Add-ons, Agent access."}],
          "isError": True}}, f"refused: {got}")
    log = invoke_text("agent_log", {})
    entries = json.loads(log)["value"]
    check(entries and entries[0]["tool"] == "set_rating" and entries[0]["summary"] == "refused: changes not allowed"
          and entries[0]["write"] is True and entries[0]["ok"] is False, f"journal: {entries[:1]}")
    first = log[log.index('"value":[') + 9:]
    check(first.startswith('{"at":') and first.index('"tool"') < first.index('"summary"') < first.index('"write"')
          < first.index('"ok"'), f"entries in declared order: {log[:200]}")

    # ---- switched off again: the next request sees it ----
    agent(False)
    check(http("POST", T, PING)[0] == 404, "add-on off again")
finally:
    if proc: terminate(proc)
finish("mcp bridge")
PY
