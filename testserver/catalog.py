"""Catalog procedures and catalog views over SQLite's own catalogue.

The OLE DB schema-rowset procedures (sp_tables_rowset2, sp_columns_rowset,
sp_procedures_rowset2, sp_procedure_params_100_rowset2, sp_indexes_rowset,
sp_table_constraints_rowset) and sp_databases answer with the columns, in
the order, of SQL Server's row sets; the compatibility views sysobjects and
sysindexes and INFORMATION_SCHEMA.KEY_COLUMN_USAGE are temporary views of
each connection. Everything is read from sqlite_master and the index and
foreign-key pragmas of the current database; every table is in schema dbo.

Constraint names: a name given with CONSTRAINT in CREATE TABLE is kept;
otherwise a primary key is PK_<table> (the name the duplicate-key error
uses), a unique constraint UQ_<table>[_<n>] and a foreign key
FK_<table>_<referenced table>. SQLite's own indexes behind a key carry the
key's name. Table names reaching SQLite go through the pragma functions as
bound values or are quoted.
"""
import os
import re

from .sqltext import from_decltype
from .tdstypes import MAX, parse_type

_CONSTRAINT = re.compile(r'CONSTRAINT\s+("(?:[^"]|"")*"|[\w#$@]+)\s+(PRIMARY\s+KEY|UNIQUE|FOREIGN\s+KEY|REFERENCES|'
                         r'CHECK)', re.I)


def _unquote(name):
    return name[1:-1].replace('""', '"') if name.startswith('"') else name


def real_table(con, name):
    """The catalogue's spelling of a table or view name, or None."""
    for schema in ("main", "temp"):
        r = con.execute("SELECT name FROM %s.sqlite_master WHERE type IN ('table', 'view') AND lower(name) = lower(?)"
                        % schema, (name,)).fetchone()
        if r:
            return r[0]
    return None


def user_tables(con, kinds=("table", "view")):
    rows = con.execute("SELECT name, type, sql FROM main.sqlite_master WHERE type IN (%s) AND name NOT LIKE "
                       "'sqlite\\_%%' ESCAPE '\\' AND name NOT LIKE '\\_ts\\_%%' ESCAPE '\\' ORDER BY name COLLATE NOCASE"
                       % ",".join("'%s'" % k for k in kinds)).fetchall()
    return rows


def _named(sql):
    """[(kind, name, text after it up to the next constraint)] of a CREATE TABLE text."""
    out = []
    ms = list(_CONSTRAINT.finditer(sql or ""))
    for i, m in enumerate(ms):
        end = ms[i + 1].start() if i + 1 < len(ms) else len(sql)
        kind = " ".join(m.group(2).upper().split())
        out.append(("FOREIGN KEY" if kind == "REFERENCES" else kind, _unquote(m.group(1)), sql[m.end():end]))
    return out


def _table_sql(con, table):
    r = con.execute("SELECT sql FROM main.sqlite_master WHERE name = ?", (table,)).fetchone()
    return r[0] if r else ""


