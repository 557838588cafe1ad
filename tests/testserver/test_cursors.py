"""API server cursors through tedious, which calls sp_cursoropen,
sp_cursorfetch, sp_cursoroption, sp_cursor and sp_cursorclose by name: the
handle, scroll/concurrency and row-count outputs, fetch buffers with their
ROWSTAT column, the fetch types and return statuses, keyset re-reads over a
table changed meanwhile, positioned updates under optimistic concurrency,
and parameterised cursor statements. Handles are numbered per connection
from 180150001, so a job can name the handle its own open returns (the test
checks the output against it)."""

import itertools

import pytest

from peers import run_peer

H0 = 180150001
_db = itertools.count(1)

# scrollopt / ccopt values of the client: (asked scroll, asked cc, scroll got, cc got)
STATIC = (0x88008, 0x18001, 0x8, 0x1)
KEYSET = (0x18001, 0x4C004, 0x1, 0x4)
DYNAMIC = (0x38002, 0x48004, 0x2, 0x4)


def P(name, typ, value=None, output=False):
    d = {"name": name, "type": typ, "value": value}
    if output:
        d["output"] = True
    return d


def open_(stmt, scroll, cc, extra=()):
    return {"proc": "sp_cursoropen", "params": [
        P("cursor", "Int", None, True), P("stmt", "NVarChar", stmt), P("scrollopt", "Int", scroll, True),
        P("ccopt", "Int", cc, True), P("rowcount", "Int", None, True)] + list(extra)}


def fetch(h, ftype, rownum=0, nrows=1, info=False):
    return {"proc": "sp_cursorfetch", "params": [
        P("cursor", "Int", h), P("fetchtype", "Int", ftype), P("rownum", "Int", rownum, info),
        P("nrows", "Int", nrows, info)]}


def cursor_op(h, optype, rownum, **values):
    return {"proc": "sp_cursor", "params": [
        P("cursor", "Int", h), P("optype", "Int", optype), P("rownum", "Int", rownum),
        P("table", "NVarChar", "")] + [P(k, "NVarChar" if isinstance(v, str) else "Int", v)
                                        for k, v in values.items()]}


def close(h):
    return {"proc": "sp_cursorclose", "params": [P("cursor", "Int", h)]}


def table_of(n=5):
    db = "cur%d" % next(_db)
    return db, ["CREATE DATABASE %s" % db, "USE %s" % db,
                "CREATE TABLE t (id INT PRIMARY KEY, name NVARCHAR(20), amount DECIMAL(10,2))",
                "INSERT INTO t VALUES " + ",".join("(%d, 'n%d', %d.25)" % (i, i, i) for i in range(1, n + 1))]


def run(server, batches):
    r = run_peer("tedious", server.port, batches)
    r.check_login()
    return r.batches


def outputs(b):
    return {v["name"]: v["value"] for v in b.raw["returnValues"]}


def status(b):
    return b.raw["returnStatus"][-1]


def rows(b):
    return b.results[-1][1] if b.results else []


def test_open_fetch_close_by_name(server):
    """Each kind: handle, the kind and concurrency the server chose, the row
    count (-1 for dynamic), a first block with ROWSTAT 1 in the last column."""
    _db_name, prep = table_of()
    jobs = []
    for i, (scroll, cc, _s, _c) in enumerate((STATIC, KEYSET, DYNAMIC)):
        jobs += [open_("SELECT id, name, amount FROM t ORDER BY id", scroll, cc),
                 fetch(H0 + i, 0x20 if scroll == DYNAMIC[0] else 0x10, 1, 2), close(H0 + i)]
    got = run(server, prep + jobs)[len(prep):]
    for i, (_scroll, _cc, s_got, c_got) in enumerate((STATIC, KEYSET, DYNAMIC)):
        o, f, c = got[3 * i:3 * i + 3]
        assert o.error is None and f.error is None and c.error is None
        assert outputs(o) == {"cursor": H0 + i, "scrollopt": s_got, "ccopt": c_got,
                              "rowcount": -1 if s_got == 0x2 else 5}
        assert o.results == [(["id", "name", "amount", "ROWSTAT"], [])]
        assert f.results == [(["id", "name", "amount", "ROWSTAT"], [[1, "n1", 1.25, 1], [2, "n2", 2.25, 1]])]
        assert [status(o), status(f), status(c)] == [0, 0, 0]


