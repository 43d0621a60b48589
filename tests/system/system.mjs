// What the system tests need around the real program in a real window: a private X server, the
// WebDriver server of WebKitGTK, a WebDriver client on plain HTTP, the simulators, and a register
// of every process started so that each one is stopped, whatever a test did.
import { spawn, execFile } from 'node:child_process';
import { appendFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import net from 'node:net';

const execFileP = promisify(execFile);
const here = (p) => new URL(p, import.meta.url).pathname;

export const BIN = process.env.PELLORAND_BIN ?? here('../../build/test/pellorand');
export const GATEWAY_SIM = process.env.GATEWAY_SIM ?? here('../../build/test/tools/gateway-sim');
export const ACCOUNT_SIM = process.env.ACCOUNT_SIM ?? here('../../build/test/tools/account-sim');
export const DRIVER = process.env.WEBKIT_WEBDRIVER ?? 'WebKitWebDriver';
export const API = 'http://127.0.0.1:8833';
export const ARTIFACTS = here('./artifacts/');

// Generous: WebKit's helper processes start slowly on a loaded machine, more so under ASan.
export const WAIT_MS = 60_000;

// Where runs keep their logs and output: the test command searches them all for secrets afterwards.
const LOG_ROOT = process.env.PELLORAND_TEST_LOGS ?? tmpdir();
mkdirSync(LOG_ROOT, { recursive: true });

// A secret made during a run (a key, a login token) that must never show up in any log.
export function registerSecret(value) {
  if (value) appendFileSync(join(LOG_ROOT, 'secrets.txt'), `${value}\n`);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---------------------------------------------------------------------------------------------
// Processes

const running = new Set();

// A child that is stopped in the end whatever happens: stop() sends SIGTERM, then SIGKILL after a
// grace period; an exit of the test process kills what is left.
function track(child, name) {
  const proc = { child, name, output: '' };
  const append = (c) => {
    proc.output += c.toString();
    if (proc.output.length > 1 << 20) proc.output = proc.output.slice(-(1 << 19));
  };
  child.stdout?.on('data', append);
  child.stderr?.on('data', append);
  proc.exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    running.delete(proc);
    writeFileSync(join(LOG_ROOT, `${name}-${child.pid}.txt`), proc.output);
    resolve({ code, signal });
  }));
  running.add(proc);
  return proc;
}

process.on('exit', () => {
  for (const p of running) {
    try { p.child.kill('SIGKILL'); } catch { /* already gone */ }
  }
});

export async function stop(proc, graceMs = 20_000) {
  if (!proc) return undefined;
  if (proc.child.exitCode !== null || proc.child.signalCode !== null) return proc.exited;
  proc.child.kill('SIGTERM');
  const timer = setTimeout(() => proc.child.kill('SIGKILL'), graceMs);
  const r = await proc.exited;
  clearTimeout(timer);
  return r;
}

function waitForOutput(proc, pattern, timeoutMs = WAIT_MS) {
  return new Promise((resolve, reject) => {
    const check = () => {
      const m = proc.output.match(pattern);
      if (m) {
        cleanup();
        resolve(m);
      }
    };
    const timer = setTimeout(() => {
      cleanup();
      reject(new Error(`${proc.name}: no output matching ${pattern} within ${timeoutMs} ms:\n${proc.output}`));
    }, timeoutMs);
    const onExit = () => {
      cleanup();
      reject(new Error(`${proc.name} exited before printing ${pattern}:\n${proc.output}`));
    };
    const cleanup = () => {
      clearTimeout(timer);
      proc.child.stdout?.off('data', check);
      proc.child.stderr?.off('data', check);
      proc.child.off('exit', onExit);
    };
    proc.child.stdout?.on('data', check);
    proc.child.stderr?.on('data', check);
    proc.child.once('exit', onExit);
    check();
  });
}

export async function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

