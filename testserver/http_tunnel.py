"""A loopback HTTP relay script for the client's HTTP tunnel transport.

It listens on 127.0.0.1 only and relays to one configured target; a connect
command naming any other host or port is refused, so it can never be used to
reach anything else. Commands come as ``?a=LETTER`` query parameters:

  c  (s, p, id)  open the session's backend connection; "OK:" once it is up
  t  (s, p, id)  "ER:not ready" while connecting, then "OK:<port>\\n<T>\\n"
  w  (port)      POST body written to the backend in full, then "OK:"
  r  (port)      "OK:" + buffered backend bytes, waiting up to --wait seconds
                 for some ("ER:" once the backend closed and all was read)
  s  (port)      waits under 15 s for data or end of data: "OK:" or "ER:timeout"
  l  (port)      refreshes the session
  x  (port)      drops the session

Sessions outlive the connect request, serve concurrent commands and expire
after T idle seconds. Session numbers are random; credentials (Basic or
Bearer, when configured) are checked on every request; the session count, the
bytes buffered per session and the request body size are bounded. Every
answer carries Content-Length. Standard library only.

  python3 -m testserver.http_tunnel --port N --target HOST:PORT [--idle T]
      [--user NAME] (password from env HTTP_TUNNEL_PASSWORD or --password)
      [--token TOKEN] (or env HTTP_TUNNEL_TOKEN) [--log FILE]

With --port 0 the first stdout line is "port N". SIGTERM or SIGINT stops it.
"""

import argparse
import base64
import hmac
import http.server
import json
import os
import re
import secrets
import signal
import socket
import sys
import threading
import time
import urllib.parse

MAX_WAIT = 14.0  # "s" must answer before the client's 15 s time-out
ID_PATTERN = re.compile(r"^[0-9]{1,10}_[0-9]{1,10}$")


class Session:
    def __init__(self, ident, number, host, port):
        self.ident = ident
        self.number = number
        self.host = host
        self.port = port
        self.sock = None
        self.buf = bytearray()
        self.cond = threading.Condition()
        self.write_lock = threading.Lock()
        self.state = "connecting"  # connecting, up, failed, closed
        self.error = ""
        self.eof = False
        self.last_activity = time.monotonic()
        self.inflight = 0
        self.reader = None

    def touch(self):
        self.last_activity = time.monotonic()

    def close(self):
        with self.cond:
            if self.state == "closed":
                return
            self.state = "closed"
            sock, self.sock = self.sock, None
            self.cond.notify_all()
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()


