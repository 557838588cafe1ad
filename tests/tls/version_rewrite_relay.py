#!/usr/bin/python3
"""A relay on 127.0.0.1 in front of a TLS server that rewrites the version
of the server's ServerHello (the two bytes after the handshake header) to
VERSION (hex, such as 7f7f) and passes every other byte as it is. It
listens on LISTEN_PORT, takes one client, and then prints each record the client sends
after the ServerHello went out: "client record: TYPE" and, for a plaintext
alert, "client alert: LEVEL DESCRIPTION". It ends when either side closes.

Usage: version_rewrite_relay.py SERVER_PORT LISTEN_PORT VERSION
"""
import socket
import struct
import sys
import threading


def read_record(sock):
    head = b""
    while len(head) < 5:
        chunk = sock.recv(5 - len(head))
        if not chunk:
            return None
        head += chunk
    body = b""
    length = struct.unpack(">H", head[3:5])[0]
    while len(body) < length:
        chunk = sock.recv(length - len(body))
        if not chunk:
            return None
        body += chunk
    return head + body


def main():
    server_port, listen_port, version = int(sys.argv[1]), int(sys.argv[2]), bytes.fromhex(sys.argv[3])
    listener = socket.create_server(("127.0.0.1", listen_port))
    listener.settimeout(60)
    client, _ = listener.accept()
    client.settimeout(30)
    server = socket.create_connection(("127.0.0.1", server_port), timeout=30)
    hello_sent = threading.Event()

    def downstream():
        rewritten = False
        try:
            while True:
                record = read_record(server)
                if record is None:
                    break
                if not rewritten and record[0] == 22 and record[5] == 2:
                    record = record[:9] + version + record[11:]
                    rewritten = True
                    hello_sent.set()
                client.sendall(record)
        except OSError:
            pass
        try:
            client.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    thread = threading.Thread(target=downstream, daemon=True)
    thread.start()
    try:
        while True:
            record = read_record(client)
            if record is None:
                break
            if hello_sent.is_set():
                print("client record: %d" % record[0], flush=True)
                if record[0] == 21 and len(record) >= 7:
                    print("client alert: %d %d" % (record[5], record[6]), flush=True)
            server.sendall(record)
    except OSError:
        pass
    print("client closed", flush=True)
    server.close()
    thread.join(5)


if __name__ == "__main__":
    main()
