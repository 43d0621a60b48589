// A console that stops taking output (a paused terminal, a pipe nobody reads) must not stop the
// service: the program's standard output here is a pipe that is never read.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { API, startProgram, startSimulator, stop } from './harness.mjs';

const KEY = 'sk-console-1a2b3c4d5e6f7a8b';
// Long enough for the log lines of thousands of calls, many times what the pipe and the log's
// queue hold.
const LOAD_MS = 6000;
const CALLERS = 50;
// A call after the load must be answered within this, also under the sanitizers on a busy machine.
const AT_ONCE_MS = 3000;

async function chat(content) {
  const r = await fetch(`${API}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${KEY}` },
    body: JSON.stringify({ model: 'echo', messages: [{ role: 'user', content }] }),
    signal: AbortSignal.timeout(AT_ONCE_MS),
  });
  assert.equal(r.status, 200);
  await r.text();
}

test('the service goes on while nobody reads its console', { timeout: 120000 }, async () => {
  const sim = await startSimulator();
  const app = await startProgram(
    [{ id: 'sim-echo', name: 'echo', provider: 'sim', address: `ws://127.0.0.1:${sim.wsPort}/` }],
    { PELLORAND_CLIENT_KEY: KEY, PELLORAND_USER_ID: '7', PELLORAND_USER_TOKEN: 'tok-console' },
    { unreadStdout: true },
  );
  try {
    const until = Date.now() + LOAD_MS;
    let answered = 0;
    let lastSecond = 0;
    await Promise.all(Array.from({ length: CALLERS }, async (_, i) => {
      while (Date.now() < until) {
        await chat(`caller ${i}`);
        answered += 1;
        if (until - Date.now() < 1000) lastSecond += 1;
      }
    }));
    assert.ok(lastSecond > 0, `${answered} calls were answered, none in the last second`);
    await chat('after the load');
  } finally {
    // The program must end on request even with its console still blocked.
    const code = await stop(app);
    await stop(sim);
    assert.equal(code, 0, app.output().slice(-2000));
  }
});
