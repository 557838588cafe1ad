#!/usr/bin/python3
"""A TLS 1.2 echo server on Python's ssl, for the client handshake tests:
one connection on 127.0.0.1:PORT, every byte received is sent back until
the client closes.

Usage: tls12_echo_peer.py CHAIN KEY PORT
"""
import socket
import ssl
import sys

chain, key, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
ctx.load_cert_chain(chain, key)
listener = socket.create_server(("127.0.0.1", port))
conn, _ = listener.accept()
with ctx.wrap_socket(conn, server_side=True) as tls:
    print("cipher:", tls.cipher()[0], tls.version(), flush=True)
    while True:
        data = tls.recv(65536)
        if not data:
            break
        tls.sendall(data)
