"""Blast mode: one large result, encoded once, served from memory.

`SELECT * FROM tavrin_blast` (case and spacing free, optional ";"), as an
SQL batch or as an sp_executesql without parameters, is answered with a
token stream built once per TDS version (and request kind); the packets are
cut once per packet size and kept. Rows: id 1..N, val = id * 3,
name = 'row%09d' % id, amount = id / 4.

`SELECT TOP n * FROM tavrin_blast` answers the first n rows of it,
`SELECT [TOP n] * FROM tavrin_blast_wide` a ten-column result of as many
rows (int, five varchar, int, decimal(18,2), bit, datetime2), the shape of
a typical table, for benchmarks (see `wide_row`), and
`SELECT [TOP n] * FROM tavrin_blast_mixed` ten columns of ten different
types (int, bigint, float, nvarchar(20), datetime2, decimal(18,4), bit,
varbinary(16), uniqueidentifier, date; see `mixed_row`).

Every shaped row is checked against the generic encoder on a few rows
before the packed encoder serves the rest, so the fast path cannot drift.
"""
import datetime
import decimal
import re
import struct
import threading
import uuid

from . import tokens as tk
from .tdstypes import SqlType
from .wire import cut_packets

QUERY_RE = re.compile(r"^\s*select\s+\*\s+from\s+(?:\[?dbo\]?\.)?\[?tavrin_blast\]?\s*;?\s*$", re.I)
SHAPED_RE = re.compile(r"^\s*select\s+(?:top\s*(?:\(\s*(\d+)\s*\)|(\d+))\s+)?\*\s+from\s+"
                       r"(?:\[?dbo\]?\.)?\[?(tavrin_blast|tavrin_blast_wide|tavrin_blast_mixed)\]?\s*;?\s*$", re.I)

COLUMNS = [
    ("id", SqlType("INT", nullable=False)),
    ("val", SqlType("BIGINT", nullable=False)),
    ("name", SqlType("VARCHAR", length=16, nullable=False)),
    ("amount", SqlType("FLOAT", nullable=False)),
]


def blast_row(i):
    return (i, i * 3, "row%09d" % i, i / 4)


class Blast:
    def __init__(self, rows):
        self.rows = rows
        self._lock = threading.Lock()
        self._bodies = {}
        self._packets = {}
        self._view_bodies = {}   # (version, rpc, n) -> body of the first n rows
        self._shaped = {}        # table name -> ShapedBlast

    def matches(self, text):
        return bool(QUERY_RE.match(text))

    def shape(self, text):
        """What answers `text`: self for the plain query, a view for TOP n or
        the wide table, None when `text` is no blast query."""
        if QUERY_RE.match(text):
            return self
        m = SHAPED_RE.match(text)
        if not m:
            return None
        top = m.group(1) or m.group(2)
        n = self.rows if top is None else min(int(top), self.rows)
        name = m.group(3).lower()
        if name != "tavrin_blast":
            return _View(self.shaped(name), n)
        return _View(self, n)

    def shaped(self, name):
        """The ShapedBlast of tavrin_blast_wide or tavrin_blast_mixed."""
        with self._lock:
            w = self._shaped.get(name)
            if w is None:
                columns, row, packed = SHAPES[name]
                w = self._shaped[name] = ShapedBlast(self.rows, columns, row, packed)
            return w

    def row_bytes(self, version, n):
        """The ROW tokens of the first n rows (the plain query's rows)."""
        body = self.body(version)
        start = len(self.metadata(version))
        return body[start:start + n * self.ROW_SIZE]

    ROW_SIZE = 1 + 4 + 8 + 2 + 12 + 8

    def metadata(self, version):
        types = [t.wire(version) for _n, t in COLUMNS]
        return tk.colmetadata([(n, t, None) for (n, _), t in zip(COLUMNS, types)], version)

    def body(self, version, rpc=False):
        """The reply's token stream; rpc=True: as the answer to sp_executesql."""
        with self._lock:
            b = self._bodies.get((version, rpc))
            if b is None:
                b = self._build(version, rpc)
                self._bodies[(version, rpc)] = b
            return b

    def packets(self, version, packet_size, rpc=False):
        key = (version, packet_size, rpc)
        body = self.body(version, rpc)
        with self._lock:
            p = self._packets.get(key)
            if p is None:
                p = cut_packets(body, packet_size)
                self._packets[key] = p
            return p

    def _build(self, version, rpc):
        types = [t.wire(version) for _n, t in COLUMNS]
        out = bytearray(tk.colmetadata([(n, t, None) for (n, _), t in zip(COLUMNS, types)], version))
        # The column types have the same wire form at every version, so rows
        # are packed directly (the generic encoder gives the same bytes).
        pack = struct.Struct("<BiqH").pack
        tail = struct.Struct("<d").pack
        parts = []
        for i in range(1, self.rows + 1):
            name = b"row%09d" % i
            parts.append(pack(0xD1, i, i * 3, len(name)) + name + tail(i / 4))
        out += b"".join(parts)
        if rpc:
            out += tk.done(tk.DONE_COUNT | tk.DONE_MORE, tk.CMD_SELECT, self.rows, version, tk.TOK_DONEINPROC)
            out += struct.pack("<Bi", tk.TOK_RETURNSTATUS, 0)
            out += tk.done(0, 0, 0, version, tk.TOK_DONEPROC)
        else:
            out += tk.done(tk.DONE_COUNT, tk.CMD_SELECT, self.rows, version)
        return bytes(out)

    def prebuild(self, versions):
        for v in versions:
            self.body(v)
            self.body(v, rpc=True)


