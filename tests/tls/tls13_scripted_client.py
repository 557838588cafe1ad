#!/usr/bin/python3
"""A scripted TLS 1.3 client for the server tests, on python3-cryptography
(RFC 8446 written out, independent of our engine): TLS_AES_128_GCM_SHA256
over an x25519 share against 127.0.0.1:PORT. It checks the server's
Finished (so both sides hashed the same transcript), but neither the
server's certificate nor its signature: these runs look at the order of
messages and at resumption.

Modes:
  plain                a full handshake; prints each NewSessionTicket as
                       "ticket HEX nonce HEX age_add N secret HEX" (secret:
                       the resumption master secret)
  certificate CHAIN    answers the CertificateRequest with the PEM chain
                       CHAIN, then sends Finished without CertificateVerify
  empty-certificate    answers the CertificateRequest with an empty list,
                       then Finished
  psk TICKET SECRET NONCE [AGE_ADD]
                       offers the ticket (hex) as a PSK whose resumption
                       master secret and ticket nonce are SECRET and NONCE
  --modes ke|dhe_ke|both  (psk) the psk_key_exchange_modes sent (dhe_ke)
  --flip-binder        (psk) the last binder byte is changed after the
                       binder was computed

What it saw goes to stdout: "resumed" or "full" after the ServerHello (psk),
"echo ok" when a line sent after the handshake came back, "alert L D" for
an alert of level L and description D. Exits 0 unless the server broke the
protocol (1, the reason on stderr).
"""
import argparse
import os
import socket
import struct
import time

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey

from peer_io import fail
from tls13_keys import Keys, derive, expand_label, extract, finished_mac, message
from tls13_scripted_peer import ALERT, CCS, DATA, HANDSHAKE, read_record

ZEROS = bytes(32)
PRE_SHARED_KEY = 41


def extension(kind, body):
    return struct.pack(">HH", kind, len(body)) + body


def client_hello(share, psk=None, modes=b"\x01", flip=False):
    """The ClientHello message; with psk (identity, obfuscated age, PSK)
    the pre_shared_key extension closes it with a binder over the hello."""
    extensions = (extension(43, b"\x02\x03\x04") +
                  extension(10, b"\x00\x02\x00\x1d") +
                  extension(13, b"\x00\x0a\x08\x04\x08\x09\x04\x03\x08\x07\x04\x01") +
                  extension(51, struct.pack(">HHH", 36, 0x001D, 32) + share))
    if psk is not None:
        identity, age, _ = psk
        extensions += extension(45, bytes([len(modes)]) + modes)
        identities = struct.pack(">H", len(identity)) + identity + struct.pack(">I", age)
        # The binder's place is held by zeros until the hello is complete.
        extensions += extension(PRE_SHARED_KEY, struct.pack(">H", len(identities)) + identities +
                                b"\x00\x21\x20" + ZEROS)
    body = (b"\x03\x03" + os.urandom(32) + b"\x20" + os.urandom(32) + b"\x00\x02\x13\x01\x01\x00" +
            struct.pack(">H", len(extensions)) + extensions)
    hello = message(1, body)
    if psk is not None:
        early = extract(ZEROS, psk[2])
        binder = finished_mac(derive(early, b"res binder", b""), hello[:-35])
        if flip:
            binder = binder[:-1] + bytes([binder[-1] ^ 1])
        hello = hello[:-32] + binder
    return hello


def server_hello_extensions(hello):
    """The extensions of a ServerHello message, type to body."""
    pos = 4 + 2 + 32
    pos += 1 + hello[pos] + 3
    end = pos + 2 + struct.unpack_from(">H", hello, pos)[0]
    pos += 2
    found = {}
    while pos < end:
        kind, length = struct.unpack_from(">HH", hello, pos)
        found[kind] = hello[pos + 4:pos + 4 + length]
        pos += 4 + length
    return found


