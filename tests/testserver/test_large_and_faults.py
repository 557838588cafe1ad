"""Large results and broken replies: 200,000 rows arrive whole and in order,
cut into packets of the negotiated size; a reply closed half-way makes the
peer raise, and the server goes on serving the next connection.
"""

import time

import pytest

from peers import run_peer

BIG = 200_000
BIG_SQL = "SELECT TOP %d n FROM tavrin_numbers ORDER BY n" % BIG


def _reply_of(srv, marker):
    """The server's request and reply records for the batch containing `marker`.

    A reply closed half-way is logged after the close: the peer may have
    seen the close and gone before the record is written, so it is waited for."""
    deadline = time.monotonic() + 10
    while True:
        log = srv.log()
        for i, rec in enumerate(log):
            if rec["event"] == "request" and marker in (rec.get("text") or ""):
                for later in log[i + 1:]:
                    if later["conn"] == rec["conn"] and later["event"] == "reply":
                        return rec, later
        if time.monotonic() > deadline:
            raise AssertionError("no reply for %r in the server log" % marker)
        time.sleep(0.05)


def _granted_size(srv, conn):
    logins = [r for r in srv.log() if r["conn"] == conn and r["event"] == "login"]
    assert logins and logins[-1]["ok"], logins
    return logins[-1]["packet_size"]


def _check_packets(srv, marker, want_size=None):
    req, reply = _reply_of(srv, marker)
    size = _granted_size(srv, req["conn"])
    if want_size is not None:
        assert size == want_size, "granted packet size %s, asked for %s" % (size, want_size)
    assert reply["packet_size"] == size
    assert reply["eom"] is True and reply["fault"] is None
    lengths = {int(k): v for k, v in reply["lengths"].items()}
    # Every packet but the last is full; the last is no longer than the size.
    full = lengths.pop(size, 0)
    assert full == reply["packets"] - 1, (size, reply["lengths"])
    assert 0 < reply["last_length"] <= size
    assert reply["max_length"] == size
    return size, reply


@pytest.mark.parametrize("peer,packet_size", [("pymssql", None), ("tedious", None),
                                              ("tedious", 8192)])
def test_200000_rows_whole_and_in_order(server, peer, packet_size):
    marker = "/* big %s %s */" % (peer, packet_size)
    kw = {"packet_size": packet_size} if packet_size else {}
    run = run_peer(peer, server.port, [marker + " " + BIG_SQL], timeout=120, **kw).check_login()
    (b,) = run.batches
    assert b.error is None, b.error
    values = [row[0] for row in b.rows]
    assert len(values) == BIG
    assert values == list(range(1, BIG + 1))
    size, reply = _check_packets(server, marker, packet_size)
    assert reply["packets"] > BIG * 4 // size  # many full packets, not one giant one
    assert reply["tokens"].get("ROW", 0) + reply["tokens"].get("NBCROW", 0) == BIG


FAULT_PEERS = ["pymssql", "pytds", "tedious", "tsql", "pyodbc"]


@pytest.mark.parametrize("sql", ["SELECT TOP 20000 n FROM tavrin_numbers ORDER BY n", "SELECT 1"],
                         ids=["multi-packet", "one-packet"])
@pytest.mark.parametrize("peer", FAULT_PEERS)
def test_close_mid_reply_raises_and_next_connection_is_served(server, peer, sql):
    marker = "/* tavrin:fault=close-mid-reply */ /* %s %d */" % (peer, len(sql))
    run = run_peer(peer, server.port, [marker + " " + sql], timeout=60).check_login()
    (b,) = run.batches if run.batches else (None,)
    assert b is not None and b.error is not None, \
        "%s reported no failure for a reply cut half-way: %r" % (peer, run.raw)
    # Not a whole result: the rows stop where the socket was closed.
    assert len(b.rows) < (20000 if "TOP" in sql else 1)

    _, reply = _reply_of(server, marker)
    assert reply["fault"] == "close-mid-reply" and reply["eom"] is False

    again = run_peer(peer, server.port, ["SELECT 41 + 1 AS answer"]).check_login()
    (b2,) = again.batches
    assert b2.error is None and [str(v) for v in b2.rows[0]] == ["42"]
    assert server.alive()


OVERFLOW_SQL = "SELECT TOP 5 CAST(n * 1000000000 AS INT) AS v FROM tavrin_numbers ORDER BY n"


@pytest.mark.parametrize("peer", ["pymssql", "pytds", "tedious"])
def test_value_out_of_its_column_range_is_an_overflow_error(server, peer):
    # 3,000,000,000 does not fit INT: two rows go out, then error 8115 ends
    # the statement; the connection serves the next batch.
    marker = "/* overflow %s */" % peer
    run = run_peer(peer, server.port, [marker + " " + OVERFLOW_SQL, "SELECT 41 + 1 AS answer"]).check_login()
    bad, good = run.batches
    assert bad.error is not None and bad.error.number == 8115, bad
    assert "Arithmetic overflow error converting expression to data type int." in bad.error.message
    assert good.error is None and [str(v) for v in good.rows[0]] == ["42"]
    _, reply = _reply_of(server, marker)
    assert reply["tokens"].get("ROW", 0) + reply["tokens"].get("NBCROW", 0) == 2
    assert reply["tokens"].get("ERROR") == 1 and reply["fault"] is None
    assert server.alive()
