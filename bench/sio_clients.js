// The reference of the scale figures: <count> socket.io-client@2 connections in
// this one Node process, one per receiver namespace, each its own WebSocket
// (forceNew), as the core keeps one feed session per receiver.
//
// Usage: node sio_clients.js <port> <count>
// Runs until SIGTERM; the driver counts the joins at the server.
'use strict';
const path = require('path');
const io = require(path.join(__dirname, 'node_modules', 'socket.io-client'));
const { receiverId } = require('./lib/ids');

const [port, count] = process.argv.slice(2).map(Number);
const sockets = [];
for (let i = 0; i < count; i++) {
  sockets.push(io(`http://127.0.0.1:${port}/${receiverId(i)}`, { transports: ['websocket'], forceNew: true }));
}
process.on('SIGTERM', () => process.exit(0));
