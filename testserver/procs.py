"""Procedure calls: RPC requests, T-SQL EXEC, system and user procedures.

A call is a procedure name and a list of `Arg`s (name or positional, T-SQL
type, value, by reference, default). It arrives as an RPC (each call of the
request gets DONEINPROC per statement, RETURNSTATUS, then the RETURNVALUEs
of the arguments passed by reference, large values last, then DONEPROC) or
as an EXEC statement of a batch (RETURNSTATUS and DONEPROC; the outputs go
into the variables named in the call). The system procedures served are
sp_executesql, sp_prepare, sp_execute, sp_prepexec, sp_unprepare, the two
describe procedures and the procedure-parameter rowsets; anything else is
looked up in the user-procedure registry (procedures.py).

Variables: the parameters of sp_executesql / sp_execute and of procedure
bodies are SQLite bind values of the engine (`engine.bind`, keyed through
`engine.bind_names`); `SET @v = ...` and `SELECT @v = ...` assign them. A
statement runs in a scope of its own: the caller's variables are not seen.
"""
import re
import struct

from . import tokens as tk
from . import wire
from .procedures import registry_of
from . import tvp
from .rpc import RpcError, TableValue, Variant, parse_rpc_batch, returnvalue, sqlite_value
from .tdstypes import MAX, V71, V73A, V74, SqlType, decimal_len, parse_param_type, parse_type
from .sqltext import SqlError, Tok, from_decltype, from_tables, lex, significant, top_level_from

CMD_EXECUTE = 224          # CurCmd of DONEPROC
OPT_NO_METADATA = 0x02


class RpcState:
    """Per-connection state: prepared statements and variable keys."""

    def __init__(self):
        self.prepared = {}       # handle -> (declaration text, statement)
        self.next_handle = 1
        self.counter = 0
        self.var_types = {}      # bind key -> SqlType

    def key(self):
        self.counter += 1
        return "p%d" % (100000 + self.counter)


def state(engine):
    st = engine.__dict__.get("_rpc_state")
    if st is None:
        st = engine.__dict__["_rpc_state"] = RpcState()
    return st


class Arg:
    def __init__(self, name, sqltype, value, byref=False, default=False, ordinal=0, var_key=None):
        self.name = name or ""            # "@x" or "" (positional)
        self.sqltype, self.value = sqltype, value
        self.byref, self.default, self.ordinal, self.var_key = byref, default, ordinal, var_key

    @property
    def key(self):
        return self.name[1:].lower() if self.name.startswith("@") else self.name.lower()


class Ctx:
    def __init__(self, engine, em, rpc):
        self.engine, self.em, self.rpc = engine, em, rpc
        self.session = em.s

    def log(self, event, **kw):
        self.session.log(event, **kw)


# ---------------------------------------------------------------- names

def split_name(text):
    """"[db].[sys].[x];2" -> (db or None, schema or None, name, group or None)."""
    parts, cur, i, group = [], "", 0, None
    text = text.strip()
    while i < len(text):
        ch = text[i]
        if ch == "[":
            j = i + 1
            while j < len(text):
                if text[j] == "]":
                    if j + 1 < len(text) and text[j + 1] == "]":
                        cur += "]"
                        j += 2
                        continue
                    break
                cur += text[j]
                j += 1
            i = j + 1
            continue
        if ch == '"':
            j = text.index('"', i + 1) if '"' in text[i + 1:] else len(text)
            cur += text[i + 1:j]
            i = j + 1
            continue
        if ch == ".":
            parts.append(cur)
            cur = ""
        elif ch == ";":
            digits = text[i + 1:].strip()
            group = int(digits) if digits.isdigit() else None
            if not digits.isdigit():
                raise SqlError(102, 15, "Incorrect syntax near '%s'." % digits)
            break
        else:
            cur += ch
        i += 1
    parts.append(cur.strip())
    name = parts[-1]
    schema = parts[-2] if len(parts) >= 2 and parts[-2] else None
    db = parts[-3] if len(parts) >= 3 and parts[-3] else None
    return db, schema, name, group


SYSTEM = {}


def system(*names):
    def deco(fn):
        for n in names:
            SYSTEM[n] = fn
        return fn
    return deco


# ---------------------------------------------------------------- calling

def call_procedure(ctx, name, args):
    """Run one call; (return status, outputs [(ordinal, name, SqlType, value, arg)])."""
    db, schema, base, group = split_name(name)
    eng = ctx.engine
    if db and not eng.dbs.exists(db):
        raise SqlError(911, 16, "Database '%s' does not exist. Make sure that the name is entered correctly." % db)
    fn = SYSTEM.get(base.lower())
    if fn is not None and (schema is None or schema.lower() in ("sys", "dbo")):
        return fn(ctx, args, db or eng.db)
    proc = None
    if schema is None or schema.lower() != "sys":
        proc = registry_of(eng.server).find(schema, base, group)
    if proc is None:
        raise SqlError(2812, 16, "Could not find stored procedure '%s'." % name, state=62)
    return call_user(ctx, proc, args)


class UserCall:
    """What a procedure body sees."""

    def __init__(self, ctx, proc):
        self.ctx, self.proc = ctx, proc
        self.engine, self.em = ctx.engine, ctx.em
        self.values, self.types, self.order = {}, {}, []

    @property
    def fmtonly(self):
        return self.engine.fmtonly

    def result(self, columns, rows):
        cols = []
        for name, t in columns:
            if isinstance(t, str):
                t = parse_type(t)
            cols.append([name, t, None])
        self.em.result(cols, [] if self.engine.fmtonly else rows, tk.CMD_SELECT, count=not self.engine.nocount)

    def info(self, text, number=0, cls=0):
        self.em.info(number, cls, text)

    def sql(self, text):
        """Run T-SQL with the parameters bound as @variables."""
        decls = [(("@" + k), self.types[k], True) for k in self.order]
        values = {k: self.values[k] for k in self.order}
        out = run_text(self.ctx, text, decls, values)
        self.values.update(out)


def _coerce(value, t, pname, proc):
    if value is None or t is None:
        return value
    if isinstance(value, Variant) and t.name != "SQL_VARIANT":
        value = value.value
    n = t.name
    try:
        if n in ("TINYINT", "SMALLINT", "INT", "BIGINT", "BIT"):
            if isinstance(value, str):
                value = value.strip()
            return int(float(value)) if isinstance(value, str) and "." in value else int(value)
        if n in ("REAL", "FLOAT"):
            return float(value)
        if n in ("NVARCHAR", "VARCHAR", "NCHAR", "CHAR", "TEXT", "NTEXT") and not isinstance(value, str):
            return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)
    except (TypeError, ValueError):
        raise SqlError(8114, 16, "Error converting data type %s to %s." % (
            type(value).__name__, t.name.lower()), state=5)
    return value


