"""Transport settings of tavrin.connect end to end: a query through the HTTP
tunnel relay (testserver/http_tunnel.py) to the test server, an https tunnel
address without a TLS engine, and the settings whose layers are not built
(MARS), which are refused before anything is sent."""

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


def test_https_tunnel_needs_a_tls_engine(tavrin, test_server, http_tunnel):
    with pytest.raises(tavrin.Error, match="Secure connection is not available"):
        tavrin.connect(f"{_base(test_server)};Use Http=True;"
                       f"Http Url=https://127.0.0.1:{http_tunnel.port}/tunnel.php")
    assert http_tunnel.commands() == []


@pytest.mark.parametrize("setting", ["MultipleActiveResultSets=True", "MARS=True",
                                     "Multiple Active Result Sets=True"])
def test_mars_is_refused_before_connecting(tavrin, test_server, setting):
    before = len(test_server.events("prelogin"))
    with pytest.raises(tavrin.NotSupportedError, match="MultipleActiveResultSets"):
        tavrin.connect(f"{_base(test_server)};{setting}")
    assert len(test_server.events("prelogin")) == before


def test_mars_off_connects(tavrin, test_server):
    c = tavrin.connect(f"{_base(test_server)};MultipleActiveResultSets=False")
    try:
        cur = c.cursor()
        cur.execute("SELECT 1")
        assert cur.fetchone() == (1,)
    finally:
        c.close()
