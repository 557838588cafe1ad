"""Encrypted connections end to end on the module's own TLS engine, against
the test server's TLS inside PRELOGIN (Python ssl, OpenSSL underneath):

- full encryption at TLS 1.2 (the server's default highest), 1.3 and 1.0: a
  query returns its rows, nothing but TLS records reaches the server after
  the handshake, and its log of the ClientHello shows the offer (no SSL 3.0,
  3DES or RC4, TLS 1.3 and AEAD suites first, the groups, server_name);
- pyodbc with FreeTDS (GnuTLS) on the same servers at 1.2 and 1.0, for
  comparison;
- login-only encryption (answer 0) at 1.2 and 1.3: LOGIN7 alone in TLS, then
  plain TDS; pymssql and tedious on the same server at 1.2;
- certificates: CA-signed for localhost with the test CA as the only root
  (a test folder mounted over the system certificate folder), self-signed
  with "Trust Self Signed Certificate", a matching "Server Certificate" pin,
  "Host Name In Certificate" for 127.0.0.1; wrong name, expired, unknown CA
  and untrusted self-signed certificates fail as TdsOperationalError with
  the engine's texts, "Trust Server Certificate" connects despite each, and
  a pin that does not match fails even then.

Connections that need the test CA run in a child process (tls_connect_probe)
inside a mount namespace of its own, under the same sanitizer preload.
"""
import json
import os
import pathlib
import subprocess
import sys
import time

import pytest

from conftest import INSTALLED, MODULE_DIR, ROOT, TestServer

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT / "tests" / "testserver"))
import peers  # noqa: E402  (the independent clients' drivers)

SANITIZER_ENV = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS")
SYSTEM_CERTS = "/etc/ssl/certs"
QUERY = "SELECT 40 + 2 AS answer, N'over tls' AS text"

WRONG_NAME = "The certificate subject name is not complies the server DNS name"
EXPIRED = "The certificate is not within its validity period"
UNTRUSTED = "The certificate is not trusted by the trust provider"


def _clean_env():
    return {k: v for k, v in os.environ.items() if k not in SANITIZER_ENV}


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls-certs")
    subprocess.run(["/usr/bin/python3", str(HERE / "tls_make_certs.py"), str(d)], env=_clean_env(),
                   check=True, timeout=120)
    return d


@pytest.fixture(scope="module")
def trust_folder(certs, tmp_path_factory):
    """A certificate folder holding the test CA alone, as a bundle."""
    d = tmp_path_factory.mktemp("trust")
    (d / "ca-certificates.crt").write_bytes((certs / "ca.pem").read_bytes())
    return d


@pytest.fixture(scope="module")
def servers(tmp_path_factory, certs):
    """TLS test servers by (certificate, encryption answer, TLS versions),
    started once for the module, all with the peers' password."""
    started = {}

    def get(cert="good", encryption=1, versions=()):
        key = (cert, encryption, tuple(versions))
        if key not in started:
            started[key] = TestServer(tmp_path_factory.mktemp("ts-tls"), "--encryption", str(encryption),
                                      "--cert", str(certs / f"{cert}.pem"), "--key", str(certs / f"{cert}.key"),
                                      *versions, password=peers.PASSWORD)
        return started[key]

    yield get
    for s in started.values():
        s.stop()


def conn_string(server, host="localhost", **settings):
    parts = [f"Server={host}", f"Port={server.port}", "User ID=sa", f"Password={server.password}"]
    parts += [f"{k.replace('_', ' ')}={v}" for k, v in settings.items()]
    return ";".join(parts)


def probe(entries, trust, tmp_path):
    """Runs tavrin.connect for each (connection string) in a child process
    whose system certificate folder is `trust` (None: the real one)."""
    job = tmp_path / "probe.json"
    job.write_text(json.dumps([{"conn": c, "sql": QUERY} for c in entries]))
    env = dict(os.environ)
    # The child imports the same tavrin as this process: the build's, or
    # the installed one through this interpreter.
    env["PYTHONPATH"] = os.pathsep.join(([] if INSTALLED else [str(MODULE_DIR)]) + [str(ROOT)])
    argv = [sys.executable, str(HERE / "tls_connect_probe.py"), str(job)]
    if trust is not None:
        argv = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" "$1" && shift && exec "$@"',
                str(trust), SYSTEM_CERTS, *argv]
    p = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stderr[-4000:]
    return json.loads(p.stdout.strip().splitlines()[-1])


def events_of_last_login(server, before):
    server.wait_events("login", before + 1)
    conn = server.events("login")[before]["conn"]
    return [e for e in _all_events(server) if e.get("conn") == conn]


def _all_events(server):
    out = []
    for line in server.log.read_text().splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


def wait_event(server, conn, name):
    for _ in range(250):
        got = [e for e in _all_events(server) if e.get("conn") == conn and e["event"] == name]
        if got:
            return got[0]
        time.sleep(0.02)
    raise AssertionError(f"no {name} event for connection {conn}")