WIDE_COLUMNS = [
    ("id", SqlType("INT", nullable=False)),
    ("name", SqlType("VARCHAR", length=100, nullable=False)),
    ("email", SqlType("VARCHAR", length=255, nullable=False)),
    ("city", SqlType("VARCHAR", length=120, nullable=False)),
    ("street", SqlType("VARCHAR", length=200, nullable=False)),
    ("note", SqlType("VARCHAR", length=255, nullable=False)),
    ("qty", SqlType("INT", nullable=False)),
    ("price", SqlType("DECIMAL", precision=18, scale=2, nullable=False)),
    ("active", SqlType("BIT", nullable=False)),
    ("created", SqlType("DATETIME2", scale=7, nullable=False)),
]
_CITIES = ("Amsterdam", "Berlin", "Cairo", "Dublin", "Edinburgh", "Florence", "Geneva", "Helsinki")
_EPOCH = datetime.datetime(2020, 1, 1)
_DAY0 = (_EPOCH.date() - datetime.date(1, 1, 1)).days


def wide_row(i):
    """Row i (from 1) of tavrin_blast_wide, as Python values."""
    return (i, "name%09d" % i, "user%09d@example.com" % i, _CITIES[i % 8],
            "%d Long Street, Building %d" % (i, i % 97),
            "note for row %09d: %s" % (i, "x" * (i % 40)), i % 1000,
            decimal.Decimal(i * 7 % 10000000).scaleb(-2), i % 2 == 1,
            _EPOCH + datetime.timedelta(seconds=i, milliseconds=i % 500))


_I = struct.Struct("<i").pack
_DEC = struct.Struct("<BBQ").pack            # length 9, sign, magnitude (precision 10..19)
_DT2 = struct.Struct("<BQ").pack             # length 8: 5 bytes of ticks + 3 of days
_TICKS_PER_DAY = 864000000000


def _vc(s):
    b = s.encode("ascii")
    return struct.pack("<H", len(b)) + b


def _datetime2(days, ticks):
    if ticks >= _TICKS_PER_DAY:
        days, ticks = days + 1, ticks - _TICKS_PER_DAY
    return _DT2(8, ticks | ((_DAY0 + days) << 40))


def packed_wide_row(i):
    days, secs = divmod(i, 86400)
    return b"".join((b"\xd1", _I(i), _vc("name%09d" % i), _vc("user%09d@example.com" % i),
                     _vc(_CITIES[i % 8]), _vc("%d Long Street, Building %d" % (i, i % 97)),
                     _vc("note for row %09d: %s" % (i, "x" * (i % 40))), _I(i % 1000),
                     _DEC(9, 1, i * 7 % 10000000), b"\x01" if i % 2 else b"\x00",
                     _datetime2(days, secs * 10 ** 7 + (i % 500) * 10 ** 4)))


MIXED_COLUMNS = [
    ("id", SqlType("INT", nullable=False)),
    ("big", SqlType("BIGINT", nullable=False)),
    ("ratio", SqlType("FLOAT", nullable=False)),
    ("label", SqlType("NVARCHAR", length=20, nullable=False)),
    ("stamp", SqlType("DATETIME2", scale=7, nullable=False)),
    ("amount", SqlType("DECIMAL", precision=18, scale=4, nullable=False)),
    ("flag", SqlType("BIT", nullable=False)),
    ("blob", SqlType("VARBINARY", length=16, nullable=False)),
    ("uid", SqlType("UNIQUEIDENTIFIER", nullable=False)),
    ("day", SqlType("DATE", nullable=False)),
]
_GUID_STEP = 0x9E3779B97F4A7C15F39CC0605CEDC835
_DATE0 = (datetime.date(2000, 1, 1) - datetime.date(1, 1, 1)).days


def _mixed_parts(i):
    magnitude = i * 37 % 10 ** 12
    return magnitude, i % 5 == 0, (i * 0x0101010101010101 % (1 << 128)).to_bytes(16, "little")[:i % 17]


