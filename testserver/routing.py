"""Routing: a login answered with LOGINACK, ENVCHANGE 20 and DONE.

ENVCHANGE 20 carries the routing data: its 2-byte length, protocol 0
(TCP), the 2-byte port and the alternate server as a 2-byte character
count and UTF-16LE text; the old value is empty (2-byte 0). The client is
expected to close and log in again at that host and port.
"""
import struct

from . import tokens as tk
from . import wire

ENV_ROUTING = 20


def envchange_routing(host, port):
    name = host.encode("utf-16-le")
    value = struct.pack("<BH", 0, port) + struct.pack("<H", len(host)) + name
    body = bytes([ENV_ROUTING]) + struct.pack("<H", len(value)) + value + struct.pack("<H", 0)
    return struct.pack("<BH", tk.TOK_ENVCHANGE, len(body)) + body


def routing_reply(session, em, w, lg):
    srv = session.server
    host, port = srv.route
    em.raw(tk.loginack(session.ack_version, srv.prog_name, srv.product_version), "LOGINACK")
    em.raw(envchange_routing(host, port), "ENVCHANGE")
    em.done(0, 0, 0, with_count=False)
    em.finish()
    w.finish()
    session.log("reply", type=wire.PKT_REPLY, **w.summary())
    session.log("login", ok=True, user=lg.username, tds_version="0x%08X" % session.ack_version,
                packet_size=session.packet_size, database=session.engine.db, routed_to="%s:%d" % (host, port))
    return True
