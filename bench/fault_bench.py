"""The crash cases of tests/scripts/fault_harness.py at random: each case picks an
operation and a kill point (0 to 2 seconds after the operation began, after its
answer, or for imports right after their first progress event), seeded so that
a run can be repeated. Prints the cases tried and the acknowledged or announced
changes lost (goal 0).
Arguments: the build folder; CORVANE_FAULT_CASES (default 60) and
CORVANE_FAULT_SEED (default: the time) in the environment."""
import os, random, sys, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "scripts"))
import fault_harness  # noqa: E402

exe = os.path.join(os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build"), "corvane")
cases = int(os.environ.get("CORVANE_FAULT_CASES", "60"))
seed = int(os.environ.get("CORVANE_FAULT_SEED", str(int(time.time()))))
rng = random.Random(seed)

lost = 0
kinds = {"announced": 0, None: 0}
began = time.time()
for i in range(cases):
    op = rng.choice(fault_harness.OPERATIONS)
    draw = rng.random()
    if draw < 0.15:
        delay = None
    elif draw < 0.35 and hasattr(op, "announced"):
        delay = "announced"
    else:
        delay = round(rng.uniform(0, 2.0), 3)
    if delay in kinds: kinds[delay] += 1
    problems = fault_harness.run_case(exe, op, delay, label="faultbench")
    lost += len(problems)
    for p in problems[:5]:
        print(f"  {op.name}, killed at {delay}: {p}", flush=True)
print(f"fault cases: {cases} tried (seed {seed}; {kinds['announced']} killed at an import's first progress "
      f"event, {kinds[None]} after the answer), {lost} acknowledged or announced changes lost or disagreeing "
      f"(goal 0), {time.time() - began:.0f} s")
sys.exit(1 if lost else 0)
