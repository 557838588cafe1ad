"""The SQL Browser responder on UDP 127.0.0.1:1434: FreeTDS (tsql,
pymssql) with "127.0.0.1\\SQLEXPRESS" and tedious with instanceName reach the
TCP port it names; raw requests show the answer format and the silent and
wrong-source modes. Binding port 1434 needs root (and the port free): the
tests skip otherwise."""

import socket
import struct

import pytest

from peers import run_peer

BROWSER = ("127.0.0.1", 1434)


def _port_1434_free():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(BROWSER)
        return True
    except OSError:
        return False
    finally:
        s.close()


pytestmark = pytest.mark.skipif(not _port_1434_free(), reason="cannot bind UDP 127.0.0.1:1434 (needs root, free port)")


def ask(payload, timeout=0.5):
    """Send one datagram to the Browser; (reply, source address) or None."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(timeout)
    try:
        s.sendto(payload, BROWSER)
        data, src = s.recvfrom(4096)
        return data, src[0]
    except socket.timeout:
        return None
    finally:
        s.close()


def browser(start_server, mode="normal"):
    return start_server("--browser", "127.0.0.1:1434", "--browser-mode", mode)


def test_answers_and_modes(start_server):
    srv = browser(start_server)
    text = "ServerName;TESTSERVER;InstanceName;SQLEXPRESS;IsClustered;No;Version;15.0.2000.5;tcp;%d;;" % srv.port
    for payload in (b"\x03", b"\x04SQLEXPRESS\x00", b"\x04sqlexpress"):
        data, src = ask(payload)
        assert src == "127.0.0.1"
        assert data[0] == 0x05 and struct.unpack_from("<H", data, 1)[0] == len(data) - 3
        assert data[3:].decode("ascii") == text
    assert ask(b"\x04OTHER\x00") is None          # another instance: no answer
    assert not srv.stop_and_check()

    silent = browser(start_server, "silent")
    assert ask(b"\x03") is None
    assert [e["type"] for e in silent.log() if e["event"] == "browser_request"] == [3]
    assert not silent.stop_and_check()

    browser(start_server, "wrong-source")
    data, src = ask(b"\x03")
    assert src != "127.0.0.1" and data[3:].startswith(b"ServerName;")


@pytest.mark.parametrize("peer", ["tsql", "pymssql", "tedious"])
def test_peers_reach_the_named_port(start_server, peer):
    srv = browser(start_server)
    if peer == "tsql":
        run = run_peer("tsql", 0, ["SELECT 'via_browser' AS m"], server="127.0.0.1\\SQLEXPRESS")
    elif peer == "pymssql":
        run = run_peer("pymssql", 0, ["SELECT 'via_browser' AS m"], instance="SQLEXPRESS")
    else:
        run = run_peer("tedious", 0, ["SELECT 'via_browser' AS m"], instanceName="SQLEXPRESS")
    run.check_login()
    assert str(run.batches[0].rows[0][0]) == "via_browser"
    reqs = [e for e in srv.log() if e["event"] == "browser_request"]
    assert reqs and all(e["type"] in (2, 3, 4) for e in reqs)
    assert [e for e in srv.log() if e["event"] == "browser_reply" and e["sent"]]