def call_user(ctx, proc, args):
    call = UserCall(ctx, proc)
    pname = proc.name
    bound = {}
    formals = {f.key: f for f in proc.formals}
    positional = [a for a in args if not a.name]
    named = [a for a in args if a.name]
    for i, a in enumerate(positional):
        if i < len(proc.formals):
            bound[proc.formals[i].key] = a
        elif proc.variadic:
            bound["p%d" % (i + 1)] = a
        else:
            raise SqlError(8144, 16, "Procedure or function %s has too many arguments specified." % pname, state=2)
    for a in named:
        if a.key not in formals and not proc.variadic:
            raise SqlError(8145, 16, "%s is not a parameter for procedure %s." % (a.name, pname), state=2)
        bound[a.key] = a
    outputs = []
    if proc.variadic:
        order = [k for k in bound]
    else:
        order = [f.key for f in proc.formals]
    for k in order:
        f = formals.get(k)
        a = bound.get(k)
        if a is None or a.default:
            if f is None or not f.has_default:
                raise SqlError(201, 16, "Procedure or function '%s' expects parameter '%s', which was not "
                               "supplied." % (pname, "@" + k if f is None else f.name), state=4)
            value, t = f.default, f.sqltype
            if proc.variadic and a is not None:
                continue
        else:
            t = a.sqltype if (proc.variadic or f is None) else f.sqltype
            value = a.value if proc.variadic else _coerce(a.value, t, k, pname)
            if a.byref and f is not None and not f.output and not proc.variadic:
                raise SqlError(8162, 16, 'The formal parameter "%s" was not declared as an OUTPUT parameter, '
                               'but the actual parameter passed in requested output.' % f.name, state=2)
        call.values[k] = value
        call.types[k] = t if t is not None else SqlType("INT")
        call.order.append(k)
    saved = ctx.em.done_token
    ctx.em.done_token = tk.TOK_DONEINPROC
    try:
        status = proc.body(call)
    finally:
        ctx.em.done_token = saved
    # RETURNVALUE ordinal: the argument's position in the call (FreeTDS
    # matches outputs by it).
    for k in call.order:
        a = bound.get(k)
        f = formals.get(k)
        if a is not None and a.byref and (proc.variadic or (f is not None and f.output)):
            name = a.name or (f.name if f is not None else "@" + k)
            outputs.append((a.ordinal, name, call.types[k], call.values.get(k), a))
    return int(status or 0), outputs


# ---------------------------------------------------------------- statements with parameters

_DECL_SPLIT = re.compile(r",(?![^(]*\))")


def parse_declarations(text):
    """"@a int, @o int OUTPUT" -> [(name, SqlType, output)]."""
    out = []
    if not text or not text.strip():
        return out
    for part in _DECL_SPLIT.split(text):
        part = part.strip()
        if not part:
            continue
        m = re.match(r"^(@[\w@#$]+)\s+(?:AS\s+)?(.+?)(\s+(?:OUTPUT|OUT))?(\s+READONLY)?\s*(?:=.*)?$", part, re.I | re.S)
        if not m:
            raise SqlError(102, 15, "Incorrect syntax near '%s'." % part[:30])
        t = parse_param_type(m.group(2) + (m.group(4) or ""))
        if t is None:
            raise SqlError(2715, 16, "Column, parameter, or variable #%d: Cannot find data type %s."
                           % (len(out) + 1, m.group(2)))
        out.append((m.group(1), t, bool(m.group(3))))
    return out


def run_text(ctx, text, decls, values):
    """Run a statement text with declared variables in a scope of its own.

    decls: [(name with @, SqlType, output)], values: key -> value. Returns
    key -> final value of every declared variable."""
    eng = ctx.engine
    rs = state(eng)
    saved = eng.bind, eng.bind_names
    bind, names, keys, tables = {}, {}, {}, {}
    try:
        for name, t, _out in decls:
            k = name[1:].lower()
            key = rs.key()
            names[k] = key
            keys[k] = key
            v = values.get(k)
            if isinstance(v, TableValue) or t.name == "TABLE":
                tables[key] = tvp.bind_table(eng, key, v, t)
                v = None
            bind[key] = sqlite_value(v)
            rs.var_types[key] = t
    except SqlError:
        for table in tables.values():
            tvp.unbind_table(eng, table)
        raise
    eng.bind, eng.bind_names = bind, names
    eng.table_vars.update(tables)
    saved_token = ctx.em.done_token
    ctx.em.done_token = tk.TOK_DONEINPROC
    try:
        eng.execute_batch(text, ctx.em)
        return {k: bind.get(key) for k, key in keys.items() if key not in tables}
    finally:
        ctx.em.done_token = saved_token
        eng.bind, eng.bind_names = saved
        for key in keys.values():
            rs.var_types.pop(key, None)
        for key, table in tables.items():
            eng.table_vars.pop(key, None)
            tvp.unbind_table(eng, table)


def run_with_values(ctx, text, decl_text, value_args, procname):
    """sp_executesql / sp_execute: bind the value arguments to the declared
    parameters (by name, else in order), run, return the outputs."""
    decls = parse_declarations(decl_text)
    by_key = {d[0][1:].lower(): d for d in decls}
    values, sent = {}, {}
    pos = 0
    for a in value_args:
        if a.name:
            d = by_key.get(a.key)
            if d is None:
                # not declared: bound anyway, with the type it was sent in
                d = (a.name, a.sqltype or SqlType("INT"), a.byref)
                decls.append(d)
                by_key[a.key] = d
        else:
            if pos >= len(decls):
                raise SqlError(8144, 16, "Procedure or function %s has too many arguments specified." % procname,
                               state=1)
            d = decls[pos]
            pos += 1
        k = d[0][1:].lower()
        values[k] = None if a.default else a.value
        sent[k] = a
    for name, _t, _o in decls:
        if name[1:].lower() not in sent:
            raise SqlError(8178, 16, "The parameterized query '(%s)%s' expects the parameter '%s', which was not "
                           "supplied." % ((decl_text or "")[:100], text[:100], name), state=1)
    final = run_text(ctx, text, decls, values)
    outputs = []
    for name, t, _o in decls:
        a = sent[name[1:].lower()]
        if a.byref:
            outputs.append((a.ordinal, name, t, final.get(name[1:].lower()), a))
    return outputs