def keys(con, table):
    """[(constraint kind, name, [columns], index name or None, referenced table, [referenced columns])]."""
    named = _named(_table_sql(con, table))
    out = []
    uniques = [n for k, n, _t in named if k == "UNIQUE"]
    pk_names = [n for k, n, _t in named if k == "PRIMARY KEY"]
    nu = 0
    ulist = [r for r in con.execute("SELECT name, origin FROM pragma_index_list(?)", (table,)).fetchall()
             if r[1] == "u"]
    for name, origin in reversed(con.execute("SELECT name, origin FROM pragma_index_list(?)", (table,)).fetchall()):
        if origin not in ("pk", "u"):
            continue
        cols = [r[0] for r in con.execute("SELECT name FROM pragma_index_info(?) ORDER BY seqno", (name,))]
        if origin == "pk":
            out.append(("PRIMARY KEY", pk_names[0] if pk_names else "PK_%s" % table, cols, name, None, []))
        else:
            cname = uniques[nu] if nu < len(uniques) else ("UQ_%s" % table if len(ulist) == 1
                                                            else "UQ_%s_%d" % (table, nu + 1))
            nu += 1
            out.append(("UNIQUE", cname, cols, name, None, []))
    if not any(k[0] == "PRIMARY KEY" for k in out):
        # INTEGER PRIMARY KEY is the rowid itself: no index of its own
        pk = [r[1] for r in sorted(con.execute("SELECT pk, name FROM pragma_table_info(?) WHERE pk > 0",
                                               (table,)).fetchall())]
        if pk:
            out.insert(0, ("PRIMARY KEY", pk_names[0] if pk_names else "PK_%s" % table, pk, None, None, []))
    fks = {}
    for fid, seq, ref, frm, to in con.execute('SELECT id, seq, "table", "from", "to" FROM pragma_foreign_key_list(?) '
                                              'ORDER BY id, seq', (table,)):
        fks.setdefault(fid, (ref, [], []))
        fks[fid][1].append(frm)
        fks[fid][2].append(to)
    fk_named = [(n, t) for k, n, t in named if k == "FOREIGN KEY"]
    for fid in sorted(fks, reverse=True):          # SQLite numbers them from the last declared
        ref, frm, to = fks[fid]
        hit = next((n for n, t in fk_named if re.search(r'REFERENCES\s+"?%s"?' % re.escape(ref), t, re.I)), None)
        if hit:
            fk_named = [x for x in fk_named if x[0] != hit]
        out.append(("FOREIGN KEY", hit or "FK_%s_%s" % (table, ref), frm, None, ref, to))
    return out


def index_name(con, table, index, origin):
    if origin in ("pk", "u"):
        for k in keys(con, table):
            if k[3] == index:
                return k[1]
    return index


def fk_name(con, table, fid):
    fks = [k for k in keys(con, table) if k[0] == "FOREIGN KEY"]
    ids = sorted({r[0] for r in con.execute("SELECT id FROM pragma_foreign_key_list(?)", (table,))}, reverse=True)
    return fks[ids.index(fid)][1] if fid in ids and ids.index(fid) < len(fks) else "FK_%s" % table


def install_views(eng):
    """The per-connection catalog views (temporary, over the current database)."""
    con = eng.con
    con.create_function("TS_KEY_NAME", 3, lambda t, i, o: index_name(con, t, i, o))
    con.create_function("TS_FK_NAME", 2, lambda t, i: fk_name(con, t, i))
    con.create_function("SCHEMA_NAME", 1, lambda uid: "dbo" if uid == 1 else None)
    con.create_function("SCHEMA_NAME", 0, lambda: "dbo")
    con.create_function("USER_NAME", 1, lambda uid: "dbo" if uid == 1 else None)
    con.create_function("TS_LEFT", 2, lambda s, n: None if s is None or n is None else str(s)[:max(0, int(n))])
    hide = "m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND m.name NOT LIKE '\\_ts\\_%' ESCAPE '\\'"
    con.execute("DROP VIEW IF EXISTS temp.sysobjects")
    con.execute(
        "CREATE TEMP VIEW sysobjects AS SELECT m.rowid AS id, m.name AS name, "
        "CASE m.type WHEN 'table' THEN 'U' ELSE 'V' END AS xtype, CASE m.type WHEN 'table' THEN 'U' ELSE 'V' END "
        "AS type, 1 AS uid, 0 AS parent_obj, NULL AS crdate FROM main.sqlite_master m "
        "WHERE m.type IN ('table', 'view') AND " + hide)
    con.execute("DROP VIEW IF EXISTS temp.sysindexes")
    con.execute(
        "CREATE TEMP VIEW sysindexes AS SELECT m.rowid AS id, TS_KEY_NAME(m.name, il.name, il.origin) AS name, "
        "(CASE WHEN il.\"unique\" THEN 2 ELSE 0 END) | (CASE WHEN il.origin = 'pk' THEN 2048 ELSE 0 END) AS status, "
        "il.seq + 2 AS indid FROM main.sqlite_master m, pragma_index_list(m.name) il WHERE m.type = 'table' AND "
        + hide)
    con.execute("DROP VIEW IF EXISTS temp.ts_information_schema_key_column_usage")
    con.execute(
        "CREATE TEMP VIEW ts_information_schema_key_column_usage AS "
        "SELECT DB_NAME() AS CONSTRAINT_CATALOG, 'dbo' AS CONSTRAINT_SCHEMA, "
        "TS_KEY_NAME(m.name, il.name, il.origin) AS CONSTRAINT_NAME, DB_NAME() AS TABLE_CATALOG, "
        "'dbo' AS TABLE_SCHEMA, m.name AS TABLE_NAME, ii.name AS COLUMN_NAME, ii.seqno + 1 AS ORDINAL_POSITION "
        "FROM main.sqlite_master m, pragma_index_list(m.name) il, pragma_index_info(il.name) ii "
        "WHERE m.type = 'table' AND il.origin IN ('pk', 'u') AND " + hide + " UNION ALL "
        "SELECT DB_NAME(), 'dbo', TS_FK_NAME(m.name, fk.id), DB_NAME(), 'dbo', m.name, fk.\"from\", fk.seq + 1 "
        "FROM main.sqlite_master m, pragma_foreign_key_list(m.name) fk WHERE m.type = 'table' AND " + hide)


