"""Rows of the test server's blast results as Python values: every value
type of the fetch path (int, bigint, float, nvarchar, datetime2, decimal,
bit, varbinary, uniqueidentifier, date, varchar) against the rows the
server's own generator made, in every row shape and fetch size, so the
per-column fetch plan and the value conversions show any drift."""

import os
import sys
import time

import pytest

from conftest import ROOT, TestServer

# The server's row generators are imported here, not only run as a process:
# the source tree goes last on the path, so an installed module still wins.
if str(ROOT) not in sys.path:
    sys.path.append(str(ROOT))
from testserver.blast import mixed_row, wide_row  # noqa: E402

ROWS = 300


@pytest.fixture(scope="module")
def blast_server(tmp_path_factory):
    s = TestServer(tmp_path_factory.mktemp("blast"), "--blast", str(ROWS))
    yield s
    s.stop()


def expected_mixed(i):
    """mixed_row with a GUID in the driver's text form (braces, upper case)."""
    row = list(mixed_row(i))
    row[8] = "{%s}" % str(row[8]).upper()
    return tuple(row)


@pytest.mark.parametrize("table,expected", [("tavrin_blast_mixed", expected_mixed), ("tavrin_blast_wide", wide_row)])
def test_every_row_equals_the_generated_values(tavrin, blast_server, table, expected):
    conn = blast_server.connect(tavrin)
    try:
        cur = conn.cursor()
        cur.execute("SELECT * FROM %s" % table)
        rows = cur.fetchall()
        assert len(rows) == ROWS
        for i, row in enumerate(rows, 1):
            want = expected(i)
            assert row == want, i
            # same types and, for decimals, the same places (1.5 == 1.5000)
            assert [type(v) for v in row] == [type(v) for v in want], i
            assert [str(v) for v in row] == [str(v) for v in want], i
    finally:
        conn.close()


def test_row_shapes_and_fetch_sizes_give_the_same_values(tavrin, blast_server):
    conn = blast_server.connect(tavrin)
    try:
        cur = conn.cursor()
        names = ["id", "big", "ratio", "label", "stamp", "amount", "flag", "blob", "uid", "day"]
        cur.execute("SELECT TOP 50 * FROM tavrin_blast_mixed")
        got = [cur.fetchone()] + cur.fetchmany(7) + cur.fetchall()
        assert got == [expected_mixed(i) for i in range(1, 51)]
        assert cur.fetchone() is None
        cur.rowtype = "dict"
        cur.execute("SELECT * FROM tavrin_blast_mixed WHERE id = 42")
        assert cur.fetchall() == [dict(zip(names, expected_mixed(42)))]
        cur.rowtype = "list"
        cur.execute("SELECT * FROM tavrin_blast_mixed WHERE id = 5")
        assert cur.fetchall() == [list(expected_mixed(5))]
    finally:
        conn.close()


@pytest.mark.parametrize("rowtype", ["tuple", "list", "dict"])
def test_fetchall_rows_come_again_after_scrolling_back(tavrin, blast_server, rowtype):
    # More rows than the cursor hands over to Python in one step, so the
    # record cache has given back rows behind the fetchall by its end.
    conn = blast_server.connect(tavrin)
    try:
        cur = conn.cursor()
        cur.rowtype = rowtype
        cur.execute("SELECT * FROM tavrin_blast_mixed")
        rows = cur.fetchall()
        want = [r if rowtype == "tuple" else type(r)(r) for r in rows]
        assert len(want) == ROWS and cur.rownumber == ROWS and cur.rowcount == ROWS
        # What the caller does with its rows changes nothing the cursor
        # gives again.
        if rowtype == "list":
            rows[0][0] = None
        elif rowtype == "dict":
            rows[0]["id"] = None
        rows.clear()
        cur.scroll(0, "absolute")
        assert cur.fetchmany(7) == want[:7]
        assert cur.rownumber == 7
        cur.scroll(-3)
        assert cur.fetchone() == want[4]
        cur.scroll(ROWS - 1, "absolute")
        assert cur.fetchone() == want[-1]
        assert cur.fetchone() is None
        assert cur.rownumber == ROWS
        for value, mode in [(ROWS, "absolute"), (-ROWS - 1, "relative")]:
            with pytest.raises(IndexError, match="^invalid scroll value$"):
                cur.scroll(value, mode)
        cur.scroll(260, "absolute")
        assert cur.fetchall() == want[260:]
        cur.scroll(0, "absolute")
        assert cur.fetchall() == want
        assert cur.rowcount == ROWS
        # The next result is its own: none of these rows is served from it.
        cur.execute("SELECT TOP 5 * FROM tavrin_blast_mixed")
        assert cur.fetchall() == want[:5]
        with pytest.raises(IndexError, match="^invalid scroll value$"):
            cur.scroll(6, "absolute")
        assert cur.rowcount == 5
    finally:
        conn.close()


def thread_count():
    return len(os.listdir("/proc/self/task"))


def settled_thread_count(want):
    """The process's thread count once it is `want`, or after 10 s. The TCP
    connect's own short-lived thread may still be on its way out; a
    read-ahead thread stays while its connection is open."""
    deadline = time.monotonic() + 10
    while True:
        n = thread_count()
        if n == want or time.monotonic() > deadline:
            return n
        time.sleep(0.01)


def quiet_thread_count():
    """The thread count once it has not changed for half a second (threads
    of earlier tests' connections may still be ending)."""
    deadline = time.monotonic() + 10
    n, since = thread_count(), time.monotonic()
    while time.monotonic() - since < 0.5 and time.monotonic() < deadline:
        time.sleep(0.02)
        m = thread_count()
        if m != n:
            n, since = m, time.monotonic()
    return n


def test_read_ahead_thread_starts_only_for_a_reply_of_several_packets(tavrin, blast_server):
    # The connection's own replies (PRELOGIN, the login, its set-up
    # statements) and a result of one packet are read on the caller's
    # thread; a result of several packets is read ahead by one thread,
    # which later results reuse.
    before = quiet_thread_count()
    conn = blast_server.connect(tavrin, disable_pooling=True)
    try:
        assert settled_thread_count(before) == before
        cur = conn.cursor()
        cur.execute("SELECT TOP 5 * FROM tavrin_blast_mixed")
        assert cur.fetchall() == [expected_mixed(i) for i in range(1, 6)]
        assert settled_thread_count(before) == before
        want = [expected_mixed(i) for i in range(1, ROWS + 1)]
        for _ in range(2):
            cur.execute("SELECT * FROM tavrin_blast_mixed")
            assert cur.fetchall() == want
            assert settled_thread_count(before + 1) == before + 1
        cur.execute("SELECT * FROM tavrin_blast_mixed WHERE id = 7")
        assert cur.fetchall() == [expected_mixed(7)]
    finally:
        conn.close()
    assert settled_thread_count(before) == before
