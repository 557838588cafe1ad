#!/usr/bin/python3
"""DB-API benchmark: tavrin next to pymssql, pytds and pyodbc + FreeTDS ODBC.

One test server (testserver/, blast and sink mode) serves every client in
the same run. Each client lives in a worker process of its own (same interpreter,
same server, its own heap); the runner alternates the clients within each
round, rotating who goes first, warms every workload up once per client,
and reports per workload the median over the rounds, tavrin's ratio to each
peer (time of tavrin / time of peer: below 1 means tavrin is faster), the
client CPU time of every client and its ratio, and the server's share of the
CPU used. Nothing is asserted about absolute times.

  /usr/bin/python3 bench/dbapi/run.py                  # every workload, every client
  /usr/bin/python3 bench/dbapi/run.py --profile fetch_10000 [--profiler callgrind]

Workers speak JSON lines on stdin/stdout: {"op": ...} in, one result out.
"""
import argparse
import json
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PYTHON = "/usr/bin/python3"
CLIENTS = ("tavrin", "pymssql", "pytds", "pyodbc")
BLAST_ROWS = 1_000_000
FETCH_SIZES = (100, 1_000, 10_000, 1_000_000)
POINT_ROWS = 10_000
COLUMNS = ("id int NOT NULL PRIMARY KEY, name varchar(100) NOT NULL, email varchar(255) NOT NULL, "
           "city varchar(120) NOT NULL, street varchar(200) NOT NULL, note varchar(255) NOT NULL, "
           "qty int NOT NULL, price decimal(18,2) NOT NULL, active bit NOT NULL, created datetime2 NOT NULL")
NAMES = "id, name, email, city, street, note, qty, price, active, created"
NARROW_COLUMNS = "id int NOT NULL, label nvarchar(50) NOT NULL, ratio float NOT NULL"
NARROW_NAMES = "id, label, ratio"


# ---------------------------------------------------------------- workloads
def workloads(scale, sink=True):
    """name -> (kind, parameters, iterations per sample, unit). `scale` < 1
    shortens the loops (for trying the runner out; figures use 1). A sink
    server answers the point select from its blast table."""
    def n(x):
        return max(1, int(x * scale))
    w = {}
    for rows in FETCH_SIZES:
        # Repeat the small fetches so that one sample is long enough to time.
        reps = {100: 200, 1_000: 50, 10_000: 5, 1_000_000: 1}[rows]
        w["fetch_%d" % rows] = ("fetch", {"rows": rows}, n(reps) if rows < 1_000_000 else 1, "execute+fetchall")
    w["fetch_mixed_1000000"] = ("fetch", {"rows": 1_000_000, "table": "tavrin_blast_mixed"}, 1, "execute+fetchall")
    w["point_select"] = ("point", {"table": "tavrin_blast_wide"} if sink else {}, n(10_000), "execute+fetchone")
    w["executemany"] = ("insert", {"rows": n(5_000), "batch": 1_000}, 1, "5 batches+commit")
    w["executemany_100000"] = ("insert", {"rows": n(100_000), "batch": 10_000, "narrow": True}, 1,
                               "10 batches+commit")
    w["connect"] = ("connect", {}, n(200), "connect+close")
    return w


