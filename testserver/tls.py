"""TLS inside PRELOGIN: the server side, on ssl.MemoryBIO and SSLObject.

The client's handshake flights arrive as bodies of PRELOGIN (type 18)
messages; each server flight goes back as one PRELOGIN message (cut at 4096
bytes, EOM on its last packet). After the handshake the TLS records travel
raw on the TCP socket. With the ENCRYPTION answer 0 (off) only LOGIN7 goes
through TLS: `TlsTransport.drop` hands back the plain transport after it.

The first ClientHello is decoded for the log (offered versions, cipher
suites in the client's order, extension types, the server_name host name
and the supported groups); every raw record read after the handshake is
counted by content type, so a test can see that no plaintext TDS followed.
"""
import ssl
import struct
import warnings

from . import wire

TLS_VERSIONS = {
    "1.0": "TLSv1", "1.1": "TLSv1_1", "1.2": "TLSv1_2", "1.3": "TLSv1_3",
}
VERSION_NAMES = {0x0300: "SSL3.0", 0x0301: "TLS1.0", 0x0302: "TLS1.1", 0x0303: "TLS1.2",
                 0x0304: "TLS1.3"}
HANDSHAKE_PACKET = 4096
DEFAULT_MAX = "1.2"      # what SQL Server negotiates inside PRELOGIN; 1.3 on request


