"""Catalog procedures called by name from tedious (and as EXEC statements,
the form a metadata layer sends) over a schema with a primary key, a unique
constraint, an index and a foreign key: the OLE DB schema rowsets at the
column positions clients read, sp_databases, the sysobjects/sysindexes
query and INFORMATION_SCHEMA.KEY_COLUMN_USAGE; restriction values with a
quote in them are plain values."""

import pytest

from peers import run_peer

SCHEMA = [
    "CREATE DATABASE catdb", "USE catdb",
    "CREATE TABLE parent (id INT PRIMARY KEY, code NVARCHAR(10) NOT NULL, CONSTRAINT uq_code UNIQUE (code))",
    "CREATE TABLE child (cid INT IDENTITY(1,1) PRIMARY KEY, parent_id INT NOT NULL REFERENCES parent(id), "
    "qty DECIMAL(9,2) DEFAULT 0, note VARCHAR(30))",
    "CREATE INDEX ix_child_qty ON child (qty DESC, note)",
    "CREATE TABLE [O'Brien] (x INT)",
]


def S(name, value):
    return {"name": name, "type": "NVarChar", "value": value}


@pytest.fixture(scope="module")
def results(server):
    calls = [
        {"proc": "sys.sp_tables_rowset2", "params": [S("table_schema", None)]},
        "exec sys.sp_tables_rowset2 NULL, 'VIEW'",
        {"proc": "sys.sp_columns_rowset", "params": [S("table_name", "child"), S("table_schema", None),
                                                      S("column_name", None)]},
        {"proc": "sys.sp_indexes_rowset", "params": [S("table_name", "child"), S("index_name", None),
                                                      S("table_schema", None)]},
        "exec sys.sp_table_constraints_rowset 'child', NULL, NULL, NULL, NULL, NULL, NULL",
        "exec sys.sp_table_constraints_rowset 'parent', NULL, NULL, NULL, NULL, NULL, 'PRIMARY KEY FOREIGN KEY'",
        {"proc": "sys.sp_databases", "params": []},
        {"proc": "sys.sp_procedures_rowset2", "params": [S("procedure_schema", "dbo")]},
        {"proc": "sys.sp_procedure_params_100_rowset2", "params": [S("procedure_schema", "dbo"),
                                                                    S("parameter_name", "@out")]},
        "SELECT CAST(db_name() AS VARCHAR(128)) AS TABLE_CATALOG, CAST(schema_name(o.uid) AS VARCHAR(128)) AS "
        "TABLE_SCHEMA, CAST(o.name AS VARCHAR(128)) AS TABLE_NAME, CAST(x.name AS VARCHAR(128)) AS INDEX_NAME, "
        "CASE WHEN (x.status & 2) <> 0 THEN 1 ELSE 0 END AS [UNIQUE] FROM sysobjects o, sysindexes x "
        "WHERE o.id = x.id AND o.xtype <> 'S' AND LEFT(x.name, 8) <> '_WA_Sys_' AND schema_name(o.uid) = 'dbo' "
        "ORDER BY o.uid, o.name, x.name",
        "SELECT TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, CONSTRAINT_NAME, COLUMN_NAME, ORDINAL_POSITION AS "
        "COLUMN_POSITION FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = 'dbo' "
        "ORDER BY TABLE_SCHEMA, TABLE_NAME, CONSTRAINT_NAME",
        "exec sys.sp_columns_rowset 'O''Brien', NULL, NULL",
        {"proc": "sys.sp_table_constraints_rowset", "params": [S("table_name", "child"),
                                                                S("constraint_type", "FOREIGN KEY")]},
    ]
    run = run_peer("tedious", server.port, SCHEMA + calls)
    run.check_login()
    out = run.batches[len(SCHEMA):]
    for b in out:
        assert b.error is None, (b.sql, b.error)
    return [b.results[-1] for b in out]


def cols(result, *positions):
    """Values at 1-based column positions (where clients read them), per row."""
    return [[row[p - 1] for p in positions] for row in result[1]]


def test_tables_and_columns(results):
    tables, views, columns = results[0], results[1], results[2]
    assert tables[0][:4] == ["TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "TABLE_TYPE"]
    assert cols(tables, 1, 2, 3, 4) == [["catdb", "dbo", n, "TABLE"] for n in ("child", "O'Brien", "parent")]
    assert views[1] == []
    # name, ordinal, default, nullable, OLE DB type, char length, precision, scale
    assert cols(columns, 3, 4, 7, 9, 11, 12, 14, 16, 17) == [
        ["child", "cid", 1, None, False, 3, None, 10, None],
        ["child", "parent_id", 2, None, False, 3, None, 10, None],
        ["child", "qty", 3, "(0)", True, 131, None, 9, 2],
        ["child", "note", 4, None, True, 129, 30, None, None]]
    assert cols(results[11], 3, 4) == [["O'Brien", "x"]]


def test_indexes_and_constraints(results):
    indexes, constraints, parent_keys = results[3], results[4], results[5]
    # table, index name, column, ordinal position, collation (1 ascending, 2 descending), unique
    assert cols(indexes, 3, 6, 18, 17, 21, 8) == [
        ["child", "ix_child_qty", "qty", 1, 2, False], ["child", "ix_child_qty", "note", 2, 1, False],
        ["child", "PK_child", "cid", 1, 1, True]]
    assert cols(constraints, 3, 6, 7) == [["PK_child", "child", "PRIMARY KEY"],
                                          ["FK_child_parent", "child", "FOREIGN KEY"]]
    assert cols(parent_keys, 3, 7) == [["PK_parent", "PRIMARY KEY"]]
    assert cols(results[12], 3, 6, 7) == [["FK_child_parent", "child", "FOREIGN KEY"]]
    assert cols(results[9], 3, 4, 5) == [["child", "PK_child", 1], ["child", "ix_child_qty", 0],
                                         ["parent", "PK_parent", 1], ["parent", "uq_code", 1]]
    assert results[10][1] == [
        ["catdb", "dbo", "child", "FK_child_parent", "parent_id", 1], ["catdb", "dbo", "child", "PK_child", "cid", 1],
        ["catdb", "dbo", "parent", "PK_parent", "id", 1], ["catdb", "dbo", "parent", "uq_code", "code", 1]]


def test_databases_and_procedures(results):
    dbs, procs, params = results[6], results[7], results[8]
    assert dbs[0] == ["DATABASE_NAME", "DATABASE_SIZE", "REMARKS"]
    assert {"catdb", "master", "tempdb"} <= {r[0] for r in dbs[1]}
    names = [r[2] for r in procs[1]]
    assert {"inout;1", "numbered;1", "numbered;2"} <= set(names)
    assert {r[1] for r in procs[1]} == {"dbo"}
    # procedure, parameter, ordinal, parameter type (2 output), OLE DB data type
    assert cols(params, 3, 4, 5, 6, 10) == [["inout;1", "@out", 2, 2, 3]]
