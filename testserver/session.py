"""One client connection: PRELOGIN, LOGIN7, then requests until it closes.

The session owns the transport, the negotiated version and packet size and
the T-SQL engine of the connection. `Emitter` turns the engine's results
and messages into tokens on a ReplyWriter and keeps the DONE of the
previous statement pending, so that every DONE but the last of a reply
carries DONE_MORE.
"""
import decimal
import re
import struct
import time

from . import tokens as tk
from . import wire
from .login import (ENCRYPT_OFF, ENCRYPT_ON, ENCRYPT_REQ, Login7, LoginError,
                    build_prelogin_reply, parse_prelogin)
from .tdstypes import V70, V71, V72, V73A, V73B, V74
from .rpc import RpcError, parse_rpc, sqlite_value
from .tsql import Engine, SqlError

FAULT_RE = re.compile(r"tavrin:fault=([a-z\-]+(?:=\d+)?)")

# LOGIN7 TDSVersion values → canonical version
CLIENT_VERSIONS = {
    0x70000000: V70, 0x07000000: V70, 0x71000000: V71, 0x71000001: V71, 0x07010000: V71,
    0x72090002: V72, 0x730A0003: V73A, 0x730B0003: V73B, 0x74000004: V74,
}


def canonical_version(v):
    if v in CLIENT_VERSIONS:
        return CLIENT_VERSIONS[v]
    if v > 0x74000004:
        return V74
    for cand in (V74, V73B, V73A, V72, V71):
        if v >= cand:
            return cand
    return V70


class Emitter:
    """Results and messages of one reply → tokens."""

    def __init__(self, session, writer):
        self.s = session
        self.w = writer
        self.version = session.version
        self.pending = None          # (status, curcmd, count, token)
        self.any_done = False
        self.done_token = tk.TOK_DONE  # DONEINPROC inside a procedure
        self.errors = 0

    def _flush_pending(self, more=True):
        if self.pending is None:
            return
        status, curcmd, count, token = self.pending
        self.pending = None
        if more:
            status |= tk.DONE_MORE
        self.w.write(tk.done(status, curcmd, count, self.version, token))
        self.w.note({tk.TOK_DONE: "DONE", tk.TOK_DONEPROC: "DONEPROC", tk.TOK_DONEINPROC: "DONEINPROC"}[token])

    def raw(self, data, name):
        self._flush_pending()
        self.w.write(data)
        self.w.note(name)

    def done(self, status, curcmd, count, with_count=True, token=None):
        self._flush_pending()
        if token is None:
            token = self.done_token
        if with_count:
            status |= tk.DONE_COUNT
        self.pending = (status, curcmd, count if with_count else 0, token)
        self.any_done = True

    def finish(self):
        if self.pending is None and not self.any_done:
            self.pending = (0, 0, 0, tk.TOK_DONE)
        self._flush_pending(more=False)

    def info(self, number, cls, text, state=1):
        self.raw(tk.info(number, state, cls, text, self.s.server.server_name, self.version), "INFO")

    def error(self, number, cls, text, state=1):
        self.errors += 1
        self.raw(tk.error(number, state, cls, text, self.s.server.server_name, self.version), "ERROR")

    def envchange_text(self, kind, new, old):
        self.raw(tk.envchange_text(kind, new, old), "ENVCHANGE")

    def envchange_tran(self, kind, new, old):
        if self.version >= V72:
            self.raw(tk.envchange_bytes(kind, new, old), "ENVCHANGE")

    def log_statement(self, sql, rows):
        self.s.log("statement", sql=sql, rows=rows)

    def result(self, cols, rows, curcmd, browse=None, count=True):
        """cols: [name, SqlType, table parts]; rows: sequences of values."""
        v = self.version
        wire_types = [c[1].wire(v) for c in cols]
        meta = [(c[0], t, c[2]) for c, t in zip(cols, wire_types)]
        # An RPC with option flag 0x02 (fNoMetaData) gets NoMetaData (0xFFFF).
        self.raw(tk.no_metadata() if getattr(self, "no_metadata", False) else tk.colmetadata(meta, v),
                 "COLMETADATA")
        if browse:
            if browse.get("tables"):
                self.raw(tk.tabname(browse["tables"], v), "TABNAME")
            if browse.get("colinfo"):
                self.raw(tk.colinfo(browse["colinfo"]), "COLINFO")
            if browse.get("order"):
                self.raw(tk.order(browse["order"]), "ORDER")
        allow_nbc = v >= V73B and self.s.server.nbcrow
        encoders = [t.encoder(v) for t in wire_types]
        write = self.w.write
        n = 0
        nrow = nnbc = 0
        for r in rows:
            try:
                data, nbc = tk.row(encoders, r, allow_nbc)
            except _RANGE_ERRORS:
                # A value out of its column type's range: the rows so far stay
                # sent, the statement ends in error and the batch goes on.
                self._note_rows(nrow, nnbc)
                raise SqlError(8115, 16, "Arithmetic overflow error converting expression to data type %s."
                               % _overflowing_type(encoders, wire_types, r), abort=False)
            write(data)
            n += 1
            if nbc:
                nnbc += 1
            else:
                nrow += 1
        self._note_rows(nrow, nnbc)
        self.done(0, curcmd, n, with_count=count)

    def _note_rows(self, nrow, nnbc):
        if nrow:
            self.w.note("ROW", nrow)
        if nnbc:
            self.w.note("NBCROW", nnbc)


