"""A thin T-SQL layer over SQLite.

A batch is cut into statements, each statement is rewritten into SQLite's
dialect (brackets, N'' strings, 0x literals, TOP, dbo prefixes, @@ and
built-in functions) and run on the session's SQLite connection to the
current database. Declared T-SQL column types are kept in SQLite's declared
type text (e.g. "NVARCHAR TSNN TSC_CYRILLIC_GENERAL_CI_AS(50)"), so a result
column's type is read back through a temporary view. Results and messages
go to an emitter (session.Emitter) which turns them into tokens.

Databases are SQLite files in the server's data directory, one per name,
shared by all connections (each connection has its own SQLite handle).
"""
import decimal
import os
import re
import sqlite3
import struct
import threading
import uuid

from . import catalog
from . import procs
from . import tokens as tk
from . import tvp
from . import txn
from .rpc import VARIANT_CELL, variant_cell
from .sqltext import (SqlError, Tok, from_decltype, from_tables, lex, select_list, significant, top_level_from,
                      top_level_word)
from .tdstypes import (DAY0_DATE, DAY0_DATETIME, MAX, TimeValue, infer_type, parse_time_value, parse_type)

EDITION_QUERY = ("SELECT CAST(SERVERPROPERTY('EDITION') AS VARCHAR(128)),       "
                 "CAST(SERVERPROPERTY('ENGINEEDITION') AS INT)")

NUMBERS_MAX = 1000000


# ---------------------------------------------------------------- lexer

STARTERS = {"SELECT", "INSERT", "UPDATE", "DELETE", "SET", "CREATE", "DROP", "USE", "BEGIN",
            "COMMIT", "ROLLBACK", "PRINT", "RAISERROR", "DECLARE", "IF", "EXEC", "EXECUTE",
            "ALTER", "TRUNCATE", "WITH", "SAVE", "WAITFOR", "GO", "MERGE", "THROW"}


def split_statements(toks):
    """Cut significant tokens into statements."""
    stmts, cur = [], []
    depth = 0
    for i, t in enumerate(toks):
        if t.kind == "op" and t.text == ";" and depth == 0:
            if cur and cur[0].up in ("EXEC", "EXECUTE") and i + 1 < len(toks) and toks[i + 1].kind == "num" \
                    and cur[-1].kind in ("word", "ident"):
                cur.append(t)            # EXEC p;2: a numbered procedure
                continue
            if cur:
                stmts.append(cur)
            cur = []
            continue
        if t.kind == "op" and t.text == "(":
            depth += 1
        elif t.kind == "op" and t.text == ")":
            depth = max(0, depth - 1)
        if cur and depth == 0 and t.kind == "word" and t.up in STARTERS and _starts_new(cur, t.up):
            stmts.append(cur)
            cur = []
        cur.append(t)
    if cur:
        stmts.append(cur)
    return stmts


def _starts_new(cur, kw):
    first = cur[0].up
    prev = cur[-1]
    prev_up = prev.up
    if first == "IF":
        # IF cond stmt [ELSE stmt]: the statement after the condition (and
        # after ELSE) belongs to the IF.
        starters = [k for k, t in enumerate(cur) if k > 0 and t.up in STARTERS]
        if not starters:
            return False
        elses = [k for k, t in enumerate(cur) if t.up == "ELSE"]
        if elses and not any(k > elses[-1] for k in starters):
            return False
        if prev_up == "ELSE":
            return False
        return True
    if prev_up in ("UNION", "ALL", "EXCEPT", "INTERSECT", "AS", "EXISTS", "THEN", "ELSE", "BEGIN", "IN"):
        return False
    if prev.kind == "op" and prev.text in ("(", ","):
        return False
    if kw == "SELECT":
        if first == "INSERT":
            return any(t.up == "VALUES" for t in cur) or any(t.up == "SELECT" for t in cur)
        if first in ("CREATE", "ALTER") and any(t.up in ("VIEW", "PROCEDURE", "PROC", "FUNCTION", "TRIGGER") for t in cur[:4]):
            return False
        if first == "WITH":
            return any(t.up == "SELECT" for t in cur[1:]) and _with_body_done(cur)
        if first == "DECLARE" and any(t.up == "CURSOR" for t in cur):
            return False
        if first in ("SET",) and len(cur) >= 3 and cur[1].kind == "var":
            return False          # SET @x = (SELECT ...) is parenthesised; a bare SELECT starts anew
        return True
    if kw == "SET":
        if first in ("UPDATE", "MERGE"):
            return False
        return True
    if kw == "WITH":
        return first not in ("SELECT", "INSERT", "UPDATE", "DELETE", "CREATE", "BEGIN", "SET") or \
            prev.kind == "op" and prev.text == ")" and first != "CREATE"
    if kw in ("INSERT", "UPDATE", "DELETE"):
        if first == "WITH":
            return any(t.up in ("SELECT", "INSERT", "UPDATE", "DELETE") for t in cur[1:]) and _with_body_done(cur) \
                and any(t.up in ("INSERT", "UPDATE", "DELETE") for t in cur[1:])
        if first == "CREATE" and any(t.up == "TRIGGER" for t in cur[:3]):
            return False
        return True
    if kw in ("BEGIN", "COMMIT", "ROLLBACK"):
        return not (first == "CREATE" and any(t.up == "TRIGGER" for t in cur[:3]))
    if kw == "EXEC" or kw == "EXECUTE":
        return first != "INSERT"
    return True


def _with_body_done(cur):
    # WITH name AS (...) SELECT: the first SELECT at depth 0 after the CTE list.
    depth = 0
    seen_close = False
    for t in cur[1:]:
        if t.kind == "op" and t.text == "(":
            depth += 1
        elif t.kind == "op" and t.text == ")":
            depth -= 1
            if depth == 0:
                seen_close = True
        elif depth == 0 and seen_close and t.up in ("SELECT", "INSERT", "UPDATE", "DELETE"):
            return True
    return False


# ---------------------------------------------------------------- databases

class Databases:
    """The server's databases: one SQLite file each in `data_dir`."""

    def __init__(self, data_dir, names=()):
        self.data_dir = data_dir
        self.lock = threading.Lock()
        self.names = {}
        for n in ("master", "tempdb", "model", "msdb") + tuple(names):
            self.create(n, exist_ok=True)
        for f in sorted(os.listdir(data_dir)):
            if f.endswith(".db"):
                n = f[:-3]
                self.names.setdefault(n.lower(), n)

    def path(self, name):
        return os.path.join(self.data_dir, "%s.db" % self.names[name.lower()])

    def exists(self, name):
        return name.lower() in self.names

    def canonical(self, name):
        return self.names[name.lower()]

    def create(self, name, exist_ok=False):
        if not re.match(r"^[A-Za-z_][A-Za-z0-9_]{0,127}$", name):
            raise SqlError(102, 15, "Incorrect syntax near '%s'." % name)
        with self.lock:
            if name.lower() in self.names:
                if exist_ok:
                    return
                raise SqlError(1801, 16, "Database '%s' already exists. Choose a different database name." % name)
            self.names[name.lower()] = name
            con = sqlite3.connect(os.path.join(self.data_dir, "%s.db" % name))
            con.execute("PRAGMA journal_mode=WAL")
            con.close()

    def drop(self, name):
        with self.lock:
            if name.lower() not in self.names or name.lower() in ("master", "tempdb", "model", "msdb"):
                raise SqlError(3701, 11, "Cannot drop the database '%s', because it does not exist or you do not have permission." % name)
            real = self.names.pop(name.lower())
            for suffix in ("", "-wal", "-shm"):
                try:
                    os.unlink(os.path.join(self.data_dir, "%s.db%s" % (real, suffix)))
                except FileNotFoundError:
                    pass


# ---------------------------------------------------------------- declared types in SQLite

def sqlite_decltype(t):
    """T-SQL type → SQLite declared type text that keeps it (affinity stays right)."""
    words = [t.name if t.name != "UDT" else "VARBINARY UDT_" + t.udt[2].upper()]
    if not t.nullable:
        words.append("TSNN")
    if t.identity:
        words.append("TSID")
    if t.name in ("CHAR", "VARCHAR", "TEXT") and t.collation:
        words.append("TSC_" + t.collation)
    args = ""
    if t.name in ("DECIMAL", "NUMERIC"):
        args = "(%d,%d)" % (t.precision, t.scale)
    elif t.name in ("TIME", "DATETIME2", "DATETIMEOFFSET"):
        args = "(%d)" % t.scale
    elif t.length is not None:
        args = "(%d)" % t.length
    return " ".join(words) + args


