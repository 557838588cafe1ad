"""Reply dumps: the packets the server sends for named scenarios.

`dump(name, path)` writes the whole reply of a scenario (packet headers
included) so that decoders can be tested on server-made bytes without a
connection. Each scenario runs the real code paths against a socket pair.
"""
import os
import socket
import tempfile

from . import wire
from .login import build_prelogin_reply
from .server import Server, parse_version
from .session import Session

SQL = {
    "select1": "SELECT 1",
    "fixture": "SELECT * FROM tavrin_type_fixture",
    "error208": "SELECT * FROM no_such_table",
    "multi-result": "SELECT 1 AS a; SELECT 'x' AS b, 2.5 AS c; SELECT 3 AS d",
    "info-error-mixed": "PRINT 'hello'; RAISERROR('careful', 10, 1); SELECT * FROM nope",
    "nbcrow": "SELECT id, c_int, c_nvarchar FROM tavrin_type_fixture",
    "plp": "SELECT c_varchar_max, c_nvarchar_max, c_varbinary_max, c_xml FROM tavrin_type_fixture",
    "envchange-db": "USE tempdb",
}
PRELOGIN = {"prelogin": "normal", "prelogin-token06": "token06", "prelogin-zero-length": "zero-length",
            "prelogin-instopt-mismatch": "instopt-mismatch"}
SCENARIOS = sorted(list(SQL) + list(PRELOGIN) + ["login-ok", "login-failed"])


class _Capture:
    """A transport that records what is sent."""

    name = "capture"

    def __init__(self):
        self.data = bytearray()

    def sendall(self, b):
        self.data += b

    def recv(self, n):
        return b""

    def pending(self):
        return False

    def close(self):
        pass


class _FakeLogin:
    """The LOGIN7 fields answer_login reads."""

    def __init__(self, version, user, password, database, packet_size):
        self.tds_version, self.username, self.password = version, user, password
        self.database, self.packet_size = database, packet_size

    def log_fields(self):
        return {}


def dump(name, path, tds_version="7.4", packet_size=4096):
    if name not in SCENARIOS:
        raise SystemExit("unknown scenario %r; known: %s" % (name, ", ".join(SCENARIOS)))
    _canon, ack = parse_version(tds_version)
    data_dir = tempfile.mkdtemp(prefix="testserver-dump-")
    srv = Server(accounts={"sa": os.urandom(8).hex()}, tds_version=tds_version, data_dir=data_dir)
    try:
        a, b = socket.socketpair()
        b.close()
        sess = Session(srv, a, 1, "dump")
        cap = _Capture()
        sess.transport = cap
        if name in PRELOGIN:
            w = wire.ReplyWriter(cap, 4096)
            w.write(build_prelogin_reply(srv.product_version, srv.encryption, 0, PRELOGIN[name]))
            w.finish()
        else:
            pw = srv.accounts["sa"]
            ok = sess.answer_login(_FakeLogin(ack, "sa", pw if name != "login-failed" else "wrong",
                                              "master", packet_size))
            if name in SQL and ok:
                cap.data = bytearray()
                sess.reply(lambda em: sess.engine.execute_batch(SQL[name], em))
        with open(path, "wb") as fh:
            fh.write(bytes(cap.data))
        if sess.engine is not None:
            sess.engine.close()
        a.close()
    finally:
        srv.shutdown()
        import shutil
        shutil.rmtree(data_dir, ignore_errors=True)