INFORMATION_SCHEMA_VIEWS = {"key_column_usage": "temp.ts_information_schema_key_column_usage"}


# ---------------------------------------------------------------- the procedures

def _literal_arg(a, key):
    v = a[key].value if key in a else None
    return v if isinstance(v, str) and v != "" else None


def _eq(value, want):
    return want is None or (value is not None and value.lower() == want.lower())


def _schema_ok(want):
    return want is None or want.lower() == "dbo"


def _emit(ctx, spec, rows):
    from .procs import _emit_rows, _tcols
    _emit_rows(ctx, _tcols(spec), rows)
    return 0, []


def _args(args, names):
    from .procs import _argmap
    return _argmap(args, names)


TABLES_COLUMNS = [
    ("TABLE_CATALOG", "NVARCHAR(128)"), ("TABLE_SCHEMA", "NVARCHAR(128)"), ("TABLE_NAME", "NVARCHAR(128)"),
    ("TABLE_TYPE", "VARCHAR(10)"), ("TABLE_GUID", "UNIQUEIDENTIFIER"), ("DESCRIPTION", "NVARCHAR(1)"),
    ("TABLE_PROPID", "INT"), ("DATE_CREATED", "DATETIME"), ("DATE_MODIFIED", "DATETIME")]


def sp_tables_rowset2(ctx, args, db):
    a = _args(args, ["table_schema", "table_type"])
    schema, ttype = _literal_arg(a, "table_schema"), _literal_arg(a, "table_type")
    rows = []
    if _schema_ok(schema):
        for name, kind, _sql in user_tables(ctx.engine.con):
            t = "TABLE" if kind == "table" else "VIEW"
            if ttype is None or t == ttype.strip().upper():
                rows.append([ctx.engine.db, "dbo", name, t, None, None, None, None, None])
    return _emit(ctx, TABLES_COLUMNS, rows)


COLUMNS_COLUMNS = [
    ("TABLE_CATALOG", "NVARCHAR(128)"), ("TABLE_SCHEMA", "NVARCHAR(128)"), ("TABLE_NAME", "NVARCHAR(128)"),
    ("COLUMN_NAME", "NVARCHAR(128)"), ("COLUMN_GUID", "UNIQUEIDENTIFIER"), ("COLUMN_PROPID", "INT"),
    ("ORDINAL_POSITION", "INT"), ("COLUMN_HASDEFAULT", "BIT"), ("COLUMN_DEFAULT", "NVARCHAR(2000)"),
    ("COLUMN_FLAGS", "INT"), ("IS_NULLABLE", "BIT"), ("DATA_TYPE", "SMALLINT"), ("TYPE_GUID", "UNIQUEIDENTIFIER"),
    ("CHARACTER_MAXIMUM_LENGTH", "INT"), ("CHARACTER_OCTET_LENGTH", "INT"), ("NUMERIC_PRECISION", "SMALLINT"),
    ("NUMERIC_SCALE", "SMALLINT"), ("DATETIME_PRECISION", "INT"), ("CHARACTER_SET_CATALOG", "NVARCHAR(128)"),
    ("CHARACTER_SET_SCHEMA", "NVARCHAR(128)"), ("CHARACTER_SET_NAME", "NVARCHAR(128)"),
    ("COLLATION_CATALOG", "NVARCHAR(128)"), ("COLLATION_SCHEMA", "NVARCHAR(128)"), ("COLLATION_NAME", "NVARCHAR(128)"),
    ("DOMAIN_CATALOG", "NVARCHAR(128)"), ("DOMAIN_SCHEMA", "NVARCHAR(128)"), ("DOMAIN_NAME", "NVARCHAR(128)"),
    ("DESCRIPTION", "NVARCHAR(1)"), ("COLUMN_LCID", "INT"), ("COLUMN_COMPFLAGS", "INT"),
    ("COLUMN_SORTID", "INT"), ("COLUMN_TDSCOLLATION", "BINARY(5)"), ("IS_COMPUTED", "BIT")]