# ---------------------------------------------------------------- clients
class Client:
    """One DB-API module behind a common face: connect, the marker of a
    parameter, and how a transaction is opened."""

    def __init__(self, name, port, password):
        self.name, self.port, self.password = name, port, password
        if name == "tavrin":
            import tavrin as m
        elif name == "pymssql":
            import pymssql as m
        elif name == "pytds":
            import pytds as m
        else:
            import pyodbc as m
        self.module = m
        style = getattr(m, "paramstyle", "qmark")
        self.marker = {"qmark": "?", "format": "%s", "pyformat": "%s", "numeric": ":1", "named": ":p"}.get(style, "?")
        self.style = style

    def connect(self, autocommit=True):
        n, m, p, pw = self.name, self.module, self.port, self.password
        if n == "tavrin":
            quoted = '"' + pw.replace('"', '""') + '"'
            c = m.connect("Server=127.0.0.1;Port=%d;User ID=sa;Password=%s;Database=bench" % (p, quoted))
        elif n == "pymssql":
            c = m.connect(server="127.0.0.1", port=str(p), user="sa", password=pw, database="bench")
        elif n == "pytds":
            c = m.connect(server="127.0.0.1", port=p, user="sa", password=pw, database="bench")
        else:
            c = m.connect("DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=%d;UID=sa;PWD={%s};DATABASE=bench;"
                          "TDS_Version=7.4" % (p, pw.replace("}", "}}")))
        set_autocommit(c, autocommit)
        return c

    def cursor(self, conn):
        # pyodbc's fast_executemany (parameter arrays) is left off: pyodbc
        # 4.0.34 over FreeTDS 1.3 crashes in it before sending anything,
        # with or without setinputsizes.
        return conn.cursor()

    def params(self, values):
        if self.style == "named":
            return {"p%d" % i: v for i, v in enumerate(values)}
        return tuple(values)

    def placeholders(self, count):
        if self.style == "named":
            return ", ".join(":p%d" % i for i in range(count))
        if self.style == "numeric":
            return ", ".join(":%d" % (i + 1) for i in range(count))
        return ", ".join([self.marker] * count)


def set_autocommit(conn, on):
    a = getattr(conn, "autocommit", None)
    if callable(a):                      # pymssql: autocommit(bool)
        a(on)
    else:
        conn.autocommit = on


def wide_values(i):
    """The values of row i of the insert workload (the blast table's shape)."""
    import datetime
    import decimal
    return (i, "name%09d" % i, "user%09d@example.com" % i, "Berlin", "%d Long Street" % i,
            "note for row %09d" % i, i % 1000, decimal.Decimal(i * 7 % 10000000).scaleb(-2), i % 2 == 1,
            datetime.datetime(2020, 1, 1) + datetime.timedelta(seconds=i))


def check_text(v):
    """A value as the clients are compared: decimals by value (a peer may
    drop trailing zeros), date-times to the hundredth of a second (pymssql
    gives datetime2 in 1/300 s), GUID text without braces or case (tavrin's
    form has them)."""
    import datetime
    import decimal
    if isinstance(v, decimal.Decimal):
        return str(v.normalize())
    if isinstance(v, datetime.datetime):
        return v.isoformat(" ", "milliseconds")[:-1]
    return str(v).strip("{}").lower()


def narrow_values(i):
    """Row i of the 100,000-row executemany: int, nvarchar(50), float."""
    return (i, "label %d of the narrow insert" % i, i / 8)


def cpu_self():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def run_sample(cl, kind, prm, iters):
    """One timed sample; returns (wall seconds, client CPU seconds, check)."""
    check = None
    if kind == "connect":
        t0, c0 = time.perf_counter(), cpu_self()
        for _ in range(iters):
            cl.connect().close()
        return time.perf_counter() - t0, cpu_self() - c0, None
    conn = cl.connect(autocommit=(kind != "insert"))
    try:
        cur = cl.cursor(conn)
        if kind == "fetch":
            sql = "SELECT TOP %d * FROM %s" % (prm["rows"], prm.get("table", "tavrin_blast_wide"))
            t0, c0 = time.perf_counter(), cpu_self()
            for _ in range(iters):
                cur.execute(sql)
                rows = cur.fetchall()
            wall, cpu = time.perf_counter() - t0, cpu_self() - c0
            last = rows[-1]
            check = [len(rows)] + [check_text(v) for v in last]
            del rows
        elif kind == "point":
            sql = "SELECT %s FROM %s WHERE id = %s" % (NAMES, prm.get("table", "bench_point"), cl.placeholders(1))
            keys = [(i * 7919) % POINT_ROWS + 1 for i in range(iters)]
            t0, c0 = time.perf_counter(), cpu_self()
            got = 0
            for k in keys:
                cur.execute(sql, cl.params((k,)))
                row = cur.fetchone()
                got += row[0] == k
            wall, cpu = time.perf_counter() - t0, cpu_self() - c0
            check = [got, iters]
        else:
            narrow = prm.get("narrow")
            table = "bench_%s_%s" % ("narrow" if narrow else "ins", cl.name)
            cur.execute("DELETE FROM %s" % table)
            conn.commit()
            names, values = (NARROW_NAMES, narrow_values) if narrow else (NAMES, wide_values)
            sql = "INSERT INTO %s (%s) VALUES (%s)" % (table, names, cl.placeholders(names.count(",") + 1))
            data = [cl.params(values(i)) for i in range(1, prm["rows"] + 1)]
            b = prm["batch"]
            t0, c0 = time.perf_counter(), cpu_self()
            for i in range(0, len(data), b):
                cur.executemany(sql, data[i:i + b])
            conn.commit()
            wall, cpu = time.perf_counter() - t0, cpu_self() - c0
            cur.execute("SELECT COUNT(*) FROM %s" % table)
            # A sink server writes nothing: the count is 0 for every client.
            check = [cur.fetchone()[0], len(data)]
        cur.close()
    finally:
        conn.close()
    return wall, cpu, check


