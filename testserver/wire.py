"""TDS packet framing: transports, request reading and reply writing.

A packet is an 8-byte header (type, status, big-endian length, SPID,
packet id, window) and a body; a message ends with the packet whose status
has EOM (0x01). The transport is pluggable: `PlainTransport` is TCP; a TLS
transport (records inside PRELOGIN packets, then raw TLS) plugs in by
offering the same recv/sendall/close/pending calls.

The reply writer cuts a message at the granted packet size while it is
being produced, so a large result never sits in memory whole. Fault hooks
act on the first packet of a reply.
"""
import select
import socket
import struct
import time

# Packet types (MS-TDS 2.2.3.1.1)
PKT_SQL_BATCH = 0x01
PKT_PRE_TDS7_LOGIN = 0x02
PKT_RPC = 0x03
PKT_REPLY = 0x04
PKT_ATTENTION = 0x06
PKT_BULK = 0x07
PKT_FEDAUTH = 0x08
PKT_TM = 0x0E
PKT_LOGIN7 = 0x10
PKT_SSPI = 0x11
PKT_PRELOGIN = 0x12

PACKET_TYPE_NAMES = {
    PKT_SQL_BATCH: "SQL_BATCH", PKT_PRE_TDS7_LOGIN: "PRE_TDS7_LOGIN", PKT_RPC: "RPC",
    PKT_REPLY: "REPLY", PKT_ATTENTION: "ATTENTION", PKT_BULK: "BULK_LOAD",
    PKT_FEDAUTH: "FEDAUTH_TOKEN", PKT_TM: "TRANSACTION_MANAGER", PKT_LOGIN7: "LOGIN7",
    PKT_SSPI: "SSPI", PKT_PRELOGIN: "PRELOGIN",
}

STATUS_EOM = 0x01
STATUS_IGNORE = 0x02
STATUS_RESET = 0x08
STATUS_RESET_SKIPTRAN = 0x10

HEADER = struct.Struct(">BBHHBB")
MAX_PACKET = 32768          # largest packet a client may send us
SMP_ID = 0x53               # first byte of a MARS (SMP) header

FAULTS = ("close-mid-reply", "close-before-reply", "oversized", "bad-length",
          "zero-length", "truncated-header", "empty-last-packet", "hold-until-attention")

# How long `hold-until-attention` waits for the client before it sends the
# rest anyway: only a client that never sends its attention meets it.
HOLD_LIMIT = 60.0


class ConnectionClosed(Exception):
    """The peer closed the connection (or we closed it on purpose)."""


class ProtocolError(Exception):
    """The peer sent something that is not TDS as we serve it."""


class SmpHeader(ProtocolError):
    """An SMP header came where a TDS packet header was expected; `head`
    holds its first 8 bytes (the session decides whether MARS is on)."""

    def __init__(self, head):
        super().__init__("SMP (MARS) packet received but MARS was not agreed")
        self.head = head


class AttentionSignal(Exception):
    """An attention packet arrived while a reply was being sent."""


class PlainTransport:
    """TCP socket transport."""

    name = "tcp"

    def __init__(self, sock):
        self.sock = sock

    def recv(self, n):
        return self.sock.recv(n)

    def sendall(self, data):
        self.sock.sendall(data)

    def pending(self):
        """True when bytes are waiting to be read (without blocking)."""
        try:
            r, _, _ = select.select([self.sock], [], [], 0)
        except (OSError, ValueError):
            return False
        return bool(r)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass


def recv_exact(transport, n):
    buf = bytearray()
    while len(buf) < n:
        try:
            chunk = transport.recv(n - len(buf))
        except (ConnectionResetError, OSError) as e:
            raise ConnectionClosed(str(e))
        if not chunk:
            raise ConnectionClosed("peer closed" if not buf else "peer closed mid-packet")
        buf += chunk
    return bytes(buf)


class Message:
    """One request message: its type, the packets' statuses and the body."""

    def __init__(self, ptype, statuses, lengths, body):
        self.type = ptype
        self.statuses = statuses
        self.lengths = lengths
        self.body = body

    @property
    def status(self):
        return self.statuses[-1] if self.statuses else 0


def read_packet(transport):
    head = recv_exact(transport, 8)
    if head[0] == SMP_ID:
        raise SmpHeader(head)
    ptype, status, length, _spid, pid, _win = HEADER.unpack(head)
    if length < 8 or length > MAX_PACKET:
        raise ProtocolError("bad packet length %d" % length)
    body = recv_exact(transport, length - 8)
    return ptype, status, length, pid, body


def read_message(transport, first=None):
    """Read packets up to EOM. `first` is an already-read packet tuple."""
    statuses, lengths, parts = [], [], []
    ptype = None
    while True:
        if first is not None:
            pkt, first = first, None
        else:
            pkt = read_packet(transport)
        t, status, length, _pid, body = pkt
        if ptype is None:
            ptype = t
        elif t != ptype and t != PKT_ATTENTION:
            raise ProtocolError("packet type changed from %d to %d inside a message" % (ptype, t))
        if t == PKT_ATTENTION and ptype != PKT_ATTENTION:
            # An attention cuts an unfinished request short.
            return Message(PKT_ATTENTION, [status], [length], body)
        statuses.append(status)
        lengths.append(length)
        parts.append(body)
        if status & STATUS_EOM:
            return Message(ptype, statuses, lengths, b"".join(parts))


