"""Transport settings of tavrin.connect end to end: a query through the HTTP
tunnel relay (testserver/http_tunnel.py) to the test server, an https tunnel
address that speaks TLS to a plain relay, and MARS on and off (on: the requests go
over multiplexed sessions)."""

import pytest


def _base(server):
    return f"Server=127.0.0.1;Port={server.port};User ID=sa;Password={server.password}"


def test_query_runs_through_the_http_tunnel(tavrin, test_server, http_tunnel):
    before = len(test_server.events("login"))
    c = tavrin.connect(f"{_base(test_server)};Use Http=True;"
                       f"Http Url=http://127.0.0.1:{http_tunnel.port}/tunnel.php")
    try:
        cur = c.cursor()
        cur.execute("SELECT 40 + 2 AS answer, N'through the tunnel' AS text")
        assert cur.fetchall() == [(42, "through the tunnel")]
        cur.execute("SELECT 7")
        assert cur.fetchone() == (7,)
    finally:
        c.close()
    # Every byte went through the relay: it opened the session and carried
    # the writes and reads; the server saw one more login.
    commands = set(http_tunnel.commands())
    assert {"c", "t", "w", "r"} <= commands, commands
    assert len(test_server.wait_events("login", before + 1)) == before + 1


def test_https_tunnel_speaks_tls(tavrin, test_server, http_tunnel):
    # The relay speaks plain HTTP: the TLS handshake fails, and no tunnel
    # command (nor any login) reaches it in the clear.
    with pytest.raises(tavrin.Error) as failure:
        tavrin.connect(f"{_base(test_server)};Use Http=True;"
                       f"Http Url=https://127.0.0.1:{http_tunnel.port}/tunnel.php")
    assert "Secure connection is not available" not in str(failure.value)
    assert http_tunnel.commands() == []


@pytest.mark.parametrize("setting, sessions", [
    ("MultipleActiveResultSets=True", 1), ("MARS=True", 1), ("Multiple Active Result Sets=True", 1),
    ("MultipleActiveResultSets=False", 0)])
def test_mars_on_and_off(tavrin, test_server, setting, sessions):
    before = len(test_server.events("smp_start"))
    c = tavrin.connect(f"{_base(test_server)};{setting}")
    try:
        cur = c.cursor()
        cur.execute("SELECT 1")
        assert cur.fetchone() == (1,)
    finally:
        c.close()
    assert len(test_server.wait_events("smp_start", before + sessions)) == before + sessions
