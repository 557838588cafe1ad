#!/usr/bin/python3
"""A scripted TLS client that misbehaves on purpose, one way per run, for
the server tests. It speaks just enough TLS to reach the point where the
fault goes in: TLS 1.2 with ECDHE_RSA_WITH_AES_128_GCM_SHA256, or TLS 1.3
with TLS_AES_128_GCM_SHA256, both over an x25519 share (RFC 5246, 5288,
8446 written out on python3-cryptography, independent of our engine; the
server's signature is not checked, only its Finished). A completed
handshake is followed by one line echoed, before any fault.

After the fault it reads the server's records (decrypting them under the
keys then in force) and prints one line:
  "alert LEVEL DESCRIPTION" for the first alert,
  "closed" when the connection ended without one,
  "timeout" when nothing ended it within the time limit.
Cases that expect the connection to go on then send a line and print
"echo ok" when it comes back. Each step is held to the time limit.

Usage: tls_fuzz_peer.py PORT VERSION CASE   (VERSION 1.2 or 1.3)
Exits 0 after printing the outcome, 1 with the reason on stderr when the
server broke the protocol before the fault could go in.
"""
import hashlib
import hmac
import os
import signal
import socket
import struct
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from peer_io import fail
from tls13_keys import Keys, derive, extract, finished_mac, message

HANDSHAKE, CCS, ALERT, DATA = 22, 20, 21, 23
CLIENT_HELLO, SERVER_HELLO, NEW_TICKET, ENCRYPTED_EXTENSIONS = 1, 2, 4, 8
CERTIFICATE, SERVER_KEY_EXCHANGE, CERTIFICATE_REQUEST, HELLO_DONE = 11, 12, 13, 14
CERTIFICATE_VERIFY, CLIENT_KEY_EXCHANGE, FINISHED, KEY_UPDATE = 15, 16, 20, 24
TIME_LIMIT = 10
MAX_PLAIN = 1 << 14


class Outcome(Exception):
    """The connection ended (or hung) before the script expected it."""


def u16(n):
    return struct.pack(">H", n)


def u24(n):
    return struct.pack(">I", n)[1:]


def extension(kind, body=b""):
    return u16(kind) + u16(len(body)) + body


def record(ctype, body, version=b"\x03\x03", declared=None):
    return bytes([ctype]) + version + u16(len(body) if declared is None else declared) + body


# ---------------------------------------------------------------------------
# Key schedules


def p_sha256(secret, label, seed, length):
    """The TLS 1.2 PRF (RFC 5246 5) with SHA-256."""
    seed = label + seed
    out, a = b"", seed
    while len(out) < length:
        a = hmac.new(secret, a, hashlib.sha256).digest()
        out += hmac.new(secret, a + seed, hashlib.sha256).digest()
    return out[:length]


class Tls12Keys:
    """One direction's AES-GCM state of TLS 1.2 (RFC 5288): the implicit
    salt, an explicit nonce equal to the sequence number."""

    def __init__(self, key, salt):
        self.aead = AESGCM(key)
        self.salt = salt
        self.seq = 0

    def seal(self, ctype, data):
        explicit = self.seq.to_bytes(8, "big")
        aad = explicit + bytes([ctype, 3, 3]) + u16(len(data))
        self.seq += 1
        return record(ctype, explicit + self.aead.encrypt(self.salt + explicit, data, aad))

    def open(self, rec):
        ctype, body = rec[0], rec[5:]
        explicit = body[:8]
        aad = self.seq.to_bytes(8, "big") + bytes([ctype, 3, 3]) + u16(len(body) - 8 - 16)
        self.seq += 1
        return ctype, self.aead.decrypt(self.salt + explicit, body[8:], aad)


# ---------------------------------------------------------------------------
# The connection


