// Faults on both sides of the real program: a gateway that drops, lies or breaks the WebSocket
// protocol, and callers that send bad bodies, vanish, read slowly or just hold connections.
// Every accepted request must end with a definite answer, and the service must go on answering.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { API, PORT, startSimulator, startProgram, stop, parseRaw, eventually } from './harness.mjs';
import { startHostilePeer, frame, header64 } from './hostile-peer.mjs';

const KEY = 'sk-faults-5f1e2d3c4b5a6978';
const TOKEN = 'tok-faults-secret-24680';
const LOST = '{"code":"Internal","message":"gateway connection lost"}';
// A connection that ends is dialled again at once; the first back-off step (1 s plus a quarter of
// jitter) is the most a redial may take.
const REDIAL_BOUND_MS = 1250 + 500;

const hostileFrames = [
  { name: 'masked frame from the server', bytes: frame(0x81, 'hi', { mask: true }) },
  { name: 'reserved bits without an extension', bytes: frame(0xc1, 'hi') },
  { name: 'reserved data opcode', bytes: frame(0x83, 'hi') },
  { name: 'reserved control opcode', bytes: frame(0x8b, '') },
  { name: 'control frame over 125 bytes', bytes: frame(0x89, 'x'.repeat(126)) },
  { name: 'fragmented control frame', bytes: frame(0x09, 'x') },
  { name: 'continuation without a start', bytes: frame(0x80, 'hi') },
  { name: 'data frame inside a fragmented message', bytes: Buffer.concat([frame(0x01, 'a'), frame(0x81, 'b')]) },
  { name: '64-bit length with the top bit set', bytes: header64(0x82, 1n << 63n) },
  { name: 'message over the size limit', bytes: header64(0x82, 64n << 20n) },
  { name: 'close frame with a one-byte payload', bytes: frame(0x88, 'x') },
  { name: 'close frame with a reserved code', bytes: frame(0x88, Buffer.from([0x03, 0xe7])) },
  { name: 'text that is not UTF-8', bytes: frame(0x81, Buffer.from([0xff, 0xfe, 0x41])) },
];

// A gateway that answers a whole request with two replies at once: a piece of a stream, then a
// whole answer. Only the first may reach the caller.
function twoReplies(request) {
  const reply = (payload) => JSON.stringify({
    command: 'llm', session_id: request.session_id, request_id: request.request_id, payload,
  });
  return Buffer.concat([frame(0x81, reply({ content: 'first', streaming: true })), frame(0x81, reply({ content: 'second' }))]);
}

let sim;
let slowSim;
let hostile;
let doubled;
let app;

before(async () => {
  sim = await startSimulator(['--chunks', '3']);
  slowSim = await startSimulator(['--chunks', '30', '--chunk-interval-ms', '100']);
  hostile = await startHostilePeer((i) => hostileFrames[i]?.bytes ?? Buffer.alloc(0));
  doubled = await startHostilePeer((i, request) => (request ? twoReplies(request) : Buffer.alloc(0)));
  app = await startProgram([
    { id: 'sim-echo', name: 'echo', provider: 'sim', address: `ws://127.0.0.1:${sim.wsPort}/` },
    { id: 'sim-slow', name: 'slow', provider: 'sim', address: `ws://127.0.0.1:${slowSim.wsPort}/` },
    { id: 'sim-hostile', name: 'hostile', provider: 'sim', address: `ws://127.0.0.1:${hostile.port}/` },
    { id: 'sim-doubled', name: 'doubled', provider: 'sim', address: `ws://127.0.0.1:${doubled.port}/` },
  ], { PELLORAND_CLIENT_KEY: KEY, PELLORAND_USER_ID: '42', PELLORAND_USER_TOKEN: TOKEN });
});

after(async () => {
  const code = await stop(app);
  await stop(sim);
  await stop(slowSim);
  await hostile?.close();
  await doubled?.close();
  if (app) {
    const out = app.output();
    assert.equal(code, 0, `the program did not end cleanly:\n${out}`);
    assert.ok(!out.includes(KEY), 'the client key appears whole in the output');
    assert.ok(!out.includes(TOKEN), 'the token appears whole in the output');
  }
});

