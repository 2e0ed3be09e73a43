// A scripted WebSocket server for the feed client's tests: plays one scenario to
// every connection and reports what the client does on stdout, one line each.
//
// Usage: node feed_raw_server.js <port> <scenario-json | @file> [<cert.pem> <key.pem>]
//   scenario: {"autoPong": bool, "silent": bool, "steps": [step, ...]}
//   "silent": accept TCP connections and never answer (a stalled handshake)
//   steps, run in order for each connection:
//     {"wait": ms}                  sleep
//     {"text": "..."}               send a text frame
//     {"ping": "..."}               send a WebSocket ping frame with this payload
//     {"binary": "..."}             send a binary frame
//     {"close": true}               send a close frame
//     {"end": true}                 end the TCP connection without a close frame
//     {"waitForText": "..."}        wait until the client sent this exact text
// Output lines: "LISTENING <port>", "CONNECTION <n>", "REQUEST <json>",
// "TEXT <ms> <json text>" (ms since the connection opened), "BINARY", "PONGFRAME",
// "CLOSED <n>".
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const net = require('net');
const { WebSocketServer } = require('ws');

const [portArg, scenarioArg, certFile, keyFile] = process.argv.slice(2);
const scenario = JSON.parse(scenarioArg.startsWith('@') ? fs.readFileSync(scenarioArg.slice(1), 'utf8') : scenarioArg);
const out = (line) => process.stdout.write(line + '\n');

const server = scenario.silent
  ? net.createServer((socket) => { out('SILENT'); socket.on('error', () => {}); })
  : certFile
    ? https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) })
    : http.createServer();
const wss = scenario.silent ? null : new WebSocketServer({ server });
let connections = 0;

if (wss) wss.on('connection', (ws, req) => {
  const id = ++connections;
  const start = Date.now();
  const seen = [];
  let waiter = null;
  out('CONNECTION ' + id);
  out('REQUEST ' + JSON.stringify({ method: req.method, url: req.url, headers: req.rawHeaders }));
  ws.on('message', (data, isBinary) => {
    if (isBinary) { out('BINARY'); return; }
    const text = data.toString();
    out('TEXT ' + (Date.now() - start) + ' ' + JSON.stringify(text));
    seen.push(text);
    if (scenario.autoPong && text === '2') ws.send('3');
    if (waiter) waiter();
  });
  ws.on('pong', () => out('PONGFRAME'));
  ws.on('close', () => out('CLOSED ' + id));
  ws.on('error', () => {});

  const waitForText = (text) => new Promise((resolve) => {
    const check = () => { if (seen.includes(text)) { waiter = null; resolve(); } };
    waiter = check;
    check();
  });
  (async () => {
    for (const step of scenario.steps || []) {
      if (ws.readyState !== ws.OPEN) return;
      if (step.wait !== undefined) await new Promise((r) => setTimeout(r, step.wait));
      else if (step.text !== undefined) ws.send(step.text);
      else if (step.ping !== undefined) ws.ping(Buffer.from(step.ping));
      else if (step.binary !== undefined) ws.send(Buffer.from(step.binary), { binary: true });
      else if (step.close) ws.close(1000);
      else if (step.end) ws._socket.end();
      else if (step.waitForText !== undefined) await waitForText(step.waitForText);
    }
  })();
});

server.listen(Number(portArg), '127.0.0.1', () => out('LISTENING ' + server.address().port));
process.on('SIGTERM', () => process.exit(0));
