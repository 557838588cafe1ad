"""sql_variant table columns keep each value's base type and value: what is
stored by a literal, a CAST or a typed parameter (INSERT and UPDATE) reads
back, by pytds and by tedious, as the same value of the same type those
clients give for the result-set sql_variant of that value
(SELECT CAST(x AS sql_variant)). NULL stays NULL.
"""

import datetime
import decimal
import itertools
import uuid

import pytest

from peers import run_peer

DT = datetime.datetime
D = decimal.Decimal
UTC_PLUS_90 = datetime.timezone(datetime.timedelta(minutes=90))
UTC_MINUS_345 = datetime.timezone(-datetime.timedelta(minutes=345))

_tables = itertools.count()


def table():
    """A table name of its own for each test (the module shares one server)."""
    return "vcol%d" % next(_tables)


# (expression stored, the value pytds reads): the base types a sql_variant holds.
STORED = [
    ("CAST(42 AS int)", 42),
    ("CAST(7 AS tinyint)", 7),
    ("CAST(-7 AS smallint)", -7),
    ("CAST(-9000000000 AS bigint)", -9000000000),
    ("CAST(3.5 AS float)", 3.5),
    ("CAST(0.25 AS real)", 0.25),
    ("CAST(1234.567 AS decimal(10,3))", D("1234.567")),
    ("CAST(-99999 AS numeric(5,0))", D("-99999")),
    ("CAST(12.3456 AS money)", D("12.3456")),
    ("CAST(-1.5 AS smallmoney)", D("-1.5000")),
    ("CAST(1 AS bit)", True),
    ("CAST('ab' AS char(4))", "ab  "),
    ("CAST('café' AS varchar(20))", "café"),
    ("CAST(N'xy' AS nchar(3))", "xy "),
    ("CAST(N'Ωmega' AS nvarchar(20))", "Ωmega"),
    ("CAST(0xABCD AS binary(2))", bytes.fromhex("abcd")),
    ("CAST(0x010203 AS varbinary(8))", bytes.fromhex("010203")),
    ("CAST('00112233-4455-6677-8899-AABBCCDDEEFF' AS uniqueidentifier)",
     uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")),
    ("CAST('2024-01-02' AS date)", datetime.date(2024, 1, 2)),
    ("CAST('03:04:05.1234567' AS time(7))", datetime.time(3, 4, 5, 123456)),
    ("CAST('2024-01-02 03:04:05.997' AS datetime)", DT(2024, 1, 2, 3, 4, 5, 997000)),
    ("CAST('2024-01-02 03:04:35' AS smalldatetime)", DT(2024, 1, 2, 3, 5)),
    ("CAST('2024-01-02 03:04:05.1234567' AS datetime2(7))", DT(2024, 1, 2, 3, 4, 5, 123456)),
    ("CAST('2024-01-02 03:04:05.1234567 +01:30' AS datetimeoffset(7))", DT(2024, 1, 2, 3, 4, 5, 123456, tzinfo=UTC_PLUS_90)),
    ("CONVERT(date, '1999-12-31')", datetime.date(1999, 12, 31)),
    ("CAST(CAST('2024-01-02' AS date) AS sql_variant)", datetime.date(2024, 1, 2)),
    # literals: the type the value gives, as for a result-set sql_variant
    ("42", 42),
    ("N'text'", "text"),
    ("0x0102", bytes.fromhex("0102")),
    ("NULL", None),
]


def stored_batches(name, exprs):
    """Create, store every expression (one multi-row INSERT), read the column
    back, then the result-set sql_variant of each expression."""
    rows = ", ".join("(%d, %s)" % (i, e) for i, e in enumerate(exprs))
    return ["CREATE TABLE %s (id int, v sql_variant)" % name,
            "INSERT INTO %s (id, v) VALUES %s" % (name, rows),
            "SELECT id, v FROM %s ORDER BY id" % name,
            "SELECT " + ", ".join("CAST(%s AS sql_variant) AS r%d" % (e, i) for i, e in enumerate(exprs))]


def check_batches(run):
    for b in run.batches:
        assert b.error is None, (b.sql, b.error)
    return [r[1] for r in run.batches[2].rows], run.batches[3].rows[0]


@pytest.mark.parametrize("tds_version", ["7.4", "7.2"])
def test_stored_values_read_by_pytds(server, tds_version):
    exprs = [e for e, _v in STORED]
    run = run_peer("pytds", server.port, stored_batches(table(), exprs), tds_version=tds_version).check_login()
    column, result = check_batches(run)
    assert [type(v) for v in column] == [type(v) for v in result]
    assert column == result
    if tds_version == "7.4":
        assert column == [v for _e, v in STORED]
        for got, (expr, want) in zip(column, STORED):
            if isinstance(want, (DT, datetime.time)):
                assert (got.microsecond, got.utcoffset()) == (want.microsecond, want.utcoffset()), expr
    else:
        # Below TDS 7.3 the date/time bases go out as their text, in the
        # column as in the result set.
        assert column[exprs.index("CAST('2024-01-02' AS date)")] == "2024-01-02"


def test_stored_values_read_by_tedious(server):
    exprs = [e for e, _v in STORED]
    run = run_peer("tedious", server.port, stored_batches(table(), exprs)).check_login()
    column, result = check_batches(run)
    assert column == result
    by_expr = dict(zip(exprs, column))
    assert by_expr["CAST('2024-01-02' AS date)"] == {"$date": "2024-01-02T00:00:00.000Z"}
    assert by_expr["CAST('03:04:05.1234567' AS time(7))"]["$date"] == "1970-01-01T03:04:05.123Z"
    assert by_expr["CAST('2024-01-02 03:04:05.1234567 +01:30' AS datetimeoffset(7))"]["$date"] == \
        "2024-01-02T01:34:05.123Z"
    assert by_expr["CAST(1234.567 AS decimal(10,3))"] == 1234.567
    assert by_expr["CAST(1 AS bit)"] is True
    assert by_expr["NULL"] is None


# (parameter as pytds binds it, the same value as a CAST): pytds declares
# DATE, TIME(6), DATETIME2(6), DATETIMEOFFSET(6), INT, BIGINT, FLOAT,
# DECIMAL, VARBINARY(8000), UNIQUEIDENTIFIER and BIT.
PYTDS_PARAMS = [
    ({"$dateonly": "2024-01-02"}, "CAST('2024-01-02' AS date)"),
    ({"$time": "03:04:05.123456"}, "CAST('03:04:05.123456' AS time(6))"),
    ({"$datetime": "2024-01-02T03:04:05.123456"}, "CAST('2024-01-02 03:04:05.123456' AS datetime2(6))"),
    ({"$datetime": "1999-12-31T23:59:59.999999-05:45"},
     "CAST('1999-12-31 23:59:59.999999 -05:45' AS datetimeoffset(6))"),
    (42, "CAST(42 AS int)"),
    (9000000000, "CAST(9000000000 AS bigint)"),
    (3.5, "CAST(3.5 AS float)"),
    ({"$dec": "1234.567"}, "CAST(1234.567 AS decimal(7,3))"),
    ({"$bytes": "0102"}, "CAST(0x0102 AS varbinary(8000))"),
    ({"$uuid": "00112233-4455-6677-8899-aabbccddeeff"},
     "CAST('00112233-4455-6677-8899-AABBCCDDEEFF' AS uniqueidentifier)"),
    (True, "CAST(1 AS bit)"),
    (None, "NULL"),
]


def test_parameters_stored_read_by_pytds(server):
    name = table()
    batches = ["CREATE TABLE %s (id int, v sql_variant)" % name]
    batches += [{"sql": "INSERT INTO %s VALUES (%d, %%s)" % (name, i), "params": [p]}
                for i, (p, _e) in enumerate(PYTDS_PARAMS)]
    batches.append("SELECT v FROM %s ORDER BY id" % name)
    batches.append("SELECT " + ", ".join("CAST(%s AS sql_variant)" % e for _p, e in PYTDS_PARAMS))
    # pytds sends text as NVARCHAR(MAX), which no sql_variant holds.
    batches.append({"sql": "INSERT INTO %s VALUES (99, %%s)" % name, "params": ["text"]})
    run = run_peer("pytds", server.port, batches).check_login()
    *stored, column, result, text = run.batches
    assert [b.error for b in stored] == [None] * len(stored)
    column = [r[0] for r in column.rows]
    (result,) = result.rows
    assert column == result
    assert [type(v) for v in column] == [type(v) for v in result]
    assert column[:4] == [datetime.date(2024, 1, 2), datetime.time(3, 4, 5, 123456),
                          DT(2024, 1, 2, 3, 4, 5, 123456), DT(1999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC_MINUS_345)]
    assert column[3].utcoffset() == UTC_MINUS_345.utcoffset(None)
    assert text.error.number == 206
    assert "Operand type clash: nvarchar(max) is incompatible with sql_variant" in text.error.message


# (tedious type, value, options, the same value as a CAST)
TEDIOUS_PARAMS = [
    ("Date", {"$date": "2024-01-02T00:00:00Z"}, None, "CAST('2024-01-02' AS date)"),
    ("Time", {"$date": "1970-01-01T03:04:05.123Z"}, {"scale": 7}, "CAST('03:04:05.123' AS time(7))"),
    ("DateTime2", {"$date": "2024-01-02T03:04:05.123Z"}, {"scale": 7},
     "CAST('2024-01-02 03:04:05.123' AS datetime2(7))"),
    ("DateTimeOffset", {"$date": "2024-01-02T03:04:05.123Z"}, {"scale": 7},
     "CAST('2024-01-02 03:04:05.123 +00:00' AS datetimeoffset(7))"),
    ("DateTime", {"$date": "2024-01-02T03:04:05.123Z"}, None, "CAST('2024-01-02 03:04:05.123' AS datetime)"),
    ("SmallDateTime", {"$date": "2024-01-02T03:04:00Z"}, None, "CAST('2024-01-02 03:04' AS smalldatetime)"),
    ("TinyInt", 7, None, "CAST(7 AS tinyint)"),
    ("SmallInt", -7, None, "CAST(-7 AS smallint)"),
    ("Int", 42, None, "CAST(42 AS int)"),
    ("BigInt", "9000000000", None, "CAST(9000000000 AS bigint)"),
    ("Float", 3.5, None, "CAST(3.5 AS float)"),
    ("Real", 0.25, None, "CAST(0.25 AS real)"),
    ("Decimal", 1234.567, {"precision": 10, "scale": 3}, "CAST(1234.567 AS decimal(10,3))"),
    ("Money", 12.25, None, "CAST(12.25 AS money)"),
    ("Bit", True, None, "CAST(1 AS bit)"),
    ("Char", "ab", {"length": 4}, "CAST('ab' AS char(4))"),
    ("VarChar", "text", None, "CAST('text' AS varchar(4))"),
    ("NChar", "xy", {"length": 3}, "CAST(N'xy' AS nchar(3))"),
    ("NVarChar", "Ωmega", None, "CAST(N'Ωmega' AS nvarchar(5))"),
    ("Binary", {"$bin": "abcd"}, {"length": 2}, "CAST(0xABCD AS binary(2))"),
    ("VarBinary", {"$bin": "0102"}, None, "CAST(0x0102 AS varbinary(2))"),
    ("UniqueIdentifier", "00112233-4455-6677-8899-AABBCCDDEEFF", None,
     "CAST('00112233-4455-6677-8899-AABBCCDDEEFF' AS uniqueidentifier)"),
]


def tedious_param(name, kind, value, options):
    p = {"name": name, "type": kind, "value": value}
    if options:
        p["options"] = options
    return p


def test_parameters_stored_read_by_tedious(server):
    name = table()
    batches = ["CREATE TABLE %s (id int, v sql_variant)" % name]
    batches += [{"sql": "INSERT INTO %s VALUES (@id, @v)" % name,
                 "params": [tedious_param("id", "Int", i, None), tedious_param("v", kind, value, options)]}
                for i, (kind, value, options, _e) in enumerate(TEDIOUS_PARAMS)]
    batches.append("SELECT v FROM %s ORDER BY id" % name)
    batches.append("SELECT " + ", ".join("CAST(%s AS sql_variant)" % e for _k, _v, _o, e in TEDIOUS_PARAMS))
    run = run_peer("tedious", server.port, batches).check_login()
    *stored, column, result = run.batches
    assert [b.error for b in stored] == [None] * len(stored)
    column = [r[0] for r in column.rows]
    (result,) = result.rows
    assert column == result
    assert column[0] == {"$date": "2024-01-02T00:00:00.000Z"}
    assert column[1]["$date"] == "1970-01-01T03:04:05.123Z"


@pytest.mark.parametrize("peer", ["pytds", "tedious"])
def test_update_keeps_the_new_base_type(server, peer):
    name = table()
    if peer == "pytds":
        by_param = {"sql": "UPDATE %s SET v = %%s WHERE id = 3" % name, "params": [{"$dateonly": "2024-05-06"}]}
    else:
        by_param = {"sql": "UPDATE %s SET v = @d WHERE id = 3" % name,
                    "params": [tedious_param("d", "Date", {"$date": "2024-05-06T00:00:00Z"}, None)]}
    run = run_peer(peer, server.port, [
        "CREATE TABLE %s (id int, v sql_variant, w sql_variant)" % name,
        "INSERT INTO %s VALUES (1, 5, NULL), (2, 5, NULL), (3, 5, NULL), (4, 5, NULL)" % name,
        "UPDATE %s SET v = CAST('03:04:05.1234567' AS time(7)), w = CAST('2024-01-02' AS date) WHERE id = 1" % name,
        "UPDATE %s SET w = v WHERE id = 1" % name,      # one sql_variant column into another
        "UPDATE %s SET v = NULL WHERE id = 2" % name,
        by_param,
        "SELECT id, v, w FROM %s ORDER BY id" % name,
        "SELECT CAST(CAST('03:04:05.1234567' AS time(7)) AS sql_variant), CAST(5 AS sql_variant),"
        " CAST(CAST('2024-05-06' AS date) AS sql_variant)",
    ]).check_login()
    for b in run.batches:
        assert b.error is None, (b.sql, b.error)
    rows = run.batches[-2].rows
    time7, five, may6 = run.batches[-1].rows[0]
    assert rows == [[1, time7, time7], [2, None, None], [3, may6, None], [4, five, None]]
    if peer == "pytds":
        assert (time7, five, may6) == (datetime.time(3, 4, 5, 123456), 5, datetime.date(2024, 5, 6))
