// No one party stalls everyone: callers who leave, long answers, slow and hostile callers, a dead
// gateway. Each case puts one misbehaving party beside ordinary callers and proves that the others
// are served at once and that the misbehaving party's own call ends definitely. The program runs with
// its timings scaled down (PELLORAND_LIMITS) so that what takes minutes in use takes seconds here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { readFileSync } from 'node:fs';
import { PORT, eventually, historyLines, parseRaw, startProgram, startSimulator, stop, waitForRecords } from './harness.mjs';
import { piece, startScriptedGateway } from './scripted-gateway.mjs';

const KEY = 'sk-stalls-0a1b2c3d4e5f6a7b';
const TOKEN = 'tok-stalls-secret-97531';
// A whole answer may take REPLY_MS; a stream may be silent for GATEWAY_MS; a gateway that cannot be
// reached holds a request for GRACE_MS; a caller may leave QUEUE_BYTES of its answer unread; a body
// must arrive within BODY_GRACE_MS plus a second per BODY_RATE bytes.
const REPLY_MS = 4000;
const GATEWAY_MS = 1500;
const GRACE_MS = 1000;
const QUEUE_BYTES = 256 * 1024;
const BODY_GRACE_MS = 1500;
const BODY_RATE = 64 * 1024;
// An ordinary call beside the misbehaving party must be answered within this, also under the
// sanitizers on a busy machine.
const AT_ONCE_MS = 3000;

let sim;
let stalled;
let paced;
let held;
let counted;
let dead;
let app;
const deadSockets = new Set();
const release = [];

before(async () => {
  sim = await startSimulator(['--chunks', '3']);
  // Never answers.
  stalled = await startScriptedGateway(() => {});
  // Answers as the request's params ask: `pieces` stream pieces (or a whole answer) of `size`
  // characters, `interval_ms` apart, after `latency_ms`; `silent_after` stops a stream for good.
  paced = await startScriptedGateway((request, reply) => {
    const p = request.payload.params;
    const pieces = p.pieces ?? 3;
    const text = (i) => `p${i}:${'x'.repeat(p.size ?? 1)} `;
    setTimeout(() => {
      if (!p.stream) {
        reply({ content: JSON.stringify({ object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content: 'whole' } }] }) });
        return;
      }
      let i = 0;
      const next = () => {
        if (p.silent_after !== undefined && i >= p.silent_after) return;
        if (i < pieces) {
          reply({ chunk: piece(text(i)), streaming: true });
          i += 1;
          setTimeout(next, p.interval_ms ?? 0);
        } else {
          reply({ chunk: '', streaming: true, done: true });
        }
      };
      next();
    }, p.latency_ms ?? 0);
  });
  // Holds every request until the test releases them, then answers each whole.
  held = await startScriptedGateway((request, reply) => release.push(() => reply({ content: '{"held":true}' })));
  counted = await startScriptedGateway((request, reply) => reply({ content: '{"counted":true}' }));
  // Accepts connections and never completes a WebSocket handshake.
  dead = net.createServer((s) => { deadSockets.add(s); s.on('error', () => {}); });
  await new Promise((resolve) => dead.listen(0, '127.0.0.1', resolve));
  const ws = (port) => `ws://127.0.0.1:${port}/`;
  app = await startProgram([
    { id: 'sim-echo', name: 'echo', provider: 'sim', address: ws(sim.wsPort) },
    { id: 'stalled', name: 'stalled', provider: 'sim', address: stalled.address },
    { id: 'paced', name: 'paced', provider: 'sim', address: paced.address },
    { id: 'held', name: 'held', provider: 'sim', address: held.address },
    { id: 'counted', name: 'counted', provider: 'sim', address: counted.address },
    { id: 'dead', name: 'dead', provider: 'sim', address: ws(dead.address().port) },
  ], {
    PELLORAND_CLIENT_KEY: KEY,
    PELLORAND_USER_ID: '42',
    PELLORAND_USER_TOKEN: TOKEN,
    PELLORAND_LIMITS: [`reply_timeout_ms=${REPLY_MS}`, `gateway_timeout_ms=${GATEWAY_MS}`,
      `connect_grace_ms=${GRACE_MS}`, `reply_queue_bytes=${QUEUE_BYTES}`, `body_grace_ms=${BODY_GRACE_MS}`,
      `body_min_rate=${BODY_RATE}`].join(','),
  });
});

after(async () => {
  const code = await stop(app);
  await stop(sim);
  for (const g of [stalled, paced, held, counted]) await g?.close();
  for (const s of deadSockets) s.destroy();
  dead?.close();
  if (app) {
    const out = app.output();
    assert.equal(code, 0, `the program did not end cleanly:\n${out.slice(-4000)}`);
    assert.ok(!out.includes(KEY) && !out.includes(TOKEN), 'a secret appears whole in the output');
  }
});

