// The program's start and end as a person sees them: options, logs, signals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN, API, PORT, waitForPort } from './harness.mjs';

function run(args, { cwd, env = {}, signalAfterListening } = {}) {
  return new Promise((resolve) => {
    const child = spawn(BIN, args, { cwd, env: { ...process.env, PELLORAND_HTTP_PORT: String(PORT), ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => { stdout += c; });
    child.stderr.on('data', (c) => { stderr += c; });
    child.on('exit', (code, signal) => resolve({ code, signal, stdout, stderr }));
    if (signalAfterListening) {
      waitForPort(PORT).then(async () => {
        await signalAfterListening();
        child.kill('SIGINT');
      });
    }
  });
}

test('bad options end start-up with the parser message and status 1', async () => {
  const cwd = mkdtempSync(join(tmpdir(), 'pellorand-opt-'));
  for (const args of [['--log.level', 'verbose'], ['--http.port', 'eighty'], ['--', '--headless']]) {
    const r = await run(['--headless', ...args], { cwd });
    assert.equal(r.code, 1, args.join(' '));
    assert.match(r.stdout, /^Fault: \n/, args.join(' '));
  }
});

test('a model list that does not decode is fatal with a clear message', async () => {
  const cwd = mkdtempSync(join(tmpdir(), 'pellorand-models-'));
  writeFileSync(join(cwd, 'bad.json'), '{"models":[{"name":"x","input_price":"cheap"}]}');
  const r = await run(['--headless', '--models', join(cwd, 'bad.json')], { cwd });
  assert.equal(r.code, 1);
  assert.match(r.stderr, /bad\.json/);
  const missing = await run(['--headless', '--models', join(cwd, 'absent.json')], { cwd });
  assert.equal(missing.code, 1);
});

test('an environment setting that cannot be used is fatal with one clear line before anything listens', async () => {
  const cwd = mkdtempSync(join(tmpdir(), 'pellorand-env-'));
  const cases = [
    ['PELLORAND_HTTP_PORT', 'eighty', /PELLORAND_HTTP_PORT is not a port: eighty/],
    ['PELLORAND_HTTP_PORT', '0', /PELLORAND_HTTP_PORT is not a port: 0/],
    ['PELLORAND_HTTP_PORT', '70000', /PELLORAND_HTTP_PORT is not a port: 70000/],
    ['PELLORAND_USER_ID', 'abc', /PELLORAND_USER_ID is not a whole number: abc/],
    ['PELLORAND_USER_ID', '42x', /PELLORAND_USER_ID is not a whole number: 42x/],
    ['PELLORAND_ACCOUNT_URL', 'account.example', /PELLORAND_ACCOUNT_URL is not an http or https address: account\.example/],
    ['PELLORAND_STATS_URL', 'ftp://stats.example/api', /PELLORAND_STATS_URL is not an http or https address/],
  ];
  for (const [name, value, line] of cases) {
    const r = await run(['--headless'], { cwd, env: { [name]: value } });
    assert.equal(r.code, 1, `${name}=${value}`);
    assert.match(r.stdout + r.stderr, line, `${name}=${value}`);
  }
});

// -v among complete arguments has no visible effect: the program starts (only --version prints).
test('headless start serves the API, logs to both files and ends on SIGINT', { concurrency: false }, async () => {
  const cwd = mkdtempSync(join(tmpdir(), 'pellorand-run-'));
  let models;
  const r = await run(['--headless', '-v'], {
    cwd,
    signalAfterListening: async () => {
      const res = await fetch(`${API}/v1/models`);
      models = await res.text();
    },
  });
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stderr, /headless/);
  assert.equal(models, '{"object":"list","data":null}\n');
  assert.doesNotMatch(r.stdout, /^pellorand \d/);
  assert.match(r.stdout, /server shutdown completed/);
  assert.ok(existsSync(join(cwd, 'logs', 'user-agent.log')));
  assert.ok(existsSync(join(cwd, 'logs', 'user-agent_trace.log')));
  const log = readFileSync(join(cwd, 'logs', 'user-agent.log'), 'utf8');
  assert.match(log, /\[DEBUG\]/);
  assert.match(log, /server shutdown completed/);
});
