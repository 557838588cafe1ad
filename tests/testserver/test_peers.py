"""Independent TDS clients against the test server: each peer logs in at
every TDS version from 7.4 down to 7.1, creates a table, inserts and reads
rows back, and gets the server's errors for a missing table and a wrong
password, with their numbers and texts.
"""

import pytest

from peers import PEERS, VERSIONS, run_peer

# The version each peer's LOGIN7 asks for and the server grants back.
LOGIN_VERSION = {"7.4": {"0x74000004"}, "7.3": {"0x730b0003"}, "7.2": {"0x72090002"},
                 "7.1": {"0x71000001", "0x71000000"}}

ROWS = [(1, "alpha", 10), (2, "Zoë", -20), (3, "gamma", 2147483647)]


def _connection_of(srv, marker):
    """Connection number whose request text contains `marker`."""
    for rec in srv.log():
        if rec["event"] == "request" and marker in (rec.get("text") or ""):
            return rec["conn"]
    raise AssertionError("no request with %r in the server log" % marker)


def _event(srv, conn, name):
    recs = [r for r in srv.log() if r["conn"] == conn and r["event"] == name]
    assert recs, "no %s event for connection %d" % (name, conn)
    return recs


def _as_text_rows(rows):
    return [[str(v) for v in row] for row in rows]


@pytest.mark.parametrize("version", VERSIONS)
@pytest.mark.parametrize("peer", PEERS)
def test_create_insert_select_and_missing_table(server, peer, version):
    table = "t_%s_%s" % (peer, version.replace(".", ""))
    batches = [
        "CREATE TABLE %s (id INT NOT NULL PRIMARY KEY, name NVARCHAR(30) NULL, qty INT NULL)" % table,
        "INSERT INTO %s (id, name, qty) VALUES %s" % (
            table, ", ".join("(%d, N'%s', %d)" % r for r in ROWS)),
        "SELECT id, name, qty FROM %s ORDER BY id" % table,
        "SELECT * FROM no_such_table_%s" % table,
        "SELECT COUNT(*) FROM %s" % table,
    ]
    run = run_peer(peer, server.port, batches, tds_version=version).check_login()
    assert len(run.batches) == len(batches), run.raw
    create, insert, select, missing, count = run.batches
    for b in (create, insert, select, count):
        assert b.error is None, "%s: %r" % (b.sql, b.error)

    names, rows = select.results[-1]
    assert [n.lower() for n in names] == ["id", "name", "qty"]
    if peer == "tsql":  # text output
        assert rows == _as_text_rows(ROWS)
    else:
        assert [tuple(r) for r in rows] == ROWS
    assert [str(v) for v in count.rows[0]] == ["3"]

    assert missing.error is not None, "no error for a missing table: %r" % missing.raw
    assert missing.error.number == 208, missing.error
    assert "Invalid object name 'no_such_table_%s'." % table in missing.error.message

    conn = _connection_of(server, table)
    login = _event(server, conn, "login")[-1]
    assert login["ok"] is True
    assert login["tds_version"].lower() in LOGIN_VERSION[version], login


@pytest.mark.parametrize("version", VERSIONS)
@pytest.mark.parametrize("peer", PEERS)
def test_wrong_password(server, peer, version):
    run = run_peer(peer, server.port, ["SELECT 1"], password="not-the-password",
                   tds_version=version)
    assert not run.login_ok, "%s logged in with a wrong password" % peer
    assert run.login_error is not None and run.login_error.number == 18456, run.login_error
    assert "Login failed for user 'sa'." in run.login_error.message


@pytest.mark.parametrize("peer", PEERS)
def test_multiple_result_sets_in_one_batch(server, peer):
    run = run_peer(peer, server.port, ["SELECT 1 AS a; SELECT N'two' AS b, 3 AS c"]).check_login()
    (b,) = run.batches
    assert b.error is None, b.error
    got = [(list(map(str.lower, names)), _as_text_rows(rows)) for names, rows in b.results]
    assert got == [(["a"], [["1"]]), (["b", "c"], [["two", "3"]])]


@pytest.mark.parametrize("peer", PEERS)
def test_request_over_several_packets(server, peer):
    # 6000 characters are 12000 bytes of UTF-16: at least three 4096-byte packets.
    text = "".join(chr(0x61 + i % 26) for i in range(6000))
    marker = "/* long %s */" % peer
    run = run_peer(peer, server.port, ["%s SELECT LEN(N'%s') AS n, N'%s' AS tail"
                                       % (marker, text, text[-8:])]).check_login()
    (b,) = run.batches
    assert b.error is None, b.error
    assert _as_text_rows(b.rows) == [["6000", text[-8:]]]
    conn = _connection_of(server, marker)
    req = [r for r in _event(server, conn, "request") if marker in (r.get("text") or "")][-1]
    assert req["packets"] >= 3 and req["length"] > 12000
    # Every packet but the last carries only the status "not the end".
    assert all(s & 1 == 0 for s in req["statuses"][:-1]) and req["statuses"][-1] & 1


# A server whose highest version is below the client's: the client asks for
# 7.4 and must go on in the version the LOGINACK grants. pytds and tedious
# cannot read a 7.1 login reply to a 7.4 LOGIN7, so those pairs are not in
# the table: pytds reads the INFO tokens that come before LOGINACK in the
# layout of the version it asked for (a 4-byte line number; with the INFOs
# sent that way it logs in), tedious fails on the same reply with
# "Unknown type: 0". The FreeTDS peers read it.
CAPPED = [(cap, peer) for cap in ("7.3", "7.2", "7.1") for peer in PEERS
          if not (cap == "7.1" and peer in ("pytds", "tedious"))]


@pytest.mark.parametrize("cap,peer", CAPPED)
def test_server_with_a_lower_highest_version(start_server, cap, peer):
    srv = start_server("--tds-version", cap)
    run = run_peer(peer, srv.port, ["SELECT id, c_int, c_nvarchar FROM tavrin_type_fixture"
                                    " WHERE id = 1"], tds_version="7.4").check_login()
    (b,) = run.batches
    assert b.error is None, b.error
    assert _as_text_rows(b.rows) == [["1", "-2147483648", "Ωmega ≈ \U0001D11E"]]
    (login,) = [r for r in srv.log() if r["event"] == "login"]
    assert login["tds_version"].lower() in LOGIN_VERSION[cap]
