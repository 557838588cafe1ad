"""Date/time CASTs, sql_variant base types and the errors of expressions,
read by the independent clients: a CAST to DATETIME, SMALLDATETIME or
DATETIME2 answers with that type's value (rounded as the type rounds); a
sql_variant made from a typed value keeps that base type; a division by zero
ends the statement with 8134 and the batch goes on; text that is no date
fails with 241.
"""

import datetime

import pytest

from peers import run_peer

DT = datetime.datetime
UTC_PLUS_90 = datetime.timezone(datetime.timedelta(minutes=90))

CASTS = ("SELECT CAST('2024-01-02 03:04:05' AS datetime) AS a,"
         " CAST('2024-01-02 03:04:35' AS smalldatetime) AS b,"
         " CAST('2024-01-02 03:04:05.1234567' AS datetime2) AS c,"
         " CONVERT(date, '2024-05-06') AS d")

VARIANTS = ("SELECT CAST(CAST('2024-01-02' AS date) AS sql_variant) AS d,"
            " CAST(CAST('03:04:05.1234567' AS time(7)) AS sql_variant) AS t,"
            " CAST(CAST('2024-01-02 03:04:05.1234567' AS datetime2(7)) AS sql_variant) AS dt2,"
            " CAST(CAST('2024-01-02 03:04:05.1234567 +01:30' AS datetimeoffset(7)) AS sql_variant) AS dto,"
            " CAST(CAST('2024-01-02 03:04:05' AS datetime) AS sql_variant) AS dt")


@pytest.mark.parametrize("peer", ["pytds", "pymssql"])
def test_date_time_casts_answer_with_their_type(server, peer):
    run = run_peer(peer, server.port, [CASTS]).check_login()
    (b,) = run.batches
    assert b.error is None, b.error
    a, small, dt2, d = b.rows[0]
    assert a == DT(2024, 1, 2, 3, 4, 5)
    assert small == DT(2024, 1, 2, 3, 5)           # rounded to the minute
    # FreeTDS reads DATETIME2 to the millisecond only.
    assert dt2 == (DT(2024, 1, 2, 3, 4, 5, 123456) if peer == "pytds" else DT(2024, 1, 2, 3, 4, 5, 123000))
    assert d == datetime.date(2024, 5, 6)


def test_date_time_casts_with_tedious(server):
    run = run_peer("tedious", server.port, [CASTS]).check_login()
    (b,) = run.batches
    assert b.error is None, b.error
    a, small, dt2, d = b.rows[0]
    assert a["$date"] == "2024-01-02T03:04:05.000Z"
    assert small["$date"] == "2024-01-02T03:05:00.000Z"
    assert dt2["$date"] == "2024-01-02T03:04:05.123Z"
    assert d["$date"] == "2024-05-06T00:00:00.000Z"


def test_sql_variant_keeps_its_base_type_pytds(server):
    run = run_peer("pytds", server.port, [VARIANTS]).check_login()
    (b,) = run.batches
    assert b.error is None, b.error
    assert b.rows[0] == [datetime.date(2024, 1, 2), datetime.time(3, 4, 5, 123456),
                         DT(2024, 1, 2, 3, 4, 5, 123456), DT(2024, 1, 2, 3, 4, 5, 123456, tzinfo=UTC_PLUS_90),
                         DT(2024, 1, 2, 3, 4, 5)]
    assert [type(v) for v in b.rows[0]] == [datetime.date, datetime.time, DT, DT, DT]


def test_sql_variant_keeps_its_base_type_tedious(server):
    run = run_peer("tedious", server.port, [VARIANTS]).check_login()
    (b,) = run.batches
    assert b.error is None, b.error
    assert [v["$date"] for v in b.rows[0]] == [
        "2024-01-02T00:00:00.000Z", "1970-01-01T03:04:05.123Z", "2024-01-02T03:04:05.123Z",
        "2024-01-02T01:34:05.123Z", "2024-01-02T03:04:05.000Z"]


@pytest.mark.parametrize("peer", ["pytds", "pymssql"])
def test_numbers_cast_to_datetime_count_days_from_1900(server, peer):
    run = run_peer(peer, server.port, ["SELECT CAST(0 AS datetime) AS a, CAST(1.5 AS datetime) AS b",
                                       "SELECT CAST(1 AS date) AS c"]).check_login()
    days, refused = run.batches
    assert days.error is None, days.error
    assert days.rows[0] == [DT(1900, 1, 1), DT(1900, 1, 2, 12)]
    assert refused.error.number == 529
    assert "Explicit conversion from data type int to date is not allowed." in refused.error.message


@pytest.mark.parametrize("peer", ["pytds", "pymssql", "tedious"])
def test_statement_errors_of_expressions(server, peer):
    run = run_peer(peer, server.port, ["SELECT 1 AS a; SELECT 1/0 AS b",
                                       "SELECT CAST('x' AS date) AS d",
                                       "SELECT 7 % 0 AS m; SELECT 2 AS after_error"]).check_login()
    div, conv, mod = run.batches
    assert div.error.number == 8134 and "Divide by zero error encountered." in div.error.message
    assert div.results[0][1] == [[1]]
    assert conv.error.number == 241
    assert "Conversion failed when converting date and/or time from character string." in conv.error.message
    assert mod.error.number == 8134
    if peer == "tedious":   # the Python drivers stop reading the batch at the error
        assert mod.results[-1] == (["after_error"], [[2]])
