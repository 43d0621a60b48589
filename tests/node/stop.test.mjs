// Stopping: the first interrupt waits for the calls in progress and says so; a second one ends them
// at once, each caller getting the described error end, and the program exits. A connection with a
// request only half sent never holds the stop up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { PORT, eventually, startProgram } from './harness.mjs';
import { piece, startScriptedGateway } from './scripted-gateway.mjs';

const KEY = 'sk-stop-4b3c2d1e0f9a8b7c';
// Far longer than the test: the streams only end when the program ends them.
const PIECES = 1000;

function openStream() {
  const body = JSON.stringify({ model: 'slow', stream: true, messages: [{ role: 'user', content: 'go on' }] });
  const s = net.connect(PORT, '127.0.0.1');
  let text = '';
  s.on('data', (c) => { text += c; });
  s.on('error', () => {});
  s.ended = new Promise((resolve) => s.on('close', resolve));
  s.text = () => text;
  s.write(['POST /v1/chat/completions HTTP/1.1', 'Host: 127.0.0.1', 'Content-Type: application/json',
    `Content-Length: ${Buffer.byteLength(body)}`, `Authorization: Bearer ${KEY}`, '', body].join('\r\n'));
  return s;
}

test('the first Ctrl-C says what it waits for; the second ends the program within a second', { timeout: 60000 }, async () => {
  const gateway = await startScriptedGateway((request, reply) => {
    let i = 0;
    const timer = setInterval(() => {
      if (i++ >= PIECES) return clearInterval(timer);
      reply({ chunk: piece(`p${i} `), streaming: true });
    }, 100);
  });
  const app = await startProgram([{ id: 'slow', name: 'slow', provider: 'sim', address: gateway.address }],
    { PELLORAND_CLIENT_KEY: KEY, PELLORAND_USER_ID: '3', PELLORAND_USER_TOKEN: 'tok-stop' });
  const exited = new Promise((resolve) => app.child.once('exit', (code, signal) => resolve(code ?? signal)));
  try {
    const streams = [openStream(), openStream()];
    await eventually(() => streams.every((s) => s.text().includes('data: {')), 10000);
    // A request only half sent: its head and four of its hundred body bytes.
    const partial = net.connect(PORT, '127.0.0.1');
    partial.on('error', () => {});
    const partialClosed = new Promise((resolve) => partial.on('close', resolve));
    partial.write(`POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${KEY}\r\nContent-Length: 100\r\n\r\n{"mo`);
    await new Promise((r) => setTimeout(r, 200));

    app.child.kill('SIGINT');
    assert.ok(await eventually(() => app.output().includes('waiting for 2 requests; Ctrl-C again to stop now'), 10000),
      app.output().slice(-2000));
    await partialClosed;  // never holds the stop up
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(app.child.exitCode, null, 'the first Ctrl-C did not wait for the streams');

    const second = Date.now();
    app.child.kill('SIGINT');
    const code = await exited;
    assert.ok(Date.now() - second < 1000, `the program took ${Date.now() - second} ms to end`);
    assert.equal(code, 0);
    for (const s of streams) {
      await s.ended;
      assert.ok(s.text().includes('data: {'), s.text());
      assert.ok(s.text().includes('server cancel'), s.text().slice(-300));
      assert.ok(!s.text().includes('[DONE]'));
    }
  } finally {
    if (app.child.exitCode === null) app.child.kill('SIGKILL');
    await gateway.close();
  }
});
