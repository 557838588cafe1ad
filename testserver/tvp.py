"""User-defined table types and table-valued parameters.

`CREATE TYPE [schema.]name AS TABLE (column definitions)` registers a table
type for the current database (kept by the server, shared by every
connection, forgotten at exit; `DROP TYPE` removes it). A table-valued
parameter bound to a statement or procedure becomes a temporary SQLite
table with the type's columns, filled with the rows sent, named after the
parameter's bind key; `@name` in the statement's FROM reads it. The table
is dropped when the statement's scope ends. Column names and types come
from the registry (a TVP carries no column names); table and column names
reaching SQLite are quoted, values are bound.

`sp_table_type_columns_100` describes a registered type's columns in the
layout of the ODBC catalog procedures (sp_columns_100).
"""
import sqlite3
import threading

from . import tokens as tk
from .rpc import TableValue, sqlite_value
from .sqltext import SqlError
from .tdstypes import MAX


class TableType:
    def __init__(self, db, schema, name, columns):
        self.db, self.schema, self.name = db, schema, name
        self.columns = columns        # [(name, SqlType)]


class Registry:
    def __init__(self):
        self._types = {}
        self._lock = threading.Lock()

    @staticmethod
    def _key(db, schema, name):
        return (db.lower(), (schema or "dbo").lower(), name.lower())

    def add(self, tt):
        with self._lock:
            k = self._key(tt.db, tt.schema, tt.name)
            if k in self._types:
                raise SqlError(219, 16, "The type '%s.%s' already exists, or you do not have permission to create "
                               "it." % (tt.schema, tt.name))
            self._types[k] = tt

    def drop(self, db, schema, name):
        with self._lock:
            if self._types.pop(self._key(db, schema, name), None) is None:
                raise SqlError(218, 16, "Could not find the type '%s' because it does not exist or you do not "
                               "have permission." % name, state=1)

    def find(self, db, schema, name):
        with self._lock:
            return self._types.get(self._key(db, schema, name))


_LOCK = threading.Lock()


def registry_of(server):
    with _LOCK:
        reg = server.__dict__.get("table_types")
        if reg is None:
            reg = server.__dict__["table_types"] = Registry()
        return reg


def _name_parts(toks):
    parts = [t.value for t in toks if t.text != "."]
    if not parts or len(parts) > 2:
        raise SqlError(102, 15, "Incorrect syntax near '%s'." % (toks[0].text if toks else "TYPE"))
    return ("dbo", parts[0]) if len(parts) == 1 else (parts[0], parts[1])


def create_type(eng, st, em):
    """CREATE TYPE [schema.]name AS TABLE ( column, ... )."""
    i = 2
    while i < len(st) and st[i].up != "AS":
        i += 1
    schema, name = _name_parts(st[2:i])
    if i + 2 >= len(st) or st[i + 1].up != "TABLE" or st[i + 2].text != "(":
        raise SqlError(102, 15, "Incorrect syntax near '%s'." % name)
    from .tsql import _split_commas
    body = st[i + 3:]
    if body and body[-1].text == ")":
        body = body[:-1]
    cols = []
    for d in _split_commas(body):
        if not d or d[0].up in ("CONSTRAINT", "PRIMARY", "UNIQUE", "CHECK", "INDEX"):
            continue
        _sql, _ident, t = eng.column_definition(d)
        cols.append((d[0].value, t))
    if not cols:
        raise SqlError(102, 15, "Incorrect syntax near ')'.")
    registry_of(eng.server).add(TableType(eng.db, schema, name, cols))
    em.done(0, tk.CMD_CREATE, 0, with_count=False)


def drop_type(eng, st, em):
    toks = st[2:]
    if len(toks) >= 2 and toks[0].up == "IF" and toks[1].up == "EXISTS":
        toks = toks[2:]
        schema, name = _name_parts(toks)
        if registry_of(eng.server).find(eng.db, schema, name) is None:
            em.done(0, tk.CMD_DROP, 0, with_count=False)
            return
    schema, name = _name_parts(toks)
    registry_of(eng.server).drop(eng.db, schema, name)
    em.done(0, tk.CMD_DROP, 0, with_count=False)


def _split_type_name(text):
    from .procs import split_name
    db, schema, name, _g = split_name(text)
    return db, schema, name


