"""RPC request parsing and RETURNVALUE tokens.

An RPC request is one or more calls (procedure by id or by name, option
flags, parameters with TYPE_INFO). Parameter values come out as Python
ints, floats, Decimals, str (dates and times as ISO text, with the offset
for DATETIMEOFFSET), bytes, Variant (sql_variant: its base type and value)
or None; `info_sqltype` gives the T-SQL type a TYPE_INFO declares, so an
echoed value goes back in the type it came in. 8-bit text is decoded by the
collation it carries; TDS 7.0 sends no collations. A table-valued parameter
(TABLETYPE, from TDS 7.3) comes out as a TableValue: its type name, the
TYPE_INFO of every column and the rows (values of columns sent with
fDefault are None).
"""
import decimal
import struct
import uuid

from .tdstypes import (BIGBINARY, BIGCHAR, BIGVARBIN, BIGVARCHR, BIT, BITN, DATEN, DATETIM4, DATETIME,
                       DATETIME2N, DATETIMEOFFSETN, DATETIMN, DECIMALN, FLT4, FLT8, FLTN, GUID, IMAGE, INT1,
                       INT2, INT4, INT8, INTN, MONEY, MONEY4, MONEYN, NCHAR, NTEXT, NULLTYPE, NUMERICN,
                       NVARCHAR, SSVARIANT, TEXT, TIMEN, XML, COLLATIONS, DEFAULT_COLLATION, MAX, V72, V74,
                       SqlType, TimeValue, Variant, b_varchar)

PROC_NAMES = {1: "sp_cursor", 2: "sp_cursoropen", 3: "sp_cursorprepare", 4: "sp_cursorexecute",
              5: "sp_cursorprepexec", 6: "sp_cursorunprepare", 7: "sp_cursorfetch", 8: "sp_cursoroption",
              9: "sp_cursorclose", 10: "sp_executesql", 11: "sp_prepare", 12: "sp_execute",
              13: "sp_prepexec", 14: "sp_prepexecrpc", 15: "sp_unprepare"}

FIXED = {INT1: 1, BIT: 1, INT2: 2, INT4: 4, INT8: 8, DATETIM4: 4, FLT4: 4, MONEY: 8, DATETIME: 8,
         FLT8: 8, MONEY4: 4, NULLTYPE: 0}

CODEPAGES = {1252: "cp1252", 1251: "cp1251"}


TABLETYPE = 0xF3
TVP_ROW, TVP_END, TVP_ORDER_UNIQUE, TVP_COLUMN_ORDERING = 0x01, 0x00, 0x10, 0x11
TVP_COL_DEFAULT = 0x200


class RpcError(Exception):
    pass


class TableValue:
    """A table-valued parameter as sent: type name parts, columns, rows."""

    def __init__(self, db, schema, name, columns, rows):
        self.db, self.schema, self.name = db, schema, name
        self.columns = columns        # [(flags, TYPE_INFO dict)]
        self.rows = rows              # [[value per column]]

    @property
    def type_name(self):
        return ".".join(p for p in (self.schema, self.name) if p)


