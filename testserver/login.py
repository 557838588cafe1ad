"""PRELOGIN and LOGIN7: parsing the client's messages, building our answers.

PRELOGIN option table: 5-byte entries (token, big-endian offset and length
from the start of the body), 0xFF, then the data. LOGIN7: a fixed part of
little-endian fields and offset/length pairs (lengths in characters) into
the variable data; the password is decoded by XOR 0xA5 and swapping the
nibbles of each byte (the client applied swap then XOR).
"""
import struct

PL_VERSION, PL_ENCRYPTION, PL_INSTOPT, PL_THREADID, PL_MARS, PL_TRACEID, PL_FEDAUTH, PL_NONCE = range(8)
PL_NAMES = {PL_VERSION: "VERSION", PL_ENCRYPTION: "ENCRYPTION", PL_INSTOPT: "INSTOPT",
            PL_THREADID: "THREADID", PL_MARS: "MARS", PL_TRACEID: "TRACEID",
            PL_FEDAUTH: "FEDAUTHREQUIRED", PL_NONCE: "NONCEOPT"}

ENCRYPT_OFF, ENCRYPT_ON, ENCRYPT_NOT_SUP, ENCRYPT_REQ = 0, 1, 2, 3

PRELOGIN_VARIANTS = ("normal", "token06", "zero-length", "instopt-mismatch", "no-terminator", "close")


class LoginError(Exception):
    pass


def parse_prelogin(body):
    """Options as a dict for the log, and the raw token order."""
    opts, order = {}, []
    pos = 0
    while pos < len(body):
        tok = body[pos]
        if tok == 0xFF:
            break
        if pos + 5 > len(body):
            raise LoginError("PRELOGIN option table truncated")
        off, ln = struct.unpack_from(">HH", body, pos + 1)
        pos += 5
        order.append(tok)
        data = body[off:off + ln]
        if len(data) != ln:
            raise LoginError("PRELOGIN option %d points outside the message" % tok)
        name = PL_NAMES.get(tok, "OPT_%d" % tok)
        if tok == PL_VERSION and ln >= 6:
            opts[name] = "%d.%d.%d.%d" % (data[0], data[1], struct.unpack_from(">H", data, 2)[0],
                                          struct.unpack_from(">H", data, 4)[0])
        elif tok in (PL_ENCRYPTION, PL_MARS, PL_FEDAUTH) and ln >= 1:
            opts[name] = data[0]
        elif tok == PL_INSTOPT:
            opts[name] = data.split(b"\x00", 1)[0].decode("latin-1")
        elif tok == PL_THREADID and ln >= 4:
            opts[name] = struct.unpack_from(">I", data)[0]
        else:
            opts[name] = data.hex()
    return opts, order


def build_prelogin_reply(server_version, encryption, mars, variant="normal"):
    major, minor, build = server_version
    entries = [
        (PL_VERSION, bytes([major, minor]) + struct.pack(">HH", build, 0)),
        (PL_ENCRYPTION, bytes([encryption])),
        (PL_INSTOPT, b"\x01" if variant == "instopt-mismatch" else b"\x00"),
        (PL_THREADID, b""),
        (PL_MARS, bytes([mars])),
    ]
    if variant == "zero-length":
        entries = [(t, d if t == PL_ENCRYPTION else b"") for t, d in entries]
    if variant == "token06":
        entries.insert(0, (PL_FEDAUTH, b"\x00"))
    terminator = b"" if variant == "no-terminator" else b"\xff"
    table_len = 5 * len(entries) + len(terminator)
    table, data = bytearray(), bytearray()
    for tok, d in entries:
        table += struct.pack(">BHH", tok, table_len + len(data), len(d))
        data += d
    return bytes(table) + terminator + bytes(data)


def decode_password(raw):
    out = bytearray()
    for b in raw:
        x = b ^ 0xA5
        out.append(((x << 4) & 0xF0) | (x >> 4))
    return out.decode("utf-16-le", "replace")


class Login7:
    """The parsed LOGIN7 body. `password` is kept only for the check."""

    FIELDS = ("hostname", "username", "password", "appname", "servername", "extension",
              "cltintname", "language", "database")

    def __init__(self, body):
        if len(body) < 36:
            raise LoginError("LOGIN7 too short (%d bytes)" % len(body))
        (self.length, tds_version, self.packet_size, self.client_prog_ver, self.client_pid,
         self.connection_id) = struct.unpack_from("<IIIIII", body, 0)
        self.tds_version = tds_version
        (self.option_flags1, self.option_flags2, self.type_flags, self.option_flags3) = body[24:28]
        self.client_time_zone, self.client_lcid = struct.unpack_from("<iI", body, 28)
        pos = 36
        vals = {}
        for name in self.FIELDS:
            off, ln = struct.unpack_from("<HH", body, pos)
            pos += 4
            if name == "extension":
                vals[name] = ln
                continue
            raw = body[off:off + 2 * ln]
            if len(raw) != 2 * ln:
                raise LoginError("LOGIN7 field %s points outside the message" % name)
            if name == "password":
                vals[name] = decode_password(raw)
            else:
                vals[name] = raw.decode("utf-16-le", "replace")
        self.__dict__.update(vals)
        self.extension_length = vals["extension"]
        self.client_id = body[pos:pos + 6].hex()
        pos += 6
        self.sspi_length = 0
        self.change_password_length = 0
        if len(body) >= pos + 4:
            self.sspi_length = struct.unpack_from("<HH", body, pos)[1]
        pos += 8  # SSPI, AtchDBFile
        if len(body) >= pos + 4:
            self.change_password_length = struct.unpack_from("<HH", body, pos)[1]
        if len(body) >= pos + 8 and self.sspi_length == 0xFFFF:
            self.sspi_length = struct.unpack_from("<I", body, pos + 4)[0]

    def log_fields(self):
        return {
            "tds_version": "0x%08X" % self.tds_version, "packet_size": self.packet_size,
            "client_prog_ver": "0x%08X" % self.client_prog_ver, "client_pid": self.client_pid,
            "connection_id": self.connection_id, "option_flags1": self.option_flags1,
            "option_flags2": self.option_flags2, "option_flags3": self.option_flags3,
            "type_flags": self.type_flags, "client_time_zone": self.client_time_zone,
            "client_lcid": self.client_lcid, "hostname": self.hostname, "username": self.username,
            "password": "***", "password_length": len(self.password), "appname": self.appname,
            "servername": self.servername, "cltintname": self.cltintname, "language": self.language,
            "database": self.database, "client_id": self.client_id, "sspi_length": self.sspi_length,
            "extension_length": self.extension_length,
            "change_password_length": self.change_password_length, "length": self.length,
        }
