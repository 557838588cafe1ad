"""Type casts of fetched text: each target type with text that converts,
text that does not, NULL and the ends of the target's range. A cast that
cuts part of a value by design (a fraction to int, the time of day to date,
text beyond the cast's length) delivers the cut value; a value with no
result at all fails its fetch with DataError carrying the field name and
the converter's message, never a made-up 0, 0.0 or 1899-12-30, and the
cursor's position stays sound around the failing row."""

import datetime as dt
from decimal import Decimal

import pytest


def fill(cur, texts):
    cur.execute("CREATE TABLE #t (i INT, t VARCHAR(40))")
    cur.executemany("INSERT INTO #t VALUES (:i, :t)", list(enumerate(texts)))


def fetch_each(cur, tavrin, count):
    """Each row's value, or the message of the DataError its fetch raised."""
    cur.execute("SELECT t FROM #t ORDER BY i")
    out = []
    for _ in range(count):
        try:
            out.append(cur.fetchone()[0])
        except tavrin.DataError as e:
            out.append(str(e))
    assert cur.fetchone() is None
    return out


def failure(text, message):
    return "Field: t\r\n" + message.replace("%s", text)


INVALID = {
    int: "%s is an invalid integer value",
    float: "%s is an invalid numeric value",
    Decimal: "%s is an invalid numeric value",
    dt.date: "%s is an invalid date or time value",
    dt.datetime: "%s is an invalid date or time value",
    bool: "%s is an invalid boolean value",
}

# (target, text, the value, or a message of the converter's with "%s"
# standing for the text)
CASES = [
    (int, "42", 42),
    (int, " -7 ", -7),
    (int, "1e3", 1000),
    (int, "-9223372036854775808", -2 ** 63),
    (int, "9223372036854775807", 2 ** 63 - 1),
    (int, "9223372036854775808", "Value is out of range: %s"),  # beyond 64 bits
    (int, "-1e30", "Value is out of range: %s"),
    (int, "4.7", 4),
    (int, "-4.7", -4),  # toward zero
    (int, "9223372036854775807.5", "Value is out of range: %s"),  # the range is checked before the cut
    (int, "abc", INVALID[int]),
    (int, "nan", INVALID[int]),
    (float, "1.5", 1.5),
    (float, "-1e308", -1e308),
    (float, "4.9e-324", 5e-324),
    # The text parser knows no NaN or infinity words.
    (float, "nan", INVALID[float]),
    (float, "inf", INVALID[float]),
    (float, "1.5x", INVALID[float]),
    (Decimal, "-12345678901234567890.125", Decimal("-12345678901234567890.125")),
    (Decimal, "0.001", Decimal("0.001")),
    (Decimal, "nan", INVALID[Decimal]),
    (Decimal, "12,5,0", INVALID[Decimal]),
    (dt.date, "2024-02-29", dt.date(2024, 2, 29)),
    (dt.date, "0001-01-01", dt.date(1, 1, 1)),
    (dt.date, "9999-12-31", dt.date(9999, 12, 31)),
    (dt.date, "2023-02-29", INVALID[dt.date]),
    (dt.date, "10000-01-01", INVALID[dt.date]),
    (dt.date, "2024-02-29 10:00:00", dt.date(2024, 2, 29)),
    (dt.datetime, "2024-02-29 13:45:30", dt.datetime(2024, 2, 29, 13, 45, 30)),
    (dt.datetime, "0001-01-01 00:00:00", dt.datetime(1, 1, 1)),
    (dt.datetime, "9999-12-31 23:59:59", dt.datetime(9999, 12, 31, 23, 59, 59)),
    (dt.datetime, "2024-02-29 24:00:00", INVALID[dt.datetime]),
    (dt.datetime, "1899-12-30x", INVALID[dt.datetime]),
    (bool, "1", True),
    (bool, "0", False),
    (bool, "-2.5", True),
    (bool, "maybe", INVALID[bool]),
]


@pytest.mark.parametrize("target", sorted({c[0] for c in CASES}, key=lambda t: t.__name__))
def test_each_target(tavrin, cur, target):
    cases = [(text, want) for t, text, want in CASES if t is target]
    fill(cur, [text for text, _ in cases] + [None])
    cur.addtypecast("t", target)
    got = fetch_each(cur, tavrin, len(cases) + 1)
    want = [failure(text, w) if isinstance(w, str) else w for text, w in cases] + [None]
    assert got == want
    for value, expected in zip(got, want):
        assert type(value) is type(expected)