class Connection:
    def __init__(self, port, version):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIME_LIMIT)
        self.tls13 = version == "1.3"
        self.read_keys = None
        self.write_keys = None
        self.pending = b""
        self.messages = b""
        self.transcript = b""

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            raise Outcome("closed")

    def send_protected(self, ctype, data):
        self.send(self.write_keys.seal(ctype, data) if self.write_keys else record(ctype, data))

    def read_record(self):
        """The next record, decrypted: (type, payload). Raises Outcome when
        it is an alert, a close or a time-out."""
        while True:
            header = self.recv_exact(5)
            rec = header + self.recv_exact(struct.unpack(">H", header[3:5])[0])
            ctype, payload = rec[0], rec[5:]
            if ctype == CCS and self.tls13:
                continue
            if self.read_keys and ctype != CCS:
                try:
                    ctype, payload = self.read_keys.open(rec)
                except Exception:
                    fail("a server record that does not decrypt")
            if ctype == ALERT:
                raise Outcome("alert %d %d" % (payload[0], payload[1]))
            return ctype, payload

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            try:
                chunk = self.sock.recv(n - len(data))
            except socket.timeout:
                raise Outcome("timeout")
            except OSError:
                raise Outcome("closed")
            if not chunk:
                raise Outcome("closed")
            data += chunk
        return data

    def read_message(self):
        """The next handshake message, whole (header and body)."""
        while len(self.messages) < 4 or len(self.messages) < 4 + int.from_bytes(self.messages[1:4], "big"):
            ctype, payload = self.read_record()
            if ctype == CCS:
                self.server_ccs()
                continue
            if ctype != HANDSHAKE:
                fail("record type %d in the middle of the handshake" % ctype)
            self.messages += payload
        length = 4 + int.from_bytes(self.messages[1:4], "big")
        m, self.messages = self.messages[:length], self.messages[length:]
        return m

    def expect(self, kind):
        m = self.read_message()
        if m[0] != kind:
            fail("expected handshake message %d, got %d" % (kind, m[0]))
        self.transcript += m
        return m

    def server_ccs(self):
        if self.tls13:
            return
        self.read_keys = self.server_keys

    # -----------------------------------------------------------------------
    # Hellos

    def client_hello(self, secure_renegotiation=True, declared=None, scsv=False):
        self.share = X25519PrivateKey.generate()
        public = self.share.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.client_random = os.urandom(32)
        extensions = extension(10, u16(2) + u16(0x001D)) + extension(11, b"\x01\x00")
        extensions += extension(13, u16(6) + u16(0x0804) + u16(0x0401) + u16(0x0403))
        if self.tls13:
            suites = u16(0x1301)
            extensions += extension(43, b"\x02\x03\x04")
            extensions += extension(51, u16(36) + u16(0x001D) + u16(32) + public)
        else:
            # TLS_EMPTY_RENEGOTIATION_INFO_SCSV (RFC 5746 3.3) when scsv.
            suites = u16(0xC02F) + (u16(0x00FF) if scsv else b"")
            if secure_renegotiation:
                extensions += extension(0xFF01, b"\x00")
        body = b"\x03\x03" + self.client_random + b"\x20" + os.urandom(32) + u16(len(suites)) + suites
        body += b"\x01\x00" + u16(len(extensions)) + extensions
        return message(CLIENT_HELLO, body, declared)

    def server_hello(self):
        m = self.expect(SERVER_HELLO)
        self.server_random = m[6:38]
        pos = 38
        pos += 1 + m[pos]
        suite = struct.unpack_from(">H", m, pos)[0]
        pos += 3
        extensions = {}
        if pos < len(m):
            end = pos + 2 + struct.unpack_from(">H", m, pos)[0]
            pos += 2
            while pos < end:
                kind, length = struct.unpack_from(">HH", m, pos)
                extensions[kind] = m[pos + 4:pos + 4 + length]
                pos += 4 + length
        return suite, extensions

    # -----------------------------------------------------------------------
    # Full handshakes up to the moment the client's Finished would go

    def handshake(self, **hello):
        """Runs the handshake to its end; returns the client's last flight
        (already sent unless hold_finished)."""
        hold = hello.pop("hold_finished", False)
        hello_message = self.client_hello(**hello)
        self.transcript = hello_message
        self.send(record(HANDSHAKE, hello_message, b"\x03\x01"))
        finished = self.handshake13(hold) if self.tls13 else self.handshake12(hold)
        # A line through first: the server has taken the handshake as done,
        # and what fails later fails for the fault alone.
        if not hold:
            self.echo(b"handshake done\n", quiet=True)
        return finished

    def handshake13(self, hold):
        suite, extensions = self.server_hello()
        if suite != 0x1301 or 51 not in extensions:
            fail("a ServerHello without the offered suite or a key share (a retry?)")
        share = extensions[51]
        shared = self.share.exchange(X25519PublicKey.from_public_bytes(share[4:4 + 32]))
        zeros = bytes(32)
        handshake_secret = extract(derive(extract(zeros, zeros), b"derived", b""), shared)
        client_hs = derive(handshake_secret, b"c hs traffic", self.transcript)
        server_hs = derive(handshake_secret, b"s hs traffic", self.transcript)
        self.read_keys = Keys(server_hs)
        self.expect(ENCRYPTED_EXTENSIONS)
        m = self.read_message()
        if m[0] == CERTIFICATE_REQUEST:
            fail("a certificate was asked for")
        self.transcript += m
        self.expect(CERTIFICATE_VERIFY)
        expected = finished_mac(server_hs, self.transcript)
        if self.expect(FINISHED)[4:] != expected:
            fail("the server's Finished does not match")
        master = extract(derive(handshake_secret, b"derived", b""), zeros)
        client_ap = derive(master, b"c ap traffic", self.transcript)
        server_ap = derive(master, b"s ap traffic", self.transcript)
        # The server writes under its application keys from its Finished on.
        self.read_keys = Keys(server_ap)
        self.write_keys = Keys(client_hs)
        finished = message(FINISHED, finished_mac(client_hs, self.transcript))
        self.send(record(CCS, b"\x01"))
        if hold:
            return finished
        self.send_protected(HANDSHAKE, finished)
        self.write_keys = Keys(client_ap)
        return finished

    def handshake12(self, hold):
        suite, extensions = self.server_hello()
        if suite != 0xC02F:
            fail("suite %04x" % suite)
        self.server_extensions = extensions
        self.expect(CERTIFICATE)
        m = self.expect(SERVER_KEY_EXCHANGE)
        if m[4] != 3 or struct.unpack_from(">H", m, 5)[0] != 0x001D:
            fail("not an x25519 key exchange")
        point = m[8:8 + m[7]]
        m = self.read_message()
        if m[0] == CERTIFICATE_REQUEST:
            fail("a certificate was asked for")
        if m[0] != HELLO_DONE:
            fail("expected ServerHelloDone, got %d" % m[0])
        self.transcript += m
        public = self.share.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        exchange = message(CLIENT_KEY_EXCHANGE, bytes([len(public)]) + public)
        self.transcript += exchange
        premaster = self.share.exchange(X25519PublicKey.from_public_bytes(point))
        if 23 in extensions:
            self.master = p_sha256(premaster, b"extended master secret", hashlib.sha256(self.transcript).digest(), 48)
        else:
            self.master = p_sha256(premaster, b"master secret", self.client_random + self.server_random, 48)
        block = p_sha256(self.master, b"key expansion", self.server_random + self.client_random, 40)
        self.server_keys = Tls12Keys(block[16:32], block[36:40])
        self.send(record(HANDSHAKE, exchange) + record(CCS, b"\x01"))
        self.write_keys = Tls12Keys(block[0:16], block[32:36])
        finished = message(FINISHED, self.verify_data(b"client finished"))
        self.transcript += finished
        self.client_verify = finished[4:]
        if hold:
            return finished
        self.send_protected(HANDSHAKE, finished)
        self.finish12()
        return finished

    def verify_data(self, label):
        return p_sha256(self.master, label, hashlib.sha256(self.transcript).digest(), 12)

    def finish12(self):
        """The server's optional ticket, its ChangeCipherSpec and Finished."""
        m = self.read_message()
        if m[0] == NEW_TICKET:
            self.transcript += m
            m = self.read_message()
        if m[0] != FINISHED or self.read_keys is None:
            fail("expected the server's Finished, got %d" % m[0])
        if m[4:] != self.verify_data(b"server finished"):
            fail("the server's Finished does not match")
        self.server_verify = m[4:]

    # -----------------------------------------------------------------------
    # After the handshake

    def echo(self, line=b"still there\n", quiet=False):
        self.send_protected(DATA, line)
        got = b""
        while len(got) < len(line):
            ctype, payload = self.read_record()
            if ctype == HANDSHAKE:
                # Tickets and key updates of TLS 1.3 may come first.
                continue
            if ctype != DATA:
                fail("record type %d instead of the echo" % ctype)
            got += payload
        if got != line:
            fail("the echo differs: %r" % got)
        if not quiet:
            print("echo ok", flush=True)

    def await_end(self):
        """Reads until the server's alert or close (the Outcome raised)."""
        while True:
            self.read_record()


