// The StreamElements tips interface and a rule-action target for the end-to-end
// tests, both on 127.0.0.1 at ports the system chooses.
//
// Usage: node e2e_tips_server.js <cert.pem> <key.pem>
// - HTTPS (the tips interface): every request is recorded and answered with the
//   next scripted reply; when none is left, as the fault plan says (below), and
//   without one 200 {"status":"success"}.
// - plain HTTP: /control/... are the test's commands; every other request (a
//   rule action) is recorded and answered 200 "ok".
// Control:
//   POST /control/script    body [{"status": n, "headers": {...}, "body": "..."}, ...]
//                           replaces the queue of replies of the tips interface
//   GET  /control/requests  [{"server": "tips"|"plain", "method", "url",
//                             "headers", "body", "connection"}, ...] in arrival
//                           order; "body" is the request body as base64, byte for
//                           byte; "connection" numbers the TLS connections of the
//                           tips interface from 1 (null for plain requests)
//   POST /control/faults    body {"seed": n, "unavailable_ratio": r, "stall_every": k,
//                           "stall_ms": t, "hold": bool}: the fault plan for the
//                           tips requests that follow (counted from 1):
//                           - hold: the request is held unanswered; a plan without
//                             hold (the service heals) cuts every held connection.
//                             A held tip is never taken.
//                           - "hold_ids": [uuid, ...]: a tip whose alert id is in
//                             the list is held until POST /control/release names
//                             it (whatever the rest of the plan says).
//   POST /control/release   body {"id": uuid}: takes every tip held for that id
//                           (answered 200 at once); {"released": n}
//                           - every k-th request stalls for t ms, alternately
//                             "accepted" (the tip is taken at once, the 200 goes out
//                             only after t ms) and "hung" (the connection is cut
//                             after t ms without an answer; the tip is not taken);
//                           - otherwise, with probability r from a generator seeded
//                             with n: 503 with "retry-after: 0.5" (not taken);
//                           - otherwise the tip is taken: 200 {"status":"success"}.
//   GET  /control/accepted  {"accepted": [{"id", "request", "late"}, ...], "tips": n,
//                           "unavailable": n, "stalled": n, "held": n}: every tip
//                           taken (answered 200), in order. "id" is the first UUID in
//                           the tip's message (null without one); "request" its
//                           number; "late" is true when the client cannot have read
//                           the 200: a reply held past the client's time-out, or a
//                           connection closed before the reply was written.
// Output lines: "TIPS <port>", "PLAIN <port>", "REQUEST <server> <method> <url>".
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');

const [certFile, keyFile] = process.argv.slice(2);
const out = (line) => process.stdout.write(line + '\n');

const requests = [];
let script = [];

const UUID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/i;
const SUCCESS = '{"status":"success","_id":"e2e"}';

let plan = { unavailable_ratio: 0, stall_every: 0, stall_ms: 0, hold: false, hold_ids: [] };
let random = () => 1;
let tips = 0;
let unavailable = 0;
let stalled = 0;
const held = [];
const accepted = [];

// mulberry32: a small seeded generator, so a run's faults can be replayed.
function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function readBody(req, done) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => done(Buffer.concat(chunks)));
}

let tlsConnections = 0;

function record(server, req, body) {
  requests.push({ server, method: req.method, url: req.url, headers: req.headers, body: body.toString('base64'),
                  connection: req.socket.connectionNumber || null });
  out('REQUEST ' + server + ' ' + req.method + ' ' + req.url);
}

function alertIdOf(body) {
  try {
    const match = UUID.exec(String(JSON.parse(body.toString('utf8')).message));
    return match ? match[0].toLowerCase() : null;
  } catch (e) {
    return null;
  }
}

function sendSuccess(res) {
  if (res.destroyed || res.socket === null || res.socket.destroyed) return;
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(SUCCESS);
}

