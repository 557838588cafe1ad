"""The type stub tavrin.pyi against the module it describes: the stub's public
names are exactly the module's public attributes, each of the right kind
(class, function, value), values of the declared type, classes with the
runtime's bases and the runtime's public attributes and methods.

With TAVRIN_INSTALLED=1 the stub checked is the one installed next to the
module (and its copy in the stub-only package tavrin-stubs); otherwise the
one in the source tree.
"""

import ast
import inspect
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
INSTALLED = os.environ.get("TAVRIN_INSTALLED") == "1"


def public(names):
    return {n for n in names if not n.startswith("_")}


def decorator_names(node):
    out = set()
    for d in node.decorator_list:
        if isinstance(d, ast.Name):
            out.add(d.id)
        elif isinstance(d, ast.Attribute):
            out.add(d.attr)
    return out


class Stub:
    """The stub's top-level definitions, read with ast (nothing is executed)."""

    def __init__(self, text):
        self.tree = ast.parse(text)
        self.classes = {}    # name -> ClassDef
        self.functions = {}  # name -> [FunctionDef, ...] (overloads)
        self.values = {}     # name -> annotation node (None for a plain assignment)
        for node in self.tree.body:
            if isinstance(node, ast.ClassDef):
                self.classes[node.name] = node
            elif isinstance(node, ast.FunctionDef):
                self.functions.setdefault(node.name, []).append(node)
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                self.values[node.target.id] = node.annotation
            elif isinstance(node, ast.Assign):
                for t in node.targets:
                    if isinstance(t, ast.Name):
                        self.values[t.id] = None
            elif isinstance(node, (ast.Import, ast.ImportFrom)):
                # Stub imports are not re-exported unless written "import x as x".
                for alias in node.names:
                    assert alias.asname is None or alias.asname != alias.name, \
                        f"the stub re-exports {alias.name}"

    def names(self):
        return set(self.classes) | set(self.functions) | set(self.values)

    def members(self, name):
        """Public names the stub gives class `name` and its stub bases:
        {name: "method" | "property" | "attribute"}."""
        out = {}
        node = self.classes[name]
        for base in node.bases:
            if isinstance(base, ast.Name) and base.id in self.classes:
                out.update(self.members(base.id))
        for item in node.body:
            if isinstance(item, ast.FunctionDef):
                decos = decorator_names(item)
                if "setter" in decos or "deleter" in decos:
                    continue
                out[item.name] = "property" if "property" in decos else "method"
            elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                ann = ast.unparse(item.annotation)
                out[item.target.id] = "classvar" if ann.startswith("ClassVar") else "attribute"
        return {k: v for k, v in out.items() if not k.startswith("_")}

    def base_names(self, name):
        return [ast.unparse(b) for b in self.classes[name].bases]


@pytest.fixture(scope="module")
def stub_path(tavrin):
    if not INSTALLED:
        return ROOT / "tavrin.pyi"
    beside = pathlib.Path(tavrin.__file__).with_name("tavrin.pyi")
    assert beside.is_file(), f"no stub installed next to {tavrin.__file__}"
    package = beside.with_name("tavrin-stubs") / "__init__.pyi"
    assert package.is_file(), "the stub-only package tavrin-stubs is not installed"
    assert package.read_bytes() == beside.read_bytes()
    return beside


@pytest.fixture(scope="module")
def stub(stub_path):
    return Stub(stub_path.read_text(encoding="utf-8"))


# --- a live connection, cursor and description for the types only reached
# through them ---------------------------------------------------------------

@pytest.fixture(scope="module")
def live(tavrin, test_server):
    """Objects of the types the module publishes no attribute for."""
    conn = test_server.connect(tavrin)
    cur = conn.cursor()
    cur.execute("select 1 as a")
    yield {"_Connection": conn, "_Cursor": cur, "_Description": cur.description[0]}
    conn.close()


def runtime_types(tavrin, live):
    """Stub class name -> the runtime type it describes."""
    types = {
        "_DbType": type(tavrin.STRING),
        "_NaN": type(tavrin.NaN),
        "_Infinity": type(tavrin.Infinity),
        "_NegInfinity": type(-tavrin.Infinity),
        "_ConnectionPooling": type(tavrin.connection_pool),
        "_ConnectionPool": type(tavrin.connection_pool[1]),
    }
    for name, obj in live.items():
        types[name] = type(obj)
    return types


def runtime_members(cls):
    """Public attributes a type defines itself or inherits from a base of the
    module (not from object or the built-in exceptions)."""
    out = {}
    for klass in reversed(cls.__mro__):
        if klass in (object, BaseException, Exception):
            continue
        for name, value in vars(klass).items():
            if name.startswith("_"):
                continue
            out[name] = "data" if inspect.isdatadescriptor(value) else \
                "method" if callable(value) or inspect.ismethoddescriptor(value) else "value"
    return out


# --- module level -------------------------------------------------------------

def test_public_names_match_the_module(tavrin, stub):
    module = public(dir(tavrin))
    declared = public(stub.names())
    assert sorted(module - declared) == [], "module attributes missing from the stub"
    assert sorted(declared - module) == [], "stub names the module does not have"


