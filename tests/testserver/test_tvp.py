"""Table-valued parameters: tedious (TYPES.TVP) and pytds (TableValuedParam)
send rows of a registered table type (CREATE TYPE ... AS TABLE) to a
procedure that selects them and to sp_executesql; the rows come back equal,
DECIMAL and DATE columns included. sp_table_type_columns_100 describes the
type by name. The wire forms no peer sends (optional metadata tokens,
fDefault columns, a NULL table, TDS below 7.3) are checked on the decoder."""

import datetime
import decimal
import json
import os
import struct
import subprocess

import pytest

from peers import NODE_MODULES, PASSWORD

HERE = os.path.dirname(os.path.abspath(__file__))
D = decimal.Decimal

HOOK = 'register("dbo.tvp_rows", [("@rows", "dbo.Lines READONLY")], ' \
       'sql="SELECT id, amount, day, note FROM @rows ORDER BY id")\n'
CREATE = "CREATE TYPE dbo.Lines AS TABLE (id INT NOT NULL, amount DECIMAL(12,3), day DATE, note NVARCHAR(20))"
ROWS = [(1, D("12.345"), datetime.date(2024, 2, 29), "x"), (2, D("-0.5"), datetime.date(1999, 12, 31), None),
        (3, D("123456789.001"), datetime.date(1, 1, 1), "Ωmega")]


@pytest.fixture
def srv(start_server, tmp_path, monkeypatch):
    hook = tmp_path / "procs.py"
    hook.write_text(HOOK)
    monkeypatch.setenv("TESTSERVER_PROCEDURES", str(hook))
    return start_server()


def tedious(port, batches):
    job = {"port": port, "user": "sa", "password": PASSWORD, "batches": batches}
    p = subprocess.run(["node", os.path.join(HERE, "tedious_tvp.js")], input=json.dumps(job).encode(),
                       capture_output=True, timeout=60, env=dict(os.environ, NODE_PATH=NODE_MODULES))
    res = json.loads(p.stdout.decode().strip().splitlines()[-1])
    assert "fatal" not in res, res
    assert res["login"]["ok"], res
    return res["batches"]


def _tedious_rows(result):
    out = []
    for r in result["rows"]:
        day = datetime.date.fromisoformat(r[2]["$date"][:10]) if r[2] else None
        out.append((r[0], D(str(r[1])), day, r[3]))
    return out


def test_tedious_tvp_to_procedure_and_statement(srv):
    tvp = {"name": "Lines", "schema": "dbo",
           "columns": [{"name": "id", "type": "Int"}, {"name": "amount", "type": "Decimal", "precision": 12,
                                                          "scale": 3},
                       {"name": "day", "type": "Date"}, {"name": "note", "type": "NVarChar", "length": 20}],
           "rows": [[i, float(a), {"$date": d.isoformat() + "T00:00:00Z"}, n] for i, a, d, n in ROWS]}
    got = tedious(srv.port, [
        CREATE,
        {"proc": "dbo.tvp_rows", "params": [{"name": "rows", "tvp": tvp}]},
        {"sql": "SELECT id, amount, day, note FROM @t WHERE id > 1 ORDER BY id DESC",
         "params": [{"name": "t", "tvp": tvp}]},
        {"proc": "dbo.tvp_rows", "params": [{"name": "rows", "tvp": dict(tvp, name="Nope")}]},
        {"proc": "[master].[sys].sp_table_type_columns_100",
         "params": [{"name": "table_name", "type": "NVarChar", "value": "Lines"},
                    {"name": "table_owner", "type": "NVarChar", "value": "dbo"}]}])
    for b in got[:3]:
        assert b["error"] is None, b
    assert _tedious_rows(got[1]["results"][0]) == ROWS
    assert _tedious_rows(got[2]["results"][0]) == ROWS[:0:-1]
    assert got[3]["messages"][0]["number"] == 2715
    cols = got[4]["results"][0]
    rows = [dict(zip(cols["columns"], r)) for r in cols["rows"]]
    pick = ["ORDINAL_POSITION", "COLUMN_NAME", "DATA_TYPE", "CHAR_OCTET_LENGTH", "LENGTH", "PRECISION", "SCALE",
            "TABLE_NAME", "NULLABLE", "SS_DATA_TYPE"]
    assert [[r[k] for k in pick] for r in rows] == [
        [1, "id", 4, None, 4, 10, 0, "Lines", 0, 0x26],
        [2, "amount", 3, None, 14, 12, 3, "Lines", 1, 0x6A],
        [3, "day", 9, None, 6, 10, 0, "Lines", 1, 0x28],
        [4, "note", -9, 40, 40, 20, None, "Lines", 1, 0x27]]