// Takes the tip: recorded as accepted, then answered at once or after `delay` ms.
function take(req, res, n, body, delay) {
  const entry = { id: alertIdOf(body), request: n, late: delay > 0 };
  accepted.push(entry);
  res.on('close', () => {
    if (!res.writableFinished) entry.late = true;
  });
  if (delay > 0) setTimeout(() => sendSuccess(res), delay);
  else sendSuccess(res);
}

const heldById = [];

function answerTip(req, res, body) {
  const id = alertIdOf(body);
  if (id !== null && plan.hold_ids.includes(id)) {
    heldById.push({ id, req, res, body, n: ++tips });
    return;
  }
  if (script.length) {
    const reply = script.shift();
    res.writeHead(reply.status, Object.assign({ 'content-type': 'application/json' }, reply.headers || {}));
    res.end(reply.body || '');
    return;
  }
  const n = ++tips;
  if (plan.hold) {
    held.push(res);
    return;
  }
  if (plan.stall_every > 0 && n % plan.stall_every === 0) {
    stalled++;
    if (stalled % 2 === 1) {
      take(req, res, n, body, plan.stall_ms);
    } else {
      setTimeout(() => res.socket && res.socket.destroy(), plan.stall_ms);
    }
    return;
  }
  if (random() < plan.unavailable_ratio) {
    unavailable++;
    res.writeHead(503, { 'content-type': 'application/json', 'retry-after': '0.5' });
    res.end('{"error":"busy"}');
    return;
  }
  take(req, res, n, body, 0);
}

const tipsServer = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) },
                                      (req, res) => {
  readBody(req, (body) => {
    record('tips', req, body);
    answerTip(req, res, body);
  });
});
// TLS handshakes that fail are the point of some tests; they must not end the server.
tipsServer.on('tlsClientError', () => {});
tipsServer.on('secureConnection', (socket) => {
  socket.connectionNumber = ++tlsConnections;
});

function setPlan(next) {
  plan = {
    unavailable_ratio: Number(next.unavailable_ratio) || 0,
    stall_every: Number(next.stall_every) || 0,
    stall_ms: Number(next.stall_ms) || 0,
    hold: Boolean(next.hold),
    hold_ids: Array.isArray(next.hold_ids) ? next.hold_ids.map((id) => String(id).toLowerCase()) : [],
  };
  random = seeded(Number(next.seed) || 0);
  if (!plan.hold) {
    for (const res of held.splice(0)) if (res.socket) res.socket.destroy();
  }
}

const plain = http.createServer((req, res) => {
  readBody(req, (body) => {
    if (req.url === '/control/script' && req.method === 'POST') {
      script = JSON.parse(body.toString('utf8'));
      res.writeHead(200).end('ok');
    } else if (req.url === '/control/requests' && req.method === 'GET') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(requests));
    } else if (req.url === '/control/faults' && req.method === 'POST') {
      setPlan(JSON.parse(body.toString('utf8')));
      res.writeHead(200).end('ok');
    } else if (req.url === '/control/release' && req.method === 'POST') {
      const id = String(JSON.parse(body.toString('utf8')).id).toLowerCase();
      let released = 0;
      for (let i = heldById.length - 1; i >= 0; i--) {
        if (heldById[i].id !== id) continue;
        const entry = heldById.splice(i, 1)[0];
        take(entry.req, entry.res, entry.n, entry.body, 0);
        released++;
      }
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ released }));
    } else if (req.url === '/control/accepted' && req.method === 'GET') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ accepted, tips, unavailable, stalled, held: held.length }));
    } else {
      record('plain', req, body);
      res.writeHead(200, { 'content-type': 'text/plain' });
      res.end('ok');
    }
  });
});

tipsServer.listen(0, '127.0.0.1', () => {
  out('TIPS ' + tipsServer.address().port);
  plain.listen(0, '127.0.0.1', () => out('PLAIN ' + plain.address().port));
});
process.on('SIGTERM', () => process.exit(0));