def _text_arg(args, i, what):
    if len(args) <= i or not isinstance(args[i].value, str):
        if len(args) > i and args[i].value is None:
            return None
        raise SqlError(214, 16, "Procedure expects parameter '%s' of type 'ntext/nchar/nvarchar'." % what, state=2)
    return args[i].value


@system("sp_executesql")
def sp_executesql(ctx, args, db):
    if not args:
        raise SqlError(201, 16, "Procedure or function 'sp_executesql' expects parameter '@statement', which was "
                       "not supplied.", state=4)
    text = _text_arg(args, 0, "@statement") or ""
    decl = _text_arg(args, 1, "@params") if len(args) > 1 else ""
    return 0, run_with_values(ctx, text, decl, args[2:], "sp_executesql")


def _handle_of(a):
    if a.value is None:
        raise SqlError(8179, 16, "Could not find prepared statement with handle %s." % "NULL", state=2)
    try:
        return int(a.value)
    except (TypeError, ValueError):
        raise SqlError(8114, 16, "Error converting data type %s to int." % type(a.value).__name__, state=5)


def _prepare(ctx, decl, text):
    rs = state(ctx.engine)
    parse_declarations(decl)           # a bad declaration list fails the prepare
    h = rs.next_handle
    rs.next_handle += 1
    rs.prepared[h] = (decl or "", text)
    ctx.log("prepared", action="prepare", handle=h, open=sorted(rs.prepared))
    return h


def _handle_output(args, h):
    a = args[0]
    return (a.ordinal, a.name, SqlType("INT"), h, a)


@system("sp_prepare")
def sp_prepare(ctx, args, db):
    if len(args) < 3:
        raise SqlError(201, 16, "Procedure or function 'sp_prepare' expects parameter '@stmt', which was not "
                       "supplied.", state=4)
    decl = _text_arg(args, 1, "@params") or ""
    text = _text_arg(args, 2, "@stmt") or ""
    options = args[3].value if len(args) > 3 else 0
    h = _prepare(ctx, decl, text)
    if options and int(options) & 1:
        describe_into(ctx, text, decl)
    return 0, [_handle_output(args, h)] if args[0].byref else []


def describe_into(ctx, text, decl):
    """sp_prepare with metadata: the result description of the statement."""
    cols = first_result_columns(ctx, text, decl, quiet=True)
    if cols:
        ctx.em.result(cols, [], tk.CMD_SELECT, count=False)


@system("sp_execute")
def sp_execute(ctx, args, db):
    if not args:
        raise SqlError(201, 16, "Procedure or function 'sp_execute' expects parameter '@handle', which was not "
                       "supplied.", state=4)
    h = _handle_of(args[0])
    rs = state(ctx.engine)
    if h not in rs.prepared:
        raise SqlError(8179, 16, "Could not find prepared statement with handle %d." % h, state=4)
    decl, text = rs.prepared[h]
    return 0, run_with_values(ctx, text, decl, args[1:], "sp_execute")


@system("sp_prepexec")
def sp_prepexec(ctx, args, db):
    if len(args) < 3:
        raise SqlError(201, 16, "Procedure or function 'sp_prepexec' expects parameter '@stmt', which was not "
                       "supplied.", state=4)
    decl = _text_arg(args, 1, "@params") or ""
    text = _text_arg(args, 2, "@stmt") or ""
    h = _prepare(ctx, decl, text)
    outputs = run_with_values(ctx, text, decl, args[3:], "sp_prepexec")
    return 0, ([_handle_output(args, h)] if args[0].byref else []) + outputs


@system("sp_unprepare")
def sp_unprepare(ctx, args, db):
    if not args:
        raise SqlError(201, 16, "Procedure or function 'sp_unprepare' expects parameter '@handle', which was not "
                       "supplied.", state=4)
    h = _handle_of(args[0])
    rs = state(ctx.engine)
    if rs.prepared.pop(h, None) is None:
        raise SqlError(8179, 16, "Could not find prepared statement with handle %d." % h, state=4)
    ctx.log("prepared", action="unprepare", handle=h, open=sorted(rs.prepared))
    return 0, []


# ---------------------------------------------------------------- describe procedures

def _argmap(args, formals):
    """Arguments by formal name (without @): positional in order, then named."""
    out = {}
    for i, a in enumerate([a for a in args if not a.name]):
        if i < len(formals):
            out[formals[i]] = a
    for a in args:
        if a.name:
            out[a.key] = a
    return out


class _Capture:
    """An emitter that keeps result descriptions and errors and sends nothing."""

    def __init__(self, s):
        self.s = s
        self.results, self.errors = [], []
        self.done_token = tk.TOK_DONEINPROC
        self.version = V74

    def result(self, cols, rows, curcmd, browse=None, count=True):
        self.results.append(cols)

    def error(self, number, cls, text, state=1):
        self.errors.append(SqlError(number, cls, text, state))

    def done(self, *a, **kw):
        pass

    def info(self, *a, **kw):
        pass

    def raw(self, *a, **kw):
        pass

    envchange_text = envchange_tran = log_statement = raw


def _variables(text):
    seen = []
    for t in lex(text):
        if t.kind == "var" and t.text.lower() not in [s.lower() for s in seen]:
            seen.append(t.text)
    return seen


def first_result_columns(ctx, text, decl, quiet=False):
    """[name, SqlType, None] of the first result set of text (nothing runs)."""
    eng = ctx.engine
    decls = parse_declarations(decl) if decl else []
    known = {d[0].lower() for d in decls}
    decls += [(v, SqlType("NVARCHAR", length=4000), False) for v in _variables(text) if v.lower() not in known]
    cap = _Capture(ctx.session)
    cctx = Ctx(eng, cap, False)
    old = eng.fmtonly
    eng.fmtonly = True
    try:
        run_text(cctx, text, decls, {})
    except SqlError as e:
        cap.errors.append(e)
    finally:
        eng.fmtonly = old
    if cap.errors and not quiet:
        raise cap.errors[0]
    return cap.results[0] if cap.results else []


