"""cursor.callproc against the bundled test server: the values of the
procedure's arguments come back in a tuple (outputs changed by the call),
typed outputs keep their Python types, and the argument and state checks."""

import decimal

import pytest

PROCEDURES = r'''
import decimal

def _orders(call):
    call.values["total"] = (call.values["id"] or 0) * 10
    return 5
register("dbo.GetOrders", [("@id", "INT"), ("@total", "INT", "OUTPUT")], _orders)

def _typed(call):
    call.values["r"] = 2.5
    call.values["d"] = decimal.Decimal("123456789012345.12345")
    call.values["b"] = b"\x00\xff\x10"
    call.values["s"] = "Grüße " + (call.values["s"] or "")
    return 0
register("dbo.typed_out", [("@r", "REAL", "OUTPUT"), ("@d", "DECIMAL(20,5)", "OUTPUT"),
                           ("@b", "VARBINARY(16)", "OUTPUT"), ("@s", "NVARCHAR(40)", "OUTPUT")], _typed)
register("dbo.noargs", [], lambda call: 0)

def _twice(call):
    x = call.values["x"]
    call.values["x"] = None if x is None else 2 * x
    return 0
register("dbo.twice", [("@x", "INT", "OUTPUT")], _twice)
'''


@pytest.fixture
def cursor(tavrin, procedure_server):
    con = procedure_server.connect(tavrin)
    cur = con.cursor()
    yield cur
    con.close()


@pytest.mark.parametrize("args, expected", [
    # input, output and input/output come back as the arguments' values
    (("dbo.GetOrders", (4, None)), (4, 40)),
    (("dbo.GetOrders", [3, 7]), (3, 30)),
    (("dbo.GetOrders", {"total": 1, "id": 2}), (2, 20)),
    (("dbo.GetOrders", 6, None), (6, 60)),
    # a single value is one argument
    (("dbo.twice", 4), (8,)),
    (("dbo.twice", None), (None,)),
    # a procedure without arguments
    (("dbo.noargs",), None),
    (("dbo.noargs", ()), None),
])
def test_arguments_come_back_in_a_tuple(cursor, args, expected):
    assert cursor.callproc(*args) == expected


def test_typed_outputs_keep_their_types(cursor):
    r, d, b, s = cursor.callproc("dbo.typed_out", (None, None, None, "x"))
    assert type(r) is float and r == 2.5
    assert type(d) is decimal.Decimal and d == decimal.Decimal("123456789012345.12345")
    assert type(b) is bytes and b == b"\x00\xff\x10"
    assert s == "Grüße x"


def test_the_call_goes_by_name_with_the_arguments_only(cursor, procedure_server):
    cursor.callproc("dbo.GetOrders", (5, None))
    calls = [e for e in procedure_server.events("request") if e.get("rpc") == "[dbo].[GetOrders]"]
    assert calls
    names = [p.get("name") for p in calls[-1]["params"]]
    assert len(names) == 2 and not any("RETURN_VALUE" in (n or "") for n in names)


@pytest.mark.parametrize("text, rpc", [
    # a call text the call parser cannot take apart runs as a statement
    ("SET NOCOUNT ON; EXEC dbo.GetOrders :id, :total", "sp_executesql"),
    # a plain call text goes as an RPC by name
    ("EXEC dbo.GetOrders :id, :total", "dbo.GetOrders"),
])
def test_call_texts_through_execute(cursor, procedure_server, text, rpc):
    cursor.execute(text, {"id": 1, "total": 2})
    requests = procedure_server.wait_events("request", 1)
    assert requests[-1].get("rpc") == rpc
    if rpc == "sp_executesql":
        assert requests[-1]["text"].startswith("SET NOCOUNT ON; EXEC dbo.GetOrders @")


def test_the_cursor_stays_usable(cursor):
    cursor.callproc("dbo.GetOrders", (1, None))
    cursor.execute("SELECT 1")
    assert cursor.fetchall() == [(1,)]
    assert cursor.callproc("dbo.GetOrders", (2, None)) == (2, 20)


@pytest.mark.parametrize("args, message", [
    ((), "no procedure specified"),
    (("",), "invalid procedure specified"),
    (("  \t",), "invalid procedure specified"),
    ((12,), "invalid procedure specified"),
])
def test_refused_names(tavrin, cursor, args, message):
    with pytest.raises(tavrin.ProgrammingError, match=message):
        cursor.callproc(*args)


def test_wrong_number_of_values(tavrin, cursor):
    with pytest.raises(tavrin.Error):
        cursor.callproc("dbo.GetOrders", (1,))
    assert cursor.callproc("dbo.GetOrders", (1, None)) == (1, 10)


def test_closed_cursor(tavrin, cursor):
    cursor.close()
    with pytest.raises(tavrin.InterfaceError, match="the cursor already closed"):
        cursor.callproc("dbo.GetOrders", (1, None))
