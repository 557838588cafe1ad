"""Session multiplexing (SMP), the framing of MARS connections.

After a login whose PRELOGIN agreed MARS the client may switch the
connection to SMP: from its first SMP packet on, everything on the wire is
a 16-byte little-endian header (SMID 0x53, flags, SID, length, SeqNum,
window) and, for DATA, a payload that is one TDS packet. The client opens
a session with SYN and ends it with FIN (answered with FIN); every session
carries its own TDS request/reply exchange over the connection's one
engine, so transactions and SET options are the connection's.

Invariants:
- On a session no DATA goes out with a SeqNum above the window the client
  last announced there; replies that do not fit wait in the session's
  queue until an ACK (or the window of an incoming DATA) widens it.
- The window this side announces never shrinks; it stays RECV_WINDOW
  packets ahead of the last DATA received, and an ACK announces it when it
  has grown by 2 since it was last sent.
- One TDS packet of a reply is one DATA packet.
- A malformed header, a SeqNum out of order or beyond the window, a
  shrinking window, an unknown SID or a second SYN for a live one ends the
  connection (ProtocolError, logged by the session).

One thread, the connection's, reads packets, runs the requests and sends
what the windows allow; a request is run once its last packet is in and
the session's previous reply has gone out whole (an attention runs at
once). Only the server's shutdown writes from another thread, so every
write goes through one lock.
"""
import collections
import socket
import struct
import threading

from . import wire

SMID = wire.SMP_ID
HEADER = struct.Struct("<BBHIII")       # SMID, flags, SID, length, SeqNum, window
HEADER_LEN = HEADER.size
SYN, ACK, FIN, DATA = 0x01, 0x02, 0x04, 0x08
FLAG_NAMES = {SYN: "SYN", ACK: "ACK", FIN: "FIN", DATA: "DATA"}
RECV_WINDOW = 4          # DATA packets the client may send beyond the last one received
MAX_DATA = HEADER_LEN + wire.MAX_PACKET
U32 = 0xFFFFFFFF


def seq_after(a, b):
    """True when SeqNum a comes after b (32-bit serial arithmetic)."""
    return 0 < ((a - b) & U32) < 0x80000000


