"""RPC calls against the test server through the independent peers: stored
procedures of the registry (callproc / callProcedure with outputs and the
return status), sp_executesql with output parameters, prepared statements
(sp_prepare / sp_execute / sp_unprepare, sp_prepexec), the describe
procedures and the procedure-parameter rowsets, at TDS 7.1 to 7.4."""

import datetime
import decimal
import struct
import uuid

import pytest

import values
from peers import run_peer

D = decimal.Decimal
TEDIOUS_MODES = ["7.4", "7.3A", "7.2", "7.1"]


def _ok(run):
    run.check_login()
    for b in run.batches:
        assert b.error is None, "%s: %r" % (b.sql, b.error)
    return run.batches


def _tedious_calls():
    """One tedious job: every call form, with what each must give back."""
    return [
        {"sql": "SET @o = @i * 2", "params": [{"name": "i", "type": "Int", "value": 5},
                                               {"name": "o", "type": "Int", "output": True}]},
        {"sql": "SELECT @o = n FROM tavrin_numbers WHERE n = @i",
         "params": [{"name": "i", "type": "Int", "value": 7},
                    {"name": "s", "type": "NVarChar", "value": "unused", "options": {"length": 10}},
                    {"name": "o", "type": "Int", "output": True}]},
        {"proc": "dbo.inout", "params": [{"name": "in", "type": "Int", "value": 5},
                                         {"name": "out", "type": "Int", "value": 3, "output": True}]},
        {"proc": "dbo.result_then_out",
         "params": [{"name": "n", "type": "Int", "value": 3},
                    {"name": "total", "type": "BigInt", "output": True},
                    {"name": "label", "type": "NVarChar", "output": True, "options": {"length": 50}}]},
        {"proc": "dbo.numbered;2", "params": [{"name": "x", "type": "Int", "value": 5}]},
        {"proc": "dbo.with_default", "params": [{"name": "a", "type": "Int", "value": 1}]},
        {"prepare": "SELECT @a + 1 AS x", "params": [{"name": "a", "type": "Int"}],
         "executions": [{"a": 41}, {"a": 1}]},
        {"proc": "dbo.nope", "params": []},
    ]


def _check_tedious_calls(batches):
    setout, selout, inout, rto, numbered, dflt, prep, nope = batches
    assert setout.raw["returnValues"] == [{"name": "o", "value": 10}]
    assert selout.raw["returnValues"] == [{"name": "o", "value": 7}]
    assert inout.raw["returnValues"] == [{"name": "out", "value": 13}]
    assert inout.raw["returnStatus"] == [6]
    assert rto.results == [(["n"], [[1], [2], [3]])]
    assert rto.raw["returnValues"] == [{"name": "total", "value": "6"}, {"name": "label", "value": "rows: 3"}]
    assert rto.raw["returnStatus"] == [3]
    assert numbered.rows == [["two", 7]] and numbered.raw["returnStatus"] == [2]
    assert dflt.rows == [[1, "default b", 42]]
    assert [s["kind"] for s in prep.raw["steps"]] == ["prepare", "execute", "execute", "unprepare"]
    assert all(s["error"] is None for s in prep.raw["steps"]), prep.raw["steps"]
    assert [r[1] for r in prep.results] == [[[42]], [[2]]]
    assert nope.error is not None and nope.error.number == 2812


def _prepared_events(server):
    return [(r["action"], r["handle"], r["open"]) for r in server.log() if r["event"] == "prepared"]


@pytest.mark.parametrize("mode", TEDIOUS_MODES)
def test_tedious_calls_at_each_version(start_server, mode):
    srv = start_server()
    run = run_peer("tedious", srv.port, _tedious_calls(), tds_version=mode)
    run.check_login()
    _check_tedious_calls(run.batches)
    # prepare, execute twice, unprepare: the handle table is empty afterwards
    assert _prepared_events(srv) == [("prepare", 1, [1]), ("unprepare", 1, [])]
    rpcs = [r for r in srv.log() if r["event"] == "request" and r["type"] == 3]
    assert [r["rpc"] for r in rpcs[-5:-1]] == ["sp_prepare", "sp_execute", "sp_execute", "sp_unprepare"]
    want = {"7.4": "0x74000004", "7.3A": "0x730A0003", "7.2": "0x72090002", "7.1": "0x71000001"}[mode]
    assert [r["tds_version"] for r in srv.log() if r["event"] == "login"] == [want]


