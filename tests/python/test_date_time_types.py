"""Date and time values keep their own type: sql_variant values whose base
type is DATE, TIME, DATETIME2 or DATETIMEOFFSET, in a result set or stored in
a sql_variant table column, come back as pytds (an independent client,
reading the same rows from the same server) gives them, to the microsecond; DATETIME, SMALLDATETIME and TIME columns describe
themselves with their own type codes, and type casts by those codes (and to
datetime.time) apply."""

import datetime as dt
import sys

import pytest

from conftest import ROOT

sys.path.insert(0, str(ROOT / "tests" / "testserver"))
import peers  # noqa: E402  (the independent clients' drivers)

SANITIZER_ENV = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS")

# (base type, value text): each cast to sql_variant.
VARIANT_BASES = [
    ("date", "2024-01-02"),
    ("time(7)", "03:04:05.1234567"),
    ("datetime2(7)", "2024-01-02 03:04:05.1234567"),
    ("datetimeoffset(7)", "2024-01-02 03:04:05.1234567 +01:30"),
    ("datetimeoffset(7)", "1999-12-31 23:59:59.9999990 -05:45"),
    ("datetime", "2024-01-02 03:04:05.997"),
    ("smalldatetime", "2024-01-02 03:04:35"),
]


def variant_sql(base, text):
    return "SELECT CAST(CAST('%s' AS %s) AS sql_variant) AS v" % (text, base)


@pytest.fixture
def pytds_rows(test_server, monkeypatch):
    """The first row of each batch as pytds reads it (in a child process,
    without the sanitizer preload)."""
    for k in SANITIZER_ENV:
        monkeypatch.delenv(k, raising=False)

    def read(batches):
        run = peers.run_peer("pytds", test_server.port, batches, password=test_server.password).check_login()
        out = []
        for b in run.batches:
            assert b.error is None, b.error
            out.append(tuple(b.rows[0]))
        return out
    return read


def assert_read_as_pytds_reads(cur, batches, theirs):
    """Each one-value batch gives tavrin the Python type and value pytds
    read, to the microsecond and offset."""
    for sql, (value,) in zip(batches, theirs):
        cur.execute(sql)
        (ours,) = cur.fetchone()
        assert type(ours) is type(value), (sql, ours, value)
        assert ours == value, sql
        if isinstance(value, (dt.datetime, dt.time)):
            assert ours.microsecond == value.microsecond, sql
            assert ours.utcoffset() == value.utcoffset(), sql


def test_sql_variant_date_time_bases_as_pytds_reads_them(cur, pytds_rows):
    batches = [variant_sql(base, text) for base, text in VARIANT_BASES]
    theirs = pytds_rows(batches)
    assert_read_as_pytds_reads(cur, batches, theirs)


def test_sql_variant_date_time_exact_values(cur):
    cur.execute("SELECT CAST(CAST('2024-01-02' AS date) AS sql_variant),"
                " CAST(CAST('03:04:05.1234567' AS time(7)) AS sql_variant),"
                " CAST(CAST('2024-01-02 03:04:05.1234567' AS datetime2(7)) AS sql_variant),"
                " CAST(CAST('2024-01-02 03:04:05.1234567 +01:30' AS datetimeoffset(7)) AS sql_variant)")
    assert cur.fetchone() == (
        dt.date(2024, 1, 2), dt.time(3, 4, 5, 123456), dt.datetime(2024, 1, 2, 3, 4, 5, 123456),
        dt.datetime(2024, 1, 2, 3, 4, 5, 123456, tzinfo=dt.timezone(dt.timedelta(minutes=90))))


# The date/time bases stored into a sql_variant table column (the first four
# of VARIANT_BASES) and the values they hold.
COLUMN_BASES = VARIANT_BASES[:4]
COLUMN_VALUES = [
    dt.date(2024, 1, 2), dt.time(3, 4, 5, 123456), dt.datetime(2024, 1, 2, 3, 4, 5, 123456),
    dt.datetime(2024, 1, 2, 3, 4, 5, 123456, tzinfo=dt.timezone(dt.timedelta(minutes=90)))]


@pytest.fixture
def variant_table(cur):
    name = "dt_variant_column"
    cur.execute("CREATE TABLE %s (id int, v sql_variant)" % name)
    yield name
    cur.execute("DROP TABLE %s" % name)


def test_sql_variant_column_date_time_bases_as_pytds_reads_them(cur, pytds_rows, variant_table):
    # Stored by a CAST (rows 0-3) and by tavrin's own parameters (rows 4-6;
    # a datetime.time goes out as DATETIME2, so it is left out here).
    bound = [v for v in COLUMN_VALUES if not isinstance(v, dt.time)]
    for i, (base, text) in enumerate(COLUMN_BASES):
        cur.execute("INSERT INTO %s VALUES (%d, CAST('%s' AS %s))" % (variant_table, i, text, base))
    for i, value in enumerate(bound):
        cur.execute("INSERT INTO %s VALUES (?, ?)" % variant_table, (len(COLUMN_BASES) + i, value))
    count = len(COLUMN_BASES) + len(bound)
    batches = ["SELECT v FROM %s WHERE id = %d" % (variant_table, i) for i in range(count)]
    theirs = pytds_rows(batches)
    assert_read_as_pytds_reads(cur, batches, theirs)
    cur.execute("SELECT v FROM %s ORDER BY id" % variant_table)
    assert [r[0] for r in cur.fetchall()] == COLUMN_VALUES + bound