def test_parameterised_cursor_statement(server):
    _db_name, prep = table_of()
    got = run(server, prep + [
        open_("SELECT id, name FROM t WHERE id > @lo AND name <> @skip ORDER BY id", 0x1000 | STATIC[0], STATIC[1],
              [P("paramdef", "NVarChar", "@lo int, @skip nvarchar(10)"), P("lo", "Int", 2),
               P("skip", "NVarChar", "n4")]),
        fetch(H0, 0x1, 0, 10)])[len(prep):]
    assert outputs(got[0])["rowcount"] == 2
    assert rows(got[1]) == [[3, "n3", 1], [5, "n5", 1]]


def test_fetch_types_and_statuses(server):
    """FIRST, NEXT, PREV (adjusted to the start: status 2), PREV_NOADJUST,
    LAST, ABSOLUTE (also from the end), RELATIVE, REFRESH, INFO, 0x400 with
    NEXT, past the end (no rows), and the errors with status 1."""
    _db_name, prep = table_of(10)
    seq = [
        (fetch(H0, 0x1, 0, 3), [1, 2, 3], 0),              # FIRST
        (fetch(H0, 0x2, 0, 3), [4, 5, 6], 0),              # NEXT
        (fetch(H0, 0x402, 0, 3), [7, 8, 9], 0),            # NEXT | skip update concurrency
        (fetch(H0, 0x4, 0, 2), [5, 6], 0),                 # PREV
        (fetch(H0, 0x4, 0, 6), [1, 2, 3, 4, 5, 6], 2),     # PREV past the start: adjusted
        (fetch(H0, 0x10, 4, 2), [4, 5], 0),                # ABSOLUTE
        (fetch(H0, 0x200, 0, 5), [1, 2, 3], 0),            # PREV_NOADJUST: only what is before
        (fetch(H0, 0x10, -2, 2), [9, 10], 0),              # ABSOLUTE from the end
        (fetch(H0, 0x20, -3, 1), [6], 0),                  # RELATIVE
        (fetch(H0, 0x80, 0, 1), [6], 0),                   # REFRESH
        (fetch(H0, 0x8, 0, 2), [9, 10], 0),                # LAST
        (fetch(H0, 0x2, 0, 2), [], 0),                     # past the end
        (fetch(H0, 0x4, 0, 1), [10], 0),                   # back from after the end
    ]
    got = run(server, prep + [open_("SELECT id FROM t ORDER BY id", *KEYSET[:2])] + [s[0] for s in seq] + [
        fetch(H0, 0x100, 0, 0, info=True), fetch(H0, 0x3000), fetch(H0 + 7, 0x2), close(H0), close(H0)])
    got = got[len(prep) + 1:]
    for (_job, ids, st), b in zip(seq, got):
        assert [r[0] for r in rows(b)] == ids, (_job, b.results)
        assert status(b) == st
    info, bad_type, bad_handle, closed, again = got[len(seq):]
    assert outputs(info) == {"rownum": 10, "nrows": 10}
    assert status(bad_type) == 1 and bad_type.error.number == 16902
    assert status(bad_handle) == 1 and bad_handle.error.number == 16945
    assert status(closed) == 0 and status(again) == 1


def test_keyset_rereads_changed_and_deleted_rows(server):
    """A row deleted after the open comes back with ROWSTAT 2 and NULLs, an
    updated one with its new values; an inserted one is not in the keyset. A
    dynamic cursor re-reads by position and sees all three changes."""
    db, prep = table_of(4)
    got = run(server, prep + [
        open_("SELECT id, name FROM t ORDER BY id", *KEYSET[:2]),
        open_("SELECT id, name FROM t ORDER BY id", *DYNAMIC[:2]),
        "DELETE FROM t WHERE id = 2", "UPDATE t SET name = 'new' WHERE id = 3", "INSERT INTO t VALUES (0, 'z', 0)",
        fetch(H0, 0x1, 0, 10), fetch(H0 + 1, 0x1, 0, 10)])
    keyset, dynamic = got[-2:]
    assert rows(keyset) == [[1, "n1", 1], [None, None, 2], [3, "new", 1], [4, "n4", 1]]
    assert rows(dynamic) == [[0, "z", 1], [1, "n1", 1], [3, "new", 1], [4, "n4", 1]]


