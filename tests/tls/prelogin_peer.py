#!/usr/bin/python3
"""The server side of TLS inside TDS PRELOGIN packets, for the secure
controller tests: Python's ssl over memory BIOs, as a database server runs
it. One connection: the client's first packet must hold whole TLS records
and a ClientHello; the server's flight goes back in PRELOGIN packets of at
most PACKET bytes each; then, as after the login of a connection that
encrypts the login only, the socket carries raw records: the client's
application-data record "ping" is read, and two application-data records
followed by plain bytes go out in one write.

With VERSION ("1.2" or "1.3") the handshake runs whole instead, at most
that version, as the test server runs it (no tickets): every client flight
comes in PRELOGIN packets and every server flight goes back in them until
the handshake is done; then over raw records the client's lines are
answered with "echo:" and the line, until the client closes.

Usage: prelogin_peer.py CHAIN KEY PORT PACKET [VERSION]
Exits 0 when the client behaved, 1 with the reason on stderr otherwise.
"""
import socket
import ssl
import struct
import sys

from peer_io import fail, recv_exact

PRELOGIN = 0x12


def recv_packet(sock):
    ptype, _, length, _, _, _ = struct.unpack(">BBHHBB", recv_exact(sock, 8))
    return ptype, recv_exact(sock, length - 8)


def send_packet(sock, payload, last, number):
    sock.sendall(struct.pack(">BBHHBB", PRELOGIN, 1 if last else 0, len(payload) + 8, 0, number, 0) + payload)


def split_records(data):
    """(type, body) of each record; fails unless data is whole records."""
    out = []
    pos = 0
    while pos < len(data):
        if len(data) - pos < 5:
            fail("packet ends inside a record header")
        length = struct.unpack(">H", data[pos + 3:pos + 5])[0]
        if len(data) - pos - 5 < length:
            fail("packet ends inside a record")
        out.append((data[pos], data[pos + 5:pos + 5 + length]))
        pos += 5 + length
    return out


def record(ctype, body):
    return struct.pack(">BBBH", ctype, 3, 3, len(body)) + body


def send_flight(sock, outb, packet):
    flight = outb.read()
    pieces = [flight[i:i + packet] for i in range(0, len(flight), packet)]
    for number, piece in enumerate(pieces, 1):
        send_packet(sock, piece, number == len(pieces), number)
    return len(pieces)


def full_handshake(conn, ctx, packet):
    inb, outb = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inb, outb, server_side=True)
    flights = 0
    while True:
        ptype, payload = recv_packet(conn)
        if ptype != PRELOGIN:
            fail("packet of type %d in the handshake" % ptype)
        inb.write(payload)
        try:
            obj.do_handshake()
            done = True
        except ssl.SSLWantReadError:
            done = False
        except ssl.SSLError as e:
            send_flight(conn, outb, packet)
            fail("handshake failed: %s" % e)
        if send_flight(conn, outb, packet):
            flights += 1
        if done:
            break
    print("handshake: %s %s, %d server flights" % (obj.version(), obj.cipher()[0], flights), flush=True)
    # From here on the socket carries raw records.
    pending = b""
    while True:
        try:
            data = obj.read(65536)
        except ssl.SSLWantReadError:
            raw = conn.recv(65536)
            if not raw:
                break
            inb.write(raw)
            continue
        except ssl.SSLZeroReturnError:
            break
        if not data:
            break
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            print("client line: %s" % line.decode(), flush=True)
            obj.write(b"echo:" + line + b"\n")
            conn.sendall(outb.read())
    conn.sendall(outb.read())
    conn.close()
    print("closed", flush=True)


def main():
    chain, key, port, packet = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    version = sys.argv[5] if len(sys.argv) > 5 else None
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(chain, key)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_3 if version == "1.3" else ssl.TLSVersion.TLSv1_2
    ctx.num_tickets = 0
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    conn, _ = listener.accept()
    conn.settimeout(30)
    if version:
        full_handshake(conn, ctx, packet)
        return

    ptype, payload = recv_packet(conn)
    if ptype != PRELOGIN:
        fail("first packet of type %d" % ptype)
    hello = split_records(payload)
    if len(hello) != 1 or hello[0][0] != 22 or hello[0][1][:1] != b"\x01":
        fail("first packet is not one ClientHello record")
    print("client packet: %d bytes, %d record" % (len(payload), len(hello)), flush=True)

    inb, outb = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inb, outb, server_side=True)
    inb.write(payload)
    try:
        obj.do_handshake()
        fail("handshake ended after the ClientHello")
    except ssl.SSLWantReadError:
        pass
    flight = outb.read()
    pieces = [flight[i:i + packet] for i in range(0, len(flight), packet)]
    for number, piece in enumerate(pieces, 1):
        send_packet(conn, piece, number == len(pieces), number)
    print("server flight: %d bytes in %d packets" % (len(flight), len(pieces)), flush=True)

    # From here on the socket carries raw records.
    header = recv_exact(conn, 5)
    body = recv_exact(conn, struct.unpack(">H", header[3:5])[0])
    if header[0] != 23 or body != b"ping":
        fail("expected the application data record 'ping', got type %d %r" % (header[0], body))
    print("client record: ping", flush=True)
    conn.sendall(record(23, b"hello") + record(23, b"world!") + b"PLAIN-TDS")

    # The client closes when it has read everything.
    while conn.recv(4096):
        pass
    conn.close()
    print("closed", flush=True)


main()
