"""TLS inside PRELOGIN against independent clients: FreeTDS (tsql with a
freetds.conf, pyodbc with Encryption=require; GnuTLS), tedious (Node's
OpenSSL) and pytds (pyOpenSSL, with the test CA) log in and query over TLS;
the raw bytes after the handshake are TLS records only. With the answer 0
FreeTDS encrypts only its LOGIN7. tedious checks the certificate against
the test CA and the host name."""

import time

import pytest

from conftest import ServerProcess
from peers import run_peer
from tls_certs import make_certs


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certs(tmp_path_factory.mktemp("certs"))


@pytest.fixture(scope="module")
def tls_server(certs, tmp_path_factory):
    cert, key = certs.good
    srv = ServerProcess(tmp_path_factory.mktemp("tls"), ["--encryption", "1", "--cert", cert, "--key", key])
    yield srv
    problems = srv.stop_and_check()
    assert not problems, problems


def conn_of(srv, marker):
    for e in srv.log():
        if e["event"] == "request" and marker in (e.get("text") or ""):
            return e["conn"]
    raise AssertionError("no request with %r in the log" % marker)


def events(srv, conn):
    return [e for e in srv.log() if e["conn"] == conn]


def wait_for_event(srv, conn, name, timeout=10.0):
    """The event, once the server has logged it (close events come after the peer exits)."""
    deadline = time.monotonic() + timeout
    while True:
        for e in events(srv, conn):
            if e["event"] == name:
                return e
        if time.monotonic() > deadline:
            raise AssertionError("no %r event for connection %r" % (name, conn))
        time.sleep(0.05)


def freetds_conf(tmp_path, port, extra=""):
    path = tmp_path / "freetds.conf"
    path.write_text("[tls]\n\thost = 127.0.0.1\n\tport = %d\n\ttds version = 7.4\n%s" % (port, extra))
    return str(path)


def peer_options(peer, certs, port, tmp_path):
    if peer == "tsql":
        return {"conf": freetds_conf(tmp_path, port, "\tencryption = require\n"), "server": "tls"}
    if peer == "pyodbc":
        return {"encryption": "require"}
    if peer == "tedious":
        return {"encrypt": True}
    return {"cafile": certs.ca, "server_name": "localhost"}      # pytds


@pytest.mark.parametrize("peer", ["tsql", "pyodbc", "tedious", "pytds"])
def test_peer_logs_in_and_queries_over_tls(tls_server, certs, peer, tmp_path):
    marker = "over_tls_%s" % peer
    run = run_peer(peer, tls_server.port, ["SELECT '%s' AS m" % marker, "SELECT 40 + 2 AS n"],
                   **peer_options(peer, certs, tls_server.port, tmp_path)).check_login()
    assert [b.error for b in run.batches] == [None, None], run.raw
    assert str(run.batches[1].rows[0][0]) == "42"

    ev = events(tls_server, conn_of(tls_server, marker))
    names = [e["event"] for e in ev]
    # PRELOGIN, then the handshake, then LOGIN7 (decrypted) and requests.
    assert names.index("prelogin") < names.index("tls_client_hello") < names.index("tls_handshake") \
        < names.index("login7")
    hs = next(e for e in ev if e["event"] == "tls_handshake")
    assert hs["version"] == "TLSv1.2"
    hello = next(e for e in ev if e["event"] == "tls_client_hello")
    assert "TLS1.2" in hello["versions"] and len(hello["cipher_suites"]) > 3
    requests = [e for e in ev if e["event"] == "request"]
    assert requests and all(e["transport"] == "tls" for e in requests)
    # Everything read from the socket after the handshake was TLS records:
    # application data (23), at most a closing alert (21); no TDS header.
    rec = wait_for_event(tls_server, ev[0]["conn"], "tls_records")
    assert rec["non_tls"] == 0 and rec["records"].get("23", 0) >= len(requests) + 1, rec
    assert set(rec["records"]) <= {"21", "23"}, rec