def result_size(rows):
    """Bytes of the Python result: the list, its rows and their values
    (sys.getsizeof; an object shared between cells is counted once)."""
    seen = set()
    total = sys.getsizeof(rows)
    for r in rows:
        total += sys.getsizeof(r)
        for v in r:
            if id(v) not in seen:
                seen.add(id(v))
                total += sys.getsizeof(v)
    return total


def vm_kb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def memory_probe(cl, rows, table="tavrin_blast_wide"):
    """Peak RSS growth over execute + fetchall. ru_maxrss would carry the
    peak of the parent across fork/exec, so the peak is read as VmHWM of
    this process, reset to the current RSS first (clear_refs 5)."""
    conn = cl.connect()
    cur = conn.cursor()
    sql = "SELECT TOP %d * FROM %s" % (rows, table)
    cur.execute("SELECT TOP 10 * FROM %s" % table)   # warm the client's code paths
    cur.fetchall()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = vm_kb("VmRSS")
    cur.execute(sql)
    executed = vm_kb("VmRSS")
    result = cur.fetchall()
    after = vm_kb("VmHWM")
    size = result_size(result)
    n = len(result)
    del result
    conn.close()
    return {"peak_kb": after - before, "execute_kb": executed - before, "result_bytes": size, "rows": n,
            "table": table}


def worker_main(name, port):
    password = os.environ["BENCH_PASSWORD"]
    cl = Client(name, port, password)
    out = sys.stdout
    sys.stdout = sys.stderr              # keep the protocol channel clean
    out.write(json.dumps({"ready": name, "version": module_version(cl.module)}) + "\n")
    out.flush()
    for line in sys.stdin:
        req = json.loads(line)
        try:
            if req["op"] == "sample":
                wall, cpu, check = run_sample(cl, req["kind"], req["prm"], req["iters"])
                res = {"wall": wall, "cpu": cpu, "check": check}
            elif req["op"] == "memory":
                res = memory_probe(cl, req["rows"], req.get("table", "tavrin_blast_wide"))
            elif req["op"] == "quit":
                break
            else:
                res = {"error": "unknown op"}
        except Exception as e:          # reported, the run goes on without this client
            res = {"error": "%s: %s" % (type(e).__name__, e)}
        out.write(json.dumps(res) + "\n")
        out.flush()


def module_version(m):
    for a in ("__version__", "version", "VERSION"):
        v = getattr(m, a, None)
        if isinstance(v, str):
            return v
    return "?"


