// The local API end to end: the official OpenAI client and raw sockets against the real program,
// relaying to the real gateway simulator.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import { API, startSimulator, startProgram, stop, rawRequest, parseRaw } from './harness.mjs';

const KEY = 'sk-e2e-0123456789abcdef';
let sim;
let app;

before(async () => {
  sim = await startSimulator(['--chunks', '3']);
  app = await startProgram(
    [{ id: 'sim-echo', name: 'echo', provider: 'sim', address: `ws://127.0.0.1:${sim.wsPort}/` }],
    { PELLORAND_CLIENT_KEY: KEY, PELLORAND_USER_ID: '42', PELLORAND_USER_TOKEN: 'tok-e2e-secret-987654' },
  );
});

after(async () => {
  await stop(app);
  await stop(sim);
  if (app) {
    const out = app.output();
    assert.ok(!out.includes(KEY), 'the client key appears whole in the output');
    assert.ok(!out.includes('tok-e2e-secret-987654'), 'the token appears whole in the output');
  }
});

const client = () => new OpenAI({ apiKey: KEY, baseURL: `${API}/v1`, maxRetries: 0 });
const question = 'tell me about the quiet harbour';

test('the model list names the catalogue entries', async () => {
  const res = await fetch(`${API}/v1/models`);
  assert.equal(res.status, 200);
  const body = await res.json();
  assert.equal(body.object, 'list');
  assert.deepEqual(body.data.map((m) => m.id), ['echo']);
});

test('a streamed answer arrives whole and in order through the OpenAI client', async () => {
  const stream = await client().chat.completions.create({
    model: 'echo', stream: true, messages: [{ role: 'user', content: question }],
  });
  let text = '';
  let first = true;
  for await (const chunk of stream) {
    if (first) assert.equal(chunk.choices[0].delta.role, 'assistant');
    first = false;
    text += chunk.choices[0]?.delta?.content ?? '';
  }
  assert.ok(text.length > 0);
  const whole = await client().chat.completions.create({ model: 'echo', messages: [{ role: 'user', content: question }] });
  assert.equal(text, whole.choices[0].message.content);
});

test('server-sent events are framed exactly and end with the closing event', async () => {
  const raw = await rawRequest('/v1/chat/completions',
    JSON.stringify({ model: 'echo', stream: true, messages: [{ role: 'user', content: 'a b c' }] }),
    { Authorization: `Bearer ${KEY}` });
  const { status, headers, body } = parseRaw(raw);
  assert.equal(status, 200);
  assert.equal(headers['content-type'], 'text/event-stream;charset=UTF-8');
  assert.equal(headers['cache-control'], 'no-cache');
  const events = body.split('\n\n');
  assert.equal(events.pop(), '');
  assert.equal(events.at(-1), 'data: [DONE]');
  for (const e of events.slice(0, -1)) {
    assert.ok(e.startsWith('data: {'), e);
    assert.equal(JSON.parse(e.slice(6)).object, 'chat.completion.chunk');
  }
});

test('refusals carry their status and text', async () => {
  const cases = [
    { name: 'wrong key', headers: { Authorization: 'Bearer sk-wrong' }, body: { model: 'echo' }, text: 'token validation failed' },
    { name: 'missing key', headers: {}, body: { model: 'echo' }, text: 'token validation failed' },
    { name: 'lower-case bearer', headers: { Authorization: `bearer ${KEY}` }, body: { model: 'echo' }, text: 'token validation failed' },
    { name: 'unknown model', headers: { Authorization: `Bearer ${KEY}` }, body: { model: 'nope' }, text: 'model not found' },
    { name: 'model missing', headers: { Authorization: `Bearer ${KEY}` }, body: {}, text: 'model is required' },
    { name: 'model a number', headers: { Authorization: `Bearer ${KEY}` }, body: { model: 5 }, text: 'model is required' },
  ];
  for (const c of cases) {
    const { status, body } = parseRaw(await rawRequest('/v1/chat/completions', JSON.stringify(c.body), c.headers));
    assert.equal(status, 400, c.name);
    assert.equal(body, c.text, c.name);
  }
  const malformed = parseRaw(await rawRequest('/v1/chat/completions', '{"model":', { Authorization: `Bearer ${KEY}` }));
  assert.equal(malformed.status, 400);
});

test('a gateway error record is answered with status 400 and the record', async () => {
  const { status, headers, body } = parseRaw(await rawRequest('/v1/chat/completions',
    JSON.stringify({ model: 'echo', sim_fault: 'error', messages: [{ role: 'user', content: 'x' }] }),
    { Authorization: `Bearer ${KEY}` }));
  assert.equal(status, 400);
  assert.equal(headers['access-control-allow-origin'], '*');
  const record = JSON.parse(body);
  assert.ok(record.code && record.message, body);
});

test('after the gateway restarts mid-stream the program dials again and the next request succeeds', async () => {
  const port = sim.wsPort;
  const pending = rawRequest('/v1/chat/completions',
    JSON.stringify({ model: 'echo', stream: true, sim_fault: 'stall', messages: [{ role: 'user', content: 'x' }] }),
    { Authorization: `Bearer ${KEY}` });
  await new Promise((r) => setTimeout(r, 300));
  await stop(sim);
  const lost = parseRaw(await pending);
  assert.match(lost.body, /gateway connection lost/);
  sim = await startSimulator(['--chunks', '3'], port);
  let answer;
  for (let i = 0; i < 50 && !answer; i++) {
    try {
      answer = await client().chat.completions.create({ model: 'echo', messages: [{ role: 'user', content: 'back again' }] });
    } catch {
      await new Promise((r) => setTimeout(r, 200));
    }
  }
  assert.ok(answer, 'no answer after the gateway came back');
  assert.match(answer.choices[0].message.content, /back again/);
});
