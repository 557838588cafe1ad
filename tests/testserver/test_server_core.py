"""Core checks of the TDS test server with raw sockets (no TDS library).

The server runs as a subprocess (`python3 -m testserver --port 0`); a tiny
hand-written client speaks PRELOGIN, LOGIN7 and SQL batches and walks the
reply tokens far enough to check framing, login, errors and faults.
"""
import ast
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import time

import pytest

from peers import run_peer

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PY = "/usr/bin/python3"
PASSWORD = "Core-pw-" + os.urandom(4).hex()


class Server:
    def __init__(self, tmp_path, *args):
        self.log = str(tmp_path / "server.jsonl")
        env = dict(os.environ, TESTSERVER_PASSWORD=PASSWORD, PYTHONPATH=REPO)
        self.proc = subprocess.Popen([PY, "-m", "testserver", "--port", "0", "--log", self.log] + list(args),
                                     cwd=REPO, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("port "), (line, self.proc.stderr.read())
        self.port = int(line.split()[1])

    def events(self, kind=None):
        with open(self.log, encoding="utf-8") as fh:
            # A last line without its newline is still being written.
            evs = [json.loads(x) for x in fh if x.endswith("\n") and x.strip()]
        return [e for e in evs if kind is None or e["event"] == kind]

    def wait_event(self, kind, pred, timeout=5.0):
        """The last event of a kind that satisfies pred (the log trails the wire)."""
        end = time.time() + timeout
        while True:
            hits = [e for e in self.events(kind) if pred(e)]
            if hits or time.time() > end:
                assert hits, "no %s event matched" % kind
                return hits[-1]
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode


@pytest.fixture
def server(tmp_path):
    s = Server(tmp_path)
    yield s
    assert s.stop() == 0


# ------------------------------------------------------------ a raw client

def send(sock, ptype, body, packet_size=4096):
    step = packet_size - 8
    chunks = [body[i:i + step] for i in range(0, len(body), step)] or [b""]
    for i, c in enumerate(chunks):
        st = 1 if i == len(chunks) - 1 else 0
        sock.sendall(struct.pack(">BBHHBB", ptype, st, len(c) + 8, 0, (i + 1) & 0xFF, 0) + c)


def recv_exact(sock, n):
    b = b""
    while len(b) < n:
        c = sock.recv(n - len(b))
        if not c:
            raise EOFError("closed after %d of %d bytes" % (len(b), n))
        b += c
    return b


def recv_message(sock):
    """(packet lengths, body) of one reply message."""
    lengths, body = [], b""
    while True:
        ptype, status, length, _, _, _ = struct.unpack(">BBHHBB", recv_exact(sock, 8))
        if length < 8:
            raise ValueError("bad packet length %d" % length)
        assert ptype == 4
        lengths.append(length)
        body += recv_exact(sock, length - 8)
        if status & 1:
            return lengths, body


def prelogin(mars=0):
    opts = [(0, bytes([9, 0, 0, 0, 0, 0])), (1, b"\x02"), (2, b"\x00"), (3, b"\x00\x00\x00\x01"), (4, bytes([mars]))]
    table, data = b"", b""
    base = 5 * len(opts) + 1
    for tok, d in opts:
        table += struct.pack(">BHH", tok, base + len(data), len(d))
        data += d
    return table + b"\xff" + data


def login7(user, password, database="master", version=0x74000004, packet_size=4096):
    def enc(pw):
        out = bytearray()
        for b in pw.encode("utf-16-le"):
            out.append((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5)
        return bytes(out)
    fields = [("host", "h".encode("utf-16-le")), ("user", user.encode("utf-16-le")), ("pw", enc(password)),
              ("app", "core".encode("utf-16-le")), ("server", "s".encode("utf-16-le")), ("ext", b""),
              ("cltint", "raw".encode("utf-16-le")), ("lang", b""), ("db", database.encode("utf-16-le"))]
    off = 94
    pairs, data = b"", b""
    for _name, raw in fields:
        pairs += struct.pack("<HH", off + len(data), len(raw) // 2)
        data += raw
    end = off + len(data)
    fixed = struct.pack("<IIIIII", end, version, packet_size, 7, 0, 0) + bytes([0xE0, 0x03, 0, 0]) + \
        struct.pack("<iI", 0, 0)
    fixed += pairs + b"\x00" * 6 + struct.pack("<HHHHHHI", end, 0, end, 0, end, 0, 0)
    assert len(fixed) == 94
    return fixed + data


def all_headers():
    h = struct.pack("<IHQI", 18, 2, 0, 1)
    return struct.pack("<I", 4 + len(h)) + h


def tokens(body, v72=True):
    """Token names and the few fields the tests look at."""
    out, p = [], 0
    ncols = 0
    types = []
    while p < len(body):
        t = body[p]
        p += 1
        if t in (0xAA, 0xAB, 0xAD, 0xE3, 0xA4, 0xA5, 0xA9, 0xED):
            ln = struct.unpack_from("<H", body, p)[0]
            payload = body[p + 2:p + 2 + ln]
            p += 2 + ln
            if t in (0xAA, 0xAB):
                num, st, cls = struct.unpack_from("<iBB", payload)
                mlen = struct.unpack_from("<H", payload, 6)[0]
                out.append(("ERROR" if t == 0xAA else "INFO", num, cls, payload[8:8 + 2 * mlen].decode("utf-16-le")))
            elif t == 0xE3:
                out.append(("ENVCHANGE", payload[0], payload[1:]))
            elif t == 0xAD:
                out.append(("LOGINACK", struct.unpack_from(">I", payload, 1)[0]))
            else:
                out.append((hex(t),))
        elif t in (0xFD, 0xFE, 0xFF):
            st, cmd = struct.unpack_from("<HH", body, p)
            cnt = struct.unpack_from("<Q" if v72 else "<I", body, p + 4)[0]
            p += 12 if v72 else 8
            out.append(("DONE", st, cmd, cnt))
        elif t == 0x81:
            # Only fixed INT4 and INTN columns are decoded here.
            ncols = struct.unpack_from("<H", body, p)[0]
            p += 2
            types = []
            for _ in range(ncols):
                p += (4 if v72 else 2) + 2
                ty = body[p]
                p += 1
                if ty == 0x26:
                    p += 1
                elif ty != 0x38:
                    raise AssertionError("type 0x%02X not decoded by the test" % ty)
                types.append(ty)
                n = body[p]
                p += 1 + 2 * n
            out.append(("COLMETADATA", ncols))
        elif t in (0xD1, 0xD2):
            vals = []
            nulls = 0
            if t == 0xD2:
                nb = (len(types) + 7) // 8
                nulls = int.from_bytes(body[p:p + nb], "little")
                p += nb
            for i, ty in enumerate(types):
                if nulls >> i & 1:
                    vals.append(None)
                elif ty == 0x38:
                    vals.append(struct.unpack_from("<i", body, p)[0])
                    p += 4
                else:
                    n = body[p]
                    vals.append(int.from_bytes(body[p + 1:p + 1 + n], "little", signed=True) if n else None)
                    p += 1 + n
            out.append(("ROW" if t == 0xD1 else "NBCROW", tuple(vals)))
        else:
            raise AssertionError("token 0x%02X not decoded by the test" % t)
    return out


def connect(port, user="sa", password=PASSWORD, packet_size=4096, version=0x74000004, database="master"):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    send(s, 0x12, prelogin())
    recv_message(s)
    send(s, 0x10, login7(user, password, database, version, packet_size))
    lengths, body = recv_message(s)
    return s, tokens(body, version >= 0x72090002)


def batch(sock, text, packet_size=4096, headers=True):
    send(sock, 0x01, (all_headers() if headers else b"") + text.encode("utf-16-le"), packet_size)
    lengths, body = recv_message(sock)
    return lengths, tokens(body, headers)


# ------------------------------------------------------------ tests

def test_login_select_and_errors(server):
    s, toks = connect(server.port)
    names = [t[0] for t in toks]
    assert names == ["ENVCHANGE", "INFO", "ENVCHANGE", "ENVCHANGE", "ENVCHANGE", "INFO", "LOGINACK", "DONE"]
    assert ("LOGINACK", 0x74000004) in toks
    _, toks = batch(s, "SELECT 1")
    assert toks == [("COLMETADATA", 1), ("ROW", (1,)), ("DONE", 0x10, 193, 1)]
    # Multi-statement batch: DONE_MORE on all but the last; errors mixed with rows.
    _, toks = batch(s, "CREATE TABLE t (id INT PRIMARY KEY, v INT); INSERT INTO t VALUES (1, 10), (2, NULL);"
                       "INSERT INTO t VALUES (1, 5); SELECT id, v FROM t ORDER BY id; SELECT * FROM nope")
    assert toks[0] == ("DONE", 0x01, 198, 0)
    assert toks[1] == ("DONE", 0x11, 195, 2)
    assert toks[2][:3] == ("ERROR", 2627, 14)
    assert toks[3] == ("DONE", 0x03, 195, 0)          # the batch goes on after 2627
    assert toks[4:7] == [("COLMETADATA", 2), ("ROW", (1, 10)), ("NBCROW", (2, None))]
    assert toks[7] == ("DONE", 0x11, 193, 2)
    assert toks[8] == ("ERROR", 208, 16, "Invalid object name 'nope'.")
    assert toks[9] == ("DONE", 0x02, 193, 0)
    # The session texts of the client.
    _, toks = batch(s, "/* Check connection */")
    assert toks == [("DONE", 0, 0, 0)]
    s.close()


@pytest.mark.parametrize("text,dones", [
    # Statements without ";" are cut at the keyword that starts the next one,
    # but not inside INSERT ... SELECT, UPDATE ... SET, IF ... COMMIT or a CTE.
    ("set ansi_nulls on\nset textsize 2147483647\nset language us_english\nSELECT 5",
     [(0x01, 185, 0), (0x01, 185, 0), (0x01, 185, 0), (0x10, 193, 1)]),
    ("CREATE TABLE s (a INT, b NVARCHAR(9)) INSERT INTO s VALUES (1, N'x') INSERT INTO s SELECT a + 1, b FROM s "
     "UPDATE s SET b = 'y' WHERE a = 2 DELETE FROM s WHERE a = 1",
     [(0x01, 198, 0), (0x11, 195, 1), (0x11, 195, 1), (0x11, 197, 1), (0x10, 196, 1)]),
    ("BEGIN TRAN INSERT INTO t2 VALUES (1) IF @@TRANCOUNT > 0 COMMIT TRAN SELECT @@TRANCOUNT",
     [(0x01, 212, 0), (0x11, 195, 1), (0x01, 213, 0), (0x10, 193, 1)]),
    ("WITH c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 3) SELECT n FROM c; SELECT LEN('a;b')",
     [(0x11, 193, 3), (0x10, 193, 1)]),
    ("SET NOCOUNT ON; INSERT INTO t2 VALUES (2); SELECT 1", [(0x01, 185, 0), (0x01, 195, 0), (0x00, 193, 0)]),
])
def test_batch_statement_splitting(server, text, dones):
    s, _ = connect(server.port)
    batch(s, "CREATE TABLE t2 (v INT)")
    _, toks = batch(s, text)
    assert [t[1:] for t in toks if t[0] == "DONE"] == dones
    s.close()


def test_browse_mode_adds_table_names_and_hidden_keys(server):
    s, _ = connect(server.port)
    batch(s, "CREATE TABLE h (id INT PRIMARY KEY, v INT); INSERT INTO h VALUES (7, 5)")
    _, toks = batch(s, "SELECT v FROM h")
    assert toks == [("COLMETADATA", 1), ("ROW", (5,)), ("DONE", 0x10, 193, 1)]
    _, toks = batch(s, "SET NO_BROWSETABLE ON\rSELECT v FROM h ORDER BY v")
    assert toks[1:] == [("COLMETADATA", 2), ("0xa4",), ("0xa5",), ("0xa9",), ("ROW", (5, 7)), ("DONE", 0x10, 193, 1)]
    s.close()


@pytest.mark.parametrize("user,password,database,numbers", [
    ("sa", "wrong", "master", [18456]),
    ("nobody", PASSWORD, "master", [18456]),
    ("sa", PASSWORD, "nodb", [4060, 18456]),
])
def test_login_refused(server, user, password, database, numbers):
    s, toks = connect(server.port, user=user, password=password, database=database)
    errs = [t for t in toks if t[0] == "ERROR"]
    assert [e[1] for e in errs] == numbers
    assert errs[-1][2] == 14 and errs[-1][3] == "Login failed for user '%s'." % user
    assert toks[-1][0] == "DONE" and toks[-1][1] & 0x02
    assert s.recv(1) == b""                           # the server hangs up
    s.close()
    with open(server.log, encoding="utf-8") as fh:
        text = fh.read()
    assert PASSWORD not in text and '"wrong"' not in text
    ev = server.events("login7")[-1]
    assert ev["password"] == "***" and ev["password_length"] == len(password)


@pytest.mark.parametrize("client_version,acked,v72", [
    (0x74000004, 0x74000004, True), (0x730B0003, 0x730B0003, True), (0x72090002, 0x72090002, True),
    (0x71000001, 0x71000001, False), (0x70000000, 0x70000000, False),
])
def test_version_downgrade_to_client(server, client_version, acked, v72):
    s, toks = connect(server.port, version=client_version)
    assert ("LOGINACK", acked) in toks
    _, toks = batch(s, "SELECT 7", headers=v72)
    assert toks[-1] == ("DONE", 0x10, 193, 1) and toks[1] == ("ROW", (7,))
    s.close()


def test_packet_size_negotiation_and_multi_packet_request(server):
    s, toks = connect(server.port, packet_size=512)
    env = [t for t in toks if t[0] == "ENVCHANGE" and t[1] == 4]
    new = env[0][2]
    assert new[1:1 + 2 * new[0]].decode("utf-16-le") == "512"
    # A request cut in 512-byte packets; a reply cut at 512 bytes.
    text = "SELECT TOP 300 n FROM tavrin_numbers" + " " * 1500
    lengths, toks = batch(s, text, packet_size=512)
    assert len(lengths) > 3 and all(x == 512 for x in lengths[:-1]) and lengths[-1] <= 512
    rows = [t[1][0] for t in toks if t[0] == "ROW"]
    assert rows == list(range(1, 301))
    req = [e for e in server.events("request") if e["type"] == 1][-1]
    assert req["packets"] >= 6 and set(req["lengths"][:-1]) == {512}
    rep = server.wait_event("reply", lambda e: e["tokens"].get("ROW") == 300)
    assert rep["packet_size"] == 512 and rep["max_length"] == 512 and rep["lengths"]["512"] == len(lengths) - 1
    s.close()


@pytest.mark.parametrize("fault,expect", [
    ("close-mid-reply", EOFError), ("bad-length", ValueError), ("zero-length", ValueError),
    ("truncated-header", EOFError), ("close-before-reply", EOFError),
])
def test_fault_hooks_then_next_connection_is_served(server, fault, expect):
    s, _ = connect(server.port)
    with pytest.raises(expect):
        batch(s, "/* tavrin:fault=%s */ SELECT TOP 2000 n FROM tavrin_numbers" % fault)
    s.close()
    s, _ = connect(server.port)
    _, toks = batch(s, "SELECT 1")
    assert toks[1] == ("ROW", (1,))
    s.close()
    server.wait_event("fault", lambda e: e["name"] == fault)


@pytest.mark.parametrize("fault,check", [
    ("oversized", lambda lengths: lengths[0] == 4096 + 512 and max(lengths[1:]) <= 4096),
    ("empty-last-packet", lambda lengths: lengths[-1] == 8 and lengths[-2] > 8),
])
def test_reply_shaping_hooks_keep_the_tokens_whole(server, fault, check):
    s, _ = connect(server.port)
    lengths, toks = batch(s, "/* tavrin:fault=%s */ SELECT TOP 2000 n FROM tavrin_numbers" % fault)
    assert check(lengths), lengths
    assert [t[1][0] for t in toks if t[0] == "ROW"] == list(range(1, 2001))
    assert toks[-1] == ("DONE", 0x10, 193, 2000)
    s.close()


def option_table(body):
    """[(token, data)] of a PRELOGIN reply, read by hand."""
    out, p = [], 0
    while p < len(body) and body[p] != 0xFF:
        tok, off, ln = struct.unpack_from(">BHH", body, p)
        out.append((tok, body[off:off + ln]))
        p += 5
    return out


@pytest.mark.parametrize("variant,check", [
    ("normal", lambda o: [t for t, _ in o] == [0, 1, 2, 3, 4] and o[1][1] == b"\x02" and o[2][1] == b"\x00"
     and o[4][1] == b"\x01" and o[0][1][:2] == bytes([16, 0])),
    ("token06", lambda o: o[0][0] == 6 and [t for t, _ in o[1:]] == [0, 1, 2, 3, 4]),
    ("zero-length", lambda o: [len(d) for _, d in o] == [0, 1, 0, 0, 0] and o[1][1] == b"\x02"),
    ("instopt-mismatch", lambda o: o[2] == (2, b"\x01")),
])
def test_prelogin_variants(tmp_path, variant, check):
    srv = Server(tmp_path, "--prelogin-variant", variant)
    try:
        s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
        send(s, 0x12, prelogin(mars=1))                # MARS is echoed by default
        _, body = recv_message(s)
        assert check(option_table(body)), body.hex()
        s.close()
    finally:
        assert srv.stop() == 0


def test_attention_while_idle_is_acknowledged(server):
    s, _ = connect(server.port)
    send(s, 0x06, b"")
    _, body = recv_message(s)
    assert tokens(body) == [("DONE", 0x20, 0, 0)]
    s.close()


def test_attention_during_a_large_reply_cuts_it_short(server):
    s, _ = connect(server.port)
    send(s, 0x01, all_headers() + "SELECT TOP 1000000 n FROM tavrin_numbers".encode("utf-16-le"))
    first = recv_exact(s, 8)
    assert first[1] == 0                              # more packets follow
    send(s, 0x06, b"")
    body = recv_exact(s, struct.unpack(">H", first[2:4])[0] - 8)
    while True:
        ptype, status, length, _, _, _ = struct.unpack(">BBHHBB", recv_exact(s, 8))
        body += recv_exact(s, length - 8)
        if status & 1:
            break
    toks = tokens(body)                                # the cut reply: whole tokens only
    rows = [t[1][0] for t in toks if t[0] == "ROW"]
    assert 0 < len(rows) < 1000000 and rows == list(range(1, len(rows) + 1))
    assert toks[-1][0] == "ROW"
    _, ack = recv_message(s)                          # then the acknowledgement
    assert tokens(ack) == [("DONE", 0x20, 0, 0)]
    _, toks = batch(s, "SELECT 1")                    # the connection is usable again
    assert toks[1] == ("ROW", (1,))
    s.close()


def test_held_reply_waits_for_the_attention(server):
    # The first packet, then nothing until the attention: the cut reply is
    # that packet and one EOM packet with the tokens already made.
    s, _ = connect(server.port)
    send(s, 0x01, all_headers() +
         "SELECT TOP 20000 n FROM tavrin_numbers /* tavrin:fault=hold-until-attention */".encode("utf-16-le"))
    first = recv_exact(s, 8)
    assert first[1] == 0
    body = recv_exact(s, struct.unpack(">H", first[2:4])[0] - 8)
    send(s, 0x06, b"")
    ptype, status, length, _, _, _ = struct.unpack(">BBHHBB", recv_exact(s, 8))
    assert (ptype, status & 1) == (0x04, 1)
    body += recv_exact(s, length - 8)
    toks = tokens(body)
    rows = [t[1][0] for t in toks if t[0] == "ROW"]
    assert 0 < len(rows) < 20000 and rows == list(range(1, len(rows) + 1))
    _, ack = recv_message(s)
    assert tokens(ack) == [("DONE", 0x20, 0, 0)]
    _, toks = batch(s, "SELECT 1")
    assert toks[1] == ("ROW", (1,))
    s.close()
    cut = [e for e in server.events("reply") if e.get("cut_by_attention")]
    assert len(cut) == 1 and cut[0]["packets"] == 2


def test_sigterm_with_open_connection_stops_cleanly(tmp_path):
    srv = Server(tmp_path)
    s, _ = connect(srv.port)
    t0 = time.time()
    assert srv.stop() == 0 and time.time() - t0 < 8
    s.close()


@pytest.mark.parametrize("scenario,version,first_tokens", [
    ("select1", "7.4", [("COLMETADATA", 1), ("ROW", (1,)), ("DONE", 0x10, 193, 1)]),
    ("error208", "7.1", [("ERROR", 208, 16, "Invalid object name 'no_such_table'."), ("DONE", 0x02, 193, 0)]),
    ("login-failed", "7.4", [("ERROR", 18456, 14, "Login failed for user 'sa'."), ("DONE", 0x02, 0, 0)]),
])
def test_dump_writes_server_made_packets(tmp_path, scenario, version, first_tokens):
    out = tmp_path / "dump.bin"
    env = dict(os.environ, PYTHONPATH=REPO)
    subprocess.run([PY, "-m", "testserver", "--dump", scenario, str(out), "--tds-version", version],
                   cwd=REPO, env=env, check=True, timeout=60)
    data = out.read_bytes()
    body, p = b"", 0
    while p < len(data):
        ptype, status, length, _, pid, _ = struct.unpack_from(">BBHHBB", data, p)
        assert ptype == 4 and 8 <= length <= 4096
        body += data[p + 8:p + length]
        p += length
    assert status & 1 and p == len(data)
    assert tokens(body, version >= "7.2") == first_tokens


def test_package_imports_only_stdlib_and_sqlite3():
    pkg = os.path.join(REPO, "testserver")
    for fn in sorted(os.listdir(pkg)):
        if not fn.endswith(".py"):
            continue
        with open(os.path.join(pkg, fn), encoding="utf-8") as fh:
            tree = ast.parse(fh.read())
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                mods = [a.name.split(".")[0] for a in node.names]
            elif isinstance(node, ast.ImportFrom):
                if node.level:
                    continue
                mods = [node.module.split(".")[0]]
            else:
                continue
            for m in mods:
                assert m in sys.stdlib_module_names, "%s imports %s" % (fn, m)


def test_len_and_datalength_of_text_and_binary(server):
    # LEN counts characters (bytes of a binary value) without trailing
    # blanks; DATALENGTH counts bytes.
    s, _ = connect(server.port)
    batch(s, "CREATE TABLE lens (b VARBINARY(10), n NVARCHAR(10))")
    batch(s, "INSERT INTO lens VALUES (0x616220, N'ab  ')")
    _, toks = batch(s, "SELECT LEN(b), DATALENGTH(b), LEN(n), DATALENGTH(n) FROM lens")
    assert ("ROW", (2, 3, 2, 8)) in toks
    s.close()


BINARY_CASTS = [
    ("CAST('' AS VARBINARY(10))", b""),
    ("CAST('abc' AS VARBINARY(2))", b"ab"),
    ("CAST(0x6162 AS BINARY(4))", b"ab\x00\x00"),
    ("CAST(N'ab' AS VARBINARY(MAX))", b"a\x00b\x00"),
    ("CAST(5 AS VARBINARY(4))", b"\x00\x00\x00\x05"),
    ("CAST(258 AS BINARY(1))", b"\x02"),
    ("CONVERT(VARBINARY(3), 'xyz')", b"xyz"),
    ("CAST(NULL AS VARBINARY(3))", None),
]


def test_cast_to_binary(server):
    # Text and binary values are cut or padded on the right, numbers keep
    # their low-order bytes.
    run = run_peer("pytds", server.port, ["SELECT " + e for e, _ in BINARY_CASTS], password=PASSWORD).check_login()
    for (expr, value), b in zip(BINARY_CASTS, run.batches):
        assert b.error is None, (expr, b.error)
        got = b.rows[0][0]
        assert (bytes(got) if got is not None else None) == value, expr
