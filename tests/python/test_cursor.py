"""Cursor objects against the test server: execute with parameters by
name and by position, executemany (batch and row-by-row paths), every
fetch method and iteration, row shapes, scrolling, rowcount, description,
transactions around statements, the state machine and its error texts."""

import itertools
import time

import pytest

_names = itertools.count(1)


def table_name(prefix="t"):
    return f"{prefix}_{next(_names)}"


# ---------------------------------------------------------------------------
# The main script, at every protocol version the server can speak.

@pytest.mark.parametrize("version", [
    # At 7.1 the batch's values go by name (the renamed repeated markers).
    "7.4", "7.3", "7.1",
])
def test_script_at_version(tavrin, test_server_factory, version):
    server = test_server_factory(version)
    conn = server.connect(tavrin)
    cur = conn.cursor()
    t = table_name("script")
    assert cur.execute(f"CREATE TABLE {t} (id INT NOT NULL, name NVARCHAR(40), amount FLOAT)") is cur
    rows = [(i, f"name {i}", i * 0.5) for i in range(5000)]
    cur.executemany(f"INSERT INTO {t} (id, name, amount) VALUES (:id, :name, :amount)", rows)
    assert cur.rowcount == 5000
    assert cur.description is None

    cur.execute(f"SELECT id, name, amount FROM {t} WHERE id >= :lo AND id < :hi ORDER BY id",
                {"hi": 13, "lo": 10})
    assert [d[0] for d in cur.description] == ["id", "name", "amount"]
    assert cur.rowcount == 3
    assert cur.fetchone() == (10, "name 10", 5.0)
    assert cur.fetchmany(1) == [(11, "name 11", 5.5)]
    assert cur.fetchall() == [(12, "name 12", 6.0)]
    assert cur.fetchall() == []
    assert cur.fetchone() is None

    cur.execute(f"SELECT id FROM {t} WHERE id < :a OR id = :b ORDER BY id", (3, 4999))
    assert [r[0] for r in cur] == [0, 1, 2, 4999]

    cur.execute(f"SELECT COUNT(*) AS n, SUM(id) AS s FROM {t}")
    assert cur.fetchone() == (5000, sum(range(5000)))
    cur.close()
    conn.close()


def test_batch_insert_goes_as_one_array(tavrin, test_server, conn, cur):
    t = table_name()
    cur.execute(f"CREATE TABLE {t} (id INT)")
    before = len(test_server.events("request"))
    cur.executemany(f"INSERT INTO {t} VALUES (:id)", [(i,) for i in range(50)])
    assert cur.rowcount == 50
    requests = test_server.wait_events("request", before + 1)[before:]
    # Far fewer requests than parameter sets: the sets went as a batch.
    assert 1 <= len(requests) < 50
    cur.execute(f"SELECT COUNT(*) FROM {t}")
    assert cur.fetchone() == (50,)


def test_rowcount_sums_row_by_row(cur):
    t = table_name()
    cur.execute(f"CREATE TABLE {t} (id INT, g INT)")
    cur.executemany(f"INSERT INTO {t} VALUES (:id, :g)", [(i, i % 3) for i in range(9)])
    # UPDATE is DML too; three sets touching 3 rows each.
    cur.executemany(f"UPDATE {t} SET id = id + 100 WHERE g = :g", [(0,), (1,), (2,)])
    assert cur.rowcount == 9
    cur.execute(f"DELETE FROM {t} WHERE g = :g", {"g": 1})
    assert cur.rowcount == 3


def test_executemany_select_runs_every_set(test_server, cur):
    t = table_name("sel")
    cur.execute(f"CREATE TABLE {t} (id INT)")
    cur.executemany(f"INSERT INTO {t} VALUES (:id)", [(1,), (2,), (3,)])
    marker = f"SELECT id FROM {t} WHERE id = "
    cur.executemany(marker + ":id", [(1,), (2,), (3,)])
    runs = [s for s in test_server.batch_texts() if s.startswith(marker)]
    assert len(runs) == 3
    # The rows are those of the last set.
    assert cur.fetchall() == [(3,)]


