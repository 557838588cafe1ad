"""DATETIME and SMALLDATETIME values on every way they reach Python: a
fetched column, a sql_variant holding one, a callproc output parameter and
a type cast of the column. The values sit at the ends of the types' ranges,
on both sides of 1899-12-30 (day 0 of the in-record float) and at 1900-01-01
(day 0 on the wire, where a time-only value lands)."""

import datetime as dt

import pytest

D = dt.datetime
DATETIMES = [
    D(1753, 1, 1),                       # the type's first day
    D(1899, 12, 29, 23, 59, 59, 997000),  # just before day 0: a negative float
    D(1899, 12, 30),                     # the float's day 0
    D(1900, 1, 1),                       # the wire's day 0
    D(1900, 1, 1, 10, 30, 15, 3000),     # a time of day alone, as DATETIME holds it
    D(2024, 2, 29, 13, 45, 30, 123000),
    D(9999, 12, 31, 23, 59, 59, 997000),  # the last value
]
SMALLDATETIMES = [D(1900, 1, 1), D(1900, 1, 1, 0, 1), D(2079, 6, 6, 23, 59)]

PROCEDURES = r'''
import datetime
from testserver.tdstypes import SqlType, Variant

D = datetime.datetime
DATETIMES = %r
SMALLDATETIMES = %r

def _rows(name, values):
    def body(call):
        call.result([("v", name), ("x", "SQL_VARIANT")], [(v, Variant(SqlType(name), v)) for v in values])
        return 0
    return body
register("dbo.datetimes", [], _rows("DATETIME", DATETIMES))
register("dbo.smalldatetimes", [], _rows("SMALLDATETIME", SMALLDATETIMES))

def _out(call):
    i = call.values["i"]
    call.values["v"] = DATETIMES[i]
    call.values["s"] = SMALLDATETIMES[i %% len(SMALLDATETIMES)]
    return 0
register("dbo.datetime_out", [("@i", "INT"), ("@v", "DATETIME", "OUTPUT"),
                              ("@s", "SMALLDATETIME", "OUTPUT")], _out)
''' % (DATETIMES, SMALLDATETIMES)


@pytest.fixture
def cur(tavrin, procedure_server):
    con = procedure_server.connect(tavrin)
    yield con.cursor()
    con.close()


def test_columns_and_variants(cur):
    cur.execute("EXEC dbo.datetimes")
    assert cur.fetchall() == [(v, v) for v in DATETIMES]
    cur.execute("EXEC dbo.smalldatetimes")
    assert cur.fetchall() == [(v, v) for v in SMALLDATETIMES]


@pytest.mark.parametrize("i", range(len(DATETIMES)))
def test_callproc_outputs(cur, i):
    assert cur.callproc("dbo.datetime_out", [i, None, None]) == \
        (i, DATETIMES[i], SMALLDATETIMES[i % len(SMALLDATETIMES)])


def test_type_casts_of_the_column(cur):
    # The DATETIME column to text, to a datetime through the time stamp
    # form, and to a date, which drops the time of day.
    cur.addtypecast("v", str)
    cur.execute("EXEC dbo.datetimes")
    texts = [row[0] for row in cur.fetchall()]
    assert [D.fromisoformat(t) for t in texts] == [v.replace(microsecond=v.microsecond // 1000 * 1000)
                                                  for v in DATETIMES]
    cur.cleartypecast()
    cur.addtypecast("v", dt.datetime)
    cur.execute("EXEC dbo.datetimes")
    assert [row[0] for row in cur.fetchall()] == DATETIMES
    cur.cleartypecast()
    cur.addtypecast("v", dt.date)
    cur.execute("EXEC dbo.datetimes")
    assert cur.fetchall() == [(v.date(), v) for v in DATETIMES]
