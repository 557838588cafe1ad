#!/usr/bin/python3
"""A scripted TLS 1.3 server for the client tests, on python3-cryptography
(RFC 8446 written out, independent of our engine): one connection on
127.0.0.1:PORT, TLS_AES_128_GCM_SHA256 over an x25519 share, the Ed25519
chain CHAIN with its key KEY. After the handshake, under its first
application keys it sends KeyUpdate(update_requested); under the next ones
a NewSessionTicket (ticket "scripted ticket", nonce 01, lifetime 3600) and
the line "after update". It then reads the client's records: the client's
KeyUpdate must come first (its keys move on with it), then the line
"thanks", which is answered with "bye"; it reads until the client closes.

With MODE "grease" the EncryptedExtensions carry a GREASE extension
(0x2A2A), which the client never offered: it must leave without its
Finished.

With MODE "alpn" the EncryptedExtensions select the application protocol
"h2", which the client (offering only "http/1.1") never offered: it must
leave without its Finished; the alert it sends is printed.

With MODE "after-close" the client's close_notify must come first after
the handshake. The server then sends KeyUpdate(update_requested) and under
its next keys a NewSessionTicket, the line "after close" and its own
close_notify; any record the client sends after its close_notify fails
the run, which prints "nothing after close_notify" when the client closed
without one.

Usage: tls13_scripted_peer.py CHAIN KEY PORT [MODE]
Exits 0 when the client behaved, 1 with the reason on stderr otherwise.
"""
import hashlib
import os
import socket
import struct
import sys

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey

from peer_io import fail, recv_exact
from tls13_keys import Keys, derive, extract, finished_mac, message

HANDSHAKE, CCS, ALERT, DATA = 22, 20, 21, 23


def read_record(sock):
    header = recv_exact(sock, 5, eof_ok=True)
    if header is None:
        return None
    return header + recv_exact(sock, struct.unpack(">H", header[3:5])[0])


def client_share(hello):
    """The session id and the x25519 share of a ClientHello message."""
    pos = 4 + 2 + 32
    session_id = hello[pos + 1:pos + 1 + hello[pos]]
    pos += 1 + hello[pos]
    pos += 2 + struct.unpack_from(">H", hello, pos)[0]
    pos += 1 + hello[pos]
    end = pos + 2 + struct.unpack_from(">H", hello, pos)[0]
    pos += 2
    while pos < end:
        etype, elen = struct.unpack_from(">HH", hello, pos)
        if etype == 51:
            i = pos + 6
            while i < pos + 4 + elen:
                group, klen = struct.unpack_from(">HH", hello, i)
                if group == 0x001D:
                    return session_id, hello[i + 4:i + 4 + klen]
                i += 4 + klen
        pos += 4 + elen
    fail("no x25519 share")


def update_then_ticket(conn, write, ticket, age_add, nonce, line):
    """KeyUpdate(update_requested), then under the next keys a
    NewSessionTicket (lifetime 3600) and the line."""
    conn.sendall(write.seal(HANDSHAKE, message(24, b"\x01")))
    write.update()
    conn.sendall(write.seal(HANDSHAKE, message(4, struct.pack(">II", 3600, age_add) + bytes([len(nonce)]) + nonce +
                                               struct.pack(">H", len(ticket)) + ticket + b"\x00\x00")))
    conn.sendall(write.seal(DATA, line))


def after_close(conn, read, write):
    record = read_record(conn)
    if record is None:
        fail("closed before the client's close_notify")
    ctype, plain = read.open(record)
    if ctype != ALERT or plain != b"\x01\x00":
        fail("expected the client's close_notify, got type %d %r" % (ctype, plain))
    print("client close_notify", flush=True)
    update_then_ticket(conn, write, b"late ticket", 1, b"\x02", b"after close\n")
    conn.sendall(write.seal(ALERT, b"\x01\x00"))
    record = read_record(conn)
    if record is not None:
        fail("a record after the client's close_notify: type %d, %d bytes" % (record[0], len(record)))
    conn.close()
    print("nothing after close_notify", flush=True)