def mixed_row(i):
    """Row i (from 1) of tavrin_blast_mixed, as Python values."""
    magnitude, negative, blob = _mixed_parts(i)
    return (i, i * 3 - 2 ** 40, i / 4, "Zoë %d" % i,
            _EPOCH + datetime.timedelta(seconds=i, microseconds=i % 1000000 // 10 * 10),
            decimal.Decimal(-magnitude if negative else magnitude).scaleb(-4), i % 2 == 1, blob,
            uuid.UUID(int=i * _GUID_STEP % (1 << 128)), datetime.date(2000, 1, 1) + datetime.timedelta(days=i % 10000))


_MIXED_HEAD = struct.Struct("<iqd").pack


def packed_mixed_row(i):
    magnitude, negative, blob = _mixed_parts(i)
    label = ("Zoë %d" % i).encode("utf-16-le")
    days, secs = divmod(i, 86400)
    day = _DATE0 + i % 10000
    return b"".join((b"\xd1", _MIXED_HEAD(i, i * 3 - 2 ** 40, i / 4), struct.pack("<H", len(label)), label,
                     _datetime2(days, secs * 10 ** 7 + i % 1000000 // 10 * 100),
                     _DEC(9, 0 if negative else 1, magnitude), b"\x01" if i % 2 else b"\x00",
                     struct.pack("<H", len(blob)), blob, b"\x10", uuid.UUID(int=i * _GUID_STEP % (1 << 128)).bytes_le,
                     b"\x03", day.to_bytes(3, "little")))


SHAPES = {"tavrin_blast_wide": (WIDE_COLUMNS, wide_row, packed_wide_row),
          "tavrin_blast_mixed": (MIXED_COLUMNS, mixed_row, packed_mixed_row)}


class ShapedBlast:
    """A ten-column blast result: rows encoded once per version, bodies per
    (version, request kind, row count), packets cut on the fly as views.
    `packed(i)` is the fast encoder of row i (TDS 7.3 and later), `row(i)`
    its Python values."""

    def __init__(self, rows, columns, row, packed):
        self.rows = rows
        self.columns, self.row, self.packed = columns, row, packed
        self._lock = threading.Lock()
        self._rows = {}          # version -> (row bytes of all rows, end offset per row)
        self._bodies = {}

    def _encoded(self, version):
        r = self._rows.get(version)
        if r is None:
            r = self._rows[version] = self._encode(version)
        return r

    def _encode(self, version):
        from array import array
        ends = array("Q", [0])
        encs = [t.wire(version).encoder(version) for _n, t in self.columns]
        values = self.row
        if version >= 0x730A0003:
            row = self.packed
        else:                     # date and time types travel as text below 7.3: the generic encoder
            def row(i):
                return tk.row(encs, values(i), False)[0]
        for i in sorted({1, 2, 3, 5, 41, max(1, self.rows)}):
            if row(i) != tk.row(encs, values(i), False)[0]:
                raise AssertionError("blast row %d differs from the generic encoder" % i)
        parts = []
        total = 0
        for i in range(1, self.rows + 1):
            b = row(i)
            parts.append(b)
            total += len(b)
            ends.append(total)
        return b"".join(parts), ends


    def body(self, version, rpc=False, n=None):
        n = self.rows if n is None else n
        key = (version, rpc, n)
        with self._lock:
            b = self._bodies.get(key)
            if b is None:
                data, ends = self._encoded(version)
                types = [t.wire(version) for _n, t in self.columns]
                meta = tk.colmetadata([(c, t, None) for (c, _), t in zip(self.columns, types)], version)
                b = self._bodies[key] = _finish(meta + data[:ends[n]], n, version, rpc)
            return b


def _finish(head, n, version, rpc):
    out = bytearray(head)
    if rpc:
        out += tk.done(tk.DONE_COUNT | tk.DONE_MORE, tk.CMD_SELECT, n, version, tk.TOK_DONEINPROC)
        out += struct.pack("<Bi", tk.TOK_RETURNSTATUS, 0)
        out += tk.done(0, 0, 0, version, tk.TOK_DONEPROC)
    else:
        out += tk.done(tk.DONE_COUNT, tk.CMD_SELECT, n, version)
    return bytes(out)


class _View:
    """The first n rows of a blast result, with the interface session.send_blast uses."""

    def __init__(self, source, n):
        self.source = source
        self.rows = n

    def body(self, version, rpc=False):
        if isinstance(self.source, ShapedBlast):
            return self.source.body(version, rpc, self.rows)
        key = (version, rpc, self.rows)
        with self.source._lock:
            b = self.source._view_bodies.get(key)
        if b is None:
            head = self.source.metadata(version) + self.source.row_bytes(version, self.rows)
            b = _finish(head, self.rows, version, rpc)
            with self.source._lock:
                self.source._view_bodies[key] = b
        return b

    def packets(self, version, packet_size, rpc=False):
        mv = memoryview(self.body(version, rpc))
        step = packet_size - 8
        return [mv[i:i + step] for i in range(0, len(mv), step)] or [b""]