def test_pytds_table_valued_param(srv):
    import pytds
    from pytds import tds_types as tt
    from pytds.tds_base import Column
    # Explicit columns: pytds would otherwise size DECIMAL after the first row.
    cols = [Column(type=tt.IntType()), Column(type=tt.DecimalType(12, 3)), Column(type=tt.DateType()),
            Column(type=tt.NVarCharType(20))]
    with pytds.connect("127.0.0.1", port=srv.port, user="sa", password=PASSWORD, autocommit=True,
                       login_timeout=10) as conn:
        cur = conn.cursor()
        cur.execute(CREATE)
        cur.callproc("dbo.tvp_rows", (pytds.TableValuedParam(type_name="dbo.Lines", columns=cols, rows=list(ROWS)),))
        assert [tuple(r) for r in cur.fetchall()] == ROWS
        cur.execute("SELECT COUNT(*), SUM(id) FROM %s",
                    (pytds.TableValuedParam(type_name="dbo.Lines", columns=cols, rows=list(ROWS)),))
        assert tuple(cur.fetchone()) == (3, 6)
        # The temporary table of a parameter does not outlive its statement.
        cur.execute("SELECT COUNT(*) FROM sqlite_temp_master WHERE name LIKE '_ts_tvp_%'")
        assert cur.fetchone()[0] == 0


def _tvp_param(columns, rows, opt=b"", null=False):
    """A TVP parameter of one RPC call: TYPE_INFO, column metadata, optional tokens, rows."""
    name = lambda s: bytes([len(s)]) + s.encode("utf-16-le")
    out = b"\x02" + "@t".encode("utf-16-le") + b"\x00" + b"\xf3" + name("") + name("dbo") + name("Lines")
    if null:
        return out + b"\xff\xff" + b"\x00\x00"
    out += struct.pack("<H", len(columns))
    for flags, ti in columns:
        out += struct.pack("<IH", 0, flags) + ti + b"\x00"
    out += opt + b"\x00"
    for r in rows:
        out += b"\x01" + b"".join(r)
    return out + b"\x00"


def test_tvp_wire_forms():
    from testserver.rpc import RpcError, TableValue, parse_rpc_batch
    int4 = b"\x26\x04"
    body = lambda p: b"\xff\xff" + struct.pack("<HH", 10, 0) + p
    cols = [(0, int4), (0x200, int4)]                     # the second column is fDefault: no data sent
    order = b"\x10\x01\x00\x01\x00\x01" + b"\x11\x01\x00\x01\x00"
    c, = parse_rpc_batch(body(_tvp_param(cols, [[b"\x04" + struct.pack("<i", 7)], [b"\x00"]], order)))
    v = c.params[0].value
    assert isinstance(v, TableValue) and (v.schema, v.name) == ("dbo", "Lines")
    assert v.rows == [[7, None], [None, None]]
    c, = parse_rpc_batch(body(_tvp_param(cols, [], null=True)))
    assert c.params[0].value is None
    with pytest.raises(RpcError):
        parse_rpc_batch(body(_tvp_param(cols, [])), tvp=False)
    with pytest.raises(RpcError):
        parse_rpc_batch(body(_tvp_param(cols, [], b"\x12")))
