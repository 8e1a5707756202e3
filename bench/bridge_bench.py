"""The test bridge under a flood of idle connections: the answer time of an
ordinary call while 2,000 idle connections are held (goal under 1 s), median
and worst of 20. Argument: the build folder."""
import os, resource, socket, statistics, sys, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "scripts"))
import bridge_harness  # noqa: E402
from bridge_harness import environment, launch, request, temp_folder, terminate  # noqa: E402

exe = os.path.join(os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build"), "corvane")
tmp = temp_folder("bridgebench")
env = environment(tmp)
proc = launch(exe, env, stdout=open(os.devnull, "w"), stderr=open(os.devnull, "w"))
status = 0
try:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    idle = [socket.create_connection(("127.0.0.1", bridge_harness.port), timeout=10) for _ in range(2000)]
    times = []
    for _ in range(20):
        began = time.time()
        code, _ = request("POST", "/invoke/library_counts", "{}", timeout=30)
        times.append(time.time() - began)
        if code != 200: status = 1
    for s in idle: s.close()
    worst = max(times)
    print(f"call beside 2,000 idle connections: median {statistics.median(times) * 1000:.1f} ms, "
          f"worst {worst * 1000:.1f} ms (goal < 1000 ms, ratio {worst:.3f})")
    if worst >= 1: status = 1

finally:
    terminate(proc)
    os.system(f"rm -rf '{tmp}'")
sys.exit(status)
