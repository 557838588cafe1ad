"""Rows of the test server's blast results as Python values: every value
type of the fetch path (int, bigint, float, nvarchar, datetime2, decimal,
bit, varbinary, uniqueidentifier, date, varchar) against the rows the
server's own generator made, in every row shape and fetch size, so the
per-column fetch plan and the value conversions show any drift."""

import sys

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
