"""Blast benchmark: how fast a peer reads a large prebuilt result from the
test server.

Starts `python3 -m testserver --blast ROWS` on a free loopback port, reads
`SELECT * FROM tavrin_blast` with each chosen peer (pymssql, pytds) a few
times and prints rows/s (best and median run). Checks the first and last
rows and the count, so a fast wrong answer does not count. Not part of the
test run.

    /usr/bin/python3 bench/testserver/blast_bench.py [--rows N] [--runs K]
        [--peers pymssql,pytds] [--packet-size N]
"""

import argparse
import os
import secrets
import signal
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
USER = "sa"


def start_server(rows, password):
    env = dict(os.environ, PYTHONPATH=REPO, TESTSERVER_PASSWORD=password)
    env.pop("TESTSERVER_FAULT", None)
    proc = subprocess.Popen([PYTHON, "-m", "testserver", "--port", "0", "--blast", str(rows)],
                            cwd=REPO, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE)
    line = proc.stdout.readline().decode().split()
    if len(line) != 2 or line[0] != "port":
        proc.kill()
        proc.wait()
        raise SystemExit("server did not print its port: %r" % line)
    return proc, int(line[1])


def stop_server(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    proc.stdout.close()


def connect(peer, port, password, packet_size):
    if peer == "pymssql":
        import pymssql
        os.environ.setdefault("TDSVER", "7.4")
        kw = {"conn_properties": ""}
        return pymssql.connect(server="127.0.0.1", port=str(port), user=USER, password=password,
                               login_timeout=10, autocommit=True, **kw)
    if peer == "pytds":
        import pytds
        return pytds.connect(server="127.0.0.1", port=port, user=USER, password=password,
                             login_timeout=10, autocommit=True, blocksize=packet_size or 4096,
                             disable_connect_retry=True)
    raise SystemExit("unknown peer " + peer)


def read_once(conn, rows):
    cur = conn.cursor()
    t0 = time.perf_counter()
    cur.execute("SELECT * FROM tavrin_blast")
    n = 0
    first = last = None
    while True:
        chunk = cur.fetchmany(10000)
        if not chunk:
            break
        if first is None:
            first = tuple(chunk[0])
        n += len(chunk)
        last = tuple(chunk[-1])
    elapsed = time.perf_counter() - t0
    cur.close()
    want_first = (1, 3, "row%09d" % 1, 0.25)
    want_last = (rows, rows * 3, "row%09d" % rows, rows / 4)
    if n != rows or first != want_first or last != want_last:
        raise SystemExit("wrong blast result: %d rows, first %r, last %r" % (n, first, last))
    return elapsed


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--peers", default="pymssql,pytds")
    ap.add_argument("--packet-size", type=int, default=0, help="pytds block size (0: its default)")
    args = ap.parse_args()
    password = secrets.token_urlsafe(12)
    proc, port = start_server(args.rows, password)
    try:
        print("blast: %d rows, %d runs, server port %d" % (args.rows, args.runs, port))
        for peer in args.peers.split(","):
            conn = connect(peer, port, password, args.packet_size)
            try:
                read_once(conn, args.rows)  # warm-up
                times = [read_once(conn, args.rows) for _ in range(args.runs)]
            finally:
                conn.close()
            best, med = min(times), statistics.median(times)
            print("%-8s best %10.0f rows/s (%.3f s)   median %10.0f rows/s (%.3f s)"
                  % (peer, args.rows / best, best, args.rows / med, med))
    finally:
        stop_server(proc)
    return 0


if __name__ == "__main__":
    sys.exit(main())