SYSTYPE_IDS = {"BIT": 104, "TINYINT": 48, "SMALLINT": 52, "INT": 56, "BIGINT": 127, "REAL": 59, "FLOAT": 62,
               "DECIMAL": 106, "NUMERIC": 108, "MONEY": 60, "SMALLMONEY": 122, "DATETIME": 61,
               "SMALLDATETIME": 58, "DATE": 40, "TIME": 41, "DATETIME2": 42, "DATETIMEOFFSET": 43, "CHAR": 175,
               "VARCHAR": 167, "NCHAR": 239, "NVARCHAR": 231, "BINARY": 173, "VARBINARY": 165, "TEXT": 35,
               "NTEXT": 99, "IMAGE": 34, "UNIQUEIDENTIFIER": 36, "XML": 241, "SQL_VARIANT": 98,
               "ROWVERSION": 189, "UDT": 240}


def type_facts(t):
    """(system_type_id, type name, max_length, precision, scale, tds type, tds length, collation id, sort id)."""
    n = t.name
    nt = t.copy(nullable=True)
    tds = nt.tds_type()
    prec = scale = 0
    if n in ("DECIMAL", "NUMERIC"):
        prec, scale = t.precision, t.scale
        length = decimal_len(t.precision)
    elif n in ("TIME", "DATETIME2", "DATETIMEOFFSET"):
        scale = t.scale
        base = 3 if scale <= 2 else (4 if scale <= 4 else 5)
        length = {"TIME": base, "DATETIME2": base + 3, "DATETIMEOFFSET": base + 5}[n]
        prec = {"TIME": 8, "DATETIME2": 19, "DATETIMEOFFSET": 26}[n] + (scale + 1 if scale else 0)
    elif n == "DATE":
        length, prec = 3, 10
    elif t.fixed_size() is not None:
        length = t.fixed_size()
        prec = {"TINYINT": 3, "SMALLINT": 5, "INT": 10, "BIGINT": 19, "BIT": 1, "REAL": 24, "FLOAT": 53,
                "MONEY": 19, "SMALLMONEY": 10, "DATETIME": 23, "SMALLDATETIME": 16}[n]
        scale = {"MONEY": 4, "SMALLMONEY": 4, "DATETIME": 3}.get(n, 0)
    elif n == "UNIQUEIDENTIFIER":
        length = 16
    elif n in ("TEXT", "NTEXT", "IMAGE"):
        length = 16
    elif n in ("XML", "UDT"):
        length = -1
    elif n == "SQL_VARIANT":
        length = 8016
    elif n == "ROWVERSION":
        length = 8
    else:
        length = -1 if t.length == MAX else t.max_bytes()
    tds_len = {"TEXT": 2147483647, "NTEXT": 2147483646, "IMAGE": 2147483647, "XML": 0xFFFF,
               "SQL_VARIANT": 8016}.get(n, 0xFFFF if length == -1 else length)
    coll = sort = None
    if n in ("CHAR", "VARCHAR", "TEXT", "NCHAR", "NVARCHAR", "NTEXT"):
        cb = t.collation_bytes
        coll, sort = int.from_bytes(cb[:4], "little"), cb[4]
    return SYSTYPE_IDS.get(n, 56), t.declaration().lower(), length, prec, scale, tds, tds_len, coll, sort


_COLLATION_TEXT = {"SQL_LATIN1_GENERAL_CP1_CI_AS": "SQL_Latin1_General_CP1_CI_AS",
                   "SQL_LATIN1_GENERAL_CP1_CS_AS": "SQL_Latin1_General_CP1_CS_AS",
                   "LATIN1_GENERAL_CI_AS": "Latin1_General_CI_AS", "LATIN1_GENERAL_CS_AS": "Latin1_General_CS_AS",
                   "LATIN1_GENERAL_BIN": "Latin1_General_BIN", "CYRILLIC_GENERAL_CI_AS": "Cyrillic_General_CI_AS",
                   "CYRILLIC_GENERAL_CS_AS": "Cyrillic_General_CS_AS",
                   "SQL_CYRILLIC_GENERAL_CP1251_CI_AS": "SQL_Cyrillic_General_CP1251_CI_AS"}


def _tcols(spec):
    return [[name, parse_type(t), None] for name, t in spec]


FIRST_RESULT_COLUMNS = _tcols([
    ("is_hidden", "BIT"), ("column_ordinal", "INT"), ("name", "NVARCHAR(128)"), ("is_nullable", "BIT"),
    ("system_type_id", "INT"), ("system_type_name", "NVARCHAR(256)"), ("max_length", "SMALLINT"),
    ("precision", "TINYINT"), ("scale", "TINYINT"), ("collation_name", "NVARCHAR(128)"),
    ("user_type_id", "INT"), ("user_type_database", "NVARCHAR(128)"), ("user_type_schema", "NVARCHAR(128)"),
    ("user_type_name", "NVARCHAR(128)"), ("assembly_qualified_type_name", "NVARCHAR(4000)"),
    ("xml_collection_id", "INT"), ("xml_collection_database", "NVARCHAR(128)"),
    ("xml_collection_schema", "NVARCHAR(128)"), ("xml_collection_name", "NVARCHAR(128)"),
    ("is_xml_document", "BIT"), ("is_case_sensitive", "BIT"), ("is_fixed_length_clr_type", "BIT"),
    ("source_server", "NVARCHAR(128)"), ("source_database", "NVARCHAR(128)"),
    ("source_schema", "NVARCHAR(128)"), ("source_table", "NVARCHAR(128)"), ("source_column", "NVARCHAR(128)"),
    ("is_identity_column", "BIT"), ("is_part_of_unique_key", "BIT"), ("is_updateable", "BIT"),
    ("is_computed_column", "BIT"), ("is_sparse_column_set", "BIT"), ("ordinal_in_order_by_list", "SMALLINT"),
    ("order_by_list_length", "SMALLINT"), ("order_by_is_descending", "SMALLINT"), ("tds_type_id", "INT"),
    ("tds_length", "INT"), ("tds_collation_id", "INT"), ("tds_collation_sort_id", "TINYINT")])