def test_login_only_encryption_then_plain(certs, start_server, tmp_path):
    cert, key = certs.good
    srv = start_server("--encryption", "0", "--cert", cert, "--key", key)
    conf = freetds_conf(tmp_path, srv.port)           # FreeTDS default: encryption request
    run_peer("tsql", srv.port, ["SELECT 'login_only_tsql' AS m"], conf=conf, server="tls").check_login()
    run_peer("tedious", srv.port, ["SELECT 'login_only_tedious' AS m"]).check_login()

    ev = events(srv, conn_of(srv, "login_only_tsql"))
    names = [e["event"] for e in ev]
    assert names.index("tls_handshake") < names.index("tls_dropped") < names.index("login7")
    dropped = next(e for e in ev if e["event"] == "tls_dropped")
    assert dropped["non_tls"] == 0 and dropped["records"] == {"23": 1}     # the LOGIN7 alone
    assert all(e["transport"] == "tcp" for e in ev if e["event"] == "request")

    # tedious with encrypt false announces NOT_SUP: no TLS at all.
    ev = events(srv, conn_of(srv, "login_only_tedious"))
    assert not [e for e in ev if e["event"].startswith("tls")]
    assert next(e for e in ev if e["event"] == "prelogin")["options"]["ENCRYPTION"] == 2
    assert next(e for e in ev if e["event"] == "login")["ok"]


@pytest.mark.parametrize("which, ok", [("good", True), ("wrong_name", False), ("self_signed", False)])
def test_tedious_checks_the_certificate(certs, start_server, which, ok):
    cert, key = getattr(certs, which)
    srv = start_server("--encryption", "1", "--cert", cert, "--key", key)
    run = run_peer("tedious", srv.port, ["SELECT 1 AS x"], encrypt=True, trustServerCertificate=False,
                   caFile=certs.ca, serverName="localhost")
    assert run.login_ok is ok, run.raw
    if not ok:
        assert not [e for e in srv.log() if e["event"] == "login7"]
        assert run.login_error is not None


def test_freetds_offers_tls13_but_leaves_prelogin_framing(certs, start_server, tmp_path):
    """With TLS 1.3 forced, FreeTDS (GnuTLS) wraps its ChangeCipherSpec in a
    PRELOGIN packet but sends the next record raw: the server names that
    and closes (real servers negotiate at most 1.2 inside PRELOGIN, as the
    default here does)."""
    cert, key = certs.good
    srv = start_server("--encryption", "1", "--cert", cert, "--key", key, "--tls-min", "1.3", "--tls-max", "1.3")
    conf = freetds_conf(tmp_path, srv.port, "\tencryption = require\n")
    run = run_peer("tsql", srv.port, ["SELECT 1"], conf=conf, server="tls", timeout=30)
    assert not run.login_ok
    log = srv.log()
    hello = [e for e in log if e["event"] == "tls_client_hello"]
    assert hello and hello[0]["versions"][0] == "TLS1.3"
    assert hello[0]["cipher_suites"][:3] == ["0x1302", "0x1303", "0x1301"]
    assert [e for e in log if e["event"] == "tls_raw_record_in_handshake"]
    assert not [e for e in log if e["event"] == "login7"]


def test_tedious_cancel_over_tls(tls_server):
    """An attention arrives as a TLS record while the reply streams: the
    reply stops, DONE 0x20 answers, the connection goes on."""
    run = run_peer("tedious", tls_server.port, [
        {"sql": "SELECT n FROM tavrin_numbers /* tls cancel */", "cancelAfterRows": 2000},
        "SELECT 6 AS after_cancel",
    ], encrypt=True).check_login()
    cancelled, after = run.batches
    assert cancelled.raw["error"]["code"] == "ECANCEL" and after.rows == [[6]]
    ev = events(tls_server, conn_of(tls_server, "tls cancel"))
    assert [e for e in ev if e["event"] == "reply" and e.get("cut_by_attention")]
    # the set-up batch, the cancelled one and the next
    assert [e["transport"] for e in ev if e["event"] == "request"] == ["tls"] * 3