# DBCOLUMNFLAGS
_WRITE, _ISFIXEDLENGTH, _ISNULLABLE, _MAYBENULL, _ISLONG, _ISROWVER = 0x4, 0x10, 0x20, 0x40, 0x80, 0x200


def _column_facts(t):
    """(data type, char max, octets, precision, scale, datetime precision, flags) of an OLE DB COLUMNS row."""
    from .procs import OLEDB, type_facts
    n = t.name
    code = OLEDB.get(n, 130)
    chars = octets = prec = scale = dtp = None
    flags = 0 if n == "ROWVERSION" else _WRITE
    if n in ("CHAR", "VARCHAR", "BINARY", "VARBINARY", "NCHAR", "NVARCHAR"):
        if t.length == MAX:
            chars = octets = 0
            flags |= _ISLONG
        else:
            chars = t.length
            octets = t.length * (2 if n in ("NCHAR", "NVARCHAR") else 1)
        if n in ("CHAR", "NCHAR", "BINARY"):
            flags |= _ISFIXEDLENGTH
    elif n in ("TEXT", "IMAGE", "NTEXT", "XML"):
        chars = octets = 2147483647 if n != "NTEXT" else 1073741823
        if n == "NTEXT":
            octets = 2147483646
        flags |= _ISLONG
    else:
        f = type_facts(t)
        if n in ("DECIMAL", "NUMERIC"):
            prec, scale = t.precision, t.scale
        elif n in ("TINYINT", "SMALLINT", "INT", "BIGINT", "REAL", "FLOAT", "MONEY", "SMALLMONEY"):
            prec = f[3]
            scale = f[4] if n in ("MONEY", "SMALLMONEY") else None
        elif n in ("DATETIME", "SMALLDATETIME", "DATE", "TIME", "DATETIME2", "DATETIMEOFFSET"):
            dtp = {"DATETIME": 3, "SMALLDATETIME": 0, "DATE": 0}.get(n, t.scale)
        flags |= _ISFIXEDLENGTH
    if n == "ROWVERSION":
        flags |= _ISROWVER | _ISFIXEDLENGTH
    if t.nullable:
        flags |= _ISNULLABLE | _MAYBENULL
    return code, chars, octets, prec, scale, dtp, flags


def _columns_of(con, table):
    """[(position, name, SqlType, default text)] of a table."""
    out = []
    for cid, name, decl, notnull, dflt, pk in con.execute("SELECT cid, name, type, \"notnull\", dflt_value, pk "
                                                           "FROM pragma_table_info(?)", (table,)):
        t = from_decltype(decl) or parse_type("NVARCHAR(4000)")
        if notnull or pk:
            t = t.copy(nullable=False)
        if dflt is not None and not (dflt.startswith("(") and dflt.endswith(")")):
            dflt = "(%s)" % dflt
        if t.name == "ROWVERSION":
            dflt = None
        out.append((cid + 1, name, t, dflt))
    return out


