// The real Engine.IO v3 / Socket.IO 2 server for the feed client's tests.
//
// Usage: node feed_socketio_server.js <port> <receiver-id> <pingInterval ms> <pingTimeout ms> <scenario>
// The client connects to ws://127.0.0.1:<port>/socket.io/. Scenarios, played in
// the namespace "/<receiver-id>" when the client joins it:
//   routing     emits "Alert", "alert", "other" and "donation" events (and one
//               "alert" in the default namespace)
//   burst:N     emits N "alert" events {"n": i} at once
//   refuse      refuses the namespace with the error "nope"
//   disconnect  disconnects the namespace after 100 ms
//   idle        nothing
// Output lines: "LISTENING <port>", "CONNECTION <n>", "HEADERS <json>", "URL <url>",
// "PING" (each Engine.IO ping of the client), "NAMESPACE <name>", "EMITTED <n>",
// "CLOSED <n>" (connection n ended).
'use strict';
const http = require('http');
const socketio = require('socket.io');

const [portArg, receiverId, pingInterval, pingTimeout, scenario] = process.argv.slice(2);
const out = (line) => process.stdout.write(line + '\n');

const server = http.createServer();
const io = socketio(server, {
  pingInterval: Number(pingInterval),
  pingTimeout: Number(pingTimeout),
  transports: ['websocket'],
});
let connections = 0;

io.engine.on('connection', (socket) => {
  const id = ++connections;
  out('CONNECTION ' + id);
  socket.on('close', () => out('CLOSED ' + id));
  out('HEADERS ' + JSON.stringify(socket.request.headers));
  out('URL ' + socket.request.url);
  socket.on('packet', (packet) => { if (packet.type === 'ping') out('PING'); });
});

const nsp = io.of('/' + receiverId);
if (scenario === 'refuse') nsp.use((socket, next) => next(new Error('nope')));
nsp.on('connection', (socket) => {
  out('NAMESPACE ' + nsp.name);
  if (scenario === 'routing') {
    io.of('/').emit('alert', { n: -1 });
    socket.emit('Alert', { n: 0 });
    socket.emit('alert', { n: 1 });
    socket.emit('other', { n: 9 });
    socket.emit('donation', { n: 2 });
    out('EMITTED 4');
  } else if (scenario.startsWith('burst:')) {
    const count = Number(scenario.slice(6));
    for (let i = 0; i < count; i++) socket.emit('alert', { n: i });
    out('EMITTED ' + count);
  } else if (scenario === 'disconnect') {
    setTimeout(() => socket.disconnect(), 100);
  }
});

server.listen(Number(portArg), '127.0.0.1', () => out('LISTENING ' + server.address().port));
process.on('SIGTERM', () => process.exit(0));