export async function waitUntil(what, fn, timeoutMs = WAIT_MS, everyMs = 100) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(everyMs);
  }
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// An X server of the test's own: -displayfd lets it pick a display number no one else uses.
export async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'pipe', 'pipe', 'pipe'],
  });
  const proc = track(child, 'Xvfb');
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb named no display:\n${proc.output}`)), WAIT_MS);
    child.stdio[3].on('data', (c) => {
      text += c.toString();
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
    child.once('exit', () => {
      clearTimeout(timer);
      reject(new Error(`Xvfb exited:\n${proc.output}`));
    });
  });
  proc.display = display;
  return proc;
}

// A fresh home for one run of the program: its local storage, caches and logs start empty.
export function freshHome(prefix) {
  const dir = mkdtempSync(join(LOG_ROOT, `pellorand-${prefix}-`));
  for (const d of ['data', 'cache', 'config', 'logs']) mkdirSync(join(dir, d));
  return {
    dir,
    logs: join(dir, 'logs'),
    env: {
      HOME: dir,
      XDG_DATA_HOME: join(dir, 'data'),
      XDG_CACHE_HOME: join(dir, 'cache'),
      XDG_CONFIG_HOME: join(dir, 'config'),
    },
  };
}

// The environment of the driver, and so of the program it launches.
export function programEnv(xvfb, home, extra = {}) {
  const env = { ...process.env, ...home.env, DISPLAY: xvfb.display, ...extra };
  // The program must not find a desktop session of the developer's, nor a stray inspector address.
  delete env.WAYLAND_DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.WEBKIT_INSPECTOR_SERVER;
  env.ASAN_OPTIONS = env.ASAN_OPTIONS ?? 'detect_leaks=0';
  // No accessibility bus to look for under Xvfb.
  env.NO_AT_BRIDGE = '1';
  return env;
}

// extraArgs: --target=HOST:PORT attaches the driver to a program already running, instead of
// letting it launch one.
export async function startDriver(env, cwd, extraArgs = []) {
  const port = await freePort();
  const child = spawn(DRIVER, [`--port=${port}`, ...extraArgs], { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  const proc = track(child, 'WebKitWebDriver');
  proc.url = `http://127.0.0.1:${port}`;
  await waitUntil('WebKitWebDriver to listen', async () => {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited:\n${proc.output}`);
    return portOpen(port);
  });
  return proc;
}

export async function startGatewaySim(args = []) {
  const child = spawn(GATEWAY_SIM, ['--port', '0', '--http-port', '0', '--quiet', ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const proc = track(child, 'gateway-sim');
  const m = await waitForOutput(proc, /gateway-sim listening ws=(\d+) http=(\d+)/);
  proc.wsPort = Number(m[1]);
  proc.wsUrl = `ws://127.0.0.1:${proc.wsPort}/`;
  return proc;
}

export async function accountSimGatewayModels() {
  const { stdout } = await execFileP(ACCOUNT_SIM, ['--print-gateway-models']);
  return stdout.trim();
}

export async function startAccountSim(gatewayUrl) {
  const child = spawn(ACCOUNT_SIM, ['--port', '0', '--gateway', gatewayUrl], { stdio: ['ignore', 'pipe', 'pipe'] });
  const proc = track(child, 'account-sim');
  const m = await waitForOutput(proc, /account-sim listening port=(\d+)/);
  proc.port = Number(m[1]);
  proc.baseUrl = `http://127.0.0.1:${proc.port}/api`;
  return proc;
}

// The program started by the test itself, ready for a driver to attach: with --automation, and
// with the address of the inspector server through which the driver reaches it. Unlike a program
// the driver launches, its exit status is the test's to see.
// With automation false the option is left out: the program must then refuse a driver that comes
// to the same address.
export async function startProgram(env, cwd, args = [], { automation = true } = {}) {
  const inspectorPort = await freePort();
  const child = spawn(BIN, [...(automation ? ['--automation'] : []), ...args], {
    env: { ...env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}` },
    cwd,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const proc = track(child, 'pellorand');
  await waitUntil('the program to come up', async () => {
    if (child.exitCode !== null) throw new Error(`the program exited:\n${proc.output}`);
    return automation ? portOpen(inspectorPort) : portOpen(8833);
  });
  proc.target = `127.0.0.1:${inspectorPort}`;
  return proc;
}

// The program that the driver launched: a child of the driver running our binary. Found through
// /proc so that the test can watch it and make sure it ends.
export function programPid(driver) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid !== driver.child.pid) continue;
      const cmd = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      if (cmd[0] === BIN) return Number(entry);
    } catch {
      // the process ended while we looked
    }
  }
  return undefined;
}

export function alive(pid) {
  if (!pid) return false;
  try {
    // A zombie still answers kill(0): read its state instead.
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

export async function endPid(pid, graceMs = 20_000) {
  if (!alive(pid)) return;
  try { process.kill(pid, 'SIGTERM'); } catch { return; }
  try {
    await waitUntil(`process ${pid} to end`, () => !alive(pid), graceMs);
  } catch {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
}

// ---------------------------------------------------------------------------------------------
// WebDriver, spoken over plain HTTP

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`WebDriver ${status}: ${value?.error ?? ''} ${value?.message ?? JSON.stringify(value)}`);
    this.status = status;
    this.code = value?.error;
  }
}

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export class Session {
  constructor(driver, id, capabilities) {
    this.driver = driver;
    this.id = id;
    this.capabilities = capabilities;
  }

  // Launches the program through the driver: the driver passes the options to the binary and tells
  // it where to find the driver in WEBKIT_INSPECTOR_SERVER.
  static async launch(driver, args) {
    const body = {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary: BIN, args: ['--automation', ...args] },
        },
      },
    };
    const value = await request(driver.url, 'POST', '/session', body, WAIT_MS * 2);
    return new Session(driver, value.sessionId, value.capabilities);
  }

  // A session on the program the driver was attached to with --target.
  static async attach(driver, timeoutMs = WAIT_MS * 2) {
    const value = await request(driver.url, 'POST', '/session', { capabilities: { alwaysMatch: {} } }, timeoutMs);
    return new Session(driver, value.sessionId, value.capabilities);
  }

  cmd(method, path, body, timeoutMs) {
    return request(this.driver.url, method, `/session/${this.id}${path}`, body, timeoutMs);
  }

  async end() {
    try {
      await this.cmd('DELETE', '', undefined, 20_000);
    } catch {
      // the window may be gone already
    }
  }

  title() { return this.cmd('GET', '/title'); }
  url() { return this.cmd('GET', '/url'); }
  closeWindow() { return this.cmd('DELETE', '/window'); }

  execute(script, args = []) { return this.cmd('POST', '/execute/sync', { script, args }); }
  executeAsync(script, args = []) { return this.cmd('POST', '/execute/async', { script, args }); }

  // A bound method called from the page's own script: {ok, value} or {ok: false, error}.
  callApp(method, ...args) {
    return this.executeAsync(
      `const [method, args, done] = arguments;
       Promise.resolve()
         .then(() => window.pellorand.api.App[method](...args))
         .then((value) => done({ ok: true, value: value === undefined ? null : value }),
               (e) => done({ ok: false, error: String(e && e.message !== undefined ? e.message : e),
                             isError: e instanceof Error }));`,
      [method, args]);
  }

  async find(selector, using = 'css selector') {
    const v = await this.cmd('POST', '/element', { using, value: selector });
    return v[ELEMENT];
  }
  async findAll(selector, using = 'css selector') {
    const v = await this.cmd('POST', '/elements', { using, value: selector });
    return v.map((e) => e[ELEMENT]);
  }
  // Waits until the element is there and shown.
  async waitFor(selector, using = 'css selector', timeoutMs = WAIT_MS) {
    return waitUntil(`element ${selector}`, async () => {
      for (const e of await this.findAll(selector, using)) {
        if (await this.cmd('GET', `/element/${e}/displayed`)) return e;
      }
      return undefined;
    }, timeoutMs, 200);
  }
  text(element) { return this.cmd('GET', `/element/${element}/text`); }
  // A click that waits out the loading overlay and pop-ups in the way of the element.
  async click(element, timeoutMs = WAIT_MS) {
    await waitUntil('a click that lands', async () => {
      try {
        await this.cmd('POST', `/element/${element}/click`, {});
        return true;
      } catch (e) {
        if (e.code === 'element click intercepted' || e.code === 'element not interactable') return false;
        throw e;
      }
    }, timeoutMs, 200);
  }
  async type(element, text) {
    await this.cmd('POST', `/element/${element}/clear`, {});
    await this.cmd('POST', `/element/${element}/value`, { text });
  }
  async screenshot(name) {
    const b64 = await this.cmd('GET', '/screenshot');
    mkdirSync(ARTIFACTS, { recursive: true });
    const file = join(ARTIFACTS, name);
    writeFileSync(file, Buffer.from(b64, 'base64'));
    return file;
  }
}

async function request(base, method, path, body, timeoutMs = WAIT_MS) {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const text = await res.text();
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new WebDriverError(res.status, { error: 'bad answer', message: text });
  }
  if (!res.ok) throw new WebDriverError(res.status, parsed.value);
  return parsed.value;
}

// ---------------------------------------------------------------------------------------------
// Pictures

// Distinct colours of a picture: a blank or unpainted window has one or two.
export async function colourCount(file) {
  const { stdout } = await execFileP('identify', ['-format', '%k', file]);
  return Number(stdout.trim());
}

// The whole X screen as the X server has it, so what shows is the real window, not the web view's
// own idea of itself.
export async function screenGrab(display, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = join(ARTIFACTS, name);
  await execFileP('import', ['-display', display, '-window', 'root', file]);
  return file;
}

// Top-level windows with the given name on the display. xwininfo (x11-utils) lists them; without
// it ImageMagick's import, which finds a window by its name, tells whether there is one.
export async function windowsNamed(display, name) {
  try {
    const { stdout } = await execFileP('xwininfo', ['-display', display, '-root', '-tree']);
    return stdout.split('\n').filter((l) => l.includes(`"${name}"`)).map((l) => l.trim());
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
  }
  try {
    await execFileP('import', ['-display', display, '-window', name, join(tmpdir(), `pellorand-${process.pid}.png`)]);
    return [`(import found a window named "${name}")`];
  } catch {
    return [];
  }
}

export function saveArtifact(name, text) {
  mkdirSync(ARTIFACTS, { recursive: true });
  writeFileSync(join(ARTIFACTS, name), text);
}

// The part of a process's output worth reading in a failure message: a sanitizer's report from its
// start, else the last lines.
export function excerpt(output, max = 6000) {
  const at = output.indexOf('ERROR: AddressSanitizer');
  const from = at >= 0 ? Math.max(0, output.lastIndexOf('\n', at)) : Math.max(0, output.length - max);
  return output.slice(from, from + max);
}

export function haveAccountSim() {
  return existsSync(ACCOUNT_SIM);
}