ECHO_TEDIOUS = [
    # (name, tedious type, options, value sent, value expected back)
    ("dec_hi", "Decimal", {"precision": 38, "scale": 10}, 99999.9999999999, 99999.9999999999),
    ("dec_lo", "Decimal", {"precision": 38, "scale": 10}, -0.0000000001, -0.0000000001),
    ("dto", "DateTimeOffset", {"scale": 7}, {"$date": "2024-03-01T05:45:30.123Z"},
     {"$date": "2024-03-01T05:45:30.123Z", "ns": 0}),
    ("big", "NVarChar", {"length": "max"}, "ü€" * 51200, "ü€" * 51200),
    ("vb", "VarBinary", {"length": "max"}, {"$bin": (bytes(range(256)) * 300).hex()},
     {"$bin": (bytes(range(256)) * 300).hex()}),
    ("g", "UniqueIdentifier", {}, "6F9619FF-8B86-D011-B42D-00C04FC964FF", "6F9619FF-8B86-D011-B42D-00C04FC964FF"),
]


# Below TDS 7.3 the echoed DATETIMEOFFSET goes back as text, as SQL Server
# sends the date/time types of 7.3 to older clients.
DTO_TEXT_TEDIOUS = "2024-03-01 05:45:30.1230000 +00:00"


@pytest.mark.parametrize("mode", ["7.4", "7.2", "7.1"])
def test_tedious_echo_types_and_nulls(server, mode):
    params = [{"name": n, "type": t, "options": o, "value": v} for n, t, o, v, _ in ECHO_TEDIOUS]
    nulls = [{"name": n + "_null", "type": t, "options": o, "value": None} for n, t, o, _, _ in ECHO_TEDIOUS]
    outs = [{"name": n + "_out", "type": t, "options": o, "value": v, "output": True}
            for n, t, o, v, _ in ECHO_TEDIOUS if t != "DateTimeOffset"]
    run = run_peer("tedious", server.port, [{"proc": "dbo.echo", "params": params + nulls + outs}],
                   tds_version=mode)
    b, = _ok(run)
    names, rows = b.results[0]
    assert names == [p["name"] for p in params + nulls + outs]
    got = dict(zip(names, rows[0]))
    for n, _t, _o, _v, want in ECHO_TEDIOUS:
        if n == "dto" and mode < "7.3":
            want = DTO_TEXT_TEDIOUS
        assert got[n] == want, n
        assert got[n + "_null"] is None, n
    types = [c["type"] for c in b.raw["results"][0]["columns"]]
    if mode == "7.4":
        assert types[:len(ECHO_TEDIOUS)] == ["DecimalN", "DecimalN", "DateTimeOffset", "NVarChar", "VarBinary",
                                             "UniqueIdentifier"]
    # arguments passed by reference come back as output values, unchanged
    rv = {r["name"]: r["value"] for r in b.raw["returnValues"]}
    for n, t, _o, _v, want in ECHO_TEDIOUS:
        if mode < "7.2" and n == "big":
            want = want[:4000]          # no MAX types before 7.2: the 2-byte form's limit
        if mode < "7.2" and n == "vb":
            want = {"$bin": want["$bin"][:16000]}
        if t != "DateTimeOffset":
            assert rv[n + "_out"] == want, n


ECHO_PY = [
    D("9999999999999999999999999999.9999999999"), D("-9999999999999999999999999999.9999999999"),
    D("0.0000000001"), datetime.datetime(2024, 2, 29, 13, 45, 30, 123456,
                                          tzinfo=datetime.timezone(datetime.timedelta(hours=-8))),
    "Ω" * 102400, bytes(range(256)) * 400, uuid.UUID("6F9619FF-8B86-D011-B42D-00C04FC964FF"), None,
]


@pytest.mark.parametrize("mode", ["7.4", "7.2"])
def test_pytds_echo_types_and_parameterised_queries(server, mode):
    run = run_peer("pytds", server.port, [
        {"callproc": "dbo.echo", "params": [values.tag(v) for v in ECHO_PY]},
        {"sql": "SELECT %s AS a, %s AS b", "params": [values.tag(D("-12.5")), "x"]},
        {"callproc": "dbo.inout", "params": [5, 3]},
        {"callproc": "dbo.inout", "params": {"@in": 2, "@out": None}},
        {"callproc": "dbo.result_then_out", "params": [4, None, None]},
        {"callproc": "dbo.with_default", "params": {"@a": 9, "@c": 1}},
        {"callproc": "dbo.inout", "params": []},
    ], tds_version=mode)
    run.check_login()
    echo, query, inout, named, rto, dflt, missing = run.batches
    assert echo.error is None, echo.error
    want = list(ECHO_PY)
    if mode < "7.3":
        want[3] = "2024-02-29 13:45:30.123456 -08:00"     # pytds sends it as text before 7.3
    assert echo.rows == [want]
    assert query.error is None and query.rows == [[D("-12.5"), "x"]]
    # (pytds files an output value by its ordinal among the output arguments,
    # FreeTDS and MS-TDS by its position in the call: outputs are checked
    # with pymssql and tedious; here the return status and results)
    assert inout.raw["return_status"] == 6
    assert named.raw["return_status"] == 3
    assert rto.rows == [[1], [2], [3], [4]] and rto.raw["return_status"] == 4
    assert dflt.rows == [[9, "default b", 1]]
    assert missing.error.number == 201 and "expects parameter '@in'" in missing.error.message


