// The Responses API end to end, through the clients that speak it: the official OpenAI client, the
// Vercel AI SDK (whose default OpenAI model calls it) and LangChain's ChatOpenAI. Plain text comes
// from the real gateway simulator; tool calls, failures and chains from a scripted gateway whose
// every answer the test writes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import { generateText, streamText, tool, stepCountIs } from 'ai';
import { createOpenAI } from '@ai-sdk/openai';
import { ChatOpenAI } from '@langchain/openai';
import { z } from 'zod';
import { API, historyLines, parseRaw, rawRequest, startProgram, startSimulator, stop } from './harness.mjs';
import { startScriptedGateway } from './scripted-gateway.mjs';

const KEY = 'sk-responses-0123456789abcdef';
const REPLY_MS = 1500;
let sim;
let gw;
let app;

const completion = (message, finish, usage = { prompt_tokens: 7, completion_tokens: 5, total_tokens: 12 }) => JSON.stringify({
  id: 'chatcmpl-1', object: 'chat.completion', created: 1, model: 'x',
  choices: [{ index: 0, message, finish_reason: finish }], usage,
});
const chunk = (delta, finish = null) => JSON.stringify({
  id: 'chatcmpl-1', object: 'chat.completion.chunk', created: 1, model: 'x', choices: [{ index: 0, delta, finish_reason: finish }],
});

// A model that looks up the weather: offered tools, it calls get_weather (its arguments streamed in
// two pieces); given the tool's result, it says it.
function weather(params, reply) {
  const last = params.messages.at(-1);
  let message;
  let finish = 'stop';
  if (last.role === 'tool') {
    message = { role: 'assistant', content: `It is ${last.content} in Oslo.` };
  } else if (params.tools?.length) {
    message = { role: 'assistant', content: null, tool_calls: [{ id: `call_${Date.now()}`, type: 'function', function: { name: 'get_weather', arguments: '{"city":"Oslo"}' } }] };
    finish = 'tool_calls';
  } else {
    message = { role: 'assistant', content: 'No tools, no weather.' };
  }
  if (!params.stream) return reply({ content: completion(message, finish) });
  reply({ chunk: chunk({ role: 'assistant', content: '' }), streaming: true });
  if (message.tool_calls) {
    const [call] = message.tool_calls;
    reply({ chunk: chunk({ tool_calls: [{ index: 0, id: call.id, type: 'function', function: { name: 'get_weather', arguments: '{"city":' } }] }), streaming: true });
    reply({ chunk: chunk({ tool_calls: [{ index: 0, function: { arguments: '"Oslo"}' } }] }), streaming: true });
  } else {
    const words = message.content.split(/(?<= )/);
    for (const w of words) reply({ chunk: chunk({ content: w }), streaming: true });
  }
  reply({ chunk: chunk({}, finish), streaming: true });
  reply({ chunk: JSON.stringify({ object: 'chat.completion.chunk', choices: [], usage: { prompt_tokens: 7, completion_tokens: 5, total_tokens: 12 } }), streaming: true });
  reply({ chunk: '', streaming: true, done: true });
}

// Answers by model: "weather" as above; "turns" counts the user turns it was given; "broken"
// answers with an error record; "halting" streams one piece and falls silent; "silent" never answers.
function script(request, reply) {
  const params = request.payload.params;
  switch (params.model) {
    case 'weather':
      return weather(params, reply);
    case 'turns': {
      const users = params.messages.filter((m) => m.role === 'user').map((m) => m.content);
      const text = `heard ${users.length}: ${users.join(' / ')}`;
      if (!params.stream) return reply({ content: completion({ role: 'assistant', content: text }, 'stop') });
      reply({ chunk: chunk({ content: text }, 'stop'), streaming: true });
      return reply({ chunk: '', streaming: true, done: true });
    }
    case 'broken':
      return reply({ code: 'Upstream', message: 'the model is overloaded' }, 'error');
    case 'halting':
      return reply({ chunk: chunk({ content: 'Once upon' }), streaming: true });
    default:
      return undefined;
  }
}

