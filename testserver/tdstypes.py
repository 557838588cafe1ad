"""The typed catalogue: T-SQL column types, their TDS type info and values.

`SqlType` describes one declared T-SQL type (name, length/precision/scale,
collation, nullability). `wire(version)` gives the type as it goes out to a
client of that TDS version (SQL Server's downgrades for old clients), and
`type_info` / `encode` give its COLMETADATA type info and ROW bytes. Values
arrive as Python values or as SQLite storage values (text for dates).

Version values are canonical: 0x70000000, 0x71000001, 0x72090002,
0x730A0003, 0x730B0003, 0x74000004.
"""
import datetime
import decimal
import re
import struct
import uuid

V70, V71, V72, V73A, V73B, V74 = 0x70000000, 0x71000001, 0x72090002, 0x730A0003, 0x730B0003, 0x74000004

# TDS type bytes (MS-TDS 2.2.5.4)
NULLTYPE, INT1, BIT, INT2, INT4, DATETIM4, FLT4, MONEY, DATETIME, FLT8, MONEY4, INT8 = (
    0x1F, 0x30, 0x32, 0x34, 0x38, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x7A, 0x7F)
GUID, INTN, DECIMALN, NUMERICN, BITN, FLTN, MONEYN, DATETIMN = (
    0x24, 0x26, 0x6A, 0x6C, 0x68, 0x6D, 0x6E, 0x6F)
DATEN, TIMEN, DATETIME2N, DATETIMEOFFSETN = 0x28, 0x29, 0x2A, 0x2B
BIGVARBIN, BIGVARCHR, BIGBINARY, BIGCHAR, NVARCHAR, NCHAR = 0xA5, 0xA7, 0xAD, 0xAF, 0xE7, 0xEF
XML, UDT, TEXT, IMAGE, NTEXT, SSVARIANT = 0xF1, 0xF0, 0x23, 0x22, 0x63, 0x62

PLP_NULL = b"\xff" * 8
PLP_UNKNOWN = b"\xfe" + b"\xff" * 7

# Collations: 5 bytes (LCID low 16, flags/version word, sort id).
COLLATIONS = {
    "SQL_LATIN1_GENERAL_CP1_CI_AS": (bytes.fromhex("0904D00034"), "cp1252"),
    "SQL_LATIN1_GENERAL_CP1_CS_AS": (bytes.fromhex("0904D00033"), "cp1252"),
    "LATIN1_GENERAL_CI_AS": (bytes.fromhex("0904D00000"), "cp1252"),
    "LATIN1_GENERAL_CS_AS": (bytes.fromhex("0904C00000"), "cp1252"),
    "LATIN1_GENERAL_BIN": (bytes.fromhex("0904000000"), "cp1252"),
    "CYRILLIC_GENERAL_CI_AS": (bytes.fromhex("1904D00000"), "cp1251"),
    "CYRILLIC_GENERAL_CS_AS": (bytes.fromhex("1904C00000"), "cp1251"),
    "SQL_CYRILLIC_GENERAL_CP1251_CI_AS": (bytes.fromhex("1904D00069"), "cp1251"),
}
DEFAULT_COLLATION = "SQL_LATIN1_GENERAL_CP1_CI_AS"

DAY0_DATE = datetime.date(1, 1, 1)
DAY0_DATETIME = datetime.date(1900, 1, 1)
TICKS_PER_DAY = 86400 * 10 ** 7


