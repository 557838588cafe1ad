"""Connection pool objects and pooled connections: settings per pool id,
their checks, the registry behind indexing, and a pooled connection handed
out again with a fresh session."""

import time

import pytest

from test_connection import Server


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    s = Server(tmp_path_factory.mktemp("ts"))
    yield s
    s.stop()


@pytest.fixture
def pooling(tavrin):
    pool = tavrin.connection_pool
    pool.enabled = True
    yield pool
    pool.enabled = False


def test_defaults_after_import(tavrin):
    p = tavrin.connection_pool
    assert p.enabled is False
    assert (p.id, p.min_size, p.max_size, p.lifetime, p.validate) == (0, 0, 100, 0, False)
    assert repr(p).endswith("; enabled=False, size = 0, max_connections = 100, lifetime = 0, validate = False>")


@pytest.mark.parametrize("index", [-1, 3, 2**31 - 1])
def test_indexing_gives_that_pool(tavrin, index):
    p = tavrin.connection_pool[index]
    assert p.id == index
    assert type(p).__name__ == "connection_pool"
    with pytest.raises(AttributeError):
        p.id = 4


def test_settings_are_kept_per_pool(tavrin):
    tavrin.connection_pool[31].max_size = 10
    tavrin.connection_pool[31].lifetime = 7
    tavrin.connection_pool[31].validate = True
    p = tavrin.connection_pool[31]
    assert (p.min_size, p.max_size, p.lifetime, p.validate) == (0, 10, 7, True)
    assert repr(p).endswith("; size = 0, max_connections = 10, lifetime = 7>")
    # Other pools keep the defaults; 0 is a valid maximum.
    assert tavrin.connection_pool[32].max_size == 100
    tavrin.connection_pool[32].max_size = 0
    assert tavrin.connection_pool[32].max_size == 0


@pytest.mark.parametrize("attr, value", [
    ("min_size", True), ("max_size", False), ("lifetime", 1.5), ("min_size", "1"),
    ("validate", 1), ("validate", None), ("enabled", 0),
])
def test_wrong_kind_is_refused(tavrin, attr, value):
    p = tavrin.connection_pool[41]
    target = tavrin.connection_pool if attr == "enabled" else p
    before = getattr(target, attr)
    with pytest.raises(tavrin.ProgrammingError, match="invalid param type"):
        setattr(target, attr, value)
    with pytest.raises(tavrin.ProgrammingError, match="invalid param type"):
        delattr(target, attr)
    assert getattr(target, attr) == before


@pytest.mark.parametrize("attr, message", [
    ("min_size", "Invalid pool size"),
    ("max_size", "Invalid value"),
    ("lifetime", "Invalid connection lifetime"),
])
@pytest.mark.parametrize("value", [-1, -2**31, 2**40])
def test_out_of_range_is_refused(tavrin, attr, message, value):
    p = tavrin.connection_pool[51]
    before = getattr(p, attr)
    with pytest.raises(tavrin.OperationalError, match=message):
        setattr(p, attr, value)
    assert getattr(p, attr) == before


def test_iteration_is_refused(tavrin):
    for make in (list, tuple, iter):
        with pytest.raises(TypeError):
            make(tavrin.connection_pool)
    assert tavrin.connection_pool[7].id == 7


def test_without_pooling_each_connect_is_its_own(tavrin, server):
    assert tavrin.connection_pool.enabled is False
    a = tavrin.connect(server.conn_string())
    b = tavrin.connect(server.conn_string())
    try:
        assert a.pooled is False and b.pooled is False
        assert a.id != b.id
    finally:
        a.close()
        b.close()


def test_pooled_connection_is_reused_with_fresh_session(tavrin, server, pooling):
    text = server.conn_string(PoolId=61)
    first = tavrin.connect(text)
    first_id = first.id
    assert first.pooled is False and first.pool_id == 61
    first.close()
    logins = len(server.wait_events("login", 1))
    second = tavrin.connect(text)
    try:
        assert second.pooled is True
        assert second.id == first_id
        assert second.pool_id == 61
        assert "connected=True" in repr(second)
        # The session the first user left does not reach the second one: the
        # first request after reuse has the server reset it; no new login.
        resets = server.wait_events("reset", 1)
        assert len(resets) == 1 and resets[0]["keep_transaction"] is False
        assert len(server.events("login")) == logins
    finally:
        second.close()


def test_disable_pooling_and_other_settings_get_their_own(tavrin, server, pooling):
    text = server.conn_string(PoolId=62)
    first = tavrin.connect(text)
    first_id = first.id
    first.close()
    for other in (text + ";DisablePooling=True", server.conn_string(PoolId=63)):
        c = tavrin.connect(other)
        try:
            assert c.pooled is False
        finally:
            c.close()
    again = tavrin.connect(text)
    try:
        assert again.pooled is True and again.id == first_id
    finally:
        again.close()


def test_two_open_connections_do_not_share(tavrin, server, pooling):
    text = server.conn_string(PoolId=64)
    a = tavrin.connect(text)
    b = tavrin.connect(text)
    try:
        assert a.id != b.id
        assert not (a.pooled and b.pooled)
    finally:
        a.close()
        b.close()


def test_failed_pooled_connect_leaves_the_pool_usable(tavrin, server, pooling):
    tavrin.connection_pool[65].max_size = 1
    bad = server.conn_string(PoolId=65).replace("User ID=sa", "User ID=nobody")
    for _ in range(3):
        with pytest.raises(tavrin.OperationalError):
            tavrin.connect(bad)
    text = server.conn_string(PoolId=65)
    first = tavrin.connect(text)
    first_id = first.id
    first.close()
    again = tavrin.connect(text)
    try:
        assert again.pooled is True and again.id == first_id
    finally:
        again.close()
