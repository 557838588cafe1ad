"""Token stream encoders (server to client), MS-TDS 2.2.7.

Each function returns the bytes of one token for a given canonical TDS
version; the caller appends them to a ReplyWriter. Version-dependent
widths: UserType (2 bytes below 7.2), DONE counts (4 bytes below 7.2),
message line numbers (2 bytes below 7.2), TABNAME parts (none in 7.0).
"""
import struct

from .tdstypes import V71, V72, b_varchar, us_varchar

TOK_COLMETADATA = 0x81
TOK_TABNAME = 0xA4
TOK_COLINFO = 0xA5
TOK_ORDER = 0xA9
TOK_ERROR = 0xAA
TOK_INFO = 0xAB
TOK_RETURNVALUE = 0xAC
TOK_LOGINACK = 0xAD
TOK_ROW = 0xD1
TOK_NBCROW = 0xD2
TOK_ENVCHANGE = 0xE3
TOK_DONE = 0xFD
TOK_DONEPROC = 0xFE
TOK_DONEINPROC = 0xFF
TOK_RETURNSTATUS = 0x79

DONE_FINAL = 0x00
DONE_MORE = 0x01
DONE_ERROR = 0x02
DONE_INXACT = 0x04
DONE_COUNT = 0x10
DONE_ATTN = 0x20
DONE_SRVERROR = 0x100

# CurCmd values put in DONE tokens.
CMD_SELECT, CMD_INSERT, CMD_DELETE, CMD_UPDATE = 193, 195, 196, 197
CMD_CREATE, CMD_DROP, CMD_OTHER = 198, 199, 185
CMD_BEGIN_TRAN, CMD_COMMIT, CMD_ROLLBACK = 212, 213, 210

ENV_DATABASE, ENV_LANGUAGE, ENV_CHARSET, ENV_PACKETSIZE = 1, 2, 3, 4
ENV_COLLATION, ENV_BEGIN_TRAN, ENV_COMMIT_TRAN, ENV_ROLLBACK_TRAN = 7, 8, 9, 10
ENV_TRAN_ENDED = 17


def _tok_len(token, payload):
    return struct.pack("<BH", token, len(payload)) + payload


def envchange_text(kind, new, old):
    return _tok_len(TOK_ENVCHANGE, bytes([kind]) + b_varchar(new) + b_varchar(old))


def envchange_bytes(kind, new, old):
    return _tok_len(TOK_ENVCHANGE, bytes([kind, len(new)]) + new + bytes([len(old)]) + old)


def message(token, number, state, cls, text, server, proc, line, version):
    body = struct.pack("<iBB", number, state, cls) + us_varchar(text) + b_varchar(server) + b_varchar(proc)
    body += struct.pack("<i" if version >= V72 else "<H", line)
    return _tok_len(token, body)


def info(number, state, cls, text, server, version, proc="", line=1):
    return message(TOK_INFO, number, state, cls, text, server, proc, line, version)


def error(number, state, cls, text, server, version, proc="", line=1):
    return message(TOK_ERROR, number, state, cls, text, server, proc, line, version)


def loginack(ack_version, prog_name, ver_tuple):
    major, minor, build = ver_tuple
    body = bytes([1]) + struct.pack(">I", ack_version) + b_varchar(prog_name)
    body += bytes([major, minor, (build >> 8) & 0xFF, build & 0xFF])
    return _tok_len(TOK_LOGINACK, body)


def done(status, curcmd, count, version, token=TOK_DONE):
    if version >= V72:
        return struct.pack("<BHHQ", token, status, curcmd, count & 0xFFFFFFFFFFFFFFFF)
    return struct.pack("<BHHI", token, status, curcmd, count & 0xFFFFFFFF)


def colmetadata(columns, version):
    """columns: list of (name, SqlType already in wire form, table parts)."""
    out = bytearray(struct.pack("<BH", TOK_COLMETADATA, len(columns)))
    for name, t, table in columns:
        out += struct.pack("<I" if version >= V72 else "<H", t.usertype)
        out += struct.pack("<H", t.flags())
        out += t.type_info(version)
        if t.has_table_name():
            parts = list(table or [])
            if version >= V72:
                out.append(len(parts))
                for p in parts:
                    out += us_varchar(p)
            else:
                out += us_varchar(".".join(parts))
        out += b_varchar(name)
    return bytes(out)


def no_metadata():
    return struct.pack("<BH", TOK_COLMETADATA, 0xFFFF)


def tabname(tables, version):
    body = bytearray()
    for parts in tables:
        if version >= V71:
            body.append(len(parts))
            for p in parts:
                body += us_varchar(p)
        else:
            body += us_varchar(".".join(parts))
    return _tok_len(TOK_TABNAME, bytes(body))


def colinfo(entries):
    """entries: (colnum 1-based, tablenum, status, base name or None)."""
    body = bytearray()
    for colnum, tablenum, status, base in entries:
        body += bytes([colnum, tablenum, status | (0x20 if base else 0)])
        if base:
            body += b_varchar(base)
    return _tok_len(TOK_COLINFO, bytes(body))


def order(colnums):
    return _tok_len(TOK_ORDER, b"".join(struct.pack("<H", c) for c in colnums))


def row(encoders, values, allow_nbc):
    """ROW, or NBCROW when allowed and the row holds a NULL.

    encoders: one function per column (SqlType.encoder)."""
    if allow_nbc and None in values:
        n = len(values)
        bitmap = bytearray((n + 7) // 8)
        out = []
        for i, (enc, v) in enumerate(zip(encoders, values)):
            if v is None:
                bitmap[i >> 3] |= 1 << (i & 7)
            else:
                out.append(enc(v))
        return b"\xd2" + bytes(bitmap) + b"".join(out), True
    return b"\xd1" + b"".join([enc(v) for enc, v in zip(encoders, values)]), False
