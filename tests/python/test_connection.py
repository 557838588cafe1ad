"""Connection objects: connect by string and keywords, closing, attributes,
autocommit, transactions outside a statement, secret masking and login
failures, against the test server."""

import json
import os
import pathlib
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PASSWORD = "Pw;d=\"x"  # holds every character that needs quoting
# A second login: a name outside ASCII, a password with blanks at its ends.
OTHER_USER, OTHER_PASSWORD = "j\u00fcrgen~", "  two words "


class Server:
    def __init__(self, tmp):
        self.log = tmp / "ts.jsonl"
        env = {k: v for k, v in os.environ.items()
               if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS")}
        env["TESTSERVER_PASSWORD"] = PASSWORD
        env["PYTHONPATH"] = str(ROOT)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-m", "testserver", "--port", "0", "--log", str(self.log),
             "--database", "other", "--user", OTHER_USER + ":" + OTHER_PASSWORD],
            cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().split()
        assert line and line[0] == "port", "test server did not start"
        self.port = int(line[1])

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()

    def events(self, name):
        out = []
        if self.log.exists():
            for line in self.log.read_text().splitlines():
                try:
                    e = json.loads(line)
                except ValueError:
                    continue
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

    def conn_string(self, **extra):
        # Quoted: the password holds ';', '=' and '"'.
        quoted = '"' + PASSWORD.replace('"', '""') + '"'
        text = f"Server=127.0.0.1;Port={self.port};User ID=sa;Password={quoted}"
        for k, v in extra.items():
            text += f";{k}={v}"
        return text


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    s = Server(tmp_path_factory.mktemp("ts"))
    yield s
    s.stop()


def keywords(server):
    return dict(host="127.0.0.1", port=server.port, user="sa", password=PASSWORD)


@pytest.mark.parametrize("how", ["string", "keywords", "both"])
def test_connect_forms(tavrin, server, how):
    before = len(server.events("login"))
    if how == "string":
        c = tavrin.connect(server.conn_string())
    elif how == "keywords":
        c = tavrin.connect(**keywords(server))
    else:
        kw = keywords(server)
        del kw["password"]
        quoted = '"' + PASSWORD.replace('"', '""') + '"'
        c = tavrin.connect(f"Password={quoted}", **kw)
    try:
        assert c.autocommit is True
        assert c.pooled is False and c.pool_id == 0
        assert isinstance(c.id, int)
        logins = server.wait_events("login", before + 1)
        assert logins[-1]["ok"] is True and logins[-1]["user"] == "sa"
        assert "connected=True" in repr(c)
    finally:
        c.close()


@pytest.mark.parametrize("args, kwargs, cls, message", [
    ((), {}, "ProgrammingError", "no arguments specified"),
    (("a=1", "b=2"), {}, "ProgrammingError", "incorrect number of arguments"),
    (("Nonsense=1",), {}, "OperationalError", "Connection parameter name is unknown: Nonsense"),
    ((), {"nonsense": 1}, "OperationalError", "Connection parameter name is unknown: nonsense"),
    (("DSN=x",), {}, "OperationalError", "Connection parameter name is unknown: DSN"),
    (("Port=1;Port=2",), {}, "OperationalError", "Port"),
    (("Port=1",), {"port": 2}, "OperationalError", "port"),
])
def test_connect_refusals(tavrin, args, kwargs, cls, message):
    with pytest.raises(getattr(tavrin, cls)) as info:
        tavrin.connect(*args, **kwargs)
    assert message in str(info.value)


def test_positional_must_be_text(tavrin):
    with pytest.raises(TypeError):
        tavrin.connect(5)


def test_keyword_values_are_quoted_and_joined(tavrin, server):
    # The password reaches the server unchanged and adds no key, whatever
    # quoting it needs; an empty DSN is dropped; names match in any case.
    c = tavrin.connect(f"Server=127.0.0.1;Port={server.port}", user="sa", password=PASSWORD, DSN="",
                       AUTOCOMMIT=False, disable_pooling=True, pool_id=5)
    try:
        assert c.autocommit is False
        assert c.pool_id == 5
    finally:
        c.close()


def test_keyword_values_reach_the_server_as_given(tavrin, server):
    # Without quoting, the blanks would be trimmed and the other characters
    # refused by the connection-string parser.
    before = len(server.events("login"))
    c = tavrin.connect(host="127.0.0.1", port=server.port, user=OTHER_USER, password=OTHER_PASSWORD)
    try:
        logins = server.wait_events("login", before + 1)
        assert logins[-1]["ok"] is True and logins[-1]["user"] == OTHER_USER
    finally:
        c.close()