class TunnelServer:
    """The relay; start() serves on a thread, stop() ends everything."""

    def __init__(self, target, port=0, idle=60, user=None, password=None, token=None,
                 log_path=None, max_sessions=16, max_buffer=8 << 20, max_body=4 << 20,
                 wait=10.0, connect_timeout=10.0, opener=None):
        self.target_host, self.target_port = target
        self.idle = int(idle)
        self.user, self.password, self.token = user, password, token
        self.max_sessions = max_sessions
        self.max_buffer = max_buffer
        self.max_body = max_body
        self.wait = min(float(wait), MAX_WAIT)
        self.connect_timeout = connect_timeout
        self.opener = opener or (lambda host, port: socket.create_connection((host, port), self.connect_timeout))
        self.lock = threading.Lock()
        self.by_id = {}
        self.by_number = {}
        self.stopping = threading.Event()
        self.log_lock = threading.Lock()
        self.log_file = open(log_path, "a", encoding="utf-8") if log_path else None
        self.httpd = _Server(("127.0.0.1", port), _Handler)
        self.httpd.tunnel = self
        self.port = self.httpd.server_address[1]
        self.threads = []

    # ---- lifecycle ----

    def start(self):
        for fn in (self.httpd.serve_forever, self._reap):
            t = threading.Thread(target=fn, daemon=True)
            t.start()
            self.threads.append(t)
        return self

    def stop(self):
        self.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        with self.lock:
            sessions = list(self.by_number.values()) + [s for s in self.by_id.values()
                                                         if s.number not in self.by_number]
            self.by_id.clear()
            self.by_number.clear()
        for s in sessions:
            s.close()
        for s in sessions:
            if s.reader is not None:
                s.reader.join(5)
        for t in self.threads:
            t.join(5)
        if self.log_file:
            self.log_file.close()
            self.log_file = None

    def log(self, **event):
        if not self.log_file:
            return
        with self.log_lock:
            if self.log_file:
                self.log_file.write(json.dumps(event) + "\n")
                self.log_file.flush()

    # ---- sessions ----

    def _reap(self):
        step = max(0.1, min(1.0, self.idle / 4.0))
        while not self.stopping.wait(step):
            self.expire()

    def expire(self):
        now = time.monotonic()
        with self.lock:
            old = [s for s in self.by_id.values()
                   if s.inflight == 0 and now - s.last_activity > self.idle]
            for s in old:
                self._forget(s)
        for s in old:
            self.log(event="expire", port=s.number)
            s.close()

    def _forget(self, s):
        if self.by_id.get(s.ident) is s:
            del self.by_id[s.ident]
        if self.by_number.get(s.number) is s:
            del self.by_number[s.number]

    def session_count(self):
        with self.lock:
            return len(self.by_id)

    def find(self, number):
        with self.lock:
            return self.by_number.get(number)

    def open_session(self, ident, host, port):
        """The session of ident, new or existing; (session, error)."""
        with self.lock:
            s = self.by_id.get(ident)
            if s is not None and s.state in ("connecting", "up") and (s.host, s.port) == (host, port):
                s.touch()
                return s, None
            if s is not None:
                self._forget(s)
                stale = s
            else:
                stale = None
            if len(self.by_id) >= self.max_sessions:
                return None, "too many sessions"
            while True:
                number = secrets.randbelow(2 ** 31 - 2) + 1
                if number not in self.by_number:
                    break
            s = Session(ident, number, host, port)
            self.by_id[ident] = s
            self.by_number[number] = s
        if stale is not None:
            stale.close()
        try:
            sock = self.opener(self.target_host, self.target_port)
        except OSError as e:
            with s.cond:
                s.state, s.error = "failed", "cannot connect: %s" % (e.strerror or e)
                s.cond.notify_all()
            return s, None
        sock.settimeout(30)
        with s.cond:
            if s.state != "connecting":  # dropped meanwhile
                sock.close()
                return s, None
            s.sock = sock
            s.state = "up"
            s.cond.notify_all()
        s.reader = threading.Thread(target=self._read_backend, args=(s, sock), daemon=True)
        s.reader.start()
        self.log(event="open", port=number)
        return s, None

    def _read_backend(self, s, sock):
        while True:
            with s.cond:
                while len(s.buf) >= self.max_buffer and s.state == "up":
                    s.cond.wait()
                if s.state != "up":
                    break
            try:
                data = sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                data = b""
            with s.cond:
                if not data:
                    s.eof = True
                    s.cond.notify_all()
                    break
                s.buf += data
                s.cond.notify_all()

    def drop(self, s):
        with self.lock:
            self._forget(s)
        s.close()


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "tunnel"
    sys_version = ""
    timeout = 30

    def log_message(self, fmt, *args):  # quiet
        pass

    # ---- answers ----

    def _send(self, body, status=200, extra=()):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def _authorized(self):
        t = self.server.tunnel
        if not (t.user or t.password or t.token):
            return True
        header = self.headers.get("Authorization", "")
        scheme, _, value = header.partition(" ")
        scheme = scheme.lower()
        if scheme == "basic" and t.password is not None:
            expected = base64.b64encode(("%s:%s" % (t.user or "", t.password)).encode("utf-8"))
            return hmac.compare_digest(value.strip().encode("ascii", "replace"), expected)
        if scheme == "bearer" and t.token:
            return hmac.compare_digest(value.strip().encode("utf-8"), t.token.encode("utf-8"))
        return False

    # ---- dispatch ----

    def do_GET(self):
        self._handle(b"")

    def do_POST(self):
        t = self.server.tunnel
        length = self.headers.get("Content-Length")
        if length is None or not length.isdigit():
            self.close_connection = True
            self._send("ER:Content-Length required", 411)
            return
        n = int(length)
        if n > t.max_body:
            self.close_connection = True
            self._send("ER:body too large", 413)
            return
        body = self.rfile.read(n) if n else b""
        if len(body) != n:
            self.close_connection = True
            return
        self._handle(body)

    def _handle(self, body):
        t = self.server.tunnel
        query = urllib.parse.urlsplit(self.path).query
        try:
            pairs = urllib.parse.parse_qsl(query, keep_blank_values=True, strict_parsing=True,
                                           encoding="utf-8", errors="strict")
        except (ValueError, UnicodeDecodeError):
            pairs = None
        params = {}
        duplicate = False
        for k, v in pairs or ():
            if k in params:
                duplicate = True
            params[k] = v
        cmd = params.get("a", "")
        entry = {"event": "request", "cmd": cmd, "method": self.command, "length": len(body)}
        for k in ("s", "p", "id", "port"):
            if k in params:
                entry[k] = params[k]
        if not self._authorized():
            entry["status"] = 401
            t.log(**entry)
            self._send("ER:unauthorized", 401, (("WWW-Authenticate", 'Basic realm="tunnel"'),))
            return
        if pairs is None or duplicate:
            answer = "ER:bad request"
        else:
            try:
                answer = self._command(cmd, params, body)
            except (OSError, ValueError) as e:
                answer = "ER:%s" % e
        text = answer if isinstance(answer, str) else answer[:3].decode("ascii", "replace")
        entry["status"] = 200
        entry["answer"] = text[:40]
        t.log(**entry)
        self._send(answer)

    def _command(self, cmd, params, body):
        t = self.server.tunnel
        if cmd in ("c", "t"):
            host, port, ident = params.get("s"), params.get("p"), params.get("id")
            if host is None or port is None or ident is None or not port.isdigit() \
                    or not ID_PATTERN.match(ident):
                return "ER:bad request"
            port = int(port)
            if host.lower() != t.target_host.lower() or port != t.target_port:
                t.log(event="refused", s=host, p=port)
                return "ER:target not allowed"
            if cmd == "c":
                return self._connect(ident, host, port)
            return self._test(ident, host, port)
        number = params.get("port", "")
        if not number.isdigit():
            return "ER:bad request"
        s = t.find(int(number))
        if s is None:
            return "ER:unknown session"
        with s.cond:
            s.inflight += 1
            s.touch()
        try:
            if cmd == "w":
                return self._write(s, body)
            if cmd == "r":
                return self._read(s)
            if cmd == "s":
                return self._wait(s)
            if cmd == "l":
                return "OK:"
            if cmd == "x":
                t.drop(s)
                return "OK:"
            return "ER:unknown command"
        finally:
            with s.cond:
                s.inflight -= 1
                s.touch()

    def _connect(self, ident, host, port):
        t = self.server.tunnel
        s, error = t.open_session(ident, host, port)
        if error:
            return "ER:" + error
        with s.cond:
            s.cond.wait_for(lambda: s.state != "connecting", t.connect_timeout)
            if s.state == "up":
                return "OK:"
            if s.state == "failed":
                return "ER:" + s.error
            return "ER:not ready"

    def _test(self, ident, host, port):
        t = self.server.tunnel
        with t.lock:
            s = t.by_id.get(ident)
        if s is None or (s.host, s.port) != (host, port):
            return "ER:unknown session"
        s.touch()
        if s.state == "connecting":
            return "ER:not ready"
        if s.state == "failed":
            return "ER:" + s.error
        if s.state != "up":
            return "ER:session closed"
        return "OK:%d\n%d\n" % (s.number, t.idle)

    def _write(self, s, body):
        with s.write_lock:
            sock = s.sock
            if s.state != "up" or sock is None:
                return "ER:connection closed"
            sock.sendall(body)
        return "OK:"

    def _read(self, s):
        t = self.server.tunnel
        with s.cond:
            s.cond.wait_for(lambda: s.buf or s.eof or s.state != "up", t.wait)
            if s.buf:
                data = bytes(s.buf)
                s.buf.clear()
                s.cond.notify_all()  # the reader may go on
                return b"OK:" + data
            if s.eof or s.state != "up":
                return "ER:connection closed by server"
            return "OK:"

    def _wait(self, s):
        t = self.server.tunnel
        with s.cond:
            ready = s.cond.wait_for(lambda: s.buf or s.eof or s.state != "up", t.wait)
        return "OK:" if ready else "ER:timeout"


