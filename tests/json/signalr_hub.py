"""A small SignalR hub on python3-websockets, for tests of hub clients.

It speaks the JSON hub protocol over a WebSocket at any path (clients skip
negotiation): records are JSON texts ended by 0x1E. After the handshake it
sends one ping, then answers invocations of these hub methods:

  Add(a, b)       completion with the sum
  Fail()          completion with the error "boom"
  Counter(n)      as a stream: items 0 .. n-1, then a completion
  Unknown()       a record of the unknown type 9, then an empty completion
  Close()         a close message, then the socket closes (code 1000)

Pings from the client are answered with nothing (a ping needs no answer);
cancellations stop nothing, since streams are sent at once.

Every record is kept in the transcript, per connection, in order:
["in" | "out", <the record's text without its separator>], and each
connection ends with ["closed", <WebSocket close code>].

Run as a program (signalr_hub.py [PORT]) it serves on 127.0.0.1 at PORT (a
free one when absent) and prints, once each connection has ended, the line
"transcript <that connection's transcript as JSON>".
"""

import asyncio
import json
import sys
import threading

import websockets

RS = "\x1e"

# The message type codes of the JSON hub protocol.
INVOCATION, STREAM_ITEM, COMPLETION, STREAM_INVOCATION = 1, 2, 3, 4
CANCEL_INVOCATION, PING, CLOSE = 5, 6, 7
UNKNOWN = 9

# A record longer than this ends the connection, as it would a real hub.
MAX_RECORD = 1024 * 1024


def dumps(message):
    return json.dumps(message, separators=(",", ":"))


class Hub:
    def __init__(self, on_closed=None):
        self.transcripts = []
        self._lock = threading.Lock()
        self._on_closed = on_closed

    async def handle(self, ws, path=None):
        transcript = []
        with self._lock:
            self.transcripts.append(transcript)
        pending = ""

        async def send(text):
            transcript.append(["out", text])
            await ws.send(text + RS)

        try:
            handshaken = False
            async for frame in ws:
                if isinstance(frame, bytes):
                    frame = frame.decode("utf-8")
                pending += frame
                if len(pending) > MAX_RECORD and RS not in pending:
                    await ws.close(1009, "record too large")
                    break
                while RS in pending:
                    record, pending = pending.split(RS, 1)
                    transcript.append(["in", record])
                    message = json.loads(record)
                    if not handshaken:
                        if message.get("protocol") != "json" or message.get("version") != 1:
                            await send(dumps({"error": "Requested protocol is not supported."}))
                            await ws.close(1000)
                            return
                        handshaken = True
                        await send("{}")
                        await send(dumps({"type": PING}))
                        continue
                    if await self.dispatch(message, send, ws):
                        return
        except websockets.ConnectionClosed:
            pass
        finally:
            transcript.append(["closed", ws.close_code])
            if self._on_closed is not None:
                self._on_closed(transcript)

    async def dispatch(self, message, send, ws):
        """Answers one hub message; True once the connection is over."""
        kind = message.get("type")
        if kind in (PING, CANCEL_INVOCATION):
            return False
        if kind == CLOSE:
            await ws.close(1000)
            return True
        target = message.get("target")
        args = message.get("arguments", [])
        invocation_id = message.get("invocationId")
        if kind == STREAM_INVOCATION and target == "Counter":
            for i in range(int(args[0])):
                await send(dumps({"type": STREAM_ITEM, "invocationId": invocation_id, "item": i}))
            await send(dumps({"type": COMPLETION, "invocationId": invocation_id}))
            return False
        if kind != INVOCATION:
            await send(dumps({"type": CLOSE, "error": "Unexpected message type %r" % kind}))
            await ws.close(1000)
            return True
        if target == "Close":
            await send(dumps({"type": CLOSE}))
            await ws.close(1000)
            return True
        if target == "Add":
            reply = {"type": COMPLETION, "invocationId": invocation_id, "result": args[0] + args[1]}
        elif target == "Unknown":
            await send(dumps({"type": UNKNOWN}))
            reply = {"type": COMPLETION, "invocationId": invocation_id}
        else:
            error = "boom" if target == "Fail" else "Unknown hub method %r" % target
            reply = {"type": COMPLETION, "invocationId": invocation_id, "error": error}
        if invocation_id is not None:
            await send(dumps(reply))
        return False


class HubServer:
    """Runs a Hub on 127.0.0.1 at a free port in a thread of its own."""

    def __init__(self, port=0, on_closed=None):
        self.hub = Hub(on_closed)
        self.port = port
        self._wanted_port = port
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._stop = None
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        asyncio.set_event_loop(self._loop)
        self._loop.run_until_complete(self._serve())

    async def _serve(self):
        self._stop = asyncio.Event()
        async with websockets.serve(self.hub.handle, "127.0.0.1", self._wanted_port, max_size=2 * MAX_RECORD) as server:
            self.port = server.sockets[0].getsockname()[1]
            self._ready.set()
            await self._stop.wait()

    def __enter__(self):
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("the hub did not start")
        return self

    def __exit__(self, *exc):
        self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(10)
        self._loop.close()


def print_transcript(transcript):
    print("transcript " + json.dumps(transcript), flush=True)


if __name__ == "__main__":
    with HubServer(int(sys.argv[1]) if len(sys.argv) > 1 else 0, print_transcript) as s:
        print("hub on ws://127.0.0.1:%d/hub" % s.port, flush=True)
        threading.Event().wait()
