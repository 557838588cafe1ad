"""The HTTP tunnel relay endpoint (testserver/http_tunnel.py), spoken to with
http.client: the commands, session lifetime, credentials, bounds and the
rule that it relays only to its own target."""

import base64
import http.client
import json
import os
import signal
import socket
import subprocess
import threading
import time
import urllib.parse

import pytest

from testserver.http_tunnel import TunnelServer

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


class Backend:
    """A loopback TCP server: echoes, or runs `script(conn)` per connection."""

    def __init__(self, script=None):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.script = script or self._echo
        self.accepted = 0
        self.eofs = 0
        self.threads = []
        self.conns = []
        self.t = threading.Thread(target=self._accept, daemon=True)
        self.t.start()

    def _echo(self, c):
        while True:
            try:
                d = c.recv(65536)
            except OSError:
                break
            if not d:
                break
            c.sendall(d)
        self.eofs += 1

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            self.conns.append(c)
            t = threading.Thread(target=self.script, args=(c,), daemon=True)
            t.start()
            self.threads.append(t)

    def close(self):
        self.sock.close()
        for c in self.conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()
        for t in self.threads:
            t.join(5)


@pytest.fixture
def backend():
    b = Backend()
    yield b
    b.close()


@pytest.fixture
def make_tunnel(tmp_path):
    made = []

    def make(target_port, **kw):
        kw.setdefault("log_path", str(tmp_path / ("tunnel%d.jsonl" % len(made))))
        t = TunnelServer(("127.0.0.1", target_port), **kw).start()
        made.append(t)
        return t

    yield make
    for t in made:
        t.stop()


