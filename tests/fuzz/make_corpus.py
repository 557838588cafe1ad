#!/usr/bin/python3
"""Rebuilds the seed corpus of the fuzz targets from the test server's --dump
scenarios and a few hand-made inputs.

Usage: /usr/bin/python3 tests/fuzz/make_corpus.py [OUTDIR]
(OUTDIR defaults to tests/fuzz/corpus). Existing seeds with the same names are
overwritten; regression inputs (files named crash-*, regress-*) are kept.

Each token-stream, login-reply and prelogin seed is the reply body (packet
headers removed) behind the two option bytes the targets read first; see the
header comment of each fuzz_*.cpp.
"""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

RESULT_SCENARIOS = ["select1", "fixture", "error208", "multi-result", "info-error-mixed", "nbcrow", "plp",
                    "envchange-db"]
LARGE_SCENARIOS = ["fixture", "plp"]
LOGIN_SCENARIOS = ["login-ok", "login-failed"]
PRELOGIN_SCENARIOS = ["prelogin", "prelogin-token06", "prelogin-zero-length", "prelogin-instopt-mismatch"]
# Version index of the targets' option byte: 0 7.0, 1 7.1, 2 7.2, 3 7.3, 5 7.4.
VERSIONS = {"7.0": 0, "7.1": 1, "7.2": 2, "7.3": 3, "7.4": 5}


