"""Transactions at the byte level, with the raw client of test_server_core:
transaction-manager requests (begin, save, rollback to a savepoint, commit,
rollback), the descriptor check of ALL_HEADERS, the T-SQL forms, and
session reset (status 0x08 / 0x10)."""

import struct

import pytest

from test_server_core import Server, connect, recv_message, tokens

ENV_BEGIN, ENV_COMMIT, ENV_ROLLBACK, ENV_RESET = 8, 9, 10, 18


@pytest.fixture
def server(tmp_path):
    s = Server(tmp_path)
    yield s
    assert s.stop() == 0
    assert not s.events("error"), s.events("error")


def headers(descriptor=b"\x00" * 8):
    h = struct.pack("<IH", 18, 2) + descriptor + struct.pack("<I", 1)
    return struct.pack("<I", 4 + len(h)) + h


def request(sock, ptype, payload, descriptor=b"\x00" * 8, status=0):
    body = headers(descriptor) + payload
    sock.sendall(struct.pack(">BBHHBB", ptype, 0x01 | status, len(body) + 8, 0, 1, 0) + body)
    return tokens(recv_message(sock)[1])


def name(text):
    raw = text.encode("utf-16-le")
    return bytes([len(raw)]) + raw


def tm(sock, rtype, payload=b"", descriptor=b"\x00" * 8, status=0):
    return request(sock, 0x0E, struct.pack("<H", rtype) + payload, descriptor, status)


def sql(sock, text, descriptor=b"\x00" * 8, status=0):
    return request(sock, 0x01, text.encode("utf-16-le"), descriptor, status)


def envchanges(toks, kind=None):
    return [t for t in toks if t[0] == "ENVCHANGE" and (kind is None or t[1] == kind)]


def new_descriptor(toks):
    (env,) = envchanges(toks, ENV_BEGIN)
    value = env[2]
    assert value[0] == 8 and value[9] == 0, value.hex()   # new: 8 bytes, old: empty
    return value[1:9]


def rows(toks):
    return [t[1] for t in toks if t[0] in ("ROW", "NBCROW")]


def test_tm_begin_save_rollback_to_savepoint_commit(server):
    s, _ = connect(server.port)
    sql(s, "CREATE TABLE tm_t (id INT)")
    begin = tm(s, 5, b"\x02" + name(""))                     # read committed, no name
    d = new_descriptor(begin)
    assert d != b"\x00" * 8
    assert sql(s, "INSERT INTO tm_t VALUES (1)", d)[-1][1] & 0x02 == 0
    save = tm(s, 9, name("sp1"), d)
    assert not envchanges(save) and save[-1][0] == "DONE"   # DONE only
    sql(s, "INSERT INTO tm_t VALUES (2)", d)
    back = tm(s, 8, name("sp1") + b"\x00", d)
    assert not envchanges(back) and not [t for t in back if t[0] == "ERROR"]
    sql(s, "INSERT INTO tm_t VALUES (3)", d)
    commit = tm(s, 7, b"\x00\x00", d)
    (env,) = envchanges(commit, ENV_COMMIT)
    assert env[2] == b"\x00\x08" + d                       # new empty, old = the descriptor
    assert rows(sql(s, "SELECT id FROM tm_t ORDER BY id")) == [(1,), (3,)]

    # Rollback without a name: ENVCHANGE 10 with the old descriptor; a new
    # begin gets a new descriptor.
    d2 = new_descriptor(tm(s, 5, b"\x02" + name("")))
    assert d2 != d
    sql(s, "INSERT INTO tm_t VALUES (4)", d2)
    (env,) = envchanges(tm(s, 8, b"\x00\x00", d2), ENV_ROLLBACK)
    assert env[2] == b"\x00\x08" + d2
    assert rows(sql(s, "SELECT COUNT(*) FROM tm_t")) == [(2,)]

    logged = [e for e in server.events("request") if e.get("tm")]
    assert [e["tm"] for e in logged] == ["TM_BEGIN_XACT", "TM_SAVE_XACT", "TM_ROLLBACK_XACT",
                                         "TM_COMMIT_XACT", "TM_BEGIN_XACT", "TM_ROLLBACK_XACT"]
    assert logged[0]["isolation"] == 2 and logged[1]["tm_name"] == "sp1"
    # Every request inside the transaction quoted the descriptor it got.
    inside = [e for e in server.events("request") if "INSERT INTO tm_t VALUES (1)" in (e.get("text") or "")]
    assert inside[0]["headers"][0]["descriptor"] == d.hex()
    s.close()