def resolve(eng, value, declared):
    """The registered type of a TVP: the name it carries, else the declared one."""
    db = schema = name = None
    if isinstance(value, TableValue) and value.name:
        schema, name = value.schema or None, value.name
    elif declared is not None and getattr(declared, "table_type", None):
        db, schema, name = _split_type_name(declared.table_type)
    if not name:
        raise SqlError(2715, 16, "Column, parameter, or variable #1: Cannot find data type (table).", state=3)
    tt = registry_of(eng.server).find(db or eng.db, schema, name)
    if tt is None:
        raise SqlError(2715, 16, "Column, parameter, or variable #1: Cannot find data type %s."
                       % ".".join(p for p in (schema, name) if p), state=3)
    return tt


def bind_table(eng, key, value, declared):
    """Make the temporary table of a TVP bound as `key`; its quoted name."""
    tt = resolve(eng, value, declared)
    rows = value.rows if isinstance(value, TableValue) else []
    if isinstance(value, TableValue) and len(value.columns) != len(tt.columns):
        raise SqlError(8047, 16, "The incoming tabular data stream (TDS) remote procedure call (RPC) protocol stream "
                       "is incorrect. Table-valued parameter %s, to a parameterized string has an unexpected number "
                       "of columns." % key)
    from .tsql import sqlite_decltype
    table = "_ts_tvp_%s" % key
    q = '"%s"' % table.replace('"', '""')
    defs = ", ".join('"%s" %s' % (n.replace('"', '""'), sqlite_decltype(t.copy(identity=False)))
                     for n, t in tt.columns)
    eng.con.execute("DROP TABLE IF EXISTS temp.%s" % q)
    eng.con.execute("CREATE TEMP TABLE %s (%s)" % (q, defs))
    if rows:
        marks = ", ".join("?" for _ in tt.columns)
        eng.con.executemany("INSERT INTO temp.%s VALUES (%s)" % (q, marks),
                            [[sqlite_value(v) for v in r] for r in rows])
    return "temp." + q


def unbind_table(eng, qualified):
    try:
        eng.con.execute("DROP TABLE IF EXISTS %s" % qualified)
    except sqlite3.Error as e:
        # the connection is going (USE, reset): its temporary tables go with it
        eng.server.log.write(eng.conn_id, "error", message="dropping %s: %s" % (qualified, e))


# ODBC SQL type codes and the TDS type codes of the catalog procedures
ODBC = {"BIT": -7, "TINYINT": -6, "SMALLINT": 5, "INT": 4, "BIGINT": -5, "REAL": 7, "FLOAT": 6, "DECIMAL": 3,
        "NUMERIC": 2, "MONEY": 3, "SMALLMONEY": 3, "DATETIME": 11, "SMALLDATETIME": 11, "DATE": 9, "TIME": 10,
        "DATETIME2": 11, "DATETIMEOFFSET": -155, "CHAR": 1, "VARCHAR": 12, "TEXT": -1, "NCHAR": -8,
        "NVARCHAR": -9, "NTEXT": -10, "BINARY": -2, "VARBINARY": -3, "IMAGE": -4, "UNIQUEIDENTIFIER": -11,
        "XML": -152, "SQL_VARIANT": -150, "ROWVERSION": -2, "UDT": -151}
SS_TYPE = {"BIT": 50, "TINYINT": 38, "SMALLINT": 38, "INT": 38, "BIGINT": 108, "REAL": 109, "FLOAT": 109,
           "DECIMAL": 106, "NUMERIC": 108, "MONEY": 110, "SMALLMONEY": 110, "DATETIME": 111, "SMALLDATETIME": 111,
           "DATE": 0x28, "TIME": 0x29, "DATETIME2": 0x2A, "DATETIMEOFFSET": 0x2B, "CHAR": 39, "VARCHAR": 39,
           "NCHAR": 39, "NVARCHAR": 39, "TEXT": 35, "NTEXT": 35, "BINARY": 37, "VARBINARY": 37, "IMAGE": 34,
           "UNIQUEIDENTIFIER": 37, "XML": 0, "SQL_VARIANT": 39, "ROWVERSION": 45, "UDT": 0}


