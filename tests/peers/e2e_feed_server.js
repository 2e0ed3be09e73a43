// The Tipply alert feed for the end-to-end tests: a real Socket.IO 2 (Engine.IO 3)
// server on 127.0.0.1 whose namespace "/<receiver-id>" emits events on demand.
//
// Usage: node e2e_feed_server.js <port, 0 = any> <receiver-id> <pingInterval ms> <pingTimeout ms>
// The core connects to ws://127.0.0.1:<port>/socket.io/. The same port answers
// the test's control requests (plain HTTP, outside the Socket.IO path):
//   POST /control/emit   body {"event": name, "payload": value}: emits the event
//                        in the receiver's namespace; answers {"sockets": n}, the
//                        number of clients that were in the namespace.
// Output lines: "LISTENING <port>", "NAMESPACE <n>" (n-th join of the namespace),
// "LEFT <n>" (a client left it).
'use strict';
const http = require('http');
const path = require('path');
const socketio = require(path.join(__dirname, 'node_modules', 'socket.io'));

const [portArg, receiverId, pingInterval, pingTimeout] = process.argv.slice(2);
const out = (line) => process.stdout.write(line + '\n');

let nsp = null;

function control(req, res) {
  if (req.method !== 'POST' || req.url !== '/control/emit') {
    res.writeHead(404).end();
    return;
  }
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    let command;
    try {
      command = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch (e) {
      res.writeHead(400).end(String(e));
      return;
    }
    const sockets = Object.keys(nsp.connected).length;
    nsp.emit(command.event, command.payload);
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ sockets }));
  });
}

const server = http.createServer(control);
const io = socketio(server, {
  serveClient: false,
  transports: ['websocket'],
  pingInterval: Number(pingInterval),
  pingTimeout: Number(pingTimeout),
});

let joins = 0;
nsp = io.of('/' + receiverId);
nsp.on('connection', (socket) => {
  const n = ++joins;
  out('NAMESPACE ' + n);
  socket.on('disconnect', () => out('LEFT ' + n));
});

server.listen(Number(portArg), '127.0.0.1', () => out('LISTENING ' + server.address().port));
process.on('SIGTERM', () => process.exit(0));
