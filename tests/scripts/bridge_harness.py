"""What the bridge scripts share: a back end started with --test-bridge in a
throw-away home, HTTP calls made as the page makes them, and failed checks
collected so that one run reports them all. Imported by the *_bridge.sh
scripts (their folder is on PYTHONPATH)."""
import json, os, signal, socket, subprocess, sys, tempfile, time, urllib.request, urllib.error

TOKEN = "secret-token"
# How long one HTTP call may take unless the call says otherwise.
request_timeout = 20


def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p


port = free_port()
base = f"http://127.0.0.1:{port}"
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def request(method, path, body=None, timeout=None, token=TOKEN, ctype="application/json", label=None):
    """An HTTP call; `token` None sends none, a bytes `body` goes as it is, `label`
    names the calling window (the bridge's default is "main")."""
    data = None if body is None else (body if isinstance(body, bytes) else body.encode())
    req = urllib.request.Request(base + path, data=data, method=method)
    if token is not None: req.add_header("x-test-token", token)
    if label is not None: req.add_header("x-window-label", label)
    if data is not None: req.add_header("content-type", ctype)
    try:
        with urllib.request.urlopen(req, timeout=timeout or request_timeout) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def request_stream(path, timeout=10):
    """A GET whose answer is read as it comes (the event stream): the open
    response, whose lines iterate until the server ends it. It is subscribed
    once this returns."""
    req = urllib.request.Request(base + path, method="GET")
    req.add_header("x-test-token", TOKEN)
    return urllib.request.urlopen(req, timeout=timeout)


def invoke_text(name, args):
    return request("POST", "/invoke/" + name, json.dumps(args))[1]


def invoke(name, args=None):
    return json.loads(invoke_text(name, args or {}))


def ok(name, args=None):
    got = invoke(name, args)
    check(got.get("ok"), f"{name} {args}: {got.get('error')}")
    return got.get("value")


def err(name, args):
    got = invoke(name, args)
    check(not got.get("ok"), f"{name} {args} should fail: {got}")
    return got.get("error")


def temp_folder(label):
    return tempfile.mkdtemp(prefix=f"corvane-{label}-")


def environment(folder):
    """A home and a configuration folder of their own under `folder`."""
    home = f"{folder}/home"
    os.makedirs(home)
    env = dict(os.environ, HOME=home, CORVANE_CONFIG_DIR=f"{folder}/cfg", CORVANE_TEST_TOKEN=TOKEN,
               CORVANE_SCAN_HOME=home, CORVANE_OFFLINE="1")
    env.pop("XDG_CONFIG_HOME", None)
    return env


def wait_info(not_pid=None, seconds=30):
    """The bridge's /test/info once it answers (from a process other than `not_pid`)."""
    end = time.time() + seconds
    while time.time() < end:
        try:
            status, text = request("GET", "/test/info", timeout=1)
            info = json.loads(text)
            if status == 200 and info["pid"] != not_pid: return info
        except Exception:
            pass
        time.sleep(0.1)
    raise SystemExit("bridge did not answer")


def launch(exe, env, **popen):
    """The back end started as a test bridge, once it answers."""
    proc = subprocess.Popen([exe, "--test-bridge", str(port)], env=env, **popen)
    try:
        wait_info()
    except BaseException:
        proc.kill()
        raise
    return proc


def terminate(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()


def finish(label):
    if failures:
        sys.exit(f"{len(failures)} failure(s)")
    print(f"{label}: ok")