# What an encoder raises for a value out of its type's range.
_RANGE_ERRORS = (struct.error, OverflowError, decimal.InvalidOperation)


def _overflowing_type(encoders, types, values):
    for enc, t, v in zip(encoders, types, values):
        if v is not None:
            try:
                enc(v)
            except _RANGE_ERRORS:
                return t.name.lower()
    return "expression"


class Session:
    def __init__(self, server, sock, conn_id, peer):
        self.server = server
        self.conn_id = conn_id
        self.peer = peer
        self.transport = wire.PlainTransport(sock)
        self.version = V74
        self.ack_version = 0x74000004
        self.packet_size = 4096
        self.engine = None
        self.user = None
        self.mars = 0
        self.tls_expected = False
        self.login_only_tls = False
        self.reply_prefix = b""          # tokens the next reply starts with
        self.login_database = None
        self.spid = 50 + conn_id      # also @@SPID; put in reply packet headers
        self.mux = None               # the SMP multiplexer once MARS framing started (smp.py)
        self.sid = None               # the SMP session whose request is being run

    def log(self, event, **kw):
        if self.sid is not None:
            kw.setdefault("sid", self.sid)
        self.server.log.write(self.conn_id, event, **kw)

    # -- life
    def run(self):
        self.log("connect", peer=self.peer)
        reason = "client closed"
        try:
            if self.handshake():
                self.serve()
        except wire.ConnectionClosed as e:
            reason = str(e)
        except (wire.ProtocolError, LoginError) as e:
            reason = "protocol error: %s" % e
            self.log("error", message=str(e))
        except Exception as e:  # keep serving other connections; say what happened
            reason = "server error: %r" % e
            self.log("error", message=repr(e))
            import traceback
            traceback.print_exc()
        finally:
            if self.engine is not None:
                self.engine.close()
            self.transport.close()
            self.log("disconnect", reason=reason)

    def close(self):
        """Called by the server's shutdown, from another thread."""
        if self.mux is not None:
            self.mux.shutdown()
        else:
            self.transport.close()

    # -- set-up
    def handshake(self):
        pkt = wire.read_packet(self.transport)
        if pkt[0] == wire.PKT_PRELOGIN:
            msg = wire.read_message(self.transport, first=pkt)
            if not self.prelogin(msg):
                return False
            pkt = wire.read_packet(self.transport)
        if pkt[0] == wire.PKT_PRELOGIN:
            # The TLS handshake, inside PRELOGIN packets (tls.py).
            from . import tls
            self.transport = tls.start(self, pkt)
            pkt = wire.read_packet(self.transport)
        if pkt[0] != wire.PKT_LOGIN7:
            raise wire.ProtocolError("expected LOGIN7, got packet type 0x%02X" % pkt[0])
        msg = wire.read_message(self.transport, first=pkt)
        if self.transport.name == "tls" and self.login_only_tls:
            self.transport = self.transport.drop()
        return self.login(msg)

    def prelogin(self, msg):
        opts, order = parse_prelogin(msg.body)
        srv = self.server
        variant = srv.prelogin_variant
        enc = srv.encryption
        client_mars = opts.get("MARS", 0)
        mars = {"on": 1, "off": 0}.get(srv.mars_mode, client_mars if client_mars in (0, 1) else 0)
        self.mars = mars
        self.log("prelogin", options=opts, raw_tokens=order,
                 answer={"ENCRYPTION": enc, "MARS": mars, "INSTOPT": 1 if variant == "instopt-mismatch" else 0},
                 variant=variant)
        if variant == "close":
            self.transport.close()
            raise wire.ConnectionClosed("PRELOGIN variant close")
        body = build_prelogin_reply(srv.product_version, enc, mars, variant)
        w = wire.ReplyWriter(self.transport, 4096)
        w.write(body)
        w.finish()
        self.log("reply", type=wire.PKT_REPLY, **w.summary())
        # With an ENCRYPTION answer of 0, 1 or 3 the client now starts TLS
        # inside PRELOGIN packets. A TLS transport plugs in here (wrapping
        # self.transport); until it exists handshake() refuses that packet.
        self.tls_expected = enc in (ENCRYPT_ON, ENCRYPT_REQ) or (
            enc == ENCRYPT_OFF and opts.get("ENCRYPTION") in (ENCRYPT_OFF, ENCRYPT_ON, ENCRYPT_REQ))
        self.login_only_tls = enc == ENCRYPT_OFF
        return True

    def login(self, msg):
        lg = Login7(msg.body)
        self.log("login7", **lg.log_fields())
        return self.answer_login(lg)

    def answer_login(self, lg):
        """Check a parsed LOGIN7 and send the login reply; True when logged in."""
        srv = self.server
        client = canonical_version(lg.tds_version)
        if client < srv.version:
            self.version = client
            self.ack_version = lg.tds_version if lg.tds_version in (
                0x07000000, 0x70000000, 0x07010000, 0x71000001, 0x72090002, 0x730A0003, 0x730B0003,
                0x74000004) else client
        else:
            self.version, self.ack_version = srv.version, srv.ack_version
        req = lg.packet_size or 4096
        self.packet_size = max(512, min(req, srv.packet_size_max, 32767))
        w = wire.ReplyWriter(self.transport, self.packet_size, spid=self.spid)
        em = Emitter(self, w)
        db = lg.database or "master"
        err = None
        if not srv.check_login(lg.username, lg.password):
            err = "bad credentials"
        elif not srv.databases.exists(db):
            err = "unknown database"
            em.error(4060, 11, 'Cannot open database "%s" requested by the login. The login failed.' % db)
        if err:
            em.error(18456, 14, "Login failed for user '%s'." % lg.username, state=1)
            em.done(tk.DONE_ERROR, 0, 0, with_count=False)
            em.finish()
            w.finish()
            self.log("reply", type=wire.PKT_REPLY, **w.summary())
            self.log("login", ok=False, user=lg.username, tds_version="0x%08X" % self.ack_version,
                     packet_size=self.packet_size, database=db, error=err)
            return False
        lg.password = None
        self.user = lg.username
        self.engine = Engine(srv, self.conn_id, lg.username, db)
        self.login_database = self.engine.db
        v = self.version
        if srv.route:
            from .routing import routing_reply
            return routing_reply(self, em, w, lg)
        em.envchange_text(tk.ENV_DATABASE, self.engine.db, "master")
        em.info(5701, 0, "Changed database context to '%s'." % self.engine.db, state=2)
        if v >= V71:
            em.raw(tk.envchange_bytes(tk.ENV_COLLATION, srv.collation, b""), "ENVCHANGE")
        else:
            # TDS 7.0 has no collations: name the single-byte character set.
            em.envchange_text(tk.ENV_CHARSET, "iso_1", "")
        em.envchange_text(tk.ENV_LANGUAGE, "us_english", "")
        em.envchange_text(tk.ENV_PACKETSIZE, str(self.packet_size), "4096")
        em.info(5703, 0, "Changed language setting to us_english.", state=1)
        em.raw(tk.loginack(self.ack_version, srv.prog_name, srv.product_version), "LOGINACK")
        em.done(0, 0, 0, with_count=False)
        em.finish()
        w.finish()
        self.log("reply", type=wire.PKT_REPLY, **w.summary())
        self.log("login", ok=True, user=lg.username, tds_version="0x%08X" % self.ack_version,
                 packet_size=self.packet_size, database=self.engine.db)
        return True

    # -- requests
    def serve(self):
        while True:
            try:
                pkt = wire.read_packet(self.transport)
            except wire.SmpHeader as e:
                if not self.mars:
                    raise
                # MARS framing from here on: requests arrive per SMP session.
                from .smp import Mux
                Mux(self, e.head).serve()
                return
            self.handle(wire.read_message(self.transport, first=pkt))

    def run_on(self, smp_session):
        """Read and run one request of an SMP session, its reply going out
        on that session."""
        plain, self.transport, self.sid = self.transport, smp_session, smp_session.sid
        try:
            self.handle(wire.read_message(self.transport))
        finally:
            self.transport, self.sid = plain, None

    def handle(self, msg):
        from . import txn
        if txn.before_request(self, msg):   # session reset, descriptor check
            return
        if msg.type == wire.PKT_SQL_BATCH:
            self.sql_batch(msg)
        elif msg.type == wire.PKT_ATTENTION:
            self.log("request", type=msg.type, status=msg.status, statuses=msg.statuses,
                     packets=len(msg.lengths), lengths=msg.lengths, length=len(msg.body),
                     transport=self.transport.name)
            self.log("attention")
            self.reply_simple(lambda em: em.done(tk.DONE_ATTN, 0, 0, with_count=False))
        elif msg.type == wire.PKT_TM:
            txn.tm_request(self, msg)
        elif msg.type == wire.PKT_RPC:
            self.rpc_request(msg)
        else:
            self.log("request", type=msg.type, status=msg.status, packets=len(msg.lengths),
                     lengths=msg.lengths, length=len(msg.body))
            raise wire.ProtocolError("request type 0x%02X is not served" % msg.type)

    def split_headers(self, body):
        """ALL_HEADERS (from TDS 7.2) → (headers for the log, rest of the body)."""
        if self.version < V72 or len(body) < 4:
            return [], body
        total = struct.unpack_from("<I", body)[0]
        if total < 4 or total > len(body):
            return [], body
        hdrs, pos = [], 4
        while pos + 6 <= total:
            ln, htype = struct.unpack_from("<IH", body, pos)
            if ln < 6 or pos + ln > total:
                break
            data = body[pos + 6:pos + ln]
            h = {"type": htype, "length": ln}
            if htype == 2 and len(data) >= 12:
                h["descriptor"] = data[:8].hex()
                h["outstanding"] = struct.unpack_from("<I", data, 8)[0]
            else:
                h["hex"] = data.hex()
            hdrs.append(h)
            pos += ln
        if pos != total:
            return [], body          # not a header block: the text starts at once
        return hdrs, body[total:]

    def request_log(self, msg, headers, **extra):
        self.log("request", type=msg.type, status=msg.status, statuses=msg.statuses,
                 packets=len(msg.lengths), lengths=msg.lengths, length=len(msg.body), headers=headers,
                 transport=self.transport.name,
                 **extra)

    def fault_for(self, text):
        m = FAULT_RE.search(text or "")
        if m:
            return m.group(1)
        return self.server.fault

    def sql_batch(self, msg):
        headers, rest = self.split_headers(msg.body)
        text = rest.decode("utf-16-le", "replace")
        self.request_log(msg, headers, text=text)
        fault = self.fault_for(text)
        if fault and fault.startswith("delay="):
            time.sleep(int(fault.split("=", 1)[1]) / 1000.0)
            fault = None
        if fault:
            self.log("fault", name=fault)
        if fault == "close-before-reply":
            self.transport.close()
            raise wire.ConnectionClosed("closed by fault hook close-before-reply")
        if self.send_blast(text, fault, rpc=False):
            return
        self.reply(lambda em: self.engine.execute_batch(text, em), fault)

    def send_blast(self, text, fault, rpc):
        """Answer the blast query from the prebuilt packets; False if not it."""
        blast = self.server.blast and self.server.blast.shape(text)
        if not blast or self.reply_prefix:
            return False         # (a reset's ENVCHANGE must lead: the ordinary encoder sends it)
        w = wire.ReplyWriter(self.transport, self.packet_size, fault=fault, spid=self.spid)
        try:
            if fault:
                w.write(blast.body(self.version, rpc))
                w.finish()
            else:
                w.send_prebuilt(blast.packets(self.version, self.packet_size, rpc))
            w.tokens = {"COLMETADATA": 1, "ROW": blast.rows, "DONEINPROC" if rpc else "DONE": 1}
            if rpc:
                w.tokens.update({"RETURNSTATUS": 1, "DONEPROC": 1})
        finally:
            self.log("reply", type=wire.PKT_REPLY, blast=True, **w.summary())
        return True

    def reply(self, produce, fault=None):
        w = wire.ReplyWriter(self.transport, self.packet_size, fault=fault, check_attention=True,
                             spid=self.spid)
        em = Emitter(self, w)
        prefix, self.reply_prefix = self.reply_prefix, b""
        if prefix:
            em.raw(prefix, "ENVCHANGE")    # session reset acknowledgement first
        try:
            try:
                produce(em)
                em.finish()
            except wire.AttentionSignal:
                # Cut the reply after its last whole token and end that message;
                # the acknowledgement (DONE with DONE_ATTN) is a message of its
                # own, as clients that wait for it in the next message expect.
                att = wire.read_message(self.transport)
                self.log("attention", during_reply=True, type=att.type)
                em.pending = None
                w.check_attention = False
                w.finish()
                self.log("reply", type=wire.PKT_REPLY, cut_by_attention=True, **w.summary())
                w = wire.ReplyWriter(self.transport, self.packet_size, spid=self.spid)
                w.write(tk.done(tk.DONE_ATTN, 0, 0, self.version))
                w.note("DONE")
            except SqlError as e:
                em.error(e.number, e.cls, e.text, e.state)
                em.done(tk.DONE_ERROR, 0, 0, with_count=False)
                em.finish()
            w.check_attention = False
            w.finish()
        finally:
            self.log("reply", type=wire.PKT_REPLY, **w.summary())

    def reply_simple(self, produce):
        self.reply(lambda em: produce(em))

    def rpc_request(self, msg):
        # Calls, system procedures and the user-procedure registry: procs.py.
        from .procs import serve_rpc
        serve_rpc(self, msg)