def test_executemany_with_no_sets_runs_nothing(cur):
    # A run with every parameter null would insert a row nobody asked for.
    t = table_name()
    cur.execute(f"CREATE TABLE {t} (id INT)")
    cur.executemany(f"INSERT INTO {t} VALUES (:id)", [])
    assert cur.rowcount == 0
    cur.execute(f"SELECT COUNT(*) FROM {t}")
    assert cur.fetchone() == (0,)


@pytest.mark.parametrize("params", [
    ({"b": 2, "a": 1}),      # by name; dict order does not matter
    ({"A": 1, "B": 2}),      # names ignore case
    ((1, 2)),                # by position
    ([1, 2]),
])
def test_binding_forms(cur, params):
    cur.execute("SELECT :a AS a, :b AS b", params)
    assert cur.fetchone() == (1, 2)


def test_extra_arguments_bind_by_position(cur):
    cur.execute("SELECT :a AS a, :b AS b", 1, 2)
    assert cur.fetchone() == (1, 2)


def test_string_literal_marker_untouched(cur):
    cur.execute("SELECT ':name' AS s, :v AS v", {"v": 5})
    assert cur.fetchone() == (":name", 5)


@pytest.mark.parametrize("column, value", [
    ("DECIMAL(20,4)", "decimal:12345678901.2345"),
    ("MONEY", "decimal:-12.3456"),
    ("DATETIMEOFFSET", "aware"),
    ("NVARCHAR(20)", "h\u00e9llo \u2713"),
    ("VARBINARY(MAX)", b"\x00\xff" * 5000),
    ("BIT", True),
    ("FLOAT", -1.5e300),
    ("BIGINT", -2 ** 63),
])
def test_typed_columns_round_trip(cur, column, value):
    import datetime
    import decimal
    if value == "aware":
        tz = datetime.timezone(datetime.timedelta(hours=-3, minutes=-30))
        value = datetime.datetime(2020, 1, 2, 3, 4, 5, 123456, tz)
    elif isinstance(value, str) and value.startswith("decimal:"):
        value = decimal.Decimal(value[8:])
    t = table_name("typed")
    cur.execute(f"CREATE TABLE {t} (v {column})")
    cur.execute(f"INSERT INTO {t} VALUES (:v)", {"v": value})
    cur.execute(f"SELECT v FROM {t}")
    got = cur.fetchone()[0]
    assert (bytes(got) if isinstance(value, bytes) else got) == value


def test_long_text_parameter(cur):
    t = table_name()
    cur.execute(f"CREATE TABLE {t} (v NVARCHAR(MAX))")
    long_text = "x" * 70000
    cur.executemany(f"INSERT INTO {t} VALUES (:v)", [(long_text,), ("short",)])
    cur.execute(f"SELECT v FROM {t} ORDER BY LEN(v)")
    assert cur.fetchall() == [("short",), (long_text,)]


# ---------------------------------------------------------------------------
# Errors with class and text.

def _closed(cur):
    cur.close()
    return cur


