"""API server cursors: sp_cursoropen, sp_cursorfetch, sp_cursoroption,
sp_cursorclose and sp_cursor (positioned insert, update, delete, refresh).

A cursor is one SELECT. Its kind is the one the server settles on from the
scroll option the client asked for and what the statement allows: a keyset
cursor needs a single-table SELECT (its keyset is the list of the SQLite
rowids the statement found at the open; every fetch re-reads those rows by
rowid, so a row deleted since gives ROWSTAT 2 and an updated one its new
values); anything else over a join, GROUP BY, DISTINCT or UNION becomes
static (rows copied at the open). Dynamic and forward-only cursors re-run
the statement at every fetch and take the rows at their position. Rows go
out with a last INT column ROWSTAT (1 fetched, 2 missing).

Positions are 1-based row numbers of the first row of the fetch buffer (0:
before the first row). The fetch buffer remembers the rowid and the values
of every row it holds, so sp_cursor can address "row n of the last fetch"
and check optimistic concurrency against the values fetched (unless the
fetch had 0x400, which skips that record). Identifiers that reach SQLite
are table and column names checked against SQLite's catalogue and quoted;
values are bound.
"""
import sqlite3

from . import tokens as tk
from .sqltext import SqlError, Tok, from_tables, lex, significant, top_level_from
from .tdstypes import SqlType

# scrollopt
KEYSET, DYNAMIC, FORWARD_ONLY, STATIC, FAST_FORWARD = 0x1, 0x2, 0x4, 0x8, 0x10
PARAMETERIZED = 0x1000
AUTO_CLOSE = 0x4000
CHECK_ACCEPTED_TYPES = 0x8000
ACCEPTABLE_SHIFT = 16                # 0x10000 keyset acceptable ... 0x100000 fast-forward acceptable
# ccopt
READ_ONLY, SCROLL_LOCKS, OPTIMISTIC_CHECKSUM, OPTIMISTIC_VALUES = 0x1, 0x2, 0x4, 0x8
CHECK_ACCEPTED_OPTS = 0x8000
# fetch types
F_FIRST, F_NEXT, F_PREV, F_LAST, F_ABSOLUTE, F_RELATIVE = 0x1, 0x2, 0x4, 0x8, 0x10, 0x20
F_REFRESH, F_INFO, F_PREV_NOADJUST, F_SKIP_UPDT_CNCY = 0x80, 0x100, 0x200, 0x400
# sp_cursor optypes
OP_UPDATE, OP_DELETE, OP_INSERT, OP_REFRESH, OP_LOCK, OP_SETPOSITION, OP_ABSOLUTE = 1, 2, 4, 8, 0x10, 0x20, 0x40

ROWSTAT_FETCHED, ROWSTAT_MISSING = 1, 2
STATUS_OK, STATUS_FAILED, STATUS_ADJUSTED, STATUS_CLOSED = 0, 1, 2, 16

FETCH_NAMES = {F_FIRST: "FIRST", F_NEXT: "NEXT", F_PREV: "PREV", F_LAST: "LAST", F_ABSOLUTE: "ABSOLUTE",
               F_RELATIVE: "RELATIVE", F_REFRESH: "REFRESH", F_INFO: "INFO", F_PREV_NOADJUST: "PREV_NOADJUST"}
DEFAULT_NROWS = 20


class Cursor:
    def __init__(self, handle, kind, ccopt, cols, plain_sql, keyed_sql, reread_sql, table, bind, auto_close):
        self.handle, self.kind, self.ccopt, self.cols = handle, kind, ccopt, cols
        self.plain_sql, self.keyed_sql, self.reread_sql = plain_sql, keyed_sql, reread_sql
        self.table, self.bind, self.auto_close = table, bind, auto_close
        self.rows = None          # static: [(rowid or None, values)]
        self.keys = None          # keyset: [rowid]
        self.pos = 0              # row number of the first buffer row (0: before the first)
        self.buffer = []          # [(rowid, values or None)] of the last fetch
        self.fetched = {}         # rowid -> values at the fetch (optimistic concurrency)
        self.name = None

    @property
    def updatable(self):
        return self.table is not None and not (self.ccopt & READ_ONLY) and self.kind != STATIC

    def count(self):
        if self.kind == STATIC:
            return len(self.rows)
        if self.kind == KEYSET:
            return len(self.keys)
        return -1