class Connection:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.pending = b""

    def send_plain(self, kind, data):
        self.sock.sendall(bytes([kind, 3, 3]) + struct.pack(">H", len(data)) + data)

    def record(self):
        """The next record that is not ChangeCipherSpec; an alert in the
        clear ends the run."""
        while True:
            record = read_record(self.sock)
            if record is None:
                print("closed", flush=True)
                raise SystemExit(0)
            if record[0] == ALERT:
                print("alert %d %d" % (record[5], record[6]), flush=True)
                raise SystemExit(0)
            if record[0] != CCS:
                return record

    def messages(self, keys):
        """Handshake messages decrypted with keys, one at a time; an alert
        under them ends the run."""
        while True:
            if len(self.pending) >= 4:
                length = int.from_bytes(self.pending[1:4], "big")
                if len(self.pending) >= 4 + length:
                    out, self.pending = self.pending[:4 + length], self.pending[4 + length:]
                    return out
            ctype, plain = keys.open(self.record())
            if ctype == ALERT:
                print("alert %d %d" % (plain[0], plain[1]), flush=True)
                raise SystemExit(0)
            if ctype != HANDSHAKE:
                fail("content type %d during the handshake" % ctype)
            self.pending += plain


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("mode", choices=["plain", "certificate", "empty-certificate", "psk"])
    parser.add_argument("values", nargs="*")
    parser.add_argument("--modes", default="dhe_ke", choices=["ke", "dhe_ke", "both"])
    parser.add_argument("--flip-binder", action="store_true")
    args = parser.parse_args()

    psk = None
    if args.mode == "psk":
        ticket, secret, nonce = (bytes.fromhex(v) for v in args.values[:3])
        age_add = int(args.values[3]) if len(args.values) > 3 else 0
        psk = (ticket, (age_add + 1000) & 0xFFFFFFFF if age_add else 0,
               expand_label(secret, b"resumption", nonce, 32))
    modes = {"ke": b"\x00", "dhe_ke": b"\x01", "both": b"\x00\x01"}[args.modes]

    own = X25519PrivateKey.generate()
    share = own.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    conn = Connection(args.port)
    hello = client_hello(share, psk, modes, args.flip_binder)
    conn.send_plain(HANDSHAKE, hello)

    record = conn.record()
    if record[0] != HANDSHAKE or record[5] != 2:
        fail("no ServerHello")
    server_hello = record[5:]
    found = server_hello_extensions(server_hello)
    resumed = PRE_SHARED_KEY in found
    if psk is not None:
        print("resumed" if resumed else "full", flush=True)
    if 51 not in found:
        fail("no key_share in the ServerHello")
    peer = found[51][4:]
    shared = own.exchange(X25519PublicKey.from_public_bytes(peer))
    transcript = hello + server_hello
    early = extract(ZEROS, psk[2] if resumed else ZEROS)
    handshake_secret = extract(derive(early, b"derived", b""), shared)
    client_hs = derive(handshake_secret, b"c hs traffic", transcript)
    server_hs = derive(handshake_secret, b"s hs traffic", transcript)
    read = Keys(server_hs)

    request = None
    while True:
        m = conn.messages(read)
        if m[0] == 20:
            if m[4:] != finished_mac(server_hs, transcript):
                fail("the server's Finished does not hold")
            transcript += m
            break
        if m[0] == 13:
            request = m
        elif m[0] == 11 and resumed:
            fail("a certificate in a resumed handshake")
        transcript += m

    master = extract(derive(handshake_secret, b"derived", b""), ZEROS)
    app_read = Keys(derive(master, b"s ap traffic", transcript))
    app_write = Keys(derive(master, b"c ap traffic", transcript))
    flight = b""
    if args.mode in ("certificate", "empty-certificate"):
        if request is None:
            fail("no CertificateRequest")
        context = request[5:5 + request[4]]
        entries = b""
        if args.mode == "certificate":
            pem = open(args.values[0], "rb").read()
            marker = b"-----END CERTIFICATE-----"
            for block in pem.split(marker):
                if b"-----BEGIN" in block:
                    der = x509.load_pem_x509_certificate(block + marker).public_bytes(serialization.Encoding.DER)
                    entries += struct.pack(">I", len(der))[1:] + der + b"\x00\x00"
        flight += message(11, bytes([len(context)]) + context + struct.pack(">I", len(entries))[1:] + entries)
    transcript += flight
    flight += message(20, finished_mac(client_hs, transcript))
    transcript += flight[-36:]
    conn.sock.sendall(bytes([CCS, 3, 3, 0, 1, 1]) + Keys(client_hs).seal(HANDSHAKE, flight))
    resumption = derive(master, b"res master", transcript)

    line = b"scripted client line\n"
    conn.sock.sendall(app_write.seal(DATA, line))
    echoed = b""
    while len(echoed) < len(line):
        ctype, plain = app_read.open(conn.record())
        if ctype == ALERT:
            print("alert %d %d" % (plain[0], plain[1]), flush=True)
            return
        if ctype == HANDSHAKE:
            conn.pending += plain
            while len(conn.pending) >= 4 and len(conn.pending) >= 4 + int.from_bytes(conn.pending[1:4], "big"):
                length = int.from_bytes(conn.pending[1:4], "big")
                m, conn.pending = conn.pending[:4 + length], conn.pending[4 + length:]
                if m[0] == 4 and args.mode == "plain":
                    _, age_add = struct.unpack_from(">II", m, 4)
                    nonce = m[13:13 + m[12]]
                    pos = 13 + m[12]
                    ticket = m[pos + 2:pos + 2 + struct.unpack_from(">H", m, pos)[0]]
                    print("ticket %s nonce %s age_add %d secret %s" % (ticket.hex(), nonce.hex(), age_add,
                                                                       resumption.hex()), flush=True)
        elif ctype == DATA:
            echoed += plain
    if echoed != line:
        fail("echo %r" % echoed)
    print("echo ok", flush=True)
    conn.sock.sendall(app_write.seal(ALERT, b"\x01\x00"))
    conn.sock.close()
    time.sleep(0.1)


if __name__ == "__main__":
    main()
