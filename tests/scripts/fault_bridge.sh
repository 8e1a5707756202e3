#!/usr/bin/env bash
# Crash cases: each operation of the table is killed with SIGKILL early, in its
# middle, after its answer and (imports) right after its first progress event.
# After a plain restart and after a restart with the catalog overwritten,
# nothing it acknowledged or announced is lost (fault_harness.py).
# bench/fault_bench.py runs the same cases at random points, many more times.
# Argument: the build folder.
set -euo pipefail
BUILD="$(cd "${1:?build folder}" && pwd)"
HERE="$(cd "$(dirname "$0")" && pwd)"
PYTHONPATH="$HERE" PYTHONDONTWRITEBYTECODE=1 exec python3 - "$BUILD/corvane" <<'PY'
import sys, time

import fault_harness
from bridge_harness import check, finish

exe = sys.argv[1]
# Seconds after the operation began; None: once it has answered; "announced":
# as soon as an import's first progress event has reached the page.
KILL_POINTS = [0.02, 0.3, None]

for op in fault_harness.OPERATIONS:
    for delay in KILL_POINTS + (["announced"] if hasattr(op, "announced") else []):
        began = time.time()
        problems = fault_harness.run_case(exe, op, delay)
        print(f"{op.name}, killed at {delay}: {len(problems)} problem(s) ({time.time() - began:.1f} s)", flush=True)
        for p in problems[:20]:
            check(False, f"{op.name}, killed at {delay}: {p}")
finish("fault_bridge")
PY
