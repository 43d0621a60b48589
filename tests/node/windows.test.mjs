// The Windows program end to end under Wine: pellorand.exe, headless on the configured port,
// relays the official OpenAI client's streamed and whole completions to the (Linux) gateway
// simulator over ws:// and over wss:// with a test authority, and stops cleanly on the close
// message.
// Run by the Windows build's CTest (tests/windows/CMakeLists.txt), which names the programs:
// PELLORAND_EXE, GATEWAY_SIM (a Linux build's), WINE_RUN (tests/windows/wine.sh) and WINEPREFIX.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import OpenAI from 'openai';
import { startSimulator, stop, waitForPort } from './harness.mjs';

const EXE = process.env.PELLORAND_EXE;
const WINE_RUN = process.env.WINE_RUN;
const PREFIX = process.env.WINEPREFIX;
// The program's configured port unless a run beside others asks for another.
const PORT = Number(process.env.PELLORAND_WINE_TEST_PORT || 8833);
// Wine starts a program in a few seconds once its prefix exists; a loaded machine takes longer.
const START_TIMEOUT_MS = 90_000;
const KEY = 'sk-wine-0123456789abcdef';
const TOKEN = 'tok-wine-secret-24680';

let dir;
let plain;
let tls;
let app;
let output = '';
let exited;

// A name the program sees the file by: Wine shows the build machine's root as drive Z:.
const windowsPath = (p) => `Z:${p.replaceAll('/', '\\')}`;

before(async () => {
  assert.ok(EXE && WINE_RUN && PREFIX, 'PELLORAND_EXE, WINE_RUN and WINEPREFIX name the program and Wine');
  mkdirSync(process.env.PELLORAND_TEST_LOGS ?? tmpdir(), { recursive: true });
  dir = mkdtempSync(join(process.env.PELLORAND_TEST_LOGS ?? tmpdir(), 'pellorand-wine-'));
  // A throwaway authority that is also the gateway's certificate, for the loopback address.
  const cert = join(dir, 'cert.pem');
  const key = join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert], { stdio: 'ignore' });

  plain = await startSimulator(['--chunks', '3']);
  tls = await startSimulator(['--chunks', '3', '--tls-cert', cert, '--tls-key', key]);
  const models = join(dir, 'models.json');
  writeFileSync(models, JSON.stringify({
    models: [
      { id: 'sim-ws', name: 'echo-ws', provider: 'sim', address: `ws://127.0.0.1:${plain.wsPort}/` },
      { id: 'sim-wss', name: 'echo-wss', provider: 'sim', address: `wss://127.0.0.1:${tls.wsPort}/` },
    ],
  }));

  const env = { ...process.env, PELLORAND_CLIENT_KEY: KEY, PELLORAND_USER_ID: '42', PELLORAND_USER_TOKEN: TOKEN,
    PELLORAND_CA_FILE: windowsPath(cert) };
  if (PORT !== 8833) env.PELLORAND_HTTP_PORT = String(PORT);
  else delete env.PELLORAND_HTTP_PORT;
  const child = spawn(WINE_RUN, [PREFIX, EXE, '--headless', '--models', windowsPath(models), '--log.path', windowsPath(join(dir, 'logs'))],
    { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (c) => { output += c; });
  child.stderr.on('data', (c) => { output += c; });
  exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    writeFileSync(join(dir, 'output.txt'), output);
    resolve({ code, signal });
  }));
  app = { child };
  await waitForPort(PORT, START_TIMEOUT_MS);
});

after(async () => {
  if (app && app.child.exitCode === null) {
    app.child.kill('SIGKILL');
    await exited;
  }
  await stop(plain);
  await stop(tls);
});

const client = () => new OpenAI({ apiKey: KEY, baseURL: `http://127.0.0.1:${PORT}/v1`, maxRetries: 0 });
const question = 'what does the lighthouse keeper write';

test('the program says once, at start, that it runs without a window', () => {
  const notes = output.match(/running headless/g) ?? [];
  assert.equal(notes.length, 1, output);
});

for (const model of ['echo-ws', 'echo-wss']) {
  test(`streamed and whole completions over ${model.slice(5)} arrive whole and alike`, async () => {
    const stream = await client().chat.completions.create({
      model, stream: true, messages: [{ role: 'user', content: question }],
    });
    let text = '';
    let chunks = 0;
    for await (const chunk of stream) {
      chunks += 1;
      text += chunk.choices[0]?.delta?.content ?? '';
    }
    assert.ok(chunks > 1, `one chunk only: ${text}`);
    assert.match(text, /lighthouse keeper/);
    const whole = await client().chat.completions.create({ model, messages: [{ role: 'user', content: question }] });
    assert.equal(whole.choices[0].message.content, text);
  });
}

// Wine hands SIGINT only to a program's console, and pellorand.exe, a GUI program, has none: it
// hears the close message (taskkill without /F) as it would on Windows.
test('the close message stops the program cleanly, its logs written to the end and no secret in them', async () => {
  execFileSync(WINE_RUN, [PREFIX, 'taskkill', '/IM', 'pellorand.exe'], { stdio: 'ignore' });
  const { code, signal } = await exited;
  assert.equal(signal, null, output);
  assert.equal(code, 0, output);
  const lastLine = (text) => text.trimEnd().split(/\r?\n/).pop();
  assert.match(lastLine(output), /logging shutdown completed$/, output);
  const log = readFileSync(join(dir, 'logs', 'user-agent.log'), 'utf8');
  assert.match(lastLine(log), /server shutdown completed/);
  assert.ok(existsSync(join(dir, 'logs', 'user-agent_trace.log')));
  for (const text of [output, log]) {
    assert.ok(!text.includes(KEY), 'the client key appears whole');
    assert.ok(!text.includes(TOKEN), 'the token appears whole');
  }
});
