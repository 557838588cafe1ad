"""MARS framing (SMP) of the test server, driven by a raw-socket client.

The client logs in with MARS asked in PRELOGIN, then speaks SMP by hand:
SYN, DATA (one TDS packet each), ACK and FIN, tracking both sides'
sequence numbers and windows. It checks on every packet the server sends
that no DATA goes beyond the window the client announced, that a client
that stops acknowledging is held at its window while another session is
still served, the server's own ACKs for a request longer than its window,
FIN in both directions, an attention on a session, and that malformed
SMP ends the connection with an error in the log.
"""
import socket
import struct

import pytest

from test_server_core import PASSWORD, Server, all_headers, login7, prelogin, recv_exact, recv_message, \
    send, tokens
from test_server_core import server  # noqa: F401  (the fixture: one server per test)

SMP = struct.Struct("<BBHIII")
SYN, ACK, FIN, DATA = 1, 2, 4, 8


def tds_packets(ptype, body, packet_size):
    step = packet_size - 8
    chunks = [body[i:i + step] for i in range(0, len(body), step)] or [b""]
    return [struct.pack(">BBHHBB", ptype, 1 if i == len(chunks) - 1 else 0, len(c) + 8, 0, i + 1, 0) + c
            for i, c in enumerate(chunks)]


def batch_body(text):
    return all_headers() + text.encode("utf-16-le")


class SmpClient:
    """Logs in asking MARS, then speaks SMP. Per SID it keeps what it sent
    (`seq`), what it received (`got`), the window it announced (`window`)
    and the server's window (`peer_window`, 4 until the server says)."""

    def __init__(self, port, packet_size=4096, mars=1):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.packet_size = packet_size
        send(self.sock, 0x12, prelogin(mars=mars))
        recv_message(self.sock)
        send(self.sock, 0x10, login7("sa", PASSWORD, packet_size=packet_size))
        _, body = recv_message(self.sock)
        assert ("LOGINACK", 0x74000004) in tokens(body)
        self.s = {}
        self.backlog = []             # packets read while waiting for another SID

    # -- sending
    def raw(self, flags, sid, seq, window, payload=b"", length=None):
        self.sock.sendall(SMP.pack(0x53, flags, sid, 16 + len(payload) if length is None else length,
                                   seq, window) + payload)

    def syn(self, sid, window=4):
        self.s[sid] = {"seq": 0, "got": 0, "window": window, "peer_window": 4}
        self.raw(SYN, sid, 0, window)

    def ack(self, sid, window):
        st = self.s[sid]
        st["window"] = window
        self.raw(ACK, sid, st["seq"], window)

    def fin(self, sid):
        st = self.s[sid]
        self.raw(FIN, sid, st["seq"], st["window"])

    def data(self, sid, packet):
        st = self.s[sid]
        st["seq"] += 1
        self.raw(DATA, sid, st["seq"], st["window"], packet)

    def request(self, sid, text, ptype=0x01):
        """Send one request, DATA by DATA within the server's window; the
        server's ACKs read meanwhile are returned."""
        acks = []
        for pkt in tds_packets(ptype, batch_body(text) if ptype == 0x01 else text, self.packet_size):
            st = self.s[sid]
            while st["seq"] + 1 > st["peer_window"]:
                p = self.read()
                assert p[0] == ACK and p[1] == sid, p
                acks.append(p)
            self.data(sid, pkt)
        return acks

    # -- receiving
    def read(self):
        """(flags, sid, seq, window, payload) of the next packet; checks the
        window invariants on the way."""
        if self.backlog:
            return self.backlog.pop(0)
        smid, flags, sid, length, seq, window = SMP.unpack(recv_exact(self.sock, 16))
        assert smid == 0x53 and length >= 16
        payload = recv_exact(self.sock, length - 16)
        st = self.s[sid]
        assert window >= st["peer_window"], "the server's window shrank"
        st["peer_window"] = window
        if flags == DATA:
            assert seq == st["got"] + 1 and seq <= st["window"], (seq, st)
            st["got"] = seq
            # One TDS packet per DATA.
            assert struct.unpack(">H", payload[2:4])[0] == len(payload)
        else:
            assert length == 16 and seq == st["got"], (flags, seq, st)
        return flags, sid, seq, window, payload

    def read_for(self, sid):
        while True:
            p = self.read()
            if p[1] == sid:
                return p
            self.backlog.append(p)

    def reply(self, sid, step=8, probe=None):
        """The TDS bytes of one whole reply on a SID; each time the server has
        used up the window, the client announces `step` packets more. With a
        `probe` SID it first has a request answered there: the server reads
        in order, so a DATA of `sid` before that answer would be one beyond
        the window."""
        body = b""
        while True:
            flags, _, seq, _, payload = self.read_for(sid)
            if flags == ACK:              # a window update of the server's
                continue
            assert flags == DATA
            body += payload[8:]
            eom = payload[1] & 1
            if seq == self.s[sid]["window"]:
                if probe is not None and not eom:
                    self.request(probe, "SELECT 1")
                    assert self.reply(probe) and not self.backlog, "DATA beyond the window"
                self.ack(sid, seq + step)
            if eom:
                return body

    def closed_by_server(self):
        try:
            while self.sock.recv(65536):
                pass
        except ConnectionResetError:
            pass
        return True


