// Drives the npm SignalR client (WebSockets, negotiation skipped) against a
// hub at the URL given as the first argument, and prints what it saw as one
// JSON object. Two connections: the first invokes, streams and stops; the
// second asks the hub to close it. The hub's Unknown method is left out: to
// this client, type 9 is a message of its own that the hub's record lacks.
"use strict";
const signalR = require("@microsoft/signalr");

function connect(url) {
  return new signalR.HubConnectionBuilder()
    .withUrl(url, { skipNegotiation: true, transport: signalR.HttpTransportType.WebSockets })
    .configureLogging(signalR.LogLevel.None)
    .build();
}

function closed(connection) {
  return new Promise((resolve) => connection.onclose((error) => resolve(error ? String(error.message) : null)));
}

async function main() {
  const url = process.argv[2];
  const out = {};

  const first = connect(url);
  const firstClosed = closed(first);
  await first.start();
  out.state = first.state;
  out.add = await first.invoke("Add", 1, 2);
  try {
    await first.invoke("Fail");
    out.fail = null;
  } catch (e) {
    out.fail = String(e.message);
  }
  out.items = await new Promise((resolve, reject) => {
    const items = [];
    first.stream("Counter", 3).subscribe({
      next: (item) => items.push(item),
      complete: () => resolve(items),
      error: reject,
    });
  });
  await first.stop();
  out.stopClose = await firstClosed;

  const second = connect(url);
  const secondClosed = closed(second);
  await second.start();
  await second.send("Close");
  out.serverClose = await secondClosed;

  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ failure: String(e && e.stack ? e.stack : e) }));
  process.exitCode = 1;
});
