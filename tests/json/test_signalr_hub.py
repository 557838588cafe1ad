"""The Python SignalR hub fixture, checked against the npm SignalR client
(@microsoft/signalr 8, WebSockets transport, negotiation skipped) and, for
what that client cannot ask for, against a plain websockets client.

The records the npm client exchanges with the hub are kept in
signalr_transcript.json, the expected record for our own hub client.
"""

import asyncio
import json
import os
import shutil
import subprocess
import sys

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
NODE_MODULES = os.path.join(REPO, "tests", "node", "node_modules")
sys.path.insert(0, HERE)

import signalr_hub  # noqa: E402

RS = "\x1e"


def run_npm_client(port):
    # Missing peers fail the test: tools/setup.sh installs them.
    assert shutil.which("node"), "node is not installed (tools/setup.sh)"
    assert os.path.isdir(os.path.join(NODE_MODULES, "@microsoft", "signalr")), \
        "@microsoft/signalr is not installed (tools/setup.sh)"
    env = dict(os.environ, NODE_PATH=NODE_MODULES)
    res = subprocess.run(["node", os.path.join(HERE, "signalr_client.js"), "http://127.0.0.1:%d/hub" % port],
                         capture_output=True, text=True, timeout=60, env=env)
    assert res.returncode == 0, res.stdout + res.stderr
    return json.loads(res.stdout)


def test_npm_client_invokes_streams_and_closes():
    with signalr_hub.HubServer() as server:
        seen = run_npm_client(server.port)
        transcripts = server.hub.transcripts
    assert seen == {
        "state": "Connected",
        "add": 3,
        "fail": "boom",
        "items": [0, 1, 2],
        "stopClose": None,    # stop() closes without an error
        "serverClose": None,  # a close message without an error
    }
    with open(os.path.join(HERE, "signalr_transcript.json")) as f:
        expected = json.load(f)
    assert transcripts == expected


async def exchange(port, records, expect):
    """Sends records (separator added) and gathers `expect` answers."""
    async with websockets.connect("ws://127.0.0.1:%d/hub" % port) as ws:
        for r in records:
            await ws.send(r + RS)
        got, pending = [], ""
        while len(got) < expect:
            pending += await asyncio.wait_for(ws.recv(), 10)
            while RS in pending:
                record, pending = pending.split(RS, 1)
                got.append(record)
        return got


def test_hub_sends_the_unknown_type_on_request_and_refuses_other_protocols():
    handshake = '{"protocol":"json","version":1}'
    with signalr_hub.HubServer() as server:
        got = asyncio.run(exchange(server.port, [handshake, '{"type":1,"invocationId":"5","target":"Unknown",'
                                                            '"arguments":[]}'], 4))
        assert got == ["{}", '{"type":6}', '{"type":9}', '{"type":3,"invocationId":"5"}']
        got = asyncio.run(exchange(server.port, ['{"protocol":"messagepack","version":1}'], 1))
        assert got == ['{"error":"Requested protocol is not supported."}']
        # Records split over frames and several records in one frame.
        async def split():
            async with websockets.connect("ws://127.0.0.1:%d/hub" % server.port) as ws:
                await ws.send(handshake[:10])
                await ws.send(handshake[10:] + RS + '{"type":6}' + RS + '{"type":1,"invocationId":"1",')
                await ws.send('"target":"Add","arguments":[2,5]}' + RS)
                got = ""
                while got.count(RS) < 3:
                    got += await asyncio.wait_for(ws.recv(), 10)
                return got
        assert asyncio.run(split()) == "{}" + RS + '{"type":6}' + RS + '{"type":3,"invocationId":"1","result":7}' + RS