class SmpSession:
    """One SMP session: sequence numbers, windows, the bytes received and
    the reply packets waiting for window space. It offers the transport
    calls (recv, sendall, pending, close) the TDS code reads and writes
    through, so a request runs on it as on a whole connection."""

    def __init__(self, mux, sid, window):
        self.mux = mux
        self.sid = sid
        self.name = mux.base.name            # "tcp" or "tls": what lies under SMP
        self.seq = 0                 # last DATA sent
        self.high_water = window     # the client's window: highest SeqNum we may send
        self.received = 0            # last DATA received
        self.window = RECV_WINDOW    # highest SeqNum we accept
        self.window_sent = RECV_WINDOW
        self.inbuf = bytearray()     # TDS bytes received, not yet read as a message
        # TDS packets waiting for window space: (packet, reply number, body
        # offset of the packet in its reply). Replies are numbered as they
        # are handed over; `token_ends` holds (reply, offset) where a token
        # ends, from the last one sent on, for cutting a reply short.
        self.queue = collections.deque()
        self.reply_no = 0
        self.reply_len = 0
        self.token_ends = collections.deque()
        self.blocked = False
        self.open = True
        self.stats = {"data_in": 0, "data_out": 0, "acks_in": 0, "acks_out": 0, "window_waits": 0}

    # -- the transport calls of the TDS code
    def recv(self, n):
        # Requests are run only once their whole message is here, so the
        # TDS reader never waits on the network through this call.
        if not self.inbuf:
            raise wire.ProtocolError("SMP: a TDS packet on SID %d ends short" % self.sid)
        data = bytes(self.inbuf[:n])
        del self.inbuf[:n]
        return data

    def sendall(self, packet):
        self.queue.append((bytes(packet), self.reply_no, self.reply_len))
        self.reply_len += len(packet) - 8
        if packet[1] & wire.STATUS_EOM:
            self.token_ends.append((self.reply_no, self.reply_len))
            self.reply_no += 1
            self.reply_len = 0
        self.pump()

    def token_end(self, buffered):
        """The reply writer's note: a token ends `buffered` bytes after what
        it has handed over."""
        self.token_ends.append((self.reply_no, self.reply_len + buffered))

    def pending(self):
        """True when an attention for this session has come in while its
        reply is being made; reads what has arrived meanwhile."""
        self.mux.poll()
        return self.message_ready() == "attention"

    def close(self):
        self.mux.close()

    # -- sending
    def pump(self):
        while self.queue and self.open and not seq_after((self.seq + 1) & U32, self.high_water):
            packet, no, start = self.queue.popleft()
            self.seq = (self.seq + 1) & U32
            self.mux.send(self, DATA, self.seq, packet)
            self.stats["data_out"] += 1
            sent = (no, start + len(packet) - 8)
            while self.token_ends and self.token_ends[0] < sent:
                self.token_ends.popleft()
        if self.queue and not self.blocked:
            # The client's window is used up: the rest waits for its ACK.
            self.blocked = True
            self.stats["window_waits"] += 1
            self.mux.log("smp_window_full", sid=self.sid, seq=self.seq, window=self.high_water,
                         queued=len(self.queue))
        elif not self.queue and self.blocked:
            self.blocked = False
            self.mux.log("smp_queue_empty", sid=self.sid, seq=self.seq, window=self.high_water)

    def cut_reply(self):
        """An attention came while a reply waits for window space: the reply
        ends after the first whole token not yet sent (the first token at
        least), and the rest of it is dropped."""
        if not self.queue:
            return
        head, no, sent = self.queue[0]
        cut = next((off for n, off in self.token_ends if n == no and off >= max(sent, 1)), None)
        if cut is None:
            return
        body = b"".join(p[8:] for p, n, _ in self.queue if n == no)
        later = [q for q in self.queue if q[1] != no]
        keep = body[:cut - sent]
        step = self.mux.session.packet_size - 8
        chunks = [keep[i:i + step] for i in range(0, len(keep), step)] or [b""]
        self.queue.clear()
        pid = head[6]
        for i, c in enumerate(chunks):
            status = wire.STATUS_EOM if i == len(chunks) - 1 else 0
            self.queue.append((head[:1] + bytes([status]) + struct.pack(">H", len(c) + 8) + head[4:6]
                               + bytes([(pid + i) & 0xFF, 0]) + c, no, sent + i * step))
        self.queue.extend(later)
        self.mux.log("smp_reply_cut", sid=self.sid, sent=sent, cut_at=cut, dropped=len(body) - len(keep))
        self.pump()

    def ack_if_due(self):
        if self.open and ((self.window - self.window_sent) & U32) >= 2:
            self.mux.send(self, ACK, self.seq, b"")
            self.stats["acks_out"] += 1

    # -- the TDS state of the session
    def message_ready(self):
        """'request' when a whole request message is in, 'attention' when an
        attention packet is, else None."""
        buf, pos = self.inbuf, 0
        while pos + 8 <= len(buf):
            length = (buf[pos + 2] << 8) | buf[pos + 3]
            if buf[pos] == wire.PKT_ATTENTION:
                return "attention"
            if length < 8:
                return "request"      # malformed: the TDS reader refuses it
            if pos + length > len(buf):
                return None
            if buf[pos + 1] & wire.STATUS_EOM:
                return "request"
            pos += length
        return None

    def idle(self):
        return not self.queue


