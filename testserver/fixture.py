"""The type fixture: one column per T-SQL type the client decodes.

`SELECT * FROM tavrin_type_fixture` answers two rows: id 1 with a value in
every column, id 2 NULL everywhere but id. `COLUMNS` is the expected-value
table the peer tests compare against; `expected_json()` gives it in JSON
form (decimals as strings, bytes as hex, date/time values in ISO text with
seven fraction digits where the type has them).
"""
import decimal
import json

from .tdstypes import MAX, PLP, SqlType, Variant, parse_time_value

D = decimal.Decimal
T = SqlType
CYR = "CYRILLIC_GENERAL_CI_AS"
LAT = "LATIN1_GENERAL_CI_AS"

# (column name, declared type, row-1 value)
COLUMNS = [
    ("id", T("INT", nullable=False), 1),
    ("c_bit", T("BIT"), True),
    ("c_tinyint", T("TINYINT"), 200),
    ("c_smallint", T("SMALLINT"), -32768),
    ("c_int", T("INT"), -2147483648),
    ("c_bigint", T("BIGINT"), 9223372036854775807),
    ("c_real", T("REAL"), 1.5),
    ("c_float", T("FLOAT"), -1234.5678),
    ("c_decimal", T("DECIMAL", precision=38, scale=10), D("1234567890123456789012345678.0123456789")),
    ("c_numeric", T("NUMERIC", precision=10, scale=2), D("-12345678.90")),
    ("c_money", T("MONEY"), D("-922337203685477.5808")),
    ("c_smallmoney", T("SMALLMONEY"), D("214748.3647")),
    ("c_datetime", T("DATETIME"), "2024-02-29 13:45:30.5000000"),
    ("c_smalldatetime", T("SMALLDATETIME"), "2079-06-06 23:59:00.0000000"),
    ("c_date", T("DATE"), "1999-12-31"),
    ("c_time", T("TIME", scale=7), "12:34:56.1234567"),
    ("c_datetime2", T("DATETIME2", scale=7), "2024-02-29 13:45:30.1234567"),
    ("c_dto", T("DATETIMEOFFSET", scale=7), "2024-02-29 13:45:30.1234567 -03:30"),
    ("c_dto_neg", T("DATETIMEOFFSET", scale=3), "2000-01-01 00:10:00.0000000 -00:30"),
    ("c_char", T("CHAR", length=10, collation=LAT), "abc       "),
    ("c_varchar", T("VARCHAR", length=50, collation=LAT), "Grüße €"),
    ("c_varchar_1251", T("VARCHAR", length=50, collation=CYR), "Привет"),
    ("c_nchar", T("NCHAR", length=5), "ab   "),
    ("c_nvarchar", T("NVARCHAR", length=50), "Ωmega ≈ \U0001D11E"),
    ("c_binary", T("BINARY", length=4), bytes.fromhex("01020304")),
    ("c_varbinary", T("VARBINARY", length=10), bytes.fromhex("DEADBEEF")),
    ("c_varchar_max", T("VARCHAR", length=MAX, collation=LAT), "x" * 10000),
    ("c_nvarchar_max", T("NVARCHAR", length=MAX), "ü" * 3000),
    ("c_varbinary_max", T("VARBINARY", length=MAX), bytes(range(256)) * 40),
    ("c_text", T("TEXT", collation=LAT), "text value"),
    ("c_ntext", T("NTEXT"), "ntext värde"),
    ("c_image", T("IMAGE"), bytes.fromhex("89504E4700FF")),
    ("c_guid", T("UNIQUEIDENTIFIER"), "6F9619FF-8B86-D011-B42D-00C04FC964FF"),
    ("c_xml", T("XML"), '<a b="1">x</a>'),
    ("c_udt", T("HIERARCHYID"), bytes.fromhex("58")),
    ("c_rowversion", T("ROWVERSION"), bytes.fromhex("00000000000007D1")),
    ("v_int", T("SQL_VARIANT"), Variant(T("INT"), 42)),
    ("v_tinyint", T("SQL_VARIANT"), Variant(T("TINYINT"), 7)),
    ("v_smallint", T("SQL_VARIANT"), Variant(T("SMALLINT"), -7)),
    ("v_bigint", T("SQL_VARIANT"), Variant(T("BIGINT"), -9000000000)),
    ("v_bit", T("SQL_VARIANT"), Variant(T("BIT"), True)),
    ("v_real", T("SQL_VARIANT"), Variant(T("REAL"), 0.25)),
    ("v_float", T("SQL_VARIANT"), Variant(T("FLOAT"), 3.5)),
    ("v_money", T("SQL_VARIANT"), Variant(T("MONEY"), D("12.3456"))),
    ("v_smallmoney", T("SQL_VARIANT"), Variant(T("SMALLMONEY"), D("-1.5000"))),
    ("v_decimal", T("SQL_VARIANT"), Variant(T("DECIMAL", precision=10, scale=3), D("1234.567"))),
    ("v_numeric", T("SQL_VARIANT"), Variant(T("NUMERIC", precision=5, scale=0), D("-99999"))),
    ("v_datetime", T("SQL_VARIANT"), Variant(T("DATETIME"), "2001-02-03 04:05:06.0000000")),
    ("v_smalldatetime", T("SQL_VARIANT"), Variant(T("SMALLDATETIME"), "2001-02-03 04:05:00.0000000")),
    ("v_date", T("SQL_VARIANT"), Variant(T("DATE"), "2001-02-03")),
    ("v_time", T("SQL_VARIANT"), Variant(T("TIME", scale=3), "04:05:06.7890000")),
    ("v_datetime2", T("SQL_VARIANT"), Variant(T("DATETIME2", scale=7), "2001-02-03 04:05:06.1234567")),
    ("v_dto", T("SQL_VARIANT"), Variant(T("DATETIMEOFFSET", scale=7), "2001-02-03 04:05:06.1234567 -05:45")),
    ("v_guid", T("SQL_VARIANT"), Variant(T("UNIQUEIDENTIFIER"), "00112233-4455-6677-8899-AABBCCDDEEFF")),
    ("v_varchar", T("SQL_VARIANT"), Variant(T("VARCHAR", length=20, collation=LAT), "café")),
    ("v_varchar_1251", T("SQL_VARIANT"), Variant(T("VARCHAR", length=20, collation=CYR), "Мир")),
    ("v_nvarchar", T("SQL_VARIANT"), Variant(T("NVARCHAR", length=20), "Ωmega")),
    ("v_char", T("SQL_VARIANT"), Variant(T("CHAR", length=4, collation=LAT), "ab  ")),
    ("v_nchar", T("SQL_VARIANT"), Variant(T("NCHAR", length=3), "xy ")),
    ("v_varbinary", T("SQL_VARIANT"), Variant(T("VARBINARY", length=8), bytes.fromhex("010203"))),
    ("v_binary", T("SQL_VARIANT"), Variant(T("BINARY", length=2), bytes.fromhex("ABCD"))),
]