# ---------------------------------------------------------------- session engine

class Engine:
    """Per-connection T-SQL state and execution."""

    def __init__(self, server, conn_id, user, database):
        self.server = server
        self.conn_id = conn_id
        self.user = user
        self.dbs = server.databases
        self.db = None
        self.con = None
        self.nocount = False
        self.fmtonly = False
        self.browse = False
        self.textsize = 2147483647
        self.language = "us_english"
        self.last_identity = None
        self.identity_insert = None   # (database, table) whose IDENTITY_INSERT is ON
        self.rowcount = 0
        self.trancount = 0
        self.tran_seq = 0
        self.descriptor = b"\x00" * 8
        self.bind = {}           # SQLite parameter name → value (sp_executesql)
        self.bind_names = {}     # T-SQL name without @, lower case → SQLite parameter name
        self.table_vars = {}     # SQLite parameter name of a table-valued parameter → its temp table
        self.use(database or "master")

    # -- connection to a database
    def use(self, name):
        if not self.dbs.exists(name):
            raise SqlError(911, 16, "Database '%s' does not exist. Make sure that the name is entered correctly." % name)
        name = self.dbs.canonical(name)
        if self.con is not None:
            if self.trancount:
                try:
                    self.con.execute("COMMIT")
                except sqlite3.Error:
                    pass
            self.con.close()
        self.con = sqlite3.connect(self.dbs.path(name), isolation_level=None, check_same_thread=False,
                                   timeout=5.0)
        self.con.execute("PRAGMA busy_timeout=5000")
        self.con.execute("PRAGMA synchronous=OFF")   # test data: no fsync per commit
        self._functions()
        self.con.execute(
            "CREATE TEMP VIEW tavrin_numbers AS WITH RECURSIVE c(n) AS "
            "(SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < %d) SELECT n FROM c" % NUMBERS_MAX)
        catalog.install_views(self)
        if self.trancount:
            self.con.execute("BEGIN")
        self.db = name

    def close(self):
        if self.con is not None:
            try:
                if self.con.in_transaction:
                    self.con.execute("ROLLBACK")
            except sqlite3.Error:
                pass
            self.con.close()
            self.con = None

    def _functions(self):
        srv = self.server
        c = self.con

        def serverproperty(name):
            return srv.server_property(str(name))

        c.create_function("SERVERPROPERTY", 1, serverproperty)
        c.create_function("DB_NAME", 0, lambda: self.db)
        c.create_function("DB_NAME", 1, lambda x: self.db)
        c.create_function("USER_NAME", 0, lambda: "dbo")
        c.create_function("SUSER_SNAME", 0, lambda: self.user)
        c.create_function("SUSER_NAME", 0, lambda: self.user)
        c.create_function("NEWID", 0, lambda: str(uuid.uuid4()).upper())
        c.create_function("LEN", 1, _len)
        c.create_function("TS_BINARY", 4, _to_binary)
        c.create_function("TS_TIME_CAST", 2, self._time_cast_value)
        c.create_function("TS_VARIANT", 2, self._variant_value)
        c.create_function("TS_DIVIDE_BY_ZERO", 0, self._divide_by_zero)
        c.create_function("DATALENGTH", 1, lambda s: None if s is None else len(s if isinstance(s, bytes) else str(s).encode("utf-16-le")))
        c.create_function("ISNULL", 2, lambda a, b: b if a is None else a)
        c.create_function("SCOPE_IDENTITY", 0, lambda: self.last_identity)
        c.create_function("OBJECT_ID", 1, self._object_id)
        c.create_function("OBJECT_ID", 2, lambda n, k: self._object_id(n))
        c.create_function("TS_SYSVAR", 1, self._sysvar)
        c.create_function("TS_NOW", 0, _now)
        c.create_function("TS_UTCNOW", 0, _utcnow)

    # SQLite reports an exception raised in a function only as "user-defined
    # function raised exception": the error is kept here for translate().
    def _function_error(self, error):
        self.function_error = error
        raise ValueError(error.text)

    def _time_cast_value(self, v, name):
        if v is None:
            return None
        if isinstance(v, (int, float)) and not isinstance(v, bool):
            # A number is days since 1900-01-01 for DATETIME and SMALLDATETIME;
            # the other date/time types take no number.
            if name not in ("DATETIME", "SMALLDATETIME"):
                self._function_error(SqlError(529, 16, "Explicit conversion from data type %s to %s is not "
                                              "allowed." % ("int" if isinstance(v, int) else "float", name.lower()),
                                              state=2, abort=False))
            days, fraction = divmod(v, 1)
            tv = TimeValue((DAY0_DATETIME - DAY0_DATE).days + int(days), round(fraction * 86400 * 10 ** 7))
            return tv.iso(7)
        tv = parse_time_value(v)
        if tv is None:
            self._function_error(SqlError(241, 16, "Conversion failed when converting date and/or time "
                                          "from character string.", abort=False))
        if name == "DATE":
            return tv.iso(with_time=False) if tv.days is not None else DAY0_DATETIME.isoformat()
        if name == "TIME":
            return tv.iso(7, with_date=False)
        if name != "DATETIMEOFFSET":
            tv = TimeValue(tv.days, tv.ticks)
        elif tv.offset is None:
            tv = TimeValue(tv.days, tv.ticks, 0)
        if tv.days is None:
            tv = TimeValue((DAY0_DATETIME - DAY0_DATE).days, tv.ticks, tv.offset)
        return tv.iso(7)

    def _variant_value(self, v, decl):
        """A value stored into a sql_variant column, with its base type: the
        declared one (a CAST, CONVERT or typed parameter), else the type the
        value itself gives (as for a sql_variant in a result)."""
        if v is None:
            return None
        if not decl and isinstance(v, bytes) and v.startswith(VARIANT_CELL):
            return v              # a sql_variant already (another such column)
        base = from_decltype(decl) if decl else infer_type([v])
        try:
            return variant_cell(base, v)
        except (ValueError, TypeError, ArithmeticError, struct.error, decimal.InvalidOperation):
            self._function_error(SqlError(206, 16, "Operand type clash: %s is incompatible with sql_variant"
                                          % base.declaration().lower(), state=2, abort=False))

    def _divide_by_zero(self):
        self._function_error(SqlError(8134, 16, "Divide by zero error encountered.", abort=False))

    def _object_id(self, name):
        if name is None:
            return None
        n = str(name).split(".")[-1].strip("[]")
        r = self.con.execute("SELECT rowid FROM sqlite_master WHERE type IN ('table','view') AND lower(name)=lower(?)",
                             (n,)).fetchone()
        return r[0] if r else None

    def _sysvar(self, name):
        n = name.upper()
        v = {
            "IDENTITY": self.last_identity, "ROWCOUNT": self.rowcount, "TRANCOUNT": self.trancount,
            "SPID": 50 + self.conn_id,  # as in the reply packet headers "VERSION": self.server.version_text(), "SERVERNAME": self.server.server_name,
            "SERVICENAME": "MSSQLSERVER", "LANGUAGE": self.language, "LANGID": 0, "MAX_PRECISION": 38,
            "TEXTSIZE": self.textsize, "OPTIONS": 5176, "ERROR": 0, "DATEFIRST": 7, "LOCK_TIMEOUT": -1,
            "MICROSOFTVERSION": (self.server.product_version[0] << 24) | self.server.product_version[2],
            "DBTS": b"\x00" * 7 + b"\x01", "FETCH_STATUS": -1, "NESTLEVEL": 0, "PROCID": 0,
        }
        return v.get(n)

    # -- batch
    def execute_with_params(self, text, params, em):
        """sp_executesql: run text with @name parameters bound."""
        self.bind, self.bind_names = {}, {}
        for i, (name, value) in enumerate(params):
            key = "p%d" % i
            self.bind_names[name.lstrip("@").lower()] = key
            self.bind[key] = value
        try:
            self.execute_batch(text, em)
        finally:
            self.bind, self.bind_names = {}, {}

    def execute_batch(self, text, em):
        toks = lex(text)
        sig = significant(toks)
        stmts = split_statements(sig)
        for st in stmts:
            try:
                self.execute_statement(st, em)
            except SqlError as e:
                em.s.log("statement", error=e.number, message=e.text)
                em.error(e.number, e.cls, e.text, e.state)
                em.done(tk.DONE_ERROR, _curcmd(st), 0, with_count=False)
                if e.abort:
                    break

    def execute_statement(self, st, em):
        kw = st[0].up if st[0].kind == "word" else None
        if kw == "GO":
            return
        if kw == "SET":
            return self._set(st, em)
        if kw == "USE":
            return self._use(st, em)
        if kw in ("BEGIN", "COMMIT", "ROLLBACK", "SAVE") and self._tran(st, em):
            return
        if kw == "PRINT":
            msg = self._scalar(st[1:])
            em.info(0, 0, "" if msg is None else str(msg), 1)
            return
        if kw == "RAISERROR":
            return self._raiserror(st, em)
        if kw == "IF":
            return self._if(st, em)
        if kw in ("DECLARE",):
            em.done(0, tk.CMD_OTHER, 0, with_count=False)
            return
        if kw in ("EXEC", "EXECUTE"):
            return procs.exec_statement(self, st, em)
        if kw == "CREATE" and len(st) > 1 and st[1].up == "DATABASE":
            self.dbs.create(st[2].value)
            em.done(0, tk.CMD_CREATE, 0, with_count=False)
            return
        if kw == "DROP" and len(st) > 1 and st[1].up == "DATABASE":
            self.dbs.drop(st[2].value)
            em.done(0, tk.CMD_DROP, 0, with_count=False)
            return
        if kw == "CREATE" and len(st) > 1 and st[1].up == "TYPE":
            return tvp.create_type(self, st, em)
        if kw == "DROP" and len(st) > 1 and st[1].up == "TYPE":
            return tvp.drop_type(self, st, em)
        if kw == "CREATE" and len(st) > 1 and st[1].up == "TABLE":
            return self._create_table(st, em)
        if kw in ("SELECT", "WITH"):
            return self._select(st, em)
        if self.server.sink and kw in ("INSERT", "UPDATE", "DELETE", "MERGE"):
            return self.server.sink_statement(self, st, kw, em)
        return self._dml(st, em, kw)

    # -- SET, USE, transactions, messages
    def _set(self, st, em):
        words = [t.up or t.text.upper() for t in st[1:]]
        if not words:
            raise SqlError(102, 15, "Incorrect syntax near 'SET'.")
        opt = words[0]
        on = words[-1] == "ON" if words[-1] in ("ON", "OFF") else None
        if st[1].kind == "var":
            return procs.set_variable(self, st, em)
        if opt == "NOCOUNT" and on is not None:
            self.nocount = on
        elif opt == "FMTONLY" and on is not None:
            self.fmtonly = on
        elif opt == "NO_BROWSETABLE" and on is not None:
            self.browse = on
        elif opt == "TEXTSIZE" and len(st) > 2:
            try:
                n = int(st[2].text)
                self.textsize = 4096 if n == 0 else (2147483647 if n < 0 else n)
            except ValueError:
                pass
        elif opt == "IDENTITY_INSERT" and on is not None:
            self._identity_insert(st, on)
        elif opt == "LANGUAGE" and len(st) > 2:
            lang = st[2].value
            old, self.language = self.language, lang
            em.envchange_text(tk.ENV_LANGUAGE, lang, old)
            em.info(5703, 0, "Changed language setting to %s." % lang, 1)
        em.done(0, tk.CMD_OTHER, 0, with_count=False)

    def _use(self, st, em):
        if len(st) < 2:
            raise SqlError(102, 15, "Incorrect syntax near 'USE'.")
        name = st[1].value
        old = self.db
        self.use(name)
        em.envchange_text(tk.ENV_DATABASE, self.db, old)
        em.info(5701, 2, "Changed database context to '%s'." % self.db, 1)
        em.done(0, tk.CMD_OTHER, 0, with_count=False)

    def begin(self, em):
        if self.trancount == 0:
            self.con.execute("BEGIN")
            self.tran_seq += 1
            self.descriptor = (self.tran_seq + (self.conn_id << 32)).to_bytes(8, "little")
            em.envchange_tran(tk.ENV_BEGIN_TRAN, self.descriptor, b"")
        self.trancount += 1

    def commit(self, em):
        if self.trancount == 0:
            raise SqlError(3902, 16, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.", abort=False)
        self.trancount -= 1
        if self.trancount == 0:
            self.con.execute("COMMIT")
            em.envchange_tran(tk.ENV_COMMIT_TRAN, b"", self.descriptor)
            self.descriptor = b"\x00" * 8

    def rollback(self, em):
        if self.trancount == 0:
            raise SqlError(3903, 16, "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.", abort=False)
        self.trancount = 0
        if self.con.in_transaction:
            self.con.execute("ROLLBACK")
        em.envchange_tran(tk.ENV_ROLLBACK_TRAN, b"", self.descriptor)
        self.descriptor = b"\x00" * 8

    def _tran(self, st, em):
        kw = st[0].up
        second = st[1].up if len(st) > 1 else None
        if kw == "BEGIN":
            if second not in ("TRAN", "TRANSACTION", "DISTRIBUTED"):
                raise SqlError(156, 15, "Incorrect syntax near the keyword 'BEGIN'. "
                               "(BEGIN ... END blocks are not served by the test server.)")
            self.begin(em)
            em.done(0, tk.CMD_BEGIN_TRAN, 0, with_count=False)
            return True
        if kw == "SAVE":
            txn.save(self, _tran_name(st), em)
            em.done(0, tk.CMD_OTHER, 0, with_count=False)
            return True
        if kw == "COMMIT":
            self.commit(em)
            em.done(0, tk.CMD_COMMIT, 0, with_count=False)
            return True
        if kw == "ROLLBACK":
            name = _tran_name(st)
            if name:
                txn.rollback_named(self, name, em)   # a savepoint (or the transaction's name)
            else:
                txn.rollback(self, em)
            em.done(0, tk.CMD_ROLLBACK, 0, with_count=False)
            return True
        return False

    def _raiserror(self, st, em):
        inner = st[1:]
        if inner and inner[0].text == "(":
            inner = inner[1:-1] if inner[-1].text == ")" else inner[1:]
        args = _split_commas(inner)
        if len(args) < 3:
            raise SqlError(102, 15, "Incorrect syntax near 'RAISERROR'.")
        msg = str(self._scalar(args[0]))
        sev = int(self._scalar(args[1]))
        state = int(self._scalar(args[2]))
        if sev > 10:
            em.error(50000, sev, msg, state)
            em.done(tk.DONE_ERROR, tk.CMD_OTHER, 0, with_count=False)
        else:
            em.info(50000, sev, msg, state)
            em.done(0, tk.CMD_OTHER, 0, with_count=False)

    def _if(self, st, em):
        # IF <condition> <statement> [ELSE <statement>]
        depth = 0
        for i in range(1, len(st)):
            t = st[i]
            if t.text == "(":
                depth += 1
            elif t.text == ")":
                depth -= 1
            elif depth == 0 and t.kind == "word" and t.up in STARTERS - {"SELECT", "WITH"} and i > 1:
                cond, rest = st[1:i], st[i:]
                break
            elif depth == 0 and t.kind == "word" and t.up == "SELECT" and i > 1 and st[i - 1].up != "EXISTS" \
                    and st[i - 1].text != "(":
                cond, rest = st[1:i], st[i:]
                break
        else:
            raise SqlError(102, 15, "Incorrect syntax near 'IF'.")
        els = None
        for j, t in enumerate(rest):
            if t.up == "ELSE":
                rest, els = rest[:j], rest[j + 1:]
                break
        sql = "SELECT CASE WHEN (%s) THEN 1 ELSE 0 END" % self.rewrite(cond)
        ok = self.query_value(sql)
        target = rest if ok else els
        if target:
            self.execute_statement(target, em)

    def _scalar(self, toks):
        if len(toks) == 1 and toks[0].kind == "str":
            return toks[0].value
        if len(toks) == 1 and toks[0].kind == "num":
            return toks[0].text
        return self.query_value("SELECT " + self.rewrite(toks))

    def query_value(self, sql):
        try:
            r = self.con.execute(sql, self.bind).fetchone()
        except sqlite3.Error as e:
            raise self.translate(e, sql)
        return r[0] if r else None

    # -- rewriting
    def _binary_cast(self, expr, type_toks):
        # SQLite would give the type's NUMERIC affinity (0 for text): TS_BINARY
        # converts as SQL Server does.
        t = parse_type(" ".join(x.text for x in type_toks))
        length = t.length if t.length is not None else 30
        nchar = len(expr) == 1 and expr[0].kind == "str" and expr[0].text[:1] in "Nn"
        return "TS_BINARY(%s, %d, %d, %d)" % (self.rewrite(expr), length, t.name == "BINARY", nchar)

    @staticmethod
    def _server_part(toks, i):
        """toks[i] starts a four-part name (server.db.dbo.name): the server
        part names this server, and what follows is a three-part name."""
        if i + 6 >= len(toks) or toks[i + 1].text != "." or toks[i + 3].text != ".":
            return False
        part = toks[i + 4]
        return toks[i + 5].text == "." and toks[i + 2].kind in ("ident", "word") and \
            part.kind in ("ident", "word") and part.value.lower() == "dbo"

    def _time_cast(self, expr, target):
        # SQLite would give DATETIME the NUMERIC affinity (2024 for
        # '2024-01-02') and DATETIME2 the INTEGER one: TS_TIME_CAST keeps the
        # date/time as ISO text in the target's parts; the column's type
        # rounds it on the wire.
        return "TS_TIME_CAST(%s, '%s')" % (self.rewrite(expr), target.name)

    def rewrite(self, toks, limit=None):
        out = []
        i = 0
        n = len(toks)
        top = None
        while i < n:
            t = toks[i]
            k = t.kind
            if k == "word":
                u = t.up
                if u == "TOP" and i > 0 and toks[i - 1].up in ("SELECT", "DISTINCT", "ALL"):
                    j = i + 1
                    if j < n and toks[j].text == "(":
                        top = toks[j + 1].text
                        j += 3
                    else:
                        top = toks[j].text
                        j += 1
                    if j < n and toks[j].up == "PERCENT":
                        j += 1
                    i = j
                    continue
                if u in ("GETDATE", "SYSDATETIME", "CURRENT_TIMESTAMP", "SYSDATETIMEOFFSET"):
                    out.append("TS_NOW()")
                    if i + 2 < n and toks[i + 1].text == "(" and toks[i + 2].text == ")":
                        i += 3
                    else:
                        i += 1
                    continue
                if u in ("GETUTCDATE", "SYSUTCDATETIME"):
                    out.append("TS_UTCNOW()")
                    i += 3 if i + 2 < n and toks[i + 1].text == "(" else 1
                    continue
                if u == "MAX" and i > 0 and toks[i - 1].text == "(" and i + 1 < n and toks[i + 1].text == ")":
                    out.append("-1")           # VARCHAR(MAX) in a CAST: SQLite wants a number
                    i += 1
                    continue
                if u == "CAST" and i + 1 < n and toks[i + 1].text == "(":
                    close = _matching(toks, i + 1)
                    inner = toks[i + 2:close]
                    cut = _cast_as(inner)
                    if cut is not None and _binary_target(inner[cut + 1:]):
                        out.append(self._binary_cast(inner[:cut], inner[cut + 1:]))
                        i = close + 1
                        continue
                    target = parse_type(" ".join(x.text for x in inner[cut + 1:])) if cut is not None else None
                    if target is not None and target.name in TIME_TYPES:
                        out.append(self._time_cast(inner[:cut], target))
                        i = close + 1
                        continue
                    if target is not None and target.name == "UNIQUEIDENTIFIER":
                        # SQLite's NUMERIC affinity would keep only the
                        # leading digits of the GUID's text.
                        out.append("CAST(%s AS TEXT)" % self.rewrite(inner[:cut]))
                        i = close + 1
                        continue
                    if target is not None and target.name == "SQL_VARIANT":
                        # The value keeps its own form; the column's type
                        # names its base type (_select_item_types).
                        out.append("(%s)" % self.rewrite(inner[:cut]))
                        i = close + 1
                        continue
                if u == "CONVERT" and i + 1 < n and toks[i + 1].text == "(":
                    close = _matching(toks, i + 1)
                    args = _split_commas(toks[i + 2:close])
                    if len(args) >= 2 and _binary_target(args[0]):
                        out.append(self._binary_cast(args[1], args[0]))
                        i = close + 1
                        continue
                    target = parse_type(" ".join(x.text for x in args[0])) if len(args) >= 2 else None
                    if target is not None and target.name in TIME_TYPES:
                        out.append(self._time_cast(args[1], target))
                        i = close + 1
                        continue
                    if len(args) >= 2:
                        out.append("CAST(%s AS %s)" % (self.rewrite(args[1]), self.rewrite(args[0])))
                        i = close + 1
                        continue
                if u == "INFORMATION_SCHEMA" and i + 2 < n and toks[i + 1].text == "." and \
                        toks[i + 2].value.lower() in catalog.INFORMATION_SCHEMA_VIEWS:
                    out.append(catalog.INFORMATION_SCHEMA_VIEWS[toks[i + 2].value.lower()])
                    i += 3
                    continue
                if u == "LEFT" and i + 1 < n and toks[i + 1].text == "(":
                    out.append("TS_LEFT")          # LEFT(s, n): a keyword of SQLite's joins
                    i += 1
                    continue
                if u in ("DBO", "SYS") and i + 2 < n and toks[i + 1].text == ".":
                    i += 2
                    continue
                if self._server_part(toks, i):
                    i += 2         # server.db.dbo.name: the server is this one
                    continue
                if i + 3 < n and toks[i + 1].text == "." and (toks[i + 2].up == "DBO" or toks[i + 2].text == "."):
                    # db.dbo.name or db..name
                    i += 4 if toks[i + 2].up == "DBO" else 3
                    continue
                if u == "NOLOCK" or (u == "WITH" and i + 2 < n and toks[i + 1].text == "(" and toks[i + 2].up == "NOLOCK"):
                    if u == "WITH":
                        i += 4
                        continue
                if t.text.startswith("#"):
                    out.append('"%s"' % t.text)    # a #temp table (a SQLite TEMP table)
                    i += 1
                    continue
                out.append(t.text)
            elif k == "ident":
                if self._server_part(toks, i):
                    i += 2
                    continue
                if t.value.lower() in ("dbo", "sys") and i + 1 < n and toks[i + 1].text == ".":
                    i += 2
                    continue
                if i + 3 < n and toks[i + 1].text == "." and (toks[i + 2].kind in ("ident", "word") and
                                                              toks[i + 2].value.lower() == "dbo"):
                    i += 4
                    continue
                out.append('"%s"' % t.value.replace('"', '""'))
            elif k == "raw":
                out.append(t.text)
            elif k == "str":
                out.append("'%s'" % t.value.replace("'", "''"))
            elif k == "hex":
                h = t.text[2:]
                if len(h) % 2:
                    h = "0" + h
                out.append("X'%s'" % h)
            elif k == "sysvar":
                out.append("TS_SYSVAR('%s')" % t.text[2:].upper())
            elif k == "var":
                key = t.text[1:].lower()
                if key not in self.bind_names:
                    raise SqlError(137, 15, 'Must declare the scalar variable "%s".' % t.text)
                bound = self.bind_names[key]
                out.append(self.table_vars[bound] if bound in self.table_vars else ":" + bound)
            elif k == "op" and t.text == "+" and self._concat_context(toks, i):
                out.append("||")
            elif k == "op" and t.text in ("/", "%") and i + 1 < n and _zero_literal(toks[i + 1]):
                # SQLite answers NULL where SQL Server ends the statement
                # with 8134; a divisor written as a literal zero is caught.
                out.append(t.text + " TS_DIVIDE_BY_ZERO()")
                i += 2
                continue
            else:
                out.append(t.text)
            i += 1
        sql = " ".join(out)
        if top is not None:
            sql += " LIMIT %s" % top
        return sql

    @staticmethod
    def _concat_context(toks, i):
        a = toks[i - 1] if i > 0 else None
        b = toks[i + 1] if i + 1 < len(toks) else None
        return (a is not None and a.kind == "str") or (b is not None and b.kind == "str")

    # -- CREATE TABLE
    def _create_table(self, st, em):
        # CREATE TABLE name ( coldef, ... )
        i = 2
        name_toks = []
        while i < len(st) and st[i].text != "(":
            name_toks.append(st[i])
            i += 1
        if i >= len(st):
            raise SqlError(102, 15, "Incorrect syntax near '%s'." % st[-1].text)
        table = [t.value for t in name_toks if t.text != "."][-1]
        body = st[i + 1:]
        if body and body[-1].text == ")":
            body = body[:-1]
        defs = _split_commas(body)
        cols, idents = [], []
        for d in defs:
            if not d:
                continue
            head = d[0].up
            if head in ("CONSTRAINT", "PRIMARY", "UNIQUE", "FOREIGN", "CHECK", "INDEX"):
                cols.append(self._constraint_sql(d))
                continue
            col, ident, _t = self.column_definition(d)
            cols.append(col)
            if ident:
                idents.append(ident)
        sql = 'CREATE %sTABLE "%s" (%s)' % ("TEMP " if table.startswith("#") else "",
                                           table.replace('"', '""'), ", ".join(cols))
        self._run(sql)
        for colname, seed, step in idents:
            q = '"%s"' % table.replace('"', '""')
            c = '"%s"' % colname.replace('"', '""')
            # The next value follows the row number and, after explicit values
            # (IDENTITY_INSERT ON), the largest value there is.
            pick = "MAX" if step > 0 else "MIN"
            self._run('CREATE TRIGGER "_ts_ident_%s" AFTER INSERT ON %s FOR EACH ROW WHEN NEW.%s IS NULL '
                      'BEGIN UPDATE %s SET %s = %s(%d + (NEW.rowid - 1) * %d, COALESCE((SELECT %s(%s) FROM %s '
                      'WHERE rowid <> NEW.rowid) + %d, %d)) WHERE rowid = NEW.rowid; END'
                      % (table.replace('"', '""'), q, c, q, c, pick, seed, step, pick, c, q, step, seed))
        em.done(0, tk.CMD_CREATE, 0, with_count=False)

    def _constraint_sql(self, d):
        toks = [t for t in d if t.up not in ("CLUSTERED", "NONCLUSTERED")]
        return self.rewrite(toks)

    def column_definition(self, d):
        """SQLite column text, identity (name, seed, step) or None, and SqlType of a column definition."""
        name = d[0].value
        j = 1
        type_toks = []
        while j < len(d) and (d[j].kind == "word" and d[j].up not in (
                "NOT", "NULL", "PRIMARY", "UNIQUE", "DEFAULT", "IDENTITY", "COLLATE", "CONSTRAINT",
                "CHECK", "REFERENCES", "FOREIGN", "ROWGUIDCOL", "SPARSE", "CLUSTERED", "NONCLUSTERED")
                or d[j].text == "."):
            type_toks.append(d[j])
            j += 1
        if j < len(d) and d[j].text == "(":
            k = j
            while k < len(d) and d[k].text != ")":
                k += 1
            type_toks += d[j:k + 1]
            j = k + 1
        type_text = " ".join(t.text for t in type_toks if t.text != "." and t.up != "DBO")
        rest = d[j:]
        nullable = True
        identity = None
        coll = None
        keep = []
        k = 0
        while k < len(rest):
            t = rest[k]
            if t.up == "NOT" and k + 1 < len(rest) and rest[k + 1].up == "NULL":
                nullable = False
                keep += rest[k:k + 2]
                k += 2
                continue
            if t.up == "IDENTITY":
                seed, step = 1, 1
                if k + 1 < len(rest) and rest[k + 1].text == "(":
                    nums = [x.text for x in rest[k + 2:k + 6] if x.kind == "num"]
                    if len(nums) >= 2:
                        seed, step = int(nums[0]), int(nums[1])
                    m = k + 1
                    while rest[m].text != ")":
                        m += 1
                    k = m + 1
                else:
                    k += 1
                identity = (name, seed, step)
                continue
            if t.up == "PRIMARY":
                nullable = False       # a key column is NOT NULL in T-SQL
            if t.up == "COLLATE" and k + 1 < len(rest):
                coll = rest[k + 1].value.upper()
                k += 2
                continue
            if t.up in ("CLUSTERED", "NONCLUSTERED", "ROWGUIDCOL", "SPARSE"):
                k += 1
                continue
            if t.up == "DEFAULT":
                # SQLite wants DEFAULT (expr) for anything but a literal.
                m = k + 1
                depth = 0
                while m < len(rest):
                    x = rest[m]
                    if x.text == "(":
                        depth += 1
                    elif x.text == ")":
                        depth -= 1
                    elif depth == 0 and x.up in ("NOT", "NULL", "PRIMARY", "UNIQUE", "CHECK", "REFERENCES",
                                                 "CONSTRAINT", "COLLATE", "IDENTITY"):
                        break
                    m += 1
                default_sql = "DEFAULT (%s)" % self.rewrite(rest[k + 1:m])
                keep.append(Tok("raw", default_sql))
                k = m
                continue
            keep.append(t)
            k += 1
        t = parse_type(type_text, nullable=nullable, collation=coll)
        if t is None:
            raise SqlError(2715, 16, "Column, parameter, or variable #1: Cannot find data type %s." % type_text)
        if identity:
            t.identity = True
            t.nullable = False
            keep = [x for i2, x in enumerate(keep) if not (x.up in ("NOT", "NULL") and
                                                           (x.up == "NULL" and i2 > 0 and keep[i2 - 1].up == "NOT" or
                                                            x.up == "NOT" and i2 + 1 < len(keep) and keep[i2 + 1].up == "NULL"))]
        if t.name == "ROWVERSION":
            keep = [x for x in keep if x.up not in ("NOT", "NULL")]
        col = '"%s" %s' % (name.replace('"', '""'), sqlite_decltype(t))
        if keep:
            col += " " + self.rewrite(keep)
        if t.name == "ROWVERSION":
            col += " DEFAULT (randomblob(8))"
        return col, identity, t

    # -- SELECT
    def _select(self, st, em):
        if procs.is_assignment_select(st):
            return procs.select_assign(self, st, em)
        tables = from_tables(st)
        magic = [x for x in tables if x.lower() in ("tavrin_type_fixture", "tavrin_blast", "tavrin_blast_wide",
                                                     "tavrin_blast_mixed")]
        if magic:
            return self.server.magic_select(self, st, magic[0].lower(), em)
        hidden = self._hidden_keys(st, tables) if self.browse else []
        if hidden:
            at = top_level_from(st)
            st = st[:at] + [t for name in hidden for t in (Tok("op", ","), Tok("ident", '"%s"' % name, name))] \
                + st[at:]
        sql = self.rewrite(st)
        cols = self.describe(sql, st)
        if self.browse:
            self._mark_keys(cols, st, tables, len(hidden))
        if self.fmtonly:
            cols = self._fill_inferred(cols, [])
            em.result(cols, [], tk.CMD_SELECT, self.browse_info(st, cols, tables) if self.browse else None,
                      count=False)
            return
        try:
            cur = self.con.execute(sql, self.bind)
            rows = cur.fetchall()
        except sqlite3.Error as e:
            raise self.translate(e, sql)
        cols = self._fill_inferred(cols, rows)
        self.rowcount = len(rows)
        em.log_statement(sql, len(rows))
        em.result(cols, rows, tk.CMD_SELECT, self.browse_info(st, cols, tables) if self.browse else None,
                  count=not self.nocount)

    def _hidden_keys(self, st, tables):
        """Key columns of the one table of a browse-mode SELECT that the select
        list leaves out; SQL Server adds them as hidden columns."""
        if len(tables) != 1 or any(t.up in ("JOIN", "DISTINCT", "GROUP", "UNION", "EXCEPT", "INTERSECT")
                                   for t in st):
            return []
        sources = _select_item_sources(st)
        if not sources or None in sources:
            return []            # "*" or expressions: nothing is added
        try:
            info = self.con.execute('PRAGMA table_info("%s")' % tables[0].replace('"', '""')).fetchall()
        except sqlite3.Error:
            return []
        keys = [r[1] for r in sorted(info, key=lambda r: r[5]) if r[5]]
        have = {x.lower() for x in sources}
        return [k for k in keys if k.lower() not in have]

    def _mark_keys(self, cols, st, tables, nhidden):
        """Browse mode: key columns get fKey, added ones fHidden as well."""
        keys = set()
        for tname in tables[:1]:
            try:
                info = self.con.execute('PRAGMA table_info("%s")' % tname.replace('"', '""')).fetchall()
            except sqlite3.Error:
                continue
            keys = {r[1].lower() for r in info if r[5]}
        sources = _select_item_sources(st)
        for i, c in enumerate(cols):
            src = sources[i] if i < len(sources) else None
            if c[1] is None:
                continue
            if src is not None and src.lower() in keys:
                c[1] = c[1].copy(key=True)
            if i >= len(cols) - nhidden:
                c[1] = c[1].copy(hidden=True, key=True)

    def describe(self, sql, st):
        """[(name, SqlType or None, table parts)] of a SELECT, from a temp view."""
        try:
            self.con.execute("DROP VIEW IF EXISTS temp._ts_describe")
            self.con.execute("CREATE TEMP VIEW _ts_describe AS " + re.sub(r":p\d+\b", "NULL", sql))
            info = self.con.execute("PRAGMA temp.table_info(_ts_describe)").fetchall()
            self.con.execute("DROP VIEW temp._ts_describe")
        except sqlite3.Error as e:
            raise self.translate(e, sql)
        casts = _select_item_types(st)
        names = _select_item_names(st)
        out = []
        seen = set()
        for cid, name, decl, _nn, _d, _pk in info:
            # The view renames a repeated column "a" to "a:1"; SQL Server
            # keeps the name as written.
            m = re.fullmatch(r"(.*):\d+", name or "")
            if m and m.group(1).lower() in seen:
                name = m.group(1)
            seen.add((name or "").lower())
            t = from_decltype(decl)
            if cid < len(casts) and casts[cid] is not None:
                t = casts[cid]
            if cid < len(names) and names[cid] == "":
                name = ""
            out.append([name, t, None])
        return out

    @staticmethod
    def _fill_inferred(cols, rows):
        for i, c in enumerate(cols):
            if c[1] is None:
                c[1] = infer_type([r[i] for r in rows])
            if c[1].name == "NVARCHAR" and c[1].length != MAX and rows:
                longest = max((len(str(r[i])) for r in rows if r[i] is not None), default=0)
                if longest > c[1].length:
                    c[1] = c[1].copy(length=MAX if longest > 4000 else 4000)
        return cols

    def browse_info(self, st, cols, tables):
        """TABNAME / COLINFO / ORDER data for browse mode (NO_BROWSETABLE ON)."""
        real = []
        for tname in tables:
            r = self.con.execute("SELECT name FROM sqlite_master WHERE type='table' AND lower(name)=lower(?)",
                                 (tname,)).fetchone()
            if r and r[0] not in real:
                real.append(r[0])
        tabinfo = {}
        for i, tname in enumerate(real):
            info = self.con.execute('PRAGMA table_info("%s")' % tname.replace('"', '""')).fetchall()
            tabinfo[tname] = (i + 1, {row[1].lower(): row[5] for row in info})
        sources = _select_item_sources(st)
        entries = []
        for ci, c in enumerate(cols):
            src = sources[ci] if ci < len(sources) else None
            entry = (ci + 1, 0, 0x04, None)
            if src is not None:
                for tname, (num, colmap) in tabinfo.items():
                    if src.lower() in colmap:
                        status = 0x08 if colmap[src.lower()] else 0
                        if getattr(c[1], "hidden", False):
                            status |= 0x10
                        entry = (ci + 1, num, status, src if src != c[0] else None)
                        break
            entries.append(entry)
        order = []
        for name in _order_by_names(st):
            for ci, c in enumerate(cols):
                if c[0].lower() == name.lower():
                    order.append(ci + 1)
                    break
        return {"tables": [["dbo", t] for t in real], "colinfo": entries, "order": order}

    # -- DML and other statements
    def _dml(self, st, em, kw):
        if self.fmtonly and kw in ("INSERT", "UPDATE", "DELETE"):
            em.done(0, _curcmd(st), 0, with_count=False)
            return
        if kw == "INSERT":
            st = self._check_identity(st)
        if kw in ("INSERT", "UPDATE"):
            st = self._variant_values(st, kw)
        sql = self.rewrite(st)
        cur = self._run(sql)
        count = cur.rowcount if cur.rowcount is not None and cur.rowcount >= 0 else 0
        em.log_statement(sql, count)
        if kw == "INSERT":
            self._note_identity(st, cur)
        if kw in ("INSERT", "UPDATE", "DELETE", "MERGE"):
            self.rowcount = count
            em.done(0, _curcmd(st), count, with_count=not self.nocount)
        else:
            em.done(0, _curcmd(st), 0, with_count=False)

    # -- sql_variant columns
    def _variant_values(self, st, kw):
        """INSERT ... VALUES and UPDATE ... SET: each value bound for a
        sql_variant column is stored through TS_VARIANT with its base type."""
        i = 2 if kw == "INSERT" and len(st) > 1 and st[1].up == "INTO" else 1
        j = i
        while j < len(st) and (st[j].kind in ("word", "ident") and st[j].up not in ("VALUES", "SELECT", "DEFAULT",
                                                                                   "OUTPUT", "WITH", "EXEC", "SET")
                               or st[j].text == "."):
            j += 1
        names = [t.value for t in st[i:j] if t.text != "."]
        table = catalog.real_table(self.con, names[-1]) if names else None
        if table is None:
            return st
        info = self.con.execute("SELECT name, type FROM pragma_table_info(?) ORDER BY cid", (table,)).fetchall()
        variants = {name.lower() for name, decl in info
                    if getattr(from_decltype(decl), "name", None) == "SQL_VARIANT"}
        if not variants:
            return st
        if kw == "UPDATE":
            return self._variant_assignments(st, j, variants)
        if j < len(st) and st[j].text == "(":
            close = _matching(st, j)
            cols = [t.value for t in st[j + 1:close] if t.text != ","]
            j = close + 1
        else:
            cols = [name for name, _decl in info]
        at = top_level_word(st[j:], ("VALUES",))
        if at is None:
            return st        # INSERT ... SELECT / EXEC: values as the source gives them
        pos = j + at + 1
        out = st[:pos]
        while pos < len(st) and st[pos].text == "(":
            close = _matching(st, pos)
            out.append(st[pos])
            for c, expr in enumerate(_split_commas(st[pos + 1:close])):
                if c:
                    out.append(Tok("op", ","))
                out += self._to_variant(expr) if c < len(cols) and cols[c].lower() in variants else expr
            out.append(st[close])
            pos = close + 1
            if pos < len(st) and st[pos].text == ",":
                out.append(st[pos])
                pos += 1
        return out + st[pos:]

    def _variant_assignments(self, st, j, variants):
        if j >= len(st) or st[j].up != "SET":
            return st
        end = top_level_word(st[j + 1:], ("FROM", "WHERE", "OUTPUT", "OPTION"))
        end = len(st) if end is None else j + 1 + end
        out = st[:j + 1]
        for k, part in enumerate(_split_commas(st[j + 1:end])):
            if k:
                out.append(Tok("op", ","))
            eq = next((m for m, t in enumerate(part) if t.kind == "op" and t.text == "="), None)
            target = part[:eq] if eq else []
            if target and all(t.kind in ("word", "ident") or t.text == "." for t in target) \
                    and target[-1].value.lower() in variants:
                out += part[:eq + 1] + self._to_variant(part[eq + 1:])
            else:
                out += part
        return out + st[end:]

    def _to_variant(self, expr):
        if len(expr) == 1 and expr[0].up in ("DEFAULT", "NULL"):
            return expr
        base = self._declared_type(expr)
        decl = sqlite_decltype(base.copy(nullable=True, identity=False)) if base is not None else ""
        return [Tok("word", "TS_VARIANT"), Tok("op", "(")] + expr + \
            [Tok("op", ","), Tok("str", "'%s'" % decl, decl), Tok("op", ")")]

    def _declared_type(self, expr):
        """The type an expression declares (CAST, CONVERT, a typed parameter), or None."""
        while len(expr) >= 2 and expr[0].text == "(" and _matching(expr, 0) == len(expr) - 1:
            expr = expr[1:-1]
        whole = len(expr) >= 4 and expr[1].text == "(" and _matching(expr, 1) == len(expr) - 1
        t, source = None, None
        if whole and expr[0].up == "CAST":
            inner = expr[2:-1]
            cut = _cast_as(inner)
            if cut is not None:
                t, source = parse_type(" ".join(x.text for x in inner[cut + 1:])), inner[:cut]
        elif whole and expr[0].up == "CONVERT":
            args = _split_commas(expr[2:-1])
            if len(args) >= 2:
                t, source = parse_type(" ".join(x.text for x in args[0])), args[1]
        elif len(expr) == 1 and expr[0].kind == "var":
            t = procs.state(self).var_types.get(self.bind_names.get(expr[0].text[1:].lower()))
            if t is not None and t.name in ("SQL_VARIANT", "TABLE"):
                t = None
        if t is not None and t.name == "SQL_VARIANT":
            return self._declared_type(source)        # a sql_variant made of a typed value
        return t

    # -- identity columns
    def identity_column(self, table):
        """The identity column of a table, or None."""
        info = self.con.execute("SELECT name, type FROM pragma_table_info(?)", (table,)).fetchall()
        return next((name for name, decl in info if "TSID" in (decl or "").upper().split()), None)

    def _identity_insert(self, st, on):
        names = [t for t in st[2:-1] if t.text != "."]
        if not names:
            raise SqlError(102, 15, "Incorrect syntax near 'IDENTITY_INSERT'.")
        written = names[-1].value
        table = catalog.real_table(self.con, written)
        if table is None:
            raise SqlError(1088, 16, 'Cannot find the object "%s" because it does not exist or you do not have '
                           'permissions.' % written, state=11)
        if self.identity_column(table) is None:
            raise SqlError(8106, 16, "Table '%s' does not have the identity property. Cannot perform SET operation."
                           % written)
        if on:
            if self.identity_insert is not None and not self._identity_insert_on(table):
                raise SqlError(8107, 16, "IDENTITY_INSERT is already ON for table '%s.dbo.%s'. Cannot perform SET "
                               "operation for table '%s'." % (self.identity_insert + (written,)))
            self.identity_insert = (self.db, table)
        elif self._identity_insert_on(table):
            self.identity_insert = None

    def _identity_insert_on(self, table):
        return self.identity_insert is not None and \
            (self.identity_insert[0].lower(), self.identity_insert[1].lower()) == (self.db.lower(), table.lower())

    def _check_identity(self, st):
        """INSERT into a table with an identity column: explicit values only
        while IDENTITY_INSERT is ON for it (and then with a column list naming
        it); without a column list the identity column is left out."""
        i = 1
        if i < len(st) and st[i].up == "INTO":
            i += 1
        j = i
        while j < len(st) and (st[j].kind in ("word", "ident") and st[j].up not in ("VALUES", "SELECT", "DEFAULT",
                                                                                   "OUTPUT", "WITH", "EXEC")
                               or st[j].text == "."):
            j += 1
        names = [t.value for t in st[i:j] if t.text != "."]
        if not names:
            return st
        table = catalog.real_table(self.con, names[-1])
        ident = self.identity_column(table) if table else None
        if ident is None:
            return st
        on = self._identity_insert_on(table)
        if j < len(st) and st[j].text == "(":
            close = _matching(st, j)
            listed = [t.value.lower() for t in st[j + 1:close] if t.text != ","]
            if ident.lower() in listed and not on:
                raise SqlError(544, 16, "Cannot insert explicit value for identity column in table '%s' when "
                               "IDENTITY_INSERT is set to OFF." % names[-1], abort=False)
            if on and ident.lower() not in listed:
                raise SqlError(545, 16, "Explicit value must be specified for identity column in table '%s' either "
                               "when IDENTITY_INSERT is set to ON or when a replication user is inserting into a NOT "
                               "FOR REPLICATION identity column." % names[-1], abort=False)
            return st
        if j < len(st) and st[j].up == "VALUES":
            cols = [r[0] for r in self.con.execute("SELECT name FROM pragma_table_info(?) ORDER BY cid", (table,))]
            close = _matching(st, j + 1) if j + 1 < len(st) and st[j + 1].text == "(" else None
            count = len(_split_commas(st[j + 2:close])) if close is not None else 0
            if count == len(cols) or on:
                raise SqlError(8101, 16, "An explicit value for the identity column in table '%s' can only be "
                               "specified when a column list is used and IDENTITY_INSERT is ON." % names[-1],
                               abort=False)
            listed = [c for c in cols if c.lower() != ident.lower()]
            col_toks = [Tok("op", "(")]
            for k, c in enumerate(listed):
                if k:
                    col_toks.append(Tok("op", ","))
                col_toks.append(Tok("ident", '"%s"' % c, c))
            col_toks.append(Tok("op", ")"))
            return st[:j] + col_toks + st[j:]
        return st

    def _note_identity(self, st, cur):
        table = None
        for i, t in enumerate(st):
            if t.up == "INTO" and i + 1 < len(st):
                parts = []
                j = i + 1
                while j < len(st) and (st[j].kind in ("word", "ident") or st[j].text == "."):
                    if st[j].text != ".":
                        parts.append(st[j].value)
                    j += 1
                table = parts[-1] if parts else None
                break
        if table is None or cur.lastrowid is None:
            return
        trig = self.con.execute("SELECT sql FROM sqlite_master WHERE type='trigger' AND lower(name)=lower(?)",
                                ("_ts_ident_" + table,)).fetchone()
        if not trig:
            return
        m = re.search(r'UPDATE "((?:[^"]|"")*)" SET "((?:[^"]|"")*)"', trig[0])
        if not m:
            return
        col = m.group(2).replace('""', '"')
        r = self.con.execute('SELECT "%s" FROM "%s" WHERE rowid = ?' % (col.replace('"', '""'), m.group(1)),
                             (cur.lastrowid,)).fetchone()
        if r:
            self.last_identity = r[0]

    def _run(self, sql):
        try:
            return self.con.execute(sql, self.bind)
        except sqlite3.Error as e:
            raise self.translate(e, sql)
        except OverflowError:
            raise SqlError(8115, 16, "Arithmetic overflow error converting expression to data type int.", abort=False)

    def translate(self, e, sql):
        msg = str(e)
        error, self.function_error = getattr(self, "function_error", None), None
        if error is not None and "user-defined function raised exception" in msg:
            return error
        m = re.match(r"no such table: (?:\w+\.)?(.+)", msg)
        if m:
            return SqlError(208, 16, "Invalid object name '%s'." % m.group(1))
        m = re.match(r'near "(.*)": syntax error', msg, re.S)
        if m:
            return SqlError(102, 15, "Incorrect syntax near '%s'." % m.group(1))
        if "incomplete input" in msg:
            return SqlError(102, 15, "Incorrect syntax near '%s'." % sql.split()[-1] if sql.split() else "")
        m = re.match(r"UNIQUE constraint failed: ([^.]+)\.(.+)", msg)
        if m:
            table, colnames = m.group(1), [c.strip().split(".")[-1] for c in m.group(2).split(",")]
            kind = "PRIMARY KEY"
            try:
                info = self.con.execute('PRAGMA table_info("%s")' % table.replace('"', '""')).fetchall()
                pk = [r[1] for r in info if r[5]]
                if sorted(c.lower() for c in pk) != sorted(c.lower() for c in colnames):
                    kind = "UNIQUE KEY"
            except sqlite3.Error:
                pass
            cname = ("PK_%s" if kind == "PRIMARY KEY" else "UQ_%s") % table
            return SqlError(2627, 14, "Violation of %s constraint '%s'. Cannot insert duplicate key in object 'dbo.%s'."
                            % (kind, cname, table), abort=False)
        m = re.match(r"NOT NULL constraint failed: ([^.]+)\.(.+)", msg)
        if m:
            return SqlError(515, 16, "Cannot insert the value NULL into column '%s', table '%s.dbo.%s'; "
                            "column does not allow nulls. INSERT fails." % (m.group(2), self.db, m.group(1)),
                            state=2, abort=False)
        m = re.match(r"no such column: (.+)", msg)
        if m:
            return SqlError(207, 16, "Invalid column name '%s'." % m.group(1).split(".")[-1])
        m = re.match(r"(?:table|view) (?:\"?)(.+?)(?:\"?) already exists", msg)
        if m:
            return SqlError(2714, 16, "There is already an object named '%s' in the database." % m.group(1), state=6)
        if "database is locked" in msg:
            return SqlError(1222, 16, "Lock request time out period exceeded.", abort=False)
        m = re.match(r"no such function: (.+)", msg)
        if m:
            return SqlError(195, 15, "'%s' is not a recognized built-in function name." % m.group(1), state=10)
        if "supplied" in msg and "bindings" in msg or "binding parameter" in msg:
            return SqlError(137, 15, 'Must declare the scalar variable "@p".')
        return SqlError(50000, 16, msg, abort=False)


def _now():
    import datetime
    return datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S.%f")[:23]


def _utcnow():
    import datetime
    return datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M:%S.%f")[:23]


def _split_commas(toks):
    parts, cur, depth = [], [], 0
    for t in toks:
        if t.text == "(":
            depth += 1
        elif t.text == ")":
            depth -= 1
        if t.text == "," and depth == 0:
            parts.append(cur)
            cur = []
            continue
        cur.append(t)
    if cur:
        parts.append(cur)
    return parts


def _matching(toks, open_index):
    """Index of the ")" that closes the "(" at open_index (last token if none)."""
    depth = 0
    for k in range(open_index, len(toks)):
        if toks[k].text == "(":
            depth += 1
        elif toks[k].text == ")":
            depth -= 1
            if depth == 0:
                return k
    return len(toks) - 1


def _tran_name(st):
    """The savepoint/transaction name of SAVE/ROLLBACK TRAN[SACTION] name."""
    if len(st) > 2 and st[1].up in ("TRAN", "TRANSACTION") and st[2].kind in ("word", "ident"):
        return st[2].value
    return ""


def _curcmd(st):
    kw = st[0].up if st and st[0].kind == "word" else None
    return {"SELECT": tk.CMD_SELECT, "WITH": tk.CMD_SELECT, "INSERT": tk.CMD_INSERT,
            "UPDATE": tk.CMD_UPDATE, "DELETE": tk.CMD_DELETE, "CREATE": tk.CMD_CREATE,
            "DROP": tk.CMD_DROP}.get(kw, tk.CMD_OTHER)


def _cast_as(inner):
    """Index of the AS that ends a CAST's expression (outside parentheses)."""
    return top_level_word(inner, ("AS",))


TIME_TYPES = ("DATE", "TIME", "DATETIME", "SMALLDATETIME", "DATETIME2", "DATETIMEOFFSET")


def _zero_literal(tok):
    if tok.kind != "num":
        return False
    try:
        return float(tok.text) == 0
    except ValueError:
        return False


def _binary_target(type_toks):
    return bool(type_toks) and type_toks[0].kind == "word" and type_toks[0].up in ("BINARY", "VARBINARY")


def _to_binary(v, length, fixed, nchar):
    """CAST/CONVERT to BINARY(n)/VARBINARY(n): text and binary values are cut
    or (BINARY) padded with zeros on the right; numbers are their big-endian
    bytes, cut or padded on the left."""
    if v is None:
        return None
    if isinstance(v, (int, float)):
        if isinstance(v, float):
            b = struct.pack(">d", v)
        else:
            b = v.to_bytes(4 if -2**31 <= v < 2**31 else 8, "big", signed=True)
        if length >= 0 and len(b) > length:
            return b[len(b) - length:]
        return b.rjust(length, b"\x00") if fixed else b
    b = bytes(v) if isinstance(v, bytes) else str(v).encode("utf-16-le" if nchar else "utf-8")
    if length >= 0:
        b = b[:length]
    return b.ljust(length, b"\x00") if fixed else b


def _len(s):
    """LEN: characters (bytes of a binary value) without trailing blanks."""
    if s is None:
        return None
    if isinstance(s, bytes):
        return len(s.rstrip(b" "))
    return len(str(s).rstrip(" "))


def _select_item_types(st):
    out = []
    for item in select_list(st):
        t = None
        if len(item) >= 6 and item[0].up == "CAST" and item[1].text == "(":
            close = _matching(item, 1)
            if item[close].text == ")":
                inner = item[2:close]
                cut = _cast_as(inner)
                if cut is not None:
                    t = parse_type(" ".join(x.text for x in inner[cut + 1:]))
                    if t is not None and t.name == "SQL_VARIANT":
                        # The base type of the value: that of a CAST or
                        # CONVERT it is made from (else the value's own).
                        base = _select_item_types([Tok("word", "SELECT")] + inner[:cut])
                        if len(base) == 1 and base[0] is not None:
                            # (a sql_variant of a sql_variant is that one)
                            t.variant_base = getattr(base[0], "variant_base", None) \
                                if base[0].name == "SQL_VARIANT" else base[0]
        if len(item) >= 6 and item[0].up == "CONVERT" and item[1].text == "(":
            args = _split_commas(item[2:_matching(item, 1)])
            if len(args) >= 2:
                t = parse_type(" ".join(x.text for x in args[0]))
        if item and item[0].text == "*":
            return []
        if t is None and item and (item[0].kind == "sysvar" or
                                   (len(item) >= 3 and item[0].up == "SCOPE_IDENTITY")):
            t = SYSVAR_TYPES.get(item[0].text.upper().lstrip("@"))
            t = parse_type(t) if t else None
        out.append(t)
    return out


SYSVAR_TYPES = {
    "IDENTITY": "NUMERIC(38,0)", "SCOPE_IDENTITY": "NUMERIC(38,0)", "SPID": "SMALLINT",
    "VERSION": "NVARCHAR(300)", "SERVERNAME": "NVARCHAR(128)", "SERVICENAME": "NVARCHAR(128)",
    "LANGUAGE": "NVARCHAR(128)", "TRANCOUNT": "INT", "ROWCOUNT": "INT", "MAX_PRECISION": "TINYINT",
    "TEXTSIZE": "INT", "OPTIONS": "INT", "ERROR": "INT", "LANGID": "SMALLINT", "DATEFIRST": "TINYINT",
    "LOCK_TIMEOUT": "INT", "MICROSOFTVERSION": "INT", "DBTS": "VARBINARY(8)", "NESTLEVEL": "INT",
}


def _select_item_names(st):
    """"" for an unnamed expression item, None when it has a name."""
    out = []
    for item in select_list(st):
        if item and item[-1].text == "*":
            return []
        last = item[-1] if item else None
        prev = item[-2] if len(item) >= 2 else None
        named = False
        if len(item) == 1:
            named = last.kind in ("word", "ident")
        elif prev.up == "AS":
            named = True
        elif prev.text == ".":
            named = last.kind in ("word", "ident")        # t.col
        elif last.kind in ("word", "ident") and not (last.up == "END" and item[0].up == "CASE") and (
                prev.text == ")" or prev.kind in ("word", "ident", "str", "num", "sysvar", "hex")):
            named = True                                   # expr alias
        elif len(item) >= 3 and item[1].text == "=" and item[0].kind in ("word", "ident", "str"):
            named = True                                   # alias = expr
        out.append(None if named else "")
    return out


def _select_item_sources(st):
    """Base column name of each select item that is a plain column reference."""
    out = []
    for item in select_list(st):
        if item and item[-1].text == "*":
            return []
        core = item
        if len(core) >= 3 and core[-2].up == "AS":
            core = core[:-2]
        elif len(core) == 2 and core[0].kind in ("word", "ident") and core[1].kind in ("word", "ident"):
            core = core[:1]
        if len(core) == 1 and core[0].kind in ("word", "ident"):
            out.append(core[0].value)
        elif len(core) == 3 and core[1].text == "." and core[2].kind in ("word", "ident"):
            out.append(core[2].value)
        else:
            out.append(None)
    return out


def _order_by_names(st):
    names = []
    for i, t in enumerate(st):
        if t.up == "ORDER" and i + 1 < len(st) and st[i + 1].up == "BY":
            for item in _split_commas(st[i + 2:]):
                item = [x for x in item if x.up not in ("ASC", "DESC")]
                if item and item[-1].kind in ("word", "ident"):
                    names.append(item[-1].value)
    return names


