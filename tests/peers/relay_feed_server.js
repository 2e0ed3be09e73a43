// A Socket.IO 2 (Engine.IO 3) feed for the relay tests, on 127.0.0.1 and a port
// the system chooses. Usage: node relay_feed_server.js <receiver_id> <events.json>
// events.json holds [[event name, payload], ...]; each client that connects to
// the namespace "/<receiver_id>" gets them in order. Prints "listening <port>",
// then "connected" and "disconnected" per client.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const socketio = require(path.join(__dirname, 'node_modules', 'socket.io'));

const [receiver, eventsFile] = process.argv.slice(2);
const events = JSON.parse(fs.readFileSync(eventsFile, 'utf8'));

const server = http.createServer();
const io = socketio(server, { serveClient: false });
io.of('/' + receiver).on('connection', (socket) => {
  console.log('connected');
  for (const [name, payload] of events) socket.emit(name, payload);
  socket.on('disconnect', () => console.log('disconnected'));
});
server.listen(0, '127.0.0.1', () => console.log('listening ' + server.address().port));