class Reader:
    def __init__(self, data, pos=0):
        self.d, self.p = data, pos

    def take(self, n):
        if self.p + n > len(self.d):
            raise RpcError("RPC request truncated")
        b = self.d[self.p:self.p + n]
        self.p += n
        return b

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def i32(self):
        return struct.unpack("<i", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def bvarchar(self):
        n = self.u8()
        return self.take(2 * n).decode("utf-16-le", "replace")

    def usvarchar(self):
        n = self.u16()
        return self.take(2 * n).decode("utf-16-le", "replace")

    @property
    def left(self):
        return len(self.d) - self.p


class Param:
    def __init__(self, name, status, tds_type, value, info):
        self.name, self.status, self.tds_type, self.value, self.info = name, status, tds_type, value, info

    @property
    def sqltype(self):
        return info_sqltype(self.info)

    def log(self):
        v = self.value
        if isinstance(v, Variant):
            v = v.value
        if isinstance(v, bytes):
            v = v.hex()
        elif v is not None and not isinstance(v, (int, float, str)):
            v = str(v)
        if isinstance(v, str) and len(v) > 200:
            v = v[:200] + "..."
        return {"name": self.name, "status": self.status, "type": "0x%02X" % self.tds_type, "value": v}


def read_type_info(r, collations=True, tvp=True):
    t = r.u8()
    info = {"type": t}
    if t == TABLETYPE:
        if not tvp:
            raise RpcError("table-valued parameters need TDS 7.3 or later")
        info["db"], info["schema"], info["name"] = r.bvarchar(), r.bvarchar(), r.bvarchar()
        count = r.u16()
        cols = []
        if count != 0xFFFF:
            if count == 0 or count > 1024:
                raise RpcError("table-valued parameter with %d columns" % count)
            for _ in range(count):
                r.u32()                                   # user type
                flags = r.u16()
                cinfo = read_type_info(r, collations, tvp=False)
                r.bvarchar()                              # column name: always empty
                cols.append((flags, cinfo))
        info["columns"] = cols
        info["null"] = count == 0xFFFF
        while True:                                       # optional metadata: order, uniqueness
            tok = r.u8()
            if tok == TVP_END:
                break
            if tok == TVP_ORDER_UNIQUE:
                r.take(3 * r.u16())
            elif tok == TVP_COLUMN_ORDERING:
                r.take(2 * r.u16())
            else:
                raise RpcError("table-valued parameter metadata token 0x%02X" % tok)
        return info
    if t in FIXED:
        info["size"] = FIXED[t]
    elif t in (INTN, BITN, FLTN, MONEYN, DATETIMN, GUID):
        info["size"] = r.u8()
    elif t in (DECIMALN, NUMERICN):
        info["size"], info["precision"], info["scale"] = r.u8(), r.u8(), r.u8()
    elif t == DATEN:
        pass
    elif t in (TIMEN, DATETIME2N, DATETIMEOFFSETN):
        info["scale"] = r.u8()
    elif t in (BIGVARCHR, BIGCHAR, NVARCHAR, NCHAR):
        info["size"] = r.u16()
        info["collation"] = r.take(5) if collations else b""
    elif t in (BIGVARBIN, BIGBINARY):
        info["size"] = r.u16()
    elif t in (TEXT, NTEXT):
        info["size"] = r.u32()
        info["collation"] = r.take(5) if collations else b""
    elif t == IMAGE:
        info["size"] = r.u32()
    elif t == XML:
        if r.u8():
            r.bvarchar()
            r.bvarchar()
            r.usvarchar()
    elif t == SSVARIANT:
        info["size"] = r.u32()
    else:
        raise RpcError("parameter type 0x%02X is not served" % t)
    return info


def _codec(collation):
    if not collation:
        return "cp1252"
    lcid = collation[0] | (collation[1] << 8)
    sort = collation[4]
    if sort in range(104, 109) or lcid in (0x0419, 0x0402, 0x0422, 0x0423, 0x042F, 0x0C1A):
        return "cp1251"
    return "cp1252"


def read_plp(r):
    total = r.u64()
    if total == 0xFFFFFFFFFFFFFFFF:
        return None
    out = bytearray()
    while True:
        n = r.u32()
        if n == 0:
            break
        out += r.take(n)
    return bytes(out)


def decode_value(t, info, data):
    """Wire value bytes (no length prefix) → Python value."""
    if t in (INT1,) or (t == INTN and len(data) == 1):
        return data[0]
    if t == INT2 or (t == INTN and len(data) == 2):
        return struct.unpack("<h", data)[0]
    if t == INT4 or (t == INTN and len(data) == 4):
        return struct.unpack("<i", data)[0]
    if t == INT8 or (t == INTN and len(data) == 8):
        return struct.unpack("<q", data)[0]
    if t in (BIT, BITN):
        return 1 if data[0] else 0
    if t == FLT4 or (t == FLTN and len(data) == 4):
        return struct.unpack("<f", data)[0]
    if t == FLT8 or (t == FLTN and len(data) == 8):
        return struct.unpack("<d", data)[0]
    if t in (MONEY, MONEY4, MONEYN):
        if len(data) == 4:
            units = struct.unpack("<i", data)[0]
        else:
            hi, lo = struct.unpack("<iI", data)
            units = (hi << 32) | lo
        return decimal.Decimal(units).scaleb(-4)
    if t in (DECIMALN, NUMERICN):
        mag = int.from_bytes(data[1:], "little")
        d = decimal.Decimal(mag).scaleb(-info.get("scale", 0), decimal.Context(prec=80))
        return d if data[0] == 1 else d.copy_negate()   # unary minus would round to 28 digits
    if t == GUID:
        return str(uuid.UUID(bytes_le=bytes(data))).upper()
    if t in (DATETIME, DATETIM4, DATETIMN):
        if len(data) == 8:
            days, t300 = struct.unpack("<iI", data)
            ticks = (t300 * 10 ** 7 + 150) // 300
        else:
            days, mins = struct.unpack("<HH", data)
            ticks = mins * 60 * 10 ** 7
        return TimeValue(days + 693595, ticks).iso(3)
    if t == DATEN:
        return TimeValue(int.from_bytes(data, "little"), 0).iso(with_time=False)
    if t in (TIMEN, DATETIME2N, DATETIMEOFFSETN):
        scale = info.get("scale", 7)
        tl = 3 if scale <= 2 else (4 if scale <= 4 else 5)
        ticks = int.from_bytes(data[:tl], "little") * 10 ** (7 - scale)
        if t == TIMEN:
            return TimeValue(None, ticks).iso(scale, with_date=False)
        days = int.from_bytes(data[tl:tl + 3], "little")
        if t == DATETIME2N:
            return TimeValue(days, ticks).iso(scale)
        off = struct.unpack("<h", data[tl + 3:tl + 5])[0]
        total = days * 864000000000 + ticks + off * 600000000
        d2, t2 = divmod(total, 864000000000)
        return TimeValue(d2, t2, off).iso(scale)
    if t in (NVARCHAR, NCHAR, NTEXT, XML):
        return bytes(data).decode("utf-16-le", "replace")
    if t in (BIGVARCHR, BIGCHAR, TEXT):
        return bytes(data).decode(_codec(info.get("collation")), "replace")
    if t in (BIGVARBIN, BIGBINARY, IMAGE):
        return bytes(data)
    raise RpcError("parameter type 0x%02X is not served" % t)


def read_value(r, info):
    t = info["type"]
    if t == TABLETYPE:
        rows = []
        while True:
            tok = r.u8()
            if tok == TVP_END:
                break
            if tok != TVP_ROW:
                raise RpcError("table-valued parameter row token 0x%02X" % tok)
            rows.append([None if flags & TVP_COL_DEFAULT else read_value(r, cinfo)
                         for flags, cinfo in info["columns"]])
        if info["null"]:
            return None
        return TableValue(info["db"], info["schema"], info["name"], info["columns"], rows)
    if t in FIXED:
        return decode_value(t, info, r.take(FIXED[t])) if FIXED[t] else None
    if t in (INTN, BITN, FLTN, MONEYN, DATETIMN, GUID, DECIMALN, NUMERICN, DATEN, TIMEN, DATETIME2N,
             DATETIMEOFFSETN):
        n = r.u8()
        return None if n == 0 else decode_value(t, info, r.take(n))
    if t in (BIGVARCHR, BIGCHAR, NVARCHAR, NCHAR, BIGVARBIN, BIGBINARY):
        if info["size"] == 0xFFFF:
            data = read_plp(r)
            return None if data is None else decode_value(t, info, data)
        n = r.u16()
        return None if n == 0xFFFF else decode_value(t, info, r.take(n))
    if t in (TEXT, NTEXT, IMAGE):
        n = r.i32()
        return None if n < 0 else decode_value(t, info, r.take(n))
    if t == XML:
        data = read_plp(r)
        return None if data is None else decode_value(t, info, data)
    if t == SSVARIANT:
        n = r.u32()
        if n == 0:
            return None
        return variant_from_body(r.take(n))
    raise RpcError("parameter type 0x%02X is not served" % t)


def variant_from_body(body):
    """A sql_variant's value bytes (base type, properties, data) → Variant."""
    sub = Reader(body)
    base = sub.u8()
    nprops = sub.u8()
    props = sub.take(nprops)
    binfo = {"type": base}
    if base in (DECIMALN, NUMERICN):
        binfo["precision"], binfo["scale"] = props[0], props[1]
    elif base in (TIMEN, DATETIME2N, DATETIMEOFFSETN):
        binfo["scale"] = props[0]
    elif base in (BIGVARCHR, BIGCHAR, NVARCHAR, NCHAR):
        binfo["collation"] = props[:5]
    data = sub.take(sub.left)
    if base in (BIGVARCHR, BIGCHAR, NVARCHAR, NCHAR, BIGVARBIN, BIGBINARY):
        binfo["size"] = struct.unpack_from("<H", props, len(props) - 2)[0] if len(props) >= 2 else len(data)
    elif base in (INTN, FLTN, MONEYN, DATETIMN):
        binfo["size"] = len(data)
    return Variant(info_sqltype(binfo), decode_value(base, binfo, data))


class Rpc:
    """One procedure call of an RPC request."""

    def __init__(self, name, proc_id, flags, params, noexec=False):
        self.name, self.proc_id, self.flags, self.params, self.noexec = name, proc_id, flags, params, noexec


def parse_rpc_batch(body, collations=True, tvp=True):
    """Every call of an RPC request body (after ALL_HEADERS), in order.

    Calls are separated by a batch flag (0x80 up to TDS 7.1, 0xFF from 7.2)
    or the no-exec flag 0xFE (the call before it is not run). Neither can be
    a parameter name length (names are at most 128 characters)."""
    r = Reader(body)
    calls = []
    while r.left > 0:
        n = r.u16()
        pid = None
        if n == 0xFFFF:
            pid = r.u16()
            name = PROC_NAMES.get(pid, "proc id %d" % pid)
        else:
            name = r.take(2 * n).decode("utf-16-le", "replace")
        flags = r.u16()
        params = []
        noexec = False
        while r.left > 0:
            b = r.d[r.p]
            if b in (0x80, 0xFF, 0xFE):
                r.p += 1
                noexec = b == 0xFE
                break
            pname = r.bvarchar()
            status = r.u8()
            info = read_type_info(r, collations, tvp)
            value = read_value(r, info)
            params.append(Param(pname, status, info["type"], value, info))
        calls.append(Rpc(name, pid, flags, params, noexec))
    if not calls:
        raise RpcError("RPC request without a procedure")
    return calls


def parse_rpc(body):
    """(procedure name, option flags, [Param]) of the first call in body."""
    c = parse_rpc_batch(body)[0]
    return c.name, c.flags, c.params


_COLLATION_NAMES = {v[0]: k for k, v in COLLATIONS.items()}


def collation_name(cbytes):
    if not cbytes:
        return DEFAULT_COLLATION
    name = _COLLATION_NAMES.get(bytes(cbytes))
    if name:
        return name
    return "CYRILLIC_GENERAL_CI_AS" if _codec(cbytes) == "cp1251" else DEFAULT_COLLATION


def info_sqltype(info):
    """The T-SQL type a parameter's TYPE_INFO declares."""
    t = info["type"]
    size = info.get("size")
    if t in (INTN, INT1, INT2, INT4, INT8):
        n = size if t == INTN else FIXED[t]
        return SqlType({1: "TINYINT", 2: "SMALLINT", 4: "INT", 8: "BIGINT"}.get(n, "INT"))
    if t in (BIT, BITN):
        return SqlType("BIT")
    if t in (FLT4, FLT8, FLTN):
        n = size if t == FLTN else FIXED[t]
        return SqlType("REAL" if n == 4 else "FLOAT")
    if t in (MONEY, MONEY4, MONEYN):
        n = size if t == MONEYN else FIXED[t]
        return SqlType("SMALLMONEY" if n == 4 else "MONEY")
    if t in (DATETIME, DATETIM4, DATETIMN):
        n = size if t == DATETIMN else FIXED[t]
        return SqlType("SMALLDATETIME" if n == 4 else "DATETIME")
    if t == DATEN:
        return SqlType("DATE")
    if t in (TIMEN, DATETIME2N, DATETIMEOFFSETN):
        return SqlType({TIMEN: "TIME", DATETIME2N: "DATETIME2", DATETIMEOFFSETN: "DATETIMEOFFSET"}[t],
                       scale=info.get("scale", 7))
    if t in (DECIMALN, NUMERICN):
        return SqlType("DECIMAL" if t == DECIMALN else "NUMERIC", precision=info.get("precision") or 18,
                       scale=info.get("scale", 0))
    if t == GUID:
        return SqlType("UNIQUEIDENTIFIER")
    if t in (BIGVARCHR, BIGCHAR):
        coll = collation_name(info.get("collation"))
        if t == BIGCHAR:
            return SqlType("CHAR", length=max(1, size or 1), collation=coll)
        return SqlType("VARCHAR", length=MAX if size in (0xFFFF, None) else max(1, size), collation=coll)
    if t in (NVARCHAR, NCHAR):
        if t == NCHAR:
            return SqlType("NCHAR", length=max(1, (size or 2) // 2))
        return SqlType("NVARCHAR", length=MAX if size in (0xFFFF, None) else max(1, size // 2))
    if t in (BIGVARBIN, BIGBINARY):
        if t == BIGBINARY:
            return SqlType("BINARY", length=max(1, size or 1))
        return SqlType("VARBINARY", length=MAX if size in (0xFFFF, None) else max(1, size))
    if t == TEXT:
        return SqlType("TEXT", collation=collation_name(info.get("collation")))
    if t == NTEXT:
        return SqlType("NTEXT")
    if t == IMAGE:
        return SqlType("IMAGE")
    if t == XML:
        return SqlType("XML")
    if t == SSVARIANT:
        return SqlType("SQL_VARIANT")
    if t == TABLETYPE:
        st = SqlType("TABLE")
        st.table_type = ".".join(p for p in (info.get("schema"), info.get("name")) if p)
        return st
    return SqlType("INT")          # NULLTYPE: an untyped NULL is an int


def returnvalue(ordinal, name, sqltype, value, version):
    """A RETURNVALUE token (status 0x01, an output parameter)."""
    t = sqltype.copy(nullable=True, identity=False)
    if version < V72 and t.length == MAX:
        # no MAX types before TDS 7.2: the largest 2-byte form
        t = t.copy(length=4000 if t.name == "NVARCHAR" else 8000)
    t = t.wire(version)
    if isinstance(value, Variant) and t.name != "SQL_VARIANT":
        value = value.value
    data = t.encode(value, version)
    head = struct.pack("<H", ordinal) + b_varchar(name) + b"\x01"
    head += struct.pack("<I" if version >= V72 else "<H", t.usertype) + struct.pack("<H", 0)
    return b"\xac" + head + t.type_info(version) + data


def sqlite_value(v):
    """A decoded parameter value in a form SQLite binds without loss."""
    if isinstance(v, Variant):
        v = v.value
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, decimal.Decimal):
        if v == v.to_integral_value() and abs(v) < 2 ** 63:
            return int(v)
        f = float(v)
        return f if decimal.Decimal(repr(f)) == v else str(v)
    return v


# A sql_variant column keeps each value as this prefix and the value as a
# sql_variant goes on the wire (base type, its properties, data): SQLite has
# no such type, and the bare value would lose its base type (a DATE would
# come back as text).
VARIANT_CELL = b"\x00ts:sql_variant\x00"


def variant_cell(base, value):
    """The stored form of `value` held by a sql_variant as type `base`."""
    if base.length == MAX:
        raise ValueError("type %s cannot be held by sql_variant" % base.declaration())
    body = SqlType("SQL_VARIANT").encode(Variant(base, value), V74)
    return VARIANT_CELL + body[4:]


def variant_of_cell(v):
    """The Variant a stored sql_variant cell holds; any other value as it is."""
    if isinstance(v, bytes) and v.startswith(VARIANT_CELL):
        return variant_from_body(v[len(VARIANT_CELL):])
    return v
