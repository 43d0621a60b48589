// Tools and media through the chat-completion route: the official OpenAI client runs a tool call
// round trip against the gateway simulator, and a scripted gateway shows that what the client sends
// and what the gateway answers pass the relay unchanged (apart from the role rule on stream pieces).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import { API, startSimulator, startProgram, stop } from './harness.mjs';
import { startScriptedGateway } from './scripted-gateway.mjs';

const KEY = 'sk-tools-0123456789abcdef';
let sim;
let scripted;
let app;
// What the scripted gateway answers next: {content} or a list of chunk objects.
let script;

before(async () => {
  sim = await startSimulator(['--chunks', '3']);
  scripted = await startScriptedGateway((request, reply) => {
    if (!request.payload.params.stream) {
      reply({ content: script.content });
      return;
    }
    for (const chunk of script.chunks) reply({ chunk: JSON.stringify(chunk), streaming: true });
    reply({ chunk: '', streaming: true, done: true });
  });
  app = await startProgram(
    [
      { id: 'sim-echo', name: 'echo', provider: 'sim', address: `ws://127.0.0.1:${sim.wsPort}/` },
      { id: 'scripted', name: 'scripted', provider: 'test', address: scripted.address },
    ],
    { PELLORAND_CLIENT_KEY: KEY, PELLORAND_USER_ID: '42', PELLORAND_USER_TOKEN: 'tok-tools-secret-24680' },
  );
});

after(async () => {
  await stop(app);
  await stop(sim);
  await scripted?.close();
});

const client = () => new OpenAI({ apiKey: KEY, baseURL: `${API}/v1`, maxRetries: 0 });

const weather = {
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'The weather in a city',
    parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
  },
};

test('a streamed tool call, its result and the final text', async () => {
  const messages = [{ role: 'user', content: 'Oslo' }];
  const stream = await client().chat.completions.create({ model: 'echo', stream: true, tools: [weather], messages });
  const call = { id: '', name: '', arguments: '' };
  let finish;
  let pieces = 0;
  for await (const chunk of stream) {
    const choice = chunk.choices[0];
    for (const tc of choice.delta.tool_calls ?? []) {
      assert.equal(tc.index, 0);
      call.id += tc.id ?? '';
      call.name += tc.function?.name ?? '';
      call.arguments += tc.function?.arguments ?? '';
      pieces += 1;
    }
    finish = choice.finish_reason ?? finish;
  }
  assert.equal(finish, 'tool_calls');
  assert.ok(pieces > 2, 'the arguments came in pieces');
  assert.equal(call.name, 'get_weather');
  assert.ok(call.id.startsWith('call_'));
  assert.deepEqual(JSON.parse(call.arguments), { city: 'Oslo' });

  messages.push({ role: 'assistant', content: null, tool_calls: [{ id: call.id, type: 'function', function: { name: call.name, arguments: call.arguments } }] });
  messages.push({ role: 'tool', tool_call_id: call.id, content: 'sunny, 21 degrees' });
  const answer = await client().chat.completions.create({ model: 'echo', tools: [weather], messages });
  assert.equal(answer.choices[0].finish_reason, 'stop');
  assert.equal(answer.choices[0].message.content, 'The tool answered: sunny, 21 degrees');
  assert.ok(answer.usage.prompt_tokens > 0 && answer.usage.completion_tokens > 0);
});

test('a whole tool call arrives as the gateway sent it', async () => {
  const answer = await client().chat.completions.create({
    model: 'echo', tools: [weather], tool_choice: 'required', messages: [{ role: 'user', content: 'Bergen' }],
  });
  const [call] = answer.choices[0].message.tool_calls;
  assert.equal(answer.choices[0].finish_reason, 'tool_calls');
  assert.equal(call.function.name, 'get_weather');
  assert.deepEqual(JSON.parse(call.function.arguments), { city: 'Bergen' });
});

test('tools, tool turns, images, response_format and stream_options reach the gateway unchanged', async () => {
  const body = {
    model: 'scripted',
    stream: true,
    stream_options: { include_usage: true },
    tools: [weather],
    tool_choice: { type: 'function', function: { name: 'get_weather' } },
    parallel_tool_calls: false,
    response_format: { type: 'json_schema', json_schema: { name: 'w', schema: { type: 'object' }, strict: true } },
    messages: [
      { role: 'system', content: 'be brief' },
      { role: 'user', content: [
        { type: 'text', text: 'what is this?' },
        { type: 'image_url', image_url: { url: 'data:image/png;base64,iVBORw0KGgo=', detail: 'low' } },
        { type: 'image_url', image_url: { url: 'https://example.com/cat.png' } },
      ] },
      { role: 'assistant', content: null, tool_calls: [{ id: 'call_1', type: 'function', function: { name: 'get_weather', arguments: '{"city":"Oslo"}' } }] },
      { role: 'tool', tool_call_id: 'call_1', content: 'sunny' },
    ],
  };
  script = { chunks: [] };
  const stream = await client().chat.completions.create(body);
  for await (const chunk of stream) void chunk;
  assert.deepEqual(scripted.requests.at(-1).payload.params, body);
});

test('streamed tool-call deltas and the usage chunk come back unchanged but for the role', async () => {
  const base = { id: 'chatcmpl-1', object: 'chat.completion.chunk', created: 1, model: 'scripted' };
  const chunks = [
    { ...base, choices: [{ index: 0, delta: { role: 'assistant', content: null, tool_calls: [
      { index: 0, id: 'call_a', type: 'function', function: { name: 'get_weather', arguments: '' } }] }, finish_reason: null }] },
    { ...base, choices: [{ index: 0, delta: { tool_calls: [{ index: 0, function: { arguments: '{"city":' } }] }, finish_reason: null }] },
    { ...base, choices: [{ index: 0, delta: { tool_calls: [
      { index: 0, function: { arguments: '"Oslo"}' } },
      { index: 1, id: 'call_b', type: 'function', function: { name: 'get_time', arguments: '{}' } }] }, finish_reason: null }] },
    { ...base, choices: [{ index: 0, delta: {}, finish_reason: 'tool_calls' }] },
    { ...base, choices: [], usage: { prompt_tokens: 9, completion_tokens: 7, total_tokens: 16 } },
  ];
  script = { chunks };
  const got = [];
  const stream = await client().chat.completions.create({
    model: 'scripted', stream: true, stream_options: { include_usage: true }, tools: [weather], messages: [{ role: 'user', content: 'x' }],
  });
  for await (const chunk of stream) got.push(chunk);
  const want = structuredClone(chunks);
  for (const c of want.slice(1, 4)) c.choices[0].delta.role = 'assistant';
  assert.deepEqual(got, want);
});

test('a whole answer with tool calls comes back byte for byte', async () => {
  const content = JSON.stringify({
    id: 'chatcmpl-2', object: 'chat.completion', created: 1, model: 'scripted',
    choices: [{ index: 0, finish_reason: 'tool_calls', message: { role: 'assistant', content: null, tool_calls: [
      { id: 'call_x', type: 'function', function: { name: 'get_weather', arguments: '{"city":"Oslo"}' } }] } }],
    usage: { prompt_tokens: 3, completion_tokens: 4, total_tokens: 7 },
  });
  script = { content };
  const res = await fetch(`${API}/v1/chat/completions`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${KEY}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ model: 'scripted', tools: [weather], messages: [{ role: 'user', content: 'x' }] }),
  });
  assert.equal(res.status, 200);
  assert.equal(await res.text(), content);
});