def test_wrong_password(tavrin, server):
    with pytest.raises(tavrin.TdsOperationalError) as info:
        tavrin.connect(host="127.0.0.1", port=server.port, user="sa", password="wrong")
    e = info.value
    # The server's number; TDS_error_code holds the transport's code.
    assert e.error_code == "18456"
    assert e.severity_class == "14"
    assert "Login failed for user 'sa'." in str(e)
    assert "wrong" not in str(e)


def test_close_and_closed_state(tavrin, server):
    c = tavrin.connect(server.conn_string())
    c.close()
    for name in ("id", "pooled", "pool_id", "autocommit"):
        assert getattr(c, name) is None, name
    assert c.Error is tavrin.Error and c.OperationalError is tavrin.OperationalError
    assert "connected=False" in repr(c)
    for call in (c.close, c.commit, c.rollback, c.cleartypecast, c.cursor, lambda: c.addtypecast(1, int)):
        with pytest.raises(tavrin.InterfaceError, match="connection is closed"):
            call()


@pytest.mark.parametrize("value", [1, 0, "True", None])
def test_autocommit_setter_refuses_non_bool(tavrin, server, value):
    c = tavrin.connect(server.conn_string())
    try:
        with pytest.raises(tavrin.ProgrammingError, match="invalid param type"):
            c.autocommit = value
        with pytest.raises(tavrin.ProgrammingError, match="invalid param type"):
            del c.autocommit
        assert c.autocommit is True
        c.autocommit = False
        assert c.autocommit is False
    finally:
        c.close()


def test_commit_rollback_outside_transaction_send_nothing(tavrin, server):
    c = tavrin.connect(server.conn_string(), autocommit=False)
    try:
        time.sleep(0.1)
        before = len(server.events("request"))
        c.commit()
        c.rollback()
        c.autocommit = True
        time.sleep(0.2)
        assert len(server.events("request")) == before
    finally:
        c.close()


# Every key holding a secret, under its names and synonyms; none may show.
SECRET_KEYS = ["Password", "PWD", "pwd", "Proxy Password", "ProxyPassword", "Http Password",
               "HttpPassword", "SSH Password", "SSHPassword", "SSH Client Key Password",
               "SSHClientKeyPassword", "Http Token", "HttpToken"]


@pytest.mark.parametrize("key", SECRET_KEYS)
def test_secrets_never_shown(tavrin, server, key):
    secret = "S3cr3tValue"
    text = server.conn_string()
    if key.lower() in ("password", "pwd"):
        # The login password itself, under this name.
        secret = PASSWORD
        quoted = '"' + PASSWORD.replace('"', '""') + '"'
        text = f"Server=127.0.0.1;Port={server.port};User ID=sa"
        c = tavrin.connect(f"{text};{key}={quoted}")
    else:
        c = tavrin.connect(f"{text};{key}={secret}")
    try:
        for shown in (repr(c), c.connectstring):
            assert secret not in shown and PASSWORD not in shown
        assert "=***" in c.connectstring
        assert f"Port={server.port}" in c.connectstring
    finally:
        c.close()
    assert secret not in repr(c) and secret not in c.connectstring


def test_connectstring_masks_password(tavrin, server):
    c = tavrin.connect(server.conn_string())
    try:
        assert PASSWORD not in c.connectstring and PASSWORD not in repr(c)
        assert "Password=***" in c.connectstring
        assert "User ID=sa" in c.connectstring
    finally:
        c.close()


def test_timekind_values(tavrin, server):
    for value in ("Local", "UTC", "tkUTC"):
        c = tavrin.connect(server.conn_string(TimeKind=value))
        c.close()
    with pytest.raises(tavrin.OperationalError):
        tavrin.connect(server.conn_string(TimeKind="Mars"))


def test_no_reopen(tavrin, server):
    c = tavrin.connect(server.conn_string())
    try:
        first = c.id
        with pytest.raises(tavrin.InterfaceError):
            c.__init__(server.conn_string())
        assert c.id == first and "connected=True" in repr(c)
    finally:
        c.close()
    with pytest.raises(tavrin.InterfaceError):
        c.__init__(server.conn_string())
