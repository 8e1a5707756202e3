#!/usr/bin/env bash
# Sharing through the test bridge from a linked copy of the executable: the
# companion beside it (a stand-in script) gets the path with blanks as its one
# argument and its error output lands in the share log; without the companion
# the command answers the missing-helper text and writes no log.
# Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
PYTHONPATH="$HERE" PYTHONDONTWRITEBYTECODE=1 exec python3 - "$BUILD" <<'PY'
import glob, os, shutil, sys, time

from bridge_harness import *

build = sys.argv[1]
tmp = temp_folder("share")
bin_dir = f"{tmp}/bin"
os.makedirs(bin_dir)
os.link(f"{build}/corvane", f"{bin_dir}/corvane")
os.makedirs(f"{tmp}/t")
env = environment(tmp)
env["TMPDIR"] = f"{tmp}/t"
shared = f"{tmp}/My picture (1).png"
with open(shared, "wb") as f: f.write(b"x")

def logs():
    return glob.glob(f"{tmp}/t/*/corvane-airdrop.log")

proc = launch(f"{bin_dir}/corvane", env)
try:
    check(err("share_airdrop", {"path": shared}) == "Sharing helper missing beside Corvane.", "companion missing")
    check(logs() == [], f"no log without the companion: {logs()}")
    check(err("share_airdrop", {"path": f"{tmp}/nothing.png"}) == "File not found.", "missing file")

    with open(f"{bin_dir}/corvane-share", "w") as f:
        f.write(f"#!/bin/sh\necho 'no mail composer' >&2\nprintf '%s\\n' \"$#\" \"$@\" > '{tmp}/args.part'\n"
                f"mv '{tmp}/args.part' '{tmp}/args'\n")
    os.chmod(f"{bin_dir}/corvane-share", 0o755)
    check(ok("share_airdrop", {"path": shared}) is None, "share answers null")
    for _ in range(100):
        if os.path.exists(f"{tmp}/args"): break
        time.sleep(0.05)
    got = open(f"{tmp}/args").read() if os.path.exists(f"{tmp}/args") else None
    check(got == f"1\n{shared}\n", f"one argument, the path: {got!r}")
    time.sleep(0.1)
    found = logs()
    check(len(found) == 1 and open(found[0]).read() == "no mail composer\n", f"the companion's errors in its log: {found}")
finally:
    terminate(proc)
    shutil.rmtree(tmp, ignore_errors=True)
finish("share_bridge")
PY
