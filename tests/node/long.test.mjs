// At the program's own timings: a stream that lasts a minute and a half, one piece a second, as a
// long answer or a reasoning model gives it, arrives whole with its closing event.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { API, startProgram, startSimulator, stop } from './harness.mjs';

const KEY = 'sk-long-9f8e7d6c5b4a3921';
const PIECES = 90;

test('a 90 s stream arrives whole with [DONE]', { timeout: 300000 }, async () => {
  const sim = await startSimulator(['--chunks', String(PIECES), '--chunk-interval-ms', '1000']);
  const app = await startProgram(
    [{ id: 'sim-echo', name: 'echo', provider: 'sim', address: `ws://127.0.0.1:${sim.wsPort}/` }],
    { PELLORAND_CLIENT_KEY: KEY, PELLORAND_USER_ID: '7', PELLORAND_USER_TOKEN: 'tok-long' },
  );
  try {
    const words = Array.from({ length: PIECES }, (_, i) => `w${i}`).join(' ');
    const r = await fetch(`${API}/v1/chat/completions`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${KEY}` },
      body: JSON.stringify({ model: 'echo', stream: true, messages: [{ role: 'user', content: words }] }),
    });
    assert.equal(r.status, 200);
    const events = (await r.text()).split('\n\n').filter(Boolean);
    assert.equal(events.at(-1), 'data: [DONE]');
    const text = events.slice(0, -1).map((e) => JSON.parse(e.slice(6)).choices[0]?.delta?.content ?? '').join('');
    assert.equal(text.trim().split(/\s+/).length, PIECES, text);
  } finally {
    const code = await stop(app);
    await stop(sim);
    assert.equal(code, 0, app.output().slice(-2000));
  }
});