def rows(toks):
    return [t[1][0] for t in toks if t[0] in ("ROW", "NBCROW")]


def test_a_session_is_held_at_its_window_while_another_is_served(server):
    c = SmpClient(server.port)
    c.syn(0)
    c.request(0, "SELECT TOP 20000 n FROM tavrin_numbers")
    got = [c.read() for _ in range(4)]
    assert [p[:3] for p in got] == [(DATA, 0, 1), (DATA, 0, 2), (DATA, 0, 3), (DATA, 0, 4)]
    assert not any(p[4][1] & 1 for p in got)             # no EOM: the rest is held back
    server.wait_event("smp_window_full", lambda e: e["sid"] == 0 and e["window"] == 4)
    c.ack(0, 6)                                           # room for exactly two more
    c.syn(1)
    c.request(1, "SELECT 7")
    # The server reads in order: two more DATA of SID 0, then SID 1 is served
    # whole, and nothing of SID 0 beyond its window came in between.
    got += [c.read(), c.read()]
    assert [p[:3] for p in got[4:]] == [(DATA, 0, 5), (DATA, 0, 6)]
    flags, sid, seq, _, payload = c.read()
    assert (flags, sid, seq) == (DATA, 1, 1) and payload[1] & 1
    assert rows(tokens(payload[8:])) == [7]
    # Acknowledged again, SID 0 goes on to the end, whole and in order.
    c.ack(0, 10)
    body = b"".join(p[4][8:] for p in got) + c.reply(0)
    toks = tokens(body)
    assert rows(toks) == list(range(1, 20001)) and toks[-1] == ("DONE", 0x10, 193, 20000)
    server.wait_event("smp_queue_empty", lambda e: e["sid"] == 0)
    c.sock.close()


def test_the_tightest_window_is_kept_to_the_end(server):
    # A SYN window of 1 and one more packet per ACK, probed each time.
    c = SmpClient(server.port)
    c.syn(5, window=1)
    c.syn(6)
    c.request(5, "SELECT TOP 3000 n FROM tavrin_numbers")
    toks = tokens(c.reply(5, step=1, probe=6))
    assert rows(toks) == list(range(1, 3001))
    assert c.s[5]["got"] > 3
    c.sock.close()


def test_a_request_longer_than_the_window_is_acknowledged(server):
    # Packets of 512 bytes: the batch takes 8 DATA, twice the server's first
    # window of 4, so the client has to wait for the server's ACKs.
    c = SmpClient(server.port, packet_size=512)
    c.syn(0)
    text = "SELECT 42 /* %s */" % ("x" * 1900)
    acks = c.request(0, text)
    assert acks and all(a[2] == 0 for a in acks)          # SeqNum: nothing sent yet
    windows = [a[3] for a in acks]
    assert windows == sorted(windows) and windows[-1] >= 8
    assert rows(tokens(c.reply(0))) == [42]
    req = server.wait_event("request", lambda e: e.get("sid") == 0)
    assert req["packets"] == 8
    c.sock.close()


def test_fin_both_ways(tmp_path):
    srv = Server(tmp_path)
    c = SmpClient(srv.port)
    try:
        c.syn(0)
        c.request(0, "SELECT 1")
        assert rows(tokens(c.reply(0))) == [1]
        c.fin(0)                                   # the client ends SID 0: FIN answers
        assert c.read()[:3] == (FIN, 0, 1)
        end = srv.wait_event("smp_session_end", lambda e: e["sid"] == 0)
        assert end["by"] == "client" and end["data_out"] == 1
        c.syn(0)                                   # the SID can be opened again
        c.syn(2)
        c.request(0, "SELECT 2")
        assert rows(tokens(c.reply(0))) == [2]
    finally:
        rc = srv.stop()
    assert rc == 0
    # Stopping, the server ends every open session with FIN, then closes.
    assert [c.read()[:3] for _ in range(2)] == [(FIN, 0, 1), (FIN, 2, 0)]
    assert c.sock.recv(16) == b""
    ends = [e for e in srv.events("smp_session_end")]
    assert [(e["sid"], e["by"]) for e in ends] == [(0, "client"), (0, "server"), (2, "server")]