def check_full_encryption(server, before, version):
    ev = events_of_last_login(server, before)
    names = [e["event"] for e in ev]
    assert names.index("prelogin") < names.index("tls_client_hello") < names.index("tls_handshake") \
        < names.index("login7"), names
    assert next(e for e in ev if e["event"] == "tls_handshake")["version"] == version
    requests = [e for e in ev if e["event"] == "request"]
    assert requests and all(e["transport"] == "tls" for e in requests)
    # Everything after the handshake was TLS records: no plaintext TDS.
    rec = wait_event(server, ev[0]["conn"], "tls_records")
    assert rec["non_tls"] == 0 and rec["records"].get("23", 0) >= len(requests) + 1, rec
    assert "tls_dropped" not in names
    return next(e for e in ev if e["event"] == "tls_client_hello")


def is_grease(code):
    v = int(code, 16)
    return (v & 0x0F0F) == 0x0A0A and (v >> 8) == (v & 0xFF)


# RC4, 3DES and DES suites by IANA code, and the anonymous ones.
WEAK_SUITES = {0x0004, 0x0005, 0x000A, 0x0016, 0xC012, 0xC008, 0xC011, 0xC007, 0x0009, 0x0015, 0x0018,
               0x001B, 0x0034, 0x003A, 0x006C, 0x006D, 0x00A6, 0x00A7, 0xC018, 0xC019}
AEAD_FIRST = ["0x1301", "0x1302", "0x1303", "0xCCA9", "0xCCA8", "0xCCAA", "0xC02B", "0xC02F", "0xC02C",
              "0xC030", "0x009E", "0x009F"]


def check_offer(hello):
    suites = [s for s in hello["cipher_suites"] if not is_grease(s)]
    assert not WEAK_SUITES & {int(s, 16) for s in suites}, suites
    assert suites[:len(AEAD_FIRST)] == AEAD_FIRST, suites
    # Static RSA after every forward-secret suite.
    assert suites[-6:] == ["0x009C", "0x009D", "0x003C", "0x003D", "0x002F", "0x0035"], suites
    assert "SSL3.0" not in hello["versions"] and hello["versions"][0] == "TLS1.3", hello
    assert [g for g in hello["groups"] if not is_grease(g)] == ["0x001D", "0x0017", "0x0018"], hello
    assert hello["server_name"] == "localhost"
    # signature_algorithms, renegotiation_info, extended_master_secret.
    assert {13, 0xFF01, 23, 0, 10} <= set(hello["extensions"]), hello


VERSIONS = [("1.2", (), "TLSv1.2"), ("1.3", ("--tls-max", "1.3"), "TLSv1.3"),
            ("1.0", ("--tls-min", "1.0", "--tls-max", "1.0"), "TLSv1")]


@pytest.mark.parametrize("name, versions, negotiated",
                         VERSIONS, ids=[v[0] for v in VERSIONS])
def test_full_encryption(tavrin, servers, name, versions, negotiated):
    server = servers("self", 1, versions)
    before = len(server.events("login"))
    c = tavrin.connect(conn_string(server, Encrypt="True", Trust_Self_Signed_Certificate="True"))
    try:
        cur = c.cursor()
        cur.execute(QUERY)
        assert cur.fetchall() == [(42, "over tls")]
        cur.execute("SELECT 7")
        assert cur.fetchone() == (7,)
    finally:
        c.close()
    check_offer(check_full_encryption(server, before, negotiated))


@pytest.mark.parametrize("name, versions, negotiated", [VERSIONS[0], VERSIONS[2]], ids=["1.2", "1.0"])
def test_freetds_on_the_same_servers(servers, monkeypatch, name, versions, negotiated):
    for k in SANITIZER_ENV:
        monkeypatch.delenv(k, raising=False)
    server = servers("self", 1, versions)
    before = len(server.events("login"))
    run = peers.run_peer("pyodbc", server.port, [QUERY], encryption="require").check_login()
    assert run.batches[0].error is None and [list(r) for r in run.batches[0].rows] == [[42, "over tls"]]
    hello = check_full_encryption(server, before, negotiated)
    # GnuTLS's offer, for comparison with ours.
    assert "SSL3.0" not in hello["versions"]


@pytest.mark.parametrize("name, versions, negotiated", VERSIONS[:2], ids=["1.2", "1.3"])
def test_login_only_encryption(tavrin, servers, name, versions, negotiated):
    server = servers("self", 0, versions)
    before = len(server.events("login"))
    c = tavrin.connect(conn_string(server, Trust_Self_Signed_Certificate="True"))
    try:
        cur = c.cursor()
        cur.execute(QUERY)
        assert cur.fetchall() == [(42, "over tls")]
    finally:
        c.close()
    ev = events_of_last_login(server, before)
    names = [e["event"] for e in ev]
    assert names.index("tls_handshake") < names.index("tls_dropped") < names.index("login7"), names
    assert next(e for e in ev if e["event"] == "tls_handshake")["version"] == negotiated
    dropped = next(e for e in ev if e["event"] == "tls_dropped")
    assert dropped["non_tls"] == 0 and dropped["records"] == {"23": 1}, dropped  # LOGIN7 alone
    assert all(e["transport"] == "tcp" for e in ev if e["event"] == "request")


