"""No TLS secret stays in the client's memory once an encrypted connection
is closed.

A child process (key_residue_probe.py) connects with Encrypt=True to the
test server, runs a query, closes, and then hands over every readable page
of its own memory (read from /proc/self/mem). The test server's Python ssl
writes its key log; from it this test derives what the client held: for
TLS 1.3 the handshake and application traffic secrets, the exporter secret
and the four record keys; for TLS 1.2 the master secret and both record
keys (the key block needs the server's random, which a relay between the
two reads off the ServerHello). None of them may be found anywhere in the
child's memory: not on the heap, not in freed blocks, not on the stacks of
the threads that encrypted and decrypted.

The secrets are known to this process only, so the search cannot plant
what it looks for.
"""
import hashlib
import hmac
import os
import re
import socket
import struct
import subprocess
import sys
import threading

import pytest

from conftest import INSTALLED, MODULE_DIR, ROOT, TestServer

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("residue-certs")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS")}
    subprocess.run(["/usr/bin/python3", os.path.join(HERE, "tls_make_certs.py"), str(d)], env=env, check=True,
                   timeout=120)
    return d


class Relay:
    """One client joined to 127.0.0.1:target; the server's bytes are kept."""

    def __init__(self, target):
        self.target = target
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.from_server = bytearray()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.listener.settimeout(60)
        client, _ = self.listener.accept()
        server = socket.create_connection(("127.0.0.1", self.target))

        def pump(src, dst, keep):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    if keep:
                        self.from_server += data
                    dst.sendall(data)
            except OSError:
                pass
            for s in (dst,):
                try:
                    s.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        up = threading.Thread(target=pump, args=(client, server, False), daemon=True)
        up.start()
        pump(server, client, True)
        up.join(10)
        client.close()
        server.close()
        self.listener.close()

    def server_random(self):
        # The ServerHello inside the first TLS flight (PRELOGIN packets
        # carry the records whole): record header, handshake type 2,
        # version 3.3, then the random.
        m = re.search(rb"\x16\x03[\x01-\x03]..\x02...\x03\x03(.{32})", bytes(self.from_server), re.DOTALL)
        assert m, "no ServerHello seen"
        return m.group(1)


def hkdf_expand_label(secret, label, length, digest):
    full = b"tls13 " + label
    info = struct.pack(">HB", length, len(full)) + full + b"\x00"
    return hmac.new(secret, info + b"\x01", digest).digest()[:length]


def tls12_prf(secret, label, seed, length, digest):
    seed = label + seed
    out, a = b"", seed
    while len(out) < length:
        a = hmac.new(secret, a, digest).digest()
        out += hmac.new(secret, a + seed, digest).digest()
    return out[:length]


def key_log(path):
    """label -> (client random, secret) of the NSS key log (one connection)."""
    lines = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3:
                lines[parts[0]] = (bytes.fromhex(parts[1]), bytes.fromhex(parts[2]))
    return lines


# OpenSSL's names of the suites the engine offers first: record key length,
# the PRF's hash under TLS 1.2.
TLS12_SUITES = {
    "ECDHE-RSA-AES128-GCM-SHA256": (16, hashlib.sha256),
    "ECDHE-RSA-AES256-GCM-SHA384": (32, hashlib.sha384),
    "ECDHE-RSA-CHACHA20-POLY1305": (32, hashlib.sha256),
    "AES128-GCM-SHA256": (16, hashlib.sha256),
    "AES256-GCM-SHA384": (32, hashlib.sha384),
}
TLS13_KEYS = {"TLS_AES_128_GCM_SHA256": 16, "TLS_AES_256_GCM_SHA384": 32, "TLS_CHACHA20_POLY1305_SHA256": 32}


