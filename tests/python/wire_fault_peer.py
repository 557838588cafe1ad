"""A scripted TDS server for the wire-fault tests, run as a process of its
own (the client holds the interpreter lock while it waits for the network,
so a peer on a thread of the test's interpreter would never answer).

    python3 wire_fault_peer.py SCENARIO LOG

It listens on a free loopback port, prints the port on its first line,
serves one connection as SCENARIO says, and appends the SQL text of every
request it reads to LOG (one line each). It ends when the client goes, or
after a minute.

Scenarios:
  fault:NAME   a normal login, a DONE for every request, but the request
               whose text is TRIGGER gets the faulty reply NAME (see FAULTS)
               with a valid reply queued behind it
  login-packet-size-N   a login reply that sets the packet size to N
  routed-to-silent   a login that takes two seconds and answers with a
               routing to a listener of this process that never answers
  slow:STAGE:MODE   STAGE "prelogin" (the PRELOGIN reply) or "tls" (the
               first TLS flight inside PRELOGIN); MODE "trickle" (one byte a
               second) or "stall" (a header announcing 65,535 bytes, then
               nothing more)
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

from testserver import login as tslogin  # noqa: E402
from testserver import tokens  # noqa: E402
from testserver.tdstypes import V74  # noqa: E402

REPLY = 0x04
PRELOGIN = 0x12
EOM = 0x01
TRIGGER = "UPDATE t SET v = 'fault'"


def packet(body, status=EOM, length=None, ptype=REPLY):
    """One packet; `length` overrides the header's length field."""
    n = len(body) + 8 if length is None else length
    return struct.pack(">BBHHBB", ptype, status, n, 0, 1, 0) + body


def done(count=0):
    return tokens.done(0x10 if count else 0, 0xC1, count, V74)


# A valid reply queued right behind the faulty one: a client that kept
# reading after the fault would take it for the next statement's answer.
STALE = packet(done(4242))

FAULTS = {
    # A header whose length is below the header's own size.
    "refused-header": packet(b"\x00" * 8, length=4) + STALE,
    # The server asks for a packet size no TDS packet can have.
    "packet-size-1": packet(tokens.envchange_text(tokens.ENV_PACKETSIZE, "1", "4096") + done()) + STALE,
    # A final packet of 32,767 bytes on a 4,096-byte session.
    "oversized-final": packet(done() + b"\x00" * (32767 - 8 - len(done()))) + STALE,
}


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("peer closed")
        data += chunk
    return data


def read_message(sock):
    """(type, body) of one whole request."""
    body = b""
    while True:
        head = recv_exact(sock, 8)
        ptype, status, length = head[0], head[1], struct.unpack(">H", head[2:4])[0]
        body += recv_exact(sock, length - 8)
        if status & EOM:
            return ptype, body


def request_text(ptype, body):
    if ptype != 0x01:
        return "<packet type %d>" % ptype
    skip = struct.unpack("<I", body[:4])[0]  # ALL_HEADERS
    return body[skip:].decode("utf-16-le", "replace")


def prelogin_reply(encryption):
    return packet(tslogin.build_prelogin_reply((16, 0, 1000), encryption, 0))


def login(sock, packet_size="4096"):
    read_message(sock)
    sock.sendall(prelogin_reply(tslogin.ENCRYPT_NOT_SUP))
    read_message(sock)  # LOGIN7
    reply = tokens.loginack(V74, "scripted peer", (16, 0, 1000))
    reply += tokens.envchange_text(tokens.ENV_PACKETSIZE, packet_size, "4096")
    sock.sendall(packet(reply + done()))


def serve_faults(sock, fault, log):
    login(sock)
    while True:
        text = request_text(*read_message(sock))
        with open(log, "a") as f:
            f.write(text.replace("\n", " ") + "\n")
        sock.sendall(FAULTS[fault] if text == TRIGGER else packet(done()))


def serve_slow(sock, stage, mode):
    read_message(sock)
    if stage == "tls":
        sock.sendall(prelogin_reply(tslogin.ENCRYPT_ON))
        read_message(sock)  # the ClientHello
        # What the client waits for: a TLS record (a ServerHello's start)
        # inside a PRELOGIN packet.
        slow = packet(b"\x16\x03\x03\x00\x40" + b"\x02" * 64, ptype=PRELOGIN)
    elif stage == "login":
        sock.sendall(prelogin_reply(tslogin.ENCRYPT_NOT_SUP))
        read_message(sock)  # LOGIN7
        slow = packet(tokens.loginack(V74, "scripted peer", (16, 0, 1000)) + done())
    else:
        slow = prelogin_reply(tslogin.ENCRYPT_NOT_SUP)
    if mode == "trickle":
        for i in range(len(slow)):
            time.sleep(1.0)
            sock.sendall(slow[i:i + 1])
    else:
        sock.sendall(struct.pack(">BBHHBB", slow[0], EOM, 65535, 0, 1, 0) + slow[8:16])
    # Held open until the client goes.
    while sock.recv(4096):
        pass


def routing_envchange(host, port):
    name = host.encode("utf-16-le")
    value = bytes([0]) + struct.pack("<HH", port, len(host)) + name
    body = bytes([20]) + struct.pack("<H", len(value)) + value + b"\x00\x00"
    return struct.pack("<BH", 0xE3, len(body)) + body


def serve_routed_to_silent(sock):
    # Listens but never answers: the routed login's TCP connect succeeds,
    # its PRELOGIN waits.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(4)
    read_message(sock)
    sock.sendall(prelogin_reply(tslogin.ENCRYPT_NOT_SUP))
    read_message(sock)  # LOGIN7
    time.sleep(2.0)
    reply = tokens.loginack(V74, "scripted peer", (16, 0, 1000))
    reply += routing_envchange("127.0.0.1", silent.getsockname()[1])
    sock.sendall(packet(reply + done()))
    time.sleep(30)
    silent.close()


def main(scenario, log):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    listener.settimeout(60)
    sock, _ = listener.accept()
    sock.settimeout(60)
    kind, _, rest = scenario.partition(":")
    try:
        if kind == "fault":
            serve_faults(sock, rest, log)
        elif kind.startswith("login-packet-size-"):
            login(sock, kind[len("login-packet-size-"):])
            while sock.recv(4096):
                pass
        elif kind == "routed-to-silent":
            serve_routed_to_silent(sock)
        elif kind == "slow":
            stage, _, mode = rest.partition(":")
            serve_slow(sock, stage, mode)
        else:
            raise SystemExit("unknown scenario " + scenario)
    except (OSError, ConnectionError):
        pass
    finally:
        sock.close()
        listener.close()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