# ---------------------------------------------------------------- server
class Server:
    def __init__(self, password, blast_rows, log=None, sink=True):
        self.dir = tempfile.mkdtemp(prefix="tavrin-bench-")
        env = dict(os.environ, TESTSERVER_PASSWORD=password, PYTHONPATH=ROOT)
        cmd = [PYTHON, "-m", "testserver", "--port", "0", "--blast", str(blast_rows),
               "--database", "bench", "--data-dir", os.path.join(self.dir, "data")]
        if sink:
            cmd.append("--sink")
        if log:
            cmd += ["--log", log]
        self.proc = subprocess.Popen(cmd, cwd=ROOT, env=env, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != b"port":
            self.stop()
            raise SystemExit("test server did not start")
        self.port = int(line[1])

    def cpu(self):
        """CPU seconds of the server process, every thread (utime + stime)."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def client_env(name, build_dir, password):
    env = dict(os.environ, BENCH_PASSWORD=password, PYTHONPATH=ROOT)
    env["TDSVER"] = "7.4"               # pymssql 2.2 takes 7.4 only from the environment
    if name == "tavrin":
        env["PYTHONPATH"] = os.path.join(build_dir, "python") + os.pathsep + ROOT
    for k in ("LD_PRELOAD", "ASAN_OPTIONS", "PYTHONMALLOC"):
        env.pop(k, None)
    return env


class Worker:
    def __init__(self, name, port, build_dir, password, wrap=None):
        self.name = name
        cmd = [PYTHON, os.path.abspath(__file__), "--worker", name, "--port", str(port)]
        self.proc = subprocess.Popen((wrap or []) + cmd, cwd=ROOT, env=client_env(name, build_dir, password),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        hello = self.proc.stdout.readline()
        if not hello:
            self.proc.wait()
            raise RuntimeError("worker %s did not start" % name)
        self.version = json.loads(hello).get("version", "?")

    def ask(self, **req):
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("worker %s died" % self.name)
        return json.loads(line)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.ask(op="quit")
            except (RuntimeError, BrokenPipeError, ValueError):
                pass
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# ---------------------------------------------------------------- setup
def prepare_tables(port, password, clients, sink):
    """Point table (POINT_ROWS rows; a sink server answers the point select
    from its blast table instead) and the insert tables of every client,
    made through pytds (any peer would do)."""
    import pytds
    c = pytds.connect(server="127.0.0.1", port=port, user="sa", password=password, database="bench",
                      autocommit=True)
    cur = c.cursor()
    for name in clients:
        cur.execute("CREATE TABLE bench_ins_%s (%s)" % (name, COLUMNS))
        cur.execute("CREATE TABLE bench_narrow_%s (%s)" % (name, NARROW_COLUMNS))
    if sink:
        c.close()
        return
    cur.execute("CREATE TABLE bench_point (%s)" % COLUMNS)
    for start in range(1, POINT_ROWS + 1, 500):
        rows = []
        for i in range(start, min(start + 500, POINT_ROWS + 1)):
            v = wide_values(i)
            rows.append("(%d, '%s', '%s', '%s', '%s', '%s', %d, %s, %d, '%s')"
                        % (v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], int(v[8]), v[9].isoformat(" ")))
        cur.execute("INSERT INTO bench_point (%s) VALUES %s" % (NAMES, ", ".join(rows)))
    c.close()


def default_build_dir():
    return os.environ.get("TAVRIN_BUILD_DIR") or os.path.join(ROOT, "build", "release")


def ensure_build(build_dir, build):
    so = [f for f in os.listdir(os.path.join(build_dir, "python"))] if os.path.isdir(
        os.path.join(build_dir, "python")) else []
    if not build and any(f.startswith("tavrin") and f.endswith(".so") for f in so):
        return
    # The Release build the demo shares (tools/release_build.sh holds its flags).
    env = dict(os.environ, TAVRIN_RELEASE_DIR=build_dir)
    env.setdefault("TAVRIN_JOBS", str(os.cpu_count() or 4))
    subprocess.check_call(["bash", os.path.join(ROOT, "tools", "release_build.sh"), "tavrin"], env=env,
                          stdout=subprocess.DEVNULL)


def build_type(build_dir):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip() or "(none)"
                if line.startswith("TAVRIN_SANITIZE:BOOL=ON"):
                    return "ASan"
    except OSError:
        pass
    return "?"


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    load = os.getloadavg()
    return "%d CPUs, %s, load %.1f %.1f %.1f at start (shared machine)" % (os.cpu_count(), model, *load)


# ---------------------------------------------------------------- main run
def median(xs):
    return statistics.median(xs) if xs else None


def fmt_time(s):
    if s is None:
        return "-"
    if s < 1e-3:
        return "%.1f us" % (s * 1e6)
    if s < 1:
        return "%.2f ms" % (s * 1e3)
    return "%.2f s" % s


def run_bench(a):
    password = os.environ.get("BENCH_PASSWORD") or "Bench-%s-pw1" % os.urandom(6).hex()
    chosen = [c for c in CLIENTS if c in a.clients.split(",")]
    failed = {}
    if "tavrin" in chosen:
        try:
            ensure_build(a.build_dir, a.build)
        except (subprocess.CalledProcessError, OSError) as e:
            failed["tavrin"] = "build failed: %s" % e
    wl = workloads(a.scale, not a.no_sink)
    names = [w for w in wl if not a.workloads or w in a.workloads.split(",")]
    print("machine: %s" % machine())
    print("tavrin from %s (%s build)" % (a.build_dir, build_type(a.build_dir)))
    srv = Server(password, a.blast_rows, sink=not a.no_sink)
    print("server: %s" % ("sink mode (changes answered with their counts, not run)" if not a.no_sink
                          else "changes run on SQLite"))
    workers = {}
    results = {w: {c: [] for c in chosen} for w in names}
    checks = {w: {} for w in names}
    try:
        prepare_tables(srv.port, password, chosen, not a.no_sink)
        for c in chosen:
            if c in failed:
                continue
            try:
                workers[c] = Worker(c, srv.port, a.build_dir, password)
            except RuntimeError as e:
                failed[c] = str(e)
        print("clients: " + ", ".join("%s %s" % (c, w.version) for c, w in workers.items()))
        live = [c for c in chosen if c in workers]

        def sample(c, w):
            kind, prm, iters, _unit = wl[w]
            s0 = srv.cpu()
            r = workers[c].ask(op="sample", kind=kind, prm=prm, iters=iters)
            s1 = srv.cpu()
            if "error" in r:            # this client sits out this workload only
                failed.setdefault("%s/%s" % (c, w), r["error"])
                return None
            r["server_cpu"] = s1 - s0
            r["per_op"] = r["wall"] / iters
            r["cpu_per_op"] = r["cpu"] / iters
            checks[w][c] = r["check"]
            return r

        for w in names:                   # warm-up: the server builds its blast bodies here, too
            for c in list(live):
                sample(c, w)
        for rnd in range(a.rounds):
            for w in names:
                order = live[rnd % len(live):] + live[:rnd % len(live)] if live else []
                for c in order:
                    if "%s/%s" % (c, w) in failed:
                        continue
                    r = sample(c, w)
                    if r:
                        results[w][c].append(r)
            print("round %d/%d done" % (rnd + 1, a.rounds), file=sys.stderr)
        memory = {}
        if not a.no_memory:
            for c in live:
                wk = Worker(c, srv.port, a.build_dir, password)   # a fresh process: its own peak
                try:
                    memory[c] = wk.ask(op="memory", rows=a.memory_rows, table=a.memory_table)
                finally:
                    wk.close()
    finally:
        for wk in workers.values():
            wk.close()
        srv.stop()
    report(a, names, wl, chosen, results, checks, memory, failed)


def report(a, names, wl, chosen, results, checks, memory, failed):
    peers = [c for c in chosen if c != "tavrin"]
    summary = {"machine": machine(), "rounds": a.rounds, "scale": a.scale, "workloads": {}, "memory": memory,
               "failed": failed}
    head = ["workload", "unit", "tavrin"] + ["/%s" % p for p in peers] + ["tavrin CPU"] + \
        ["CPU /%s" % p for p in peers] + ["server CPU share"]
    rows = []
    for w in names:
        med = {c: median([r["per_op"] for r in results[w][c]]) for c in chosen}
        cpu = {c: median([r["cpu_per_op"] for r in results[w][c]]) for c in chosen}
        cpu_ratios = {p: (cpu["tavrin"] / cpu[p]) if cpu.get("tavrin") and cpu.get(p) else None for p in peers}
        share = {}
        for c in chosen:
            sc = sum(r["server_cpu"] for r in results[w][c])
            cc = sum(r["cpu"] for r in results[w][c])
            share[c] = sc / (sc + cc) if sc + cc > 0 else None
        ratios = {p: (med["tavrin"] / med[p]) if med.get("tavrin") and med.get(p) else None for p in peers}
        summary["workloads"][w] = {"median": med, "ratio": ratios, "server_share": share,
                                   "cpu_median": cpu, "cpu_ratio": cpu_ratios,
                                   "samples": {c: [r["per_op"] for r in results[w][c]] for c in chosen},
                                   "cpu_samples": {c: [r["cpu_per_op"] for r in results[w][c]] for c in chosen}}
        rows.append([w, wl[w][3], fmt_time(med.get("tavrin"))]
                    + ["%.2f" % ratios[p] if ratios[p] else "-" for p in peers]
                    + [fmt_time(cpu.get("tavrin"))]
                    + ["%.2f" % cpu_ratios[p] if cpu_ratios[p] else "-" for p in peers]
                    + [" ".join("%s %s" % (c[:6], "%.0f%%" % (share[c] * 100) if share[c] is not None else "-")
                                for c in chosen)])
    print()
    print("Medians of %d rounds per operation; ratio = tavrin time / peer time (< 1: tavrin faster)." % a.rounds)
    print_table(head, rows)
    peer_rows = [[w] + [fmt_time(summary["workloads"][w]["median"].get(c)) for c in chosen] for w in names]
    print()
    print("Medians per client (wall time per operation):")
    print_table(["workload"] + list(chosen), peer_rows)
    cpu_rows = [[w] + [fmt_time(summary["workloads"][w]["cpu_median"].get(c)) for c in chosen] for w in names]
    print()
    print("Medians per client (client CPU time per operation, every thread of the worker):")
    print_table(["workload"] + list(chosen), cpu_rows)
    for w in names:
        if wl[w][0] == "insert":
            d = summary["workloads"][w]
            rate = ["%s %.0f rows/s (%.0f per client CPU second)" % (c, wl[w][1]["rows"] / d["median"][c],
                                                                     wl[w][1]["rows"] / d["cpu_median"][c])
                    for c in chosen if d["median"].get(c) and d["cpu_median"].get(c)]
            print("%s: throughput %s" % (w, ", ".join(rate)))
    for w in names:
        vals = {json.dumps(v) for v in checks[w].values()}
        if len(vals) > 1:
            print("WARNING: %s: clients disagree on the result: %s" % (w, checks[w]))
    if memory:
        print()
        print("fetchall of %d rows, each client in a fresh process:" % a.memory_rows)
        print_table(["client", "peak RSS growth", "Python result (getsizeof)", "peak / result",
                     "held after execute, per row"],
                    [[c + " (" + m.get("table", "?") + ")", "%.1f MiB" % (m["peak_kb"] / 1024), "%.1f MiB" % (m["result_bytes"] / 2 ** 20),
                      "%.2f" % (m["peak_kb"] * 1024 / m["result_bytes"]),
                      "%.0f B" % (m.get("execute_kb", 0) * 1024 / max(m["rows"], 1))]
                     if "error" not in m else [c, m["error"], "", "", ""]
                     for c, m in memory.items()])
        print("(held after execute: the RSS growth over execute alone; tavrin reads every row of the first"
              " result into its record cache there, so for tavrin it is the cache's bytes per row)")
    for c, e in failed.items():
        print("NOTE: %s left out: %s" % (c, e))
    if a.save:
        with open(a.save, "w") as f:
            json.dump(summary, f, indent=1)
    if a.against:
        compare(a.against, summary)


def compare(path, now):
    """Ratios of this run against an earlier one (reproducibility)."""
    with open(path) as f:
        old = json.load(f)
    if isinstance(now, str):
        with open(now) as f:
            now = json.load(f)
    print()
    print("ratio change against %s (this run / that run - 1):" % path)
    worst = 0.0
    rows = []
    for w, d in now["workloads"].items():
        o = old["workloads"].get(w)
        if not o:
            continue
        cells = [w]
        for p, r in d["ratio"].items():
            r0 = o["ratio"].get(p)
            if r and r0:
                delta = r / r0 - 1
                worst = max(worst, abs(delta))
                cells.append("%s %+.1f%%" % (p, delta * 100))
        rows.append(cells)
    for r in rows:
        print("  " + "  ".join(r))
    print("largest change: %.1f%% (%s)" % (worst * 100, "within 10%" if worst <= 0.10 else "over 10%"))


def print_table(head, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(head, *rows)]
    line = "| " + " | ".join(str(h).ljust(wd) for h, wd in zip(head, widths)) + " |"
    print(line)
    print("|" + "|".join("-" * (wd + 2) for wd in widths) + "|")
    for r in rows:
        print("| " + " | ".join(str(x).ljust(wd) for x, wd in zip(r, widths)) + " |")


# ---------------------------------------------------------------- profile
def run_profile(a):
    """One workload of one client under perf record or callgrind."""
    password = os.environ.get("BENCH_PASSWORD") or "Bench-%s-pw1" % os.urandom(6).hex()
    if a.client == "tavrin":
        ensure_build(a.build_dir, a.build)
    wl = workloads(a.scale, not a.no_sink)
    if a.profile not in wl:
        raise SystemExit("unknown workload %s (one of %s)" % (a.profile, ", ".join(wl)))
    out = a.out or os.path.join(ROOT, "build", "bench-profile")
    os.makedirs(out, exist_ok=True)
    if a.profiler == "perf":
        data = os.path.join(out, "perf.%s.data" % a.profile)
        wrap = ["perf", "record", "-g", "--call-graph", "dwarf,16384", "-F", "999", "-o", data, "--"]
    else:
        data = os.path.join(out, "callgrind.%s.out" % a.profile)
        wrap = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + data]
    srv = Server(password, a.blast_rows, sink=not a.no_sink)
    try:
        prepare_tables(srv.port, password, [a.client], not a.no_sink)
        wk = Worker(a.client, srv.port, a.build_dir, password, wrap=wrap)
        try:
            kind, prm, iters, _ = wl[a.profile]
            r = wk.ask(op="sample", kind=kind, prm=prm, iters=iters)
        finally:
            wk.close()
    finally:
        srv.stop()
    print("sample: %s" % r)
    if a.profiler == "perf":
        print("profile in %s; read it with:\n  perf report -i %s --no-children --sort dso,symbol" % (data, data))
    else:
        print("profile in %s; read it with:\n  callgrind_annotate --inclusive=no %s | head -60" % (data, data))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build-dir", default=default_build_dir(),
                   help="build dir holding python/tavrin*.so (default $TAVRIN_BUILD_DIR or build/release)")
    p.add_argument("--build", action="store_true", help="run ninja tavrin in the build dir first")
    p.add_argument("--clients", default=",".join(CLIENTS))
    p.add_argument("--workloads", default="", help="comma list (default: all)")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--scale", type=float, default=1.0, help="shorten the loops (< 1) to try the runner out")
    p.add_argument("--blast-rows", type=int, default=BLAST_ROWS)
    p.add_argument("--memory-rows", type=int, default=1_000_000)
    p.add_argument("--memory-table", default="tavrin_blast_mixed",
                   help="blast table of the memory probe (tavrin_blast_mixed or tavrin_blast_wide)")
    p.add_argument("--no-memory", action="store_true")
    p.add_argument("--no-sink", action="store_true",
                   help="run changes and the point select on the server's SQLite layer (no sink mode)")
    p.add_argument("--save", help="write the figures as JSON")
    p.add_argument("--against", help="compare the ratios with a JSON of an earlier run")
    p.add_argument("--compare", nargs=2, metavar=("OLD", "NEW"), help="compare two saved runs and exit")
    p.add_argument("--profile", metavar="WORKLOAD", help="profile one workload instead of the comparison")
    p.add_argument("--profiler", choices=("perf", "callgrind"), default="perf")
    p.add_argument("--client", default="tavrin", help="the client profiled")
    p.add_argument("--out", help="folder of the profile data (default build/bench-profile)")
    p.add_argument("--worker", help=argparse.SUPPRESS)
    p.add_argument("--port", type=int, help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.worker:
        return worker_main(a.worker, a.port)
    if a.compare:
        return compare(a.compare[0], a.compare[1])
    if a.profile:
        return run_profile(a)
    return run_bench(a)


if __name__ == "__main__":
    main()
