"""Transactions: transaction-manager requests, descriptors, savepoints and
session reset.

TM requests (packet type 14; from TDS 7.2 with ALL_HEADERS): begin (5:
isolation byte, name), commit (7: name, flags), rollback (8: name, flags),
save (9: name), get DTC address (0). They map to SQLite BEGIN / COMMIT /
ROLLBACK / SAVEPOINT / ROLLBACK TO. Begin answers ENVCHANGE 8 with a new
8-byte descriptor, commit ENVCHANGE 9, rollback ENVCHANGE 10; a rollback to
a savepoint and a save answer DONE only. While a transaction is open every
request must quote its descriptor in the ALL_HEADERS transaction header;
another descriptor is refused with an ERROR and nothing runs.

Session reset: the status bit 0x08 on the first packet of a request resets
the session before the request runs (SET options and database back to the
login's, temporary tables dropped, an open transaction rolled back unless
0x10 is set too); the reply then starts with ENVCHANGE 18.
"""
import sqlite3
import struct

from . import tokens as tk
from . import wire
from .tdstypes import V72
from .sqltext import SqlError

TM_NAMES = {0: "TM_GET_DTC_ADDRESS", 1: "TM_PROPAGATE_XACT", 5: "TM_BEGIN_XACT",
            6: "TM_PROMOTE_XACT", 7: "TM_COMMIT_XACT", 8: "TM_ROLLBACK_XACT", 9: "TM_SAVE_XACT"}
ISOLATION = {0: None, 1: "READ UNCOMMITTED", 2: "READ COMMITTED", 3: "REPEATABLE READ",
             4: "SERIALIZABLE", 5: "SNAPSHOT"}
FLAG_BEGIN_XACT = 0x01
ENV_RESET_ACK = 18
REQUEST_TYPES = (wire.PKT_SQL_BATCH, wire.PKT_RPC, wire.PKT_TM)


# ---------------------------------------------------------------- savepoints

def _savepoints(engine):
    sp = getattr(engine, "savepoints", None)
    if sp is None:
        sp = engine.savepoints = []
    return sp


def _quote(name):
    return '"%s"' % name.replace('"', '""')


def save(engine, name, em):
    """SAVE TRANSACTION name: a SQLite savepoint inside the open transaction."""
    if engine.trancount == 0:
        raise SqlError(628, 16, "Cannot issue SAVE TRANSACTION when there is no active transaction.",
                       abort=False)
    if not name:
        raise SqlError(102, 15, "Incorrect syntax near 'SAVE'.")
    engine.con.execute("SAVEPOINT %s" % _quote(name))
    _savepoints(engine).append(name)


def rollback_named(engine, name, em):
    """ROLLBACK TRANSACTION name: to a savepoint (DONE only), or the whole
    transaction when the name is the transaction's own."""
    if engine.trancount == 0:
        raise SqlError(3903, 16, "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.",
                       abort=False)
    sps = _savepoints(engine)
    for i in range(len(sps) - 1, -1, -1):
        if sps[i].lower() == name.lower():
            engine.con.execute("ROLLBACK TO %s" % _quote(sps[i]))
            del sps[i + 1:]       # later savepoints are gone; this one stays
            return
    if name.lower() == (getattr(engine, "tran_name", "") or "").lower():
        rollback(engine, em)
        return
    raise SqlError(6401, 16, "Cannot roll back %s. No transaction or savepoint of that name was found."
                   % name, abort=False)


def begin(engine, em, name="", isolation=None):
    if engine.trancount == 0:
        engine.tran_name = name
        engine.isolation = isolation or getattr(engine, "isolation", None)
        _savepoints(engine)[:] = []
    engine.begin(em)


def commit_all(engine, em):
    if engine.trancount == 0:
        raise SqlError(3902, 16, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.",
                       abort=False)
    while engine.trancount > 0:
        engine.commit(em)
    _savepoints(engine)[:] = []


def rollback(engine, em):
    engine.rollback(em)
    _savepoints(engine)[:] = []


# ---------------------------------------------------------------- TM requests

def _name(rest, pos):
    """A B_VARBYTE name (length in bytes) at pos → (text, next position)."""
    if pos >= len(rest):
        return "", pos
    n = rest[pos]
    raw = rest[pos + 1:pos + 1 + n]
    if len(raw) != n or n % 2:
        raise wire.ProtocolError("transaction manager request: bad name length %d" % n)
    return raw.decode("utf-16-le", "replace"), pos + 1 + n


def parse_tm(rest):
    """The fields of a TM request body (after ALL_HEADERS)."""
    if len(rest) < 2:
        raise wire.ProtocolError("transaction manager request too short")
    rtype = struct.unpack_from("<H", rest)[0]
    req = {"type": rtype, "name": "", "flags": 0, "isolation": None}
    pos = 2
    if rtype == 5:
        if len(rest) < 4:
            raise wire.ProtocolError("TM_BEGIN_XACT too short")
        req["isolation"] = rest[2]
        req["name"], pos = _name(rest, 3)
    elif rtype in (7, 8):
        req["name"], pos = _name(rest, 2)
        if pos < len(rest):
            req["flags"] = rest[pos]
            pos += 1
            if req["flags"] & FLAG_BEGIN_XACT and pos < len(rest):
                req["isolation"] = rest[pos]
                req["new_name"], pos = _name(rest, pos + 1)
    elif rtype == 9:
        req["name"], pos = _name(rest, 2)
    elif rtype == 1:
        if len(rest) >= 4:
            n = struct.unpack_from("<H", rest, 2)[0]
            req["cookie_length"] = n
    return req


