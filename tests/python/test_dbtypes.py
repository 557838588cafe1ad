"""The DB-API type objects: membership, equality with the type codes they
hold, items, str and their read-only nature."""

import pytest


@pytest.mark.parametrize("obj, item, expected", [
    ("NUMBER", 304, True),
    ("NUMBER", "int", True),
    ("NUMBER", "INT", False),          # names compare exactly (lower case)
    ("NUMBER", 306, True),
    ("NUMBER", 317, False),
    ("NUMBER", True, False),           # a bool is the int 1: no such code
    ("STRING", 317, True),
    ("STRING", "nvarchar", True),
    ("STRING", "", False),
    ("DATETIME", 326, True),
    ("DATETIME", "timestamp", True),
    ("ROWID", "uniqueidentifier", True),
    ("BINARY", 2 ** 80, False),
    ("SPECIFIC", 304, False),
    ("SPECIFIC", "int", False),
])
def test_membership(tavrin, obj, item, expected):
    assert (item in getattr(tavrin, obj)) is expected


@pytest.mark.parametrize("item", [1.5, None, b"int", (304,), [304]])
def test_membership_of_other_kinds(tavrin, item):
    with pytest.raises(tavrin.NotSupportedError, match="^incorrect argument type$"):
        item in tavrin.NUMBER


def test_items(tavrin):
    s = tavrin.STRING
    assert s[0] == (317, "char")
    assert s[5] == (322, "ntext") and s[-1] == (322, "ntext")
    assert list(s) == list(s.values.items())
    assert [code for code, _ in tavrin.NUMBER] == list(range(301, 311))


@pytest.mark.parametrize("obj, index", [("STRING", 6), ("STRING", -7), ("SPECIFIC", 0)])
def test_item_out_of_range(tavrin, obj, index):
    with pytest.raises(IndexError, match="^index out of range$"):
        getattr(tavrin, obj)[index]


def test_str_is_the_values_dict(tavrin):
    assert str(tavrin.ROWID) == "{327: 'uniqueidentifier'}"
    assert str(tavrin.SPECIFIC) == "{}"


def test_read_only_and_identity(tavrin):
    with pytest.raises(AttributeError):
        tavrin.STRING.name = "X"
    with pytest.raises(AttributeError):
        tavrin.STRING.values = {}
    assert tavrin.STRING == tavrin.STRING
    assert tavrin.STRING != tavrin.BINARY
    assert tavrin.SPECIFIC != tavrin.STRING
    with pytest.raises(TypeError):
        type(tavrin.STRING)()


def test_no_construction_through_subclasses(tavrin):
    class Sub(type(tavrin.STRING)):
        pass
    with pytest.raises(TypeError):
        Sub()


@pytest.mark.parametrize("obj, code", [
    ("STRING", 321), ("STRING", 317), ("BINARY", 325), ("NUMBER", 306),
    ("DATETIME", 326), ("ROWID", 327),
    ("NUMBER", 317), ("STRING", 304), ("SPECIFIC", 304), ("NUMBER", 328), ("NUMBER", True),
])
def test_equality_follows_membership(tavrin, obj, code):
    t = getattr(tavrin, obj)
    held = code in t
    assert (code == t) is held and (t == code) is held
    assert (code != t) is not held and (t != code) is not held


@pytest.mark.parametrize("other", ["int", "varchar", 304.0, None, (304,)])
def test_equality_with_other_kinds_is_false(tavrin, other):
    assert (tavrin.NUMBER == other) is False
    assert (tavrin.NUMBER != other) is True


def test_type_objects_equal_only_themselves_and_stay_hashable(tavrin):
    assert tavrin.NUMBER == tavrin.NUMBER and not (tavrin.NUMBER != tavrin.NUMBER)
    assert tavrin.NUMBER != tavrin.STRING
    rules = {tavrin.STRING: str, tavrin.NUMBER: int}
    assert rules[tavrin.NUMBER] is int
    with pytest.raises(TypeError):
        tavrin.NUMBER < 304


def test_description_type_code_compares_with_type_objects(tavrin, conn):
    cur = conn.cursor()
    cur.execute("SELECT CAST(N'x' AS NVARCHAR(10)) AS s, CAST(1 AS INT) AS n")
    s, n = (d[1] for d in cur.description)
    assert s == tavrin.STRING and s in tavrin.STRING
    assert not (s == tavrin.NUMBER) and s not in tavrin.NUMBER
    assert n == tavrin.NUMBER and n != tavrin.STRING
    assert cur.description[0][1] == tavrin.STRING
