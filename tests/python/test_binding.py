"""Parameter values reach the server whole or are refused: bytes-like values
of every size, statements run without values for their markers, and values
the server types cannot hold (each a DataError, before anything is sent)."""

import math
import random
from decimal import Decimal

import pytest

SIZES = [65_535, 65_536, 70_000, 10_000_000]


def pattern(size):
    """Bytes without a period, so a cut or a shifted piece shows."""
    return random.Random(size).randbytes(size)


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_datalength_of_bytes_like_values(cur, size, kind):
    value = kind(b"\xa5" * size)
    cur.execute("SELECT DATALENGTH(:a)", {"a": value})
    assert cur.fetchone() == (size,)


def test_bytes_above_64k_read_back_equal(cur):
    data = pattern(200_000)
    cur.execute("CREATE TABLE #blob (id INT, b VARBINARY(MAX))")
    cur.execute("INSERT INTO #blob VALUES (:i, :b)", {"i": 1, "b": data})
    cur.execute("SELECT b FROM #blob WHERE id = 1")
    assert bytes(cur.fetchone()[0]) == data


@pytest.mark.parametrize("column, rows", [
    ("VARBINARY(MAX)", [(i, pattern(200_000 + i)) for i in range(3)] + [(3, b"\x01\x02")]),
    ("NVARCHAR(MAX)", [(0, "\u20ac" * 70_000), (1, None), (2, ""), (3, "a\U0001d11e" * 40_000), (4, "short")]),
], ids=["bytes", "str"])
def test_long_values_through_executemany(cur, column, rows):
    # Long values next to short, empty and NULL ones in one parameter array.
    cur.execute(f"CREATE TABLE #many (id INT, v {column})")
    cur.executemany("INSERT INTO #many VALUES (:i, :v)", rows)
    assert cur.rowcount == len(rows)
    cur.execute("SELECT id, v FROM #many ORDER BY id")
    back = [(i, bytes(v) if isinstance(rows[0][1], bytes) else v) for i, v in cur.fetchall()]
    assert back == rows


@pytest.mark.parametrize("text", [
    "\u00e9" * 40_000,                  # 80,000 UTF-8 bytes: a memo, one byte per character in the str
    "\u20ac" * 30_000,                  # two bytes per character
    "a\U0001d11e" * 600_000,            # four bytes per character, surrogate pairs on the wire
], ids=["latin", "bmp", "astral"])
def test_long_text_reads_back_equal(cur, text):
    cur.execute("CREATE TABLE #memo (m NVARCHAR(MAX))")
    cur.execute("INSERT INTO #memo VALUES (:m)", {"m": text})
    cur.execute("SELECT m, DATALENGTH(m) FROM #memo")
    back, length = cur.fetchone()
    assert length == len(text.encode("utf-16-le"))
    assert back == text


def test_non_contiguous_memoryview_is_refused(tavrin, cur):
    view = memoryview(b"abcdef")[::2]
    with pytest.raises(tavrin.DataError, match="no contiguous bytes"):
        cur.execute("SELECT DATALENGTH(:a)", {"a": view})


@pytest.fixture
def table(cur):
    cur.execute("CREATE TABLE #t (a INT, b NVARCHAR(10))")
    cur.execute("INSERT INTO #t VALUES (1, 'one')")
    return cur


def row_of(cur):
    cur.execute("SELECT a, b FROM #t")
    return cur.fetchall()


@pytest.mark.parametrize("sql, args, named", [
    ("UPDATE #t SET a = :x", (), "x"),
    ("UPDATE #t SET a = :x, b = :y", ({"x": 2},), "y"),
    ("UPDATE #t SET a = :x, b = :y", ({"y": "two"},), "x"),
    ("UPDATE #t SET a = :x, b = :y", ((2,),), "y"),
    ("UPDATE #t SET a = :x, b = :y", ([],), "x"),
])
def test_statement_missing_values_is_refused(tavrin, test_server, table, sql, args, named):
    before = len(test_server.events("request"))
    with pytest.raises(tavrin.ProgrammingError, match=f"^no value given for parameter `{named}`$"):
        table.execute(sql, *args)
    assert test_server.events("request")[before:] == []  # nothing was sent
    assert row_of(table) == [(1, "one")]