def tm_request(session, msg):
    headers, rest = session.split_headers(msg.body)
    req = parse_tm(rest)
    rtype = req["type"]
    extra = {"tm": TM_NAMES.get(rtype, "TM_%d" % rtype)}
    if req["name"]:
        extra["tm_name"] = req["name"]
    if req["isolation"] is not None:
        extra["isolation"] = req["isolation"]
    if req["flags"]:
        extra["tm_flags"] = req["flags"]
    session.request_log(msg, headers, **extra)
    eng = session.engine

    before = eng.descriptor

    def produce(em):
        iso = ISOLATION.get(req["isolation"]) if req["isolation"] is not None else None
        if rtype == 5:
            if req["isolation"] is not None and req["isolation"] not in ISOLATION:
                raise SqlError(8509, 16, "Invalid isolation level %d." % req["isolation"])
            begin(eng, em, req["name"], iso)
        elif rtype == 7:
            commit_all(eng, em)
            if req["flags"] & FLAG_BEGIN_XACT:
                begin(eng, em, req.get("new_name", ""), iso)
        elif rtype == 8:
            if req["name"]:
                rollback_named(eng, req["name"], em)
            else:
                if eng.trancount == 0:
                    raise SqlError(3903, 16, "The ROLLBACK TRANSACTION request has no corresponding "
                                   "BEGIN TRANSACTION.")
                rollback(eng, em)
            if req["flags"] & FLAG_BEGIN_XACT:
                begin(eng, em, req.get("new_name", ""), iso)
        elif rtype == 9:
            save(eng, req["name"], em)
        elif rtype == 0:
            from .tdstypes import SqlType
            em.result([["", SqlType("VARBINARY", length=255), None]], [[b""]], tk.CMD_SELECT)
        else:
            raise SqlError(8509, 16, "The transaction manager request %d is not supported." % rtype)
        if eng.descriptor != before:
            # What the ENVCHANGE of this reply carried.
            session.log("transaction", tm=extra["tm"], old=before.hex(), new=eng.descriptor.hex())
        em.done(0, 0, 0, with_count=False)

    session.reply(produce)


# ---------------------------------------------------------------- checks before a request

def _descriptor(headers):
    for h in headers:
        if h.get("type") == 2 and "descriptor" in h:
            return bytes.fromhex(h["descriptor"])
    return None


def before_request(session, msg):
    """Session reset and the descriptor check; True when the request was
    answered here (refused)."""
    if msg.type not in REQUEST_TYPES or session.engine is None:
        return False
    first = msg.statuses[0] if msg.statuses else 0
    prefix = b""
    if first & wire.STATUS_RESET:
        prefix = reset_session(session, keep_tran=bool(first & wire.STATUS_RESET_SKIPTRAN))
    session.reply_prefix = prefix
    eng = session.engine
    if session.version < V72 or eng.trancount == 0:
        return False
    headers, _ = session.split_headers(msg.body)
    got = _descriptor(headers)
    if got is None or got == eng.descriptor:
        return False
    session.request_log(msg, headers, refused="transaction descriptor %s, open transaction %s"
                         % (got.hex(), eng.descriptor.hex()))

    def refuse(em):
        em.error(3989, 16, "New request is not allowed to start because it should come with valid "
                 "transaction descriptor.")
        em.done(tk.DONE_ERROR, 0, 0, with_count=False)
    session.reply(refuse)
    return True


def reset_session(session, keep_tran):
    """Put the session back to its state after login; returns the tokens the
    next reply starts with (ENVCHANGE 18 first)."""
    eng = session.engine
    out = bytearray(tk.envchange_bytes(ENV_RESET_ACK, b"", b""))
    rolled_back = False
    old_desc = eng.descriptor
    if eng.trancount and not keep_tran:
        try:
            if eng.con.in_transaction:
                eng.con.execute("ROLLBACK")
        except sqlite3.Error:
            pass
        eng.trancount = 0
        eng.descriptor = b"\x00" * 8
        _savepoints(eng)[:] = []
        rolled_back = True
        if session.version >= V72:
            out += tk.envchange_bytes(tk.ENV_ROLLBACK_TRAN, b"", old_desc)
    eng.nocount = False
    eng.fmtonly = False
    eng.browse = False
    eng.textsize = 2147483647
    eng.isolation = None
    if eng.language != "us_english":
        out += tk.envchange_text(tk.ENV_LANGUAGE, "us_english", eng.language)
        eng.language = "us_english"
    login_db = getattr(session, "login_database", None) or eng.db
    old_db = eng.db
    if eng.trancount == 0:
        # A new SQLite handle: temporary tables go with the old one.
        eng.use(login_db)
    else:
        temps = [r[0] for r in eng.con.execute(
            "SELECT name FROM sqlite_temp_master WHERE type = 'table' AND name LIKE '#%'")]
        for name in temps:
            eng.con.execute("DROP TABLE temp.%s" % _quote(name))
    if eng.db != old_db:
        out += tk.envchange_text(tk.ENV_DATABASE, eng.db, old_db)
    session.log("reset", keep_transaction=keep_tran, rolled_back=rolled_back, database=eng.db)
    return bytes(out)