@pytest.mark.parametrize("call, cls, message", [
    (lambda c: c.execute(), "ProgrammingError", "no query specified"),
    (lambda c: c.execute("   \t"), "ProgrammingError", "invalid query specified"),
    (lambda c: c.execute(5), "ProgrammingError", "invalid query specified"),
    (lambda c: c.executemany("", []), "ProgrammingError", "cannot execute a cursor with an empty query"),
    (lambda c: c.execute("select 1", None), "OperationalError", "incorrect number of parameter values"),
    (lambda c: c.execute("select :a", (1, 2)), "OperationalError", "incorrect number of parameter values"),
    (lambda c: c.execute("select :a, :b", {"c": 1, "a": 2}), "OperationalError", "parameter `c` not found"),
    (lambda c: c.fetchone(), "ProgrammingError", "cannot fetch from a cursor which is not executed yet"),
    (lambda c: c.scroll(0), "ProgrammingError", "cannot fetch from a cursor which is not executed yet"),
    (lambda c: c.execute("CREATE TABLE " + table_name() + " (i INT)").fetchall(),
     "ProgrammingError", "the cursor does not return rows"),
    (lambda c: _closed(c).execute("select 1"), "InterfaceError", "the cursor already closed"),
    (lambda c: _closed(c).fetchone(), "InterfaceError", "the cursor already closed"),
    (lambda c: _closed(c).close(), "InterfaceError", "the cursor already closed"),
    (lambda c: setattr(_closed(c), "rowtype", list), "InterfaceError", "the cursor already closed"),
    (lambda c: c.execute("select 1").scroll(0, "sideways"), "ProgrammingError", "invalid scroll mode"),
    (lambda c: setattr(c, "rowtype", "text"), "ProgrammingError", "invalid row type"),
    (lambda c: setattr(c, "rowtype", str), "ProgrammingError", "invalid row type"),
    (lambda c: setattr(c, "rowtype", 3), "ProgrammingError", "invalid row type"),
])
def test_errors(tavrin, cur, call, cls, message):
    with pytest.raises(getattr(tavrin, cls)) as info:
        call(cur)
    assert str(info.value) == message


def test_inputsize_errors(tavrin, cur):
    cur.setinputsizes(10)
    with pytest.raises(tavrin.OperationalError, match="^incorrect number of inputsizes, expected 2$"):
        cur.execute("select :a, :b", (1, 2))
    cur.setinputsizes(1.5, None)
    with pytest.raises(tavrin.OperationalError, match="^invalid inputsize, must be an `int` or Type Object$"):
        cur.execute("select :a, :b", (1, 2))
    cur.setinputsizes((20, str))
    cur.execute("select :a, :b", ("x", "y"))
    assert cur.fetchone() == ("x", "y")
    cur.setinputsizes()
    cur.execute("select :a", (7,))
    assert cur.fetchone() == (7,)


@pytest.mark.parametrize("sql,text,code", [
    ("SELECT * FROM no_such_table", "Invalid object name 'no_such_table'.", "208"),
    # two rows come before the error: the statement still fails
    ("SELECT TOP 5 CAST(n * 1000000000 AS INT) FROM tavrin_numbers ORDER BY n",
     "Arithmetic overflow error converting expression to data type int.", "8115"),
])
def test_server_error_attributes(tavrin, cur, sql, text, code):
    with pytest.raises(tavrin.OperationalError) as info:
        cur.execute(sql)
    e = info.value
    assert text in str(e)
    assert isinstance(e, tavrin.DatabaseError)
    assert e.error_code == code
    assert e.severity_class == "16"
    # The cursor still works after the failure.
    cur.execute("SELECT 1")
    assert cur.fetchone() == (1,)


def test_named_cursor_executes_once(tavrin, conn):
    cur = conn.cursor("c1")
    cur.execute("SELECT 1")
    with pytest.raises(tavrin.ProgrammingError, match="^named cursor can not be executed more than once$"):
        cur.execute("SELECT 1")


# ---------------------------------------------------------------------------
# Fetching, row shapes, scrolling.

@pytest.fixture
def three(cur):
    t = table_name("three")
    cur.execute(f"CREATE TABLE {t} (id INT, name NVARCHAR(10))")
    cur.executemany(f"INSERT INTO {t} VALUES (:id, :name)", [(1, "a"), (2, "b"), (3, "c")])
    cur.execute(f"SELECT id, name FROM {t} ORDER BY id")
    return cur


def test_fetch_sequence(three):
    cur = three
    assert cur.rownumber == 0
    assert cur.fetchone() == (1, "a")
    assert cur.rownumber == 1
    assert cur.fetchmany(2) == [(2, "b"), (3, "c")]
    assert cur.rownumber == 3
    assert cur.fetchall() == []
    assert cur.fetchone() is None
    assert list(cur) == []
    with pytest.raises(StopIteration):
        cur.next()


def test_next_and_iteration(three):
    assert three.next() == (1, "a")
    assert [r for r in three] == [(2, "b"), (3, "c")]


