"""T-SQL text shared by the engine and the procedures: the error a statement
reports, the lexer, SQLite declared types read back as SQL types, and the
shape of a statement (its tables, select list and top-level FROM).

It imports no other module of the server but the type model, so every module
above it (tsql, procs, txn, server) can use it without an import cycle.
"""
import re

from .tdstypes import SqlType, parse_type


class SqlError(Exception):
    """A T-SQL error to report: number, class, text; `abort` ends the batch."""

    def __init__(self, number, cls, text, state=1, abort=True):
        super().__init__(text)
        self.number, self.cls, self.text, self.state, self.abort = number, cls, text, state, abort


# ---------------------------------------------------------------- lexer

class Tok:
    __slots__ = ("kind", "text", "value")

    def __init__(self, kind, text, value=None):
        self.kind, self.text, self.value = kind, text, value if value is not None else text

    @property
    def up(self):
        return self.text.upper() if self.kind == "word" else None

    def __repr__(self):
        return "Tok(%s,%r)" % (self.kind, self.text)


_LEX = re.compile(r"""
  (?P<ws>\s+)
 |(?P<lc>--[^\n]*)
 |(?P<bc>/\*)
 |(?P<nstr>[Nn]'(?:[^']|'')*')
 |(?P<str>'(?:[^']|'')*')
 |(?P<hex>0[xX][0-9A-Fa-f]*)
 |(?P<num>(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)
 |(?P<br>\[(?:[^\]]|\]\])*\])
 |(?P<dq>"(?:[^"]|"")*")
 |(?P<sysvar>@@[A-Za-z_][A-Za-z0-9_]*)
 |(?P<var>@[A-Za-z_#$@][A-Za-z0-9_#$@]*)
 |(?P<word>[A-Za-z_#][A-Za-z0-9_#$]*)
 |(?P<op><>|!=|<=|>=|\|\||[-+*/%=<>(),.;~&|^!:?])
""", re.X)


def lex(text):
    out = []
    pos = 0
    n = len(text)
    while pos < n:
        m = _LEX.match(text, pos)
        if not m:
            raise SqlError(102, 15, "Incorrect syntax near '%s'." % text[pos:pos + 10])
        kind = m.lastgroup
        if kind == "bc":
            depth, i = 1, m.end()
            while depth and i < n:
                if text.startswith("/*", i):
                    depth += 1
                    i += 2
                elif text.startswith("*/", i):
                    depth -= 1
                    i += 2
                else:
                    i += 1
            if depth:
                raise SqlError(113, 15, "Missing end comment mark '*/'.")
            out.append(Tok("comment", text[pos:i]))
            pos = i
            continue
        s = m.group(kind)
        if kind == "lc":
            out.append(Tok("comment", s))
        elif kind == "nstr":
            out.append(Tok("str", s, s[2:-1].replace("''", "'")))
        elif kind == "str":
            out.append(Tok("str", s, s[1:-1].replace("''", "'")))
        elif kind == "br":
            out.append(Tok("ident", s, s[1:-1].replace("]]", "]")))
        elif kind == "dq":
            out.append(Tok("ident", s, s[1:-1].replace('""', '"')))
        else:
            out.append(Tok(kind, s))
        pos = m.end()
    return out


def significant(toks):
    return [t for t in toks if t.kind not in ("ws", "comment")]


# ---------------------------------------------------------------- declared types

def from_decltype(text):
    """SQLite declared type text → SqlType (None when empty/unknown)."""
    if not text:
        return None
    m = re.match(r"^\s*([^()]*?)\s*(\(.*\))?\s*$", text)
    words = m.group(1).split()
    args = m.group(2) or ""
    nullable, identity, coll, udt = True, False, None, None
    base = []
    for w in words:
        wu = w.upper()
        if wu == "TSNN":
            nullable = False
        elif wu == "TSID":
            identity = True
        elif wu.startswith("TSC_"):
            coll = wu[4:]
        elif wu.startswith("UDT_"):
            udt = wu[4:]
        else:
            base.append(w)
    if udt:
        t = SqlType(udt if udt in ("HIERARCHYID", "GEOMETRY", "GEOGRAPHY") else "UDT")
        t.nullable = nullable
        return t
    t = parse_type(" ".join(base) + args, nullable=nullable, collation=coll)
    if t is not None:
        t.identity = identity
    return t


# ---------------------------------------------------------------- statement shape

def top_level_word(st, words):
    """Index of the first word of `words` outside parentheses, else None."""
    depth = 0
    for i, t in enumerate(st):
        if t.text == "(":
            depth += 1
        elif t.text == ")":
            depth -= 1
        elif depth == 0 and t.kind == "word" and t.up in words:
            return i
    return None


def top_level_from(st):
    """Index of the FROM of the first SELECT (depth 0)."""
    depth = 0
    seen_select = False
    for i, t in enumerate(st):
        if t.text == "(":
            depth += 1
        elif t.text == ")":
            depth -= 1
        elif depth == 0 and t.up == "SELECT":
            seen_select = True
        elif depth == 0 and seen_select and t.up in ("FROM", "WHERE", "ORDER", "GROUP"):
            return i
    return len(st)


def select_list(st):
    """Top-level select-list items of the first SELECT (token lists)."""
    i = 0
    while i < len(st) and st[i].up != "SELECT":
        if st[i].up == "WITH":
            # skip the CTE list
            depth = 0
            i += 1
            while i < len(st):
                if st[i].text == "(":
                    depth += 1
                elif st[i].text == ")":
                    depth -= 1
                elif depth == 0 and st[i].up == "SELECT":
                    break
                i += 1
            break
        i += 1
    i += 1
    if i < len(st) and st[i].up in ("DISTINCT", "ALL"):
        i += 1
    if i < len(st) and st[i].up == "TOP":
        i += 4 if i + 1 < len(st) and st[i + 1].text == "(" else 2
    items, cur, depth = [], [], 0
    while i < len(st):
        t = st[i]
        if t.text == "(":
            depth += 1
        elif t.text == ")":
            depth -= 1
        if depth == 0 and t.up in ("FROM", "WHERE", "GROUP", "ORDER", "UNION", "INTO", "HAVING", "EXCEPT",
                                   "INTERSECT", "OPTION", "FOR"):
            break
        if depth == 0 and t.text == ",":
            items.append(cur)
            cur = []
        else:
            cur.append(t)
        i += 1
    if cur:
        items.append(cur)
    return items


def from_tables(st):
    tables = []
    for i, t in enumerate(st):
        if t.up in ("FROM", "JOIN", "INTO", "UPDATE") and i + 1 < len(st):
            j = i + 1
            if st[j].text == "(":
                continue
            parts = []
            while j < len(st) and (st[j].kind in ("word", "ident") or st[j].text == "."):
                if st[j].text != ".":
                    parts.append(st[j].value)
                j += 1
                if j < len(st) and st[j].text != "." and (j - 1 > i and st[j - 1].text != "."):
                    break
            if parts:
                tables.append(parts[-1])
    return tables