def odbc_facts(t):
    """(DATA_TYPE, TYPE_NAME, PRECISION, LENGTH, SCALE, RADIX, CHAR_OCTET_LENGTH, SS_DATA_TYPE) of a column."""
    from .procs import type_facts
    n = t.name
    _sysid, tname, maxlen, prec, scale, _tds, _tdslen, _c, _s = type_facts(t)
    tname = tname.split("(")[0]
    octets = None
    if n in ("CHAR", "VARCHAR", "NCHAR", "NVARCHAR", "BINARY", "VARBINARY"):
        chars = 0 if t.length == MAX else t.length
        octets = 0 if t.length == MAX else maxlen
        prec, length, scale = chars, octets, None
    elif n in ("TEXT", "IMAGE"):
        prec = length = octets = 2147483647
        scale = None
    elif n == "NTEXT":
        prec, length, octets, scale = 1073741823, 2147483646, 2147483646, None
    elif n in ("DECIMAL", "NUMERIC"):
        length = prec + 2
    elif n in ("DATE", "TIME", "DATETIME2", "DATETIMEOFFSET", "DATETIME", "SMALLDATETIME"):
        length = {"DATE": 6, "TIME": 10, "DATETIME2": 16, "DATETIMEOFFSET": 20, "DATETIME": 16,
                  "SMALLDATETIME": 16}[n]
    else:
        length = maxlen if maxlen and maxlen > 0 else 0
    radix = 10 if n in ("TINYINT", "SMALLINT", "INT", "BIGINT", "DECIMAL", "NUMERIC", "MONEY",
                        "SMALLMONEY") else (2 if n in ("REAL", "FLOAT") else None)
    return ODBC.get(n, -9), tname, prec, length, scale, radix, octets, SS_TYPE.get(n, 39)


TYPE_COLUMNS = [
    ("TABLE_QUALIFIER", "NVARCHAR(128)"), ("TABLE_OWNER", "NVARCHAR(128)"), ("TABLE_NAME", "NVARCHAR(128)"),
    ("COLUMN_NAME", "NVARCHAR(128)"), ("DATA_TYPE", "SMALLINT"), ("TYPE_NAME", "NVARCHAR(128)"),
    ("PRECISION", "INT"), ("LENGTH", "INT"), ("SCALE", "SMALLINT"), ("RADIX", "SMALLINT"),
    ("NULLABLE", "SMALLINT"), ("REMARKS", "VARCHAR(254)"), ("COLUMN_DEF", "NVARCHAR(4000)"),
    ("SQL_DATA_TYPE", "SMALLINT"), ("SQL_DATETIME_SUB", "SMALLINT"), ("CHAR_OCTET_LENGTH", "INT"),
    ("ORDINAL_POSITION", "INT"), ("IS_NULLABLE", "VARCHAR(254)"), ("SS_DATA_TYPE", "TINYINT")]


def sp_table_type_columns_100(ctx, args, db):
    from .procs import _argmap, _emit_rows, _tcols
    a = _argmap(args, ["table_name", "table_owner", "table_qualifier", "column_name"])
    tname = a["table_name"].value if "table_name" in a else None
    if not isinstance(tname, str):
        raise SqlError(201, 16, "Procedure or function 'sp_table_type_columns_100' expects parameter "
                       "'@table_name', which was not supplied.", state=4)
    owner = a["table_owner"].value if "table_owner" in a else None
    colfilter = a["column_name"].value if "column_name" in a else None
    # Names arrive as written, brackets included.
    _d, s2, n2 = _split_type_name(tname)
    schema = _split_type_name(owner)[2] if isinstance(owner, str) and owner.strip() else (s2 or "dbo")
    tt = registry_of(ctx.engine.server).find(db, schema, n2)
    rows = []
    if tt is not None:
        for i, (cname, t) in enumerate(tt.columns):
            if isinstance(colfilter, str) and colfilter and cname.lower() != colfilter.lower():
                continue
            dtype, typename, prec, length, scale, radix, octets, ss = odbc_facts(t)
            rows.append([ctx.engine.dbs.canonical(db), tt.schema, tt.name, cname, dtype, typename, prec, length,
                         scale, radix, 1 if t.nullable else 0, None, None, dtype if dtype not in (9, 10, 11) else 9,
                         None if dtype not in (9, 10, 11) else dtype - 8, octets, i + 1,
                         "YES" if t.nullable else "NO", ss])
    _emit_rows(ctx, _tcols(TYPE_COLUMNS), rows)
    return 0, []
