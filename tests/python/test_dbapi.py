"""DB-API 2.0 conformance of the module against the test server: module
globals, the exception hierarchy, connection and cursor interfaces,
description, rowcount, the fetch methods, executemany, arraysize,
setinputsizes/setoutputsize and the type constructors."""

import datetime
import itertools
import time

import pytest

_names = itertools.count(1)


@pytest.fixture
def con(conn):
    return conn


@pytest.fixture
def booze(con):
    """A table of five beers, the classic fixture of DB-API suites."""
    t = f"booze_{next(_names)}"
    cur = con.cursor()
    cur.execute(f"CREATE TABLE {t} (name VARCHAR(20))")
    cur.executemany(f"INSERT INTO {t} VALUES (:n)",
                    [("Carlton Cold",), ("Carlton Draft",), ("Mountain Goat",), ("Redback",), ("Victoria Bitter",)])
    return cur, t


# ---- module interface ----

def test_module_globals(tavrin):
    assert tavrin.apilevel == "2.0"
    assert tavrin.threadsafety in (0, 1, 2, 3)
    assert tavrin.paramstyle == "named"
    assert callable(tavrin.connect)


def test_exception_hierarchy(tavrin):
    assert issubclass(tavrin.Warning, Exception)
    assert issubclass(tavrin.Error, Exception)
    for name in ("InterfaceError", "DatabaseError"):
        assert issubclass(getattr(tavrin, name), tavrin.Error)
    for name in ("DataError", "OperationalError", "IntegrityError", "InternalError", "ProgrammingError",
                 "NotSupportedError"):
        assert issubclass(getattr(tavrin, name), tavrin.DatabaseError)
    assert not issubclass(tavrin.Warning, tavrin.Error)


def test_exceptions_on_connection(tavrin, con):
    for name in ("Warning", "Error", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
                 "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError"):
        assert getattr(con, name) is getattr(tavrin, name)


# ---- connection interface ----

def test_connection_methods(tavrin, con):
    for name in ("close", "commit", "rollback", "cursor"):
        assert callable(getattr(con, name))
    con.commit()
    con.rollback()
    con.close()
    with pytest.raises(tavrin.Error):
        con.cursor()


# ---- cursor interface ----

def test_cursor_methods_and_attributes(con):
    cur = con.cursor()
    for name in ("close", "execute", "executemany", "fetchone", "fetchmany", "fetchall", "setinputsizes",
                 "setoutputsize", "callproc"):
        assert callable(getattr(cur, name))
    assert not hasattr(cur, "nextset")
    assert cur.description is None
    assert cur.rowcount == -1
    assert cur.arraysize == 1


def test_description(booze):
    cur, t = booze
    cur.execute(f"SELECT name FROM {t}")
    assert len(cur.description) == 1
    d = cur.description[0]
    assert len(d) == 7
    assert d[0].lower() == "name"


def test_description_type_codes(tavrin, con):
    cur = con.cursor()
    cur.execute("SELECT CAST(1 AS INT) AS i, CAST('x' AS VARCHAR(5)) AS s, CAST(0x01 AS VARBINARY(4)) AS b")
    i, s, b = cur.description
    # Type objects hold the codes: a type code is tested by membership.
    assert i[1] in tavrin.NUMBER
    assert s[1] in tavrin.STRING
    assert b[1] in tavrin.BINARY
    assert i[1] not in tavrin.STRING


def test_rowcount(booze):
    cur, t = booze
    assert cur.rowcount == 5
    cur.execute(f"UPDATE {t} SET name = name WHERE name LIKE 'Carlton%'")
    assert cur.rowcount == 2
    cur.execute(f"SELECT name FROM {t}")
    assert cur.rowcount in (-1, 5)


def test_fetch_methods(booze):
    cur, t = booze
    cur.execute(f"SELECT name FROM {t} ORDER BY name")
    assert cur.fetchone() == ("Carlton Cold",)
    cur.arraysize = 2
    assert cur.fetchmany() == [("Carlton Draft",), ("Mountain Goat",)]
    assert cur.fetchmany(10) == [("Redback",), ("Victoria Bitter",)]
    assert cur.fetchmany() == []
    assert cur.fetchall() == []
    assert cur.fetchone() is None
    cur.execute(f"SELECT name FROM {t} WHERE 1 = 0")
    assert cur.fetchall() == []
    assert cur.fetchone() is None


def test_fetch_without_result_fails(tavrin, booze):
    cur, t = booze
    cur.execute(f"DELETE FROM {t} WHERE name = 'nobody'")
    for method in (cur.fetchone, cur.fetchall, cur.fetchmany):
        with pytest.raises(tavrin.Error):
            method()


def test_executemany(booze):
    cur, t = booze
    cur.executemany(f"INSERT INTO {t} VALUES (:n)", [{"n": "Cooper's"}, {"n": "Boag's"}])
    assert cur.rowcount == 2
    cur.execute(f"SELECT COUNT(*) FROM {t}")
    assert cur.fetchone() == (7,)


def test_setinputsizes_setoutputsize(con):
    cur = con.cursor()
    assert cur.setinputsizes((25,)) is None
    assert cur.setoutputsize(1000) is None
    assert cur.setoutputsize(2000, 0) is None
    cur.execute("SELECT :v", ("abc",))
    assert cur.fetchone() == ("abc",)


def test_named_marker_in_literal_left_alone(con):
    cur = con.cursor()
    cur.execute("SELECT 'a :name b' AS s")
    assert cur.fetchone() == ("a :name b",)


def test_close_cursor(tavrin, con):
    cur = con.cursor()
    cur.close()
    with pytest.raises(tavrin.Error):
        cur.execute("SELECT 1")


# ---- type objects and constructors ----

def test_type_constructors(tavrin):
    assert tavrin.Date(2024, 2, 29) == datetime.date(2024, 2, 29)
    assert tavrin.Time(13, 14, 15) == datetime.time(13, 14, 15)
    assert tavrin.Timestamp(2024, 2, 29, 13, 14, 15) == datetime.datetime(2024, 2, 29, 13, 14, 15)
    ticks = time.mktime((2024, 2, 29, 13, 14, 15, 0, 0, -1))
    assert tavrin.DateFromTicks(ticks) == datetime.date(2024, 2, 29)
    assert tavrin.TimeFromTicks(ticks) == datetime.time(13, 14, 15)
    assert tavrin.TimestampFromTicks(ticks) == datetime.datetime(2024, 2, 29, 13, 14, 15)
    assert bytes(tavrin.Binary(b"\x00\x01")) == b"\x00\x01"
    for name in ("STRING", "BINARY", "NUMBER", "DATETIME", "ROWID"):
        assert hasattr(tavrin, name)


def test_constructed_values_round_trip(tavrin, con):
    t = f"ctor_{next(_names)}"
    cur = con.cursor()
    cur.execute(f"CREATE TABLE {t} (d DATE, tm TIME, ts DATETIME2, b VARBINARY(10))")
    values = (tavrin.Date(2020, 1, 2), tavrin.Time(1, 2, 3), tavrin.Timestamp(2020, 1, 2, 3, 4, 5),
              tavrin.Binary(b"xyz"))
    cur.execute(f"INSERT INTO {t} VALUES (:d, :tm, :ts, :b)", values)
    cur.execute(f"SELECT d, tm, ts, b FROM {t}")
    d, tm, ts, b = cur.fetchone()
    assert (d, tm, ts) == values[:3]
    assert bytes(b) == b"xyz"
