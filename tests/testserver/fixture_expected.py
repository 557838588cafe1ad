"""Expected values of the server's type fixture (`SELECT * FROM
tavrin_type_fixture ORDER BY id`), typed here independently of the server.

ROW1 maps every column to its exact value; row 2 is NULL in every column but
`id` and `c_rowversion`. Values finer than Python's datetime (100 ns ticks) and values with a
time-zone offset are `Moment`/`TimeOfDay` records, which know how each peer
shows them:
  - pytds gives Python objects (datetime truncated or rounded to the
    microsecond, aware datetimes for DATETIMEOFFSET, Decimal for exact
    numerics);
  - tedious gives JSON from node: Date (UTC, milliseconds, plus
    `nanosecondsDelta` for the rest) for every date/time type, numbers for
    decimals and money, a string for BIGINT, upper-case text for GUIDs.
`expect_pytds(name)` and `check_tedious(name, got)` turn the one table into
each peer's form.
"""

import datetime
import decimal
import math
import uuid
from dataclasses import dataclass

D = decimal.Decimal


@dataclass(frozen=True)
class TimeOfDay:
    hour: int
    minute: int
    second: int
    ticks: int            # 100 ns units below the second (0..9_999_999)


@dataclass(frozen=True)
class Moment:
    """A local date and time with 100 ns ticks, and the offset in minutes
    for DATETIMEOFFSET (None for the types without one)."""
    year: int
    month: int
    day: int
    hour: int = 0
    minute: int = 0
    second: int = 0
    ticks: int = 0
    offset: object = None

    def naive(self, micro):
        return datetime.datetime(self.year, self.month, self.day, self.hour, self.minute,
                                 self.second, micro)

    def utc_ticks(self):
        """100 ns ticks since 1970-01-01 UTC of the moment."""
        base = self.naive(0) - datetime.timedelta(minutes=self.offset or 0)
        secs = (base - datetime.datetime(1970, 1, 1)) // datetime.timedelta(seconds=1)
        return secs * 10_000_000 + self.ticks


