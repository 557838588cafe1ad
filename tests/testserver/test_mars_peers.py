"""MARS against independent clients: pyodbc over FreeTDS's ODBC driver
(MARS_Connection=Yes, also inside TLS with Encryption=require) and pytds
(use_mars=True) run two cursors on one connection and interleave fetches of
two large results; both arrive whole and in order. The server's log shows
the SMP side: two SIDs opened with SYN, the client's window updates, each
reply held at its window while the other session was served, and FIN.

tshark's SMP dissector reads the bytes of a pytds run on the way, as an
independent check of the framing and the window rule.

tedious is not among them: it has no MARS (it never asks for it in PRELOGIN).

The client runs in a child process (this file, run as a script), so that a
hang is a time-out and not a stuck test run. It keeps its connection open
after the fetches until told to close, so that the server's own FIN at its
stop can be seen too (FreeTDS sends none at disconnect).
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import ServerProcess
from peers import PASSWORD
from tls_certs import make_certs

PYTHON = "/usr/bin/python3"
ROWS = 20000
PAD = "m" * 60           # makes a row about 70 bytes: a result is some 600 packets of 4096


def query(tag):
    return "SELECT TOP %d n, '%s%s' AS k FROM tavrin_numbers" % (ROWS, tag, PAD)


def client_main():
    job = json.loads(sys.stdin.readline())
    if job["driver"] == "pyodbc":
        import pyodbc
        cs = ("DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=%d;UID=sa;PWD=%s;TDS_Version=7.4;"
              "ClientCharset=UTF-8;MARS_Connection=Yes" % (job["port"], job["password"]))
        if job.get("encryption"):
            cs += ";Encryption=require"
        conn = pyodbc.connect(cs, timeout=10, autocommit=True)
    else:
        import pytds
        conn = pytds.connect(server="127.0.0.1", port=job["port"], user="sa", password=job["password"],
                             use_mars=True, autocommit=True, login_timeout=10, timeout=30)
    a, b = conn.cursor(), conn.cursor()
    a.execute(query("a"))
    b.execute(query("b"))
    got = {"a": [], "b": []}
    while True:                      # turn about, in unequal steps
        x, y = a.fetchmany(700), b.fetchmany(300)
        got["a"] += [tuple(r) for r in x]
        got["b"] += [tuple(r) for r in y]
        if not x and not y:
            break
    a.close()
    b.close()
    out = {tag: {"count": len(rs), "in_order": [r[0] for r in rs] == list(range(1, ROWS + 1)),
                 "values_right": all(r[1] == tag + PAD for r in rs)} for tag, rs in got.items()}
    print(json.dumps(out), flush=True)
    sys.stdin.readline()             # the test says when to close
    try:
        conn.close()
    except Exception:                # the server may have stopped first
        pass


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certs(tmp_path_factory.mktemp("certs"))


def run_client(job):
    p = subprocess.Popen([PYTHON, os.path.abspath(__file__)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    p.stdin.write(json.dumps(job) + "\n")
    p.stdin.flush()
    line = p.stdout.readline()
    if not line:
        p.kill()
        raise AssertionError("the %s client failed: %s" % (job["driver"], p.communicate(timeout=10)[1][-3000:]))
    return p, json.loads(line)


def close_client(p):
    try:
        p.communicate("close\n", timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        raise


CASES = [
    ("pyodbc", False),
    ("pytds", False),
    ("pyodbc", True),
]


@pytest.mark.parametrize("driver,tls", CASES, ids=["pyodbc", "pytds", "pyodbc-tls"])
def test_two_cursors_interleave_two_large_results(driver, tls, certs, tmp_path):
    args = ["--encryption", "1", "--cert", certs.good[0], "--key", certs.good[1]] if tls else []
    srv = ServerProcess(tmp_path, args)
    p = None
    try:
        p, res = run_client({"driver": driver, "port": srv.port, "password": PASSWORD, "encryption": tls})
        for tag in ("a", "b"):
            assert res[tag] == {"count": ROWS, "in_order": True, "values_right": True}, res
        log = srv.log()
    finally:
        problems = srv.stop_and_check()
        if p is not None:
            close_client(p)
    assert not problems, problems

    conn = next(e["conn"] for e in log if e["event"] == "request" and PAD in (e.get("text") or ""))
    ev = [e for e in srv.log() if e["conn"] == conn]
    big = [e for e in ev if e["event"] == "request" and PAD in (e.get("text") or "")]
    sid_a, sid_b = (next(e["sid"] for e in big if "'a" + PAD in e["text"]),
                    next(e["sid"] for e in big if "'b" + PAD in e["text"]))
    assert sid_a != sid_b
    smp = [e for e in ev if e["event"] == "smp"]
    syns = [e["sid"] for e in smp if e["flags"] == "SYN" and e["dir"] == "in"]
    assert {sid_a, sid_b} <= set(syns) and len(syns) == len(set(syns))
    for sid in (sid_a, sid_b):
        # The client's window updates, growing as it reads.
        windows = [e["window"] for e in smp if e["flags"] == "ACK" and e["dir"] == "in" and e["sid"] == sid]
        assert len(windows) > 10 and windows == sorted(windows)
        assert any(e["event"] == "smp_window_full" and e["sid"] == sid for e in ev)
    # The two replies overlapped on the wire: B's request was read while A's
    # reply was still held at the client's window.
    names = [(e["event"], e.get("sid")) for e in ev]
    assert names.index(("request", sid_b)) < names.index(("smp_queue_empty", sid_a))
    # FIN: pytds ends a cursor's session with FIN (answered); at its stop the
    # server ends the sessions still open with FIN.
    ends = {e["sid"]: e["by"] for e in ev if e["event"] == "smp_session_end"}
    fins_out = {e["sid"] for e in smp if e["flags"] == "FIN" and e["dir"] == "out"}
    assert set(syns) == set(ends) == fins_out
    if driver == "pytds":
        assert ends[sid_a] == ends[sid_b] == "client"
    assert "server" in ends.values()
    if tls:
        assert all(e["transport"] == "tls" for e in big)
        rec = next(e for e in ev if e["event"] == "tls_records")
        assert rec["non_tls"] == 0, rec


def smp_pdus(cap, port):
    """(from_client, flags, sid, seq, window, length) of every SMP packet in
    the capture, as tshark's dissector reads them (TDS reassembly off: it
    keys on the 8-bit packet number, which wraps in replies this long and
    is shared by the sessions)."""
    out = subprocess.run(["tshark", "-r", str(cap), "-d", "tcp.port==%d,tds" % port, "-o", "tds.defragment:FALSE",
                          "-Y", "smp", "-T", "fields", "-E", "separator=|", "-e", "tcp.dstport", "-e", "smp.flags",
                          "-e", "smp.sid", "-e", "smp.seqnum", "-e", "smp.wndw", "-e", "smp.length"],
                         capture_output=True, text=True, timeout=120).stdout
    pdus = []
    for line in out.splitlines():
        dst, *cols = line.split("|")
        for flags, sid, seq, wnd, length in zip(*(c.split(",") for c in cols)):
            pdus.append((int(dst) == port, int(flags, 16), int(sid), int(seq, 16), int(wnd, 16), int(length)))
    return pdus


def test_tshark_reads_the_smp_of_a_pytds_run(tmp_path):
    assert shutil.which("tshark"), "tshark is not installed (tools/setup.sh installs it)"
    if os.geteuid() != 0:
        pytest.skip("capturing on lo needs root")
    srv = ServerProcess(tmp_path)
    cap = tmp_path / "smp.pcapng"
    ts = subprocess.Popen(["tshark", "-i", "lo", "-f", "tcp port %d" % srv.port, "-w", str(cap)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    p = None
    try:
        while "Capturing on" not in ts.stderr.readline():
            assert ts.poll() is None, "tshark did not start"
        p, res = run_client({"driver": "pytds", "port": srv.port, "password": PASSWORD})
        assert res["a"]["count"] == res["b"]["count"] == ROWS
    finally:
        problems = srv.stop_and_check()
        if p is not None:
            close_client(p)
        # The FIN packets are the last ones: wait until the capture holds them.
        deadline = time.monotonic() + 20
        while len([x for x in smp_pdus(cap, srv.port) if x[1] == 4]) < 6 and time.monotonic() < deadline:
            time.sleep(0.2)
        ts.send_signal(signal.SIGINT)
        ts.communicate(timeout=30)
    assert not problems, problems

    bad = subprocess.run(["tshark", "-r", str(cap), "-d", "tcp.port==%d,tds" % srv.port, "-o", "tds.defragment:FALSE",
                          "-Y", "_ws.malformed || (smp && _ws.expert.severity >= warning && !tcp.analysis)"],
                         capture_output=True, text=True, timeout=120).stdout
    assert bad.strip() == "", bad
    pdus = smp_pdus(cap, srv.port)
    client_window, sent, got = {}, {}, {}
    for from_client, flags, sid, seq, window, length in pdus:
        assert flags in (1, 2, 4, 8) and (length == 16) == (flags != 8)
        if from_client:
            assert window >= client_window.get(sid, 0)
            client_window[sid] = window
            if flags == 8:
                got[sid] = got.get(sid, 0) + 1
                assert seq == got[sid]
        else:
            assert sid in client_window, "the server spoke first on SID %d" % sid
            if flags == 8:
                sent[sid] = sent.get(sid, 0) + 1
                # The window rule: no DATA above the client's last window.
                assert seq == sent[sid] and seq <= client_window[sid], (sid, seq, client_window[sid])
            else:
                assert seq == sent.get(sid, 0)
    assert max(sent.values()) > 600
    syn = sorted(x[2] for x in pdus if x[0] and x[1] == 1)
    fins = sorted((x[0], x[2]) for x in pdus if x[1] == 4)
    assert syn == [0, 1, 2, 3]
    # pytds ends its cursors' sessions, the server the rest when it stops.
    assert fins == [(False, 0), (False, 1), (False, 2), (False, 3), (True, 2), (True, 3)]


if __name__ == "__main__":
    client_main()