@pytest.mark.parametrize("arraysize, size, expected, after", [
    (0, None, 1, 1),   # arraysize 0 becomes 1 for good
    (2, None, 2, 2),
    (1, -5, 1, 1),
    (1, 5, 3, 1),
])
def test_fetchmany_sizes(three, arraysize, size, expected, after):
    three.arraysize = arraysize
    rows = three.fetchmany() if size is None else three.fetchmany(size)
    assert len(rows) == expected
    assert three.arraysize == after


@pytest.mark.parametrize("value, shape", [
    (tuple, tuple), (list, list), (dict, dict),
    ("Tuple", tuple), ("  list ", list), ("DICT", dict),
])
def test_rowtype(three, value, shape):
    three.rowtype = value
    assert three.rowtype is shape
    row = three.fetchone()
    assert type(row) is shape
    assert (row == {"id": 1, "name": "a"}) if shape is dict else (list(row) == [1, "a"])


def test_dict_rows_keyed_by_description_names(cur):
    t1, t2 = table_name("j"), table_name("j")
    for t, v in ((t1, 1), (t2, 2)):
        cur.execute(f"CREATE TABLE {t} (x INT, y INT)")
        cur.execute(f"INSERT INTO {t} VALUES (:v, :w)", {"v": v, "w": v})
    cur.rowtype = dict
    cur.execute(f"SELECT {t1}.x, {t2}.x, {t1}.y FROM {t1}, {t2}")
    row = cur.fetchone()
    names = [d[0] for d in cur.description]
    assert list(row.keys()) == list(dict.fromkeys(names))
    assert row[names[0]] == 1 and row[names[-1]] == 1


def test_scroll(tavrin, three):
    cur = three
    assert cur.scroll(2, mode="absolute") is cur
    assert cur.fetchone() == (3, "c")
    cur.scroll(0, "ABSOLUTE")
    assert cur.fetchone() == (1, "a")
    cur.scroll(1)
    assert cur.fetchone() == (3, "c")
    cur.scroll(-2, "relative")
    assert cur.fetchone() == (2, "b")
    cur.scroll(-2)
    assert cur.fetchone() == (1, "a")
    for value, mode in [(-2, "relative"), (3, "absolute"), (-1, "absolute")]:
        with pytest.raises(IndexError, match="^invalid scroll value$"):
            cur.scroll(value, mode)
    assert cur.fetchone() == (2, "b")


def test_failed_fetchall_leaves_the_rows_around_the_failing_one(cur):
    # Text that is no UTF-8 stops the fetchall at the third row; the rows
    # before it and after it can still be reached, and the failing one
    # fails again when it is fetched again.
    t = table_name("bad")
    cur.execute(f"CREATE TABLE {t} (id INT, v VARBINARY(20))")
    cur.executemany(f"INSERT INTO {t} VALUES (:id, :v)", [(1, b"a"), (2, b"b"), (3, b"\xff\xfe"), (4, b"d")])
    cur.addtypecast("v", str)
    cur.execute(f"SELECT id, v FROM {t} ORDER BY id")
    with pytest.raises(UnicodeDecodeError):
        cur.fetchall()
    assert cur.fetchone() == (4, "d")  # the fetch goes on after the failing row
    cur.scroll(0, "absolute")
    assert cur.fetchmany(2) == [(1, "a"), (2, "b")]
    with pytest.raises(UnicodeDecodeError):
        cur.fetchone()
    cur.scroll(1, "absolute")
    assert cur.fetchone() == (2, "b")
    cur.scroll(3, "absolute")
    assert cur.fetchall() == [(4, "d")]
    assert cur.rowcount == 4


def test_scroll_below_first_row(three):
    with pytest.raises(IndexError, match="^invalid scroll value$"):
        three.scroll(-1)