class CursorState:
    """The open cursors of one connection."""

    def __init__(self):
        self.cursors = {}
        self.next_handle = 180150001

    def add(self, make):
        h = self.next_handle
        self.next_handle += 1
        self.cursors[h] = c = make(h)
        return c


def state(engine):
    st = engine.__dict__.get("_cursor_state")
    if st is None:
        st = engine.__dict__["_cursor_state"] = CursorState()
    return st


# ---------------------------------------------------------------- arguments

def bind_args(args, formals):
    """Formal name -> Arg, and the arguments beyond the formals.

    A named argument whose name is a formal's goes to it; any other argument
    among the first len(formals) of the call fills the next free formal in
    order (clients name these parameters as they like, or not at all); later
    ones are extra (sp_cursor's column values, sp_cursoropen's parameters)."""
    out, extra = {}, []
    for a in args:
        if a.name and a.key in formals and a.key not in out:
            out[a.key] = a
    for i, a in enumerate(args):
        if any(v is a for v in out.values()):
            continue
        free = [f for f in formals if f not in out]
        if free and i < len(formals):
            out[free[0]] = a
        else:
            extra.append(a)
    return out, extra


def _int(a, proc, what, default=None):
    if a is None or a.value is None or a.default:
        if default is None:
            raise SqlError(16902, 16, "%s: The value of parameter '%s' is invalid." % (proc, what))
        return default
    try:
        return int(a.value)
    except (TypeError, ValueError):
        raise SqlError(16902, 16, "%s: The value of parameter '%s' is invalid." % (proc, what))


def _out(a, value):
    return (a.ordinal, a.name, SqlType("INT"), value, a)


def _cursor_of(ctx, a, proc):
    h = _int(a, proc, "cursor")
    c = state(ctx.engine).cursors.get(h)
    if c is None:
        raise SqlError(16945, 16, "The cursor was not declared.", state=2)
    return c


# ---------------------------------------------------------------- statements

def _quote(name):
    return '"%s"' % name.replace('"', '""')


def real_table(eng, name):
    from .catalog import real_table as lookup
    return lookup(eng.con, name)


def _single_table(eng, st):
    """The table of a SELECT over one table, else None (joins, grouping...)."""
    if any(t.up in ("JOIN", "GROUP", "DISTINCT", "UNION", "EXCEPT", "INTERSECT", "HAVING", "WITH") for t in st):
        return None
    at = top_level_from(st)
    if at >= len(st) or st[at].up != "FROM":
        return None
    tables = from_tables(st)
    if len(tables) != 1 or _from_clause(st, at)[1]:
        return None
    return real_table(eng, tables[0])


def _from_clause(st, at):
    """(end of the FROM clause that starts at st[at], whether it lists several tables)."""
    depth, several = 0, False
    end = at + 1
    while end < len(st):
        t = st[end]
        if t.text == "(":
            depth += 1
        elif t.text == ")":
            depth -= 1
        elif depth == 0 and t.text == ",":
            several = True
        elif depth == 0 and t.up in ("WHERE", "ORDER"):
            break
        end += 1
    return end, several


def _strip_top(items):
    if items and items[0].up == "TOP":
        return items[4:] if len(items) > 1 and items[1].text == "(" else items[2:]
    return items


def _statement(eng, text):
    sig = significant(lex(text))
    from .tsql import split_statements
    stmts = split_statements(sig)
    if len(stmts) != 1 or stmts[0][0].up != "SELECT":
        raise SqlError(16937, 16, "A server cursor is not allowed on a remote stored procedure or stored procedure "
                       "with more than one SELECT statement. Use a default result set or client cursor.")
    return stmts[0]


