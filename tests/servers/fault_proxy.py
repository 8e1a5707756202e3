#!/usr/bin/python3
"""A reverse proxy in front of a test WebDAV server that misbehaves on request.

    fault_proxy.py UPSTREAM_PORT

Listens on two free loopback ports and prints "port=N" and "control=M" once both
are open. Requests on N are forwarded to 127.0.0.1:UPSTREAM_PORT unless a fault
matches. The control port speaks plain HTTP:

    POST /fault   {"method": "PUT", "action": ..., "count": 1, ...}   queue a fault
        action "status"   answer {"status": S} without forwarding
               "drop"     read the request, forward it when "forward" is true,
                          then close the connection without an answer
               "stall"    read the headers only, never the body, never answer
               "silence"  read the headers, never answer (holds the request)
               "truncate" forward, then answer with only the first "keep"
                          bytes of the body (default half), Content-Length
                          matching what is sent
               "refuse"   after "after" more requests of the method (counted
                          from when the fault is queued), every later request
                          of any method and every new connection is cut at
                          once, until /reset
    GET  /counts  {"PUT": 3, "PUT /a/b": 1, ...}  requests seen per method and
                  per method and path
    POST /reset   forget faults and counts, stop refusing

Faults match by method (or "*") and, when given, by a "path" that the request's
path contains, in the order queued; each serves "count" requests.
Standard library only. A held connection ends when the client goes away or after
HOLD_SECONDS. The proxy ends when its standard input closes.
"""
import http.client
import json
import os
import socket
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOLD_SECONDS = 300
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade",
              "proxy-connection", "content-length"}

lock = threading.Lock()
faults = []
counts = {}
refusing = False


def take_fault(method, target):
    global refusing
    with lock:
        counts[method] = counts.get(method, 0) + 1
        key = f"{method} {target.split('?')[0]}"
        counts[key] = counts.get(key, 0) + 1
        if refusing:
            return {"action": "refuse"}
        for f in faults:
            if f["method"] not in (method, "*") or f.get("path", "") not in target:
                continue
            if f.get("action") == "refuse":
                if counts[method] - f["seen"] > int(f.get("after", 0)):
                    refusing = True
                    return {"action": "refuse"}
                continue
            if f["count"] > 0:
                f["count"] -= 1
                return dict(f)
    return None


def cut(sock):
    """Closes with a reset, as a server that went away."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    except OSError:
        pass
    sock.close()


def hold(sock):
    """Keeps a connection open, answering nothing, until the client leaves."""
    sock.settimeout(1.0)
    end = time.monotonic() + HOLD_SECONDS
    while time.monotonic() < end:
        try:
            if sock.recv(65536, socket.MSG_PEEK) == b"":
                return
            time.sleep(0.2)
        except socket.timeout:
            continue
        except OSError:
            return


class Proxy(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        with lock:
            if refusing:
                cut(sock)
                return
        reader = sock.makefile("rb")
        while True:
            line = reader.readline(65537)
            if not line:
                return
            if line in (b"\r\n", b"\n"):
                continue
            try:
                method, target, _ = line.decode("latin-1").split(" ", 2)
            except ValueError:
                return
            headers = []
            while True:
                h = reader.readline(65537)
                if h in (b"\r\n", b"\n", b""):
                    break
                name, _, value = h.decode("latin-1").partition(":")
                headers.append((name.strip(), value.strip()))
            length = 0
            for name, value in headers:
                if name.lower() == "content-length":
                    length = int(value)
            fault = take_fault(method, target)
            action = fault["action"] if fault else None
            if action == "refuse":
                cut(sock)
                return
            if action in ("stall", "silence"):
                hold(sock)
                return
            body = reader.read(length) if length else b""
            if action == "status":
                status = int(fault.get("status", 500))
                sock.sendall(f"HTTP/1.1 {status} Injected\r\nContent-Length: 0\r\n\r\n".encode())
                continue
            if action == "drop":
                if fault.get("forward", True):
                    self.forward(method, target, headers, body)
                sock.close()
                return
            status, reason, out_headers, out_body = self.forward(method, target, headers, body)
            if action == "truncate":
                out_body = out_body[: int(fault.get("keep", len(out_body) // 2))]
            head = [f"HTTP/1.1 {status} {reason}"]
            head += [f"{n}: {v}" for n, v in out_headers if n.lower() not in HOP_BY_HOP]
            head.append(f"Content-Length: {len(out_body)}")
            sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + out_body)

    def forward(self, method, target, headers, body):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.upstream, timeout=60)
        try:
            conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
            for name, value in headers:
                if name.lower() not in HOP_BY_HOP:
                    conn.putheader(name, value)
            conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            resp = conn.getresponse()
            return resp.status, resp.reason, resp.getheaders(), resp.read()
        finally:
            conn.close()


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class Control(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, obj):
        data = json.dumps(obj).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/counts":
            with lock:
                self.reply(dict(counts))
        else:
            self.send_error(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(length) if length else b""
        if self.path == "/fault":
            f = json.loads(data or b"{}")
            f.setdefault("method", "*")
            f.setdefault("count", 1)
            with lock:
                f["seen"] = counts.get(f["method"], 0)
                faults.append(f)
            self.reply({"ok": True})
        elif self.path == "/reset":
            global refusing
            with lock:
                faults.clear()
                counts.clear()
                refusing = False
            self.reply({"ok": True})
        else:
            self.send_error(404)


def main():
    upstream = int(sys.argv[1])
    proxy = ProxyServer(("127.0.0.1", 0), Proxy)
    proxy.upstream = upstream
    control = ThreadingHTTPServer(("127.0.0.1", 0), Control)
    control.daemon_threads = True
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    threading.Thread(target=control.serve_forever, daemon=True).start()
    print(f"port={proxy.server_address[1]}", flush=True)
    print(f"control={control.server_address[1]}", flush=True)
    # The test holds our standard input open; when it ends (or crashes), so do we.
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
