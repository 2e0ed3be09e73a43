// The Tipply alert feed for the end-to-end tests: a real Socket.IO 2 (Engine.IO 3)
// server on 127.0.0.1 with one namespace "/<receiver-id>" per receiver, which
// emits events on demand.
//
// Usage: node e2e_feed_server.js <port, 0 = any> <receiver-id>[,<receiver-id>...]
//                                <pingInterval ms> <pingTimeout ms> [<cert.pem> <key.pem>]
// The core connects to ws://127.0.0.1:<port>/socket.io/, or to wss:// when a
// certificate and its key are given. The same port answers the test's control
// requests (plain HTTP, outside the Socket.IO path); under wss:// they go to a
// plain port of their own, printed as "CONTROL <port>" before "LISTENING":
//   POST /control/emit    body {"event": name, "payload": value, "receiver": id?}:
//                         emits the event in the receiver's namespace (the first
//                         one when none is named); answers {"sockets": n}, the
//                         number of clients that were in the namespace.
//   POST /control/burst   body {"event": name, "gap_ms": n, "alerts": [{"receiver":
//                         id, "payload": value, "drop": bool}, ...]}: queues the
//                         alerts, emitted one every gap_ms in order, and answers at
//                         once. Like Tipply, an alert is emitted only to a client
//                         joined to its namespace at that moment; with none it is
//                         passed over ("skipped") and never sent again. "drop": after
//                         this alert the server drops the connections of that
//                         namespace (the frames already emitted are flushed first,
//                         then the TCP connection is closed without a goodbye).
//   POST /control/pause   stops taking alerts off the queue (the one due is kept);
//   POST /control/resume  goes on with the queue.
//   GET  /control/state   {"emitted": [id, ...], "skipped": [id, ...], "queued": n,
//                         "paused": bool, "drops": n, "joined": {receiver: n}}
//                         where an id is the payload's "id"; "emitted" holds the
//                         alerts that went to a joined client, in order.
// Output lines: "CONTROL <port>" (wss:// only), "LISTENING <port>", "NAMESPACE <n>" (n-th join of any namespace),
// "LEFT <n>" (a client left it), "DROP <receiver>" (the server cut a connection).
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const socketio = require(path.join(__dirname, 'node_modules', 'socket.io'));

const [portArg, receiverList, pingInterval, pingTimeout, certFile, keyFile] = process.argv.slice(2);
const receivers = receiverList.split(',');
const out = (line) => process.stdout.write(line + '\n');

// How long a drop waits for the frames already emitted to reach the kernel.
const FLUSH_LIMIT_MS = 2000;
// How long a dropped connection may linger half-closed before it is destroyed.
const LINGER_MS = 2000;

const namespaces = new Map();  // receiver -> namespace
const live = new Map();        // receiver -> Set of joined sockets that are not being dropped
const queue = [];              // {event, receiver, payload, drop, gap}
const emitted = [];
const skipped = [];
let paused = false;
let pumping = false;
let drops = 0;

function readJson(req, done) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    try {
      done(null, chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : {});
    } catch (e) {
      done(e);
    }
  });
}

function reply(res, value) {
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify(value));
}

// Closes the connection of every joined client of the namespace: first no more
// alerts go to it, then, once Engine.IO has handed every queued frame to the
// kernel, the TCP connection is ended (FIN after the data), as a network drop
// that loses nothing already sent.
function drop(receiver) {
  for (const socket of [...live.get(receiver)]) {
    live.get(receiver).delete(socket);
    drops++;
    const conn = socket.conn;
    const started = Date.now();
    const cut = () => {
      const flushed = conn.writeBuffer.length === 0 && (!conn.transport || conn.transport.writable);
      if (!flushed && Date.now() - started < FLUSH_LIMIT_MS) {
        setTimeout(cut, 5);
        return;
      }
      const raw = conn.transport && conn.transport.socket && conn.transport.socket._socket;
      if (raw) {
        raw.end();
        setTimeout(() => raw.destroy(), LINGER_MS).unref();
      } else {
        conn.close();
      }
      out('DROP ' + receiver);
    };
    cut();
  }
}

function emitNext() {
  if (paused || queue.length === 0) {
    pumping = false;
    return;
  }
  const item = queue.shift();
  const targets = [...(live.get(item.receiver) || [])];
  const id = item.payload && typeof item.payload === 'object' ? item.payload.id : undefined;
  if (targets.length === 0) {
    skipped.push(id);
  } else {
    for (const socket of targets) socket.emit(item.event, item.payload);
    emitted.push(id);
  }
  if (item.drop) drop(item.receiver);
  setTimeout(emitNext, item.gap);
}

function pump() {
  if (pumping || paused) return;
  pumping = true;
  emitNext();
}

function control(req, res) {
  const route = req.method + ' ' + req.url;
  if (route === 'GET /control/state') {
    const joined = {};
    for (const receiver of receivers) joined[receiver] = live.get(receiver).size;
    reply(res, { emitted, skipped, queued: queue.length, paused, drops, joined });
    return;
  }
  readJson(req, (error, command) => {
    if (error) {
      res.writeHead(400).end(String(error));
      return;
    }
    if (route === 'POST /control/emit') {
      const nsp = namespaces.get(command.receiver || receivers[0]);
      const sockets = Object.keys(nsp.connected).length;
      nsp.emit(command.event, command.payload);
      reply(res, { sockets });
    } else if (route === 'POST /control/burst') {
      for (const alert of command.alerts) {
        if (!namespaces.has(alert.receiver)) {
          res.writeHead(400).end('unknown receiver ' + alert.receiver);
          return;
        }
      }
      for (const alert of command.alerts)
        queue.push({ event: command.event || 'alert', receiver: alert.receiver, payload: alert.payload,
                     drop: Boolean(alert.drop), gap: Number(command.gap_ms) || 0 });
      pump();
      reply(res, { queued: queue.length });
    } else if (route === 'POST /control/pause') {
      paused = true;
      reply(res, { emitted: emitted.length });
    } else if (route === 'POST /control/resume') {
      paused = false;
      pump();
      reply(res, { queued: queue.length });
    } else {
      res.writeHead(404).end();
    }
  });
}

const server = certFile
  ? https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, control)
  : http.createServer(control);
const io = socketio(server, {
  serveClient: false,
  transports: ['websocket'],
  pingInterval: Number(pingInterval),
  pingTimeout: Number(pingTimeout),
});

let joins = 0;
for (const receiver of receivers) {
  const nsp = io.of('/' + receiver);
  namespaces.set(receiver, nsp);
  live.set(receiver, new Set());
  nsp.on('connection', (socket) => {
    const n = ++joins;
    live.get(receiver).add(socket);
    out('NAMESPACE ' + n);
    socket.on('disconnect', () => {
      live.get(receiver).delete(socket);
      out('LEFT ' + n);
    });
  });
}

const listen = () => server.listen(Number(portArg), '127.0.0.1', () => out('LISTENING ' + server.address().port));
if (certFile) {
  const controlServer = http.createServer(control);
  controlServer.listen(0, '127.0.0.1', () => {
    out('CONTROL ' + controlServer.address().port);
    listen();
  });
} else {
  listen();
}
process.on('SIGTERM', () => process.exit(0));