def test_positioned_changes_and_concurrency(server):
    """sp_cursor update (33) and delete (34) of fetch-buffer rows, insert (4)
    with named column values, refresh (40); an update of a row changed by
    someone else since the fetch fails the optimistic check (16934, status
    1); a static cursor is read-only (16929)."""
    db, prep = table_of(4)
    got = run(server, prep + [
        open_("SELECT id, name FROM t ORDER BY id", *KEYSET[:2]),
        fetch(H0, 0x10, 1, 3),
        cursor_op(H0, 33, 2, name="upd"),
        cursor_op(H0, 34, 3),
        cursor_op(H0, 4, 0, id=9, name="ins"),
        cursor_op(H0, 40, 2),
        "UPDATE t SET name = 'other' WHERE id = 1",
        cursor_op(H0, 33, 1, name="lost"),
        open_("SELECT id, name FROM t", *STATIC[:2]),
        fetch(H0 + 1, 0x1, 0, 1),
        cursor_op(H0 + 1, 33, 1, name="ro"),
        "SELECT id, name FROM t ORDER BY id"])
    upd, dele, ins, refresh, _other, lost = got[len(prep) + 2:len(prep) + 8]
    assert [status(b) for b in (upd, dele, ins, refresh)] == [0, 0, 0, 0]
    assert rows(refresh) == [[2, "upd", 1]]
    assert status(lost) == 1 and lost.error.number == 16934
    ro = got[-2]
    assert status(ro) == 1 and ro.error.number == 16929
    assert rows(got[-1]) == [[1, "other"], [2, "upd"], [4, "n4"], [9, "ins"]]


def test_kind_conversion_and_options(server):
    """A keyset over a join becomes static (and read-only) when static is
    acceptable; with only keyset acceptable the open fails with 16955. sp_cursoroption names the cursor and
    reads back its scroll option and row count."""
    _db_name, prep = table_of(3)
    got = run(server, prep + [
        "CREATE TABLE u (id INT PRIMARY KEY, t_id INT)", "INSERT INTO u VALUES (1, 1), (2, 3)",
        open_("SELECT t.id, u.id FROM t JOIN u ON u.t_id = t.id", 0x98001, 0x5C004),
        open_("SELECT t.id, u.id FROM t JOIN u ON u.t_id = t.id", 0x18001, 0x5C004),
        {"proc": "sp_cursoroption", "params": [P("cursor", "Int", H0), P("code", "Int", 2),
                                                P("value", "NVarChar", "c1")]},
        {"proc": "sp_cursoroption", "params": [P("cursor", "Int", H0), P("code", "Int", 4),
                                                P("value", "Int", 0, True)]},
        {"proc": "sp_cursoroption", "params": [P("cursor", "Int", H0), P("code", "Int", 6),
                                                P("value", "Int", 0, True)]},
        fetch(H0, 0x2, 0, 5)])[len(prep) + 2:]
    conv, refused, named, scroll, count, f = got
    assert {k: outputs(conv)[k] for k in ("scrollopt", "ccopt", "rowcount")} == \
        {"scrollopt": 0x8, "ccopt": 0x1, "rowcount": 2}
    assert status(refused) == 1 and refused.error.number == 16955
    assert status(named) == 0
    assert outputs(scroll) == {"value": 0x8} and outputs(count) == {"value": 2}
    assert rows(f) == [[1, 1, 1], [3, 2, 1]]


@pytest.mark.parametrize("flags", [0x4, 0x4004])
def test_forward_only_and_auto_close(server, flags):
    """Forward-only: NEXT only (PREV is error 16911); with AUTO_CLOSE the
    fetch past the end returns status 16 and the cursor is gone."""
    _db_name, prep = table_of(2)
    got = run(server, prep + [open_("SELECT id FROM t ORDER BY id", flags, 0x1), fetch(H0, 0x2, 0, 5),
                              fetch(H0, 0x4, 0, 1), fetch(H0, 0x2, 0, 5), close(H0)])[len(prep):]
    _o, first, back, end, c = got
    assert rows(first) == [[1, 1], [2, 1]]
    assert status(back) == 1 and back.error.number == 16911
    assert rows(end) == []
    assert (status(end), status(c)) == ((16, 1) if flags & 0x4000 else (0, 0))