def test_state_repr_and_attributes(tavrin, conn):
    cur = conn.cursor()
    assert repr(cur).endswith("cursor state: NEW>")
    assert cur.rowcount == -1
    assert cur.rownumber is None
    assert cur.lastrowid is None
    assert cur.connection is conn
    assert cur.arraysize == 1
    assert cur.description is None
    cur.execute("CREATE TABLE " + table_name() + " (i INT)")
    assert cur.lastrowid is None  # no command answers it: None, never an error
    cur.execute("SELECT 1 AS one")
    assert "cursor state: EXECUTED" in repr(cur)
    assert cur.lastrowid is None
    cur.fetchall()
    assert "cursor state: FETCHED" in repr(cur)
    cur.close()
    assert "cursor state: CLOSED" in repr(cur)
    assert cur.rowcount == -1
    assert cur.rownumber is None


def test_connection_close_closes_cursors(tavrin, test_server):
    conn = test_server.connect(tavrin)
    cur = conn.cursor()
    cur.execute("SELECT 1")
    conn.close()
    with pytest.raises(tavrin.InterfaceError, match="^the cursor already closed$"):
        cur.fetchone()
    assert cur.connection is None
    assert cur.rowcount == -1


def test_cursor_keeps_its_dropped_connection_open(tavrin, test_server):
    import gc
    cur = test_server.connect(tavrin).cursor()  # no other reference to the connection
    gc.collect()
    cur.execute("SELECT @@SPID")
    (spid,) = cur.fetchone()
    assert cur.connection is not None
    conn_id = spid - 50  # the test server's session number

    def closed():
        return [e for e in test_server.events("disconnect") if e.get("conn") == conn_id]
    assert not closed()
    del cur  # the last reference: the connection goes with it
    deadline = time.monotonic() + 5
    while not closed() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert closed()


def test_description_cleared_by_non_query(cur):
    cur.execute("SELECT 1 AS a")
    assert len(cur.description) == 1
    cur.execute("CREATE TABLE " + table_name() + " (i INT)")
    assert cur.description is None


# The same text run again keeps its scanned form, its field descriptors and
# its description only while the columns come back as before: each step
# changes the table through another cursor, then checks description and
# values of the same text run twice.
def test_repeated_statement_follows_its_columns(tavrin, conn, cur):
    t = table_name("again")
    cur.execute(f"CREATE TABLE {t} (id INT NOT NULL, name NVARCHAR(20))")
    cur.executemany(f"INSERT INTO {t} (id, name) VALUES (?, ?)", [(1, "one"), (2, "two")])
    select = f"SELECT * FROM {t} WHERE id = ?"

    def shape():
        return [(d[0], d[1]) for d in cur.description]

    cur.execute(select, (1,))
    first = cur.description
    assert cur.fetchall() == [(1, "one")]
    cur.execute(select, (2,))
    assert cur.description == first
    assert cur.fetchall() == [(2, "two")]

    steps = [
        # A column added: one more field.
        (f"ALTER TABLE {t} ADD extra INT",
         [("id", tavrin.NUMBER), ("name", tavrin.STRING), ("extra", tavrin.NUMBER)], (2, "two", None)),
        # Same count, other names and types.
        (f"DROP TABLE {t}; CREATE TABLE {t} (id INT NOT NULL, amount FLOAT, label VARBINARY(8));"
         f" INSERT INTO {t} (id, amount, label) VALUES (2, 2.5, 0x0102)",
         [("id", tavrin.NUMBER), ("amount", tavrin.NUMBER), ("label", tavrin.BINARY)], (2, 2.5, b"\x01\x02")),
        # Fewer columns, a name of the first shape again.
        (f"DROP TABLE {t}; CREATE TABLE {t} (id INT NOT NULL); INSERT INTO {t} (id) VALUES (2)",
         [("id", tavrin.NUMBER)], (2,)),
    ]
    other = conn.cursor()
    for change, columns, row in steps:
        for statement in change.split("; "):
            other.execute(statement)
        cur.execute(select, (2,))
        assert [name for name, _ in shape()] == [name for name, _ in columns], change
        for (_, code), (_, expected) in zip(shape(), columns):
            assert code == expected, change
        assert cur.fetchall() == [row], change
        # And once more unchanged.
        cur.execute(select, (2,))
        assert cur.fetchall() == [row], change

    # Another text with more markers is scanned anew; back to the first
    # text, its parameter list is the first text's again.
    cur.execute(f"SELECT id FROM {t} WHERE id = ? OR id = ?", (1, 2))
    assert cur.fetchall() == [(2,)]
    with pytest.raises(tavrin.Error, match="incorrect number of parameter values"):
        cur.execute(select, (1, 2))
    with pytest.raises(tavrin.ProgrammingError):
        cur.execute(select)
    cur.execute(select, (2,))
    assert cur.fetchall() == [(2,)]
    # A statement without rows between two runs of the select.
    cur.execute(f"INSERT INTO {t} (id) VALUES (?)", (3,))
    cur.execute(select, (3,))
    assert cur.fetchall() == [(3,)]