before(async () => {
  sim = await startSimulator(['--chunks', '3']);
  gw = await startScriptedGateway(script);
  const scripted = ['weather', 'turns', 'broken', 'halting', 'silent'].map((name) => ({ id: `gw-${name}`, name, provider: 'gw', address: gw.address }));
  app = await startProgram(
    [{ id: 'sim-echo', name: 'echo', provider: 'sim', address: `ws://127.0.0.1:${sim.wsPort}/` }, ...scripted],
    { PELLORAND_CLIENT_KEY: KEY, PELLORAND_USER_ID: '42', PELLORAND_USER_TOKEN: 'tok-responses-secret-5555', PELLORAND_LIMITS: `reply_timeout_ms=${REPLY_MS}` },
  );
});

after(async () => {
  await stop(app);
  await stop(sim);
  await gw?.close();
});

const openai = (apiKey = KEY) => new OpenAI({ apiKey, baseURL: `${API}/v1`, maxRetries: 0 });
const lastParams = () => gw.requests.at(-1).payload.params;

test('responses.create: a whole answer and the same answer streamed', async () => {
  const input = 'the lighthouse keeps its watch';
  const whole = await openai().responses.create({ model: 'echo', input, instructions: 'repeat after me' });
  assert.match(whole.id, /^resp_/);
  assert.equal(whole.object, 'response');
  assert.equal(whole.status, 'completed');
  assert.equal(whole.output_text, input);
  assert.equal(whole.output[0].type, 'message');
  assert.equal(whole.output[0].content[0].type, 'output_text');
  assert.ok(whole.usage.input_tokens > 0 && whole.usage.output_tokens > 0, JSON.stringify(whole.usage));
  assert.equal(whole.instructions, 'repeat after me');

  const stream = await openai().responses.create({ model: 'echo', input, stream: true });
  const events = [];
  for await (const e of stream) events.push(e);
  assert.deepEqual(events.map((e) => e.sequence_number), events.map((_, i) => i));
  assert.deepEqual(events.slice(0, 4).map((e) => e.type),
    ['response.created', 'response.in_progress', 'response.output_item.added', 'response.content_part.added']);
  assert.deepEqual(events.slice(-4).map((e) => e.type),
    ['response.output_text.done', 'response.content_part.done', 'response.output_item.done', 'response.completed']);
  const deltas = events.filter((e) => e.type === 'response.output_text.delta');
  assert.equal(deltas.length, 3);
  assert.equal(deltas.map((e) => e.delta).join(''), input);
  const completed = events.at(-1).response;
  assert.equal(completed.id, events[0].response.id);
  assert.equal(completed.output_text, input);
  // The SDK's stream helper rebuilds the response from the events and checks their order as it goes.
  const rebuilt = await openai().responses.stream({ model: 'weather', input: 'weather?', tools: [{ type: 'function', name: 'get_weather', parameters: {}, strict: false }] }).finalResponse();
  assert.equal(rebuilt.output[0].type, 'function_call');
  assert.equal(rebuilt.output[0].arguments, '{"city":"Oslo"}');
  assert.equal((await openai().responses.stream({ model: 'echo', input }).finalResponse()).output_text, input);
});

for (const stream of [false, true]) {
  test(`responses.create: a function call and its result (${stream ? 'streamed' : 'whole'})`, async () => {
    const tools = [{ type: 'function', name: 'get_weather', description: 'the weather in a city', parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] }, strict: true }];
    const ask = async (input) => {
      if (!stream) return openai().responses.create({ model: 'weather', input, tools });
      const events = [];
      for await (const e of await openai().responses.create({ model: 'weather', input, tools, stream: true })) events.push(e);
      return events.at(-1).response;
    };
    const first = await ask('weather in Oslo?');
    assert.equal(first.status, 'completed');
    const call = first.output.find((o) => o.type === 'function_call');
    assert.ok(call, JSON.stringify(first.output));
    assert.equal(call.name, 'get_weather');
    assert.deepEqual(JSON.parse(call.arguments), { city: 'Oslo' });
    assert.deepEqual(lastParams().tools, [{ type: 'function', function: { name: 'get_weather', description: 'the weather in a city', parameters: tools[0].parameters, strict: true } }]);

    const second = await ask([{ role: 'user', content: 'weather in Oslo?' }, ...first.output, { type: 'function_call_output', call_id: call.call_id, output: 'rain' }]);
    assert.equal(second.output_text, 'It is rain in Oslo.');
    const messages = lastParams().messages;
    assert.deepEqual(messages.slice(1), [
      { role: 'assistant', content: null, tool_calls: [{ id: call.call_id, type: 'function', function: { name: 'get_weather', arguments: call.arguments } }] },
      { role: 'tool', tool_call_id: call.call_id, content: 'rain' },
    ]);
  });
}