ROW1 = {
    "id": 1,
    "c_bit": True,
    "c_tinyint": 200,
    "c_smallint": -32768,
    "c_int": -2147483648,
    "c_bigint": 9223372036854775807,
    "c_real": 1.5,
    "c_float": -1234.5678,
    "c_decimal": D("1234567890123456789012345678.0123456789"),
    "c_numeric": D("-12345678.90"),
    "c_money": D("-922337203685477.5808"),
    "c_smallmoney": D("214748.3647"),
    "c_datetime": Moment(2024, 2, 29, 13, 45, 30, 5_000_000),
    "c_smalldatetime": Moment(2079, 6, 6, 23, 59, 0),
    "c_date": datetime.date(1999, 12, 31),
    "c_time": TimeOfDay(12, 34, 56, 1_234_567),
    "c_datetime2": Moment(2024, 2, 29, 13, 45, 30, 1_234_567),
    "c_dto": Moment(2024, 2, 29, 13, 45, 30, 1_234_567, offset=-210),
    "c_dto_neg": Moment(2000, 1, 1, 0, 10, 0, 0, offset=-30),
    "c_char": "abc       ",
    "c_varchar": "Grüße €",
    "c_varchar_1251": "Привет",
    "c_nchar": "ab   ",
    "c_nvarchar": "Ωmega ≈ \U0001D11E",
    "c_binary": bytes.fromhex("01020304"),
    "c_varbinary": bytes.fromhex("DEADBEEF"),
    "c_varchar_max": "x" * 10000,
    "c_nvarchar_max": "ü" * 3000,
    "c_varbinary_max": bytes(range(256)) * 40,
    "c_text": "text value",
    "c_ntext": "ntext värde",
    "c_image": bytes.fromhex("89504E4700FF"),
    "c_guid": uuid.UUID("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
    "c_xml": '<a b="1">x</a>',
    "c_udt": bytes.fromhex("58"),
    "c_rowversion": bytes.fromhex("00000000000007D1"),
    "v_int": 42,
    "v_tinyint": 7,
    "v_smallint": -7,
    "v_bigint": -9000000000,
    "v_bit": True,
    "v_real": 0.25,
    "v_float": 3.5,
    "v_money": D("12.3456"),
    "v_smallmoney": D("-1.5"),
    "v_decimal": D("1234.567"),
    "v_numeric": D("-99999"),
    "v_datetime": Moment(2001, 2, 3, 4, 5, 6),
    "v_smalldatetime": Moment(2001, 2, 3, 4, 5, 0),
    "v_date": datetime.date(2001, 2, 3),
    "v_time": TimeOfDay(4, 5, 6, 7_890_000),
    "v_datetime2": Moment(2001, 2, 3, 4, 5, 6, 1_234_567),
    "v_dto": Moment(2001, 2, 3, 4, 5, 6, 1_234_567, offset=-345),
    "v_guid": uuid.UUID("00112233-4455-6677-8899-AABBCCDDEEFF"),
    "v_varchar": "café",
    "v_varchar_1251": "Мир",
    "v_nvarchar": "Ωmega",
    "v_char": "ab  ",
    "v_nchar": "xy ",
    "v_varbinary": bytes.fromhex("010203"),
    "v_binary": bytes.fromhex("ABCD"),
}

COLUMNS = list(ROW1)
# Row 2: NULL everywhere but id and the rowversion, which (as on a real
# server) a row always has.
ROW2 = {name: None for name in COLUMNS}
ROW2.update(id=2, c_rowversion=bytes.fromhex("00000000000007D2"))
ROWS = [ROW1, ROW2]

FIXTURE_SQL = "SELECT * FROM tavrin_type_fixture ORDER BY id"

# The types that came with TDS 7.3 (with their scale; None for DATE). Older
# clients get them as NVARCHAR text, as SQL Server sends it, also inside
# sql_variant.
NEW_DATE_TYPES = {"c_date": None, "c_time": 7, "c_datetime2": 7, "c_dto": 7, "c_dto_neg": 3,
                  "v_date": None, "v_time": 3, "v_datetime2": 7, "v_dto": 7}


def _fraction(ticks, scale):
    return ("." + ("%07d" % ticks)[:scale]) if scale else ""


def as_text(value, scale):
    """SQL Server's text of a date, time, datetime2 or datetimeoffset value."""
    if isinstance(value, datetime.date):
        return value.isoformat()
    if isinstance(value, TimeOfDay):
        return "%02d:%02d:%02d%s" % (value.hour, value.minute, value.second,
                                     _fraction(value.ticks, scale))
    text = "%04d-%02d-%02d %02d:%02d:%02d%s" % (value.year, value.month, value.day, value.hour,
                                                value.minute, value.second,
                                                _fraction(value.ticks, scale))
    if value.offset is not None:
        sign = "-" if value.offset < 0 else "+"
        text += " %s%02d:%02d" % (sign, abs(value.offset) // 60, abs(value.offset) % 60)
    return text


def rows_for(version):
    """The expected rows as a client of `version` ("7.4" .. "7.1") gets them."""
    if version in ("7.4", "7.3", "7.3A"):
        return ROWS
    out = []
    for row in ROWS:
        row = dict(row)
        for name, scale in NEW_DATE_TYPES.items():
            if row[name] is not None:
                row[name] = as_text(row[name], scale)
        out.append(row)
    return out


# ---- pytds -------------------------------------------------------------------

def check_pytds(name, got, row):
    """None when `got` (pytds's value of column `name` in `row`) is right,
    else a text saying what was expected."""
    want = row[name]
    if want is None:
        return None if got is None else "expected NULL"
    if isinstance(want, Moment):
        if not isinstance(got, datetime.datetime):
            return "expected datetime for %r" % (want,)
        micro_lo, micro_hi = want.ticks // 10, (want.ticks + 9) // 10
        okay = [want.naive(m) for m in {micro_lo, min(micro_hi, 999_999)}]
        if want.offset is None:
            return None if got.tzinfo is None and got in okay else "expected one of %r" % okay
        tz = datetime.timezone(datetime.timedelta(minutes=want.offset))
        aware = [m.replace(tzinfo=tz) for m in okay]
        if got.tzinfo is None or got.utcoffset() != tz.utcoffset(None):
            return "expected offset %s min" % want.offset
        return None if got in aware else "expected one of %r" % aware
    if isinstance(want, TimeOfDay):
        micro = {want.ticks // 10, min((want.ticks + 9) // 10, 999_999)}
        okay = [datetime.time(want.hour, want.minute, want.second, m) for m in micro]
        return None if got in okay else "expected one of %r" % okay
    if isinstance(want, bool):
        return None if got is want or got == want and isinstance(got, bool) else "expected %r" % want
    if isinstance(want, float):
        return None if isinstance(got, float) and got == want else "expected %r" % want
    if isinstance(want, D):
        return None if isinstance(got, D) and got == want else "expected Decimal %s" % want
    if isinstance(want, datetime.date):
        ok = type(got) is datetime.date and got == want
        return None if ok else "expected %r" % want
    if type(got) is not type(want) or got != want:
        return "expected %r" % (want,)
    return None


# ---- tedious -----------------------------------------------------------------

def _tedious_ticks(got):
    """100 ns ticks since 1970 UTC of a tagged node Date (+ nanosecondsDelta)."""
    ms = datetime.datetime.fromisoformat(got["$date"].replace("Z", "+00:00"))
    base = (ms - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc))
    ticks = (base // datetime.timedelta(microseconds=1)) * 10
    return ticks + round(got.get("ns", 0) * 10_000_000)


# tedious 19 decodes the single-byte text inside a sql_variant as UTF-8 and
# ignores the collation the variant carries (plain VARCHAR columns of the
# same collation it decodes right, and pytds decodes these variants right).
# What it shows is still fixed by the bytes sent: the code page's bytes of
# the value, read as UTF-8 with replacement characters.
TEDIOUS_VARIANT_CODEPAGE = {"v_varchar": "cp1252", "v_varchar_1251": "cp1251"}


def check_tedious(name, got, row):
    """None when the JSON value tedious gave for column `name` is right."""
    want = row[name]
    if want is None:
        return None if got is None else "expected NULL"
    if name in TEDIOUS_VARIANT_CODEPAGE:
        want = want.encode(TEDIOUS_VARIANT_CODEPAGE[name]).decode("utf-8", "replace")
    if isinstance(want, (Moment, TimeOfDay, datetime.date)):
        if not (isinstance(got, dict) and "$date" in got):
            return "expected a Date"
        if isinstance(want, TimeOfDay):
            exp = ((want.hour * 60 + want.minute) * 60 + want.second) * 10_000_000 + want.ticks
        elif isinstance(want, Moment):
            exp = want.utc_ticks()
        else:
            exp = Moment(want.year, want.month, want.day).utc_ticks()
        got_ticks = _tedious_ticks(got)
        return None if got_ticks == exp else "expected %d ticks, got %d (%+d)" % (
            exp, got_ticks, got_ticks - exp)
    if isinstance(want, bool):
        return None if got is want else "expected %r" % want
    if isinstance(want, (bytes, bytearray)):
        ok = isinstance(got, dict) and got.get("$bin") == want.hex()
        return None if ok else "expected bytes %s" % want.hex()
    if isinstance(want, uuid.UUID):
        return None if got == str(want).upper() else "expected %s" % str(want).upper()
    if isinstance(want, D):
        # decimals and money reach JavaScript as numbers
        ok = isinstance(got, (int, float)) and math.isclose(got, float(want), rel_tol=1e-15)
        return None if ok else "expected about %s" % want
    if isinstance(want, float):
        return None if isinstance(got, (int, float)) and got == want else "expected %r" % want
    if isinstance(want, int):
        if name in ("c_bigint", "v_bigint"):
            return None if got == str(want) else "expected the string %r" % str(want)
        return None if isinstance(got, int) and got == want else "expected %r" % want
    return None if got == want else "expected %r" % (want,)
