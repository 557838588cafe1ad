"""The listener: configuration, accounts, databases, one thread per client.

`Server.serve_forever` accepts on a loopback socket until `shutdown`; every
accepted socket gets a Session thread. Shutdown closes the listener and
every live client socket and joins all threads. Passwords are held in
memory only and compared in constant time.
"""
import hmac
import os
import shutil
import socket
import tempfile
import threading

from . import fixture
from . import tokens as tk
from .blast import COLUMNS as BLAST_COLUMNS, SHAPES, blast_row
from .eventlog import EventLog
from .session import Session
from .tdstypes import COLLATIONS, DEFAULT_COLLATION, V70, V71, V72, V73A, V73B, V74
from .sqltext import select_list, top_level_word
from .tsql import Databases, SqlError

VERSION_NAMES = {
    "7.4": (V74, 0x74000004), "7.3": (V73B, 0x730B0003), "7.3b": (V73B, 0x730B0003),
    "7.3a": (V73A, 0x730A0003), "7.2": (V72, 0x72090002), "7.1": (V71, 0x71000001),
    "7.0": (V70, 0x70000000),
}
VERSION_VALUES = {
    0x74000004: V74, 0x730B0003: V73B, 0x730A0003: V73A, 0x72090002: V72, 0x71000001: V71,
    0x07010000: V71, 0x70000000: V70, 0x07000000: V70,
}


def parse_version(text):
    t = text.strip().lower()
    if t in VERSION_NAMES:
        return VERSION_NAMES[t]
    v = int(t, 16) if t.startswith("0x") else int(t)
    if v not in VERSION_VALUES:
        raise ValueError("unknown TDS version %s" % text)
    return VERSION_VALUES[v], v


def _key_filter(engine, st):
    """The id of `... WHERE id = <expression>` (nothing else after WHERE)
    in a blast query, else None."""
    k = top_level_word(st, ("WHERE",))
    rest = st[k + 1:] if k is not None else []
    if len(rest) >= 3 and str(rest[0].value).lower() == "id" and rest[1].text == "=":
        try:
            return int(engine._scalar(rest[2:]))
        except (TypeError, ValueError):
            return None
    return None


