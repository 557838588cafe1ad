"""Every column of the server's type fixture, the all-NULL row included,
decodes in pytds and tedious to the values of fixture_expected.py, at every
TDS version from 7.4 down to 7.1 (older versions get the newer date types
as text). 7.3A is there too: it has the 7.3 types but no NBCROW, so the
NULL row comes as ROW."""

import functools

import pytest

import fixture_expected as fx
from peers import run_peer

PEERS = ["pytds", "tedious"]
CHECK = {"pytds": fx.check_pytds, "tedious": fx.check_tedious}
FIXTURE_VERSIONS = ["7.4", "7.3", "7.3A", "7.2", "7.1"]


@pytest.fixture(scope="module")
def fixture_rows(server):
    """Each peer reads the fixture once per module; a failed read fails every
    test that needs it with the same message, without reading again."""
    @functools.lru_cache(maxsize=None)
    def read_once(peer, version):
        sql = "/* fixture %s %s */ %s" % (peer, version, fx.FIXTURE_SQL)
        run = run_peer(peer, server.port, [sql], tds_version=version)
        if not run.login_ok:
            return "%s did not log in: %r" % (peer, run.login_error)
        (b,) = run.batches
        if b.error is not None or not b.results:
            return "%s could not read the fixture: %r" % (peer, b.error)
        return b.results[-1]

    def read(peer, version):
        got = read_once(peer, version)
        if isinstance(got, str):
            pytest.fail(got)
        return got
    return read


@pytest.mark.parametrize("version", FIXTURE_VERSIONS)
@pytest.mark.parametrize("peer", PEERS)
def test_fixture_columns_and_rows(server, fixture_rows, peer, version):
    names, rows = fixture_rows(peer, version)
    assert names == fx.COLUMNS
    assert len(rows) == len(fx.ROWS)
    # The NULL row went out as NBCROW from 7.3B on, as ROW before.
    log = server.log()
    marker = "/* fixture %s %s */" % (peer, version)
    (req,) = [r for r in log if r["event"] == "request" and marker in (r.get("text") or "")]
    reply = [r for r in log if r["event"] == "reply" and r["conn"] == req["conn"]
             and r["t"] >= req["t"]][0]
    nbc = 1 if version in ("7.4", "7.3") else 0
    assert reply["tokens"].get("NBCROW", 0) == nbc and reply["tokens"]["ROW"] == 2 - nbc, reply


@pytest.mark.parametrize("column", fx.COLUMNS)
@pytest.mark.parametrize("version", FIXTURE_VERSIONS)
@pytest.mark.parametrize("peer", PEERS)
def test_fixture_value(fixture_rows, peer, version, column):
    names, rows = fixture_rows(peer, version)
    assert column in names, "%s: no column %s" % (peer, column)
    problems = []
    for i, want in enumerate(fx.rows_for(version)):
        got = rows[i][names.index(column)] if i < len(rows) else "<no row>"
        problem = CHECK[peer](column, got, want)
        if problem:
            problems.append("row %d: got %s: %s" % (i + 1, repr(got)[:200], problem))
    assert not problems, "%s at TDS %s, %s: %s" % (peer, version, column, "; ".join(problems))
