"""Importing the module: attributes, exception classes, type objects, the
special numbers, the module doc and re-import."""

import importlib
import sys

import pytest


@pytest.mark.parametrize("name, value", [
    ("apilevel", "2.0"),
    ("threadsafety", 2),
    ("paramstyle", "named"),
    ("version", "1.3.0"),
])
def test_dbapi_attributes(tavrin, name, value):
    got = getattr(tavrin, name)
    assert got == value
    assert type(got) is type(value)


@pytest.mark.parametrize("name, base", [
    ("Warning", Exception),
    ("Error", Exception),
    ("InterfaceError", "Error"),
    ("DatabaseError", "Error"),
    ("DataError", "DatabaseError"),
    ("OperationalError", "DatabaseError"),
    ("IntegrityError", "DatabaseError"),
    ("InternalError", "DatabaseError"),
    ("ProgrammingError", "DatabaseError"),
    ("NotSupportedError", "DatabaseError"),
    ("TdsOperationalError", "OperationalError"),
])
def test_exception_classes(tavrin, name, base):
    cls = getattr(tavrin, name)
    if isinstance(base, str):
        base = getattr(tavrin, base)
    assert cls.__bases__ == (base,)
    assert cls.__module__ == "tavrin" and cls.__name__ == name
    with pytest.raises(base):
        raise cls("x")


STRING_CODES = {317: "char", 318: "varchar", 319: "text", 320: "nchar",
                321: "nvarchar", 322: "ntext"}
BINARY_CODES = {323: "binary", 324: "varbinary", 325: "image"}
NUMBER_CODES = {301: "bit", 302: "tinyint", 303: "smallint", 304: "int",
                305: "bigint", 306: "decimal", 307: "smallmoney", 308: "money",
                309: "float", 310: "real"}
DATETIME_CODES = {311: "datetime", 312: "smalldatetime", 313: "date",
                  314: "time", 315: "datetime2", 316: "datetimeoffset",
                  326: "timestamp"}
ROWID_CODES = {327: "uniqueidentifier"}

TYPE_OBJECTS = [
    ("STRING", STRING_CODES),
    ("BINARY", BINARY_CODES),
    ("NUMBER", NUMBER_CODES),
    ("DATETIME", DATETIME_CODES),
    ("ROWID", ROWID_CODES),
    ("SPECIFIC", {}),
]


@pytest.mark.parametrize("name, codes", TYPE_OBJECTS)
def test_type_objects(tavrin, name, codes):
    obj = getattr(tavrin, name)
    assert type(obj).__name__ == "dbtype" and type(obj).__module__ == "tavrin"
    assert obj.name == name
    assert len(obj) == len(codes)
    # The dict in the order of the code lists (306 once although listed twice).
    assert list(obj.values.items()) == list(codes.items())


def test_type_objects_are_disjoint_and_miss_variant_and_xml(tavrin):
    seen = {}
    for name, _ in TYPE_OBJECTS:
        for code in getattr(tavrin, name).values:
            assert code not in seen, (code, name, seen.get(code))
            seen[code] = name
    assert sorted(seen) == list(range(301, 328))
    for name, _ in TYPE_OBJECTS:
        assert 328 not in getattr(tavrin, name)
        assert 329 not in getattr(tavrin, name)


def test_special_numbers_and_binary_type_are_attributes(tavrin):
    assert type(tavrin.NaN).__name__ == "NaN"
    assert type(tavrin.Infinity).__name__ == "Infinity"
    # Negative infinity is kept by the module but is no attribute.
    assert not [n for n in dir(tavrin) if "neg" in n.lower()]
    assert (-tavrin.Infinity) not in vars(tavrin).values()
    assert tavrin.Binary(b"x").__class__ is tavrin.binary


def test_module_doc(tavrin):
    doc = tavrin.__doc__
    assert "DB-API 2.0" in doc and "SQL Server" in doc
    assert doc.rstrip().endswith("Version: 1.3.0")
    assert "://" not in doc and "www." not in doc and "Homepage" not in doc
    for name in ("Date", "Time", "Timestamp", "DateFromTicks",
                 "TimeFromTicks", "TimestampFromTicks", "Binary"):
        assert getattr(tavrin, name).__doc__.startswith(name + "(")


def test_second_import_reuses_the_types(tavrin):
    first = sys.modules.pop("tavrin")
    try:
        again = importlib.import_module("tavrin")
        assert again is not first
        for name in ("binary", "Error", "OperationalError", "TdsOperationalError"):
            assert getattr(again, name) is getattr(first, name)
        assert type(again.STRING) is type(first.STRING)
        assert type(again.NaN) is type(first.NaN)
    finally:
        sys.modules["tavrin"] = first
