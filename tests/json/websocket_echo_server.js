// An echo server on npm ws 8 for the WebSocket client tests; the same
// commands and log as websocket_echo_server.py.
// Usage: node websocket_echo_server.js PORT [CHAIN KEY]
// With CHAIN (the server certificate and its intermediates, PEM) and KEY the
// server listens on https and speaks wss.
// ws comes from tests/node/node_modules (tools/setup.sh), or from the folder
// TAVRIN_NODE_MODULES names.
const path = require('path');
const modules = process.env.TAVRIN_NODE_MODULES || path.join(__dirname, '..', 'node', 'node_modules');
const wsVersion = require(path.join(modules, 'ws', 'package.json')).version;
if (+wsVersion.split('.')[0] !== 8) {
  console.log(`ws 8 is needed, found ${wsVersion} (tools/setup.sh)`);
  process.exit(1);
}
const { WebSocketServer } = require(path.join(modules, 'ws'));

let server;
if (process.argv.length > 4) {
  const fs = require('fs');
  const https = require('https');
  const web = https.createServer({ cert: fs.readFileSync(process.argv[3]), key: fs.readFileSync(process.argv[4]) });
  server = new WebSocketServer({ server: web, maxPayload: 0 });
  web.listen(+process.argv[2], '127.0.0.1');
} else {
  server = new WebSocketServer({ host: '127.0.0.1', port: +process.argv[2], maxPayload: 0 });
}
server.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => {
    const text = isBinary ? null : data.toString();
    if (text === 'fragment') {
      ws.send('ab', { fin: false });
      ws.send('cd', { fin: false });
      ws.send('ef', { fin: true });
    } else if (text !== null && text.startsWith('ping:')) {
      const want = text.slice(5);
      ws.once('pong', (payload) => {
        if (payload.toString() === want) ws.send('pong ' + want);
      });
      ws.ping(want);
    } else if (text === 'drop') {
      ws.terminate();
    } else if (text === 'close-empty') {
      ws.close();
    } else {
      ws.send(data, { binary: isBinary });
    }
  });
  ws.on('close', (code, reason) => console.log(`closed ${code} ${reason.toString()}`));
});
