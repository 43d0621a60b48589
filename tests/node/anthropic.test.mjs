// The Anthropic Messages API end to end: the official Anthropic client against the real program,
// relaying to the gateway simulator (one that answers, one whose every answer is an error record,
// one that drops its connection half way through a stream).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import Anthropic from '@anthropic-ai/sdk';
import { API, historyLines, startSimulator, startProgram, stop } from './harness.mjs';

const KEY = 'sk-anthropic-0123456789abcdef';
let sim;
let failing;
let dropping;
let app;

before(async () => {
  sim = await startSimulator(['--chunks', '3']);
  failing = await startSimulator(['--fault', 'error']);
  dropping = await startSimulator(['--fault', 'drop', '--chunks', '4']);
  app = await startProgram(
    [
      { id: 'sim-echo', name: 'echo', provider: 'sim', address: `ws://127.0.0.1:${sim.wsPort}/` },
      { id: 'sim-failing', name: 'failing', provider: 'sim', address: `ws://127.0.0.1:${failing.wsPort}/` },
      { id: 'sim-dropping', name: 'dropping', provider: 'sim', address: `ws://127.0.0.1:${dropping.wsPort}/` },
    ],
    { PELLORAND_CLIENT_KEY: KEY, PELLORAND_USER_ID: '42', PELLORAND_USER_TOKEN: 'tok-anthropic-secret-13579' },
  );
});

after(async () => {
  await stop(app);
  await Promise.all([stop(sim), stop(failing), stop(dropping)]);
});

const client = (options = { apiKey: KEY }) => new Anthropic({ baseURL: API, maxRetries: 0, ...options });
const question = 'tell me about the quiet harbour';

const weather = {
  name: 'get_weather',
  description: 'The weather in a city',
  input_schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
};

test('a whole message', async () => {
  const msg = await client().messages.create({
    model: 'echo', max_tokens: 100, system: 'be brief', messages: [{ role: 'user', content: question }],
  });
  assert.equal(msg.type, 'message');
  assert.equal(msg.role, 'assistant');
  assert.match(msg.id, /^msg_/);
  assert.deepEqual(msg.content, [{ type: 'text', text: question }]);
  assert.equal(msg.stop_reason, 'end_turn');
  assert.equal(msg.stop_sequence, null);
  assert.ok(msg.usage.input_tokens > 0 && msg.usage.output_tokens > 0, JSON.stringify(msg.usage));
});

test('a streamed message, with the key as a bearer token', async () => {
  const stream = client({ apiKey: null, authToken: KEY }).messages.stream({
    model: 'echo', max_tokens: 100, messages: [{ role: 'user', content: question }],
  });
  const types = [];
  let text = '';
  for await (const event of stream) {
    types.push(event.type);
    if (event.type === 'content_block_delta') text += event.delta.text;
  }
  const msg = await stream.finalMessage();
  assert.deepEqual(types, ['message_start', 'content_block_start', 'content_block_delta', 'content_block_delta',
    'content_block_delta', 'content_block_stop', 'message_delta', 'message_stop']);
  assert.equal(text, question);
  assert.deepEqual(msg.content, [{ type: 'text', text: question }]);
  assert.equal(msg.stop_reason, 'end_turn');
  assert.ok(msg.usage.input_tokens > 0 && msg.usage.output_tokens > 0, JSON.stringify(msg.usage));
});

test('a tool_use and tool_result round trip, whole and streamed', async () => {
  const messages = [{ role: 'user', content: 'Oslo' }];
  const first = await client().messages.create({ model: 'echo', max_tokens: 100, tools: [weather], messages });
  assert.equal(first.stop_reason, 'tool_use');
  const use = first.content.find((b) => b.type === 'tool_use');
  assert.equal(use.name, 'get_weather');
  assert.deepEqual(use.input, { city: 'Oslo' });

  const streamed = await client().messages.stream({ model: 'echo', max_tokens: 100, tools: [weather], messages }).finalMessage();
  assert.equal(streamed.stop_reason, 'tool_use');
  const streamedUse = streamed.content.find((b) => b.type === 'tool_use');
  assert.deepEqual(streamedUse.input, { city: 'Oslo' }, 'the streamed argument pieces make the same input');

  messages.push({ role: 'assistant', content: first.content });
  messages.push({ role: 'user', content: [{ type: 'tool_result', tool_use_id: use.id, content: 'sunny, 21 degrees' }] });
  const answer = await client().messages.create({ model: 'echo', max_tokens: 100, tools: [weather], messages });
  assert.equal(answer.stop_reason, 'end_turn');
  assert.deepEqual(answer.content, [{ type: 'text', text: 'The tool answered: sunny, 21 degrees' }]);
});

