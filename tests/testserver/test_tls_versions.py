"""TLS 1.0 to 1.3 inside PRELOGIN, selected on the server, against Python's
own ssl (MemoryBIO) as the client: the handshake travels in PRELOGIN
packets, then LOGIN7 and a batch go through raw TLS records. The log names
the ClientHello's versions and cipher suites in the client's order."""

import socket
import ssl
import struct
import warnings

import pytest

from conftest import ServerProcess
from peers import PASSWORD
from test_server_core import login7, recv_exact, tokens
from tls_certs import make_certs

VERSIONS = {"1.0": "TLSv1", "1.1": "TLSv1_1", "1.2": "TLSv1_2", "1.3": "TLSv1_3"}


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certs(tmp_path_factory.mktemp("certs"))


def send(sock, ptype, payload):
    sock.sendall(struct.pack(">BBHHBB", ptype, 1, len(payload) + 8, 0, 1, 0) + payload)


def recv_message(read):
    body = b""
    while True:
        ptype, status, length, _, _, _ = struct.unpack(">BBHHBB", read(8))
        body += read(length - 8)
        if status & 1:
            return ptype, body


def prelogin_on():
    opts = [(0, bytes([9, 0, 0, 0, 0, 0])), (1, b"\x01"), (2, b"\x00"), (3, b"\x00" * 4), (4, b"\x00")]
    table, data = b"", b""
    for tok, d in opts:
        table += struct.pack(">BHH", tok, 26 + len(data), len(d))
        data += d
    return table + b"\xff" + data


def client_context(version, ca):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(ca)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        ctx.minimum_version = ctx.maximum_version = getattr(ssl.TLSVersion, VERSIONS[version])
    if version in ("1.0", "1.1"):
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    return ctx


def tls_session(port, ctx):
    """PRELOGIN, the handshake in PRELOGIN packets; returns (sock, read, write)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    send(sock, 0x12, prelogin_on())
    recv_message(lambda n: recv_exact(sock, n))
    inb, outb = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inb, outb, server_hostname="localhost")
    while True:
        try:
            obj.do_handshake()
            done = True
        except ssl.SSLWantReadError:
            done = False
        data = outb.read()
        if data:
            send(sock, 0x12, data)
        if done:
            break
        ptype, body = recv_message(lambda n: recv_exact(sock, n))
        assert ptype == 0x12
        inb.write(body)

    def write(data):
        obj.write(data)
        sock.sendall(outb.read())

    buf = bytearray()

    def read(n):
        while len(buf) < n:
            try:
                buf.extend(obj.read(65536))
            except ssl.SSLWantReadError:
                chunk = sock.recv(65536)
                assert chunk, "server closed"
                inb.write(chunk)
        out = bytes(buf[:n])
        del buf[:n]
        return out

    return sock, obj, read, write


@pytest.mark.parametrize("version", ["1.0", "1.1", "1.2", "1.3"])
def test_selected_version_carries_login_and_batch(certs, tmp_path, version):
    cert, key = certs.good
    srv = ServerProcess(tmp_path, ["--encryption", "3", "--cert", cert, "--key", key,
                                   "--tls-min", version, "--tls-max", version])
    try:
        ctx = client_context(version, certs.ca)
        sock, obj, read, write = tls_session(srv.port, ctx)
        assert obj.version() == {"1.0": "TLSv1", "1.1": "TLSv1.1", "1.2": "TLSv1.2", "1.3": "TLSv1.3"}[version]
        login = login7("sa", PASSWORD)
        write(struct.pack(">BBHHBB", 0x10, 1, len(login) + 8, 0, 1, 0) + login)
        ptype, body = recv_message(read)
        assert any(t[0] == "LOGINACK" for t in tokens(body))
        hdr = struct.pack("<IIHQI", 22, 18, 2, 0, 1)
        text = hdr + "SELECT 7 AS n".encode("utf-16-le")
        write(struct.pack(">BBHHBB", 0x01, 1, len(text) + 8, 0, 1, 0) + text)
        ptype, body = recv_message(read)
        assert ("ROW", (7,)) in tokens(body) or ("NBCROW", (7,)) in tokens(body)
        offered = [c["id"] & 0xFFFF for c in ctx.get_ciphers()]
        sock.close()
    finally:
        problems = srv.stop_and_check()
    assert not problems, problems
    log = srv.log()
    hs = next(e for e in log if e["event"] == "tls_handshake")
    assert hs["version"] == {"1.0": "TLSv1", "1.1": "TLSv1.1", "1.2": "TLSv1.2", "1.3": "TLSv1.3"}[version]
    hello = next(e for e in log if e["event"] == "tls_client_hello")
    assert hello["versions"][0] == "TLS" + version
    # The suites in the client's order (the renegotiation SCSV aside).
    logged = [int(x, 16) for x in hello["cipher_suites"] if x != "0x00FF"]
    assert len(logged) >= 3 and logged == [c for c in offered if c in logged]
    assert [e["transport"] for e in log if e["event"] == "request"] == ["tls"]