def test_login_only_encryption_other_clients(servers, monkeypatch):
    """pymssql (FreeTDS) encrypts its LOGIN7 alone, as tavrin does; tedious,
    asked to encrypt, takes the answer 0 as no TLS at all and sends LOGIN7
    in the clear."""
    for k in SANITIZER_ENV:
        monkeypatch.delenv(k, raising=False)
    server = servers("self", 0, ())
    for peer, opts, login_only in [("pymssql", {}, True),
                                   ("tedious", {"encrypt": True, "trustServerCertificate": True}, False)]:
        before = len(server.events("login"))
        run = peers.run_peer(peer, server.port, [QUERY], **opts).check_login()
        assert run.batches[0].error is None, (peer, run.raw)
        ev = events_of_last_login(server, before)
        names = [e["event"] for e in ev]
        if login_only:
            assert names.index("tls_handshake") < names.index("tls_dropped") < names.index("login7"), (peer, names)
        else:
            assert not [n for n in names if n.startswith("tls")], (peer, names)
        assert all(e["transport"] == "tcp" for e in ev if e["event"] == "request"), peer


def test_good_certificates(servers, certs, trust_folder, tmp_path):
    ca_signed = servers("good")
    self_signed = servers("self")
    cases = [
        # CA-signed for localhost, the CA the only trusted root.
        conn_string(ca_signed, Encrypt="True"),
        # Connecting to an address: the name to check is given.
        conn_string(ca_signed, host="127.0.0.1", Encrypt="True", Host_Name_In_Certificate="localhost"),
        # Self-signed, trusted as such.
        conn_string(self_signed, Encrypt="True", Trust_Self_Signed_Certificate="True"),
        # Self-signed, pinned.
        conn_string(self_signed, Encrypt="True", Server_Certificate=str(certs / "self.pem")),
        # CA-signed and pinned as well.
        conn_string(ca_signed, Encrypt="True", Server_Certificate=str(certs / "good.pem")),
    ]
    for case, result in zip(cases, probe(cases, trust_folder, tmp_path)):
        assert result == {"rows": [[42, "over tls"]]}, (case, result)
    # The mounted folder is what trusts the CA: the system's roots do not.
    assert probe(cases[:1], None, tmp_path) == [{"error_type": "TdsOperationalError", "error": UNTRUSTED}]


def test_bad_certificates(servers, certs, trust_folder, tmp_path):
    bad = [("wrong", "localhost", {}, WRONG_NAME),
           ("good", "127.0.0.1", {}, WRONG_NAME),
           ("expired", "localhost", {}, EXPIRED),
           ("unknown", "localhost", {}, UNTRUSTED),
           ("self", "localhost", {}, UNTRUSTED),
           ("good", "localhost", {"Host_Name_In_Certificate": "db.example"}, WRONG_NAME)]
    cases, expected = [], []
    for cert, host, extra, text in bad:
        server = servers(cert)
        cases.append(conn_string(server, host=host, Encrypt="True", **extra))
        expected.append({"error_type": "TdsOperationalError", "error": text})
        # Trust Server Certificate connects despite it...
        cases.append(conn_string(server, host=host, Encrypt="True", Trust_Server_Certificate="True", **extra))
        expected.append({"rows": [[42, "over tls"]]})
        # ...but a pin that does not match fails even then.
        cases.append(conn_string(server, host=host, Encrypt="True", Trust_Server_Certificate="True",
                                 Server_Certificate=str(certs / "other.pem"), **extra))
        expected.append({"error_type": "TdsOperationalError", "error": UNTRUSTED})
    before = {cert: len(servers(cert).events("login7")) for cert, *_ in bad}
    results = probe(cases, trust_folder, tmp_path)
    for case, result, want in zip(cases, results, expected):
        assert result == want, case
    # A refused certificate never lets LOGIN7 out: of each row's three
    # connections only the trusting one logged in.
    for cert in before:
        n = before[cert] + sum(1 for row in bad if row[0] == cert)
        assert len(servers(cert).wait_events("login7", n)) == n, cert


def test_pin_file_that_cannot_be_read(tavrin, servers, tmp_path):
    server = servers("self")
    with pytest.raises(tavrin.OperationalError):
        tavrin.connect(conn_string(server, Encrypt="True", Trust_Server_Certificate="True",
                                   Server_Certificate=str(tmp_path / "missing.pem")))
