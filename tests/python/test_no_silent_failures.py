"""No failure passes as success, and every refusal names its real cause:
a server error in a later statement of a batch fails the execute although
only the first result set is kept; rowcount is -1 when the server sent no
count (SET NOCOUNT ON); a named marker used twice takes its one value at
each place; a lone surrogate in the SQL text is a DataError; callproc of a
missing procedure reports the server's 2812; connect's docstring names only
keys connect takes."""

import re

import pytest


@pytest.mark.parametrize("sql, number, text", [
    ("SELECT 1; SELECT 1/0", 8134, "Divide by zero error encountered."),
    ("SELECT 1 AS a; SELECT 2 AS b; SELECT 7 % 0", 8134, "Divide by zero error encountered."),
    ("SELECT 1; SELECT * FROM no_such_table", 208, "Invalid object name 'no_such_table'."),
    ("SELECT 1; SELECT CAST('x' AS date)", 241, "Conversion failed when converting date and/or time"),
])
def test_error_in_a_later_statement_fails_the_execute(tavrin, cur, sql, number, text):
    with pytest.raises(tavrin.DatabaseError) as info:
        cur.execute(sql)
    assert text in str(info.value)
    assert info.value.error_code == str(number)
    # The connection goes on: the next statement runs and reads its own rows.
    cur.execute("SELECT 5")
    assert cur.fetchall() == [(5,)]


def test_later_statements_without_errors_keep_the_first_result(cur):
    cur.execute("SELECT 1 AS a UNION ALL SELECT 2; SELECT 3 AS b")
    assert [d[0] for d in cur.description] == ["a"]
    assert cur.fetchall() == [(1,), (2,)]


def test_later_statements_run_before_execute_returns(cur):
    cur.execute("CREATE TABLE #later (i INT)")
    cur.execute("SELECT 1; INSERT INTO #later VALUES (7)")
    assert cur.fetchall() == [(1,)]
    cur.execute("SELECT i FROM #later")
    assert cur.fetchall() == [(7,)]


def test_rowcount_without_a_count_from_the_server(cur):
    cur.execute("CREATE TABLE #counted (i INT)")
    cur.execute("INSERT INTO #counted VALUES (1)")
    assert cur.rowcount == 1
    cur.execute("UPDATE #counted SET i = 2 WHERE i = 99")
    assert cur.rowcount == 0                   # a count of no rows is a count
    cur.execute("SET NOCOUNT ON; INSERT INTO #counted VALUES (3)")
    assert cur.rowcount == -1
    cur.execute("SET NOCOUNT ON; INSERT INTO #counted VALUES (:v)", {"v": 4})
    assert cur.rowcount == -1
    cur.execute("SET NOCOUNT OFF; UPDATE #counted SET i = i + 1")
    assert cur.rowcount == 3


@pytest.mark.parametrize("sql, params, row", [
    ("SELECT :a, :a", {"a": 1}, (1, 1)),
    ("SELECT :a, :b, :a", {"a": "x", "b": 2}, ("x", 2, "x")),
    ("SELECT :a + 1, :A", {"a": 5}, (6, 5)),
])
def test_a_repeated_marker_takes_its_value_at_each_place(cur, sql, params, row):
    cur.execute(sql, params)
    assert cur.fetchone() == row


def test_a_repeated_marker_by_position(tavrin, cur):
    cur.execute("SELECT :a, :a", (1, 2))
    assert cur.fetchone() == (1, 2)
    with pytest.raises(tavrin.ProgrammingError, match="^no value given for the repeated parameter `a`: "):
        cur.execute("SELECT :a, :a", (1,))


def test_a_repeated_marker_still_needs_its_value(tavrin, cur):
    with pytest.raises(tavrin.ProgrammingError, match="no value given for parameter `b`"):
        cur.execute("SELECT :a, :b, :a", {"a": 1})
    with pytest.raises(tavrin.Error, match="parameter `c` not found"):
        cur.execute("SELECT :a, :a", {"a": 1, "c": 2})


@pytest.mark.parametrize("call", [
    lambda cur: cur.execute("SELECT '\ud800'"),
    lambda cur: cur.execute("SELECT N'a\udfff' AS x WHERE 1 = :p", {"p": 1}),
    lambda cur: cur.executemany("INSERT INTO t VALUES ('\ud800', :p)", [{"p": 1}]),
    lambda cur: cur.callproc("dbo.\ud800"),
])
def test_lone_surrogate_in_sql_text(tavrin, cur, call):
    with pytest.raises(tavrin.DataError, match=r"lone surrogate at index \d+"):
        call(cur)
    cur.execute("SELECT 1")
    assert cur.fetchall() == [(1,)]


def test_lone_surrogate_index_is_named(tavrin, cur):
    with pytest.raises(tavrin.DataError, match="^SQL text holds a lone surrogate at index 8$"):
        cur.execute("SELECT '\ud800'")


@pytest.mark.parametrize("params", [(1,), [1, "two"], {"x": 1}, None])
def test_callproc_of_a_missing_procedure(tavrin, cur, params):
    args = () if params is None else (params,)
    with pytest.raises((tavrin.ProgrammingError, tavrin.OperationalError)) as info:
        cur.callproc("dbo.no_such_proc", *args)
    message = str(info.value)
    assert "Could not find stored procedure" in message and "no_such_proc" in message
    assert info.value.error_code == "2812"
    assert "incorrect number of parameter values" not in message
    cur.execute("SELECT 1")
    assert cur.fetchall() == [(1,)]


def test_callproc_of_a_missing_procedure_refuses_odd_names(tavrin, cur):
    with pytest.raises(tavrin.Error, match="parameter `x; DROP TABLE t` not found"):
        cur.callproc("dbo.no_such_proc", {"x; DROP TABLE t": 1})


def test_callproc_of_an_existing_procedure_still_binds(cur):
    assert cur.callproc("dbo.inout", (3, 4)) == (3, 10)


def connect_doc_keys(tavrin):
    doc = tavrin.connect.__doc__
    listed = doc.split("Parameters:", 1)[1]
    return re.findall(r"^\s+(\w+)\s+- ", listed, re.M)


def test_connect_doc_lists_keys_connect_takes(tavrin, test_server):
    keys = connect_doc_keys(tavrin)
    assert keys and "Authentication" not in keys
    values = {"Server": "127.0.0.1", "Port": str(test_server.port), "UserId": "sa",
              "Password": test_server.password, "Database": "master", "PoolId": "0",
              "DisablePooling": "True"}
    assert set(keys) <= set(values)
    text = ";".join("%s=%s" % (k, values[k]) for k in keys)
    for k in ("Server", "Port", "UserId", "Password"):
        if k not in keys:
            text += ";%s=%s" % (k, values[k])
    c = tavrin.connect(text)
    try:
        cur = c.cursor()
        cur.execute("SELECT DB_NAME()")
        assert cur.fetchone() == ("master",)
    finally:
        c.close()


def test_connect_refuses_authentication_key(tavrin, test_server):
    with pytest.raises(tavrin.Error):
        tavrin.connect("Server=127.0.0.1;Port=%d;UserId=sa;Password=%s;Authentication=SQL Server"
                       % (test_server.port, test_server.password))
