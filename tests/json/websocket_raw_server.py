"""A scripted WebSocket server for the client tests: it answers the upgrade
as the scenario says, sends the scenario's raw frames and logs, one line
each, the request heads and every frame the client sends.

Usage: websocket_raw_server.py PORT SCENARIO   (the log goes to stdout)

Log lines (at=: seconds of the monotonic clock):
  request <head, CR LF written as |>
  open at=<t>
  frame fin=<0|1> rsv=<0..7> opcode=<n> masked=<0|1> len=<n> header=<hex> payload=<hex, first 256 bytes> at=<t>
  eof
  dropped
Handshake scenarios: ok (the default for the frame scenarios), bad-accept,
no-upgrade, subprotocol, status403. Frame scenarios are the keys of FRAMES
and the special cases in serve(). Connection-loss scenarios: drop3 (the
first three connections are closed right after the handshake, without a
close frame; later ones are served as ok) and drop-and-exit (the first
connection is closed so, after the server has stopped listening). The
server never answers a ping.
"""

import base64
import hashlib
import socket
import struct
import sys
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
LOCK = threading.Lock()


def log(line):
    with LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


FRAMES = {
    "masked": b"\x81\x85" + b"\x01\x02\x03\x04" + bytes(c ^ m for c, m in zip(b"hello", b"\x01\x02\x03\x04\x01")),
    "opcode3": b"\x83\x00",
    "rsv1": b"\xc1\x01a",
    "ping126": b"\x89\x7e\x00\x7e" + b"p" * 126,
    "fragmented-ping": b"\x09\x01p",
    "len2^32": b"\x82\x7f\x00\x00\x00\x01\x00\x00\x00\x00",
    "continuation": b"\x80\x01a",
    "close-nocode": b"\x88\x00",
    "close-unknown": b"\x88\x02" + struct.pack("!H", 999),
    "close-1005": b"\x88\x02" + struct.pack("!H", 1005),
    "close-reason": b"\x88\x05" + struct.pack("!H", 1000) + b"bye",
    "five": b"\x82\x05abcde",
    "two-fragments": b"\x01\x03abc",
    "ping3": b"\x89\x03xyz",
}


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def answer(conn, head, scenario):
    key = ""
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "sec-websocket-key":
            key = value.strip()
    accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
    if scenario == "status403":
        conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\nConnection: close\r\n\r\nforbidden")
        return False
    lines = ["HTTP/1.1 101 Switching Protocols"]
    if scenario != "no-upgrade":
        lines.append("Upgrade: websocket")
    lines.append("Connection: Upgrade")
    lines.append("Sec-WebSocket-Accept: " + ("AAAA" + accept[4:] if scenario == "bad-accept" else accept))
    if scenario == "subprotocol":
        lines.append("Sec-WebSocket-Protocol: chat")
    conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    return scenario not in ("bad-accept", "no-upgrade", "subprotocol")


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_frames(conn):
    """Logs the client's frames; answers a close it did not start."""
    while True:
        try:
            b0, b1 = recv_exact(conn, 2)
            header = bytes([b0, b1])
            n = b1 & 0x7F
            if n == 126:
                ext = recv_exact(conn, 2)
                n = struct.unpack("!H", ext)[0]
                header += ext
            elif n == 127:
                ext = recv_exact(conn, 8)
                n = struct.unpack("!Q", ext)[0]
                header += ext
            mask = recv_exact(conn, 4) if b1 & 0x80 else b"\0\0\0\0"
            payload = bytes(c ^ mask[i % 4] for i, c in enumerate(recv_exact(conn, n)))
        except (EOFError, ConnectionError):
            log("eof")
            return
        opcode = b0 & 0x0F
        log("frame fin=%d rsv=%d opcode=%d masked=%d len=%d header=%s payload=%s at=%.3f"
            % (b0 >> 7, (b0 >> 4) & 7, opcode, b1 >> 7, n, header.hex(), payload[:256].hex(), time.monotonic()))
        if opcode == 8:
            try:
                conn.sendall(b"\x88" + bytes([len(payload)]) + payload)
            except OSError:
                pass


def serve(conn, scenario, drop=False, listener=None):
    with conn:
        head = read_head(conn)
        if head is None:
            return
        log("request " + head.replace("\r\n", "|"))
        if not answer(conn, head, scenario):
            time.sleep(0.5)
            return
        log("open at=%.3f" % time.monotonic())
        if drop:
            if listener is not None:
                listener.close()
            time.sleep(0.2)
            log("dropped")
            return
        if scenario == "len2^31-1":
            # The declared length is never sent whole: 1 MiB, then the end.
            conn.sendall(b"\x82\x7f" + struct.pack("!Q", 0x7FFFFFFF) + b"x" * (1 << 20))
            time.sleep(0.3)
            conn.shutdown(socket.SHUT_WR)
        elif scenario == "split":
            conn.sendall(b"\x81\x05he")
            time.sleep(0.3)
            conn.sendall(b"llo\x81\x02ab")
        elif scenario == "two-fragments":
            conn.sendall(FRAMES[scenario])
            time.sleep(0.5)
            conn.sendall(b"\x80\x03def")
        elif scenario in FRAMES:
            conn.sendall(FRAMES[scenario])
        read_frames(conn)


def main():
    port, scenario = int(sys.argv[1]), sys.argv[2]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    if scenario == "drop-and-exit":
        conn, _ = listener.accept()
        serve(conn, "ok", True, listener)
        return
    accepted = 0
    while True:
        conn, _ = listener.accept()
        accepted += 1
        drop = scenario == "drop3" and accepted <= 3
        threading.Thread(target=serve, args=(conn, "ok" if scenario == "drop3" else scenario, drop),
                         daemon=True).start()


if __name__ == "__main__":
    main()
