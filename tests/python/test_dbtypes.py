"""The DB-API type objects: membership, items, str and their read-only,
identity-only nature."""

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
