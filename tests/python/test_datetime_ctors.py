"""The DB-API date and time constructors: Date, Time, Timestamp and the
*FromTicks functions (checked against the interpreter's own local-time
conversion under several time zones)."""

import datetime
import math
import os
import time

import pytest

UTC = datetime.timezone.utc
PLUS2 = datetime.timezone(datetime.timedelta(hours=2))


@pytest.mark.parametrize("args, expected", [
    ((10, 20, 30.5), datetime.time(10, 20, 30, 500000)),
    ((0, 0, 0.0), datetime.time(0, 0, 0, 0)),
    ((23, 59, 59.25), datetime.time(23, 59, 59, 250000)),
    # Exact binary fractions whose microseconds end in .5: halves go to even.
    ((1, 2, 3.0078125), datetime.time(1, 2, 3, 7812)),
    ((1, 2, 3.0234375), datetime.time(1, 2, 3, 23438)),
    ((1, 2, 3, UTC), datetime.time(1, 2, 3, tzinfo=UTC)),
    ((1, 2, 3.5, PLUS2), datetime.time(1, 2, 3, 500000, tzinfo=PLUS2)),
    ((1, 2, 3, None), datetime.time(1, 2, 3)),
])
def test_time(tavrin, args, expected):
    got = tavrin.Time(*args)
    assert type(got) is datetime.time
    assert got == expected and got.tzinfo is expected.tzinfo


@pytest.mark.parametrize("args, expected", [
    ((2024, 1, 31), datetime.datetime(2024, 1, 31)),
    ((2024, 1, 31, 10), datetime.datetime(2024, 1, 31, 10)),
    ((2024, 1, 31, 10, 20), datetime.datetime(2024, 1, 31, 10, 20)),
    ((2024, 1, 31, 10, 20, 30.125), datetime.datetime(2024, 1, 31, 10, 20, 30, 125000)),
    ((2024, 2, 29, 0, 0, 0.0078125, UTC), datetime.datetime(2024, 2, 29, 0, 0, 0, 7812, UTC)),
])
def test_timestamp(tavrin, args, expected):
    got = tavrin.Timestamp(*args)
    assert type(got) is datetime.datetime
    assert got == expected and got.tzinfo is expected.tzinfo


def test_date(tavrin):
    got = tavrin.Date(2024, 2, 29)
    assert type(got) is datetime.date and got == datetime.date(2024, 2, 29)


@pytest.mark.parametrize("func, args, error", [
    # Microseconds round up to 1000000, which datetime refuses.
    ("Time", (0, 0, 59.9999996), ValueError),
    ("Timestamp", (2024, 1, 1, 0, 0, 59.9999996), ValueError),
    ("Time", (0, 0, -0.5), ValueError),
    ("Time", (0, 0, float("nan")), ValueError),
    ("Time", (0, 0, float("inf")), ValueError),
    ("Time", (0, 0, 1e300), ValueError),
    ("Time", (24, 0, 0), ValueError),
    ("Date", (2023, 2, 29), ValueError),
    ("Timestamp", (2024, 13, 1), ValueError),
    ("Date", (2024, 1), TypeError),
    ("Date", ("2024", 1, 1), TypeError),
    ("Time", (1, 2, "3"), TypeError),
    ("Time", (1, 2, 3, UTC, None), TypeError),
    ("Time", (1, 2, 3, "not a tzinfo"), TypeError),
])
def test_constructor_errors(tavrin, func, args, error):
    with pytest.raises(error):
        getattr(tavrin, func)(*args)


def test_time_microsecond_overflow_is_datetime_error(tavrin):
    with pytest.raises(ValueError, match="microsecond"):
        tavrin.Time(0, 0, 59.9999996)


@pytest.fixture
def timezone():
    """Sets TZ for the test and restores it afterwards."""
    saved = os.environ.get("TZ")

    def use(name):
        os.environ["TZ"] = name
        time.tzset()

    yield use
    if saved is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = saved
    time.tzset()


def expected_local(ticks):
    whole = math.floor(ticks)
    base = datetime.datetime.fromtimestamp(whole)
    return base.replace(microsecond=round((ticks - whole) * 1000000))


TICKS = [
    0.0,
    -0.5,             # floors to -1: one second before the epoch
    -86400.25,
    1700000000.75,    # November (standard time in the northern zones)
    1720000000.5,     # July (daylight saving time in the northern zones)
    951782400.0078125,
]


@pytest.mark.parametrize("zone", ["UTC", "America/New_York", "Asia/Kolkata",
                                  "Australia/Lord_Howe", "Pacific/Chatham"])
def test_from_ticks_match_local_time(tavrin, timezone, zone):
    timezone(zone)
    for ticks in TICKS:
        want = expected_local(ticks)
        assert tavrin.TimestampFromTicks(ticks) == want, ticks
        assert tavrin.DateFromTicks(ticks) == want.date(), ticks
        assert tavrin.TimeFromTicks(ticks) == want.time(), ticks
        assert type(tavrin.TimestampFromTicks(ticks)) is datetime.datetime
        assert type(tavrin.DateFromTicks(ticks)) is datetime.date
        assert type(tavrin.TimeFromTicks(ticks)) is datetime.time


def test_date_from_ticks_floors_negative_ticks(tavrin, timezone):
    timezone("UTC")
    assert tavrin.DateFromTicks(-0.5) == datetime.date(1969, 12, 31)
    assert tavrin.TimestampFromTicks(-0.5) == datetime.datetime(1969, 12, 31, 23, 59, 59, 500000)
    assert tavrin.TimeFromTicks(-0.25) == datetime.time(23, 59, 59, 750000)


def test_from_ticks_uses_the_offset_of_the_converted_date(tavrin, timezone):
    timezone("America/New_York")
    # 12:00 UTC in January (UTC-5) and in July (UTC-4), whatever today is.
    assert tavrin.TimestampFromTicks(1704110400) == datetime.datetime(2024, 1, 1, 7, 0)
    assert tavrin.TimestampFromTicks(1719835200) == datetime.datetime(2024, 7, 1, 8, 0)


@pytest.mark.parametrize("ticks", [float("nan"), float("inf"), float("-inf"), 1e300, -1e300])
@pytest.mark.parametrize("func", ["DateFromTicks", "TimeFromTicks", "TimestampFromTicks"])
def test_from_ticks_unconvertible_is_programming_error(tavrin, func, ticks):
    with pytest.raises(tavrin.ProgrammingError, match="ticks value out of range"):
        getattr(tavrin, func)(ticks)


@pytest.mark.parametrize("func", ["DateFromTicks", "TimeFromTicks", "TimestampFromTicks"])
def test_from_ticks_bad_arguments(tavrin, func, timezone):
    timezone("UTC")
    with pytest.raises(TypeError):
        getattr(tavrin, func)("0")
    with pytest.raises(TypeError):
        getattr(tavrin, func)()
    # A year beyond what datetime holds is the interpreter's ValueError.
    if func != "TimeFromTicks":
        with pytest.raises(ValueError):
            getattr(tavrin, func)(1e15)