test('previous_response_id continues a conversation kept in memory; an unknown or unkept one is not found', async () => {
  const first = await openai().responses.create({ model: 'turns', input: 'my name is Ada', instructions: 'first rules' });
  assert.equal(first.output_text, 'heard 1: my name is Ada');
  const second = await openai().responses.create({ model: 'turns', input: 'who am I?', previous_response_id: first.id, instructions: 'later rules' });
  assert.equal(second.output_text, 'heard 2: my name is Ada / who am I?');
  // The instructions of a response are not carried over to the next.
  assert.deepEqual(lastParams().messages.map((m) => m.role), ['system', 'user', 'assistant', 'user']);
  assert.equal(lastParams().messages[0].content, 'later rules');
  // A chain runs on through streamed answers too.
  const events = [];
  for await (const e of await openai().responses.create({ model: 'turns', input: 'again', previous_response_id: second.id, stream: true })) events.push(e);
  assert.equal(events.at(-1).response.output_text, 'heard 3: my name is Ada / who am I? / again');

  const unkept = await openai().responses.create({ model: 'turns', input: 'forget me', store: false });
  for (const id of ['resp_nope', unkept.id]) {
    await assert.rejects(openai().responses.create({ model: 'turns', input: 'x', previous_response_id: id }), (err) => {
      assert.ok(err instanceof OpenAI.NotFoundError, String(err));
      assert.equal(err.status, 404);
      assert.equal(err.error.param, 'previous_response_id');
      assert.equal(err.message, `404 Previous response with id '${id}' not found.`);
      return true;
    });
  }
});

test('refusals and failures are OpenAI error objects with their statuses', async () => {
  const cases = [
    { name: 'wrong key', key: 'sk-wrong', body: { model: 'echo', input: 'x' }, status: 401, cls: OpenAI.AuthenticationError, code: 'invalid_api_key', message: 'token validation failed' },
    { name: 'unknown model', body: { model: 'nope', input: 'x' }, status: 404, cls: OpenAI.NotFoundError, code: 'model_not_found', message: 'model not found' },
    { name: 'no model', body: { input: 'x' }, status: 400, cls: OpenAI.BadRequestError, message: 'model is required' },
    { name: 'input of another kind', body: { model: 'echo', input: 7 }, status: 400, cls: OpenAI.BadRequestError, message: 'input must be a text or a list of items' },
    { name: 'a file the gateway cannot read', body: { model: 'echo', input: [{ role: 'user', content: [{ type: 'input_file', file_id: 'file-1' }] }] }, status: 400, cls: OpenAI.BadRequestError, message: "content part type 'input_file' is not supported: the gateway cannot read files" },
    { name: 'a gateway error record', body: { model: 'broken', input: 'x' }, status: 502, cls: OpenAI.InternalServerError, code: 'Upstream', message: 'the model is overloaded' },
    { name: 'a gateway error record before a stream', body: { model: 'broken', input: 'x', stream: true }, status: 502, cls: OpenAI.InternalServerError, code: 'Upstream', message: 'the model is overloaded' },
    { name: 'no answer in time', body: { model: 'silent', input: 'x' }, status: 504, cls: OpenAI.InternalServerError, code: 'timeout', message: 'timeout' },
  ];
  for (const c of cases) {
    await assert.rejects(openai(c.key).responses.create(c.body), (err) => {
      assert.ok(err instanceof c.cls, `${c.name}: ${err}`);
      assert.equal(err.status, c.status, c.name);
      assert.equal(err.error.message, c.message, c.name);
      assert.equal(err.code ?? undefined, c.code, c.name);
      assert.equal(err.type, c.status >= 500 ? 'server_error' : 'invalid_request_error', c.name);
      return true;
    });
  }
  // Unknown fields are tolerated.
  const ok = await openai().responses.create({ model: 'echo', input: 'fine', truncation: 'auto', reasoning: { effort: 'low' }, some_future_field: 1 });
  assert.equal(ok.output_text, 'fine');
});

