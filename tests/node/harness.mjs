// Starts and stops the real processes the end-to-end tests talk to: the gateway simulator and the
// program itself (headless, on a free port of its own so that other instances may run beside it).
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import net from 'node:net';

// CTest names the binaries of its own tree; run by hand, the tests take the test command's tree.
export const BIN = process.env.PELLORAND_BIN ?? new URL('../../build/test/pellorand', import.meta.url).pathname;
export const SIM = process.env.GATEWAY_SIM ?? new URL('../../build/test/tools/gateway-sim', import.meta.url).pathname;

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The program's local API for this test file (PELLORAND_HTTP_PORT).
export const PORT = await freePort();
export const API = `http://127.0.0.1:${PORT}`;

function waitForLine(child, pattern, timeoutMs) {
  return new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => reject(new Error(`no line matching ${pattern} within ${timeoutMs} ms:\n${buf}`)), timeoutMs);
    const onData = (chunk) => {
      buf += chunk.toString();
      const m = buf.match(pattern);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`process exited with ${code} before ${pattern}:\n${buf}`));
    });
  });
}

export async function startSimulator(args = [], port = 0) {
  const child = spawn(SIM, ['--port', String(port), '--http-port', '0', '--quiet', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  const m = await waitForLine(child, /gateway-sim listening ws=(\d+) http=(\d+)/, 20000);
  return { child, wsPort: Number(m[1]), httpPort: Number(m[2]) };
}

// Polls `check` until it holds or the time is up; log lines reach the console a moment after the
// action that logged them.
export async function eventually(check, timeoutMs = 5000) {
  const until = Date.now() + timeoutMs;
  while (!check() && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
  return check();
}

export async function waitForPort(port, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > deadline) throw new Error(`port ${port} not listening`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Where runs keep their logs and output: the test command searches them all for secrets afterwards.
const LOG_ROOT = process.env.PELLORAND_TEST_LOGS ?? tmpdir();

// models: [{id, name, provider, address}]; env: extra environment (client key, identity);
// wrapper: a command line the program runs under (e.g. prlimit with its options and "--");
// unreadStdout: the program's standard output is a pipe that nobody reads (a paused terminal);
// files: texts by path, written in the program's working folder before it starts.
export async function startProgram(models, env = {}, { wrapper = [], unreadStdout = false, files = {} } = {}) {
  mkdirSync(LOG_ROOT, { recursive: true });
  const dir = mkdtempSync(join(LOG_ROOT, 'pellorand-e2e-'));
  const file = join(dir, 'models.json');
  writeFileSync(file, JSON.stringify({ models }));
  // Files the program finds in its working folder at start (its data folder's, say).
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, name)), { recursive: true });
    writeFileSync(join(dir, name), text);
  }
  const [command, ...args] = [...wrapper, BIN, '--headless', '--models', file, '--log.path', join(dir, 'logs')];
  const child = spawn(command, args, {
    cwd: dir,
    env: { ...process.env, PELLORAND_HTTP_PORT: String(PORT), ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  // A stream without a reader stops taking data once its buffer is full, and so does the pipe.
  if (!unreadStdout) child.stdout.on('data', (c) => { output += c; });
  child.stderr.on('data', (c) => { output += c; });
  child.on('exit', () => writeFileSync(join(dir, 'output.txt'), output));
  await waitForPort(PORT);
  return { child, dir, output: () => output };
}

// The program's request history as `--requests` prints it (one line per record, newest first).
export function historyLines(proc, count = 1000) {
  return new Promise((resolve, reject) => {
    const child = spawn(BIN, ['--requests', String(count)], { cwd: proc.dir, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { out += c; });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve(out.split('\n').slice(1).filter(Boolean)) : reject(new Error(out))));
  });
}

// Polls the request history until `check(lines)` holds: its lines then, or null when time is up.
// Records are written in batches.
export async function waitForRecords(proc, check, timeoutMs = 10000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const lines = await historyLines(proc);
    if (check(lines)) return lines;
    if (Date.now() > until) return null;
    await new Promise((r) => setTimeout(r, 250));
  }
}

export function stop(proc) {
  return new Promise((resolve) => {
    if (!proc || proc.child.exitCode !== null) return resolve(proc?.child.exitCode);
    proc.child.once('exit', (code, signal) => resolve(code ?? signal));
    proc.child.kill('SIGTERM');
  });
}

// One raw HTTP/1.1 exchange, so the tests see the bytes exactly as they went over the wire.
export function rawRequest(path, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const s = net.connect(PORT, '127.0.0.1');
    const head = [`POST ${path} HTTP/1.1`, 'Host: 127.0.0.1', 'Content-Type: application/json',
      `Content-Length: ${Buffer.byteLength(body)}`, 'Connection: close',
      ...Object.entries(headers).map(([k, v]) => `${k}: ${v}`), '', ''].join('\r\n');
    let data = Buffer.alloc(0);
    s.on('data', (c) => { data = Buffer.concat([data, c]); });
    s.on('end', () => resolve(data.toString('utf8')));
    s.on('error', reject);
    s.write(head + body);
  });
}

// Undoes chunked transfer encoding of a raw response; returns {status, headers, body}.
export function parseRaw(raw) {
  const split = raw.indexOf('\r\n\r\n');
  const headLines = raw.slice(0, split).split('\r\n');
  const status = Number(headLines[0].split(' ')[1]);
  const headers = {};
  for (const line of headLines.slice(1)) {
    const i = line.indexOf(':');
    headers[line.slice(0, i).trim().toLowerCase()] = line.slice(i + 1).trim();
  }
  let rest = raw.slice(split + 4);
  if ((headers['transfer-encoding'] ?? '').includes('chunked')) {
    let body = '';
    for (;;) {
      const nl = rest.indexOf('\r\n');
      const size = parseInt(rest.slice(0, nl), 16);
      if (!size) break;
      body += Buffer.from(rest.slice(nl + 2)).subarray(0, size).toString('utf8');
      rest = Buffer.from(rest.slice(nl + 2)).subarray(size + 2).toString('utf8');
    }
    return { status, headers, body };
  }
  return { status, headers, body: rest };
}
