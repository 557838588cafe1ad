"""The statements a bulk loader sends, through tedious and pytds: "select top
0 * from t" describes the table without rows; SET IDENTITY_INSERT t ON lets
explicit identity values in (and they stay), OFF refuses them with 544, a
table without identity refuses the switch with 8106, and after explicit
values the server numbers on from the largest."""

import itertools

import pytest

from peers import run_peer

_n = itertools.count(1)


def _batches():
    db = "load%d" % next(_n)
    return [
        "CREATE DATABASE %s" % db, "USE %s" % db,
        "CREATE TABLE t (id INT IDENTITY(1,1) PRIMARY KEY, name NVARCHAR(20), amount DECIMAL(9,2))",
        "CREATE TABLE plain (id INT PRIMARY KEY, name NVARCHAR(20))",
        "select top 0 * from t",
        "INSERT INTO t (id, name) VALUES (50, 'refused')",
        "SET IDENTITY_INSERT t ON",
        "INSERT INTO t (id, name, amount) VALUES (100, 'a', 1.25), (7, 'b', 2.5)",
        "INSERT INTO t (name) VALUES ('no id')",
        "SET IDENTITY_INSERT t OFF",
        "INSERT INTO t (name) VALUES ('next')",
        "INSERT INTO t VALUES ('short form', 3)",
        "SET IDENTITY_INSERT plain ON",
        "SELECT id, name FROM t ORDER BY id",
    ]


@pytest.mark.parametrize("peer", ["tedious", "pytds"])
def test_loader_statements(server, peer):
    run = run_peer(peer, server.port, _batches())
    run.check_login()
    b = run.batches[4:]
    top0, refused, on, explicit, missing, off, nxt, short, no_ident, final = b
    assert top0.error is None and top0.results and top0.results[0] == (["id", "name", "amount"], [])
    assert refused.error.number == 544
    assert refused.error.message == ("Cannot insert explicit value for identity column in table 't' when "
                                     "IDENTITY_INSERT is set to OFF.")
    assert on.error is None and explicit.error is None
    assert missing.error.number == 545
    assert off.error is None and nxt.error is None and short.error is None
    assert no_ident.error.number == 8106
    assert no_ident.error.message == "Table 'plain' does not have the identity property. Cannot perform SET operation."
    assert final.rows == [[7, "b"], [100, "a"], [101, "next"], [102, "short form"]]