def _query(eng, sql, bind, extra=None):
    params = dict(bind)
    if extra:
        params.update(extra)
    try:
        return eng.con.execute(sql, params).fetchall()
    except sqlite3.Error as e:
        raise eng.translate(e, sql)


# ---------------------------------------------------------------- procedures

def cursor_open(ctx, args, db):
    from . import procs
    eng = ctx.engine
    a, extra = bind_args(args, ["cursor", "stmt", "scrollopt", "ccopt", "rowcount"])
    if "stmt" not in a or not isinstance(a["stmt"].value, str):
        raise SqlError(201, 16, "Procedure or function 'sp_cursoropen' expects parameter '@stmt', which was not "
                       "supplied.", state=4)
    scroll = _int(a.get("scrollopt"), "sp_cursoropen", "scrollopt", KEYSET)
    cc = _int(a.get("ccopt"), "sp_cursoropen", "ccopt", OPTIMISTIC_VALUES)
    text = a["stmt"].value
    rs = procs.state(eng)
    bind, names = {}, {}
    if scroll & PARAMETERIZED:
        decl_text = extra[0].value if extra and isinstance(extra[0].value, str) else ""
        values = extra[1:]
        decls = procs.parse_declarations(decl_text)
        by_key = {d[0][1:].lower(): d for d in decls}
        given, pos = {}, 0
        for v in values:
            if v.name and v.key in by_key:
                given[v.key] = v
            elif not v.name and pos < len(decls):
                given[decls[pos][0][1:].lower()] = v
                pos += 1
            else:
                raise SqlError(8144, 16, "Procedure or function sp_cursoropen has too many arguments specified.",
                               state=1)
        for name, _t, _o in decls:
            k = name[1:].lower()
            if k not in given:
                raise SqlError(8178, 16, "The parameterized query '(%s)%s' expects the parameter '%s', which was "
                               "not supplied." % (decl_text[:100], text[:100], name), state=1)
            key = rs.key()
            names[k] = key
            bind[key] = _sqlite(given[k].value)
    saved = eng.bind, eng.bind_names
    eng.bind, eng.bind_names = bind, names
    try:
        st = _statement(eng, text)
        plain = eng.rewrite(st)
        cols = eng.describe(plain, st)
        table = _single_table(eng, st)
        keyed = reread = None
        if table is not None:
            at = top_level_from(st)
            keyed = eng.rewrite(st[:at] + [Tok("op", ","), Tok("raw", "_rowid_")] + st[at:])
            items = _strip_top(st[1:at])
            end = _from_clause(st, at)[0]
            reread = eng.rewrite([st[0]] + items + [Tok("op", ","), Tok("raw", "_rowid_")] + st[at:end]) \
                + " WHERE _rowid_ = :_ts_key"
    finally:
        eng.bind, eng.bind_names = saved

    kind, cc_got = _settle(scroll, cc, table is not None)
    c = state(eng).add(lambda h: Cursor(h, kind, cc_got, cols, plain, keyed, reread, table, bind,
                                        bool(scroll & AUTO_CLOSE)))
    try:
        if kind in (STATIC, KEYSET):
            rows = _query(eng, keyed or plain, bind)
            if keyed:
                pairs = [(r[-1], list(r[:-1])) for r in rows]
            else:
                pairs = [(None, list(r)) for r in rows]
            if kind == KEYSET:
                c.keys = [p[0] for p in pairs]
            else:
                c.rows = pairs
            sample = [p[1] for p in pairs]
        else:
            sample = [list(r[:-1]) if keyed else list(r) for r in _query(eng, keyed or plain, bind)]
    except SqlError:
        state(eng).cursors.pop(c.handle, None)
        raise
    c.cols = eng._fill_inferred(cols, sample)
    ctx.log("cursor", action="open", handle=c.handle, kind=kind, ccopt=cc_got, rows=c.count(), table=table)
    # The open describes the fetch buffer: the columns and ROWSTAT, no rows.
    ctx.em.result(_buffer_cols(c), [], tk.CMD_SELECT, count=False)
    outputs = []
    for k, v in (("cursor", c.handle), ("scrollopt", kind), ("ccopt", cc_got), ("rowcount", c.count())):
        if k in a and a[k].byref:
            outputs.append(_out(a[k], v))
    return STATUS_OK, outputs