class ReplyWriter:
    """Builds one reply message and sends it in packets of `packet_size`.

    `write` appends token bytes; full packets go out as soon as they are
    complete. `finish` sends the last packet with EOM. A fault name shapes
    the first packet (see README). `check_attention` makes the writer look
    for an incoming attention between packets and raise AttentionSignal.
    """

    def __init__(self, transport, packet_size, ptype=PKT_REPLY, fault=None,
                 check_attention=False, spid=0):
        self.transport = transport
        self.packet_size = packet_size
        self.ptype = ptype
        self.fault = fault
        self.check_attention = check_attention
        self.spid = spid
        self.buf = bytearray()
        self.packet_id = 1
        self.lengths = {}
        self.count = 0
        self.bytes = 0
        self.last_length = 0
        self.max_length = 0
        self.eom = False
        self.closed = False
        self.tokens = {}
        self.attention = False
        self.held = False
        # A transport that queues packets (an SMP session) is told where
        # tokens end, so that it can cut a queued reply after a whole token.
        self._token_end = getattr(transport, "token_end", None)

    # -- producing
    def write(self, data):
        self.buf += data
        body = self.packet_size - 8
        if self.count == 0 and self.fault == "close-mid-reply" and len(self.buf) > body:
            self._send_packet(bytes(self.buf[:body]), eom=False)
            self._close_on_purpose()
        if self.count == 0 and self.fault == "oversized":
            if len(self.buf) <= body + 512:
                return
            self._send_oversized(bytes(self.buf[:body + 512]))
            del self.buf[:body + 512]
        sent = False
        while len(self.buf) > body:
            chunk = bytes(self.buf[:body])
            del self.buf[:body]
            self._send_packet(chunk, eom=False)
            sent = True
        # Callers write whole tokens, so the buffer now ends on a token
        # boundary: the place where a reply may be cut short by an attention.
        if self._token_end is not None:
            self._token_end(len(self.buf))
        if sent and self.check_attention and self.fault == "hold-until-attention" and not self.held:
            # The reply stays incomplete, whatever the machine's timing,
            # until the client has spoken: what it sends next decides.
            self.held = True
            deadline = time.monotonic() + HOLD_LIMIT
            while not self.transport.pending() and time.monotonic() < deadline:
                time.sleep(0.002)
        if sent and self.check_attention and self.transport.pending():
            self.attention = True
            raise AttentionSignal()

    def note(self, token_name, n=1):
        self.tokens[token_name] = self.tokens.get(token_name, 0) + n

    def finish(self):
        body = self.packet_size - 8
        if self.count == 0 and self.fault == "close-mid-reply":
            half = max(1, len(self.buf) // 2)
            self._send_packet(bytes(self.buf[:half]), eom=False)
            self._close_on_purpose()
        if self.count == 0 and self.fault == "oversized":
            # Too short to overflow: the whole reply goes in a non-EOM packet,
            # then an empty EOM packet.
            self._send_oversized(bytes(self.buf))
            self.buf = bytearray()
        while len(self.buf) > body:
            chunk = bytes(self.buf[:body])
            del self.buf[:body]
            self._send_packet(chunk, eom=False)
        if self.fault == "empty-last-packet" and self.buf:
            # Every byte in packets without EOM, then an 8-byte EOM packet.
            self._send_packet(bytes(self.buf), eom=False)
            self.buf = bytearray()
        self._send_packet(bytes(self.buf), eom=True)
        self.buf = bytearray()
        self.eom = True

    def send_prebuilt(self, packets_body_chunks):
        """Send a prebuilt message given as a list of bodies (blast mode)."""
        n = len(packets_body_chunks)
        for i, chunk in enumerate(packets_body_chunks):
            self._send_packet(chunk, eom=(i == n - 1))
        self.eom = True

    # -- sending
    def _send_packet(self, body, eom):
        if self.closed:
            raise ConnectionClosed("closed by fault hook")
        status = STATUS_EOM if eom else 0
        length = len(body) + 8
        if self.count == 0 and self.fault in ("bad-length", "zero-length", "truncated-header"):
            self._first_packet_fault(body, status)
            return
        self._raw(HEADER.pack(self.ptype, status, length, self.spid, self.packet_id & 0xFF, 0) + body,
                  length)

    def _raw(self, data, length):
        try:
            self.transport.sendall(data)
        except OSError as e:
            raise ConnectionClosed(str(e))
        self.packet_id += 1
        self.count += 1
        self.bytes += len(data)
        self.lengths[str(length)] = self.lengths.get(str(length), 0) + 1
        self.last_length = length
        self.max_length = max(self.max_length, length)

    def _send_oversized(self, body):
        length = len(body) + 8
        self._raw(HEADER.pack(self.ptype, 0, length, self.spid, self.packet_id & 0xFF, 0) + body,
                  length)

    def _first_packet_fault(self, body, status):
        f = self.fault
        if f == "bad-length":
            self._raw(HEADER.pack(self.ptype, status, 4, self.spid, 1, 0) + body[:16], 4)
        elif f == "zero-length":
            self._raw(HEADER.pack(self.ptype, status, 0, self.spid, 1, 0) + body[:16], 0)
        elif f == "truncated-header":
            self._raw(HEADER.pack(self.ptype, status, len(body) + 8, self.spid, 1, 0)[:5], 5)
        self._close_on_purpose()

    def _close_on_purpose(self):
        time.sleep(0.05)
        self.transport.close()
        self.closed = True
        raise ConnectionClosed("closed by fault hook %s" % self.fault)

    def summary(self):
        return {"packets": self.count, "packet_size": self.packet_size,
                "lengths": self.lengths, "max_length": self.max_length,
                "last_length": self.last_length, "bytes": self.bytes,
                "eom": self.eom, "fault": self.fault, "tokens": self.tokens}


def cut_packets(body, packet_size):
    """Split a message body into packet bodies (for prebuilt replies/dumps)."""
    step = packet_size - 8
    if not body:
        return [b""]
    return [body[i:i + step] for i in range(0, len(body), step)]