UNDECLARED_COLUMNS = _tcols([
    ("parameter_ordinal", "INT"), ("name", "NVARCHAR(128)"), ("suggested_system_type_id", "INT"),
    ("suggested_system_type_name", "NVARCHAR(256)"), ("suggested_max_length", "SMALLINT"),
    ("suggested_precision", "TINYINT"), ("suggested_scale", "TINYINT"), ("suggested_user_type_id", "INT"),
    ("suggested_user_type_database", "NVARCHAR(128)"), ("suggested_user_type_schema", "NVARCHAR(128)"),
    ("suggested_user_type_name", "NVARCHAR(128)"), ("suggested_assembly_qualified_type_name", "NVARCHAR(4000)"),
    ("suggested_xml_collection_id", "INT"), ("suggested_xml_collection_database", "NVARCHAR(128)"),
    ("suggested_xml_collection_schema", "NVARCHAR(128)"), ("suggested_xml_collection_name", "NVARCHAR(128)"),
    ("suggested_is_xml_document", "BIT"), ("suggested_is_case_sensitive", "BIT"),
    ("suggested_is_fixed_length_clr_type", "BIT"), ("suggested_is_input", "BIT"), ("suggested_is_output", "BIT"),
    ("formal_parameter_name", "NVARCHAR(128)"), ("suggested_tds_type_id", "INT"), ("suggested_tds_length", "INT")])


def _table_columns(eng, table):
    try:
        info = eng.con.execute('PRAGMA table_info("%s")' % table.replace('"', '""')).fetchall()
    except Exception:
        return {}
    return {r[1].lower(): (r[1], from_decltype(r[2]), bool(r[5])) for r in info}


def _emit_rows(ctx, cols, rows):
    ctx.em.result([list(c) for c in cols], [] if ctx.engine.fmtonly else rows, tk.CMD_SELECT,
                  count=not ctx.engine.nocount)


@system("sp_describe_first_result_set")
def sp_describe_first_result_set(ctx, args, db):
    a = _argmap(args, ["tsql", "params", "browse_information_mode"])
    if "tsql" not in a or not isinstance(a["tsql"].value, str):
        raise SqlError(201, 16, "Procedure or function 'sp_describe_first_result_set' expects parameter '@tsql', "
                       "which was not supplied.", state=4)
    text = a["tsql"].value
    decl = a["params"].value if "params" in a and isinstance(a["params"].value, str) else ""
    cols = first_result_columns(ctx, text, decl)
    eng = ctx.engine
    sig = significant(lex(text))
    tables = [t for t in from_tables(sig)]
    tinfo = {t: _table_columns(eng, t) for t in tables}
    rows = []
    for i, (name, t, _tp) in enumerate(cols):
        sysid, tname, maxlen, prec, scale, tds, tdslen, coll, sort = type_facts(t)
        src = None
        for tab in tables:
            if name.lower() in tinfo[tab]:
                src = (tab, tinfo[tab][name.lower()])
                break
        ident = bool(getattr(t, "identity", False))
        key = bool(src and src[1][2])
        udt = t.udt if t.name == "UDT" else None
        rows.append([
            bool(getattr(t, "hidden", False)), i + 1, name, bool(t.nullable), sysid, tname, maxlen, prec, scale,
            _COLLATION_TEXT.get(t.collation, t.collation) if coll is not None else None, sysid,
            udt[0] if udt else None, udt[1] if udt else None, udt[2] if udt else None, udt[3] if udt else None,
            0 if t.name == "XML" else None, None, None, None, False if t.name == "XML" else None,
            t.collation.endswith("_CS_AS"), False,
            None, eng.db if src else None, "dbo" if src else None, src[0] if src else None,
            src[1][0] if src else None, ident, key, bool(src) and t.name != "ROWVERSION" and not ident, not src,
            False, None, None, None, tds, tdslen, coll, sort])
    _emit_rows(ctx, FIRST_RESULT_COLUMNS, rows)
    return 0, []


_CMP = {"=", "<>", "!=", "<", ">", "<=", ">=", "LIKE"}


def _param_column(sig, i):
    """The column a variable at sig[i] meets: "col op @v", "@v op col", INSERT lists, UPDATE SET."""
    def colname(j):
        if 0 <= j < len(sig) and sig[j].kind in ("word", "ident") and sig[j].up not in ("AND", "OR", "NOT", "WHERE"):
            return sig[j].value
        return None
    if i >= 2 and (sig[i - 1].text in _CMP or sig[i - 1].up == "LIKE"):
        c = colname(i - 2)
        if c:
            return c
    if i + 2 < len(sig) and (sig[i + 1].text in _CMP or sig[i + 1].up == "LIKE"):
        c = colname(i + 2)
        if c and not (i + 3 < len(sig) and sig[i + 3].text == "("):
            return c
    # IN (@a, @b) / BETWEEN @a AND @b
    j = i - 1
    while j >= 0 and sig[j].text in (",", "(") or (j >= 0 and sig[j].kind == "var"):
        j -= 1
    if j >= 1 and sig[j].up in ("IN", "BETWEEN"):
        return colname(j - 1)
    if j >= 1 and sig[j].up == "AND" and j >= 3 and sig[j - 2].up == "BETWEEN":
        return colname(j - 3)
    # INSERT INTO t (a, b) VALUES (@a, @b)
    for k in range(i, -1, -1):
        if sig[k].up == "VALUES":
            vals = [x for x in sig[k + 1:] if x.text not in ("(", ")")]
            try:
                pos = [x for x in vals if x.text != ","].index(sig[i])
            except ValueError:
                return None
            for m in range(k, -1, -1):
                if sig[m].text == "(" and m > 0 and sig[m - 1].kind in ("word", "ident"):
                    close = next((q for q in range(m, k) if sig[q].text == ")"), None)
                    if close is None:
                        return None
                    names = [x.value for x in sig[m + 1:close] if x.text != ","]
                    return names[pos] if pos < len(names) else None
            return None
    return None


@system("sp_describe_undeclared_parameters")
def sp_describe_undeclared_parameters(ctx, args, db):
    a = _argmap(args, ["tsql", "params"])
    if "tsql" not in a or not isinstance(a["tsql"].value, str):
        raise SqlError(201, 16, "Procedure or function 'sp_describe_undeclared_parameters' expects parameter "
                       "'@tsql', which was not supplied.", state=4)
    text = a["tsql"].value
    decl = a["params"].value if "params" in a and isinstance(a["params"].value, str) else ""
    declared = {d[0].lower() for d in parse_declarations(decl)}
    eng = ctx.engine
    sig = significant(lex(text))
    tables = from_tables(sig)
    tinfo = {t: _table_columns(eng, t) for t in tables}
    rows, seen = [], set()
    for i, t in enumerate(sig):
        if t.kind != "var" or t.text.lower() in seen or t.text.lower() in declared:
            continue
        seen.add(t.text.lower())
        st = None
        col = _param_column(sig, i)
        if col:
            for tab in tables:
                hit = tinfo[tab].get(col.lower())
                if hit and hit[1] is not None:
                    st = hit[1].copy(nullable=True, identity=False)
                    break
        if st is None:
            st = SqlType("NVARCHAR", length=4000)
        if st.name == "ROWVERSION":
            st = SqlType("BINARY", length=8)
        sysid, tname, maxlen, prec, scale, tds, tdslen, _c, _s = type_facts(st)
        rows.append([len(rows) + 1, t.text, sysid, tname, maxlen, prec, scale, sysid, None, None, None, None,
                     None, None, None, None, False, False, False, True, False, None, tds, tdslen])
    _emit_rows(ctx, UNDECLARED_COLUMNS, rows)
    return 0, []