# ---------------------------------------------------------------------------
# Transactions around statements.

@pytest.fixture
def manual(tavrin, test_server):
    c = test_server.connect(tavrin)
    t = table_name("tx")
    c.cursor().execute(f"CREATE TABLE {t} (id INT)")
    c.autocommit = False
    yield c, t
    try:
        c.close()
    except tavrin.InterfaceError:
        pass


def count(tavrin, server, t):
    c = server.connect(tavrin)
    cur = c.cursor()
    cur.execute(f"SELECT COUNT(*) FROM {t}")
    n = cur.fetchone()[0]
    c.close()
    return n


def test_rollback_removes_commit_keeps(tavrin, test_server, manual):
    conn, t = manual
    cur = conn.cursor()
    cur.execute(f"INSERT INTO {t} VALUES (1)")
    conn.rollback()
    assert count(tavrin, test_server, t) == 0
    cur.execute(f"INSERT INTO {t} VALUES (1)")
    conn.commit()
    assert count(tavrin, test_server, t) == 1
    # The same statement again after the commit runs in a transaction too.
    cur.execute(f"INSERT INTO {t} VALUES (1)")
    conn.rollback()
    assert count(tavrin, test_server, t) == 1


def test_failing_statement_leaves_no_transaction(tavrin, test_server, manual):
    conn, t = manual
    cur = conn.cursor()
    with pytest.raises(tavrin.OperationalError):
        cur.execute("INSERT INTO no_such_table VALUES (1)")
    before = len(test_server.events("request"))
    conn.rollback()  # nothing to roll back: nothing is sent
    assert len(test_server.events("request")) == before


def test_autocommit_on_commits(tavrin, test_server, manual):
    conn, t = manual
    conn.cursor().execute(f"INSERT INTO {t} VALUES (2)")
    conn.autocommit = True
    assert count(tavrin, test_server, t) == 1


def test_close_rolls_back(tavrin, test_server, manual):
    conn, t = manual
    conn.cursor().execute(f"INSERT INTO {t} VALUES (3)")
    conn.close()
    assert count(tavrin, test_server, t) == 0


@pytest.mark.parametrize("rowtype", [tuple, dict])
def test_hidden_key_columns_are_skipped(cur, rowtype):
    t = table_name("hid")
    cur.execute(f"CREATE TABLE {t} (id INT PRIMARY KEY, name NVARCHAR(10))")
    cur.execute(f"INSERT INTO {t} VALUES (:id, :name)", (1, "one"))
    cur.execute("SET NO_BROWSETABLE ON")
    try:
        cur.rowtype = rowtype
        # The server appends the key column as a hidden column.
        cur.execute(f"SELECT name FROM {t}")
        assert [d[0] for d in cur.description] == ["name"]
        assert cur.fetchall() == ([("one",)] if rowtype is tuple else [{"name": "one"}])
    finally:
        cur.execute("SET NO_BROWSETABLE OFF")


def test_dropped_cursor_is_freed(tavrin, conn):
    import sys
    cur = conn.cursor()
    cur.execute("SELECT 1")
    # Only the variable (and the call's argument) refer to it: the
    # connection's list does not keep it alive.
    assert sys.getrefcount(cur) == 2
    del cur
    other = conn.cursor()
    other.execute("SELECT 2")
    assert other.fetchone() == (2,)
    conn.close()
    with pytest.raises(tavrin.InterfaceError):
        other.execute("SELECT 3")
