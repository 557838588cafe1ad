"""The blast result as pymssql reads it, and the package's own promise: it
imports only the standard library and sqlite3."""

import ast
import os
import sys

import pytest

import values
from peers import REPO, run_peer

BLAST_ROWS = 5000
PACKAGE = os.path.join(REPO, "testserver")


def blast_row(i):
    return (i, i * 3, "row%09d" % i, i / 4)


@pytest.mark.parametrize("peer", ["pymssql", "pytds"])
def test_blast_result_matches_expected_rows(start_server, peer):
    srv = start_server("--blast", str(BLAST_ROWS))
    run = run_peer(peer, srv.port, ["SELECT * FROM tavrin_blast"] * 2, timeout=60).check_login()
    for b in run.batches:  # the prebuilt reply is sent again, unchanged
        assert b.error is None, b.error
        names, rows = b.results[-1]
        assert names == ["id", "val", "name", "amount"]
        assert [tuple(r) for r in rows] == [blast_row(i) for i in range(1, BLAST_ROWS + 1)]
    log = srv.log()
    blast_conns = {r["conn"] for r in log if r["event"] == "request"
                   and "tavrin_blast" in (r.get("text") or "")}
    (conn,) = blast_conns
    size = [r for r in log if r["conn"] == conn and r["event"] == "login"][-1]["packet_size"]
    replies = [r for r in log if r["conn"] == conn and r["event"] == "reply"][-2:]
    assert len(replies) == 2
    for r in replies:  # cut at the granted size, whole, and the same both times
        assert r["eom"] and r["max_length"] == size
        assert r["lengths"].get(str(size)) == r["packets"] - 1
    assert replies[0]["bytes"] == replies[1]["bytes"]


def test_shaped_blast_results_and_key_lookup(start_server):
    # The packed rows of the ten-type result are what the generic encoder
    # makes of mixed_row (the server checks a few rows itself); here a peer
    # decodes them, and WHERE id = value picks one row (or none).
    from testserver.blast import mixed_row, wide_row
    srv = start_server("--blast", "300")
    run = run_peer("pytds", srv.port, ["SELECT TOP 120 * FROM tavrin_blast_mixed",
                                       {"sql": "SELECT * FROM tavrin_blast_mixed WHERE id = %s", "params": [37]},
                                       "SELECT * FROM tavrin_blast_wide WHERE id = 300",
                                       "SELECT * FROM tavrin_blast_wide WHERE id = 301"], timeout=60).check_login()
    for b in run.batches:
        assert b.error is None, b.error
    names, rows = run.batches[0].results[-1]
    assert names == ["id", "big", "ratio", "label", "stamp", "amount", "flag", "blob", "uid", "day"]
    got = [tuple(values.untag(v) for v in r) for r in rows]
    assert got == [mixed_row(i) for i in range(1, 121)]
    assert [tuple(values.untag(v) for v in r) for r in run.batches[1].rows] == [mixed_row(37)]
    assert [tuple(values.untag(v) for v in r) for r in run.batches[2].rows] == [wide_row(300)]
    assert run.batches[3].rows == []


@pytest.mark.parametrize("peer", ["pytds", "pymssql"])
def test_sink_answers_changes_with_counts_and_keeps_the_data(start_server, peer):
    srv = start_server("--sink")
    params = {"pytds": True, "pymssql": False}[peer]
    ins = ({"sql": "INSERT INTO sunk (a, b) VALUES (%s, %s)", "params": [1, "x"]} if params
           else "INSERT INTO sunk (a, b) VALUES (1, 'x')")
    run = run_peer(peer, srv.port, ["CREATE TABLE sunk (a int, b nvarchar(10))",
                                    "INSERT INTO sunk (a, b) VALUES (1, 'a'), (2, '(b)'), (3, 'c')", ins,
                                    "UPDATE sunk SET a = 5", "DELETE FROM sunk WHERE a = 1",
                                    "SELECT COUNT(*) FROM sunk"], timeout=60).check_login()
    for b in run.batches:
        assert b.error is None, b.error
    assert [b.raw["rowcount"] for b in run.batches[1:5]] == [3, 1, 1, 1]
    assert run.batches[5].rows == [[0]]      # nothing was written
    sunk = [r for r in srv.log() if r["event"] == "statement" and r.get("sink")]
    assert [(r["sink"], r["rows"]) for r in sunk] == [("INSERT", 3), ("INSERT", 1), ("UPDATE", 1), ("DELETE", 1)]


def _stdlib(name):
    return name in sys.stdlib_module_names


def _static_imports(path):
    """(line, module) of every absolute import in a file, also the literal
    arguments of __import__() and importlib.import_module()."""
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for a in node.names:
                yield node.lineno, a.name
        elif isinstance(node, ast.ImportFrom) and not node.level:
            yield node.lineno, node.module
        elif isinstance(node, ast.Call):
            fn = node.func
            name = fn.id if isinstance(fn, ast.Name) else fn.attr if isinstance(fn, ast.Attribute) else ""
            if name in ("__import__", "import_module"):
                arg = node.args[0] if node.args else None
                if isinstance(arg, ast.Constant) and isinstance(arg.value, str):
                    if not arg.value.startswith("."):
                        yield node.lineno, arg.value
                else:
                    yield node.lineno, "<computed import>"


def test_package_imports_only_stdlib_and_sqlite3_statically():
    files = [os.path.join(root, n) for root, _d, names in os.walk(PACKAGE)
             for n in names if n.endswith(".py")]
    assert files
    bad = ["%s:%d %s" % (os.path.relpath(path, REPO), line, mod)
           for path in files for line, mod in _static_imports(path)
           if mod.split(".")[0] != "testserver" and not _stdlib(mod.split(".")[0])]
    assert not bad, "imports outside the standard library: %s" % bad


def test_server_runs_without_site_packages_and_loads_only_stdlib(start_server):
    # -S: no site-packages on the path at all; -X importtime lists every
    # module the process loads, lazily imported ones included, on stderr.
    srv = start_server(python_flags=("-S", "-X", "importtime"))
    run = run_peer("pymssql", srv.port, ["SELECT * FROM tavrin_type_fixture ORDER BY id",
                                         "SELECT * FROM no_such_table"]).check_login()
    assert run.batches[0].error is None and run.batches[1].error.number == 208
    assert srv.stop() == 0
    loaded = set()
    for line in srv.stderr_text().splitlines():
        if line.startswith("import time:") and "|" in line:
            name = line.rsplit("|", 1)[1].strip()
            if name and name != "imported package":  # the header line
                loaded.add(name.split(".")[0])
    assert "testserver" in loaded and "sqlite3" in loaded, sorted(loaded)
    foreign = sorted(m for m in loaded if m != "testserver" and not _stdlib(m))
    assert not foreign, "loaded outside the standard library: %s" % foreign