def sp_columns_rowset(ctx, args, db):
    from .procs import _COLLATION_TEXT
    a = _args(args, ["table_name", "table_schema", "column_name"])
    tname, schema, cname = (_literal_arg(a, k) for k in ("table_name", "table_schema", "column_name"))
    eng = ctx.engine
    rows = []
    if _schema_ok(schema):
        for name, _kind, _sql in user_tables(eng.con):
            if not _eq(name, tname):
                continue
            for pos, col, t, dflt in _columns_of(eng.con, name):
                if not _eq(col, cname):
                    continue
                code, chars, octets, prec, scale, dtp, flags = _column_facts(t)
                coll = t.collation if t.name in ("CHAR", "VARCHAR", "TEXT", "NCHAR", "NVARCHAR", "NTEXT") else None
                coll = _COLLATION_TEXT.get(coll, coll)
                cb = t.collation_bytes if coll else None
                rows.append([eng.db, "dbo", name, col, None, None, pos, dflt is not None, dflt, flags, t.nullable,
                             code, None, chars, octets, prec, scale, dtp, None, None, None, None, None,
                             coll, None, None, None, None,
                             int.from_bytes(cb[:2], "little") | ((cb[2] & 0x0F) << 16) if cb else None,
                             None, cb[4] if cb else None, bytes(cb) if cb else None, False])
    return _emit(ctx, COLUMNS_COLUMNS, rows)


PROCEDURES_COLUMNS = [
    ("PROCEDURE_CATALOG", "NVARCHAR(128)"), ("PROCEDURE_SCHEMA", "NVARCHAR(128)"), ("PROCEDURE_NAME", "NVARCHAR(134)"),
    ("PROCEDURE_TYPE", "SMALLINT"), ("PROCEDURE_DEFINITION", "NVARCHAR(1)"), ("DESCRIPTION", "NVARCHAR(1)"),
    ("DATE_CREATED", "DATETIME"), ("DATE_MODIFIED", "DATETIME")]


def sp_procedures_rowset2(ctx, args, db):
    from .procedures import registry_of
    from .procs import SYSTEM
    a = _args(args, ["procedure_schema", "procedure_name"])
    schema, pname = _literal_arg(a, "procedure_schema"), _literal_arg(a, "procedure_name")
    rows = []
    for p in registry_of(ctx.engine.server).all():
        if _eq(p.schema, schema) and (pname is None or _eq(p.name, pname.split(";")[0])):
            rows.append([ctx.engine.db, p.schema, "%s;%d" % (p.name, p.group), 3, None, None, None, None])
    for name in sorted(SYSTEM):
        if _eq("sys", schema) and _eq(name, pname):
            rows.append([ctx.engine.db, "sys", "%s;1" % name, 3, None, None, None, None])
    return _emit(ctx, PROCEDURES_COLUMNS, rows)


INDEXES_COLUMNS = [
    ("TABLE_CATALOG", "NVARCHAR(128)"), ("TABLE_SCHEMA", "NVARCHAR(128)"), ("TABLE_NAME", "NVARCHAR(128)"),
    ("INDEX_CATALOG", "NVARCHAR(128)"), ("INDEX_SCHEMA", "NVARCHAR(128)"), ("INDEX_NAME", "NVARCHAR(128)"),
    ("PRIMARY_KEY", "BIT"), ("UNIQUE", "BIT"), ("CLUSTERED", "BIT"), ("TYPE", "SMALLINT"), ("FILL_FACTOR", "INT"),
    ("INITIAL_SIZE", "INT"), ("NULLS", "INT"), ("SORT_BOOKMARKS", "BIT"), ("AUTO_UPDATE", "BIT"),
    ("NULL_COLLATION", "INT"), ("ORDINAL_POSITION", "INT"), ("COLUMN_NAME", "NVARCHAR(128)"),
    ("COLUMN_GUID", "UNIQUEIDENTIFIER"), ("COLUMN_PROPID", "INT"), ("COLLATION", "SMALLINT"),
    ("CARDINALITY", "INT"), ("PAGES", "INT"), ("FILTER_CONDITION", "NVARCHAR(1)"), ("INTEGRATED", "BIT")]


def sp_indexes_rowset(ctx, args, db):
    a = _args(args, ["table_name", "index_name", "table_schema"])
    tname, iname, schema = (_literal_arg(a, k) for k in ("table_name", "index_name", "table_schema"))
    con = ctx.engine.con
    rows = []
    if _schema_ok(schema):
        for table, _kind, _sql in user_tables(con, ("table",)):
            if not _eq(table, tname):
                continue
            count = con.execute("SELECT COUNT(*) FROM %s" % ('"%s"' % table.replace('"', '""'))).fetchone()[0]
            found = con.execute("SELECT name, \"unique\", origin FROM pragma_index_list(?)", (table,)).fetchall()
            named = sorted(((index_name(con, table, i, o), i, u, o) for i, u, o in found), key=lambda x: x[0].lower())
            for name, index, unique, origin in named:
                if not _eq(name, iname):
                    continue
                cols = con.execute("SELECT seqno, name, \"desc\" FROM pragma_index_xinfo(?) WHERE key = 1 "
                                   "ORDER BY seqno", (index,)).fetchall()
                for seqno, col, desc in cols:
                    rows.append([ctx.engine.db, "dbo", table, ctx.engine.db, "dbo", name, origin == "pk",
                                 bool(unique), origin == "pk", 1, 0, None, 4, False, True, 4, seqno + 1, col, None,
                                 None, 2 if desc else 1, count, None, None, False])
    return _emit(ctx, INDEXES_COLUMNS, rows)


