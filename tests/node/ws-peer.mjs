// A WebSocket server on the npm `ws` package, for the native WebSocket client tests.
// Prints its port on the first line of standard output and ends when standard input closes.
//
// Per connection: sends "hello:<X-Client-Id>" and a ping with the payload "abc"; answers each
// pong with "pong:<payload>" and each ping with "ping:<payload as hex>"; echoes data messages
// with their type, except the messages (text or binary) "close-me" (closes with 4000 "bye") and
// "fragments" (sends "fragmented" as two frames).
import { WebSocketServer } from 'ws';

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });

wss.on('listening', () => {
  process.stdout.write(`${wss.address().port}\n`);
});

wss.on('connection', (socket, req) => {
  socket.send(`hello:${req.headers['x-client-id'] ?? ''}`);
  socket.ping('abc');
  socket.on('pong', (data) => socket.send(`pong:${data.toString()}`));
  socket.on('ping', (data) => socket.send(`ping:${data.toString('hex')}`));
  socket.on('message', (data, isBinary) => {
    const text = data.toString();
    if (text === 'close-me') {
      socket.close(4000, 'bye');
    } else if (text === 'fragments') {
      socket.send('frag', { fin: false });
      socket.send('mented', { fin: true });
    } else {
      socket.send(data, { binary: isBinary });
    }
  });
});

process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