function head(body, { key = KEY, length } = {}) {
  return ['POST /v1/chat/completions HTTP/1.1', 'Host: 127.0.0.1', 'Content-Type: application/json',
    `Content-Length: ${length ?? Buffer.byteLength(body)}`, `Authorization: Bearer ${key}`, 'Connection: close', '', ''].join('\r\n');
}

// Sends one request on a connection of its own; `.answer` settles with the raw answer when the
// program closes the connection.
function open(body, options = {}) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  const s = net.connect(PORT, '127.0.0.1');
  const chunks = [];
  s.on('data', (c) => chunks.push(c));
  s.on('error', () => {});
  s.answer = new Promise((resolve) => s.on('close', () => resolve(Buffer.concat(chunks).toString('utf8'))));
  s.write(head(text, options) + (options.length ? '' : text));
  return s;
}

async function call(body) {
  const started = Date.now();
  const raw = await open(body).answer;
  return { ...parseRaw(raw), ms: Date.now() - started };
}

async function answeredAtOnce(note) {
  const r = await call({ model: 'echo', messages: [{ role: 'user', content: 'still here' }] });
  assert.equal(r.status, 200, `${note}: ${r.body}`);
  assert.match(JSON.parse(r.body).choices[0].message.content, /still here/, note);
  assert.ok(r.ms < AT_ONCE_MS, `${note}: answered after ${r.ms} ms`);
}

function events(body) {
  const parts = body.split('\n\n');
  return { events: parts.slice(0, -1), rest: parts.at(-1) };
}

test('fifty callers who close while their answers are pending give their places back at once', { timeout: 60000 }, async () => {
  const before = stalled.requests.length;
  const callers = Array.from({ length: 50 }, (_, i) => open({ model: 'stalled', messages: [{ role: 'user', content: `c${i}` }] }));
  assert.ok(await eventually(() => stalled.requests.length - before === 50, 10000), 'not every request reached the gateway');
  // An ordinary close, as curl stopped with Ctrl-C does it: no reset.
  for (const s of callers) s.end();
  await answeredAtOnce('after fifty callers left');
  const gone = await waitForRecords(app, (lines) => lines.filter((l) => l.includes('stalled') && l.includes('client disconnected')).length >= 50);
  assert.ok(gone, 'the callers who left are not recorded as "client disconnected"');
});

test('a stream that keeps producing outlives every limit; one that falls silent ends at once', { timeout: 60000 }, async () => {
  // 30 pieces 250 ms apart: 7.5 s, twice the whole-answer limit and five times the silence limit.
  const long = call({ model: 'paced', stream: true, pieces: 30, interval_ms: 250, messages: [{ role: 'user', content: 'long' }] });
  // A whole answer after more than the gateway's silence limit but within the caller's wait.
  const slowWhole = call({ model: 'paced', latency_ms: GATEWAY_MS + 700, messages: [{ role: 'user', content: 'slow' }] });
  const silent = call({ model: 'paced', stream: true, pieces: 10, interval_ms: 100, silent_after: 3, messages: [{ role: 'user', content: 'silent' }] });

  const s = await silent;
  const { events: se, rest } = events(s.body);
  assert.equal(s.status, 200);
  assert.equal(se.length, 3, s.body);
  assert.equal(rest, 'timeout', s.body);
  assert.ok(s.ms < GATEWAY_MS + 1500, `the silent stream ended after ${s.ms} ms`);

  const w = await slowWhole;
  assert.equal(w.status, 200, w.body);
  assert.equal(JSON.parse(w.body).choices[0].message.content, 'whole');

  const l = await long;
  const { events: le } = events(l.body);
  assert.equal(l.status, 200);
  assert.equal(le.length, 31, l.body.slice(-500));
  assert.equal(le.at(-1), 'data: [DONE]');
  const text = le.slice(0, -1).map((e) => JSON.parse(e.slice(6)).choices[0].delta.content).join('');
  assert.equal(text, Array.from({ length: 30 }, (_, i) => `p${i}:x `).join(''));
});

