"""Blast mode: one large result, encoded once, served from memory.

`SELECT * FROM tavrin_blast` (case and spacing free, optional ";"), as an
SQL batch or as an sp_executesql without parameters, is answered with a
token stream built once per TDS version (and request kind); the packets are
cut once per packet size and kept. Rows: id 1..N, val = id * 3,
name = 'row%09d' % id, amount = id / 4.
"""
import re
import struct
import threading

from . import tokens as tk
from .tdstypes import SqlType
from .wire import cut_packets

QUERY_RE = re.compile(r"^\s*select\s+\*\s+from\s+(?:\[?dbo\]?\.)?\[?tavrin_blast\]?\s*;?\s*$", re.I)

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

    def matches(self, text):
        return bool(QUERY_RE.match(text))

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
