"""Puts the built module on sys.path and checks it can be loaded.

The module is taken from <build>/python/, <build> being $TAVRIN_BUILD_DIR
(default build/asan, relative to the repository root).

Running against an AddressSanitizer build (-DTAVRIN_SANITIZE=ON): the
interpreter is not instrumented, so the ASan runtime must be loaded first
(with the C++ runtime right after it: ASan's throw interceptor needs the
real __cxa_throw when it starts, and a C interpreter loads libstdc++ only
with the module), and the interpreter's own unfreed memory kept out of the
leak report:

    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=1:malloc_context_size=2 \
    LSAN_OPTIONS=suppressions=$PWD/tests/python/lsan.supp \
    /usr/bin/python3 -m pytest -p no:cacheprovider tests/python

Two-frame allocation stacks keep the frame just below malloc, which tells
the interpreter's blocks (suppressed by lsan.supp) from ours (reported).
A leak in our code makes the interpreter exit non-zero after the tests.

With TAVRIN_INSTALLED=1 the installed module is imported the normal way
(no build tree on sys.path, no sanitizer check).

Shared fixtures for live tests: `test_server` (session scope) starts the
bundled test server at TDS 7.4 on a free loopback port with a generated
password; `test_server_factory(version)` gives one per --tds-version
(started once per session). Each is a TestServer: `port`, `password`,
`connect(tavrin, **options)`, `events(name)`, `wait_events(name, n)`,
`batch_texts()` (the SQL text of every SQL batch and sp_executesql seen).
`procedure_server` (module scope) is a server of its own with the test
module's PROCEDURES registered.
`http_tunnel` is the HTTP tunnel relay in front of `test_server` (`port`,
`commands()`).
"""

import importlib
import json
import os
import pathlib
import secrets
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("TAVRIN_BUILD_DIR", "build/asan"))
if not BUILD.is_absolute():
    BUILD = ROOT / BUILD
MODULE_DIR = BUILD / "python"

INSTALLED = os.environ.get("TAVRIN_INSTALLED") == "1"

if not INSTALLED and str(MODULE_DIR) not in sys.path:
    sys.path.insert(0, str(MODULE_DIR))


def _asan_problem():
    """Why an ASan-built module cannot load here, or None."""
    candidates = sorted(MODULE_DIR.glob("tavrin*.so"))
    if not candidates:
        return f"no built module in {MODULE_DIR} (set TAVRIN_BUILD_DIR)"
    preload = os.environ.get("LD_PRELOAD", "")
    if b"__asan_init" in candidates[0].read_bytes() and \
            ("libasan" not in preload or "libstdc++" not in preload):
        return ("the module is an AddressSanitizer build: run with "
                'LD_PRELOAD="$(gcc -print-file-name=libasan.so) '
                '$(gcc -print-file-name=libstdc++.so)" '
                "ASAN_OPTIONS=detect_leaks=1:malloc_context_size=2 "
                "LSAN_OPTIONS=suppressions=tests/python/lsan.supp")
    return None


@pytest.fixture(scope="session")
def tavrin():
    if not INSTALLED:
        problem = _asan_problem()
        if problem:
            pytest.fail(problem, pytrace=False)
    return importlib.import_module("tavrin")


class LoopbackProcess:
    """A helper process that serves on a free loopback port and prints
    "port N" first (SIGTERM stops it). It runs without the sanitizer
    preload, on the repository's packages."""

    def __init__(self, argv, env=None):
        environ = {k: v for k, v in os.environ.items()
                   if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS")}
        environ.update(env or {})
        environ["PYTHONPATH"] = str(ROOT)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-m", *argv], cwd=ROOT, env=environ,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().split()
        if not line or line[0] != "port":
            self.proc.kill()
            self.proc.wait(10)
            raise RuntimeError(f"{argv[0]} did not start")
        self.port = int(line[1])

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
        self.proc.stdout.close()


class TestServer(LoopbackProcess):
    """The bundled test server on a free loopback port."""

    __test__ = False  # not a test class

    def __init__(self, tmp, *args, password=None, procedures=None):
        # A given password lets a restarted server take the same logins;
        # `procedures` is the text of a procedures file (register(...) calls).
        self.password = password or "Ts-" + secrets.token_urlsafe(12)
        self.log = pathlib.Path(tmp) / "ts.jsonl"
        env = {"TESTSERVER_PASSWORD": self.password}
        if procedures is not None:
            path = pathlib.Path(tmp) / "procedures.py"
            path.write_text(procedures, encoding="utf-8")
            env["TESTSERVER_PROCEDURES"] = str(path)
        super().__init__(["testserver", "--port", "0", "--log", str(self.log), *args], env)

    def connect(self, tavrin, **options):
        return tavrin.connect(host="127.0.0.1", port=self.port, user="sa",
                              password=self.password, **options)

    def events(self, name):
        out = []
        if self.log.exists():
            for line in self.log.read_text().splitlines():
                try:
                    e = json.loads(line)
                except ValueError:
                    continue  # a line still being written
                if e.get("event") == name:
                    out.append(e)
        return out

    def wait_events(self, name, count, timeout=5.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            got = self.events(name)
            if len(got) >= count:
                return got
            time.sleep(0.02)
        return self.events(name)

    def batch_texts(self):
        """SQL text of every SQL batch, and the statement of every RPC."""
        out = []
        for e in self.events("request"):
            if e.get("text") is not None:
                out.append(e["text"])
        return out


@pytest.fixture(scope="module")
def procedure_server(request, tmp_path_factory):
    """A test server of its own with the calling module's PROCEDURES (the
    text of a procedures file) registered."""
    s = TestServer(tmp_path_factory.mktemp("procs"), procedures=request.module.PROCEDURES)
    yield s
    s.stop()


@pytest.fixture(scope="session")
def test_server_factory(tmp_path_factory):
    servers = {}

    def get(version="7.4"):
        if version not in servers:
            servers[version] = TestServer(tmp_path_factory.mktemp("ts"),
                                          "--tds-version", version)
        return servers[version]

    yield get
    for s in servers.values():
        s.stop()


@pytest.fixture(scope="session")
def test_server(test_server_factory):
    return test_server_factory("7.4")


class HttpTunnel(LoopbackProcess):
    """The HTTP tunnel relay (testserver/http_tunnel.py) in front of a server.
    It runs in a process of its own: the module holds the interpreter lock
    while it waits for the relay's answers."""

    def __init__(self, target_port, log):
        self.log_path = log
        super().__init__(["testserver.http_tunnel", "--port", "0",
                          "--target", f"127.0.0.1:{target_port}", "--log", str(log)])

    def commands(self):
        """The command letter of every request the relay served."""
        if not self.log_path.exists():
            return []
        events = [json.loads(line) for line in self.log_path.read_text().splitlines()]
        return [e["cmd"] for e in events if e.get("event") == "request"]


@pytest.fixture
def http_tunnel(test_server, tmp_path):
    """A relay to the shared test server, stopped after the test."""
    t = HttpTunnel(test_server.port, tmp_path / "tunnel.jsonl")
    yield t
    t.stop()


@pytest.fixture
def conn(tavrin, test_server):
    """A connection to the shared server, closed after the test."""
    c = test_server.connect(tavrin)
    yield c
    try:
        c.close()
    except tavrin.InterfaceError:
        pass


@pytest.fixture
def cur(conn):
    """A cursor of `conn`."""
    return conn.cursor()
