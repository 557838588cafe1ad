"""Values end to end through a cursor: each Python kind bound as a
parameter, echoed back by the test server's dbo.echo and fetched again;
exact numerics, sql_variant, XML and DATETIMEOFFSET from the type fixture;
type casts of a cursor."""

import datetime as dt
from decimal import Decimal

import pytest


@pytest.fixture
def cur(tavrin, test_server):
    conn = test_server.connect(tavrin)
    yield conn.cursor()
    conn.close()


def echo(cur, value):
    cur.execute("EXEC dbo.echo @p1 = :v", {"v": value})
    row = cur.fetchone()
    assert row is not None and len(row) == 1
    return row[0]


UTC_MINUS_8 = dt.timezone(dt.timedelta(hours=-8))


@pytest.mark.parametrize("value", [
    0, -2**63, 2**63 - 1, 1.5, -1e300,
    "ascii", "\u00e9", "a\U0001d11eb", "", "a\x00b\x00",
    b"\x00\xff\x10",
    dt.date(1999, 12, 31), dt.time(12, 34, 56, 123456),
    dt.datetime(2024, 2, 29, 13, 45, 30, 123456),
    True, False, None,
    Decimal("-12345678901234567890.1234567890"), Decimal("0.001"),
    dt.datetime(2024, 1, 2, 3, 4, 5, 678901, UTC_MINUS_8),
], ids=repr)
def test_echo_gives_the_value_back(tavrin, cur, value):
    back = echo(cur, value)
    if isinstance(value, bytes):
        # Sent as VARBINARY(MAX), which fetches as a binary object.
        back = bytes(back)
    elif isinstance(value, dt.time):
        # A time binds as a time stamp (DATETIME2(7)) on 0001-01-01.
        assert back.date() == dt.date(1, 1, 1)
        back = back.time()
    assert type(back) is type(value)
    assert back == value
    if isinstance(value, dt.datetime):
        assert back.utcoffset() == value.utcoffset()


def test_zero_characters_inside_text_are_kept(cur):
    cur.execute("CREATE TABLE #zero (n NVARCHAR(10), v VARCHAR(10), m NVARCHAR(MAX))")
    cur.execute("INSERT INTO #zero VALUES (:a, :b, :c)", ("a\x00b",) * 3)
    cur.execute("SELECT n, v, m FROM #zero")
    assert cur.fetchone() == ("a\x00b",) * 3


def test_binary_objects_come_back_as_their_bytes(tavrin, cur):
    back = echo(cur, tavrin.Binary(b"\x01\x02"))
    assert bytes(back) == b"\x01\x02"


def test_parameter_types_sent(tavrin, test_server, cur):
    # str as NVARCHAR, datetime and time with scale 7, Decimal with its own
    # precision and scale, aware datetimes as DATETIMEOFFSET.
    values = {
        "s": "\u20ac",
        "d": dt.datetime(2020, 1, 2, 3, 4, 5, 6),
        "t": dt.time(1, 2, 3, 4),
        "n": Decimal("-12.340"),
        "o": dt.datetime(2020, 1, 2, tzinfo=UTC_MINUS_8),
    }
    before = len(test_server.events("request"))
    cur.execute("EXEC dbo.echo @p1 = :s, @p2 = :d, @p3 = :t, @p4 = :n, @p5 = :o", values)
    s, d, t, n, o = cur.fetchone()
    assert (s, d, t.time(), n, o) == tuple(values.values())
    assert str(n) == "-12.340" and o.utcoffset() == dt.timedelta(hours=-8)
    request = test_server.wait_events("request", before + 1)[-1]
    # sp_executesql's second argument is the parameter declaration list.
    params = request.get("params", [])
    text = str(params[1].get("value")).upper()
    assert [p.get("type") for p in params[2:]] == ["0xE7", "0x2A", "0x2A", "0x6A", "0x2B"]
    assert "NVARCHAR" in text
    assert "DATETIME2(7)" in text
    assert "DECIMAL(5,3)" in text.replace(" ", "")
    assert "DATETIMEOFFSET(7)" in text


def test_fixture_exact_numerics_variants_xml_and_offsets(cur):
    cur.execute("SELECT c_decimal, c_numeric, c_money, c_smallmoney, c_dto, c_xml, "
                "v_int, v_varchar, v_datetime, v_decimal FROM tavrin_type_fixture WHERE id = 1")
    (dec, num, money, smallmoney, dto, xml, v_int, v_str, v_dt, v_dec) = cur.fetchone()
    assert dec == Decimal("1234567890123456789012345678.0123456789") and type(dec) is Decimal
    assert str(num) == "-12345678.90"
    assert money == Decimal("-922337203685477.5808")
    assert smallmoney == Decimal("214748.3647")
    assert dto.utcoffset() == -dt.timedelta(hours=3, minutes=30)
    assert xml == '<a b="1">x</a>'
    assert (v_int, v_str, v_dt, v_dec) == (42, "caf\u00e9", dt.datetime(2001, 2, 3, 4, 5, 6),
                                           Decimal("1234.567"))
    assert type(v_dec) is Decimal


def test_description_of_fixture_columns(tavrin, cur):
    cur.execute("SELECT id, c_int, c_numeric, c_money, c_nvarchar FROM tavrin_type_fixture")
    id_, c_int, c_numeric, c_money, c_nvarchar = cur.description
    assert c_int.type_code == 304 and c_int.type_code in tavrin.NUMBER
    assert (c_int.display_size, c_int.precision, c_int.scale, c_int.null_ok) == (None, None, None, True)
    assert id_.null_ok is False
    assert (c_numeric.precision, c_numeric.scale) == (10, 2)
    assert (c_money.precision, c_money.scale) == (19, 4)
    assert c_nvarchar.display_size == 50
    assert len(c_int) == 7 and tuple(c_int)[0] == "c_int"
    with pytest.raises(IndexError, match="index out of range"):
        c_int[7]
    assert repr(c_int).endswith('; name="c_int", type_code=304 (INT), display_size=None, internal_size=4, '
                                'precision=None, scale=None, null_ok=True>')


def test_type_cast_to_str_until_cleared(cur):
    sql = "SELECT c_numeric FROM tavrin_type_fixture WHERE id = 1"
    cur.addtypecast(306, str)
    cur.execute(sql)
    assert cur.fetchone()[0] == "-12345678.90"
    cur.cleartypecast()
    cur.execute(sql)
    assert cur.fetchone()[0] == Decimal("-12345678.90")
