"""Peers of the secure socket tests, one connection each, on 127.0.0.1.

  secure_socket_peer.py upgrade PORT CERT KEY
      Echoes lines in the clear until "STARTTLS", answers "OK", then runs
      TLS (ssl.wrap_socket on the same socket) and echoes on, encrypted.
  secure_socket_peer.py http-proxy|socks5-proxy PORT CERT KEY
      A proxy and the server behind it in one: answers the client's
      CONNECT (HTTP) or SOCKS5 request and sends GREETING in the same
      write as that reply, then goes on as "upgrade".
  secure_socket_peer.py shutdown-trailing|shutdown|junk PORT CERT KEY
      TLS through an SSLObject over the socket; echoes lines until "bye".
      Then: close_notify followed by plain bytes in one send
      (shutdown-trailing), close_notify alone (shutdown), or a record that
      no key protected (junk). Waits for the client to hang up.
  secure_socket_peer.py restart PORT CERT KEY
      As "shutdown", and on the line "restart" answers "ready" and runs a
      new TLS handshake in the clear on the same socket.
  secure_socket_peer.py client PORT CA 1.2|1.3 [CERT KEY]
      A client of our server: that TLS version only, the root CA trusted, a
      client certificate when given; sends lines and checks the echo. Exit 0
      on success.
"""
import socket
import ssl
import sys

from peer_io import recv_exact


def listen(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", int(port)))
    s.listen(1)
    conn, _ = s.accept()
    s.close()
    conn.settimeout(30)
    return conn


def server_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


def read_line(recv):
    line = b""
    while not line.endswith(b"\n"):
        chunk = recv(1)
        if not chunk:
            return None
        line += chunk
    return line


GREETING = b"server speaks first\n"


def proxy_reply(mode, conn):
    if mode == "http-proxy":
        request = b""
        while not request.endswith(b"\r\n\r\n"):
            request += recv_exact(conn, 1)
        return b"HTTP/1.1 200 Connection established\r\n\r\n"
    version, methods = recv_exact(conn, 2)
    recv_exact(conn, methods)
    conn.sendall(bytes([5, 0]))
    _, _, _, kind = recv_exact(conn, 4)
    if kind == 1:
        recv_exact(conn, 6)
    elif kind == 4:
        recv_exact(conn, 18)
    else:
        recv_exact(conn, recv_exact(conn, 1)[0] + 2)
    return bytes([5, 0, 0, 1, 127, 0, 0, 1, 0, 0])


def upgrade(port, cert, key, mode="upgrade"):
    conn = listen(port)
    if mode != "upgrade":
        conn.sendall(proxy_reply(mode, conn) + GREETING)
    while True:
        line = read_line(conn.recv)
        if line is None:
            return
        if line == b"STARTTLS\n":
            conn.sendall(b"OK\n")
            break
        conn.sendall(line)
    tls = server_context(cert, key).wrap_socket(conn, server_side=True)
    while True:
        data = tls.recv(65536)
        if not data:
            return
        tls.sendall(data)


def memory_bio(mode, port, cert, key):
    conn = listen(port)
    inb, outb = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = server_context(cert, key).wrap_bio(inb, outb, server_side=True)

    def flush():
        data = outb.read()
        if data:
            conn.sendall(data)

    def feed():
        data = conn.recv(65536)
        if not data:
            raise EOFError
        inb.write(data)

    def handshake():
        while True:
            try:
                obj.do_handshake()
                break
            except ssl.SSLWantReadError:
                flush()
                feed()
        flush()

    def recv(n):
        while True:
            try:
                return obj.read(n)
            except ssl.SSLWantReadError:
                flush()
                feed()

    handshake()
    while True:
        line = read_line(recv)
        if line is None or line == b"bye\n":
            break
        if mode == "restart" and line == b"restart\n":
            # A new session in the clear on the same socket: the client
            # starts it once it has read "ready".
            obj.write(b"ready\n")
            flush()
            # (flush, feed and recv see the new objects.)
            inb, outb = ssl.MemoryBIO(), ssl.MemoryBIO()
            obj = server_context(cert, key).wrap_bio(inb, outb, server_side=True)
            handshake()
            continue
        obj.write(line)
        flush()
    if mode == "junk":
        # An application-data record whose bytes no key produced.
        conn.sendall(bytes([23, 3, 3, 0, 32]) + bytes(32))
    else:
        try:
            obj.unwrap()
        except ssl.SSLWantReadError:
            pass
        close_notify = outb.read()
        trailing = b"written after close_notify" if mode == "shutdown-trailing" else b""
        conn.sendall(close_notify + trailing)
    # Until the client hangs up.
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def client(port, ca, version, cert=None, key=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ctx.maximum_version = (
        ssl.TLSVersion.TLSv1_3 if version == "1.3" else ssl.TLSVersion.TLSv1_2)
    ctx.load_verify_locations(ca)
    if cert:
        ctx.load_cert_chain(cert, key)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
            for i in range(20):
                line = (b"line %d " % i) * 200 + b"\n"
                tls.sendall(line)
                got = b""
                while len(got) < len(line):
                    chunk = tls.recv(len(line) - len(got))
                    if not chunk:
                        raise SystemExit("closed early")
                    got += chunk
                if got != line:
                    raise SystemExit("echo differs")
            print("version", tls.version(), flush=True)


def main():
    mode = sys.argv[1]
    if mode in ("upgrade", "http-proxy", "socks5-proxy"):
        upgrade(*sys.argv[2:5], mode)
    elif mode == "client":
        client(int(sys.argv[2]), *sys.argv[3:])
    else:
        memory_bio(mode, *sys.argv[2:5])


if __name__ == "__main__":
    main()