def _sqlite(v):
    from .rpc import sqlite_value
    return sqlite_value(v)


def _settle(scroll, cc, single_table):
    """(cursor kind, concurrency) the server opens for what was asked."""
    asked = scroll & 0x1F
    kind = next((k for k in (KEYSET, DYNAMIC, FORWARD_ONLY, STATIC, FAST_FORWARD) if asked & k), KEYSET)
    if kind == KEYSET and not single_table:
        kind = STATIC                     # no key to keep: the rows are copied
    if kind == FAST_FORWARD:
        cc_kind = READ_ONLY
    elif kind == STATIC:
        cc_kind = READ_ONLY               # a copy cannot be updated
    else:
        cc_kind = next((k for k in (READ_ONLY, SCROLL_LOCKS, OPTIMISTIC_CHECKSUM, OPTIMISTIC_VALUES) if cc & k),
                       OPTIMISTIC_VALUES)
        if not single_table:
            cc_kind = READ_ONLY
    if scroll & CHECK_ACCEPTED_TYPES:
        acceptable = (scroll >> ACCEPTABLE_SHIFT) & 0x1F
        if kind != asked and not (acceptable & kind):
            raise SqlError(16955, 16, "Could not create an acceptable cursor.", state=2)
    if cc & CHECK_ACCEPTED_OPTS:
        acceptable = (cc >> ACCEPTABLE_SHIFT) & 0xF
        if cc_kind != (cc & 0xF) and not (acceptable & cc_kind):
            raise SqlError(16955, 16, "Could not create an acceptable cursor.", state=2)
    return kind, cc_kind


def _buffer_cols(c):
    return [list(col) for col in c.cols] + [["ROWSTAT", SqlType("INT", nullable=False), None]]


def _read(eng, c, start, n):
    """[(rowid, values or None)] of rows start .. start + n - 1 (1-based) that exist."""
    if n <= 0 or start < 1:
        return []
    if c.kind == STATIC:
        return c.rows[start - 1:start - 1 + n]
    if c.kind == KEYSET:
        out = []
        for key in c.keys[start - 1:start - 1 + n]:
            r = _query(eng, c.reread_sql, c.bind, {"_ts_key": key})
            out.append((key, list(r[0][:-1]) if r else None))
        return out
    rows = _query(eng, c.keyed_sql or c.plain_sql, c.bind)
    part = rows[start - 1:start - 1 + n]
    return [(r[-1], list(r[:-1])) if c.keyed_sql else (None, list(r)) for r in part]


def _total(eng, c):
    n = c.count()
    if n >= 0:
        return n
    return len(_query(eng, c.plain_sql, c.bind))


