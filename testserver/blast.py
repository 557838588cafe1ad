"""Blast mode: one large result, encoded once, served from memory.

`SELECT * FROM tavrin_blast` (case and spacing free, optional ";"), as an
SQL batch or as an sp_executesql without parameters, is answered with a
token stream built once per TDS version (and request kind); the packets are
cut once per packet size and kept. Rows: id 1..N, val = id * 3,
name = 'row%09d' % id, amount = id / 4.

`SELECT TOP n * FROM tavrin_blast` answers the first n rows of it, and
`SELECT [TOP n] * FROM tavrin_blast_wide` a ten-column result of as many
rows (int, five varchar, int, decimal(18,2), bit, datetime2), the shape of
a typical table, for benchmarks (see `wide_row`).
"""
import datetime
import decimal
import re
import struct
import threading

from . import tokens as tk
from .tdstypes import SqlType
from .wire import cut_packets

QUERY_RE = re.compile(r"^\s*select\s+\*\s+from\s+(?:\[?dbo\]?\.)?\[?tavrin_blast\]?\s*;?\s*$", re.I)
SHAPED_RE = re.compile(r"^\s*select\s+(?:top\s*(?:\(\s*(\d+)\s*\)|(\d+))\s+)?\*\s+from\s+"
                       r"(?:\[?dbo\]?\.)?\[?(tavrin_blast|tavrin_blast_wide)\]?\s*;?\s*$", re.I)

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
        self._wide_result = None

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
        if m.group(3).lower() == "tavrin_blast_wide":
            return _View(self._wide(), n)
        return _View(self, n)

    def _wide(self):
        with self._lock:
            w = self._wide_result
            if w is None:
                w = self._wide_result = WideBlast(self.rows)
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


class WideBlast:
    """The ten-column blast result: rows encoded once per version, bodies per
    (version, request kind, row count), packets cut on the fly as views."""

    def __init__(self, rows):
        self.rows = rows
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
        if version >= 0x730A0003:
            row = self._packed_row
        else:                     # datetime2 travels as text below 7.3: the generic encoder
            encs = [t.wire(version).encoder(version) for _n, t in WIDE_COLUMNS]

            def row(i):
                return tk.row(encs, wide_row(i), False)[0]
        encs = [t.wire(version).encoder(version) for _n, t in WIDE_COLUMNS]
        for i in sorted({1, 2, 3, 41, max(1, self.rows)}):
            if row(i) != tk.row(encs, wide_row(i), False)[0]:
                raise AssertionError("wide blast row %d differs from the generic encoder" % i)
        parts = []
        total = 0
        for i in range(1, self.rows + 1):
            b = row(i)
            parts.append(b)
            total += len(b)
            ends.append(total)
        return b"".join(parts), ends

    _I = struct.Struct("<i").pack
    _DEC = struct.Struct("<BBQ").pack            # length 9, sign, magnitude (precision 18)
    _DT2 = struct.Struct("<BQ").pack             # length 8: 5 bytes of ticks + 3 of days

    @classmethod
    def _packed_row(cls, i):
        def vc(s):
            b = s.encode("ascii")
            return struct.pack("<H", len(b)) + b
        ms = i % 500
        secs = i
        days, secs = divmod(secs, 86400)
        ticks = secs * 10 ** 7 + ms * 10 ** 4
        if ticks >= 864000000000:
            days, ticks = days + 1, ticks - 864000000000
        dt2 = cls._DT2(8, ticks | ((_DAY0 + days) << 40))
        return b"".join((b"\xd1", cls._I(i), vc("name%09d" % i), vc("user%09d@example.com" % i),
                         vc(_CITIES[i % 8]), vc("%d Long Street, Building %d" % (i, i % 97)),
                         vc("note for row %09d: %s" % (i, "x" * (i % 40))), cls._I(i % 1000),
                         cls._DEC(9, 1, i * 7 % 10000000), b"\x01" if i % 2 else b"\x00", dt2))

    def body(self, version, rpc=False, n=None):
        n = self.rows if n is None else n
        key = (version, rpc, n)
        with self._lock:
            b = self._bodies.get(key)
            if b is None:
                data, ends = self._encoded(version)
                types = [t.wire(version) for _n, t in WIDE_COLUMNS]
                meta = tk.colmetadata([(c, t, None) for (c, _), t in zip(WIDE_COLUMNS, types)], version)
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
        if isinstance(self.source, WideBlast):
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