def _parse_target(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit() or not host:
        raise argparse.ArgumentTypeError("HOST:PORT expected")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host, int(port)


def main(argv=None):
    ap = argparse.ArgumentParser(prog="python3 -m testserver.http_tunnel")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--target", type=_parse_target, required=True)
    ap.add_argument("--idle", type=int, default=60, help="idle seconds before a session expires")
    ap.add_argument("--user")
    ap.add_argument("--password", help="visible in the process list: prefer HTTP_TUNNEL_PASSWORD")
    ap.add_argument("--token", help="visible in the process list: prefer HTTP_TUNNEL_TOKEN")
    ap.add_argument("--wait", type=float, default=10.0, help="longest wait of r and s (seconds, < 15)")
    ap.add_argument("--max-sessions", type=int, default=16)
    ap.add_argument("--max-buffer", type=int, default=8 << 20)
    ap.add_argument("--log")
    args = ap.parse_args(argv)
    password = args.password if args.password is not None else os.environ.get("HTTP_TUNNEL_PASSWORD")
    token = args.token if args.token is not None else os.environ.get("HTTP_TUNNEL_TOKEN")
    if args.user and password is None:
        ap.error("--user needs a password (HTTP_TUNNEL_PASSWORD or --password)")
    server = TunnelServer(args.target, port=args.port, idle=args.idle, user=args.user,
                          password=password if args.user else None, token=token or None,
                          log_path=args.log, max_sessions=args.max_sessions,
                          max_buffer=args.max_buffer, wait=args.wait)
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    server.start()
    print("port %d" % server.port, flush=True)
    while not done.wait(0.5):
        pass
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