def cursor_fetch(ctx, args, db):
    eng = ctx.engine
    a, _extra = bind_args(args, ["cursor", "fetchtype", "rownum", "nrows"])
    c = _cursor_of(ctx, a.get("cursor"), "sp_cursorfetch")
    ftype = _int(a.get("fetchtype"), "sp_cursorfetch", "fetchtype", F_NEXT)
    rownum = _int(a.get("rownum"), "sp_cursorfetch", "rownum", 0)
    nrows = _int(a.get("nrows"), "sp_cursorfetch", "nrows", DEFAULT_NROWS)
    skip_cc = bool(ftype & F_SKIP_UPDT_CNCY)
    op = ftype & ~F_SKIP_UPDT_CNCY
    if op not in FETCH_NAMES:
        raise SqlError(16902, 16, "sp_cursorfetch: The value of parameter 'fetchtype' is invalid.")
    if c.kind in (FORWARD_ONLY, FAST_FORWARD) and op not in (F_NEXT, F_INFO, F_REFRESH) and \
            not (op == F_FIRST and c.pos == 0) and not (op == F_RELATIVE and rownum >= 0):
        raise SqlError(16911, 16, "fetch: The fetch type %s cannot be used with forward only cursors."
                       % FETCH_NAMES[op])
    if c.kind == DYNAMIC and op == F_ABSOLUTE:
        raise SqlError(16911, 16, "fetch: The fetch type %s cannot be used with dynamic cursors."
                       % FETCH_NAMES[op])
    outputs = []
    if op == F_INFO:
        for k, v in (("rownum", c.pos), ("nrows", c.count())):
            if k in a and a[k].byref:
                outputs.append(_out(a[k], v))
        return STATUS_OK, outputs
    status = STATUS_OK
    nbuf = len(c.buffer)
    if nrows < 1:
        nrows = 1
    if op == F_FIRST:
        start = 1
    elif op == F_NEXT:
        start = c.pos + nbuf if c.pos > 0 else 1
    elif op in (F_PREV, F_PREV_NOADJUST):
        if c.pos == 0:
            # before the first row: nothing is before it
            start, nrows = 0, 0
            status = STATUS_ADJUSTED if op == F_PREV else STATUS_OK
        else:
            cur = c.pos if c.pos <= _total(eng, c) + 1 else _total(eng, c) + 1
            start = cur - nrows
            if start < 1:
                if op == F_PREV:
                    status, start = STATUS_ADJUSTED, 1
                    if cur <= 1:
                        start, nrows = 0, 0
                else:
                    nrows, start = cur - 1, 1
                    if nrows == 0:
                        start = 0           # at the first row: before it, as at the start
    elif op == F_LAST:
        start = max(1, _total(eng, c) - nrows + 1)
    elif op == F_ABSOLUTE:
        start = rownum if rownum >= 0 else _total(eng, c) + rownum + 1
    elif op == F_RELATIVE:
        start = (c.pos if c.pos > 0 else 0) + rownum
    else:                                   # refresh
        start, nrows = c.pos, max(1, nbuf)
    got = _read(eng, c, start, nrows) if start >= 1 else []
    if got:
        c.pos = start
    elif start < 1:
        c.pos = 0
    else:
        c.pos = _total(eng, c) + 1          # after the last row
    c.buffer = got
    if not skip_cc:
        c.fetched = {rid: vals for rid, vals in got if rid is not None}
    rows = [vals + [ROWSTAT_FETCHED] if vals is not None else [None] * len(c.cols) + [ROWSTAT_MISSING]
            for _rid, vals in got]
    ctx.log("cursor", action="fetch", handle=c.handle, fetchtype=ftype, start=start, rows=len(rows),
            status=status)
    ctx.em.result(_buffer_cols(c), rows, tk.CMD_SELECT, count=not eng.nocount)
    if not got and c.auto_close and c.kind in (FORWARD_ONLY, FAST_FORWARD) and op == F_NEXT:
        state(eng).cursors.pop(c.handle, None)
        status = STATUS_CLOSED
    return status, outputs


def cursor_option(ctx, args, db):
    a, _extra = bind_args(args, ["cursor", "code", "value"])
    c = _cursor_of(ctx, a.get("cursor"), "sp_cursoroption")
    code = _int(a.get("code"), "sp_cursoroption", "code")
    v = a.get("value")
    outputs = []
    if code == 1 or code == 3:            # TEXTPTR_ONLY, TEXTDATA: values are always sent whole
        pass
    elif code == 2:                       # CURSOR_NAME
        if v is None or not isinstance(v.value, str) or not v.value.strip():
            raise SqlError(16902, 16, "sp_cursoroption: The value of parameter 'value' is invalid.")
        c.name = v.value.strip()
    elif code in (4, 5, 6):               # SCROLLOPT, CCOPT, ROWCOUNT: read back
        value = {4: c.kind, 5: c.ccopt, 6: c.count()}[code]
        if v is not None and v.byref:
            outputs.append(_out(v, value))
    else:
        raise SqlError(16902, 16, "sp_cursoroption: The value of parameter 'code' is invalid.")
    return STATUS_OK, outputs