// Writes `head` and `body` as they are and collects everything the program sends until it closes.
function exchange(head, body = Buffer.alloc(0)) {
  return new Promise((resolve, reject) => {
    const s = net.connect(PORT, '127.0.0.1');
    const chunks = [];
    s.on('data', (c) => chunks.push(c));
    s.on('close', () => resolve(Buffer.concat(chunks).toString('utf8')));
    // The program may answer and close before an over-limit body is written whole.
    s.on('error', (e) => (chunks.length ? undefined : reject(e)));
    s.write(Buffer.concat([Buffer.from(head), body]));
  });
}

function post(body, { key = KEY, length } = {}) {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  const head = ['POST /v1/chat/completions HTTP/1.1', 'Host: 127.0.0.1', 'Content-Type: application/json',
    `Content-Length: ${length ?? bytes.length}`, 'Connection: close', `Authorization: Bearer ${key}`, '', ''].join('\r\n');
  return exchange(head, bytes).then(parseRaw);
}

async function answersOthers(note) {
  const r = await post({ model: 'echo', messages: [{ role: 'user', content: 'still there' }] });
  assert.equal(r.status, 200, `${note}: ${r.body}`);
  assert.match(JSON.parse(r.body).choices[0].message.content, /still there/, note);
}

test('gateway: a connection dropped mid-stream ends the stream with the lost-connection record, then is dialled again', async () => {
  const r = await post({ model: 'echo', stream: true, sim_fault: 'drop', messages: [{ role: 'user', content: 'one two three four' }] });
  assert.equal(r.status, 200);
  assert.ok(r.body.startsWith('data: {'), r.body);
  assert.ok(r.body.endsWith(`\n\n${LOST}`), r.body);
  assert.ok(!r.body.includes('[DONE]'));
  await answersOthers('after the drop');
});

test('gateway: a reply that is not JSON is logged and skipped; the answer behind it arrives whole', async () => {
  const r = await post({ model: 'echo', sim_fault: 'notjson', messages: [{ role: 'user', content: 'plain words' }] });
  assert.equal(r.status, 200, r.body);
  assert.match(JSON.parse(r.body).choices[0].message.content, /plain words/);
  assert.ok(await eventually(() => /failed to unmarshal response/.test(app.output())), 'the reply was not logged');
});

test('gateway: a frame over the message limit ends the connection and the request at once', async () => {
  const started = Date.now();
  const r = await post({ model: 'echo', sim_fault: 'oversize', messages: [{ role: 'user', content: 'x' }] });
  // Far below the deadlines the request would otherwise wait for, with room for a sanitized build on a busy machine.
  assert.ok(Date.now() - started < 30000);
  assert.equal(r.status, 400);
  assert.equal(r.body, LOST);
  await answersOthers('after the oversized frame');
});

test('gateway: a whole answer is the first reply alone, however soon another follows', async () => {
  const r = await post({ model: 'doubled', messages: [{ role: 'user', content: 'once' }] });
  assert.equal(r.status, 200, r.body);
  assert.equal(r.body, 'first');
});

test('gateway: frames that break RFC 6455 end the request definitely and the connection is dialled again', async () => {
  for (const [i, c] of hostileFrames.entries()) {
    const r = await post({ model: 'hostile', messages: [{ role: 'user', content: c.name }] });
    assert.equal(r.status, 400, c.name);
    assert.equal(r.body, LOST, c.name);
    const answeredAt = Date.now();
    while (hostile.accepted.length < i + 2 && Date.now() - answeredAt < REDIAL_BOUND_MS) {
      await new Promise((res) => setTimeout(res, 10));
    }
    assert.ok(hostile.accepted.length >= i + 2, `${c.name}: no redial within ${REDIAL_BOUND_MS} ms`);
  }
  await answersOthers('after the hostile frames');
});

test('local: bodies that are not one JSON object are refused with 400, one over the limit with 413', async () => {
  const cases = [
    { name: 'malformed JSON', body: '{"model":"echo",', status: 400 },
    { name: 'a JSON array', body: '[{"model":"echo"}]', status: 400 },
    { name: 'a bare string', body: '"echo"', status: 400 },
    { name: 'empty body', body: '', status: 400 },
    { name: 'over the 32 MiB limit', body: '{}', length: 32 * 1024 * 1024 + 1, status: 413 },
  ];
  for (const c of cases) {
    const r = await post(c.body, { length: c.length });
    assert.equal(r.status, c.status, `${c.name}: ${r.status} ${r.body}`);
  }
  await answersOthers('after the bad bodies');
});