@pytest.mark.parametrize("case, send, number", [
    ("wrong descriptor", lambda s, d: sql(s, "SELECT 1", b"\x11" * 8), 3989),
    ("zero descriptor", lambda s, d: sql(s, "SELECT 1"), 3989),
    ("unknown savepoint", lambda s, d: tm(s, 8, name("nope") + b"\x00", d), 6401),
    ("save outside", None, 628),
    ("commit outside", None, 3902),
])
def test_tm_errors(server, case, send, number):
    s, _ = connect(server.port)
    if send is None:
        out = tm(s, 9, name("sp")) if case == "save outside" else tm(s, 7, b"\x00\x00")
    else:
        d = new_descriptor(tm(s, 5, b"\x02" + name("")))
        out = send(s, d)
    errors = [t for t in out if t[0] == "ERROR"]
    assert [e[1] for e in errors] == [number], out
    assert out[-1][0] == "DONE" and out[-1][1] & 0x02
    s.close()


def test_tsql_transactions_send_envchanges(server):
    s, _ = connect(server.port)
    sql(s, "CREATE TABLE ts_t (id INT)")
    d = new_descriptor(sql(s, "BEGIN TRANSACTION"))
    sql(s, "INSERT INTO ts_t VALUES (1); SAVE TRANSACTION a; INSERT INTO ts_t VALUES (2)", d)
    out = sql(s, "ROLLBACK TRANSACTION a; SELECT COUNT(*) FROM ts_t", d)
    assert not envchanges(out) and rows(out) == [(1,)]
    assert envchanges(sql(s, "COMMIT TRANSACTION", d), ENV_COMMIT)
    d = new_descriptor(sql(s, "BEGIN TRAN"))
    assert envchanges(sql(s, "ROLLBACK", d), ENV_ROLLBACK)
    s.close()


def test_session_reset(server):
    s, _ = connect(server.port)
    sql(s, "CREATE DATABASE reset_db")
    assert [e for e in envchanges(sql(s, "USE reset_db")) if e[1] == 1]
    sql(s, "CREATE TABLE #tmp (a INT); INSERT INTO #tmp VALUES (1); SET NOCOUNT ON")
    assert rows(sql(s, "SELECT COUNT(*) FROM #tmp")) == [(1,)]
    d = new_descriptor(sql(s, "BEGIN TRAN"))
    sql(s, "CREATE TABLE gone_t (a INT)", d)

    # Reset with 0x10: the transaction stays, the temp table goes.
    out = sql(s, "SELECT COUNT(*) FROM #tmp", d, status=0x08 | 0x10)
    assert out[0][0] == "ENVCHANGE" and out[0][1] == ENV_RESET
    assert [t[1] for t in out if t[0] == "ERROR"] == [208]
    assert rows(sql(s, "SELECT @@TRANCOUNT", d)) == [(1,)]

    # Reset: the transaction is rolled back, the database is the login's,
    # SET NOCOUNT is off again (the DONE has its count).
    out = sql(s, "SELECT 1", d, status=0x08)
    assert out[0][:2] == ("ENVCHANGE", ENV_RESET)
    assert envchanges(out, ENV_ROLLBACK)
    out = sql(s, "SELECT @@TRANCOUNT")
    assert rows(out) == [(0,)] and out[-1][1] & 0x10
    assert [t[1] for t in sql(s, "USE reset_db; SELECT * FROM gone_t") if t[0] == "ERROR"] == [208]
    resets = server.events("reset")
    assert [r["keep_transaction"] for r in resets] == [True, False]
    assert resets[-1]["database"] == "master" and resets[-1]["rolled_back"]
    assert [e["statuses"][0] for e in server.events("request") if e["statuses"][0] & 0x08] == [0x19, 0x09]
    s.close()