# ---------------------------------------------------------------- procedure-parameter rowsets

PARAMS_COLUMNS = [
    ("PROCEDURE_CATALOG", "NVARCHAR(128)"), ("PROCEDURE_SCHEMA", "NVARCHAR(128)"),
    ("PROCEDURE_NAME", "NVARCHAR(134)"), ("PARAMETER_NAME", "NVARCHAR(128)"), ("ORDINAL_POSITION", "SMALLINT"),
    ("PARAMETER_TYPE", "SMALLINT"), ("PARAMETER_HASDEFAULT", "BIT"), ("PARAMETER_DEFAULT", "NVARCHAR(255)"),
    ("IS_NULLABLE", "BIT"), ("DATA_TYPE", "SMALLINT"), ("CHARACTER_MAXIMUM_LENGTH", "INT"),
    ("CHARACTER_OCTET_LENGTH", "INT"), ("NUMERIC_PRECISION", "SMALLINT"), ("NUMERIC_SCALE", "SMALLINT"),
    ("DESCRIPTION", "NVARCHAR(1)"), ("TYPE_NAME", "NVARCHAR(128)"), ("LOCAL_TYPE_NAME", "NVARCHAR(128)")]
PARAMS_100_EXTRA = [
    ("SS_XML_SCHEMACOLLECTION_CATALOGNAME", "NVARCHAR(128)"), ("SS_XML_SCHEMACOLLECTION_SCHEMANAME", "NVARCHAR(128)"),
    ("SS_XML_SCHEMACOLLECTIONNAME", "NVARCHAR(128)"), ("SS_UDT_CATALOGNAME", "NVARCHAR(128)"),
    ("SS_UDT_SCHEMANAME", "NVARCHAR(128)"), ("SS_UDT_NAME", "NVARCHAR(128)"),
    ("SS_UDT_ASSEMBLY_TYPENAME", "NVARCHAR(4000)")]

# OLE DB type codes (DBTYPE_*)
OLEDB = {"BIT": 11, "TINYINT": 17, "SMALLINT": 2, "INT": 3, "BIGINT": 20, "REAL": 4, "FLOAT": 5, "MONEY": 6,
         "SMALLMONEY": 6, "DECIMAL": 131, "NUMERIC": 131, "DATETIME": 135, "SMALLDATETIME": 135, "DATE": 133,
         "TIME": 145, "DATETIME2": 135, "DATETIMEOFFSET": 146, "CHAR": 129, "VARCHAR": 129, "TEXT": 129,
         "NCHAR": 130, "NVARCHAR": 130, "NTEXT": 130, "BINARY": 128, "VARBINARY": 128, "IMAGE": 128,
         "UNIQUEIDENTIFIER": 72, "SQL_VARIANT": 12, "XML": 141, "UDT": 132, "ROWVERSION": 128}


def _param_row(db, proc, ordinal, name, ptype, t, has_default, new_types):
    n = t.name
    if not new_types and n in ("DATE", "TIME", "DATETIME2", "DATETIMEOFFSET"):
        t = t.wire(0x72090002)                      # the downlevel form: nvarchar text
        n = "NVARCHAR"
    if not new_types and n == "XML":
        t, n = SqlType("NTEXT"), "NTEXT"
    code = OLEDB.get(n, 130)
    chars = octets = prec = scale = None
    if n in ("CHAR", "VARCHAR", "BINARY", "VARBINARY", "NCHAR", "NVARCHAR"):
        if t.length == MAX:
            chars = octets = 0
        else:
            chars = t.length
            octets = t.length * (2 if n in ("NCHAR", "NVARCHAR") else 1)
    elif n in ("TEXT", "IMAGE"):
        chars = octets = 2147483647
    elif n == "NTEXT":
        chars, octets = 1073741823, 2147483646
    elif n in ("XML", "UDT"):
        chars = octets = 0
    elif n in ("DECIMAL", "NUMERIC"):
        prec, scale = t.precision, t.scale
    else:
        f = type_facts(t)
        if n in ("TIME", "DATETIME2", "DATETIMEOFFSET", "DATETIME", "SMALLDATETIME", "DATE", "MONEY",
                 "SMALLMONEY") or t.fixed_size():
            prec, scale = f[3], f[4]
    pname = proc.name + (";%d" % proc.group)
    row = [db, proc.schema, pname, name, ordinal, ptype, has_default, None, True, code, chars, octets, prec,
           scale, None, t.declaration().split("(")[0].lower() if n != "ROWVERSION" else "timestamp",
           t.declaration().split("(")[0].lower()]
    return row


def param_rows(ctx, db, procs, pfilter, new_types):
    """The parameter-rowset rows of procedures: @RETURN_VALUE, then the formals."""
    rows = []
    for proc in procs:
        plist = [(0, "@RETURN_VALUE", 4, SqlType("INT"), False)]
        plist += [(i + 1, f.name, 2 if f.output else 1, f.sqltype, f.has_default)
                  for i, f in enumerate(proc.formals)]
        for ordinal, pname, ptype, t, dflt in plist:
            if pfilter and pname.lower() != str(pfilter).lower():
                continue
            row = _param_row(ctx.engine.dbs.canonical(db), proc, ordinal, pname, ptype, t, dflt, new_types)
            if new_types:
                udt = t.udt if t.name == "UDT" else None
                row += [None, None, None] + ([udt[0], udt[1], udt[2], udt[3]] if udt else [None] * 4)
            rows.append(row)
    return rows