test('a stream that breaks off ends with response.failed and the error', async () => {
  const events = [];
  for await (const e of await openai().responses.create({ model: 'halting', input: 'tell a story', stream: true })) events.push(e);
  assert.deepEqual(events.map((e) => e.type), ['response.created', 'response.in_progress', 'response.output_item.added',
    'response.content_part.added', 'response.output_text.delta', 'response.failed']);
  assert.deepEqual(events.map((e) => e.sequence_number), [0, 1, 2, 3, 4, 5]);
  const failed = events.at(-1).response;
  assert.equal(failed.status, 'failed');
  assert.deepEqual(failed.error, { code: 'timeout', message: 'timeout' });
  assert.equal(failed.output_text, 'Once upon');
  // The raw stream: named events, no chat-completion closing event.
  const raw = parseRaw(await rawRequest('/v1/responses', JSON.stringify({ model: 'echo', input: 'a b', stream: true }), { Authorization: `Bearer ${KEY}` }));
  assert.equal(raw.status, 200);
  assert.match(raw.headers['content-type'], /^text\/event-stream/);
  assert.ok(raw.body.startsWith('event: response.created\ndata: {"type":"response.created","sequence_number":0,'), raw.body.slice(0, 120));
  assert.ok(!raw.body.includes('[DONE]'));
});

const vercel = () => createOpenAI({ apiKey: KEY, baseURL: `${API}/v1` });

test('the Vercel AI SDK: generateText on its default Responses path, streamText on .chat()', async () => {
  const whole = await generateText({ model: vercel()('echo'), prompt: 'the quiet harbour' });
  assert.equal(whole.text, 'the quiet harbour');
  assert.equal(whole.finishReason, 'stop');
  assert.ok(whole.usage.inputTokens > 0);
  assert.match(whole.response.id, /^resp_/);

  const streamed = streamText({ model: vercel().chat('echo'), prompt: 'the quiet harbour' });
  let text = '';
  for await (const piece of streamed.textStream) text += piece;
  assert.equal(text, 'the quiet harbour');
  // And the Responses path streams as well.
  const onResponses = streamText({ model: vercel()('echo'), prompt: 'the quiet harbour' });
  assert.equal(await onResponses.text, 'the quiet harbour');
});

test('the Vercel AI SDK runs a tool it was given and answers with its result', async () => {
  const ran = [];
  const get_weather = tool({
    description: 'the weather in a city',
    inputSchema: z.object({ city: z.string() }),
    execute: async ({ city }) => { ran.push(city); return 'rain'; },
  });
  for (const [name, model] of [['responses', vercel()('weather')], ['chat', vercel().chat('weather')]]) {
    ran.length = 0;
    const result = await generateText({ model, tools: { get_weather }, stopWhen: stepCountIs(3), prompt: 'weather in Oslo?' });
    assert.deepEqual(ran, ['Oslo'], name);
    assert.equal(result.steps.length, 2, name);
    assert.equal(result.steps[0].finishReason, 'tool-calls', name);
    assert.match(result.text, /^It is "?rain"? in Oslo\.$/, name);
  }
});

test("LangChain's ChatOpenAI: invoke and stream, on chat completions and on the Responses API", async () => {
  for (const useResponsesApi of [false, true]) {
    const model = new ChatOpenAI({ model: 'echo', apiKey: KEY, configuration: { baseURL: `${API}/v1` }, maxRetries: 0, useResponsesApi });
    const answer = await model.invoke('the quiet harbour');
    assert.equal(answer.text, 'the quiet harbour', `responses: ${useResponsesApi}`);
    let text = '';
    for await (const piece of await model.stream('the quiet harbour')) text += piece.text;
    assert.equal(text, 'the quiet harbour', `responses: ${useResponsesApi}`);
  }
});

test('every call on the route is in the request history under it', async () => {
  const lines = await historyLines(app);
  assert.ok(lines.some((l) => l.includes('/v1/responses')), lines.slice(0, 5).join('\n'));
  assert.ok(!app.output().includes(KEY), 'the client key appears whole in the output');
});