@pytest.mark.parametrize("tdsver", ["7.4", "7.3", "7.2", "7.1"])
def test_pymssql_callproc(server, tdsver):
    run = run_peer("pymssql", server.port, [
        {"callproc": "dbo.inout", "params": [5, {"$out": "int", "value": 3}]},
        {"callproc": "dbo.result_then_out", "params": [2, {"$out": "int", "value": 0},
                                                       {"$out": "str", "value": ""}]},
        {"callproc": "dbo.echo", "params": [12, 1.5, 123456789012]},
        {"callproc": "dbo.numbered;2", "params": [40]},
    ], tds_version=tdsver)
    inout, rto, echo, numbered = _ok(run)
    # pymssql sends an output argument's value as NULL: @out starts NULL
    assert inout.raw["outputs"][:2] == [5, 10]
    assert rto.rows == [[1], [2]]   # (pymssql returns the arguments before reading the outputs)
    assert echo.rows == [[12, 1.5, 123456789012]]
    assert numbered.rows == [["two", 42]]


@pytest.mark.parametrize("tdsver", ["7.4", "7.2", "7.1"])
def test_pyodbc_call_syntax_and_prepared_statements(server, tdsver):
    run = run_peer("pyodbc", server.port, [
        {"sql": "{call dbo.echo(?, ?)}", "params": [7, "seven"]},
        {"sql": "SELECT ? * 2 AS d", "executions": [[21], [5], [-1]]},
    ], tds_version=tdsver)
    echo, prep = _ok(run)
    assert echo.rows == [[7, "seven"]]
    assert [r[1] for r in prep.results] == [[[42]], [[10]], [[-2]]]
    names = [r.get("rpc") for r in server.log() if r["event"] == "request" and r["type"] == 3
             and "? * 2" not in str(r.get("text"))]
    assert "dbo.echo" in names


def test_describe_procedures_by_name(server):
    q = "SELECT a FROM t WHERE b = @b AND c = @c"
    run = run_peer("tedious", server.port, [
        "CREATE TABLE t (a NVARCHAR(20) NOT NULL, b INT, c DECIMAL(10,2))",
        {"proc": "sys.sp_describe_undeclared_parameters",
         "params": [{"name": "tsql", "type": "NVarChar", "value": q}]},
        {"proc": "sys.sp_describe_first_result_set",
         "params": [{"name": "tsql", "type": "NVarChar", "value": q},
                    {"name": "params", "type": "NVarChar", "value": None},
                    {"name": "browse_information_mode", "type": "TinyInt", "value": 1}]},
        {"proc": "sys.sp_describe_undeclared_parameters",
         "params": [{"name": "tsql", "type": "NVarChar", "value": "SELECT @x + 1, @y, @x"}]},
    ])
    _create, undecl, first, unknown = _ok(run)
    names, rows = undecl.results[0]
    got = [dict(zip(names, r)) for r in rows]
    for col in ("suggested_system_type_name", "suggested_tds_type_id", "suggested_tds_length", "suggested_scale",
                "suggested_is_input", "suggested_is_output", "suggested_max_length", "suggested_precision"):
        assert col in names
    assert [(g["parameter_ordinal"], g["name"], g["suggested_system_type_name"], g["suggested_tds_type_id"],
             g["suggested_tds_length"], g["suggested_precision"], g["suggested_scale"], g["suggested_is_input"],
             g["suggested_is_output"]) for g in got] == [
        (1, "@b", "int", 38, 4, 10, 0, True, False),
        (2, "@c", "decimal(10,2)", 106, 9, 10, 2, True, False)]
    names, rows = first.results[0]
    row, = [dict(zip(names, r)) for r in rows]
    assert {k: row[k] for k in ("column_ordinal", "name", "is_nullable", "system_type_name", "tds_type_id",
                                "tds_length", "source_table", "source_column", "is_hidden",
                                "is_identity_column", "is_computed_column", "tds_collation_id",
                                "collation_name")} == {
        "column_ordinal": 1, "name": "a", "is_nullable": False, "system_type_name": "nvarchar(20)",
        "tds_type_id": 231, "tds_length": 40, "source_table": "t", "source_column": "a", "is_hidden": False,
        "is_identity_column": False, "is_computed_column": False, "tds_collation_id": 0xD00409,
        "collation_name": "SQL_Latin1_General_CP1_CI_AS"}
    for col in ("user_type_id", "is_updateable", "user_type_database", "user_type_schema", "user_type_name",
                "assembly_qualified_type_name", "xml_collection_database", "xml_collection_schema",
                "xml_collection_name", "precision", "scale"):
        assert col in names
    names, rows = unknown.results[0]
    assert [(r[1], r[3]) for r in rows] == [("@x", "nvarchar(4000)"), ("@y", "nvarchar(4000)")]