# (declared type, value text, the code's name in tavrin's type list)
DATE_TIME_COLUMNS = [
    ("datetime", "2024-01-02 03:04:05", "datetime"),
    ("smalldatetime", "2024-01-02 03:04:00", "smalldatetime"),
    ("time(7)", "03:04:05.1234567", "time"),
    ("datetime2(7)", "2024-01-02 03:04:05.1234567", "datetime2"),
    ("date", "2024-01-02", "date"),
]


def code_of(tavrin, name):
    (code,) = [c for c, n in tavrin.DATETIME if n == name]
    return code


def test_description_codes_of_date_time_columns(tavrin, cur):
    cur.execute("SELECT " + ", ".join("CAST('%s' AS %s) AS c%d" % (text, decl, i)
                                      for i, (decl, text, _n) in enumerate(DATE_TIME_COLUMNS)))
    codes = [d[1] for d in cur.description]
    assert codes == [code_of(tavrin, name) for _d, _t, name in DATE_TIME_COLUMNS]
    assert len(set(codes)) == len(codes)
    assert all(c == tavrin.DATETIME for c in codes)
    assert "(%s)" % "SMALLDATETIME" in repr(cur.description[1])


@pytest.mark.parametrize("decl, text, name, target, expected", [
    ("datetime", "2024-01-02 03:04:05", "datetime", str, "2024-01-02 03:04:05"),
    ("smalldatetime", "2024-01-02 03:04:00", "smalldatetime", str, "2024-01-02 03:04:00"),
    ("datetime", "2024-01-02 03:04:05", "datetime", dt.date, dt.date(2024, 1, 2)),
    ("smalldatetime", "2024-01-02 03:04:00", "smalldatetime", dt.time, dt.time(3, 4)),
    ("time(7)", "03:04:05.1234567", "time", dt.time, dt.time(3, 4, 5, 123456)),
    ("datetime2(7)", "2024-01-02 03:04:05.1234567", "datetime2", dt.time, dt.time(3, 4, 5, 123456)),
])
def test_casts_by_the_own_code(tavrin, cur, decl, text, name, target, expected):
    sql = "SELECT CAST('%s' AS %s) AS c, CAST('%s' AS %s) AS same" % (text, decl, text, decl)
    cur.addtypecast(code_of(tavrin, name), target)
    cur.execute(sql)
    first, second = cur.fetchone()
    if target is str:
        assert first.startswith(expected), first
    else:
        assert type(first) is target and first == expected
    assert second == first


@pytest.mark.parametrize("decl, text, name, expected", [
    # A TIME is the time of day alone (not on the zero day, 1899-12-30), as
    # a DATE is the date alone.
    ("time(7)", "03:04:05.1234567", "time", "03:04:05.123456"),
    ("time(7)", "00:00:00", "time", "00:00:00.000000"),
    ("date", "2024-01-02", "date", "2024-01-02"),
    ("datetime2(7)", "2024-01-02 03:04:05.1234567", "datetime2", "2024-01-02 03:04:05.123456"),
])
@pytest.mark.parametrize("owner", ["cursor", "connection"])
def test_cast_to_str_by_the_own_code_is_the_value_text(tavrin, conn, cur, owner, decl, text, name, expected):
    (conn if owner == "connection" else cur).addtypecast(code_of(tavrin, name), str)
    cur.execute("SELECT CAST('%s' AS %s) AS c" % (text, decl))
    assert cur.fetchone() == (expected,)


def test_cast_by_a_code_leaves_other_types_alone(tavrin, cur):
    cur.addtypecast(code_of(tavrin, "smalldatetime"), str)
    cur.execute("SELECT CAST('2024-01-02 03:04:05' AS datetime), CAST('2024-01-02 03:04:00' AS smalldatetime)")
    plain, cast = cur.fetchone()
    assert plain == dt.datetime(2024, 1, 2, 3, 4, 5)
    assert isinstance(cast, str) and cast.startswith("2024-01-02 03:04")


@pytest.mark.parametrize("column", ["VARCHAR(24)", "NVARCHAR(24)", "VARCHAR(40)", "NVARCHAR(100)"])
def test_text_cast_to_time_gives_a_time(tavrin, cur, column):
    cur.execute("CREATE TABLE #times (t %s)" % column)
    cur.execute("INSERT INTO #times VALUES ('2024-01-02 12:34:56.5')")
    cur.addtypecast("t", dt.time)
    cur.execute("SELECT t FROM #times")
    (value,) = cur.fetchone()
    assert type(value) is dt.time and value == dt.time(12, 34, 56, 500000)