def _rowset(new_types):
    def fn(ctx, args, db):
        a = _argmap(args, ["procedure_name", "group_number", "procedure_schema", "parameter_name"])
        name = a["procedure_name"].value if "procedure_name" in a else None
        group = a["group_number"].value if "group_number" in a else None
        schema = a["procedure_schema"].value if "procedure_schema" in a else None
        pfilter = a["parameter_name"].value if "parameter_name" in a else None
        rows = []
        if isinstance(name, str):
            _db, sch, base, grp = split_name(name)
            schema = schema or sch
            group = group if group is not None else grp
            procs = registry_of(ctx.engine.server).matching(schema, base, None if group is None else int(group))
            rows = param_rows(ctx, db, procs, pfilter, new_types)
        spec = PARAMS_COLUMNS + (PARAMS_100_EXTRA if new_types else [])
        _emit_rows(ctx, _tcols(spec), rows)
        return 0, []
    return fn


SYSTEM["sp_procedure_params_100_rowset"] = _rowset(True)
SYSTEM["sp_procedure_params_rowset"] = _rowset(False)
SYSTEM["sp_procedure_params_managed"] = _rowset(True)


# ---------------------------------------------------------------- RPC requests

def _args_of(params):
    out = []
    for i, p in enumerate(params):
        default = bool(p.status & 0x02)
        out.append(Arg(p.name, None if p.tds_type == 0x1F else p.sqltype, p.value, byref=bool(p.status & 0x01),
                       default=default, ordinal=i))
    return out


def _emit_outputs(em, outputs, version):
    # Large values go last (MS-TDS: large object output parameters are reordered).
    small = [o for o in outputs if o[2].length != MAX and o[2].name not in ("XML", "TEXT", "NTEXT", "IMAGE")]
    large = [o for o in outputs if o not in small]
    for ordinal, name, t, value, _a in small + large:
        try:
            data = returnvalue(ordinal, name, t, value, version)
        except (ValueError, OverflowError, TypeError, ArithmeticError):
            raise SqlError(245, 16, "Conversion failed when converting the value '%s' to data type %s."
                           % (value, t.name.lower()), state=1)
        em.raw(data, "RETURNVALUE")


def serve_rpc(session, msg):
    """Answer an RPC request (packet type 3): every call in it, in order."""
    headers, rest = session.split_headers(msg.body)
    try:
        calls = parse_rpc_batch(rest, collations=session.version >= V71, tvp=session.version >= V73A)
    except RpcError as e:
        why = str(e)
        session.request_log(msg, headers, rpc="?", error=why, hex=rest[:512].hex())

        def refuse(em):
            em.error(8009, 16, "The incoming tabular data stream (TDS) remote procedure call (RPC) "
                     "protocol stream is incorrect. %s" % why)
            em.done(tk.DONE_ERROR, 0, 0, with_count=False, token=tk.TOK_DONEPROC)
        session.reply(refuse)
        return
    first = calls[0]
    params = first.params
    base = split_name(first.name)[2].lower() if first.name else ""
    text = None
    if base in ("sp_executesql", "sp_prepare", "sp_prepexec"):
        i = 0 if base == "sp_executesql" else 2
        if len(params) > i and isinstance(params[i].value, str):
            text = params[i].value
    extra = {}
    if len(calls) > 1:
        extra["calls"] = [{"rpc": c.name, "params": [p.log() for p in c.params]} for c in calls]
    session.request_log(msg, headers, rpc=first.name, params=[p.log() for p in params], text=text, **extra)
    fault = session.fault_for(text or "")
    if fault == "close-before-reply":
        session.transport.close()
        raise wire.ConnectionClosed("closed by fault hook close-before-reply")
    if fault and fault.startswith("delay="):
        import time
        time.sleep(int(fault.split("=", 1)[1]) / 1000.0)
        fault = None
    if len(calls) == 1 and base == "sp_executesql" and len(params) <= 2 and text is not None \
            and session.send_blast(text, fault, rpc=True):
        return
    if len(calls) == 1 and base == "sp_execute" and len(params) == 1 and session.server.blast is not None \
            and isinstance(params[0].value, int):
        prepared = state(session.engine).prepared.get(params[0].value)
        if prepared and not prepared[0] and session.send_blast(prepared[1], fault, rpc=True):
            return

    def produce(em):
        for c in calls:
            run_rpc_call(session, em, c)
    session.reply(produce, fault)


def run_rpc_call(session, em, c):
    eng = session.engine
    ctx = Ctx(eng, em, True)
    before = em.errors
    em.no_metadata = bool(c.flags & OPT_NO_METADATA)
    try:
        if c.noexec:
            raise SqlError(2812, 16, "Could not find stored procedure '%s'." % c.name, state=62)
        status, outputs = call_procedure(ctx, c.name, _args_of(c.params))
        em.done_token = tk.TOK_DONE
        em.raw(struct.pack("<Bi", tk.TOK_RETURNSTATUS, status), "RETURNSTATUS")
        _emit_outputs(em, outputs, session.version)
    except SqlError as e:
        em.done_token = tk.TOK_DONE
        em.error(e.number, e.cls, e.text, e.state)
    except (ValueError, TypeError, ArithmeticError, LookupError) as e:
        # a procedure body (or a value it returned) that fails: an error
        # reply, the connection stays usable
        em.done_token = tk.TOK_DONE
        em.error(50000, 16, "Procedure %s failed: %s" % (c.name, e))
    finally:
        em.no_metadata = False
    em.done(tk.DONE_ERROR if em.errors > before else 0, CMD_EXECUTE, 0, with_count=False, token=tk.TOK_DONEPROC)


# ---------------------------------------------------------------- T-SQL: EXEC and variable assignment

def _literal(eng, toks):
    """(SqlType or None, value) of an EXEC argument value."""
    if not toks:
        raise SqlError(102, 15, "Incorrect syntax near ','.")
    neg = False
    if toks[0].text in ("-", "+") and len(toks) == 2:
        neg = toks[0].text == "-"
        toks = toks[1:]
    if len(toks) == 1:
        t = toks[0]
        if t.kind == "num":
            txt = t.text
            if re.match(r"^\d+$", txt):
                v = -int(txt) if neg else int(txt)
                return SqlType("INT" if -2 ** 31 <= v < 2 ** 31 else "BIGINT"), v
            if "e" in txt.lower():
                return SqlType("FLOAT"), -float(txt) if neg else float(txt)
            import decimal
            d = decimal.Decimal(txt)
            d = -d if neg else d
            digits = len(txt.replace(".", "").lstrip("0")) or 1
            scale = len(txt.split(".")[1]) if "." in txt else 0
            return SqlType("NUMERIC", precision=max(digits, scale, 1), scale=scale), d
        if t.kind == "str":
            wide = t.text[:1] in "Nn"
            return SqlType("NVARCHAR" if wide else "VARCHAR", length=max(1, len(t.value))), t.value
        if t.kind == "hex":
            h = t.text[2:]
            b = bytes.fromhex(h if len(h) % 2 == 0 else "0" + h)
            return SqlType("VARBINARY", length=max(1, len(b))), b
        if t.up == "NULL":
            return None, None
        if t.kind == "var":
            key = eng.bind_names.get(t.text[1:].lower())
            if key is None:
                raise SqlError(137, 15, 'Must declare the scalar variable "%s".' % t.text)
            return state(eng).var_types.get(key), eng.bind.get(key)
        if t.kind in ("word", "ident"):
            return SqlType("NVARCHAR", length=max(1, len(t.value))), t.value
    v = eng.query_value("SELECT " + eng.rewrite(toks))
    return None, v


