"""The binary type: construction, the value attribute, repr/str, the
read-only buffer and comparisons."""

import array
import ctypes

import pytest


@pytest.mark.parametrize("value, expected", [
    (b"", b""),
    (b"\x00\x01\xff", b"\x00\x01\xff"),
    ("abc", b"abc"),
    ("\u00e9\u20ac", "\u00e9\u20ac".encode("utf-8")),
    ("ab\x00cd", b"ab"),                 # text ends at the first zero character
    ("\x00", b""),
    (bytearray(b"xyz"), b"xyz"),
    (array.array("h", [1, -2]), array.array("h", [1, -2]).tobytes()),
    (memoryview(b"abcdef")[1:4], b"bcd"),
    (memoryview(bytearray(b"qrs")), b"qrs"),
])
def test_construction(tavrin, value, expected):
    for make in (tavrin.Binary, tavrin.binary, lambda v: tavrin.binary(value=v)):
        b = make(value)
        assert type(b) is tavrin.binary
        assert b.value == expected and type(b.value) is bytes
        assert bytes(b) == expected


def test_construction_from_binary_and_copies(tavrin):
    src = bytearray(b"abc")
    b = tavrin.Binary(src)
    src[0] = ord("z")                    # the binary holds its own bytes
    assert b.value == b"abc"
    again = tavrin.Binary(b)
    assert again.value == b"abc" and again == b


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((b"a", b"b"), {}),
    ((b"a",), {"value": b"b"}),
])
def test_wrong_argument_count(tavrin, args, kwargs):
    with pytest.raises(tavrin.ProgrammingError, match="^incorrect number of arguments$"):
        tavrin.binary(*args, **kwargs)


@pytest.mark.parametrize("value, error", [
    (5, TypeError),
    (None, TypeError),
    (1.5, TypeError),
    (memoryview(b"abcdef")[::2], BufferError),   # not contiguous
    ("\ud800", UnicodeEncodeError),
])
def test_refused_values(tavrin, value, error):
    with pytest.raises(error):
        tavrin.Binary(value)


def test_wrong_keyword(tavrin):
    with pytest.raises(TypeError):
        tavrin.binary(data=b"x")


def test_value_attribute(tavrin):
    b = tavrin.Binary(b"one")
    b.value = "two"
    assert b.value == b"two"
    b.value = bytearray(b"three")
    assert b.value == b"three"
    # A refused value leaves the object without one.
    with pytest.raises(TypeError):
        b.value = 42
    assert b.value is None
    assert str(b) == "b''"
    assert repr(b).endswith("; value=b''>")
    assert bytes(b) == b"" and b == b"" and b != b"x"
    b.value = b"back"
    assert b.value == b"back"
    del b.value
    assert b.value is None


def test_repr_and_str(tavrin):
    b = tavrin.Binary(b"a'b\x00")
    assert repr(b) == "<tavrin.binary object at %s; value=%r>" % (hex(id(b)), b"a'b\x00")
    assert str(b) == str(b"a'b\x00")


def test_buffer_is_read_only(tavrin):
    b = tavrin.Binary(b"data")
    m = memoryview(b)
    assert m.readonly and m.tobytes() == b"data"
    assert m.ndim == 1 and m.itemsize == 1 and m.format == "B" and m.shape == (4,)
    assert m.obj is b.value                 # the view is over the held bytes
    with pytest.raises(TypeError):
        m[0] = 0
    # A writable request, as a C consumer makes it.
    get_buffer = ctypes.pythonapi.PyObject_GetBuffer
    get_buffer.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
    view = (ctypes.c_byte * 256)()
    pybuf_writable = 0x0001
    with pytest.raises(BufferError, match="^binary object is read-only$"):
        get_buffer(b, ctypes.addressof(view), pybuf_writable)
    m.release()
    assert b.value == b"data"


def test_buffer_of_empty_binary(tavrin):
    b = tavrin.Binary(b"x")
    with pytest.raises(TypeError):
        b.value = object()
    m = memoryview(b)
    assert m.tobytes() == b"" and m.readonly


@pytest.mark.parametrize("other, equal", [
    (b"abc", True),
    (b"abd", False),
    (b"ab", False),
    (b"abc\x00", False),
    ("abc", True),
    ("abc\x00zzz", True),                 # str compares up to its first zero
    ("ab", False),
    (5, None),
    (None, None),
])
def test_comparison(tavrin, other, equal):
    b = tavrin.Binary(b"abc")
    if equal is None:
        assert b.__eq__(other) is NotImplemented
        assert (b == other) is False and (b != other) is True
    else:
        assert (b == other) is equal and (other == b) is equal
        assert (b != other) is (not equal) and (other != b) is (not equal)


def test_comparison_between_binaries(tavrin):
    a = tavrin.Binary(b"abc")
    assert a == a and a == tavrin.Binary("abc") and a != tavrin.Binary(b"ab")
    empty = tavrin.Binary(b"x")
    del empty.value
    assert empty == tavrin.Binary(b"") and empty == b"" and empty != a


@pytest.mark.parametrize("op", ["__lt__", "__le__", "__gt__", "__ge__"])
def test_ordering_is_not_implemented(tavrin, op):
    b = tavrin.Binary(b"abc")
    assert getattr(b, op)(b"abc") is NotImplemented
    with pytest.raises(TypeError):
        b < b"abd"


def test_unhashable(tavrin):
    with pytest.raises(TypeError):
        hash(tavrin.Binary(b"abc"))


def test_subclass(tavrin):
    class Tagged(tavrin.binary):
        def __init__(self, value, tag):
            super().__init__(value)
            self.tag = tag

    t = Tagged("xyz", tag=1)
    assert t.value == b"xyz" and t.tag == 1 and t == b"xyz"
    assert bytes(t) == b"xyz"
    t.self_ref = t                        # a cycle the collector must free
    del t