def test_numbers_cast_to_int(tavrin, cur):
    # Float and decimal columns: a fraction is dropped toward zero, a value
    # beyond 64 bits fails.
    cur.execute("CREATE TABLE #f (i INT, v FLOAT, d DECIMAL(38, 2))")
    cur.executemany("INSERT INTO #f VALUES (:i, :v, :d)",
                    [(0, 3.0, Decimal("3.00")), (1, -0.5, Decimal("-0.50")), (2, 2.75, Decimal("1234.99")),
                     (3, -2.0 ** 63, Decimal("-1234.99")), (4, 1e30, Decimal("0"))])
    cur.addtypecast("v", int)
    cur.addtypecast("d", int)
    cur.execute("SELECT v, d FROM #f ORDER BY i")
    assert cur.fetchmany(4) == [(3, 3), (0, 0), (2, 1234), (-2 ** 63, -1234)]
    with pytest.raises(tavrin.DataError, match="^Field: v\r\nValue is out of range: "):
        cur.fetchone()
    assert cur.fetchone() is None
    # A decimal whose integer part is beyond 64 bits is the data's fault too,
    # and the position stays on the rows around it.
    cur.execute("CREATE TABLE #w (i INT, d DECIMAL(38, 0))")
    cur.executemany("INSERT INTO #w VALUES (:i, :d)",
                    [(0, Decimal(7)), (1, Decimal(10) ** 20), (2, Decimal(-2) ** 63 - 1), (3, Decimal(-8))])
    cur.addtypecast("d", int)
    cur.execute("SELECT d FROM #w ORDER BY i")
    assert cur.fetchone() == (7,)
    for _ in range(2):
        with pytest.raises(tavrin.DataError, match="is an invalid integer"):
            cur.fetchone()
    assert cur.fetchall() == [(-8,)]
    assert cur.rownumber == 4


def test_casts_to_a_length(tavrin, cur):
    # Text is cut to the cast's length; a number loses decimals to fit, but
    # never digits of its integer part.
    cur.execute("CREATE TABLE #l (i INT, t VARCHAR(40), v FLOAT)")
    cur.executemany("INSERT INTO #l VALUES (:i, :t, :v)",
                    [(0, "abc", 1.5), (1, "abcdefgh", 123.456), (2, "", 123456.5)])
    cur.addtypecast("t", 5)
    cur.addtypecast("v", 5)
    cur.execute("SELECT t, v FROM #l ORDER BY i")
    assert cur.fetchmany(2) == [("abc", "1.5"), ("abcde", "123.4")]
    with pytest.raises(tavrin.DataError, match="^Field: v\r\nValue is too long: 123456[.,]5$"):
        cur.fetchone()
    assert cur.fetchone() is None


def test_position_around_a_failing_row(tavrin, cur):
    fill(cur, ["1", "x", "3", "4"])
    cur.addtypecast("t", int)
    cur.execute("SELECT i, t FROM #t ORDER BY i")
    with pytest.raises(tavrin.DataError):
        cur.fetchall()
    assert cur.rownumber == 2
    assert cur.fetchall() == [(2, 3), (3, 4)]
    cur.scroll(0, "absolute")
    assert cur.fetchmany(1) == [(0, 1)]
    with pytest.raises(tavrin.DataError, match="^Field: t\r\nx is an invalid integer value$"):
        cur.fetchmany(2)
    assert cur.fetchone() == (2, 3)
    cur.scroll(-2)
    with pytest.raises(tavrin.DataError):
        cur.fetchone()
    assert cur.fetchone() == (2, 3)


def test_connection_casts_fail_the_same_way(tavrin, conn):
    conn.addtypecast("t", dt.date)
    cur = conn.cursor()
    fill(cur, ["2024-01-02", "not a date"])
    cur.execute("SELECT t FROM #t ORDER BY i")
    assert cur.fetchone() == (dt.date(2024, 1, 2),)
    with pytest.raises(tavrin.DataError, match="^Field: t\r\nnot a date is an invalid date or time value$"):
        cur.fetchone()
    assert cur.fetchone() is None
