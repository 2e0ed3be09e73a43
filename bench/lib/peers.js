// The peers of the bench, inside the driver's own process so that an emit and
// the tip it causes are stamped on one clock:
// - the feed: one Socket.IO 2 server (npm socket.io@2, Engine.IO 3) over plain
//   ws://, or over wss:// with the bench CA's certificate, on 127.0.0.1, one
//   namespace "/<receiver-id>" per receiver, with the library's default ping
//   interval and timeout;
// - the tips fake: an HTTPS server that answers every request at once with the
//   tips interface's success reply, keeps connections alive and stamps the
//   arrival of each tip, found by its message "bench <sequence>";
// - the test CA and the certificate of the tips fake, made with the openssl CLI.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const { execFileSync } = require('child_process');
const { nowMs } = require('./procs');

const socketio = require(path.join(__dirname, '..', 'node_modules', 'socket.io'));

// The tips fake keeps an idle connection the way a typical front server does:
// 75 s (nginx's default keepalive_timeout; Node's own default is 5 s), and like
// nginx by default it sends no "Keep-Alive: timeout=N" hint (an explicit
// "Connection: keep-alive" reply header stops Node from adding one). So the
// client's own idle limit decides how long a connection waits for the next tip.
const TIPS_KEEP_ALIVE_MS = 75000;
const TIP_REPLY = Buffer.from('{"status":"success","_id":"bench"}');

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

// A port the system chose, free when this returns (the core binds it itself).
async function freePort() {
  const server = http.createServer();
  const port = await listen(server);
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function makeCertificates(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const openssl = (args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  const key = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  fs.writeFileSync(
    path.join(dir, 'leaf.ext'),
    'basicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n' +
      'extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1, DNS:localhost\n',
  );
  openssl(['req', '-x509', ...key, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj',
    '/CN=Quorvane Bench CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext',
    'keyUsage=critical,keyCertSign,cRLSign']);
  openssl(['req', ...key, '-keyout', 'leaf.key', '-out', 'leaf.csr', '-subj', '/CN=127.0.0.1']);
  openssl(['x509', '-req', '-in', 'leaf.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial', '2', '-days', '2',
    '-extfile', 'leaf.ext', '-out', 'leaf.pem']);
  return { ca: path.join(dir, 'ca.pem'), cert: path.join(dir, 'leaf.pem'), key: path.join(dir, 'leaf.key') };
}

class Feed {
  // certs: the bench CA's leaf and key for a wss:// feed; none = plain ws://.
  constructor(certs) {
    const notFound = (req, res) => res.writeHead(404).end();
    this.tls = Boolean(certs);
    this.server = certs
      ? https.createServer({ cert: fs.readFileSync(certs.cert), key: fs.readFileSync(certs.key) }, notFound)
      : http.createServer(notFound);
    if (certs) this.server.on('tlsClientError', () => {});
    this.io = socketio(this.server, { serveClient: false, transports: ['websocket'] });
    this.namespaces = new Map(); // receiver id -> namespace
    this.joins = 0; // namespace connects since the last resetJoins()
    this.connected = 0; // sockets connected now, over all namespaces
    this.lastJoinAt = 0;
  }

  async start() {
    this.port = await listen(this.server);
    return this;
  }

  url() {
    return `${this.tls ? 'wss' : 'ws'}://127.0.0.1:${this.port}/socket.io/`;
  }

  // Makes sure the namespaces of these receivers exist.
  open(receiverIds) {
    for (const id of receiverIds) {
      if (this.namespaces.has(id)) continue;
      const nsp = this.io.of('/' + id);
      nsp.on('connection', (socket) => {
        this.joins += 1;
        this.connected += 1;
        this.lastJoinAt = nowMs();
        socket.on('disconnect', () => {
          this.connected -= 1;
        });
      });
      this.namespaces.set(id, nsp);
    }
  }

  resetJoins() {
    this.joins = 0;
  }

  // Emits one alert event in the receiver's namespace; the number of sockets in it.
  emitAlert(receiverId, payload) {
    const nsp = this.namespaces.get(receiverId);
    nsp.emit('alert', payload);
    return Object.keys(nsp.connected).length;
  }

  close() {
    this.io.close();
  }
}

class Tips {
  constructor(certs) {
    this.arrivals = new Map(); // sequence -> arrival time (ms, driver clock)
    this.waiters = new Map(); // sequence -> resolve of waitFor()
    this.tlsConnections = 0; // TLS connections accepted since the last reset()
    this.requests = 0;
    this.server = https.createServer({ cert: fs.readFileSync(certs.cert), key: fs.readFileSync(certs.key) },
      (req, res) => this.handle(req, res));
    this.server.keepAliveTimeout = TIPS_KEEP_ALIVE_MS;
    this.server.headersTimeout = TIPS_KEEP_ALIVE_MS + 1000;
    this.server.on('secureConnection', () => {
      this.tlsConnections += 1;
    });
    this.server.on('tlsClientError', () => {});
  }

  async start() {
    this.port = await listen(this.server);
    return this;
  }

  url() {
    return `https://127.0.0.1:${this.port}`;
  }

  handle(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const at = nowMs();
      this.requests += 1;
      const match = /"message":"bench (\d+)\b/.exec(Buffer.concat(chunks).toString('utf8'));
      const sequence = match ? Number(match[1]) : null;
      if (sequence !== null && !this.arrivals.has(sequence)) {
        this.arrivals.set(sequence, at);
        const wake = this.waiters.get(sequence);
        if (wake) wake(at);
      }
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': TIP_REPLY.length,
        connection: 'keep-alive' });
      res.end(TIP_REPLY);
    });
  }

  // The arrival time of the tip of `sequence`, or null when it has not come
  // within `limitMs`.
  waitFor(sequence, limitMs) {
    if (this.arrivals.has(sequence)) return Promise.resolve(this.arrivals.get(sequence));
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.waiters.delete(sequence);
        resolve(null);
      }, limitMs);
      this.waiters.set(sequence, (at) => {
        clearTimeout(timer);
        this.waiters.delete(sequence);
        resolve(at);
      });
    });
  }

  reset() {
    this.arrivals.clear();
    this.tlsConnections = 0;
    this.requests = 0;
  }

  close() {
    this.server.close();
    this.server.closeAllConnections();
  }
}

module.exports = { freePort, makeCertificates, Feed, Tips };