class Server:
    def __init__(self, host="127.0.0.1", port=1433, accounts=None, tds_version="7.4",
                 packet_size_max=32767, encryption=2, prelogin_variant="normal", mars_mode="echo",
                 fault=None, log_path=None, data_dir=None, databases=(), blast_rows=0,
                 server_version="16.0.1000", nbcrow=True, cert=None, key=None, tls_min=None,
                 tls_max=None, route=None, instance_name="SQLEXPRESS",
                 edition="Developer Edition (64-bit)", engine_edition=3, sink=False):
        self.host, self.port = host, port
        self.accounts = dict(accounts or {})
        self.version, self.ack_version = parse_version(tds_version)
        self.packet_size_max = packet_size_max
        self.encryption = encryption
        self.tls_context = None
        if cert:
            from .tls import make_context
            self.tls_context = make_context(cert, key or cert, tls_min, tls_max)
        elif encryption != 2:
            raise ValueError("an ENCRYPTION answer other than 2 needs --cert and --key")
        self.route = route                  # (host, port): answer logins with ENVCHANGE 20
        self.instance_name = instance_name
        self.edition, self.engine_edition = edition, engine_edition   # SERVERPROPERTY answers
        self.prelogin_variant = prelogin_variant
        self.mars_mode = mars_mode
        self.fault = fault
        self.nbcrow = nbcrow
        self.sink = sink                    # changes answered with their counts, never run
        self.log = EventLog(log_path)
        parts = [int(x) for x in server_version.split(".")]
        self.product_version = (parts[0], parts[1] if len(parts) > 1 else 0, parts[2] if len(parts) > 2 else 0)
        self.prog_name = "Microsoft SQL Server"
        self.server_name = "testserver"
        self.collation = COLLATIONS[DEFAULT_COLLATION][0]
        self._own_dir = data_dir is None
        if data_dir is None:
            data_dir = tempfile.mkdtemp(prefix="testserver-")
        else:
            os.makedirs(data_dir, mode=0o700, exist_ok=True)
        self.data_dir = data_dir
        self.databases = Databases(data_dir, databases)
        self.blast = None
        if blast_rows:
            from .blast import Blast
            self.blast = Blast(blast_rows)
            self.blast.prebuild([self.version])
        self._listener = None
        self._threads = []
        self._sessions = {}
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._next_id = 0

    # -- identity
    def version_text(self):
        major, minor, build = self.product_version
        return ("Microsoft SQL Server %d - %d.%d.%d.0 (X64) \n\tTavrin test server on SQLite \n"
                "\tDeveloper Edition (64-bit) on Linux" % (2022 if major >= 16 else 2000 + major, major, minor, build))

    def server_property(self, name):
        n = name.upper()
        major, minor, build = self.product_version
        return {
            "EDITION": self.edition, "ENGINEEDITION": self.engine_edition,
            "PRODUCTVERSION": "%d.%d.%d.0" % (major, minor, build), "PRODUCTLEVEL": "RTM",
            "SERVERNAME": self.server_name, "MACHINENAME": self.server_name, "INSTANCENAME": None,
            "COLLATION": "SQL_Latin1_General_CP1_CI_AS", "ISINTEGRATEDSECURITYONLY": 0,
            "ISCLUSTERED": 0, "ISFULLTEXTINSTALLED": 0, "PROCESSID": os.getpid(),
            "PRODUCTMAJORVERSION": str(major), "PRODUCTMINORVERSION": str(minor),
        }.get(n)

    def check_login(self, user, password):
        want = self.accounts.get(user)
        ok = want is not None
        a = (want or "").encode("utf-8")
        b = (password or "").encode("utf-8")
        return hmac.compare_digest(a, b) and ok

    # -- the magic tables
    def sink_statement(self, engine, st, kw, em):
        """Sink mode: a change statement answered by its DONE count alone
        (the rows of an INSERT ... VALUES list, else 1); the data is not
        touched."""
        count = 1
        if kw == "INSERT":
            depth, groups, seen = 0, 0, False
            for t in st:
                if t.text == "(":
                    if depth == 0 and seen:
                        groups += 1
                    depth += 1
                elif t.text == ")":
                    depth -= 1
                elif depth == 0 and t.up == "VALUES":
                    seen = True
            count = groups if seen else 1
        em.s.log("statement", sink=kw, rows=count)
        em.done(0, {"INSERT": tk.CMD_INSERT, "UPDATE": tk.CMD_UPDATE, "DELETE": tk.CMD_DELETE}.get(kw, tk.CMD_OTHER),
                count, with_count=not engine.nocount)

    def magic_select(self, engine, st, name, em):
        if name == "tavrin_blast" or name in SHAPES:
            if self.blast is None:
                raise SqlError(208, 16, "Invalid object name '%s'." % name)
            columns, row = (BLAST_COLUMNS, blast_row) if name == "tavrin_blast" else SHAPES[name][:2]
            cols = [[n, t, None] for n, t in columns]
            key = _key_filter(engine, st)
            if engine.fmtonly:
                rows = []
            elif key is not None:           # WHERE id = value: that one row, if there is one
                rows = [row(key)] if 1 <= key <= self.blast.rows else []
            else:
                rows = (row(i) for i in range(1, self.blast.rows + 1))
            em.result(cols, rows, tk.CMD_SELECT, count=not engine.nocount)
            return
        items = select_list(st)
        names = fixture.NAMES
        if len(items) == 1 and len(items[0]) == 1 and items[0][0].text == "*":
            idx = list(range(len(names)))
        else:
            idx = []
            for item in items:
                col = item[-1].value.lower() if item else ""
                if col not in names:
                    raise SqlError(207, 16, "Invalid column name '%s'." % col)
                idx.append(names.index(col))
        rows = fixture.rows()
        where = None
        desc = False
        for i, t in enumerate(st):
            if t.up == "WHERE" and i + 3 < len(st) and st[i + 1].value.lower() == "id" and st[i + 2].text == "=":
                where = int(st[i + 3].text)
            if t.up == "DESC":
                desc = True
        if where is not None:
            rows = [r for r in rows if r[0] == where]
        if desc:
            rows = rows[::-1]
        cols = [[names[i], fixture.COLUMNS[i][1], fixture.TABLE] for i in idx]
        out = [] if engine.fmtonly else [[r[i] for i in idx] for r in rows]
        browse = None
        if engine.browse:
            browse = {"tables": [fixture.TABLE],
                      "colinfo": [(k + 1, 1, 0x08 if names[i] == "id" else 0, None) for k, i in enumerate(idx)],
                      "order": [k + 1 for k, i in enumerate(idx) if names[i] == "id"]
                      if any(t.up == "ORDER" for t in st) else []}
        em.result(cols, out, tk.CMD_SELECT, browse, count=not engine.nocount)

    # -- running
    def bind(self):
        s = socket.socket(socket.AF_INET6 if ":" in self.host else socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host, self.port))
        s.listen(64)
        self._listener = s
        self.port = s.getsockname()[1]
        self.log.write(0, "listen", host=self.host, port=self.port)
        return self.port

    def serve_forever(self):
        while not self._stop.is_set():
            try:
                sock, addr = self._listener.accept()
            except OSError:
                break
            if self._stop.is_set():
                sock.close()
                break
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                self._next_id += 1
                cid = self._next_id
                sess = Session(self, sock, cid, "%s:%d" % addr[:2])
                self._sessions[cid] = sess
                t = threading.Thread(target=self._run_session, args=(cid, sess), name="tds-conn-%d" % cid,
                                     daemon=True)
                self._threads = [x for x in self._threads if x.is_alive()]
                self._threads.append(t)
            t.start()

    def _run_session(self, cid, sess):
        try:
            sess.run()
        finally:
            with self._lock:
                self._sessions.pop(cid, None)

    def shutdown(self):
        self._stop.set()
        if self._listener is not None:
            try:
                self._listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._listener.close()
        with self._lock:
            sessions = list(self._sessions.values())
            threads = list(self._threads)
        for s in sessions:
            s.close()
        for t in threads:
            t.join(5)
        self.log.write(0, "stop")
        self.log.close()
        if self._own_dir:
            shutil.rmtree(self.data_dir, ignore_errors=True)
