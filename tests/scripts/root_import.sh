#!/usr/bin/env bash
# Importing the whole file system ("/") answers once the pictures on it are in,
# without walking into /proc, /sys or the vault. The bridge runs in a sandbox
# whose root holds only what it needs to run (its libraries), the kernel's
# made-up file systems and this test's folder with a few pictures, so the walk's
# answer can be known exactly. Without user namespaces (bwrap cannot make the
# sandbox) the case says so and passes.
# Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
if ! bwrap --ro-bind / / --proc /proc --dev /dev /bin/true 2>/dev/null; then
  echo "root_import: skipped, bwrap cannot make a sandbox on this machine"
  exit 0
fi
PYTHONPATH="$HERE" PYTHONDONTWRITEBYTECODE=1 exec python3 - "$BUILD/corvane" <<'PY'
import os, subprocess, sys, time

from bridge_harness import *
import bridge_harness
import fault_harness

exe = sys.argv[1]
tmp = os.path.realpath(temp_folder("rootimport"))
env = environment(tmp)
home = env["HOME"]
env["TMPDIR"] = f"{tmp}/t"
os.makedirs(env["TMPDIR"])

def sandbox(command):
    """`command` in a root that holds the program, its libraries, proc, sys, dev and `tmp`."""
    libs = []
    for line in subprocess.run(["ldd", exe], capture_output=True, text=True, check=True).stdout.splitlines():
        parts = line.split()
        path = parts[2] if "=>" in parts and len(parts) > 2 else parts[0]
        if path.startswith("/"): libs.append(path)
    args = ["bwrap", "--die-with-parent", "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64",
            "--proc", "/proc", "--dev", "/dev", "--ro-bind", "/sys", "/sys",
            "--ro-bind", "/etc/ld.so.cache", "/etc/ld.so.cache", "--ro-bind", exe, exe, "--bind", tmp, tmp]
    for lib in libs:
        dest = lib if lib.startswith("/usr/") else "/usr" + lib
        args += ["--ro-bind", os.path.realpath(lib), dest]
    return args + command

planted = fault_harness.write_pictures(f"{home}/pics", "r", range(4))
planted += fault_harness.write_pictures(f"{tmp}/elsewhere/deeper", "e", range(10, 12))
log_path = f"{tmp}/bridge.log"
with open(log_path, "wb") as log:
    proc = subprocess.Popen(sandbox([exe, "--test-bridge", str(port)]), env=env, stderr=log, stdout=log)
try:
    wait_info(seconds=60)
    vault = ok("library_root")
    check(vault.startswith(tmp), f"the vault lies in the test's folder: {vault}")
    before = len(ok("list_assets", {"offset": 0, "limit": 1000}))

    bridge_harness.request_timeout = 120  # a walk into /proc never ends; this ends the case instead
    began = time.time()
    got = invoke("import_paths", {"paths": ["/"], "folderId": None})
    print(f"import_paths [\"/\"]: {got} in {time.time() - began:.2f} s")
    check(got == {"ok": True, "value": len(planted)}, f"import_paths of / answers the planted pictures: {got}")
    names = sorted(a["name"] for a in ok("list_assets", {"offset": 0, "limit": 1000}))
    check(len(names) == before + len(planted), f"items after the import: {names}")
    check(all(os.path.basename(p) in names for p in planted), f"every planted picture is an item: {names}")

    with open(log_path, errors="replace") as f: log_text = f.read()
    # The first-run vault lies in the configuration folder, which is passed over whole.
    for folder in ("/proc", "/sys", env["CORVANE_CONFIG_DIR"]):
        check(f"walk: not entering {folder} " in log_text, f"the walk passed over {folder}")
finally:
    terminate(proc)
finish("root_import")
PY
