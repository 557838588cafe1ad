#!/usr/bin/python3
"""Python's ssl as the server of the TLS 1.3 client tests, one connection on
127.0.0.1:PORT, in one of these modes:

pha        TLS 1.3 with post_handshake_auth and the default two tickets.
           Reads "hello"; then, ROUNDS times: verify_client_post_handshake(),
           writes "request N", reads "after N" (which carries the client's
           Certificate, CertificateVerify and Finished) and writes
           "peer N CN" with the common name of the certificate it verified
           against CA.
pha-none   The same with the certificate optional: the client answers with
           an empty Certificate and its Finished, and "peer N none" goes
           back.
downgrade  TLS 1.2 to 1.3 offered: a client capped at TLS 1.2 gets a random
           ending in "DOWNGRD" 01; every line is echoed.
strip      The same server behind a relay that cuts supported_versions out
           of the ClientHello, forcing TLS 1.2 on a client offering 1.3;
           the client's answer (an alert, the script expects) is printed.

Usage: tls13_python_peer.py MODE CHAIN KEY CA PORT [ROUNDS]
Exits 0 when the client behaved, 1 with the reason on stderr otherwise.
"""
import socket
import ssl
import struct
import sys

from peer_io import fail, recv_exact


def read_line(tls):
    data = b""
    while not data.endswith(b"\n"):
        chunk = tls.recv(1)
        if not chunk:
            fail("closed after %r" % data)
        data += chunk
    return data.decode()


def common_name(cert):
    for rdn in cert.get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return "?"


def pha(ctx, conn, rounds, required):
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.post_handshake_auth = True
    ctx.verify_mode = ssl.CERT_REQUIRED if required else ssl.CERT_OPTIONAL
    with ctx.wrap_socket(conn, server_side=True) as tls:
        if tls.getpeercert():
            fail("a certificate came in the handshake")
        if read_line(tls) != "hello\n":
            fail("no hello")
        for n in range(1, rounds + 1):
            tls.verify_client_post_handshake()
            tls.sendall(b"request %d\n" % n)
            line = read_line(tls)
            if line != "after %d\n" % n:
                fail("expected 'after %d', got %r" % (n, line))
            cert = tls.getpeercert()
            if not cert and required:
                fail("no client certificate after round %d" % n)
            name = common_name(cert) if cert else "none"
            print("round %d: %s" % (n, name), flush=True)
            tls.sendall(b"peer %d %s\n" % (n, name.encode()))
        while tls.recv(4096):
            pass


def downgrade(ctx, conn):
    with ctx.wrap_socket(conn, server_side=True) as tls:
        print("version:", tls.version(), flush=True)
        while True:
            data = tls.recv(65536)
            if not data:
                break
            tls.sendall(data)


def without_supported_versions(record):
    """The ClientHello record with extension 43 removed, lengths fixed."""
    body = record[9:]
    pos = 2 + 32
    pos += 1 + body[pos]
    pos += 2 + struct.unpack_from(">H", body, pos)[0]
    pos += 1 + body[pos]
    head, rest = body[:pos], body[pos + 2:]
    kept = b""
    found = False
    i = 0
    while i < len(rest):
        etype, elen = struct.unpack_from(">HH", rest, i)
        if etype == 43:
            found = True
        else:
            kept += rest[i:i + 4 + elen]
        i += 4 + elen
    if not found:
        fail("the ClientHello offers no supported_versions")
    body = head + struct.pack(">H", len(kept)) + kept
    message = bytes([1]) + struct.pack(">I", len(body))[1:] + body
    return record[:3] + struct.pack(">H", len(message)) + message


def strip(ctx, conn):
    header = recv_exact(conn, 5)
    record = header + recv_exact(conn, struct.unpack(">H", header[3:5])[0])
    if record[0] != 22 or record[5] != 1:
        fail("first record is not a ClientHello")
    inb, outb = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inb, outb, server_side=True)
    inb.write(without_supported_versions(record))
    try:
        obj.do_handshake()
        fail("handshake ended after the ClientHello")
    except ssl.SSLWantReadError:
        pass
    conn.sendall(outb.read())
    # The client refuses the ServerHello: an alert record, then the close.
    answer = b""
    while True:
        chunk = conn.recv(4096)
        if not chunk:
            break
        answer += chunk
    if len(answer) < 7 or answer[0] != 21:
        fail("expected an alert, got %r" % answer[:16])
    print("client alert: level %d description %d" % (answer[5], answer[6]), flush=True)


def main():
    mode, chain, key, ca, port = sys.argv[1:6]
    rounds = int(sys.argv[6]) if len(sys.argv) > 6 else 1
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(chain, key)
    ctx.load_verify_locations(ca)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    listener = socket.create_server(("127.0.0.1", int(port)))
    conn, _ = listener.accept()
    conn.settimeout(30)
    if mode in ("pha", "pha-none"):
        pha(ctx, conn, rounds, mode == "pha")
    elif mode == "downgrade":
        downgrade(ctx, conn)
    elif mode == "strip":
        strip(ctx, conn)
    else:
        fail("unknown mode " + mode)
    print("done", flush=True)


main()
