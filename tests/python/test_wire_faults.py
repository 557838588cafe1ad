"""Hostile and slow servers, played by a scripted peer (wire_fault_peer.py,
a process of its own) on loopback: a reply the client cannot follow breaks
the connection, and no later request reads what is left of it; the login
keeps one deadline however the server dribbles its bytes; secrets stay out
of connection errors."""

import pathlib
import socket
import subprocess
import sys
import time

import pytest

PEER = pathlib.Path(__file__).with_name("wire_fault_peer.py")
TRIGGER = "UPDATE t SET v = 'fault'"
TIMEOUT_TEXT = "Login timed out: the server did not answer within the Connection Timeout of {} s"


class Peer:
    def __init__(self, scenario, log):
        self.log = log
        self.proc = subprocess.Popen([sys.executable, str(PEER), scenario, str(log)], stdout=subprocess.PIPE,
                                     text=True)
        self.port = int(self.proc.stdout.readline())

    def requests(self):
        return self.log.read_text().splitlines() if self.log.exists() else []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self.proc.stdout.close()


@pytest.fixture
def peer(tmp_path):
    peers = []

    def start(scenario):
        p = Peer(scenario, tmp_path / ("requests%d.txt" % len(peers)))
        peers.append(p)
        return p

    yield start
    for p in peers:
        p.stop()


def connect(tavrin, port, **options):
    return tavrin.connect(host="127.0.0.1", port=port, user="sa", password="x", **options)


@pytest.mark.parametrize("fault, text", [
    ("refused-header", "Packet size exceeds max packet length"),
    ("packet-size-1", "The server asked for a packet size of 1 bytes, outside 512..32767"),
    ("oversized-final", "Packet size exceeds max packet length"),
])
def test_framing_error_breaks_the_connection(tavrin, peer, fault, text):
    p = peer("fault:" + fault)
    conn = connect(tavrin, p.port)
    try:
        cur = conn.cursor()
        cur.execute("UPDATE t SET v = 'ok'")  # a healthy statement first
        with pytest.raises(tavrin.OperationalError, match=text):
            cur.execute(TRIGGER)
        assert repr(conn).endswith("connected=False, broken=True>")
        sent = p.requests()
        assert sent[-1] == TRIGGER
        # Refused at once: nothing is sent, so the valid reply queued behind
        # the faulty one is never taken for this statement's answer.
        with pytest.raises(tavrin.OperationalError, match="Connection is broken"):
            cur.execute("UPDATE t SET v = 'later'")
        with pytest.raises(tavrin.OperationalError, match="Connection is broken"):
            conn.cursor()
        assert p.requests() == sent
    finally:
        conn.close()


@pytest.mark.parametrize("size", ["1", "65535"])
def test_packet_size_out_of_range_fails_the_login(tavrin, peer, size):
    p = peer("login-packet-size-" + size)
    with pytest.raises(tavrin.OperationalError,
                       match=f"The server asked for a packet size of {size} bytes, outside 512..32767"):
        connect(tavrin, p.port)


# ---------------------------------------------------------------------------
# One deadline for the whole login.

@pytest.mark.parametrize("stage", ["prelogin", "tls", "login"])
@pytest.mark.parametrize("mode", ["trickle", "stall"])
def test_login_has_one_deadline(tavrin, peer, stage, mode):
    p = peer(f"slow:{stage}:{mode}")
    started = time.monotonic()
    with pytest.raises(tavrin.OperationalError) as raised:
        connect(tavrin, p.port, **{"Connection Timeout": 3, "Trust Server Certificate": True})
    elapsed = time.monotonic() - started
    assert TIMEOUT_TEXT.format(3) in str(raised.value)
    assert 2.0 <= elapsed <= 4.0, elapsed


def test_routed_login_has_what_is_left_of_the_deadline(tavrin, peer):
    # The first login takes two of the three seconds; the routed one gets
    # the one left, not three more.
    p = peer("routed-to-silent")
    started = time.monotonic()
    with pytest.raises(tavrin.OperationalError) as raised:
        connect(tavrin, p.port, **{"Connection Timeout": 3})
    elapsed = time.monotonic() - started
    assert TIMEOUT_TEXT.format(3) in str(raised.value)
    assert 2.0 <= elapsed <= 4.0, elapsed


# ---------------------------------------------------------------------------
# Secrets in connection errors.

def dead_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("key", ["Password", "PWD", "SSH Client Key Password", "Proxy Password"])
def test_secret_holding_a_semicolon_stays_out_of_errors(tavrin, key):
    text = f"Server=127.0.0.1;Port={dead_port()};User ID=sa;Connection Timeout=2;{key}=ab;cd=ef"
    with pytest.raises(tavrin.Error) as raised:
        tavrin.connect(text)
    message = str(raised.value)
    assert "ab" not in message and "cd" not in message and "ef" not in message, message