def make_context(cert, key, min_version=None, max_version=None):
    """A server context; versions are "1.0".."1.3"; None: the library's
    lowest, and 1.2 as the highest."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    # A NewSessionTicket after a TLS 1.3 handshake would be wrapped in a
    # PRELOGIN packet that the client no longer expects.
    ctx.num_tickets = 0
    legacy = False
    with warnings.catch_warnings():
        # TLS 1.0/1.1 are deprecated in ssl; selecting them is the point here.
        warnings.simplefilter("ignore", DeprecationWarning)
        if min_version:
            ctx.minimum_version = getattr(ssl.TLSVersion, TLS_VERSIONS[min_version])
            legacy = legacy or min_version in ("1.0", "1.1")
        max_version = max_version or max(DEFAULT_MAX, min_version or DEFAULT_MAX)
        ctx.maximum_version = getattr(ssl.TLSVersion, TLS_VERSIONS[max_version])
        legacy = legacy or max_version in ("1.0", "1.1")
    if legacy:
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    return ctx


def parse_client_hello(data):
    """Offered versions and cipher suites of a ClientHello record, or None."""
    try:
        if len(data) < 9 or data[0] != 22 or data[5] != 1:
            return None
        pos = 9
        legacy = struct.unpack_from(">H", data, pos)[0]
        pos += 2 + 32
        sid_len = data[pos]
        pos += 1 + sid_len
        cs_len = struct.unpack_from(">H", data, pos)[0]
        pos += 2
        suites = ["0x%04X" % struct.unpack_from(">H", data, pos + i)[0] for i in range(0, cs_len, 2)]
        pos += cs_len
        pos += 1 + data[pos]                      # compression methods
        versions = None
        server_name = None
        groups = None
        ext_ids = []
        if pos + 2 <= len(data):
            ext_total = struct.unpack_from(">H", data, pos)[0]
            pos += 2
            end = min(len(data), pos + ext_total)
            while pos + 4 <= end:
                etype, elen = struct.unpack_from(">HH", data, pos)
                body = data[pos + 4:pos + 4 + elen]
                ext_ids.append(etype)
                if etype == 43 and body:          # supported_versions
                    versions = [VERSION_NAMES.get(struct.unpack_from(">H", body, 1 + i)[0],
                                                  "0x%04X" % struct.unpack_from(">H", body, 1 + i)[0])
                                for i in range(0, body[0], 2)]
                if etype == 0 and len(body) >= 5 and body[2] == 0:   # server_name: host_name
                    name_len = struct.unpack_from(">H", body, 3)[0]
                    server_name = body[5:5 + name_len].decode("ascii", "replace")
                if etype == 10 and len(body) >= 2:        # supported_groups
                    groups = ["0x%04X" % struct.unpack_from(">H", body, 2 + i)[0]
                              for i in range(0, struct.unpack_from(">H", body, 0)[0], 2)]
                pos += 4 + elen
        if versions is None:
            versions = [VERSION_NAMES.get(legacy, "0x%04X" % legacy)]
        return {"legacy_version": VERSION_NAMES.get(legacy, "0x%04X" % legacy), "versions": versions,
                "cipher_suites": suites, "extensions": ext_ids, "server_name": server_name,
                "groups": groups}
    except (IndexError, struct.error):
        return None


class RecordCounter:
    """Walks the raw byte stream as TLS records and counts their types."""

    def __init__(self):
        self.counts = {}
        self.non_tls = 0
        self.bytes = 0
        self._head = b""
        self._skip = 0

    def feed(self, data):
        self.bytes += len(data)
        i = 0
        n = len(data)
        while i < n:
            if self._skip:
                step = min(self._skip, n - i)
                self._skip -= step
                i += step
                continue
            need = 5 - len(self._head)
            self._head += data[i:i + need]
            i += min(need, n - i)
            if len(self._head) < 5:
                return
            ctype, major = self._head[0], self._head[1]
            length = struct.unpack_from(">H", self._head, 3)[0]
            if ctype not in (20, 21, 22, 23) or major != 3:
                self.non_tls += 1
            key = str(ctype)
            self.counts[key] = self.counts.get(key, 0) + 1
            self._skip = length
            self._head = b""

    def summary(self):
        return {"records": self.counts, "non_tls": self.non_tls, "bytes": self.bytes}


class TlsTransport:
    """TLS records over a plain transport; same calls as PlainTransport."""

    name = "tls"

    def __init__(self, plain, ctx):
        self.plain = plain
        self.inb = ssl.MemoryBIO()
        self.outb = ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.inb, self.outb, server_side=True)
        self.raw_in = RecordCounter()
        self.closed = False
        self.log = None

    # -- handshake inside PRELOGIN messages
    def handshake(self, first_packet, log):
        self.log = log
        msg = wire.read_message(self.plain, first=first_packet)
        hello = parse_client_hello(msg.body)
        log("tls_client_hello", **(hello or {"unparsed": msg.body[:64].hex()}))
        self.inb.write(msg.body)
        flights = 0
        while True:
            try:
                self.obj.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                done = False
            except ssl.SSLError as e:
                self._flush_prelogin()       # the alert, if the library made one
                # Usually the client refusing our certificate: its alert ends it.
                raise wire.ConnectionClosed("TLS handshake failed: %s" % e)
            if self._flush_prelogin():
                flights += 1
            if done:
                break
            self.inb.write(self._read_flight())
        cipher = self.obj.cipher()
        log("tls_handshake", version=self.obj.version(), cipher=cipher[0] if cipher else None,
            server_flights=flights)

    def _read_flight(self):
        """The next PRELOGIN message's body. A raw TLS record here (no TDS
        packet type is 20-23) means the client left the PRELOGIN framing
        before the handshake ended: FreeTDS (GnuTLS) does so under TLS 1.3,
        which is why the default highest version is 1.2, as real servers
        negotiate inside PRELOGIN."""
        head = wire.recv_exact(self.plain, 5)
        if head[0] in (20, 21, 22, 23) and head[1] == 3:
            self.log("tls_raw_record_in_handshake", content_type=head[0])
            raise wire.ConnectionClosed("raw TLS record (type %d) before the handshake ended" % head[0])
        rest = wire.recv_exact(self.plain, 3)
        pkt = self._packet(head + rest)
        msg = wire.read_message(self.plain, first=pkt)
        if msg.type != wire.PKT_PRELOGIN:
            raise wire.ProtocolError("packet type 0x%02X during the TLS handshake" % msg.type)
        return msg.body

    def _packet(self, head):
        ptype, status, length, _spid, pid, _win = wire.HEADER.unpack(head)
        if length < 8 or length > wire.MAX_PACKET:
            raise wire.ProtocolError("bad packet length %d" % length)
        return ptype, status, length, pid, wire.recv_exact(self.plain, length - 8)

    def _flush_prelogin(self):
        data = self.outb.read()
        if not data:
            return False
        w = wire.ReplyWriter(self.plain, HANDSHAKE_PACKET, ptype=wire.PKT_PRELOGIN)
        w.write(data)
        w.finish()
        return True

    # -- records after the handshake
    def _flush(self):
        data = self.outb.read()
        if data:
            self.plain.sendall(data)

    def recv(self, n):
        while True:
            try:
                data = self.obj.read(n)
                self._flush()
                return data
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLZeroReturnError:
                return b""
            except ssl.SSLError as e:
                raise wire.ConnectionClosed("TLS error: %s" % e)
            raw = self.plain.recv(16384)
            if not raw:
                return b""
            self.raw_in.feed(raw)
            self.inb.write(raw)

    def sendall(self, data):
        try:
            self.obj.write(data)
        except ssl.SSLError as e:
            raise wire.ConnectionClosed("TLS error: %s" % e)
        self._flush()

    def pending(self):
        return self.obj.pending() > 0 or self.plain.pending()

    def drop(self):
        """Leave TLS (login-only encryption): the plain transport goes on."""
        self._log_records("tls_dropped")
        return self.plain

    def _log_records(self, event):
        if self.log is not None and not self.closed:
            self.closed = True
            self.log(event, **self.raw_in.summary())

    def close(self):
        self._log_records("tls_records")
        self.plain.close()


def start(session, first_packet):
    """Run the handshake for a session; returns its TLS transport."""
    srv = session.server
    if srv.tls_context is None:
        raise wire.ProtocolError("TLS handshake requested but the server has no certificate")
    t = TlsTransport(session.transport, srv.tls_context)
    t.handshake(first_packet, session.log)
    return t
