"""Connections whose transport fails: marked broken at once, refusing every
later call without touching the network, never handed back to a pool; a
pool that outlives a server restart; the login time-out."""

import socket

import pytest

from conftest import TestServer

FAULT = "/* tavrin:fault={} */"


@pytest.fixture
def pooling(tavrin):
    tavrin.connection_pool.enabled = True
    yield tavrin.connection_pool
    tavrin.connection_pool.enabled = False


@pytest.fixture
def own_server(tmp_path):
    """A server of this test alone (it gets stopped on purpose)."""
    servers = []

    def start(*args, **kw):
        log_dir = tmp_path / str(len(servers))
        log_dir.mkdir()
        s = TestServer(log_dir, *args, **kw)
        servers.append(s)
        return s

    yield start
    for s in servers:
        if s.proc.poll() is None:
            s.stop()


def select_one(conn):
    cur = conn.cursor()
    cur.execute("SELECT 1")
    return cur.fetchone()[0]


@pytest.mark.parametrize("fault", ["close-mid-reply", "close-before-reply"])
def test_transport_failure_marks_the_connection_broken(tavrin, test_server, fault):
    conn = test_server.connect(tavrin)
    cur = conn.cursor()
    assert "connected=True" in repr(conn) and "broken" not in repr(conn)
    with pytest.raises(tavrin.OperationalError):
        cur.execute("SELECT name FROM sys.objects " + FAULT.format(fault))
        cur.fetchall()
    assert repr(conn).endswith("connected=False, broken=True>")
    requests = len(test_server.events("request"))
    # Every later call is refused with the broken text, not by a new request
    # that would have to fail on the network first.
    for call in (lambda: cur.execute("SELECT 1"), conn.cursor, conn.commit, conn.rollback):
        with pytest.raises(tavrin.OperationalError, match="Connection is broken"):
            call()
    assert len(test_server.events("request")) == requests
    conn.close()
    with pytest.raises(tavrin.InterfaceError, match="connection is closed"):
        conn.cursor()


def test_broken_connection_is_not_pooled_again(tavrin, test_server, pooling):
    tavrin.connection_pool[71].max_size = 1
    conn = test_server.connect(tavrin, PoolId=71)
    with pytest.raises(tavrin.OperationalError):
        conn.cursor().execute("SELECT 1 " + FAULT.format("close-before-reply"))
    conn.close()
    # A one-slot pool: the broken connection gave its slot back, and the
    # next connect is a new login, not the broken one handed out again.
    logins = len(test_server.events("login"))
    again = test_server.connect(tavrin, PoolId=71)
    again_id = again.id
    try:
        assert again.pooled is False
        assert select_one(again) == 1
        assert len(test_server.wait_events("login", logins + 1)) == logins + 1
    finally:
        again.close()
    reused = test_server.connect(tavrin, PoolId=71)
    try:
        # The pool hands out the new connection. (The broken one's address
        # says nothing: it was freed, and the new one may reuse it.)
        assert reused.pooled is True and reused.id == again_id
    finally:
        reused.close()


@pytest.mark.parametrize("validate", [False, True])
def test_pool_survives_a_server_restart(tavrin, own_server, pooling, validate):
    pool_id = 72 + validate
    tavrin.connection_pool[pool_id].validate = validate
    first = own_server()
    idle = first.connect(tavrin, PoolId=pool_id)
    assert select_one(idle) == 1
    first.stop()
    second = own_server("--port", str(first.port), password=first.password)
    # Nothing told the idle connection that its server went away: it goes
    # back to the pool, and the next connect finds it dead.
    idle.close()
    conns = []
    try:
        for _ in range(5):
            c = second.connect(tavrin, PoolId=pool_id)
            conns.append(c)
            assert select_one(c) == 1
    finally:
        for c in conns:
            c.close()
    # Those five went back to the pool and come out again.
    again = second.connect(tavrin, PoolId=pool_id)
    try:
        assert again.pooled is True and select_one(again) == 1
    finally:
        again.close()


def test_login_time_out_names_the_time_out(tavrin):
    # A listener that never accepts: the kernel completes the handshake and
    # the login waits for an answer that never comes.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        with pytest.raises(tavrin.OperationalError) as raised:
            tavrin.connect(host="127.0.0.1", port=listener.getsockname()[1], user="sa",
                           password="x", **{"Connection Timeout": 2})
    assert "Login timed out: the server did not answer within the Connection Timeout of 2 s" \
        in str(raised.value)
