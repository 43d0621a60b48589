// The coding agents people point at a local API, run as they are installed (the registry's pinned
// packages) against the real program and the gateway simulator: each does one non-interactive task
// that needs one tool call and its result, with its own default model names mapped to the served
// model. The simulated model calls the tool the prompt names ("@tool NAME {arguments}"), the agent
// runs it, and the answer is made from its result: so the answer proves the round trip.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { API, historyLines, startSimulator, startProgram, stop } from './harness.mjs';

const KEY = 'sk-agents-0123456789abcdef01234567';
const BIN = new URL('./node_modules/.bin/', import.meta.url).pathname;
// How long one agent may take for its task on a busy machine.
const TASK_MS = 150_000;

let sim;
let app;
// Beside the program's logs (outside the system's temporary folder, where Codex will not put its
// helper binaries).
const root = process.env.PELLORAND_TEST_LOGS ?? tmpdir();
mkdirSync(root, { recursive: true });
const work = mkdtempSync(join(root, 'pellorand-agents-'));

before(async () => {
  sim = await startSimulator();
  app = await startProgram(
    [{ id: 'sim-agent', name: 'agent', provider: 'sim', address: `ws://127.0.0.1:${sim.wsPort}/` }],
    { PELLORAND_CLIENT_KEY: KEY, PELLORAND_USER_ID: '42', PELLORAND_USER_TOKEN: 'tok-agents-secret' },
    // The names the agents ask for by default, as a person maps them on the page.
    { files: { 'data/model_names.json': JSON.stringify({ model_names: [
      { name: 'claude-*', model: 'agent' }, { name: 'gpt-*', model: 'agent' }] }) } },
  );
});

after(async () => {
  await stop(app);
  await stop(sim);
});

// Everything an agent could reach outside this machine goes to a proxy that is not there; the
// program and the simulator are on loopback, which bypasses it.
const OFFLINE = {
  HTTPS_PROXY: 'http://127.0.0.1:9', HTTP_PROXY: 'http://127.0.0.1:9', ALL_PROXY: 'http://127.0.0.1:9',
  https_proxy: 'http://127.0.0.1:9', http_proxy: 'http://127.0.0.1:9', all_proxy: 'http://127.0.0.1:9',
  NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost',
};

function run(command, args, { cwd, env }) {
  return new Promise((resolve, reject) => {
    const child = spawn(join(BIN, command), args, {
      cwd, env: { PATH: process.env.PATH, LANG: 'C.UTF-8', ...OFFLINE, ...env }, stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { err += c; });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`${command} took over ${TASK_MS} ms:\n${out}\n${err}`)); }, TASK_MS);
    child.on('error', reject);
    child.on('exit', (code) => { clearTimeout(timer); resolve({ code, out, err }); });
  });
}

// The calls the program took since it had `from` records, once the history has them all (it is
// written in the background): each answered, none refused on the way.
async function assertNothingRefused(from, agent) {
  let lines = [];
  let seen = -1;
  for (const until = Date.now() + 15000; Date.now() < until;) {
    lines = await historyLines(app);
    if (lines.length > from && lines.length === seen) break;
    seen = lines.length;
    await new Promise((r) => setTimeout(r, 1000));
  }
  lines = lines.slice(0, lines.length - from);  // the newest come first
  assert.ok(lines.length > 0, `${agent} made no call`);
  for (const line of lines) assert.match(line, / 200 +ok /, `${agent}: a call was not served:\n${lines.join('\n')}`);
  const log = readFileSync(join(app.dir, 'logs', 'user-agent.log'), 'utf8');
  assert.doesNotMatch(log, /failed to (decode|handle)|model not found/, `${agent}: the log shows a refused call`);
  return lines;
}

// What the page's Codex block says, with the telemetry and the update check off.
function codexHome(name) {
  const home = join(work, name);
  mkdirSync(home, { recursive: true });
  writeFileSync(join(home, 'config.toml'), [
    'model_provider = "pellorand"',
    'check_for_update_on_startup = false',
    'approval_policy = "never"',
    '',
    '[analytics]',
    'enabled = false',
    '',
    '[model_providers.pellorand]',
    'name = "pellorand"',
    `base_url = "${API}/v1"`,
    'env_key = "PELLORAND_API_KEY"',
    'wire_api = "responses"',
  ].join('\n'));
  return home;
}

function codex(home, args) {
  const cwd = join(home, 'project');
  mkdirSync(cwd, { recursive: true });
  return run('codex', ['exec', '--skip-git-repo-check', '--sandbox', 'read-only', ...args],
    { cwd, env: { HOME: home, CODEX_HOME: home, PELLORAND_API_KEY: KEY } });
}

// Its default model gets Codex's newest request: tools that come in an input item, in namespaces,
// with a free-form tool first (which the simulated model calls).
test('Codex with its default model is answered on its first call', async () => {
  const before = (await historyLines(app)).length;
  const r = await codex(codexHome('codex-default'), ['Say hello to the harbour.']);
  assert.equal(r.code, 0, `codex failed:\n${r.out}\n${r.err}`);
  assert.match(r.out, /The tool answered|harbour/, `${r.out}\n${r.err}`);
  const lines = await assertNothingRefused(before, 'codex');
  assert.ok(lines.some((l) => l.includes('gpt-') && l.includes('-> agent')), lines.join('\n'));
});

// A model Codex has no metadata for gets its classic tools, the shell among them.
test('Codex runs a shell command in its sandbox and answers with its output', async () => {
  const before = (await historyLines(app)).length;
  const r = await codex(codexHome('codex-shell'), ['-m', 'gpt-local-coder',
    'Say what the shell prints.\n@tool exec_command {"cmd":"echo codex-$((6*7))"}']);
  assert.equal(r.code, 0, `codex failed:\n${r.out}\n${r.err}`);
  // The shell worked out 6*7: the command ran, and its output came back through the program.
  assert.match(r.out, /The tool answered:[^]*codex-42/, `${r.out}\n${r.err}`);
  const lines = await assertNothingRefused(before, 'codex');
  assert.ok(lines.some((l) => l.includes('gpt-local-coder -> agent')), lines.join('\n'));
});

test('Claude Code reads a file it was given and answers with its text', async () => {
  const home = join(work, 'claude-home');
  const cwd = join(work, 'claude-project');
  mkdirSync(home, { recursive: true });
  mkdirSync(cwd, { recursive: true });
  const file = join(cwd, 'notes.txt');
  writeFileSync(file, 'the secret word is tangerine\n');
  const before = (await historyLines(app)).length;
  const r = await run('claude', ['-p', `Read the notes and say the secret word.\n@tool Read {"file_path":"${file}"}`], {
    cwd,
    env: {
      HOME: home,
      ANTHROPIC_BASE_URL: API,
      ANTHROPIC_API_KEY: KEY,
      // What the page's Claude Code block says: no update checks, telemetry or error reports.
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    },
  });
  assert.equal(r.code, 0, `claude failed:\n${r.out}\n${r.err}`);
  assert.match(r.out, /The tool answered:[^]*tangerine/, `${r.out}\n${r.err}`);
  const lines = await assertNothingRefused(before, 'claude');
  assert.ok(lines.some((l) => l.includes('claude-') && l.includes('-> agent')), lines.join('\n'));
});
