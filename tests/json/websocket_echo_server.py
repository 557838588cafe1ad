"""An echo server on python3-websockets 10.4 for the WebSocket client tests.

Usage: websocket_echo_server.py PORT [CHAIN KEY [CLIENT_CA]]   (the log goes to stdout)
With CHAIN (the server certificate and its intermediates, PEM) and KEY the
server speaks wss; with CLIENT_CA it also requires a client certificate
issued under that root, and logs "client <common name>" when one came.

Every message comes back as it came (text as text, binary as binary), except
these text commands:
  fragment     answers "abcdef" as a message of three fragments
  ping:<text>  pings with <text>; once the matching pong is in, answers
               "pong <text>"
  close-empty  starts the close handshake with a close frame without code
  raw-text:<hex>[,<hex>...]
               sends the bytes as one text message, one frame per hex run
               (the first a text frame, the others continuations), unchecked
  raw-close:<hex>
               starts the close handshake with a close frame whose payload
               is the bytes, unchecked
  drop         ends the TCP connection without a close frame
When a connection opens the server logs "open <Sec-WebSocket-Key>", when it
ends "closed <code> <reason>".
"""

import asyncio
import ssl
import sys

import websockets
from websockets.frames import OP_CONT, OP_TEXT, Close


async def handler(ws, path=None):
    peer = ws.transport.get_extra_info("peercert")
    if peer:
        names = dict(item for rdn in peer["subject"] for item in rdn)
        print("client %s" % names.get("commonName"), flush=True)
    print("open %s" % ws.request_headers.get("Sec-WebSocket-Key"), flush=True)
    try:
        async for msg in ws:
            if msg == "fragment":
                await ws.send(["ab", "cd", "ef"])
            elif isinstance(msg, str) and msg.startswith("ping:"):
                data = msg[5:]
                waiter = await ws.ping(data.encode())
                await waiter
                await ws.send("pong " + data)
            elif msg == "drop":
                ws.transport.abort()
            elif isinstance(msg, str) and msg.startswith("raw-text:"):
                parts = [bytes.fromhex(h) for h in msg[9:].split(",")]
                for i, part in enumerate(parts):
                    await ws.write_frame(i == len(parts) - 1, OP_CONT if i else OP_TEXT, part)
            elif isinstance(msg, str) and msg.startswith("raw-close:"):
                await ws.write_close_frame(Close(1000, ""), bytes.fromhex(msg[10:]))
            elif msg == "close-empty":
                # websockets refuses 1005 in close(); the frame is written
                # as a peer without a status would write it.
                await ws.write_close_frame(Close(1005, ""), b"")
            else:
                await ws.send(msg)
    except websockets.ConnectionClosed:
        pass
    print("closed %s %s" % (ws.close_code, ws.close_reason), flush=True)


async def main():
    context = None
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        if len(sys.argv) > 4:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(sys.argv[4])
    async with websockets.serve(handler, "127.0.0.1", int(sys.argv[1]), max_size=None, ssl=context):
        await asyncio.Future()


asyncio.run(main())