class Mux:
    """All sessions of one connection and the SMP packet loop."""

    def __init__(self, session, first8):
        self.session = session
        self.base = session.transport
        self.sessions = {}
        self.send_lock = threading.Lock()
        self.closed = False
        self.stopping = False        # the server is stopping: FIN every session, then close
        self.finished = threading.Event()
        self._head = first8          # the header bytes read before SMP was known

    def log(self, event, **kw):
        self.session.server.log.write(self.session.conn_id, event, **kw)

    # -- the wire
    def send(self, s, flags, seq, payload):
        hdr = HEADER.pack(SMID, flags, s.sid, HEADER_LEN + len(payload), seq, s.window)
        s.window_sent = s.window
        with self.send_lock:
            if self.closed:
                raise wire.ConnectionClosed("connection closed")
            try:
                self.base.sendall(hdr + payload)
            except OSError as e:
                raise wire.ConnectionClosed(str(e))
        if flags != DATA:
            self.log("smp", dir="out", flags=FLAG_NAMES[flags], sid=s.sid, seq=seq, window=s.window,
                     length=HEADER_LEN)

    def read_header(self):
        if self._head is not None:
            head, self._head = self._head, None
            head += wire.recv_exact(self.base, HEADER_LEN - len(head))
        else:
            head = wire.recv_exact(self.base, HEADER_LEN)
        return HEADER.unpack(head)

    # -- the loop
    def serve(self):
        self.session.mux = self
        self.log("smp_start")
        try:
            while True:
                self.read_one()
                self.run_ready()
        except wire.ConnectionClosed:
            if self.stopping and not self.closed:
                for s in sorted(self.sessions.values(), key=lambda x: x.sid):
                    self.end_session(s, "server")
                raise wire.ConnectionClosed("server shutdown")
            raise
        finally:
            self.finished.set()

    def poll(self):
        """Process what has already arrived, without waiting for more."""
        while not self.closed and self.base.pending():
            self.read_one()

    def run_ready(self):
        """Run every request whose message is complete, session by session,
        until none is left to run (a run may let queued replies out)."""
        progress = True
        while progress:
            progress = False
            for s in sorted(self.sessions.values(), key=lambda x: x.sid):
                ready = s.message_ready()
                if ready == "attention":
                    s.cut_reply()
                if ready == "attention" or (ready == "request" and s.idle()):
                    self.session.run_on(s)
                    progress = True

    def read_one(self):
        smid, flags, sid, length, seq, window = self.read_header()
        if smid != SMID:
            raise wire.ProtocolError("SMP: SMID 0x%02X is not valid (a TDS packet after SMP started?)" % smid)
        if flags not in FLAG_NAMES:
            raise wire.ProtocolError("SMP: flags 0x%02X are not valid (SID %d)" % (flags, sid))
        name = FLAG_NAMES[flags]
        if flags == DATA:
            if length <= HEADER_LEN or length > MAX_DATA:
                raise wire.ProtocolError("SMP: DATA length %d is not valid (SID %d)" % (length, sid))
        elif length != HEADER_LEN:
            raise wire.ProtocolError("SMP: %s length %d is not valid (SID %d)" % (name, length, sid))
        s = self.sessions.get(sid)
        if flags == SYN:
            if s is not None:
                raise wire.ProtocolError("SMP: SYN for SID %d, which is open" % sid)
            self.sessions[sid] = SmpSession(self, sid, window)
            self.log("smp", dir="in", flags=name, sid=sid, seq=seq, window=window, length=length,
                     sessions=sorted(self.sessions))
            return
        if s is None:
            raise wire.ProtocolError("SMP: %s for SID %d, which is not open" % (name, sid))
        if seq_after(s.high_water, window):
            raise wire.ProtocolError("SMP: window %d of SID %d is below the window %d it announced before"
                                     % (window, sid, s.high_water))
        widened = window != s.high_water
        s.high_water = window
        if flags == DATA:
            if seq != (s.received + 1) & U32:
                raise wire.ProtocolError("SMP: DATA SeqNum %d on SID %d, expected %d"
                                         % (seq, sid, (s.received + 1) & U32))
            if seq_after(seq, s.window):
                raise wire.ProtocolError("SMP: DATA SeqNum %d on SID %d is beyond the window %d"
                                         % (seq, sid, s.window))
            s.inbuf += wire.recv_exact(self.base, length - HEADER_LEN)
            s.received = seq
            s.window = (seq + RECV_WINDOW) & U32
            s.stats["data_in"] += 1
            s.pump()
            s.ack_if_due()
            return
        if seq != s.received:
            raise wire.ProtocolError("SMP: %s SeqNum %d on SID %d, expected %d" % (name, seq, sid, s.received))
        self.log("smp", dir="in", flags=name, sid=sid, seq=seq, window=window, length=length)
        if flags == ACK:
            s.stats["acks_in"] += 1
            if widened:
                s.pump()
            return
        # FIN: the client ends the session; what was not sent is dropped.
        self.end_session(s, "client")

    def end_session(self, s, by):
        s.queue.clear()
        self.send(s, FIN, s.seq, b"")
        s.open = False
        del self.sessions[s.sid]
        self.log("smp_session_end", sid=s.sid, by=by, **s.stats)

    # -- the end
    def shutdown(self):
        """The server stops (called from its thread): the connection's own
        thread, woken by the end of reading, sends FIN on every open
        session; the connection closes after that, or after 2 s."""
        self.stopping = True
        sock = getattr(getattr(self.base, "plain", self.base), "sock", None)
        try:
            sock.shutdown(socket.SHUT_RD)
        except (OSError, AttributeError):
            pass
        if not self.finished.wait(2):
            self.close()

    def close(self):
        with self.send_lock:
            self.closed = True
        self.base.close()