@pytest.mark.parametrize("queued", [False, True], ids=["while-producing", "queued-whole"])
def test_attention_on_a_session(server, queued):
    c = SmpClient(server.port)
    c.syn(0)
    c.syn(1)
    c.request(0, "SELECT TOP 50000 n FROM tavrin_numbers")
    first = c.read()
    assert first[:3] == (DATA, 0, 1)
    if queued:
        # The whole reply is made and waits for the window: the cut drops it.
        server.wait_event("reply", lambda e: e.get("sid") == 0)
    c.request(0, b"", ptype=0x06)
    # The reply is cut short after a whole row: what waited for the window
    # is dropped.
    toks = tokens(first[4][8:] + c.reply(0, step=64))
    got = rows(toks)
    assert 0 < len(got) < 50000 and got == list(range(1, len(got) + 1))
    assert toks[-1][0] == "ROW"
    ack = c.reply(0)                               # the acknowledgement: a message of its own
    assert tokens(ack) == [("DONE", 0x20, 0, 0)]
    c.request(1, "SELECT 3")                       # the other session was not disturbed
    assert rows(tokens(c.reply(1))) == [3]
    server.wait_event("attention", lambda e: e.get("sid") == 0)
    if queued:
        cut = server.wait_event("smp_reply_cut", lambda e: e["sid"] == 0)
        assert cut["sent"] == 4 * 4088 and cut["cut_at"] >= cut["sent"] and cut["dropped"] > 100000
    c.sock.close()


BAD_PACKETS = [
    # (what the client sends after SYN 0 and one request, what the log says)
    ("DATA SeqNum skips one", lambda c: c.raw(DATA, 0, 3, 4, tds_packets(1, batch_body("SELECT 1"), 4096)[0]),
     "DATA SeqNum 3 on SID 0, expected 2"),
    ("ACK with length 20", lambda c: c.raw(ACK, 0, 1, 4, b"\0" * 4), "ACK length 20 is not valid"),
    ("DATA shorter than a header", lambda c: c.raw(DATA, 0, 2, 4, length=8), "DATA length 8 is not valid"),
    ("ACK with a wrong SeqNum", lambda c: c.raw(ACK, 0, 7, 4), "ACK SeqNum 7 on SID 0, expected 1"),
    ("DATA on a SID never opened", lambda c: c.raw(DATA, 9, 1, 4, b"\x01\x01\x00\x08\x00\x00\x01\x00"),
     "DATA for SID 9, which is not open"),
    ("a second SYN", lambda c: c.raw(SYN, 0, 0, 4), "SYN for SID 0, which is open"),
    ("a window that shrinks", lambda c: c.raw(ACK, 0, 1, 3), "window 3 of SID 0 is below the window 4"),
    ("two flags at once", lambda c: c.raw(SYN | ACK, 0, 1, 4), "flags 0x03 are not valid"),
    ("a TDS packet after SMP started", lambda c: send(c.sock, 0x01, batch_body("SELECT 1") + b"\0" * 16),
     "SMID 0x01 is not valid"),
]


@pytest.mark.parametrize("case,bad,message", BAD_PACKETS, ids=[b[0] for b in BAD_PACKETS])
def test_protocol_errors_close_the_connection(server, case, bad, message):
    c = SmpClient(server.port)
    c.syn(0)
    c.request(0, "SELECT 1")
    assert rows(tokens(c.reply(0))) == [1]
    bad(c)
    assert c.closed_by_server()
    conn = server.wait_event("login", lambda e: True)["conn"]
    err = server.wait_event("error", lambda e: e["conn"] == conn)
    assert message in err["message"], err
    gone = server.wait_event("disconnect", lambda e: e["conn"] == conn)
    assert gone["reason"].startswith("protocol error")


def test_smp_needs_mars_in_prelogin(server):
    c = SmpClient(server.port, mars=0)
    c.syn(0)
    assert c.closed_by_server()
    err = server.wait_event("error", lambda e: True)
    assert err["message"] == "SMP (MARS) packet received but MARS was not agreed"