def test_executemany_missing_a_value_runs_no_set(tavrin, table):
    with pytest.raises(tavrin.ProgrammingError, match="`b`"):
        table.executemany("INSERT INTO #t VALUES (:a, :b)", [{"a": 2, "b": "two"}, {"a": 3}])
    assert row_of(table) == [(1, "one")]


def test_unknown_name_and_too_many_values_keep_their_errors(tavrin, table):
    with pytest.raises(tavrin.OperationalError, match="^parameter `z` not found$"):
        table.execute("UPDATE #t SET a = :x", {"x": 1, "z": 2})
    with pytest.raises(tavrin.OperationalError, match="^incorrect number of parameter values$"):
        table.execute("UPDATE #t SET a = :x", {"x": 1, "X": 2})
    assert row_of(table) == [(1, "one")]


def test_missing_values_with_autocommit_off_leave_no_transaction(tavrin, test_server):
    conn = test_server.connect(tavrin)
    try:
        conn.autocommit = False
        cur = conn.cursor()
        before = len(test_server.events("request"))
        with pytest.raises(tavrin.ProgrammingError):
            cur.execute("UPDATE dbo.nowhere SET a = :x")
        assert test_server.events("request")[before:] == []
    finally:
        conn.close()


BAD_VALUES = [
    (2**63, "int value 9223372036854775808 is out of the 64-bit integer range"),
    (-2**63 - 1, "int value -9223372036854775809 is out of the 64-bit integer range"),
    (10**5000, "int value <int value> is out of the 64-bit integer range"),
    ("a\ud800b", "str value holds a lone surrogate at index 1"),
    (Decimal("1e-50"), "Decimal value 1E-50 needs a scale of 50, above 38"),
    (Decimal("1" * 39), "Decimal value 1{39} needs 39 digits of precision, above 38"),
    (Decimal("1E+38"), "Decimal value 1E\\+38 needs 39 digits of precision, above 38"),
    (Decimal("NaN"), "Decimal value NaN is not a finite number"),
    (Decimal("-Infinity"), "Decimal value -Infinity is not a finite number"),
    (float("nan"), "float value nan is not a finite number"),
    (float("inf"), "float value inf is not a finite number"),
    (-math.inf, "float value -inf is not a finite number"),
]


@pytest.mark.parametrize("value, message", BAD_VALUES,
                         ids=[f"{type(v).__name__}-{i}" for i, (v, _) in enumerate(BAD_VALUES)])
def test_values_the_server_cannot_hold(tavrin, test_server, cur, value, message):
    before = len(test_server.events("request"))
    with pytest.raises(tavrin.DataError, match="^" + message + "$") as caught:
        cur.execute("SELECT :v", {"v": value})
    assert isinstance(caught.value, tavrin.DatabaseError)
    assert test_server.events("request")[before:] == []
    # the connection stays usable
    cur.execute("SELECT :v", {"v": 7})
    assert cur.fetchone() == (7,)


@pytest.mark.parametrize("value", [
    2**63 - 1, -2**63, Decimal("1" * 38), Decimal("1e-38"), Decimal("0.001"), 1e308,
])
def test_values_at_the_limits_bind(cur, value):
    cur.execute("EXEC dbo.echo @p1 = :v", {"v": value})
    assert cur.fetchone() == (value,)


def test_bad_value_in_a_later_set_of_executemany_runs_no_set(tavrin, cur):
    cur.execute("CREATE TABLE #n (a BIGINT)")
    with pytest.raises(tavrin.DataError):
        cur.executemany("INSERT INTO #n VALUES (:a)", [(1,), (2**64,)])
    cur.execute("SELECT COUNT(*) FROM #n")
    assert cur.fetchone() == (0,)