def call(tunnel, query, body=None, headers=None, raw=False):
    c = http.client.HTTPConnection("127.0.0.1", tunnel.port, timeout=20)
    target = "/tunnel.php?" + (query if raw else urllib.parse.urlencode(query))
    c.request("POST" if body is not None else "GET", target, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    length = r.getheader("Content-Length")
    c.close()
    assert length is not None and int(length) == len(data), "every answer carries its length"
    return r.status, data


def open_session(tunnel, backend_port, ident="11_22", headers=None):
    st, d = call(tunnel, {"a": "c", "s": "127.0.0.1", "p": backend_port, "id": ident, "port": 0},
                 headers=headers)
    assert (st, d) == (200, b"OK:")
    st, d = call(tunnel, {"a": "t", "s": "127.0.0.1", "p": backend_port, "id": ident, "port": 0},
                 headers=headers)
    assert st == 200 and d.startswith(b"OK:")
    lines = d[3:].split(b"\n")
    assert lines[2] == b""
    return int(lines[0]), int(lines[1])


def cmd(tunnel, letter, port, body=None, headers=None):
    return call(tunnel, {"a": letter, "port": port}, body=body, headers=headers)


def read_all(tunnel, port, n, limit=10.0):
    out = b""
    end = time.monotonic() + limit
    while len(out) < n and time.monotonic() < end:
        st, d = cmd(tunnel, "r", port)
        assert st == 200 and d.startswith(b"OK:"), d[:40]
        out += d[3:]
    return out


def test_round_trip_with_every_command(make_tunnel, backend):
    t = make_tunnel(backend.port, idle=30)
    port, idle = open_session(t, backend.port)
    assert idle == 30 and 1 <= port < 2 ** 31
    payload = bytes(range(256)) * 4096  # 1 MiB, every byte value
    assert cmd(t, "w", port, body=payload) == (200, b"OK:")
    assert cmd(t, "s", port) == (200, b"OK:")
    assert read_all(t, port, len(payload)) == payload
    assert cmd(t, "l", port) == (200, b"OK:")
    assert cmd(t, "x", port) == (200, b"OK:")
    assert cmd(t, "r", port) == (200, b"ER:unknown session")
    deadline = time.monotonic() + 5
    while backend.eofs < 1 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert backend.eofs == 1, "x closes the backend connection"


def test_sessions_get_random_numbers(make_tunnel, backend):
    t = make_tunnel(backend.port)
    ports = {open_session(t, backend.port, ident="%d_1" % i)[0] for i in range(4)}
    assert len(ports) == 4
    assert max(ports) > 65535 or len({p % 1000 for p in ports}) > 1


def test_test_says_not_ready_until_connected(make_tunnel, backend):
    gate = threading.Event()

    def slow_opener(host, port):
        gate.wait(10)
        return socket.create_connection((host, port), 5)

    t = make_tunnel(backend.port, opener=slow_opener)
    q = {"s": "127.0.0.1", "p": backend.port, "id": "5_6", "port": 0}
    result = {}
    th = threading.Thread(target=lambda: result.setdefault("c", call(t, dict(q, a="c"))))
    th.start()
    deadline = time.monotonic() + 5
    answer = None
    while time.monotonic() < deadline:
        answer = call(t, dict(q, a="t"))
        if answer[1] == b"ER:not ready":
            break
        time.sleep(0.02)
    assert answer == (200, b"ER:not ready")
    gate.set()
    th.join(10)
    assert result["c"] == (200, b"OK:")
    st, d = call(t, dict(q, a="t"))
    assert d.startswith(b"OK:")


def test_session_outlives_the_connect_request_and_serves_concurrent_commands(make_tunnel, backend):
    t = make_tunnel(backend.port)
    port, _ = open_session(t, backend.port)  # c's connection is already closed here
    waited = {}
    th = threading.Thread(target=lambda: waited.setdefault("s", cmd(t, "s", port)))
    th.start()
    time.sleep(0.3)
    assert th.is_alive(), "s waits while nothing is buffered"
    assert cmd(t, "w", port, body=b"ping") == (200, b"OK:")
    th.join(10)
    assert waited["s"] == (200, b"OK:")
    assert read_all(t, port, 4) == b"ping"


def test_wait_times_out_and_read_waits_briefly(make_tunnel, backend):
    t = make_tunnel(backend.port, wait=0.5)
    port, _ = open_session(t, backend.port)
    start = time.monotonic()
    assert cmd(t, "s", port) == (200, b"ER:timeout")
    assert cmd(t, "r", port) == (200, b"OK:")
    assert 0.9 <= time.monotonic() - start < 5


def test_sessions_expire_after_idle_seconds(make_tunnel, backend):
    t = make_tunnel(backend.port, idle=1)
    port, idle = open_session(t, backend.port)
    assert idle == 1
    for _ in range(4):  # commands keep it alive past its idle limit
        time.sleep(0.5)
        assert cmd(t, "l", port) == (200, b"OK:")
    time.sleep(2.5)
    assert cmd(t, "r", port) == (200, b"ER:unknown session")
    assert t.session_count() == 0
    deadline = time.monotonic() + 5
    while backend.eofs < 1 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert backend.eofs == 1


def test_read_returns_buffered_bytes_then_error_after_backend_closed(make_tunnel):
    def speak_and_close(c):
        c.sendall(b"last words")
        c.shutdown(socket.SHUT_WR)
        c.close()

    b = Backend(speak_and_close)
    try:
        t = make_tunnel(b.port)
        port, _ = open_session(t, b.port)
        assert cmd(t, "s", port) == (200, b"OK:")
        assert read_all(t, port, 10) == b"last words"
        assert cmd(t, "r", port) == (200, b"ER:connection closed by server")
        assert cmd(t, "s", port) == (200, b"OK:"), "end of data wakes a wait"
    finally:
        b.close()


def test_write_delivers_the_whole_body_before_ok(make_tunnel):
    got = bytearray()
    done = threading.Event()

    def collect(c):
        while True:
            d = c.recv(65536)
            if not d:
                break
            got.extend(d)
            if len(got) >= 3 << 20:
                done.set()

    b = Backend(collect)
    try:
        t = make_tunnel(b.port)
        port, _ = open_session(t, b.port)
        body = os.urandom(3 << 20)
        assert cmd(t, "w", port, body=body) == (200, b"OK:")
        assert done.wait(5)
        assert bytes(got) == body
    finally:
        b.close()


def test_buffered_bytes_are_bounded_and_nothing_is_lost(make_tunnel):
    blob = os.urandom(6 << 20)

    def flood(c):
        c.sendall(blob)
        c.close()

    b = Backend(flood)
    try:
        t = make_tunnel(b.port, max_buffer=1 << 20)
        port, _ = open_session(t, b.port)
        time.sleep(1.0)
        with t.lock:
            session = t.by_number[port]
        assert len(session.buf) <= (1 << 20) + 65536
        assert read_all(t, port, len(blob), limit=30) == blob
    finally:
        b.close()


@pytest.mark.parametrize("header, ok", [
    (None, False),
    ("Basic " + base64.b64encode(b"alice:pw&1").decode(), True),
    ("Basic " + base64.b64encode(b"alice:pw&2").decode(), False),
    ("Basic " + base64.b64encode(b"bob:pw&1").decode(), False),
    ("Bearer tok", True),
    ("Bearer tok2", False),
    ("Digest username=alice", False),
])
def test_credentials_are_checked_on_every_command(make_tunnel, backend, header, ok):
    t = make_tunnel(backend.port, user="alice", password="pw&1", token="tok", wait=0.2)
    good = {"Authorization": "Bearer tok"}
    port, _ = open_session(t, backend.port, headers=good)
    headers = {"Authorization": header} if header else {}
    q = {"s": "127.0.0.1", "p": backend.port, "id": "11_22", "port": 0}
    answers = [call(t, dict(q, a="t"), headers=headers)]
    for letter in "rslx":
        answers.append(cmd(t, letter, port, headers=headers))
    answers.append(cmd(t, "w", port, body=b"z", headers=headers))
    for st, d in answers:
        if ok:
            assert st == 200
        else:
            assert (st, d) == (401, b"ER:unauthorized")


def test_only_the_configured_target_is_opened(make_tunnel, backend):
    other = Backend()
    try:
        t = make_tunnel(backend.port)
        cases = [
            {"a": "c", "s": "127.0.0.1", "p": other.port, "id": "1_1"},
            {"a": "c", "s": "localhost", "p": backend.port, "id": "1_2"},
            {"a": "c", "s": "127.0.0.2", "p": backend.port, "id": "1_3"},
        ]
        for q in cases:
            assert call(t, q) == (200, b"ER:target not allowed")
        # Unencoded query characters cannot smuggle a second value in.
        raw = "a=c&s=127.0.0.1&p=%d&p=%d&id=1_4" % (backend.port, other.port)
        assert call(t, raw, raw=True) == (200, b"ER:bad request")
        time.sleep(0.2)
        assert other.accepted == 0 and backend.accepted == 0
        assert t.session_count() == 0
    finally:
        other.close()


def test_encoded_host_arrives_as_one_value(make_tunnel, backend):
    t = make_tunnel(backend.port)
    raw = "a=c&s=a%26p%3D1&p=" + str(backend.port) + "&id=123_456&port=0"
    assert call(t, raw, raw=True) == (200, b"ER:target not allowed")
    with open(t.log_file.name, encoding="utf-8") as f:
        events = [json.loads(line) for line in f]
    req = [e for e in events if e.get("event") == "request" and e.get("cmd") == "c"]
    assert req and req[-1]["s"] == "a&p=1" and req[-1]["p"] == str(backend.port)


def test_session_count_is_bounded(make_tunnel, backend):
    t = make_tunnel(backend.port, max_sessions=2)
    open_session(t, backend.port, ident="1_1")
    open_session(t, backend.port, ident="1_2")
    q = {"a": "c", "s": "127.0.0.1", "p": backend.port, "id": "1_3"}
    assert call(t, q) == (200, b"ER:too many sessions")


def test_malformed_requests_are_refused(make_tunnel, backend):
    t = make_tunnel(backend.port, max_body=1024)
    port, _ = open_session(t, backend.port)
    assert call(t, {"a": "c", "s": "127.0.0.1", "p": backend.port, "id": "x;y"}) == (200, b"ER:bad request")
    assert cmd(t, "q", port) == (200, b"ER:unknown command")
    assert cmd(t, "r", 12345) == (200, b"ER:unknown session")
    assert call(t, {"a": "r", "port": "abc"}) == (200, b"ER:bad request")
    st, _ = cmd(t, "w", port, body=b"x" * 2048)
    assert st == 413


def test_failed_backend_connect_is_reported(make_tunnel):
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    dead_port = closed.getsockname()[1]
    closed.close()  # nothing listens there now
    t = make_tunnel(dead_port)
    q = {"s": "127.0.0.1", "p": dead_port, "id": "9_9", "port": 0}
    st, d = call(t, dict(q, a="c"))
    assert st == 200 and d.startswith(b"ER:cannot connect")
    st, d = call(t, dict(q, a="t"))
    assert d.startswith(b"ER:cannot connect")


def test_command_line_binds_loopback_and_stops_on_sigterm(backend, tmp_path):
    env = dict(os.environ, PYTHONPATH=REPO, HTTP_TUNNEL_PASSWORD="pw")
    p = subprocess.Popen(["/usr/bin/python3", "-m", "testserver.http_tunnel", "--port", "0",
                          "--target", "127.0.0.1:%d" % backend.port, "--user", "u", "--idle", "7"],
                         cwd=str(tmp_path), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL)
    try:
        line = p.stdout.readline().decode()
        assert line.startswith("port ")
        port = int(line.split()[1])

        class T:
            pass

        t = T()
        t.port = port
        auth = {"Authorization": "Basic " + base64.b64encode(b"u:pw").decode()}
        assert open_session(t, backend.port, headers=auth)[1] == 7
        assert "pw" not in " ".join(p.args)
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.2", port), 1).close()
    finally:
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=20)
    assert p.returncode == 0, err
    assert b"Traceback" not in err