test('a caller who stops reading is ended with an error; a fast caller on the same gateway misses nothing', { timeout: 60000 }, async () => {
  // Far more than the socket buffers on both sides and the caller's queue hold.
  const slow = open({ model: 'paced', stream: true, pieces: 400, size: 64 * 1024, messages: [{ role: 'user', content: 'flood' }] });
  slow.pause();
  await new Promise((r) => setTimeout(r, 300));
  const fast = await call({ model: 'paced', stream: true, pieces: 50, interval_ms: 10, messages: [{ role: 'user', content: 'fast' }] });
  assert.equal(fast.status, 200, fast.body);
  const { events: fe } = events(fast.body);
  assert.equal(fe.length, 51, fast.body.slice(-300));
  assert.equal(fe.at(-1), 'data: [DONE]');
  // It shares the gateway connection with the flood, which the reader decodes piece by piece.
  assert.ok(fast.ms < 2 * AT_ONCE_MS, `the fast stream took ${fast.ms} ms`);
  slow.resume();
  const raw = await slow.answer;
  assert.ok(!raw.includes('data: [DONE]'), 'the stalled caller got a whole stream it never read in time');
  assert.ok(await waitForRecords(app, (lines) => lines.some((l) => l.includes('paced') && l.includes('too slow'))),
    `the stalled caller's record does not say why it was ended:\n${(await historyLines(app)).join('\n')}\n${raw.slice(-300)}`);
});

test('fifty callers of a gateway that never completes its handshake do not hold up a healthy model', { timeout: 60000 }, async () => {
  const callers = Array.from({ length: 50 }, (_, i) => open({ model: 'dead', messages: [{ role: 'user', content: `d${i}` }] }));
  await new Promise((r) => setTimeout(r, 300));
  await answeredAtOnce('beside fifty callers of a dead gateway');
  // Those callers get a definite refusal once the connection wait is over, not at its full length.
  const answers = await Promise.all(callers.map((s) => s.answer.then(parseRaw)));
  for (const a of answers) assert.equal(a.status, 400, a.body);
});

test('a caller who leaves while queued for admission never reaches the gateway', { timeout: 60000 }, async () => {
  const holders = Array.from({ length: 50 }, (_, i) => open({ model: 'held', messages: [{ role: 'user', content: `h${i}` }] }));
  assert.ok(await eventually(() => release.length === 50, 10000), 'the fifty did not all reach the gateway');
  const before = counted.requests.length;
  const queued = open({ model: 'counted', messages: [{ role: 'user', content: 'queued' }] });
  await new Promise((r) => setTimeout(r, 300));
  queued.end();
  await queued.answer;
  await new Promise((r) => setTimeout(r, 200));
  for (const answer of release.splice(0)) answer();
  for (const h of holders) { const a = parseRaw(await h.answer); assert.equal(a.status, 200, a.body); }
  const r = await call({ model: 'counted', messages: [{ role: 'user', content: 'after' }] });
  assert.equal(r.status, 200, r.body);
  assert.equal(counted.requests.length - before, 1, 'the caller who left was sent to the gateway');
});

test('callers without a known key and callers who send their body too slowly hold neither memory nor places', { timeout: 60000 }, async () => {
  const rssBefore = residentMiB(app.child.pid);
  const mib = Buffer.alloc(1 << 20, 0x20);
  // Each announces nearly 32 MiB, sends one, then waits: refused for its key before the rest is read.
  const keyless = Array.from({ length: 100 }, () => {
    const s = open('', { key: 'sk-not-known-anywhere', length: (32 << 20) - 1 });
    s.write(mib);
    return s;
  });
  // A known key and a sane size, at a trickle: cut once the body is overdue.
  const trickle = Array.from({ length: 50 }, () => {
    const s = open('', { length: 100000 });
    const timer = setInterval(() => s.write('{'), 500);
    s.on('close', () => clearInterval(timer));
    return s;
  });
  await answeredAtOnce('beside keyless and trickling senders');
  const started = Date.now();
  for (const s of keyless) {
    const r = parseRaw(await s.answer);
    assert.equal(r.status, 400);
    assert.equal(r.body, 'token validation failed');
  }
  const keylessMs = Date.now() - started;
  assert.ok(keylessMs < AT_ONCE_MS, `keyless senders were held ${keylessMs} ms`);
  assert.ok(residentMiB(app.child.pid) - rssBefore < 64, 'the refused bodies were read into memory');
  await Promise.all(trickle.map((s) => s.answer));
  const trickleMs = Date.now() - started;
  assert.ok(trickleMs < BODY_GRACE_MS + 100000 / BODY_RATE * 1000 + 2000, `trickling senders were held ${trickleMs} ms`);
  await answeredAtOnce('after the keyless and trickling senders');
  // Refusals for a key are counted, not recorded: they say nothing about the person's own calls.
  const lines = await historyLines(app);
  assert.ok(!lines.some((l) => l.includes('token validation failed')), 'key refusals were recorded in the history');
});

function residentMiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
}
