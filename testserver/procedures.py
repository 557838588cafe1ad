"""User stored procedures: a registry of procedures written in Python.

A procedure has a schema, a name, a group number (the ";N" of a numbered
procedure, 1 when absent), formal parameters (name with "@", T-SQL type,
OUTPUT flag, optional default) and a body. The body is a Python callable
`body(call)` that reads and writes `call.values` (formal name without "@",
lower case -> value), emits result sets with `call.result` or runs T-SQL
with `call.sql`, and returns the return status (None = 0). A procedure
marked `variadic` takes any arguments (named or positional) and keeps the
types they were sent in. The registry is shared by every connection and
every database; tests add procedures with the environment variable
TESTSERVER_PROCEDURES=FILE (a Python file that calls `register(...)`, run
at the first call) or `registry_of(server).register(...)`.
"""
import threading

from .tdstypes import SqlType, parse_param_type, parse_type

NO_DEFAULT = object()


class Formal:
    """One declared parameter of a procedure."""

    def __init__(self, name, sqltype, output=False, default=NO_DEFAULT):
        if not name.startswith("@"):
            name = "@" + name
        if isinstance(sqltype, str):
            t = parse_param_type(sqltype)
            if t is None:
                raise ValueError("unknown parameter type %r" % sqltype)
            sqltype = t
        self.name, self.sqltype, self.output, self.default = name, sqltype, output, default

    @property
    def key(self):
        return self.name[1:].lower()

    @property
    def has_default(self):
        return self.default is not NO_DEFAULT


class Procedure:
    def __init__(self, schema, name, group, formals, body, variadic=False):
        self.schema, self.name, self.group = schema, name, group
        self.formals, self.body, self.variadic = formals, body, variadic

    @property
    def full_name(self):
        return "%s.%s%s" % (self.schema, self.name, ";%d" % self.group if self.group != 1 else "")


def _formal(spec):
    if isinstance(spec, Formal):
        return spec
    # ("@name", "TYPE"[, "OUTPUT"][, default=...]) or a dict
    if isinstance(spec, dict):
        return Formal(spec["name"], spec["type"], spec.get("output", False),
                      spec.get("default", NO_DEFAULT))
    name, t = spec[0], spec[1]
    output = len(spec) > 2 and str(spec[2]).upper() in ("OUTPUT", "OUT", "TRUE")
    default = spec[3] if len(spec) > 3 else NO_DEFAULT
    return Formal(name, t, output, default)


class Registry:
    def __init__(self):
        self._procs = {}
        self._lock = threading.Lock()
        builtins(self)

    def register(self, name, params=(), body=None, sql=None, variadic=False, group=None):
        """Add (or replace) a procedure. name: "p", "dbo.p" or "dbo.p;2"."""
        schema, base = "dbo", name
        if ";" in base:
            base, g = base.rsplit(";", 1)
            group = int(g)
        if "." in base:
            schema, base = base.rsplit(".", 1)
        schema, base = schema.strip("[]"), base.strip("[]")
        if body is None and sql is None:
            raise ValueError("a procedure needs a body or SQL text")
        if body is None:
            text = sql

            def body(call):
                call.sql(text)
        proc = Procedure(schema, base, group or 1, [_formal(p) for p in params], body, variadic)
        with self._lock:
            self._procs[(schema.lower(), base.lower(), proc.group)] = proc
        return proc

    def find(self, schema, name, group):
        with self._lock:
            return self._procs.get(((schema or "dbo").lower(), name.lower(), group or 1))

    def all(self):
        """Every procedure, by schema, name and group."""
        with self._lock:
            out = list(self._procs.values())
        return sorted(out, key=lambda p: (p.schema.lower(), p.name.lower(), p.group))

    def matching(self, schema, name, group=None):
        """Procedures of one name (every group when group is None), in group order."""
        with self._lock:
            out = [p for (s, n, g), p in self._procs.items()
                   if n == name.lower() and (schema is None or s == schema.lower())
                   and (group is None or g == group)]
        return sorted(out, key=lambda p: (p.schema, p.group))

    def load_file(self, path):
        """Run a Python file that registers procedures (the test hook)."""
        with open(path, encoding="utf-8") as f:
            code = compile(f.read(), path, "exec")
        ns = {"register": self.register, "SqlType": SqlType, "parse_type": parse_type,
              "Formal": Formal, "__file__": path, "__name__": "testserver_procedures"}
        exec(code, ns)


_REG_LOCK = threading.Lock()


def registry_of(server):
    """The server's registry, made at first use: the built-ins, then the
    file named by the environment variable TESTSERVER_PROCEDURES, if set."""
    reg = server.__dict__.get("procedures")
    if reg is None:
        with _REG_LOCK:
            reg = server.__dict__.get("procedures")
            if reg is None:
                import os
                reg = Registry()
                path = os.environ.get("TESTSERVER_PROCEDURES")
                if path:
                    reg.load_file(path)
                server.__dict__["procedures"] = reg
    return reg


# ---------------------------------------------------------------- built-ins

def _echo(call):
    """Every argument as one column of one row, in the type it came in;
    arguments passed by reference come back unchanged as outputs."""
    cols = [(name, call.types[name]) for name in call.order]
    call.result(cols, [[call.values[name] for name in call.order]])
    return 0


def _inout(call):
    v = call.values
    if v["in"] is None:
        v["out"] = None
        return -1
    v["out"] = (v["out"] or 0) + 2 * int(v["in"])
    return int(v["in"]) + 1


def _result_then_out(call):
    n = int(call.values["n"] or 0)
    call.result([("n", "INT")], [[i] for i in range(1, n + 1)])
    call.values["total"] = n * (n + 1) // 2
    call.values["label"] = "rows: %d" % n
    return n


def _numbered1(call):
    call.result([("which", "VARCHAR(10)")], [["one"]])
    return 1


def _numbered2(call):
    x = call.values["x"]
    call.result([("which", "VARCHAR(10)"), ("x_plus_two", "INT")], [["two", None if x is None else int(x) + 2]])
    return 2


def _with_default(call):
    v = call.values
    call.result([("a", "INT"), ("b", "NVARCHAR(20)"), ("c", "INT")], [[v["a"], v["b"], v["c"]]])
    return 0


def builtins(reg):
    reg.register("dbo.echo", [("@p%d" % i, "SQL_VARIANT", False, None) for i in range(1, 9)], _echo,
                 variadic=True)
    reg.register("dbo.inout", [("@in", "INT"), ("@out", "INT", "OUTPUT")], _inout)
    reg.register("dbo.result_then_out", [("@n", "INT"), ("@total", "BIGINT", "OUTPUT"),
                                         ("@label", "NVARCHAR(50)", "OUTPUT")], _result_then_out)
    reg.register("dbo.numbered;1", [], _numbered1)
    reg.register("dbo.numbered;2", [("@x", "INT")], _numbered2)
    reg.register("dbo.with_default", [("@a", "INT"), ("@b", "NVARCHAR(20)", False, "default b"),
                                      ("@c", "INT", False, 42)], _with_default)