# PLP shapes of the MAX columns: chunked with a known length, and unknown length.
WIRE_FORM = {
    "c_varchar_max": dict(chunk=4000, unknown_length=False),
    "c_nvarchar_max": dict(chunk=1000, unknown_length=True),
    "c_varbinary_max": dict(chunk=20000, unknown_length=False),
}

TABLE = ["dbo", "tavrin_type_fixture"]
ROW2_ROWVERSION = bytes.fromhex("00000000000007D2")
NAMES = [c[0] for c in COLUMNS]


def rows():
    """The two rows, as wire values (PLP wrappers on the MAX columns)."""
    r1 = []
    for name, _t, v in COLUMNS:
        if name in WIRE_FORM:
            v = PLP(v, **WIRE_FORM[name])
        r1.append(v)
    r2 = [2] + [None] * (len(COLUMNS) - 1)
    r2[NAMES.index("c_rowversion")] = ROW2_ROWVERSION
    return [r1, r2]


def _json_value(t, v):
    if v is None:
        return None
    if isinstance(v, Variant):
        return {"base": v.base.declaration(), "value": _json_value(v.base, v.value)}
    if isinstance(v, (bytes, bytearray)):
        return v.hex()
    if isinstance(v, D):
        return str(v)
    if isinstance(v, bool):
        return v
    if t.name in ("DATE", "TIME", "DATETIME", "SMALLDATETIME", "DATETIME2", "DATETIMEOFFSET"):
        tv = parse_time_value(v)
        if t.name == "DATE":
            return tv.iso(with_time=False)
        if t.name == "TIME":
            return tv.iso(7, with_date=False)
        return tv.iso(7)
    return v


def expected():
    """[{name, type, nullable, row1, row2}] with JSON-friendly values."""
    out = []
    for name, t, v in COLUMNS:
        out.append({"name": name, "type": t.declaration() if t.name != "UDT" else "HIERARCHYID",
                    "collation": t.collation if t.name in ("CHAR", "VARCHAR", "TEXT") else None,
                    "nullable": t.nullable, "row1": _json_value(t, v),
                    "row2": 2 if name == "id" else (
                        ROW2_ROWVERSION.hex() if name == "c_rowversion" else None)})
    return out


def expected_json():
    return json.dumps(expected(), ensure_ascii=False, indent=1)
