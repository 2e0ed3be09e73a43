// The StreamElements tips interface and a rule-action target for the end-to-end
// tests, both on 127.0.0.1 at ports the system chooses.
//
// Usage: node e2e_tips_server.js <cert.pem> <key.pem>
// - HTTPS (the tips interface): every request is recorded and answered with the
//   next scripted reply, or 200 {"status":"success"} when none is left.
// - plain HTTP: /control/... are the test's commands; every other request (a
//   rule action) is recorded and answered 200 "ok".
// Control:
//   POST /control/script    body [{"status": n, "headers": {...}, "body": "..."}, ...]
//                           replaces the queue of replies of the tips interface
//   GET  /control/requests  [{"server": "tips"|"plain", "method", "url",
//                             "headers", "body"}, ...] in arrival order; "body" is
//                           the request body as base64, byte for byte
// Output lines: "TIPS <port>", "PLAIN <port>", "REQUEST <server> <method> <url>".
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');

const [certFile, keyFile] = process.argv.slice(2);
const out = (line) => process.stdout.write(line + '\n');

const requests = [];
let script = [];

function readBody(req, done) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => done(Buffer.concat(chunks)));
}

function record(server, req, body) {
  requests.push({ server, method: req.method, url: req.url, headers: req.headers, body: body.toString('base64') });
  out('REQUEST ' + server + ' ' + req.method + ' ' + req.url);
}

const tips = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, (req, res) => {
  readBody(req, (body) => {
    record('tips', req, body);
    const reply = script.length ? script.shift() : { status: 200, body: '{"status":"success","_id":"e2e"}' };
    res.writeHead(reply.status, Object.assign({ 'content-type': 'application/json' }, reply.headers || {}));
    res.end(reply.body || '');
  });
});
// TLS handshakes that fail are the point of some tests; they must not end the server.
tips.on('tlsClientError', () => {});

const plain = http.createServer((req, res) => {
  readBody(req, (body) => {
    if (req.url === '/control/script' && req.method === 'POST') {
      script = JSON.parse(body.toString('utf8'));
      res.writeHead(200).end('ok');
    } else if (req.url === '/control/requests' && req.method === 'GET') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(requests));
    } else {
      record('plain', req, body);
      res.writeHead(200, { 'content-type': 'text/plain' });
      res.end('ok');
    }
  });
});

tips.listen(0, '127.0.0.1', () => {
  out('TIPS ' + tips.address().port);
  plain.listen(0, '127.0.0.1', () => out('PLAIN ' + plain.address().port));
});
process.on('SIGTERM', () => process.exit(0));
