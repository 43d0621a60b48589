// Faults on both sides of the real program: a gateway that drops, lies or breaks the WebSocket
// protocol, and callers that send bad bodies, vanish, read slowly or just hold connections.
// Every accepted request must end with a definite answer, and the service must go on answering.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import os from 'node:os';
import { readFileSync } from 'node:fs';
import { API, PORT, startSimulator, startProgram, stop, parseRaw, eventually, historyLines, waitForRecords } from './harness.mjs';
import { startHostilePeer, frame, header64 } from './hostile-peer.mjs';
import { startScriptedGateway } from './scripted-gateway.mjs';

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

// Shortened here so that a caller who stops reading, or a head that never ends, is cut in seconds.
const WRITE_STALL_MS = 3000;
const HEAD_TIMEOUT_MS = 3000;
// A whole answer or a streamed text this large is ordinary (embedding batches of 16 to 32 MiB).
const BIG = 20 << 20;
const BIG_PIECE = 256 << 10;

// An answer of `size` characters: whole, or streamed in pieces (the size in the chat body, or in the
// metadata a Responses call passes on).
function bigAnswer(request, reply) {
  const p = request.payload.params;
  const size = Number(p.big ?? p.metadata?.big ?? 0);
  if (!p.stream) {
    reply({ content: JSON.stringify({ object: 'chat.completion', choices: [{ index: 0, finish_reason: 'stop',
      message: { role: 'assistant', content: 'x'.repeat(size) } }] }) });
    return;
  }
  const text = 'y'.repeat(BIG_PIECE);
  for (let sent = 0; sent < size; sent += BIG_PIECE) {
    reply({ chunk: JSON.stringify({ object: 'chat.completion.chunk', choices: [{ index: 0, delta: { content: text } }] }),
      streaming: true });
  }
  reply({ chunk: '', streaming: true, done: true });
}

// This computer's address on a network, if it has one: a caller from there is a stranger to the
// program, not its own loopback.
function networkAddress() {
  for (const list of Object.values(os.networkInterfaces())) {
    for (const a of list ?? []) if (a.family === 'IPv4' && !a.internal) return a.address;
  }
  return null;
}
const STRANGER = networkAddress();

let sim;
let slowSim;
let hostile;
let doubled;
let big;
let app;

before(async () => {
  sim = await startSimulator(['--chunks', '3']);
  slowSim = await startSimulator(['--chunks', '30', '--chunk-interval-ms', '100']);
  hostile = await startHostilePeer((i) => hostileFrames[i]?.bytes ?? Buffer.alloc(0));
  doubled = await startHostilePeer((i, request) => (request ? twoReplies(request) : Buffer.alloc(0)));
  big = await startScriptedGateway(bigAnswer);
  app = await startProgram([
    { id: 'sim-echo', name: 'echo', provider: 'sim', address: `ws://127.0.0.1:${sim.wsPort}/` },
    { id: 'sim-slow', name: 'slow', provider: 'sim', address: `ws://127.0.0.1:${slowSim.wsPort}/` },
    { id: 'sim-hostile', name: 'hostile', provider: 'sim', address: `ws://127.0.0.1:${hostile.port}/` },
    { id: 'sim-doubled', name: 'doubled', provider: 'sim', address: `ws://127.0.0.1:${doubled.port}/` },
    { id: 'big', name: 'big', provider: 'sim', address: big.address },
  ], {
    PELLORAND_CLIENT_KEY: KEY,
    PELLORAND_USER_ID: '42',
    PELLORAND_USER_TOKEN: TOKEN,
    PELLORAND_LIMITS: `write_stall_ms=${WRITE_STALL_MS},head_timeout_ms=${HEAD_TIMEOUT_MS}`,
  });
});