@pytest.mark.parametrize("proc", ["[master].[sys].[sp_procedure_params_100_rowset]",
                                  "[master].[sys].[sp_procedure_params_rowset]",
                                  "[master]..sp_procedure_params_rowset", "sys.sp_procedure_params_managed"])
def test_procedure_parameter_rowsets(server, proc):
    run = run_peer("pytds", server.port, [
        {"callproc": proc, "params": ["inout", 1, None, None]},
        {"callproc": proc, "params": ["with_default", None, "dbo", "@b"]},
        {"callproc": proc, "params": ["no_such_proc", 1, None, None]},
    ])
    inout, dflt, none = _ok(run)
    names, rows = inout.results[0]
    got = [dict(zip(names, r)) for r in rows]
    assert [(g["PARAMETER_NAME"], g["ORDINAL_POSITION"], g["PARAMETER_TYPE"], g["DATA_TYPE"], g["TYPE_NAME"])
            for g in got] == [("@RETURN_VALUE", 0, 4, 3, "int"), ("@in", 1, 1, 3, "int"), ("@out", 2, 2, 3, "int")]
    assert {g["PROCEDURE_CATALOG"] for g in got} == {"master"}
    assert {g["PROCEDURE_NAME"] for g in got} == {"inout;1"}
    for col in ("PARAMETER_HASDEFAULT", "CHARACTER_OCTET_LENGTH", "CHARACTER_MAXIMUM_LENGTH"):
        assert col in names
    names, rows = dflt.results[0]
    g, = [dict(zip(names, r)) for r in rows]
    assert (g["PARAMETER_NAME"], g["DATA_TYPE"], g["PARAMETER_HASDEFAULT"], g["CHARACTER_MAXIMUM_LENGTH"],
            g["CHARACTER_OCTET_LENGTH"]) == ("@b", 130, True, 20, 40)
    assert none.results == [] or none.results[0][1] == []


def test_errors_and_batch_exec(server):
    run = run_peer("pytds", server.port, [
        {"callproc": "dbo.inout", "params": [1, 2, 3]},
        {"callproc": "dbo.inout", "params": {"@nope": 1}},
        {"callproc": "dbo.inout", "params": [{"$out": "int", "value": 1}, {"$out": "int", "value": 1}]},
        {"callproc": "sp_execute", "params": [999]},
        {"callproc": "sp_unprepare", "params": [999]},
        "EXEC dbo.numbered;2 @x = 8",
        "EXEC dbo.with_default 5, DEFAULT, 7",
        "EXEC [dbo].[numbered]",
        "EXEC sp_executesql N'SELECT @a * 3 AS v', N'@a int', @a = 14",
    ])
    run.check_login()
    too_many, unknown, byref, execute, unprep, numbered, dflt, group1, esql = run.batches
    assert too_many.error.number == 8144
    assert unknown.error.number == 8145
    assert byref.error.number == 8162
    assert execute.error.number == 8179 and unprep.error.number == 8179
    assert numbered.rows == [["two", 10]]
    assert dflt.rows == [[5, "default b", 7]]
    assert group1.rows == [["one"]]
    assert esql.rows == [[42]]


def test_fmtonly_sp_execute_below_7_4(server):
    """The describe form of old servers: a prepared statement's metadata
    through "set fmtonly on exec sp_execute h, ... set fmtonly off"."""
    run = run_peer("tedious", server.port, [
        {"prepare": "SELECT @a + 1 AS x, N'y' AS y", "params": [{"name": "a", "type": "Int"}],
         "executions": [], "unprepare": False},
        "set fmtonly on exec sp_execute 1, 1 set fmtonly off",
        "SELECT 5 AS after",
    ], tds_version="7.2")
    _prep, fmt, after = _ok(run)
    assert fmt.results == [(["x", "y"], [])]
    assert after.rows == [[5]]


