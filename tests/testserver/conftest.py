"""Fixtures of the independent-client suite: the test server as a child
process on a free loopback port, with its own log file, stopped by SIGTERM.

`server` is one server per test module (default options); `start_server`
starts one with extra command-line options for a single test. When a server
is stopped, it must exit 0 and have written no traceback and no "error"
event: otherwise the test (or the module's last test) errors at teardown.
"""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

PYTHON = "/usr/bin/python3"

from peers import PASSWORD  # noqa: E402


class ServerProcess:
    """`python3 -m testserver --port 0 --log FILE ...`; the port is the one it prints."""

    def __init__(self, tmp_dir, extra_args=(), name="server", python_flags=()):
        self.log_path = os.path.join(str(tmp_dir), name + ".log.jsonl")
        self.stderr_path = os.path.join(str(tmp_dir), name + ".stderr")
        self.args = [PYTHON, *python_flags, "-m", "testserver", "--port", "0",
                     "--log", self.log_path]
        self.args += list(extra_args)
        env = dict(os.environ)
        env["PYTHONPATH"] = REPO + os.pathsep + env.get("PYTHONPATH", "")
        # The password goes through the environment, not the command line.
        env["TESTSERVER_PASSWORD"] = PASSWORD
        env.pop("TESTSERVER_FAULT", None)
        env.pop("TESTSERVER_LOG", None)
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(self.args, cwd=REPO, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self._stderr)
        self.port = self._read_port()

    def _read_port(self):
        # The server prints the bound port on its first stdout line.
        deadline = time.monotonic() + 15
        line = b""
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if line:
                break
            if self.proc.poll() is not None:
                break
        text = line.decode("utf-8", "replace").strip()
        digits = "".join(ch if ch.isdigit() else " " for ch in text).split()
        if not digits:
            self.stop()
            raise RuntimeError("test server printed no port (%r); stderr: %s"
                               % (text, self.stderr_text()))
        return int(digits[-1])

    def stderr_text(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def log(self):
        """Every JSON line of the log written so far."""
        out = []
        try:
            with open(self.log_path, encoding="utf-8") as f:
                for line in f:
                    line = line.strip()
                    if line:
                        out.append(json.loads(line))
        except FileNotFoundError:
            pass
        return out

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()
        self._stderr.close()
        return self.proc.returncode


    def stop_and_check(self):
        """Stop the server and say what went wrong on its side meanwhile:
        a peer may tolerate a server failure that the server still had."""
        problems = []
        rc = self.stop()
        if rc != 0:
            problems.append("exit status %s after SIGTERM" % rc)
        if "Traceback" in self.stderr_text():
            problems.append("stderr: " + self.stderr_text()[-3000:])
        errors = [r for r in self.log() if r["event"] == "error"]
        if errors:
            problems.append("error events in the log: %s" % errors[:5])
        return problems


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    srv = ServerProcess(tmp_path_factory.mktemp("srv"))
    yield srv
    problems = srv.stop_and_check()
    assert not problems, "test server: %s" % "; ".join(problems)


@pytest.fixture
def start_server(tmp_path):
    started = []

    def start(*extra_args, python_flags=()):
        srv = ServerProcess(tmp_path, extra_args, name="server%d" % len(started),
                            python_flags=python_flags)
        started.append(srv)
        return srv

    yield start
    problems = []
    for srv in started:
        problems += srv.stop_and_check()
    assert not problems, "test server: %s" % "; ".join(problems)