def cursor_close(ctx, args, db):
    a, _extra = bind_args(args, ["cursor"])
    c = _cursor_of(ctx, a.get("cursor"), "sp_cursorclose")
    state(ctx.engine).cursors.pop(c.handle, None)
    ctx.log("cursor", action="close", handle=c.handle, open=sorted(state(ctx.engine).cursors))
    return STATUS_OK, []


def _columns(eng, table):
    info = eng.con.execute("PRAGMA table_info(%s)" % _quote(table)).fetchall()
    return {r[1].lower(): r[1] for r in info}, [r[1] for r in info]


def _target(eng, c, name_arg):
    table = c.table
    if name_arg is not None and isinstance(name_arg.value, str) and name_arg.value.strip():
        from .procs import split_name
        named = real_table(eng, split_name(name_arg.value)[2])
        if named is None:
            raise SqlError(208, 16, "Invalid object name '%s'." % name_arg.value)
        if table is not None and named.lower() != table.lower():
            # a cursor over one table changes only that table
            raise SqlError(16902, 16, "sp_cursor: The value of parameter 'table' is invalid.")
        table = named
    return table


def _assignments(eng, table, c, values):
    """[(quoted column, value)] from named (@col) or positional values."""
    by_lower, order = _columns(eng, table)
    out = []
    positional = [v for v in values if not v.name]
    if positional:
        names = [col[0] for col in c.cols]
        for i, v in enumerate(positional):
            if i >= len(names) or names[i].lower() not in by_lower:
                raise SqlError(16902, 16, "sp_cursor: The value of parameter 'values' is invalid.")
            out.append((_quote(by_lower[names[i].lower()]), _sqlite(v.value)))
    for v in values:
        if v.name:
            real = by_lower.get(v.key)
            if real is None:
                raise SqlError(207, 16, "Invalid column name '%s'." % v.name.lstrip("@"))
            out.append((_quote(real), _sqlite(v.value)))
    return out


