// The reference of the scale figures: <count> socket.io-client@2 connections in
// this one Node process, one per receiver namespace, each its own WebSocket
// (forceNew), as the core keeps one feed session per receiver.
//
// Usage: node sio_clients.js <port> <count> [<ca.pem>]
// With a CA file the connections are wss:// and trust only that CA.
// Runs until SIGTERM; the driver counts the joins at the server.
'use strict';
const fs = require('fs');
const path = require('path');
const io = require(path.join(__dirname, 'node_modules', 'socket.io-client'));
const { receiverId } = require('./lib/ids');

const [portText, countText, caFile] = process.argv.slice(2);
const [port, count] = [Number(portText), Number(countText)];
const options = { transports: ['websocket'], forceNew: true };
if (caFile) Object.assign(options, { ca: fs.readFileSync(caFile), rejectUnauthorized: true });
const scheme = caFile ? 'https' : 'http';
const sockets = [];
for (let i = 0; i < count; i++) {
  sockets.push(io(`${scheme}://127.0.0.1:${port}/${receiverId(i)}`, options));
}
process.on('SIGTERM', () => process.exit(0));