test('refusals raise the client\'s own error classes', async () => {
  const body = { model: 'echo', max_tokens: 10, messages: [{ role: 'user', content: 'x' }] };
  const cases = [
    { name: 'wrong key', call: () => client({ apiKey: 'sk-wrong' }).messages.create(body), cls: Anthropic.AuthenticationError, status: 401, type: 'authentication_error' },
    { name: 'unknown model', call: () => client().messages.create({ ...body, model: 'nope' }), cls: Anthropic.NotFoundError, status: 404, type: 'not_found_error' },
    { name: 'no messages', call: () => client().messages.create({ model: 'echo', max_tokens: 10 }), cls: Anthropic.BadRequestError, status: 400, type: 'invalid_request_error' },
    { name: 'a PDF the gateway cannot read', call: () => client().messages.create({ ...body, messages: [{ role: 'user', content: [{ type: 'document', source: { type: 'base64', media_type: 'application/pdf', data: 'JVBERi0=' } }] }] }), cls: Anthropic.BadRequestError, status: 400, type: 'invalid_request_error' },
    { name: 'a gateway error record', call: () => client().messages.create({ ...body, model: 'failing' }), cls: Anthropic.InternalServerError, status: 500, type: 'api_error' },
    { name: 'a gateway error record on a stream', call: () => client().messages.stream({ ...body, model: 'failing' }).finalMessage(), cls: Anthropic.InternalServerError, status: 500, type: 'api_error' },
    { name: 'count_tokens with a wrong key', call: () => client({ apiKey: 'sk-wrong' }).messages.countTokens({ model: 'echo', messages: body.messages }), cls: Anthropic.AuthenticationError, status: 401, type: 'authentication_error' },
  ];
  for (const c of cases) {
    await assert.rejects(c.call, (err) => {
      assert.ok(err instanceof c.cls, `${c.name}: ${err}`);
      assert.equal(err.status, c.status, c.name);
      assert.equal(err.error.type, 'error', c.name);
      assert.equal(err.error.error.type, c.type, c.name);
      return true;
    });
  }
});

test('a gateway that fails mid-stream ends the stream with an error event', async () => {
  const stream = client().messages.stream({ model: 'dropping', max_tokens: 10, messages: [{ role: 'user', content: 'a b c d e f g h' }] });
  const types = [];
  await assert.rejects(async () => {
    for await (const event of stream) types.push(event.type);
  }, (err) => {
    assert.ok(err instanceof Anthropic.APIError, String(err));
    assert.equal(err.error.error.type, 'api_error');
    assert.match(err.error.error.message, /gateway connection lost/);
    return true;
  });
  assert.equal(types[0], 'message_start', 'the stream had begun');
});

test('count_tokens answers an estimate', async () => {
  const small = await client().messages.countTokens({ model: 'echo', messages: [{ role: 'user', content: 'hi' }] });
  const large = await client().messages.countTokens({
    model: 'echo', system: 'x'.repeat(400), tools: [weather], messages: [{ role: 'user', content: 'hi' }],
  });
  assert.ok(small.input_tokens > 0);
  assert.ok(large.input_tokens > small.input_tokens + 100);
});

test('calls on the new routes are in the request history under their route', async () => {
  // Records are written in batches.
  let lines = [];
  const found = () => lines.some((l) => l.includes('/v1/messages/count_tokens')) && lines.some((l) => /\/v1\/messages\s/.test(l));
  const until = Date.now() + 10000;
  while (!found() && Date.now() < until) {
    lines = await historyLines(app);
    if (!found()) await new Promise((r) => setTimeout(r, 250));
  }
  assert.ok(found(), lines.join('\n'));
});