# ---------------------------------------------------------------------------
# Cases: each puts one fault in and waits for the server's answer.


def extensions_at(hello):
    """Where a ClientHello message's extension block length sits."""
    pos = 4 + 2 + 32
    pos += 1 + hello[pos]
    pos += 2 + struct.unpack_from(">H", hello, pos)[0]
    return pos + 1 + hello[pos]


def flipped_last_byte(rec):
    return rec[:-1] + bytes([rec[-1] ^ 0x01])


def case_hello_cut_short(c):
    hello = record(HANDSHAKE, c.client_hello(), b"\x03\x01")
    c.send(hello[:len(hello) // 2])
    c.sock.shutdown(socket.SHUT_WR)
    c.await_end()


def case_data_cut_short(c):
    c.handshake()
    rec = c.write_keys.seal(DATA, b"x" * 1000)
    c.send(rec[:600])
    c.sock.shutdown(socket.SHUT_WR)
    c.await_end()


def case_hello_record_overflow(c):
    # One byte over the plaintext limit, as one record.
    hello = c.client_hello()
    c.send(record(HANDSHAKE, hello + b"\0" * (MAX_PLAIN + 1 - len(hello)), b"\x03\x01"))
    c.await_end()


def ciphertext_limit(c):
    return MAX_PLAIN + (256 if c.tls13 else 2048)


def case_ciphertext_overflow(c):
    # A header one byte over what any protected record may be: refused
    # from the header alone, before a byte of the body.
    c.handshake()
    c.send(bytes([DATA, 3, 3]) + u16(ciphertext_limit(c) + 1))
    c.await_end()


def case_ciphertext_inside_limit(c):
    # Inside the limit the record is read whole and judged by its tag.
    c.handshake()
    c.send(record(DATA, os.urandom(MAX_PLAIN + 256)))
    c.await_end()


def case_plaintext_overflow(c):
    # Correctly protected, but one byte more than a record may carry.
    c.handshake()
    c.send_protected(DATA, b"p" * (MAX_PLAIN + 1))
    c.await_end()


def case_plaintext_at_limit(c):
    c.handshake()
    c.echo(b"q" * (MAX_PLAIN - 1) + b"\n")


def case_hello_length_short(c):
    # The handshake header says one byte less than the body holds: the
    # hello's extension block then runs past the message.
    hello = c.client_hello()
    c.send(record(HANDSHAKE, message(CLIENT_HELLO, hello[4:], len(hello) - 5), b"\x03\x01"))
    c.await_end()


def case_hello_extensions_long(c):
    # The extension block's own length one byte over what follows.
    hello = bytearray(c.client_hello())
    pos = extensions_at(hello)
    declared = struct.unpack_from(">H", hello, pos)[0]
    struct.pack_into(">H", hello, pos, declared + 1)
    c.send(record(HANDSHAKE, bytes(hello), b"\x03\x01"))
    c.await_end()


def case_finished_length_long(c):
    finished = c.handshake(hold_finished=True)
    c.send_protected(HANDSHAKE, message(FINISHED, finished[4:] + b"\0"))
    c.await_end()


def case_data_tag_flipped(c):
    c.handshake()
    c.send(flipped_last_byte(c.write_keys.seal(DATA, b"tampered\n")))
    c.await_end()


def case_finished_tag_flipped(c):
    finished = c.handshake(hold_finished=True)
    c.send(flipped_last_byte(c.write_keys.seal(HANDSHAKE, finished)))
    c.await_end()


def renegotiating_hello(c, secure, scsv=False, verify=None):
    hello = bytearray(c.client_hello(secure_renegotiation=False, scsv=scsv))
    if secure:
        info = extension(0xFF01, bytes([12]) + (verify or c.client_verify))
        at = extensions_at(hello)
        struct.pack_into(">H", hello, at, struct.unpack_from(">H", hello, at)[0] + len(info))
        hello += info
        hello[1:4] = u24(len(hello) - 4)
    return bytes(hello)


def case_renegotiation_insecure(c):
    # The first hello had neither renegotiation_info nor the signalling
    # suite; the connection must go on without a new handshake.
    c.handshake(secure_renegotiation=False)
    c.send_protected(HANDSHAKE, renegotiating_hello(c, secure=False))
    answer_to_hello(c)


def case_renegotiation_refused(c):
    c.handshake()
    c.send_protected(HANDSHAKE, renegotiating_hello(c, secure=True))
    answer_to_hello(c)


def case_renegotiation_with_scsv(c):
    # The signalling suite belongs to a first hello only (RFC 5746 3.7).
    c.handshake()
    c.send_protected(HANDSHAKE, renegotiating_hello(c, secure=True, scsv=True))
    c.await_end()


def case_renegotiation_wrong_verify_data(c):
    # renegotiation_info must repeat the client's last Finished exactly.
    c.handshake()
    wrong = bytes([c.client_verify[0] ^ 1]) + c.client_verify[1:]
    c.send_protected(HANDSHAKE, renegotiating_hello(c, secure=True, verify=wrong))
    c.await_end()


def case_renegotiation_accepted(c):
    # The same hello where the server allows it: the answer is a new
    # handshake, which shows the refusals above are refusals.
    case_renegotiation_refused(c)


def answer_to_hello(c):
    """A no_renegotiation warning lets the connection go on: the echo then
    shows it did. A ServerHello is printed as "server hello"; anything else
    ends the connection."""
    try:
        ctype, payload = c.read_record()
        if ctype != HANDSHAKE or payload[:1] != bytes([SERVER_HELLO]):
            fail("record type %d after a renegotiating hello" % ctype)
        print("server hello", flush=True)
        raise Outcome("done")
    except Outcome as answer:
        if str(answer) == "done":
            raise
        print(answer, flush=True)
        if str(answer) != "alert 1 100":
            raise Outcome("done")
    c.echo()
    raise Outcome("done")


def case_hello_after_handshake(c):
    # TLS 1.3 has no renegotiation: a ClientHello after the handshake.
    c.handshake()
    c.send_protected(HANDSHAKE, c.client_hello())
    c.await_end()


CASES = {name[5:]: f for name, f in globals().items() if name.startswith("case_")}


def main():
    port, version, case = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    if case not in CASES:
        fail("no case " + case)
    # The whole run, not only each read, is held to a limit.
    signal.signal(signal.SIGALRM, lambda *_: (print("timeout", flush=True), os._exit(0)))
    signal.alarm(3 * TIME_LIMIT)
    c = Connection(port, version)
    try:
        CASES[case](c)
    except Outcome as outcome:
        if str(outcome) != "done":
            print(outcome, flush=True)
    c.sock.close()


main()