def dump(scenario, version):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "out.bin")
        subprocess.run([sys.executable, "-m", "testserver", "--dump", scenario, path, "--tds-version", version],
                       cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        with open(path, "rb") as f:
            return f.read()


def body_of(wire):
    out = bytearray()
    pos = 0
    while pos + 8 <= len(wire):
        length = (wire[pos + 2] << 8) | wire[pos + 3]
        out += wire[pos + 8:pos + length]
        pos += length
    return bytes(out)


def bvar(text):
    return bytes([len(text)]) + text.encode("utf-16-le")


def write(outdir, target, name, data):
    d = os.path.join(outdir, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    for version, vi in VERSIONS.items():
        for s in RESULT_SCENARIOS:
            # The two large replies once per value format only (7.1 without
            # PLP, 7.4 with it).
            if s in LARGE_SCENARIOS and version not in ("7.1", "7.4"):
                continue
            wire = dump(s, version)
            # auto-translate on, rows decoded; and once as raw packets.
            write(outdir, "token_stream", "%s-%s" % (s, version), bytes([vi | 0x08, 5]) + body_of(wire))
            if version == "7.4" and s in ("multi-result", "nbcrow"):
                # Seed 7: the request is cancelled after the first row.
                write(outdir, "token_stream", "%s-cancel" % s, bytes([vi | 0x08, 7]) + body_of(wire))
            if version == "7.4" and s not in LARGE_SCENARIOS:
                write(outdir, "token_stream", "%s-raw" % s, bytes([vi | 0x18, 3]) + wire)
        for s in LOGIN_SCENARIOS:
            write(outdir, "login_reply", "%s-%s" % (s, version), bytes([vi, 5]) + body_of(dump(s, version)))
    # A login reply, then a reply with a database change, a transaction
    # begin and commit and a routing redirect.
    def envchange(body):
        return b"\xe3" + len(body).to_bytes(2, "little") + body
    routing = b"\x00" + (1434).to_bytes(2, "little") + (4).to_bytes(2, "little") + "db02".encode("utf-16-le")
    after = (envchange(b"\x08\x08" + bytes(range(1, 9)) + b"\x00")
             + envchange(b"\x09\x00\x08" + bytes(range(1, 9)))
             + envchange(b"\x04" + bvar("8192") + bvar("4096"))
             + envchange(b"\x14" + len(routing).to_bytes(2, "little") + routing + b"\x00\x00")
             + b"\xfd\x00\x00\x00\x00" + bytes(8))
    login = body_of(dump("login-ok", "7.4"))
    write(outdir, "login_reply", "login-then-envchanges", bytes([5 | 0x08, 11]) + login + b"NEXT" + after)
    # PRELOGIN answered with "on", then two handshake messages.
    pre = body_of(dump("prelogin", "7.4"))
    write(outdir, "prelogin", "handshake-messages", bytes([0x0B, 2]) + pre + b"NEXT" + bytes([22, 3, 3, 0, 4, 1, 2, 3, 4])
          + b"NEXT" + bytes([20, 3, 3, 0, 1, 1]))
    for s in PRELOGIN_SCENARIOS:
        write(outdir, "prelogin", s, bytes([5, 1]) + body_of(dump(s, "7.4")))

    # Output values: RETURNSTATUS, RETURNVALUE by name and by ordinal, DONEPROC.

    def retval(ordinal, name, typeinfo, value):
        return b"\xac" + ordinal.to_bytes(2, "little") + bvar(name) + b"\x01" + b"\x00\x00\x00\x00\x00\x00" + \
            typeinfo + value
    rpc = (b"\x79" + (5).to_bytes(4, "little")
           + retval(1, "@p1", b"\x26\x04", b"\x04\x2a\x00\x00\x00")
           + retval(2, "@p2", b"\xe7\x40\x1f\x09\x04\xd0\x00\x34", b"\x04\x00" + "ab".encode("utf-16-le"))
           + retval(3, "", b"\x6a\x11\x12\x02", b"\x05\x01\x39\x30\x00\x00")
           + retval(0, "", b"\x26\x04", b"\x04\x07\x00\x00\x00")
           + b"\xfe\x00\x00\xe0\x00" + bytes(8))
    write(outdir, "token_stream", "rpc-output-values", bytes([5 | 0x80 | 0x40, 9]) + rpc)

    # The length cases whose refusal fuzz.sh checks (expected_messages.txt).
    def colmeta(typ, typeinfo):
        return b"\x81\x01\x00" + bytes(4) + b"\x01\x00" + bytes([typ]) + typeinfo + bvar("c")
    done = b"\xfd\x00\x00\x00\x00" + bytes(8)
    write(outdir, "token_stream", "regress-plp-length-0x80000000",
          bytes([5, 1]) + colmeta(0xA5, b"\xff\xff") + b"\xd1" + (0x80000000).to_bytes(8, "little") + done)
    write(outdir, "token_stream", "regress-column-9-bytes-declared-8",
          bytes([5, 1]) + colmeta(0xA5, b"\x08\x00") + b"\xd1\x09\x00" + bytes(9) + done)
    loginack = b"\x01\x74\x00\x00\x04" + bvar("srv") + bytes([16, 0, 3, 232])
    write(outdir, "login_reply", "regress-envchange-short-collation",
          bytes([5, 1]) + b"\xad" + len(loginack).to_bytes(2, "little") + loginack
          + envchange(b"\x07\x03\x09\x04\xd0\x00") + done)

    # Bound parameters: one of every kind, NULLs, and values long enough for
    # PLP and for several packets (the kind numbers of fuzz_rpc_params.cpp).
    def param(kind, value=b"", null=False):
        return bytes([kind | (0x80 if null else 0)]) + value
    every = (param(0, b"\xc8") + param(1, b"\x00\x80") + param(2, b"\xff\xff\xff\x7f")
             + param(3, (-2).to_bytes(8, "little", signed=True)) + param(4, b"\x01")
             + param(5, struct.pack("<d", 1.5)) + param(6, b"\x00\x00\xc0\x3f")
             + param(7, (3).to_bytes(2, "little") + "aé€".encode("utf-16-le")))
    write(outdir, "rpc_params", "every-kind-7.4", bytes([5, 1, 7]) + every)
    write(outdir, "rpc_params", "every-kind-7.1", bytes([1, 0, 7]) + every)
    rest = (param(8, (5).to_bytes(2, "little") + b"hello") + param(9, (3).to_bytes(2, "little") + b"\x00\xff\x10")
            + param(10, bytes([0x45, 3, 1]) + bytes(range(1, 7))) + param(11, (2024).to_bytes(2, "little") + b"\x00\x00")
            + param(12, bytes(range(16))) + param(2, null=True) + param(7, null=True) + param(10, null=True))
    write(outdir, "rpc_params", "more-kinds-7.4", bytes([5, 0, 7]) + rest)
    write(outdir, "rpc_params", "more-kinds-7.0", bytes([0, 3, 7]) + rest)
    write(outdir, "rpc_params", "long-values", bytes([5, 0, 2]) + param(7, (4500).to_bytes(2, "little") + bytes(9000))
          + param(9, (8500).to_bytes(2, "little") + bytes(range(256)) * 34))
    write(outdir, "rpc_params", "long-before-plp", bytes([1, 1, 0]) + param(8, (8500).to_bytes(2, "little") + b"x" * 8500))

    write(outdir, "sql_lexer", "select", bytes([0]) + b"SELECT a, [b c], \"d\" FROM t WHERE x = 'it''s' -- c\n"
          b"/* block */ ORDER BY 1.5e3, ? , :p, @v")
    write(outdir, "sql_lexer", "with-cte", bytes([3]) + b"WITH c AS (SELECT 1 AS n) SELECT n FROM c "
          b"WHERE n > 0 GROUP BY n HAVING 1=1 UNION SELECT 2 ORDER BY n;")
    write(outdir, "sql_lexer", "call", bytes([6]) + b"{? = call dbo.p(?, 'x?', [y?])}")
    write(outdir, "connection_string", "basic", b"Data Source=db1\\SQL1,1500;User ID=sa;Password=\"p;w\"\"d\";"
          b"Initial Catalog=master;Encrypt=yes;Pooling=False;TimeKind=UTC;App=x=y;WSID=w1")
    write(outdir, "connection_string", "odd", b" ; =x ;; a = \"unterminated ; b=1; b=2 /* c")
    write(outdir, "text_decoding", "utf8", bytes([0, 0]) + "aé€😀".encode("utf-8") + b"\xc3\x28\xe2\x82\xf0\x9f")
    write(outdir, "text_decoding", "utf16", bytes([1, 0]) + "aé€😀".encode("utf-16-le") + b"\x00\xd8")
    write(outdir, "text_decoding", "cp1251", bytes([2, 4]) + "мир".encode("cp1251"))
    write(outdir, "text_decoding", "cp932", bytes([2, 7]) + "日本".encode("cp932") + b"\x82")


if __name__ == "__main__":
    main()
