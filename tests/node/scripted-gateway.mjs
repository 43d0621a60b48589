// A model gateway whose every answer a test writes itself, on the npm `ws` package: it records the
// "llm" requests it receives and hands each to `onRequest(request, reply)`, where `request` is the
// envelope and `reply(payload)` sends one reply to it ({content} or {chunk, streaming, done}, as the
// gateway protocol has them; `reply({code, message}, 'error')` sends an error record). Metric polls are left unanswered.
import { WebSocketServer } from 'ws';

// One chat-completion chunk's text carrying `content`, as a model's stream piece.
export function piece(content) {
  return JSON.stringify({ object: 'chat.completion.chunk', choices: [{ index: 0, delta: { content } }] });
}

export async function startScriptedGateway(onRequest) {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 64 << 20 });
  await new Promise((resolve) => wss.once('listening', resolve));
  const requests = [];
  wss.on('connection', (socket) => {
    socket.on('error', () => {});
    socket.on('message', (data) => {
      let request;
      try {
        request = JSON.parse(data.toString('utf8'));
      } catch {
        return;
      }
      if (request.command !== 'llm') return;
      requests.push(request);
      const reply = (payload, command = 'llm') => {
        if (socket.readyState !== socket.OPEN) return;
        const envelope = { command, session_id: request.session_id, request_id: request.request_id, payload };
        socket.send(JSON.stringify(envelope), { binary: true });
      };
      onRequest(request, reply);
    });
  });
  return {
    port: wss.address().port,
    address: `ws://127.0.0.1:${wss.address().port}/`,
    requests,
    close: () => new Promise((resolve) => {
      for (const c of wss.clients) c.terminate();
      wss.close(() => resolve());
    }),
  };
}