def secrets_of(version, cipher, log, server_random):
    """name -> bytes the client held during the connection."""
    if version == "TLSv1.3":
        assert cipher in TLS13_KEYS, f"suite {cipher} not known to this test"
        digest = hashlib.sha384 if cipher.endswith("SHA384") else hashlib.sha256
        found = {}
        for name in ("CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                     "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0", "EXPORTER_SECRET"):
            assert name in log, f"{name} missing from the key log"
            secret = log[name][1]
            found[name] = secret
            if name != "EXPORTER_SECRET":
                found[name + " record key"] = hkdf_expand_label(secret, b"key", TLS13_KEYS[cipher], digest)
        return found
    assert "CLIENT_RANDOM" in log, "no master secret in the key log"
    assert cipher in TLS12_SUITES, f"suite {cipher} not known to this test"
    client_random, master = log["CLIENT_RANDOM"]
    key_length, digest = TLS12_SUITES[cipher]
    block = tls12_prf(master, b"key expansion", server_random + client_random, 2 * key_length, digest)
    return {"master secret": master, "client write key": block[:key_length],
            "server write key": block[key_length:2 * key_length]}


def with_halves(needles):
    """Each record key longer than an AES block also as its 16-byte halves:
    AES-256 keeps them as its first two round keys, which a routine may
    copy apart."""
    out = dict(needles)
    for name, value in needles.items():
        if name.endswith("key") and len(value) > 16:
            out[name + " (first half)"] = value[:16]
            out[name + " (second half)"] = value[16:32]
    return out


def scan(argv, env, derive):
    """Runs the probe and searches the memory it hands over for the needles
    (name -> bytes) that derive() gives once its first frame arrives (the
    handshake is over by then); the names found, each with the address of
    its first place."""
    found = {}
    p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    errors = []
    reader = threading.Thread(target=lambda: errors.append(p.stderr.read()), daemon=True)
    reader.start()
    total, needles, longest = 0, None, 0
    carry, carry_end = b"", None
    try:
        out = p.stdout
        while True:
            head = out.read(16)
            if not head:
                break
            assert len(head) == 16, "cut frame"
            start, length = struct.unpack("<QQ", head)
            data = out.read(length)
            assert len(data) == length, "cut frame"
            if needles is None:
                needles = derive()
                longest = max(len(n) for n in needles.values())
            total += length
            # A needle may run across two neighbouring frames.
            joined = carry_end == start
            window = carry + data if joined else data
            base = start - len(carry) if joined else start
            for name, needle in needles.items():
                if name not in found:
                    at = window.find(needle)
                    if at >= 0:
                        found[name] = hex(base + at)
            carry, carry_end = data[-(longest - 1):], start + length
            del window, data
    finally:
        rc = p.wait(timeout=300)
        reader.join(10)
    err = (errors[0] if errors else b"").decode(errors="replace")
    assert rc == 0, err[-4000:]
    assert needles is not None and total > 1 << 20, "the probe handed over almost no memory: " + err[-2000:]
    return found


def run_probe(tmp_path, certs, version, when):
    """The needles of one connection at `version` and those of them found in
    the probe's memory, dumped `when` ("open" or "closed")."""
    keylog = tmp_path / "keys.log"
    server = TestServer(tmp_path, "--encryption", "1", "--cert", str(certs / "good.pem"), "--key",
                        str(certs / "good.key"), "--tls-min", version, "--tls-max", version, "--keylog", str(keylog))
    try:
        relay = Relay(server.port)
        conn = ";".join(["Server=127.0.0.1", f"Port={relay.port}", "User ID=sa", f"Password={server.password}",
                         "Encrypt=True", "Trust Server Certificate=True"])
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(([] if INSTALLED else [str(MODULE_DIR)]) + [str(ROOT)])
        handshake, needles = {}, {}

        def derive():
            handshake.update(server.wait_events("tls_handshake", 1)[0])
            server_random = relay.server_random() if handshake["version"] != "TLSv1.3" else None
            needles.update(with_halves(secrets_of(handshake["version"], handshake["cipher"], key_log(keylog),
                                                  server_random)))
            return needles

        found = scan([sys.executable, os.path.join(HERE, "key_residue_probe.py"), conn, when], env, derive)
        assert handshake["version"] == {"1.2": "TLSv1.2", "1.3": "TLSv1.3"}[version]
        return handshake["cipher"], needles, found
    finally:
        server.stop()


@pytest.mark.parametrize("version", ["1.2", "1.3"])
def test_no_tls_secret_left_after_close(tmp_path, certs, version):
    cipher, _, found = run_probe(tmp_path, certs, version, "closed")
    assert not found, f"left in the client's memory after close ({cipher}): {found}"


@pytest.mark.parametrize("version", ["1.2", "1.3"])
def test_the_search_finds_the_record_keys_of_an_open_connection(tmp_path, certs, version):
    # What the search looks for is what the connection really uses: while it
    # is open, its application record keys are in the client's cipher
    # objects.
    cipher, needles, found = run_probe(tmp_path, certs, version, "open")
    keys = {name for name in needles if name.endswith("key") and "HANDSHAKE" not in name}
    assert keys and keys <= set(found), f"{cipher}: {sorted(keys - set(found))} not found while open"
