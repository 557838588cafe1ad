"""Transport settings of tavrin.connect end to end: a query through the HTTP
tunnel relay (testserver/http_tunnel.py) to the test server, an https tunnel
address without a TLS engine, and the settings whose layers are not built
(MARS), which are refused before anything is sent."""

import json
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _base(server):
    return f"Server=127.0.0.1;Port={server.port};User ID=sa;Password={server.password}"


class Tunnel:
    """The relay in a process of its own: the module holds the interpreter
    lock while it waits for the relay's answers, so the relay cannot run on
    this interpreter's threads."""

    def __init__(self, target_port, log):
        env = {k: v for k, v in os.environ.items()
               if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS")}
        env["PYTHONPATH"] = str(ROOT)
        self.log_path = log
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-m", "testserver.http_tunnel", "--port", "0",
             "--target", f"127.0.0.1:{target_port}", "--log", str(log)],
            cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().split()
        if not line or line[0] != "port":
            self.stop()
            raise RuntimeError("the tunnel relay did not start")
        self.port = int(line[1])

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
        self.proc.stdout.close()


@pytest.fixture
def tunnel(test_server, tmp_path):
    t = Tunnel(test_server.port, tmp_path / "tunnel.jsonl")
    yield t
    t.stop()


def _commands(tunnel):
    if not tunnel.log_path.exists():
        return []
    return [json.loads(line)["cmd"] for line in tunnel.log_path.read_text().splitlines()
            if json.loads(line).get("event") == "request"]


def test_query_runs_through_the_http_tunnel(tavrin, test_server, tunnel):
    before = len(test_server.events("login"))
    c = tavrin.connect(f"{_base(test_server)};Use Http=True;"
                       f"Http Url=http://127.0.0.1:{tunnel.port}/tunnel.php")
    try:
        cur = c.cursor()
        cur.execute("SELECT 40 + 2 AS answer, N'through the tunnel' AS text")
        assert cur.fetchall() == [(42, "through the tunnel")]
        cur.execute("SELECT 7")
        assert cur.fetchone() == (7,)
    finally:
        c.close()
    # Every byte went through the relay: it opened the session and carried
    # the writes and reads; the server saw one more login.
    commands = set(_commands(tunnel))
    assert {"c", "t", "w", "r"} <= commands, commands
    assert len(test_server.wait_events("login", before + 1)) == before + 1


def test_https_tunnel_needs_a_tls_engine(tavrin, test_server, tunnel):
    with pytest.raises(tavrin.Error, match="Secure connection is not available"):
        tavrin.connect(f"{_base(test_server)};Use Http=True;"
                       f"Http Url=https://127.0.0.1:{tunnel.port}/tunnel.php")
    assert _commands(tunnel) == []


@pytest.mark.parametrize("setting", ["MultipleActiveResultSets=True", "MARS=True",
                                     "Multiple Active Result Sets=True"])
def test_mars_is_refused_before_connecting(tavrin, test_server, setting):
    before = len(test_server.events("prelogin"))
    with pytest.raises(tavrin.NotSupportedError, match="MultipleActiveResultSets"):
        tavrin.connect(f"{_base(test_server)};{setting}")
    assert len(test_server.events("prelogin")) == before


def test_mars_off_connects(tavrin, test_server):
    c = tavrin.connect(f"{_base(test_server)};MultipleActiveResultSets=False")
    try:
        cur = c.cursor()
        cur.execute("SELECT 1")
        assert cur.fetchone() == (1,)
    finally:
        c.close()