test('local: invalid UTF-8 inside strings is relayed as U+FFFD and answered', async () => {
  const body = Buffer.concat([
    Buffer.from('{"model":"echo","messages":[{"role":"user","content":"caf'),
    Buffer.from([0xff, 0xc3]),
    Buffer.from(' ok"}]}'),
  ]);
  const r = await post(body);
  assert.equal(r.status, 200, r.body);
  const content = JSON.parse(r.body).choices[0].message.content;
  assert.ok(content.includes('caf\uFFFD'), content);
});

test('local: a caller that disconnects mid-stream costs nothing to the others', async () => {
  await new Promise((resolve, reject) => {
    const body = JSON.stringify({ model: 'slow', stream: true, messages: [{ role: 'user', content: 'many small words '.repeat(20) }] });
    const s = net.connect(PORT, '127.0.0.1');
    s.on('error', reject);
    s.on('data', (c) => {
      if (c.toString().includes('data: {')) {
        s.destroy();
        resolve();
      }
    });
    s.write(['POST /v1/chat/completions HTTP/1.1', 'Host: 127.0.0.1', 'Content-Type: application/json',
      `Content-Length: ${Buffer.byteLength(body)}`, `Authorization: Bearer ${KEY}`, '', body].join('\r\n'));
  });
  await answersOthers('while the abandoned stream goes on');
  // The abandoned stream runs out at the gateway; the same gateway connection then serves the next caller.
  await new Promise((r) => setTimeout(r, 3500));
  const r = await post({ model: 'slow', messages: [{ role: 'user', content: 'after the walkout' }] });
  assert.equal(r.status, 200, r.body);
});

test('local: a caller that reads slowly gets every event in order while others are answered', async () => {
  const words = Array.from({ length: 120000 }, (_, i) => `w${i}`).join(' ');
  const body = JSON.stringify({ model: 'echo', stream: true, messages: [{ role: 'user', content: words }] });
  const s = net.connect(PORT, '127.0.0.1');
  const chunks = [];
  const done = new Promise((resolve, reject) => {
    s.on('data', (c) => chunks.push(c));
    s.on('end', resolve);
    s.on('error', reject);
  });
  s.write(['POST /v1/chat/completions HTTP/1.1', 'Host: 127.0.0.1', 'Content-Type: application/json',
    `Content-Length: ${Buffer.byteLength(body)}`, `Authorization: Bearer ${KEY}`, 'Connection: close', '', body].join('\r\n'));
  await new Promise((r) => setTimeout(r, 100));
  s.pause();
  const started = Date.now();
  await answersOthers('while a reader stalls');
  assert.ok(Date.now() - started < 5000, 'others waited for the slow reader');
  await new Promise((r) => setTimeout(r, 1500));
  s.resume();
  await done;
  const { status, body: events } = parseRaw(Buffer.concat(chunks).toString('utf8'));
  assert.equal(status, 200);
  const parts = events.split('\n\n');
  assert.equal(parts.pop(), '');
  assert.equal(parts.pop(), 'data: [DONE]');
  const text = parts.map((e) => JSON.parse(e.slice('data: '.length)).choices[0]?.delta?.content ?? '').join('');
  assert.ok(text.includes(words), 'the stream arrived incomplete or out of order');
});

// Beyond the program's cap of 512 open connections the longest idle are closed to make room, so
// about half of these end early; what counts is that the callers behind them are answered.
test('local: a thousand idle connections do not stop the service', async () => {
  const idle = await Promise.all(Array.from({ length: 1000 }, () => new Promise((resolve, reject) => {
    const s = net.connect(PORT, '127.0.0.1', () => resolve(s));
    s.on('error', reject);
  })));
  try {
    const started = Date.now();
    await answersOthers('with 1000 idle connections');
    const models = await fetch(`${API}/v1/models`);
    assert.equal(models.status, 200);
    assert.ok(Date.now() - started < 5000);
  } finally {
    for (const s of idle) s.destroy();
  }
});
