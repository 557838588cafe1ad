#!/usr/bin/python3
"""Peak memory of binding one large parameter: a str and a bytes value of
100 MB (by default) sent as `SELECT DATALENGTH(:a)` to the test server.

Each case runs in a fresh worker process against a Release build (the
build dir of bench/dbapi, `build/release` unless --build-dir or
$TAVRIN_BUILD_DIR says otherwise). The worker connects, runs the statement
once with a small value (so code paths and buffers are warm), builds the
large value, resets its peak RSS (clear_refs 5) and reads VmRSS as the
baseline, executes, and reports VmHWM - baseline. The figure printed is
that growth over the value's own size: the target is at most 3.

  /usr/bin/python3 bench/python/param_memory.py [--mb 100] [--build]

Nothing is asserted; it is not part of the test run.
"""
import argparse
import json
import os
import secrets
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "dbapi"))
from run import PYTHON, ROOT, Server, client_env, default_build_dir, ensure_build, vm_kb  # noqa: E402

SQL = "SELECT DATALENGTH(:a)"


def make_value(kind, size):
    if kind == "str":
        return "x" * size          # ASCII: one byte per character in the str
    if kind == "bytes":
        return b"\xa5" * size
    raise SystemExit("unknown kind " + kind)


def worker(kind, size, port, password):
    import tavrin
    conn = tavrin.connect(host="127.0.0.1", port=port, user="sa", password=password)
    cur = conn.cursor()
    cur.execute(SQL, {"a": make_value(kind, 70_000)})   # the large-value path, warm
    cur.fetchall()
    value = make_value(kind, size)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = vm_kb("VmRSS")
    cur.execute(SQL, {"a": value})
    length = cur.fetchone()[0]
    peak = vm_kb("VmHWM")
    conn.close()
    print(json.dumps({"peak_kb": peak - before, "datalength": length}))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--mb", type=int, default=100, help="value size in MB (10**6 bytes)")
    p.add_argument("--kinds", default="str,bytes")
    p.add_argument("--build-dir", default=default_build_dir())
    p.add_argument("--build", action="store_true", help="run ninja tavrin in the build dir first")
    p.add_argument("--worker", nargs=3, metavar=("KIND", "SIZE", "PORT"), help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.worker:
        worker(a.worker[0], int(a.worker[1]), int(a.worker[2]), os.environ["BENCH_PASSWORD"])
        return
    ensure_build(a.build_dir, a.build)
    size = a.mb * 1_000_000
    password = "Bm-" + secrets.token_urlsafe(12)
    server = Server(password, 1)
    try:
        print("value size %d MB; peak RSS growth while it is sent (%s)" % (a.mb, a.build_dir))
        for kind in a.kinds.split(","):
            out = subprocess.run([PYTHON, os.path.abspath(__file__), "--worker", kind, str(size), str(server.port)],
                                 env=client_env("tavrin", a.build_dir, password), cwd=ROOT,
                                 stdout=subprocess.PIPE, text=True, check=True).stdout
            r = json.loads(out.strip().splitlines()[-1])
            growth = r["peak_kb"] * 1024
            print("  %-5s  %7.1f MiB  = %.2f x the value  (DATALENGTH %d)"
                  % (kind, growth / 2**20, growth / size, r["datalength"]))
    finally:
        server.stop()


if __name__ == "__main__":
    main()