def cursor_op(ctx, args, db):
    """sp_cursor: insert, update, delete or refresh rows of the fetch buffer."""
    eng = ctx.engine
    a, values = bind_args(args, ["cursor", "optype", "rownum", "table"])
    c = _cursor_of(ctx, a.get("cursor"), "sp_cursor")
    optype = _int(a.get("optype"), "sp_cursor", "optype")
    rownum = _int(a.get("rownum"), "sp_cursor", "rownum", 0)
    base = optype & (OP_UPDATE | OP_DELETE | OP_INSERT | OP_REFRESH | OP_LOCK)
    if base not in (OP_UPDATE, OP_DELETE, OP_INSERT, OP_REFRESH, OP_LOCK) or optype & ~0x7F:
        raise SqlError(16902, 16, "sp_cursor: The value of parameter 'optype' is invalid.")
    if base == OP_INSERT:
        if not c.updatable:
            raise SqlError(16929, 16, "The cursor is READ ONLY.", state=1)
        table = _target(eng, c, a.get("table"))
        sets = _assignments(eng, table, c, values)
        if sets:
            sql = "INSERT INTO %s (%s) VALUES (%s)" % (_quote(table), ", ".join(s[0] for s in sets),
                                                     ", ".join("?" for _ in sets))
        else:
            sql = "INSERT INTO %s DEFAULT VALUES" % _quote(table)
        _write(eng, sql, [s[1] for s in sets])
        ctx.log("cursor", action="insert", handle=c.handle, table=table)
        ctx.em.done(0, tk.CMD_INSERT, 1, with_count=not eng.nocount)
        return STATUS_OK, []
    if not c.buffer:
        raise SqlError(16931, 16, "There are no rows in the current fetch buffer.")
    if rownum < 0 or rownum > len(c.buffer):
        raise SqlError(16902, 16, "sp_cursor: The value of parameter 'rownum' is invalid.")
    targets = list(range(len(c.buffer))) if rownum == 0 else [rownum - 1]
    if base in (OP_REFRESH, OP_LOCK):
        got = []
        for i in targets:
            rid, _vals = c.buffer[i]
            fresh = _read_one(eng, c, i, rid)
            c.buffer[i] = (rid, fresh)
            if rid is not None and fresh is not None:
                c.fetched[rid] = fresh
            got.append(fresh + [ROWSTAT_FETCHED] if fresh is not None else [None] * len(c.cols) + [ROWSTAT_MISSING])
        if base == OP_REFRESH:
            ctx.em.result(_buffer_cols(c), got, tk.CMD_SELECT, count=not eng.nocount)
        return STATUS_OK, []
    if not c.updatable:
        raise SqlError(16929, 16, "The cursor is READ ONLY.", state=1)
    table = _target(eng, c, a.get("table"))
    sets = _assignments(eng, table, c, values) if base == OP_UPDATE else []
    if base == OP_UPDATE and not sets:
        raise SqlError(16902, 16, "sp_cursor: The value of parameter 'values' is invalid.")
    count = 0
    for i in targets:
        rid, vals = c.buffer[i]
        if rid is None or vals is None:
            raise SqlError(16934, 16, "Optimistic concurrency check failed. The row was modified outside of this "
                           "cursor.", state=1)
        if c.ccopt in (OPTIMISTIC_CHECKSUM, OPTIMISTIC_VALUES) and rid in c.fetched:
            now = _read_one(eng, c, i, rid)
            if now != c.fetched[rid]:
                raise SqlError(16934, 16, "Optimistic concurrency check failed. The row was modified outside of "
                               "this cursor.", state=1)
        if base == OP_UPDATE:
            sql = "UPDATE %s SET %s WHERE _rowid_ = ?" % (_quote(table), ", ".join("%s = ?" % s[0] for s in sets))
            count += _write(eng, sql, [s[1] for s in sets] + [rid])
            fresh = _read_one(eng, c, i, rid)
            c.buffer[i] = (rid, fresh)
            if fresh is not None:
                c.fetched[rid] = fresh
        else:
            count += _write(eng, "DELETE FROM %s WHERE _rowid_ = ?" % _quote(table), [rid])
            c.fetched.pop(rid, None)
    ctx.log("cursor", action="update" if base == OP_UPDATE else "delete", handle=c.handle, table=table,
            rows=count)
    ctx.em.done(0, tk.CMD_UPDATE if base == OP_UPDATE else tk.CMD_DELETE, count, with_count=not eng.nocount)
    return STATUS_OK, []


def _read_one(eng, c, i, rid):
    if rid is not None and c.reread_sql:
        r = _query(eng, c.reread_sql, c.bind, {"_ts_key": rid})
        return list(r[0][:-1]) if r else None
    return c.buffer[i][1]


def _write(eng, sql, values):
    try:
        cur = eng.con.execute(sql, values)
    except sqlite3.Error as e:
        raise eng.translate(e, sql)
    eng.rowcount = cur.rowcount
    return cur.rowcount


def guarded(fn):
    """A cursor procedure's own failure is its ERROR and return status 1."""
    def run(ctx, args, db):
        saved = ctx.em.done_token
        ctx.em.done_token = tk.TOK_DONEINPROC
        try:
            return fn(ctx, args, db)
        except SqlError as e:
            if e.number in (201, 8144, 8178):
                raise
            ctx.em.error(e.number, e.cls, e.text, e.state)
            return STATUS_FAILED, []
        finally:
            ctx.em.done_token = saved
    return run


PROCEDURES = {"sp_cursoropen": guarded(cursor_open), "sp_cursorfetch": guarded(cursor_fetch),
              "sp_cursoroption": guarded(cursor_option), "sp_cursorclose": guarded(cursor_close),
              "sp_cursor": guarded(cursor_op)}
