"""The cursor suite again on MARS connections: every test of test_cursor.py
runs with MultipleActiveResultSets=True, where each cursor's statements
travel on a session of the connection's multiplexer. Then what only MARS
allows: two cursors of one connection reading their results in turns."""

import pytest

import test_cursor
from test_cursor import *  # noqa: F401,F403  (the suite is collected again here)


class _MarsServer:
    """A test server whose connect asks for MARS."""

    def __init__(self, server):
        self._server = server

    def __getattr__(self, name):
        return getattr(self._server, name)

    def connect(self, tavrin, **options):
        options.setdefault("MultipleActiveResultSets", True)
        return self._server.connect(tavrin, **options)


@pytest.fixture(scope="session")
def test_server_factory(test_server_factory):
    return lambda version="7.4": _MarsServer(test_server_factory(version))


@pytest.fixture(scope="session")
def test_server(test_server_factory):
    return test_server_factory("7.4")


def test_the_suite_is_collected_again():
    here = {n for n in globals() if n.startswith("test_")}
    there = {n for n in dir(test_cursor) if n.startswith("test_")}
    assert there and there <= here


def test_two_cursors_read_in_turns(tavrin, test_server):
    before = len(test_server.events("smp_start"))
    conn = test_server.connect(tavrin)
    try:
        a = conn.cursor()
        b = conn.cursor()
        a.execute("SELECT TOP 3000 n FROM tavrin_numbers; SELECT 1 AS tail")
        b.execute("SELECT TOP 3000 3001 - n AS n FROM tavrin_numbers")
        got_a, got_b = [], []
        while True:
            ra, rb = a.fetchmany(250), b.fetchmany(170)
            if not ra and not rb:
                break
            got_a += [r[0] for r in ra]
            got_b += [r[0] for r in rb]
        assert got_a == list(range(1, 3001))
        assert got_b == list(range(3000, 0, -1))
        # The unread second result of a's batch goes before its next
        # statement, while b's session stays as it is.
        a.execute("SELECT 2")
        assert a.fetchall() == [(2,)]
        b.execute("SELECT 3")
        assert b.fetchall() == [(3,)]
    finally:
        conn.close()
    assert len(test_server.wait_events("smp_start", before + 1)) == before + 1
    assert not test_server.events("attention")