def test_each_name_has_the_declared_kind(tavrin, stub):
    for name in public(stub.classes):
        assert isinstance(getattr(tavrin, name), type), f"{name} is declared a class"
    for name in public(stub.functions):
        obj = getattr(tavrin, name)
        assert inspect.isbuiltin(obj) and not isinstance(obj, type), f"{name} is declared a function"
    for name in public(stub.values):
        obj = getattr(tavrin, name)
        assert not isinstance(obj, type) and not inspect.isbuiltin(obj), f"{name} is declared a value"


def literal_values(annotation):
    """The values of Literal[...], or None for another annotation."""
    if isinstance(annotation, ast.Subscript) and ast.unparse(annotation.value) == "Literal":
        items = annotation.slice.elts if isinstance(annotation.slice, ast.Tuple) else [annotation.slice]
        return [ast.literal_eval(i) for i in items]
    return None


def test_values_have_their_declared_types(tavrin, stub, live):
    types = runtime_types(tavrin, live)
    builtin = {"str": str, "int": int, "bool": bool, "float": float, "bytes": bytes}
    for name, annotation in stub.values.items():
        if name.startswith("_"):
            continue
        value = getattr(tavrin, name)
        literals = literal_values(annotation)
        text = ast.unparse(annotation)
        if literals is not None:
            assert value in literals and type(value) in {type(v) for v in literals}, \
                f"{name} = {value!r}, declared {text}"
        elif text in builtin:
            assert type(value) is builtin[text], f"{name}: {type(value).__name__}, declared {text}"
        elif text in types:
            assert type(value) is types[text], f"{name}: {type(value).__name__}, declared {text}"
        else:
            pytest.fail(f"{name}: the test cannot check the annotation {text}")


def test_exception_hierarchy_matches(tavrin, stub):
    for name in public(stub.classes):
        cls = getattr(tavrin, name)
        bases = stub.base_names(name)
        assert [b.__name__ for b in cls.__bases__] == (bases or ["object"]), name
        for b in cls.__bases__:
            if b.__module__ != "builtins":
                assert getattr(tavrin, b.__name__) is b, f"{name}: base {b.__name__} is not the module's"


# --- classes ------------------------------------------------------------------

def test_every_private_class_has_a_runtime_type(tavrin, stub, live):
    types = runtime_types(tavrin, live)
    private = {n for n in stub.classes if n.startswith("_")}
    assert sorted(private - set(types)) == [], "stub classes with no runtime type"
    for name in private:
        assert "type_check_only" in decorator_names(stub.classes[name]), \
            f"{name} is no module attribute: mark it type_check_only"


def stub_classes(tavrin, stub, live):
    out = []
    types = runtime_types(tavrin, live)
    for name in sorted(stub.classes):
        if name.startswith("_"):
            if name in types:
                out.append((name, types[name]))
        else:
            out.append((name, getattr(tavrin, name)))
    return out


def test_class_members_match_the_runtime(tavrin, stub, live):
    for name, cls in stub_classes(tavrin, stub, live):
        declared = stub.members(name)
        if issubclass(cls, BaseException):
            # Exceptions carry their attributes on the instances (checked below).
            declared = {k: v for k, v in declared.items() if v != "attribute"}
        actual = runtime_members(cls)
        # ClassVar[None] marks a protocol the type refuses (e.g. __iter__).
        declared = {k: v for k, v in declared.items() if v != "classvar"}
        assert sorted(set(actual) - set(declared)) == [], f"{name}: runtime members missing from the stub"
        assert sorted(set(declared) - set(actual)) == [], f"{name}: stub members the runtime lacks"
        for member, kind in declared.items():
            want = "method" if kind == "method" else "data"
            assert actual[member] == want, f"{name}.{member}: declared {kind}, runtime {actual[member]}"


def test_server_error_attributes_are_the_declared_ones(tavrin, stub, test_server):
    declared = [n for n, kind in stub.members("Error").items() if kind == "attribute"]
    assert declared, "the stub declares no error attributes"
    with pytest.raises(tavrin.Error) as info:
        tavrin.connect(host="127.0.0.1", port=test_server.port, user="sa", password="wrong")
    e = info.value
    extra = public(vars(e))
    assert sorted(extra) == sorted(declared)
    for name in declared:
        assert isinstance(getattr(e, name), str), name


def test_the_parser_sees_what_the_test_relies_on():
    # A stub whose layout the reader misses would pass the checks above
    # vacuously: a small stub shows each construct is read.
    s = Stub(
        "from typing import overload\n"
        "x: int\n"
        "class A(Exception):\n"
        "    code: str\n"
        "class _B:\n"
        "    @property\n"
        "    def p(self) -> int: ...\n"
        "    @p.setter\n"
        "    def p(self, v: int) -> None: ...\n"
        "    def m(self) -> None: ...\n"
        "    def _hidden(self) -> None: ...\n"
        "@overload\n"
        "def f(a: int) -> int: ...\n"
        "@overload\n"
        "def f(a: str) -> str: ...\n")
    assert s.names() == {"x", "A", "_B", "f"}
    assert len(s.functions["f"]) == 2
    assert s.members("A") == {"code": "attribute"}
    assert s.members("_B") == {"p": "property", "m": "method"}
    with pytest.raises(AssertionError):
        Stub("from typing import Any as Any\n")