def _rpc_body(*calls, sep=b"\xff"):
    """An RPC request body (no ALL_HEADERS) of calls [(proc id, [(name, status, type info + value)])]."""
    out = bytearray()
    for i, (pid, params) in enumerate(calls):
        if i:
            out += sep
        out += b"\xff\xff" + struct.pack("<HH", pid, 0)
        for name, status, data in params:
            n = name.encode("utf-16-le")
            out += bytes([len(n) // 2]) + n + bytes([status]) + data
    return bytes(out)


def test_rpc_batches_and_returnvalue_layout():
    """Wire forms no peer sends: several calls in one request (0x80 before
    TDS 7.2, 0xFF from 7.2, 0xFE = do not run the call before), positional
    and default arguments, and the RETURNVALUE layout by version."""
    from testserver.rpc import parse_rpc_batch, returnvalue
    from testserver.tdstypes import V71, V72, SqlType
    int4 = lambda v: b"\x26\x04\x04" + struct.pack("<i", v)
    dec = b"\x6a\x11\x26\x0a\x11\x00" + (10 ** 38 - 1).to_bytes(16, "little")
    for sep, noexec in ((b"\x80", False), (b"\xff", False), (b"\xfe", True)):
        body = _rpc_body((11, [("", 1, b"\x26\x04\x00")]), (15, [("@handle", 0, int4(7)), ("@x", 2, b"\x1f")]),
                         sep=sep) + b"\xff"
        first, second = parse_rpc_batch(body)
        assert (first.name, first.noexec, second.name) == ("sp_prepare", noexec, "sp_unprepare")
        assert [(p.name, p.status, p.value) for p in second.params] == [("@handle", 0, 7), ("@x", 2, None)]
    c, = parse_rpc_batch(_rpc_body((10, [("", 0, dec)])))
    assert c.params[0].value == D("-9999999999999999999999999999.9999999999")
    assert c.params[0].sqltype.declaration() == "DECIMAL(38,10)"
    # token, ordinal, name, status 0x01, user type (4 bytes from 7.2, 2 before), flags, TYPE_INFO, value
    assert returnvalue(0, "", SqlType("INT"), 5, V72) == bytes.fromhex("ac0000" "00" "01" "00000000" "0000" "260404") + \
        struct.pack("<i", 5)
    assert returnvalue(3, "@o", SqlType("INT"), None, V71) == bytes.fromhex("ac030002" "40006f00" "01" "0000" "0000"
                                                                         "2604" "00")


HOOK = '''
register("dbo.twice", [("@x", "INT"), ("@y", "INT", "OUTPUT")], sql="SET @y = @x * 2")
def body(call):
    call.result([("v", "NVARCHAR(10)")], [[str(call.values["x"])]])
    return 7
register("dbo.show", [("@x", "INT")], body)
'''


def test_procedure_hook_file(start_server, tmp_path, monkeypatch):
    path = tmp_path / "procs.py"
    path.write_text(HOOK)
    monkeypatch.setenv("TESTSERVER_PROCEDURES", str(path))
    srv = start_server()
    run = run_peer("tedious", srv.port, [
        {"proc": "dbo.twice", "params": [{"name": "x", "type": "Int", "value": 21},
                                         {"name": "y", "type": "Int", "output": True}]},
        {"proc": "dbo.show", "params": [{"name": "x", "type": "Int", "value": 3}]},
        "EXEC dbo.show 4",
    ])
    twice, show, batch = _ok(run)
    assert twice.raw["returnValues"] == [{"name": "y", "value": 42}]
    assert show.rows == [["3"]] and show.raw["returnStatus"] == [7]
    assert batch.rows == [["4"]]


@pytest.mark.parametrize("tdsver", ["7.4", "7.1"])
def test_tsql_exec_in_batches(server, tdsver):
    run = run_peer("tsql", server.port, ["EXEC dbo.with_default 1, N'x'", "EXEC dbo.numbered;2 3",
                                          "EXEC dbo.nope"], tds_version=tdsver)
    run.check_login()
    dflt, numbered, nope = run.batches
    assert dflt.error is None and dflt.results[0] == (["a", "b", "c"], [["1", "x", "42"]])
    assert numbered.error is None and numbered.results[0] == (["which", "x_plus_two"], [["two", "5"]])
    assert nope.error.number == 2812