after(async () => {
  const code = await stop(app);
  await stop(sim);
  await stop(slowSim);
  await hostile?.close();
  await doubled?.close();
  await big?.close();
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

// ---- Strangers on the network and answers larger than the queue ----
// The local API listens on every address of the machine: anyone on a café or office network reaches
// it without a key. None of them may lock the person's own tools out, fill memory or the request
// history; a large answer reaches a caller who reads it whole, and one that is cut is recorded as cut.

function residentMiB(pid) {
  return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
}

// A connection from `from` (a stranger's address, or the loopback) that writes `bytes` and collects
// the answer; `.answer` settles with it when the program closes the connection.
function connectFrom(from, bytes) {
  const s = net.connect(from ? { port: PORT, host: from, localAddress: from } : { port: PORT, host: '127.0.0.1' });
  const chunks = [];
  s.on('data', (c) => chunks.push(c));
  s.on('error', () => {});
  s.answer = new Promise((resolve) => s.on('close', () => resolve(Buffer.concat(chunks).toString('utf8'))));
  if (bytes) s.write(bytes);
  return s;
}

const keylessHead = 'POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n' +
  'Content-Length: 65536\r\n\r\n';

function bigCall(path, body) {
  const text = JSON.stringify(body);
  return ['POST ' + path + ' HTTP/1.1', 'Host: 127.0.0.1', 'Content-Type: application/json',
    `Content-Length: ${Buffer.byteLength(text)}`, 'Connection: close', `Authorization: Bearer ${KEY}`, '', text].join('\r\n');
}
// The body of a chunked answer, in one pass (parseRaw slices its rest for every chunk, too slow for
// a hundred megabytes of events).
function dechunk(raw) {
  const parts = [];
  let at = raw.indexOf('\r\n\r\n') + 4;
  for (;;) {
    const nl = raw.indexOf('\r\n', at);
    const size = parseInt(raw.toString('latin1', at, nl), 16);
    if (!size) return { body: Buffer.concat(parts).toString('utf8'), ended: raw.subarray(nl).equals(Buffer.from('\r\n\r\n')) };
    parts.push(raw.subarray(nl + 2, nl + 2 + size));
    at = nl + 2 + size + 2;
  }
}

// Writes `bytes` and collects the answer as bytes until the program closes.
function exchangeBytes(bytes) {
  return new Promise((resolve, reject) => {
    const s = net.connect(PORT, '127.0.0.1');
    const chunks = [];
    s.on('data', (c) => chunks.push(c));
    s.on('close', () => resolve(Buffer.concat(chunks)));
    s.on('error', reject);
    s.write(bytes);
  });
}

const bigWhole = () => bigCall('/v1/chat/completions', { model: 'big', big: BIG, messages: [{ role: 'user', content: 'all of it' }] });
const bigStream = () => bigCall('/v1/responses', { model: 'big', stream: true, input: 'all of it', metadata: { big: String(BIG) } });

const strangers = [
  {
    name: '512 keyless heads with unsent bodies, again and again: the person\'s keyed calls are answered within 2 s throughout',
    async run() {
      let flooding = true;
      const answers = [];
      // Each of 512 lanes holds one such connection, and opens another a second after it ends.
      const lanes = Array.from({ length: 512 }, async () => {
        while (flooding) {
          answers.push(await connectFrom(STRANGER, keylessHead).answer);
          await new Promise((r) => setTimeout(r, 1000));
        }
      });
      const until = Date.now() + 6000;
      let worst = 0;
      while (Date.now() < until) {
        const started = Date.now();
        await answersOthers('beside the keyless flood');
        worst = Math.max(worst, Date.now() - started);
        await new Promise((r) => setTimeout(r, 200));
      }
      flooding = false;
      await Promise.all(lanes);
      assert.ok(worst < 2000, `a keyed call waited ${worst} ms`);
      // Refused for the key from the head alone: nobody waited for a body.
      const answered = answers.filter((a) => a.length > 0).map(parseRaw);
      assert.ok(answered.length > 0, 'no keyless head was answered');
      for (const a of answered) assert.deepEqual([a.status, a.body], [400, 'token validation failed']);
    },
  },
  {
    name: '300 unfinished 1 MB heads: refused at the head limit, memory stays bounded, the keyed caller is answered',
    async run() {
      const before = residentMiB(app.child.pid);
      const pad = 'GET /v1/models HTTP/1.1\r\nHost: x\r\nX-Pad: ' + 'a'.repeat(1 << 20);
      const heads = Array.from({ length: 300 }, () => connectFrom(null, pad));
      await answersOthers('beside 300 unfinished heads');
      const answers = await Promise.all(heads.map((s) => s.answer));
      // Heads are bounded at tens of KiB each, and all of them together by the request memory bound.
      assert.ok(residentMiB(app.child.pid) - before < 64, `resident memory grew by ${residentMiB(app.child.pid) - before} MiB`);
      for (const a of answers.filter((x) => x.length > 0)) assert.equal(parseRaw(a).status, 431);
    },
  },
  {
    name: 'a head that never ends is cut at its deadline although no read timeout is set',
    async run() {
      const started = Date.now();
      const s = connectFrom(null, 'GET /v1/models HTTP/1.1\r\nHo');
      assert.equal(await s.answer, '');
      const ms = Date.now() - started;
      assert.ok(ms >= HEAD_TIMEOUT_MS - 100 && ms < HEAD_TIMEOUT_MS + 5000, `cut after ${ms} ms`);
      assert.ok(await eventually(() => app.output().includes('its request head did not arrive in time')));
    },
  },
  {
    name: '200 keyless bodies that do not decode leave no record; a keyed one does',
    async run() {
      // What earlier calls left is written in batches: let it settle first.
      await new Promise((r) => setTimeout(r, 2000));
      const refusals = (lines) => lines.filter((l) => !/\sok\s/.test(l));
      const before = refusals(await historyLines(app)).length;
      for (let i = 0; i < 100; i++) {
        const r = await post('x', { key: '' });
        assert.deepEqual([r.status, r.body], [400, 'token validation failed']);
      }
      for (let i = 0; i < 100; i++) {
        const raw = await exchange('POST /v1/messages/count_tokens HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n' +
          'x-api-key: sk-ant-chosen-by-a-stranger\r\nConnection: close\r\n\r\n', Buffer.from('x'));
        assert.equal(parseRaw(raw).status, 401, raw);
      }
      // A refusal of the person's own (keyed) call is recorded: the history is written meanwhile.
      assert.equal((await post('x')).status, 400);
      const lines = await waitForRecords(app, (l) => refusals(l).length >= before + 1, 15000);
      assert.ok(lines, 'the keyed refusal was not recorded');
      await new Promise((r) => setTimeout(r, 1500));
      const after = await historyLines(app);
      assert.equal(refusals(after).length, before + 1, refusals(after).slice(0, 5).join('\n'));
      assert.ok(!after.some((l) => l.includes('chos')), 'a stranger\'s key shows in the history');
    },
  },
  {
    name: 'a 20 MiB whole answer and a 20 MiB Responses stream reach a reading caller whole and are recorded ok',
    async run() {
      const whole = parseRaw(await exchange(bigWhole()));
      assert.equal(whole.status, 200);
      assert.equal(JSON.parse(whole.body).choices[0].message.content.length, BIG);
      const raw = await exchangeBytes(bigStream());
      assert.match(raw.toString('latin1', 0, 20), /^HTTP\/1\.1 200 /);
      const { body, ended } = dechunk(raw);
      assert.ok(ended, 'the stream has no chunked end');
      const last = body.trimEnd().split('\n\n').at(-1);
      assert.match(last, /^event: response\.completed\n/);
      assert.equal(JSON.parse(last.slice(last.indexOf('data: ') + 6)).response.output_text.length, BIG);
      const lines = await waitForRecords(app, (l) => l.filter((x) => /\sbig\s/.test(x)).length >= 2, 15000);
      assert.ok(lines, 'the two answers were not recorded');
      for (const l of lines.filter((x) => /\sbig\s/.test(x))) assert.match(l, /\sok\s/, l);
    },
  },
  {
    name: 'the same answers to a caller that stops reading end, and are recorded as failures with their reason',
    async run() {
      const callers = [bigWhole(), bigStream()].map((req) => {
        const s = connectFrom(null, req);
        s.pause();
        return s;
      });
      const cut = (l) => l.filter((x) => /\sbig\s/.test(x) && /too slow/.test(x));
      const lines = await waitForRecords(app, (l) => cut(l).length >= 2, WRITE_STALL_MS + 30000);
      assert.ok(lines, `the cut answers were not recorded as such:\n${(await historyLines(app)).slice(0, 6).join('\n')}`);
      for (const s of callers) {
        s.resume();
        const raw = await s.answer;
        assert.ok(raw.length < BIG && !raw.includes('response.completed'), 'a cut answer arrived whole');
      }
      await answersOthers('after the callers who stopped reading');
    },
  },
  {
    name: 'a stranger who names the loopback in X-Forwarded-For still holds no more than its share',
    skip: !STRANGER && 'this computer has no network address to call from',
    async run() {
      // Connections of the stranger's earlier rows linger a moment after their refusals.
      await new Promise((r) => setTimeout(r, 1500));
      const head = 'GET /v1/models HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 127.0.0.1\r\nX-Real-IP: 127.0.0.1\r\n\r\n';
      const held = Array.from({ length: 70 }, () => connectFrom(STRANGER, head));
      // Those within the share are answered and kept alive; the rest are closed unanswered.
      const answered = () => held.filter((s) => s.bytesRead > 0).length;
      const closed = () => held.filter((s) => s.destroyed).length;
      await eventually(() => answered() + closed() >= 70, 10000);
      try {
        assert.equal(answered(), 64, 'the share of one address other than the loopback');
        assert.equal(held.filter((s) => s.bytesRead === 0 && s.destroyed).length, 6);
        assert.ok(await eventually(() => app.output().includes(`refused the connection from ${STRANGER}: it holds 64`)));
        // The log may name what the header says; the decision was the socket's.
        assert.match(app.output(), /client_ip=127\.0\.0\.1/);
        await answersOthers('beside the stranger\'s share');
      } finally {
        for (const s of held) s.destroy();
      }
    },
  },
];

for (const c of strangers) test(`stranger: ${c.name}`, { skip: c.skip, timeout: 120000 }, c.run);