class TimeValue:
    """A date/time with 100 ns precision and an optional offset (minutes).

    `days` counts from 0001-01-01 (None for a plain time), `ticks` is the
    time of day in 100 ns, `offset` is minutes east of UTC (None if none).
    """

    __slots__ = ("days", "ticks", "offset")

    def __init__(self, days, ticks, offset=None):
        self.days, self.ticks, self.offset = days, ticks, offset

    @property
    def date(self):
        return DAY0_DATE + datetime.timedelta(days=self.days)

    def iso(self, digits=7, with_date=True, with_time=True):
        parts = []
        if with_date and self.days is not None:
            parts.append(self.date.isoformat())
        if with_time:
            s, frac = divmod(self.ticks, 10 ** 7)
            t = "%02d:%02d:%02d" % (s // 3600, s // 60 % 60, s % 60)
            if digits:
                t += "." + ("%07d" % frac)[:digits]
            parts.append(t)
        txt = " ".join(parts)
        if self.offset is not None:
            sign = "-" if self.offset < 0 else "+"
            txt += " %s%02d:%02d" % (sign, abs(self.offset) // 60, abs(self.offset) % 60)
        return txt

    def __repr__(self):
        return "TimeValue(%s)" % self.iso()


_TS_RE = re.compile(
    r"^\s*(?:(\d{4})-(\d{1,2})-(\d{1,2}))?[T ]?\s*"
    r"(?:(\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?)?\s*"
    r"(?:(Z)|([+-])(\d{1,2}):?(\d{2}))?\s*$")


def parse_time_value(v):
    """Text, datetime, date or time into a TimeValue (None if impossible)."""
    if isinstance(v, TimeValue):
        return v
    if isinstance(v, datetime.datetime):
        days = (v.date() - DAY0_DATE).days
        ticks = ((v.hour * 60 + v.minute) * 60 + v.second) * 10 ** 7 + v.microsecond * 10
        off = None
        if v.tzinfo is not None:
            off = int(v.utcoffset().total_seconds() // 60)
        return TimeValue(days, ticks, off)
    if isinstance(v, datetime.date):
        return TimeValue((v - DAY0_DATE).days, 0)
    if isinstance(v, datetime.time):
        return TimeValue(None, ((v.hour * 60 + v.minute) * 60 + v.second) * 10 ** 7 + v.microsecond * 10)
    if isinstance(v, bytes):
        v = v.decode("utf-8", "replace")
    if not isinstance(v, str):
        return None
    m = _TS_RE.match(v)
    if not m or (m.group(1) is None and m.group(4) is None):
        return None
    days = None
    if m.group(1):
        days = (datetime.date(int(m.group(1)), int(m.group(2)), int(m.group(3))) - DAY0_DATE).days
    ticks = 0
    if m.group(4):
        frac = (m.group(7) or "")[:7].ljust(7, "0")
        ticks = ((int(m.group(4)) * 60 + int(m.group(5))) * 60 + int(m.group(6) or 0)) * 10 ** 7 + int(frac)
    off = None
    if m.group(8):
        off = 0
    elif m.group(9):
        off = (int(m.group(10)) * 60 + int(m.group(11))) * (-1 if m.group(9) == "-" else 1)
    return TimeValue(days, ticks, off)


def decimal_len(precision):
    if precision <= 9:
        return 5
    if precision <= 19:
        return 9
    if precision <= 28:
        return 13
    return 17


DEC_CTX = decimal.Context(prec=80)


def to_decimal(v, scale):
    with decimal.localcontext(DEC_CTX):
        return _to_decimal(v, scale)


def _to_decimal(v, scale):
    if isinstance(v, bytes):
        v = v.decode()
    if isinstance(v, float):
        d = decimal.Decimal(repr(v))
    else:
        d = decimal.Decimal(str(v).strip())
    return d.quantize(decimal.Decimal(1).scaleb(-scale), rounding=decimal.ROUND_HALF_UP)


def time_len(scale):
    return 3 if scale <= 2 else (4 if scale <= 4 else 5)


def time_bytes(ticks7, scale):
    t = ticks7 // 10 ** (7 - scale)
    return t.to_bytes(time_len(scale), "little")


def us_varchar(s):
    b = s.encode("utf-16-le")
    return struct.pack("<H", len(b) // 2) + b


def b_varchar(s):
    b = s.encode("utf-16-le")
    return struct.pack("<B", len(b) // 2) + b


class PLP:
    """A value to be sent in PLP form with a given chunking."""

    def __init__(self, value, chunk=8000, unknown_length=False):
        self.value, self.chunk, self.unknown_length = value, chunk, unknown_length


class Variant:
    """A sql_variant value: its base type and base value."""

    def __init__(self, base, value):
        self.base, self.value = base, value


_NAME_ALIASES = {
    "INTEGER": "INT", "DOUBLE": "FLOAT", "DOUBLE PRECISION": "FLOAT", "DEC": "DECIMAL",
    "CHARACTER": "CHAR", "NATIONAL CHAR": "NCHAR", "NATIONAL CHARACTER": "NCHAR",
    "TIMESTAMP": "ROWVERSION", "BOOLEAN": "BIT", "BOOL": "BIT", "STRING": "NVARCHAR",
    "CLOB": "TEXT", "BLOB": "VARBINARY", "NUMBER": "NUMERIC",
}

KNOWN = {"BIT", "TINYINT", "SMALLINT", "INT", "BIGINT", "REAL", "FLOAT", "DECIMAL", "NUMERIC",
         "MONEY", "SMALLMONEY", "DATETIME", "SMALLDATETIME", "DATE", "TIME", "DATETIME2",
         "DATETIMEOFFSET", "CHAR", "VARCHAR", "NCHAR", "NVARCHAR", "BINARY", "VARBINARY",
         "TEXT", "NTEXT", "IMAGE", "UNIQUEIDENTIFIER", "XML", "SQL_VARIANT", "ROWVERSION",
         "UDT", "HIERARCHYID", "GEOMETRY", "GEOGRAPHY", "SYSNAME"}

MAX = -1


class SqlType:
    """One declared T-SQL type."""

    def __init__(self, name, length=None, precision=None, scale=None, collation=None,
                 nullable=True, usertype=0, udt=None, identity=False):
        self.name = name            # canonical upper-case name
        self.length = length        # characters/bytes, MAX (-1) for (max)
        self.precision = precision
        self.scale = scale
        self.collation = (collation or DEFAULT_COLLATION).upper()
        self.nullable = nullable
        self.usertype = usertype
        self.udt = udt              # (db, schema, type name, assembly-qualified name)
        self.identity = identity
        n = name
        if n == "FLOAT" and precision is not None and precision <= 24:
            self.name = "REAL"
        if n in ("DECIMAL", "NUMERIC"):
            self.precision = 18 if precision is None else precision
            self.scale = 0 if scale is None else scale
        if n in ("TIME", "DATETIME2", "DATETIMEOFFSET"):
            self.scale = 7 if scale is None else scale
            if precision is not None and scale is None:
                self.scale = precision
        if n in ("CHAR", "VARCHAR", "NCHAR", "NVARCHAR", "BINARY", "VARBINARY") and length is None:
            self.length = 1
        if n == "SYSNAME":
            self.name, self.length = "NVARCHAR", 128
        if n == "ROWVERSION":
            self.usertype = 80
            self.nullable = False
        if n in ("HIERARCHYID", "GEOMETRY", "GEOGRAPHY"):
            self.udt = ("master", "sys", n.lower(),
                        "Microsoft.SqlServer.Types.Sql%s, Microsoft.SqlServer.Types, "
                        "Version=11.0.0.0, Culture=neutral, PublicKeyToken=89845dcd8080cc91"
                        % {"HIERARCHYID": "HierarchyId", "GEOMETRY": "Geometry",
                           "GEOGRAPHY": "Geography"}[n])
            self.name = "UDT"
        if self.name == "UDT" and self.udt is None:
            self.udt = ("master", "dbo", "udt", "Udt, Udt, Version=1.0.0.0")

    def copy(self, **kw):
        t = SqlType.__new__(SqlType)
        t.__dict__.update(self.__dict__)
        t.__dict__.update(kw)
        return t

    @property
    def encoding(self):
        return COLLATIONS.get(self.collation, COLLATIONS[DEFAULT_COLLATION])[1]

    @property
    def collation_bytes(self):
        return COLLATIONS.get(self.collation, COLLATIONS[DEFAULT_COLLATION])[0]

    def declaration(self):
        n = self.name
        if n in ("DECIMAL", "NUMERIC"):
            return "%s(%d,%d)" % (n, self.precision, self.scale)
        if n in ("TIME", "DATETIME2", "DATETIMEOFFSET"):
            return "%s(%d)" % (n, self.scale)
        if n in ("CHAR", "VARCHAR", "NCHAR", "NVARCHAR", "BINARY", "VARBINARY"):
            return "%s(%s)" % (n, "MAX" if self.length == MAX else self.length)
        return n

    def __repr__(self):
        return "SqlType(%s%s)" % (self.declaration(), "" if self.nullable else " NOT NULL")

    # -- downgrade for old clients
    def wire(self, version):
        n = self.name
        if version < V73A and n in ("DATE", "TIME", "DATETIME2", "DATETIMEOFFSET"):
            width = {"DATE": 10, "TIME": 8, "DATETIME2": 19, "DATETIMEOFFSET": 26}[n]
            if n != "DATE" and self.scale:
                width += self.scale + 1
            t = self.copy(name="NVARCHAR", length=width, scale=None, precision=None)
            t.text_of = self
            return t
        if version < V72:
            if n == "VARCHAR" and self.length == MAX:
                return self.copy(name="TEXT", length=None)
            if n == "NVARCHAR" and self.length == MAX:
                return self.copy(name="NTEXT", length=None)
            if n == "VARBINARY" and self.length == MAX:
                return self.copy(name="IMAGE", length=None)
            if n == "XML":
                return self.copy(name="NTEXT")
            if n == "UDT":
                return self.copy(name="IMAGE")
        if version < V71 and n in ("CHAR", "VARCHAR", "TEXT") and self.collation != DEFAULT_COLLATION:
            # No collations in TDS 7.0: text goes out in the server's code page.
            return self.copy(collation=DEFAULT_COLLATION).wire(version)
        if version < V71 and n == "SQL_VARIANT":
            t = self.copy(name="NVARCHAR", length=4000)
            t.text_of = self
            return t
        return self

    # -- COLMETADATA
    def tds_type(self):
        n, nl = self.name, self.nullable
        fixed = {"TINYINT": (INT1, 1), "SMALLINT": (INT2, 2), "INT": (INT4, 4), "BIGINT": (INT8, 8),
                 "BIT": (BIT, 1), "REAL": (FLT4, 4), "FLOAT": (FLT8, 8), "MONEY": (MONEY, 8),
                 "SMALLMONEY": (MONEY4, 4), "DATETIME": (DATETIME, 8), "SMALLDATETIME": (DATETIM4, 4)}
        if n in fixed:
            t, size = fixed[n]
            if not nl:
                return t
            return {INT1: INTN, INT2: INTN, INT4: INTN, INT8: INTN, BIT: BITN, FLT4: FLTN, FLT8: FLTN,
                    MONEY: MONEYN, MONEY4: MONEYN, DATETIME: DATETIMN, DATETIM4: DATETIMN}[t]
        return {"DECIMAL": DECIMALN, "NUMERIC": NUMERICN, "DATE": DATEN, "TIME": TIMEN,
                "DATETIME2": DATETIME2N, "DATETIMEOFFSET": DATETIMEOFFSETN, "CHAR": BIGCHAR,
                "VARCHAR": BIGVARCHR, "NCHAR": NCHAR, "NVARCHAR": NVARCHAR, "BINARY": BIGBINARY,
                "VARBINARY": BIGVARBIN, "TEXT": TEXT, "NTEXT": NTEXT, "IMAGE": IMAGE,
                "UNIQUEIDENTIFIER": GUID, "XML": XML, "SQL_VARIANT": SSVARIANT, "UDT": UDT,
                "ROWVERSION": BIGBINARY}[n]

    def fixed_size(self):
        return {"TINYINT": 1, "SMALLINT": 2, "INT": 4, "BIGINT": 8, "BIT": 1, "REAL": 4, "FLOAT": 8,
                "MONEY": 8, "SMALLMONEY": 4, "DATETIME": 8, "SMALLDATETIME": 4}.get(self.name)

    def max_bytes(self):
        n = self.name
        if self.length == MAX:
            return 0xFFFF
        if n in ("NCHAR", "NVARCHAR"):
            return self.length * 2
        if n == "ROWVERSION":
            return 8
        return self.length

    def is_plp(self, version):
        return version >= V72 and (self.length == MAX or self.name in ("XML", "UDT"))

    def type_info(self, version):
        t = self.tds_type()
        n = self.name
        out = bytearray([t])
        if t in (INTN, BITN, FLTN, MONEYN, DATETIMN):
            out.append(self.fixed_size())
        elif t == GUID:
            out.append(16)
        elif t in (DECIMALN, NUMERICN):
            out += bytes([decimal_len(self.precision), self.precision, self.scale])
        elif t == DATEN:
            pass
        elif t in (TIMEN, DATETIME2N, DATETIMEOFFSETN):
            out.append(self.scale)
        elif t in (BIGCHAR, BIGVARCHR, NCHAR, NVARCHAR):
            out += struct.pack("<H", self.max_bytes())
            if version >= V71:
                out += self.collation_bytes
        elif t in (BIGBINARY, BIGVARBIN):
            out += struct.pack("<H", self.max_bytes())
        elif t in (TEXT, NTEXT, IMAGE):
            out += struct.pack("<I", 0x7FFFFFFF if t != NTEXT else 0x7FFFFFFE)
            if t != IMAGE and version >= V71:
                out += self.collation_bytes
        elif t == XML:
            out.append(0)                               # no schema collection
        elif t == UDT:
            out += struct.pack("<H", 0xFFFF)
            db, schema, tname, aqn = self.udt
            out += b_varchar(db) + b_varchar(schema) + b_varchar(tname) + us_varchar(aqn)
        elif t == SSVARIANT:
            out += struct.pack("<I", 8009)
        elif n and t in (INT1, INT2, INT4, INT8, BIT, FLT4, FLT8, MONEY, MONEY4, DATETIME, DATETIM4):
            pass
        return bytes(out)

    def has_table_name(self):
        return self.tds_type() in (TEXT, NTEXT, IMAGE)

    def flags(self):
        f = 0x0001 if self.nullable else 0
        f |= 0x0008  # updatable: unknown
        if self.identity:
            f |= 0x0010
        if self.name == "ROWVERSION":
            f = (f & ~0x000C)
        if self.collation.endswith("_CS_AS"):
            f |= 0x0002
        if getattr(self, "hidden", False):
            f |= 0x2000          # fHidden (browse mode)
        if getattr(self, "key", False):
            f |= 0x4000          # fKey (browse mode)
        return f

    # -- ROW values
    def raw_value(self, v):
        """The value's data bytes without a length prefix (for variants too)."""
        n = self.name
        if getattr(self, "text_of", None) is not None:
            return self._text_of_value(v).encode("utf-16-le")
        if n == "TINYINT":
            return struct.pack("<B", int(_num(v)) & 0xFF)
        if n == "SMALLINT":
            return struct.pack("<h", int(_num(v)))
        if n == "INT":
            return struct.pack("<i", int(_num(v)))
        if n == "BIGINT":
            return struct.pack("<q", int(_num(v)))
        if n == "BIT":
            return b"\x01" if _truthy(v) else b"\x00"
        if n == "REAL":
            return struct.pack("<f", float(_num(v)))
        if n == "FLOAT":
            return struct.pack("<d", float(_num(v)))
        if n in ("MONEY", "SMALLMONEY"):
            units = int(to_decimal(v, 4).scaleb(4, DEC_CTX))
            if n == "SMALLMONEY":
                return struct.pack("<i", units)
            return struct.pack("<iI", units >> 32, units & 0xFFFFFFFF)
        if n in ("DECIMAL", "NUMERIC"):
            d = to_decimal(v, self.scale)
            mag = abs(int(d.scaleb(self.scale, DEC_CTX)))
            return bytes([0 if d < 0 else 1]) + mag.to_bytes(decimal_len(self.precision) - 1, "little")
        if n in ("DATETIME", "SMALLDATETIME", "DATE", "TIME", "DATETIME2", "DATETIMEOFFSET"):
            return self._time_raw(v)
        if n in ("CHAR", "VARCHAR", "TEXT"):
            if isinstance(v, bytes):
                b = v
            else:
                b = _text(v).encode(self.encoding, "replace")
            if n == "CHAR":
                b = b.ljust(self.length, b" ")
            return b
        if n in ("NCHAR", "NVARCHAR", "NTEXT", "XML"):
            s = _text(v)
            if n == "NCHAR":
                s = s.ljust(self.length)
            return s.encode("utf-16-le")
        if n in ("BINARY", "VARBINARY", "IMAGE", "UDT", "ROWVERSION"):
            b = _bytes(v)
            if n == "BINARY":
                b = b.ljust(self.length, b"\x00")
            return b
        if n == "UNIQUEIDENTIFIER":
            if isinstance(v, (bytes, bytearray)) and len(v) == 16:
                return bytes(v)
            return uuid.UUID(_text(v).strip("{}")).bytes_le
        raise ValueError("no value encoder for %s" % n)

    def _text_of_value(self, v):
        base = self.text_of
        if base.name == "SQL_VARIANT":
            v = _stored_variant(v)
            if isinstance(v, Variant):
                v = v.value
            return _text(v)
        tv = parse_time_value(v)
        if tv is None:
            return _text(v)
        if base.name == "DATE":
            return tv.iso(with_time=False)
        if base.name == "TIME":
            return tv.iso(base.scale, with_date=False)
        if base.name == "DATETIME2":
            return tv.iso(base.scale)
        tv2 = TimeValue(tv.days or 0, tv.ticks, tv.offset or 0)
        return tv2.iso(base.scale)

    def _time_raw(self, v):
        tv = parse_time_value(v)
        if tv is None:
            raise ValueError("not a date/time value: %r" % (v,))
        n = self.name
        days = tv.days if tv.days is not None else (DAY0_DATETIME - DAY0_DATE).days
        if n == "DATETIME":
            d = days - (DAY0_DATETIME - DAY0_DATE).days
            t300 = (tv.ticks * 300 + 5 * 10 ** 6) // 10 ** 7
            if t300 >= 300 * 86400:
                t300 -= 300 * 86400
                d += 1
            return struct.pack("<iI", d, t300)
        if n == "SMALLDATETIME":
            d = days - (DAY0_DATETIME - DAY0_DATE).days
            mins = (tv.ticks + 30 * 10 ** 7) // (60 * 10 ** 7)
            if mins >= 1440:
                mins -= 1440
                d += 1
            return struct.pack("<HH", d, mins)
        if n == "DATE":
            return days.to_bytes(3, "little")
        if n == "TIME":
            return time_bytes(tv.ticks, self.scale)
        if n == "DATETIME2":
            return time_bytes(tv.ticks, self.scale) + days.to_bytes(3, "little")
        # DATETIMEOFFSET: the UTC moment, then the offset
        off = tv.offset or 0
        total = days * TICKS_PER_DAY + tv.ticks - off * 60 * 10 ** 7
        udays, uticks = divmod(total, TICKS_PER_DAY)
        return time_bytes(uticks, self.scale) + udays.to_bytes(3, "little") + struct.pack("<h", off)

    def encode(self, v, version):
        """The ROW bytes of one value (None = NULL)."""
        t = self.tds_type()
        if t == SSVARIANT:
            return self._encode_variant(v, version)
        if isinstance(v, PLP) and not self.is_plp(version):
            v = v.value
        if t in (TEXT, NTEXT, IMAGE):
            if v is None:
                return b"\x00"
            data = self.raw_value(v)
            return b"\x10" + b"\x7a" * 16 + b"\x00" * 7 + b"\x01" + struct.pack("<i", len(data)) + data
        if self.is_plp(version):
            if v is None:
                return PLP_NULL
            chunk, unknown = 8000, False
            if isinstance(v, PLP):
                chunk, unknown, v = v.chunk, v.unknown_length, v.value
            data = self.raw_value(v)
            out = bytearray(PLP_UNKNOWN if unknown else struct.pack("<Q", len(data)))
            for i in range(0, len(data), chunk):
                part = data[i:i + chunk]
                out += struct.pack("<I", len(part)) + part
            out += b"\x00\x00\x00\x00"
            return bytes(out)
        if t in (INT1, INT2, INT4, INT8, BIT, FLT4, FLT8, MONEY, MONEY4, DATETIME, DATETIM4):
            if v is None:
                raise ValueError("NULL in a NOT NULL column")
            return self.raw_value(v)
        if t in (INTN, BITN, FLTN, MONEYN, DATETIMN, GUID, DECIMALN, NUMERICN, DATEN, TIMEN,
                 DATETIME2N, DATETIMEOFFSETN):
            if v is None:
                return b"\x00"
            data = self.raw_value(v)
            return bytes([len(data)]) + data
        # USHORT-length types
        if v is None:
            return b"\xff\xff"
        data = self.raw_value(v)
        limit = self.max_bytes()
        if len(data) > limit:
            data = data[:limit]
        return struct.pack("<H", len(data)) + data

    def encoder(self, version):
        """A function value → ROW bytes, with fast paths for the common types."""
        t = self.tds_type()
        fmt = {INT1: "<B", INT2: "<h", INT4: "<i", INT8: "<q", FLT8: "<d", FLT4: "<f"}
        conv = {INT1: int, INT2: int, INT4: int, INT8: int, FLT8: float, FLT4: float}
        generic = self.encode

        if t in fmt:
            pack = struct.Struct(fmt[t]).pack
            cv = conv[t]

            def fixed(v):
                if isinstance(v, (int, float)) and not isinstance(v, bool):
                    return pack(cv(v))
                return generic(v, version)
            return fixed
        if t in (INTN, FLTN):
            size = self.fixed_size()
            code = {(INTN, 1): INT1, (INTN, 2): INT2, (INTN, 4): INT4, (INTN, 8): INT8,
                    (FLTN, 4): FLT4, (FLTN, 8): FLT8}[(t, size)]
            pack = struct.Struct("<B" + fmt[code][1]).pack
            cv = conv[code]

            def nfixed(v):
                if v is None:
                    return b"\x00"
                if isinstance(v, (int, float)) and not isinstance(v, bool):
                    return pack(size, cv(v))
                return generic(v, version)
            return nfixed
        if t in (NVARCHAR, BIGVARCHR) and not self.is_plp(version) and getattr(self, "text_of", None) is None:
            limit = self.max_bytes()
            enc = "utf-16-le" if t == NVARCHAR else self.encoding
            hdr = struct.Struct("<H").pack

            def text(v):
                if v is None:
                    return b"\xff\xff"
                if isinstance(v, str):
                    b = v.encode(enc, "replace")[:limit]
                    return hdr(len(b)) + b
                return generic(v, version)
            return text
        return lambda v: generic(v, version)

    def _encode_variant(self, v, version):
        if v is None:
            return b"\x00\x00\x00\x00"
        v = _stored_variant(v)
        if not isinstance(v, Variant):
            v = Variant(getattr(self, "variant_base", None) or infer_type([v]), v)
        base = v.base.copy(nullable=True).wire(version)
        if getattr(base, "text_of", None) is not None:
            base = SqlType("NVARCHAR", length=4000)
            value = v.base.wire(version)._text_of_value(v.value)
        else:
            value = v.value
        data = base.raw_value(value)
        n = base.name
        fixed = {"TINYINT": INT1, "SMALLINT": INT2, "INT": INT4, "BIGINT": INT8, "BIT": BIT,
                 "REAL": FLT4, "FLOAT": FLT8, "MONEY": MONEY, "SMALLMONEY": MONEY4,
                 "DATETIME": DATETIME, "SMALLDATETIME": DATETIM4}
        if n in fixed:
            head = bytes([fixed[n], 0])
        elif n == "UNIQUEIDENTIFIER":
            head = bytes([GUID, 0])
        elif n in ("DECIMAL", "NUMERIC"):
            head = bytes([DECIMALN if n == "DECIMAL" else NUMERICN, 2, base.precision, base.scale])
        elif n == "DATE":
            head = bytes([DATEN, 0])
        elif n in ("TIME", "DATETIME2", "DATETIMEOFFSET"):
            head = bytes([{"TIME": TIMEN, "DATETIME2": DATETIME2N, "DATETIMEOFFSET": DATETIMEOFFSETN}[n],
                          1, base.scale])
        elif n in ("BINARY", "VARBINARY"):
            head = bytes([BIGBINARY if n == "BINARY" else BIGVARBIN, 2]) + struct.pack("<H", base.max_bytes())
        elif n in ("CHAR", "VARCHAR", "NCHAR", "NVARCHAR"):
            tt = {"CHAR": BIGCHAR, "VARCHAR": BIGVARCHR, "NCHAR": NCHAR, "NVARCHAR": NVARCHAR}[n]
            head = bytes([tt, 7]) + base.collation_bytes + struct.pack("<H", base.max_bytes())
        else:
            raise ValueError("type %s cannot be held by sql_variant" % n)
        body = head + data
        return struct.pack("<I", len(body)) + body


def _stored_variant(v):
    """A sql_variant column's stored cell as its Variant (rpc keeps that form)."""
    if isinstance(v, bytes):
        from .rpc import variant_of_cell   # rpc is built on this module
        return variant_of_cell(v)
    return v


def _num(v):
    if isinstance(v, bytes):
        v = v.decode()
    if isinstance(v, str):
        v = v.strip()
        try:
            return int(v)
        except ValueError:
            return float(v)
    if isinstance(v, decimal.Decimal):
        return v
    return v


def _truthy(v):
    if isinstance(v, str):
        return v.strip().lower() not in ("0", "false", "")
    return bool(v)


def _text(v):
    if isinstance(v, bytes):
        return v.decode("utf-8", "replace")
    if isinstance(v, float):
        return repr(v)
    if isinstance(v, TimeValue):
        return v.iso()
    return str(v)


def _bytes(v):
    if isinstance(v, (bytes, bytearray, memoryview)):
        return bytes(v)
    if isinstance(v, int):
        return v.to_bytes(8, "big", signed=True)
    return _text(v).encode("utf-8")


_TYPE_RE = re.compile(r"^\s*([A-Za-z_][A-Za-z0-9_ ]*?)\s*(?:\(\s*(-?\d+|MAX)\s*(?:,\s*(\d+)\s*)?\))?\s*$", re.I)


def parse_type(text, nullable=True, collation=None):
    """A declared type text ("NVARCHAR(50)", "decimal(10,2)", "varchar(max)")."""
    words = text.strip()
    m = _TYPE_RE.match(words)
    if not m:
        return None
    base = " ".join(m.group(1).upper().split())
    base = _NAME_ALIASES.get(base, base)
    if base.startswith("NATIONAL CHARACTER VARYING") or base == "NCHAR VARYING":
        base = "NVARCHAR"
    if base in ("CHAR VARYING", "CHARACTER VARYING"):
        base = "VARCHAR"
    if base not in KNOWN:
        return None
    a, b = m.group(2), m.group(3)
    length = precision = scale = None
    if a is not None:
        av = MAX if a.upper() == "MAX" or a == "-1" else int(a)
        if base in ("DECIMAL", "NUMERIC"):
            precision, scale = av, (int(b) if b else 0)
        elif base == "FLOAT":
            precision = av
        elif base in ("TIME", "DATETIME2", "DATETIMEOFFSET"):
            scale = av
        else:
            length = av
    return SqlType(base, length, precision, scale, collation=collation, nullable=nullable)


def infer_type(values):
    """A type for an expression column from its values."""
    kind = None
    longest = 0
    big = False
    for v in values:
        if v is None:
            continue
        if isinstance(v, bool):
            k = "BIT"
        elif isinstance(v, int):
            k = "INT"
            if not -2 ** 31 <= v < 2 ** 31:
                big = True
        elif isinstance(v, float):
            k = "FLOAT"
        elif isinstance(v, decimal.Decimal):
            k = "DECIMAL"
        elif isinstance(v, (bytes, bytearray, memoryview)):
            k = "VARBINARY"
            longest = max(longest, len(v))
        elif isinstance(v, TimeValue):
            k = "DATETIMEOFFSET" if v.offset is not None else "DATETIME2"
        else:
            k = "NVARCHAR"
            longest = max(longest, len(str(v)))
        if kind is None:
            kind = k
        elif kind != k:
            if {kind, k} <= {"INT", "FLOAT"}:
                kind = "FLOAT"
            elif {kind, k} <= {"INT", "BIT"}:
                kind = "INT"
            else:
                kind = "NVARCHAR"
                longest = max(longest, 64)
    if kind is None or kind == "INT":
        return SqlType("BIGINT" if big else "INT")
    if kind == "NVARCHAR":
        return SqlType("NVARCHAR", length=4000 if longest <= 4000 else MAX)
    if kind == "VARBINARY":
        return SqlType("VARBINARY", length=8000 if longest <= 8000 else MAX)
    if kind == "DECIMAL":
        return SqlType("DECIMAL", precision=38, scale=10)
    return SqlType(kind)


_TABLE_TYPE_RE = re.compile(r"^\s*((?:\[[^\]]+\]|[A-Za-z_#][\w#$@]*)(?:\s*\.\s*(?:\[[^\]]+\]|[A-Za-z_][\w#$@]*)){0,2})"
                            r"(\s+READONLY)?\s*$", re.I)


def parse_param_type(text):
    """A parameter's declared type: a T-SQL type, or a user-defined table type
    ("dbo.LineItems READONLY"), which gives a TABLE SqlType that keeps the
    type's name in `table_type`."""
    t = parse_type(text)
    if t is not None:
        return t
    m = _TABLE_TYPE_RE.match(text or "")
    if not m or (not m.group(2) and "." not in m.group(1)):
        return None
    t = SqlType("TABLE")
    t.table_type = m.group(1)
    return t
