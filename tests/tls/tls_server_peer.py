#!/usr/bin/python3
"""A Python ssl client for the server handshake tests.

Connects to 127.0.0.1:PORT COUNT times, sends one line on each connection
and checks that it comes back, then prints what it saw: the version and
suite of the last connection, how many echoes matched, whether a second
connection resumed the first one's session (--resume), and the last 8
bytes of the server random (--random, read from the handshake messages).
The server is not verified: these runs look at the handshake, not the
certificate.
"""
import argparse
import socket
import ssl
import sys
import warnings

VERSIONS = {
    "1.0": ssl.TLSVersion.TLSv1,
    "1.1": ssl.TLSVersion.TLSv1_1,
    "1.2": ssl.TLSVersion.TLSv1_2,
    "1.3": ssl.TLSVersion.TLSv1_3,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--min", default="1.2")
    parser.add_argument("--max", default="1.2")
    parser.add_argument("--ciphers")
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--resume", action="store_true")
    parser.add_argument("--random", action="store_true")
    args = parser.parse_args()

    warnings.simplefilter("ignore", DeprecationWarning)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = VERSIONS[args.min]
    ctx.maximum_version = VERSIONS[args.max]
    if args.ciphers:
        ctx.set_ciphers(args.ciphers)
    tails = []
    if args.random:
        def seen(conn, direction, version, content_type, msg_type, data):
            # ServerHello: type 2, then 3 length bytes, 2 version bytes and
            # the 32-byte random.
            if direction == "read" and content_type == ssl._TLSContentType.HANDSHAKE and data[:1] == b"\x02":
                tails.append(data[6 + 24:6 + 32])
        ctx._msg_callback = seen

    matched = 0
    session = None
    reused = []
    version = cipher = None
    count = 2 if args.resume else args.count
    for i in range(count):
        with socket.create_connection(("127.0.0.1", args.port), timeout=30) as raw:
            with ctx.wrap_socket(raw, session=session) as tls:
                line = b"ping %d\n" % i
                tls.sendall(line)
                got = b""
                while len(got) < len(line):
                    chunk = tls.recv(len(line) - len(got))
                    if not chunk:
                        break
                    got += chunk
                matched += got == line
                version, cipher = tls.version(), tls.cipher()[0]
                reused.append(tls.session_reused)
                if args.resume:
                    session = tls.session
    print("version", version)
    print("cipher", cipher)
    print("matched", matched)
    if args.resume:
        print("reused", reused[1])
    for tail in tails:
        print("random", tail.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