def _split_args(toks):
    parts, cur, depth = [], [], 0
    for t in toks:
        if t.text == "(":
            depth += 1
        elif t.text == ")":
            depth -= 1
        if t.text == "," and depth == 0:
            parts.append(cur)
            cur = []
        else:
            cur.append(t)
    if cur:
        parts.append(cur)
    return parts


def exec_statement(eng, st, em):
    """EXEC [@r =] proc [args] and EXEC ('text') in a batch."""
    toks = st[1:]
    if toks and toks[0].text == "(":
        inner = [t for t in toks[1:-1] if t.text != "+"]
        text = "".join(str(t.value) for t in inner if t.kind == "str")
        saved = em.done_token
        try:
            eng.execute_batch(text, em)
        finally:
            em.done_token = saved
        return
    ret_key = None
    if len(toks) >= 2 and toks[0].kind == "var" and toks[1].text == "=":
        ret_key = eng.bind_names.get(toks[0].text[1:].lower())
        if ret_key is None:
            raise SqlError(137, 15, 'Must declare the scalar variable "%s".' % toks[0].text)
        toks = toks[2:]
    name_toks = []
    while toks and (toks[0].kind in ("word", "ident") or toks[0].text in (".", ";")
                    or (name_toks and name_toks[-1].text == ";" and toks[0].kind == "num")):
        if toks[0].kind == "word" and name_toks and name_toks[-1].text not in (".", ";"):
            break
        if toks[0].kind == "ident" and name_toks and name_toks[-1].text not in (".", ";"):
            break
        name_toks.append(toks[0])
        toks = toks[1:]
    if not name_toks:
        raise SqlError(102, 15, "Incorrect syntax near 'EXEC'.")
    name = "".join("[%s]" % t.value.replace("]", "]]") if t.kind == "ident" else t.text for t in name_toks)
    args = []
    for i, part in enumerate(_split_args(toks)):
        aname = ""
        if len(part) >= 2 and part[0].kind == "var" and part[1].text == "=":
            aname, part = part[0].text, part[2:]
        byref = False
        if part and part[-1].up in ("OUTPUT", "OUT"):
            byref, part = True, part[:-1]
        if len(part) == 1 and part[0].up == "DEFAULT":
            args.append(Arg(aname, None, None, default=True, ordinal=i))
            continue
        t, v = _literal(eng, part)
        key = eng.bind_names.get(part[0].text[1:].lower()) if part and part[0].kind == "var" else None
        args.append(Arg(aname, t, v, byref=byref and key is not None, ordinal=i, var_key=key))
    ctx = Ctx(eng, em, False)
    outer = em.done_token
    try:
        status, outputs = call_procedure(ctx, name, args)
    finally:
        em.done_token = outer
    for _o, _n, _t, value, a in outputs:
        if a.var_key:
            eng.bind[a.var_key] = sqlite_value(value)
    if ret_key:
        eng.bind[ret_key] = status
    em.raw(struct.pack("<Bi", tk.TOK_RETURNSTATUS, status), "RETURNSTATUS")
    em.done(0, CMD_EXECUTE, 0, with_count=False,
            token=tk.TOK_DONEPROC if outer == tk.TOK_DONE else tk.TOK_DONEINPROC)


def set_variable(eng, st, em):
    """SET @v = expr."""
    key = eng.bind_names.get(st[1].text[1:].lower())
    if key is None:
        raise SqlError(137, 15, 'Must declare the scalar variable "%s".' % st[1].text)
    if len(st) < 4 or st[2].text != "=":
        raise SqlError(102, 15, "Incorrect syntax near '%s'." % st[1].text)
    eng.bind[key] = eng.query_value("SELECT " + eng.rewrite(st[3:]))
    em.done(0, tk.CMD_OTHER, 0, with_count=False)


def is_assignment_select(st):
    return len(st) >= 3 and st[0].up == "SELECT" and st[1].kind == "var" and st[2].text == "="


def select_assign(eng, st, em):
    """SELECT @a = expr, @b = expr [FROM ...]: the last row's values."""
    at = top_level_from(st)
    targets, exprs = [], []
    for part in _split_args(st[1:at]):
        if len(part) < 3 or part[0].kind != "var" or part[1].text != "=":
            raise SqlError(141, 15, "A SELECT statement that assigns a value to a variable must not be combined "
                           "with data-retrieval operations.")
        key = eng.bind_names.get(part[0].text[1:].lower())
        if key is None:
            raise SqlError(137, 15, 'Must declare the scalar variable "%s".' % part[0].text)
        targets.append(key)
        exprs.append(part[2:])
    toks = [st[0]]
    for i, e in enumerate(exprs):
        if i:
            toks.append(Tok("op", ","))
        toks += e
    toks += st[at:]
    sql = eng.rewrite(toks)
    try:
        rows = eng.con.execute(sql, eng.bind).fetchall()
    except Exception as e:
        import sqlite3
        if isinstance(e, sqlite3.Error):
            raise eng.translate(e, sql)
        raise
    if rows:
        for key, v in zip(targets, rows[-1]):
            eng.bind[key] = v
    eng.rowcount = len(rows)
    em.done(0, tk.CMD_SELECT, len(rows), with_count=not eng.nocount)


# ---------------------------------------------------------------- server cursors (cursors.py)

from . import cursors as _cursors  # noqa: E402  (it calls back into this module)

SYSTEM.update(_cursors.PROCEDURES)
SYSTEM["sp_table_type_columns_100"] = tvp.sp_table_type_columns_100

from . import catalog as _catalog  # noqa: E402

SYSTEM.update(_catalog.PROCEDURES)