CONSTRAINTS_COLUMNS = [
    ("CONSTRAINT_CATALOG", "NVARCHAR(128)"), ("CONSTRAINT_SCHEMA", "NVARCHAR(128)"),
    ("CONSTRAINT_NAME", "NVARCHAR(128)"), ("TABLE_CATALOG", "NVARCHAR(128)"), ("TABLE_SCHEMA", "NVARCHAR(128)"),
    ("TABLE_NAME", "NVARCHAR(128)"), ("CONSTRAINT_TYPE", "NVARCHAR(11)"), ("IS_DEFERRABLE", "BIT"),
    ("INITIALLY_DEFERRED", "BIT"), ("DESCRIPTION", "NVARCHAR(1)")]


def sp_table_constraints_rowset(ctx, args, db):
    a = _args(args, ["table_name", "table_schema", "table_catalog", "constraint_name", "constraint_catalog",
                     "constraint_schema", "constraint_type"])
    tname, schema, tcat, cname, ccat, cschema, ctype = (
        _literal_arg(a, k) for k in ("table_name", "table_schema", "table_catalog", "constraint_name",
                                     "constraint_catalog", "constraint_schema", "constraint_type"))
    eng = ctx.engine
    rows = []
    if _schema_ok(schema) and _schema_ok(cschema) and _eq(eng.db, tcat) and _eq(eng.db, ccat):
        want = " ".join(ctype.upper().split()) if ctype else None
        for table, _kind, _sql in user_tables(eng.con, ("table",)):
            if not _eq(table, tname):
                continue
            for kind, name, _cols, _idx, _ref, _to in keys(eng.con, table):
                # one type, or several run together ("PRIMARY KEY FOREIGN KEY")
                if (want is None or kind in want) and _eq(name, cname):
                    rows.append([eng.db, "dbo", name, eng.db, "dbo", table, kind, False, False, None])
    return _emit(ctx, CONSTRAINTS_COLUMNS, rows)


DATABASES_COLUMNS = [("DATABASE_NAME", "NVARCHAR(128)"), ("DATABASE_SIZE", "INT"), ("REMARKS", "VARCHAR(254)")]


def sp_databases(ctx, args, db):
    dbs = ctx.engine.dbs
    rows = []
    for name in sorted(dbs.names.values(), key=str.lower):
        try:
            size = os.path.getsize(dbs.path(name)) // 1024
        except OSError:
            size = 0
        rows.append([name, size, None])
    return _emit(ctx, DATABASES_COLUMNS, rows)


def procedure_params_rowset2(ctx, args, db):
    from .procs import param_rows, PARAMS_COLUMNS, PARAMS_100_EXTRA
    from .procedures import registry_of
    a = _args(args, ["procedure_schema", "parameter_name"])
    schema, pfilter = _literal_arg(a, "procedure_schema"), _literal_arg(a, "parameter_name")
    procs = [p for p in registry_of(ctx.engine.server).all() if _eq(p.schema, schema)]
    return _emit(ctx, PARAMS_COLUMNS + PARAMS_100_EXTRA, param_rows(ctx, db, procs, pfilter, True))


PROCEDURES = {"sp_tables_rowset2": sp_tables_rowset2, "sp_columns_rowset": sp_columns_rowset,
              "sp_procedures_rowset2": sp_procedures_rowset2, "sp_indexes_rowset": sp_indexes_rowset,
              "sp_table_constraints_rowset": sp_table_constraints_rowset, "sp_databases": sp_databases,
              "sp_procedure_params_100_rowset2": procedure_params_rowset2}