# ------------------------------------------------------------ by ProcID, on the wire

def _walk(body):
    """(rows, return statuses, RETURNVALUE ints, error numbers) of a reply whose columns are all INT."""
    import struct
    rows, statuses, outs, errors = [], [], [], []
    p, types = 0, []
    while p < len(body):
        t = body[p]
        p += 1
        if t == 0x81:
            ncols = struct.unpack_from("<H", body, p)[0]
            p += 2
            types = []
            for _ in range(ncols):
                p += 6
                types.append(body[p])
                p += 2 if body[p] == 0x26 else 1
                p += 1 + 2 * body[p]
        elif t == 0xD1:
            row = []
            for ty in types:
                n = body[p] if ty == 0x26 else 4      # INTN has a length byte, INT4 has not
                p += 1 if ty == 0x26 else 0
                row.append(int.from_bytes(body[p:p + n], "little", signed=True) if n else None)
                p += n
            rows.append(row)
        elif t in (0xFD, 0xFE, 0xFF):
            p += 12
        elif t == 0x79:
            statuses.append(struct.unpack_from("<i", body, p)[0])
            p += 4
        elif t == 0xAC:
            p += 2
            p += 1 + 2 * body[p]
            p += 1 + 4 + 2 + 2                  # status, user type, flags, INTN 4
            n = body[p]
            outs.append(int.from_bytes(body[p + 1:p + 1 + n], "little", signed=True) if n else None)
            p += 1 + n
        elif t in (0xAA, 0xAB, 0xE3):
            ln = struct.unpack_from("<H", body, p)[0]
            if t == 0xAA:
                errors.append(struct.unpack_from("<i", body, p + 2)[0])
            p += 2 + ln
        else:
            raise AssertionError("token 0x%02X" % t)
    return rows, statuses, outs, errors


def test_cursor_procedures_by_proc_id(tmp_path):
    """sp_cursoropen (2), sp_cursorfetch (7), sp_cursoroption (8) and
    sp_cursorclose (9) called by ProcID with positional parameters, as
    ODBC and OLE DB drivers send them."""
    import struct
    from test_server_core import Server, all_headers, batch, connect, recv_message, send
    srv = Server(tmp_path)
    try:
        s, _login = connect(srv.port)
        batch(s, "CREATE TABLE n (v INT NOT NULL); INSERT INTO n VALUES (1), (2), (3)")
        int4 = lambda v, out=False: b"\x00" + bytes([1 if out else 0]) + b"\x26\x04" + (
            b"\x00" if v is None else b"\x04" + struct.pack("<i", v))
        text = "SELECT v FROM n ORDER BY v".encode("utf-16-le")
        nvar = b"\x00\x00\xe7" + struct.pack("<H", len(text)) + b"\x09\x04\xd0\x00\x34" + \
            struct.pack("<H", len(text)) + text

        def rpc(pid, *params):
            send(s, 0x03, all_headers() + b"\xff\xff" + struct.pack("<HH", pid, 0) + b"".join(params))
            return _walk(recv_message(s)[1])

        _r, st, outs, _e = rpc(2, int4(None, True), nvar, int4(0x88008, True), int4(0x18001, True),
                               int4(None, True))
        handle = outs[0]
        assert (st, outs) == ([0], [handle, 0x8, 0x1, 3])
        rows, st, _o, _e = rpc(7, int4(handle), int4(0x2), int4(0), int4(2))
        assert (rows, st) == ([[1, 1], [2, 1]], [0])
        _r, st, outs, _e = rpc(8, int4(handle), int4(6), int4(0, True))
        assert (st, outs) == ([0], [3])
        assert rpc(9, int4(handle))[1] == [0]
        _r, st, _o, errors = rpc(7, int4(handle), int4(0x2), int4(0), int4(1))
        assert (st, errors) == ([1], [16945])
        s.close()
    finally:
        assert srv.stop() == 0