def main():
    chain, key_path, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    mode = sys.argv[4] if len(sys.argv) > 4 else ""
    # Modes whose EncryptedExtensions the client must refuse.
    grease = mode in ("grease", "alpn")
    pem = open(chain, "rb").read()
    marker = b"-----END CERTIFICATE-----"
    certificates = [x509.load_pem_x509_certificate(block + marker)
                    for block in pem.split(marker) if b"-----BEGIN" in block]
    signer = serialization.load_pem_private_key(open(key_path, "rb").read(), None)
    listener = socket.create_server(("127.0.0.1", port))
    conn, _ = listener.accept()
    conn.settimeout(30)

    record = read_record(conn)
    if not record or record[0] != HANDSHAKE or record[5] != 1:
        fail("no ClientHello")
    hello = record[5:]
    session_id, peer_share = client_share(hello)
    own = X25519PrivateKey.generate()
    share = own.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    extensions = struct.pack(">HHH", 43, 2, 0x0304) + struct.pack(">HHHH", 51, 36, 0x001D, 32) + share
    server_hello = message(2, b"\x03\x03" + os.urandom(32) + bytes([len(session_id)]) + session_id +
                           b"\x13\x01\x00" + struct.pack(">H", len(extensions)) + extensions)
    transcript = hello + server_hello
    shared = own.exchange(X25519PublicKey.from_public_bytes(peer_share))
    zeros = bytes(32)
    handshake_secret = extract(derive(extract(zeros, zeros), b"derived", b""), shared)
    client_hs = derive(handshake_secret, b"c hs traffic", transcript)
    server_hs = derive(handshake_secret, b"s hs traffic", transcript)
    conn.sendall(bytes([HANDSHAKE, 3, 3]) + struct.pack(">H", len(server_hello)) + server_hello +
                 bytes([CCS, 3, 3, 0, 1, 1]))

    encrypted_extensions = {"grease": b"\x00\x04\x2a\x2a\x00\x00",
                            "alpn": b"\x00\x09\x00\x10\x00\x05\x00\x03\x02h2"}.get(mode, b"\x00\x00")
    flight = message(8, encrypted_extensions)
    entries = b"".join(struct.pack(">I", len(c.public_bytes(serialization.Encoding.DER)))[1:] +
                       c.public_bytes(serialization.Encoding.DER) + b"\x00\x00" for c in certificates)
    flight += message(11, b"\x00" + struct.pack(">I", len(entries))[1:] + entries)
    transcript += flight
    signed = b" " * 64 + b"TLS 1.3, server CertificateVerify\x00" + hashlib.sha256(transcript).digest()
    signature = signer.sign(signed)
    verify = message(15, struct.pack(">HH", 0x0807, len(signature)) + signature)
    transcript += verify
    finished = message(20, finished_mac(server_hs, transcript))
    transcript += finished
    conn.sendall(Keys(server_hs).seal(HANDSHAKE, flight + verify + finished))

    master = extract(derive(handshake_secret, b"derived", b""), zeros)
    read = Keys(derive(master, b"c ap traffic", transcript))
    write = Keys(derive(master, b"s ap traffic", transcript))
    expected = finished_mac(client_hs, transcript)
    handshake_read = Keys(client_hs)
    while True:
        record = read_record(conn)
        if record is None and grease:
            print("closed without Finished", flush=True)
            return
        if record is None:
            fail("closed before the client's Finished")
        if record[0] == CCS:
            continue
        if record[0] == ALERT:
            if not grease:
                fail("client alert %r" % record[5:])
            print("client alert: %d %d" % (record[5], record[6]), flush=True)
            continue
        ctype, plain = handshake_read.open(record)
        if grease:
            if ctype == HANDSHAKE and plain[:1] == b"\x14":
                fail("the client sent its Finished")
            if ctype == ALERT:
                print("client alert: %d %d" % (plain[0], plain[1]), flush=True)
            continue
        if ctype != HANDSHAKE or plain != message(20, expected):
            fail("bad client Finished")
        break
    print("handshake done", flush=True)
    if mode == "after-close":
        after_close(conn, read, write)
        return

    update_then_ticket(conn, write, b"scripted ticket", 12345, b"\x01", b"after update\n")

    updated = False
    while True:
        record = read_record(conn)
        if record is None:
            break
        ctype, plain = read.open(record)
        if ctype == HANDSHAKE:
            if plain != message(24, b"\x00"):
                fail("expected KeyUpdate(update_not_requested), got %r" % plain)
            read.update()
            updated = True
            print("client key update", flush=True)
        elif ctype == DATA:
            if not updated:
                fail("data before the client's KeyUpdate")
            print("client line: %s" % plain.decode().strip(), flush=True)
            conn.sendall(write.seal(DATA, b"bye\n"))
        elif ctype == ALERT:
            print("client alert: %d %d" % (plain[0], plain[1]), flush=True)
            if plain[1] != 0:
                fail("client alert %d" % plain[1])
    conn.close()
    print("closed", flush=True)


if __name__ == "__main__":
    main()
