// The program's icon in the notification area under a private X server, on a session bus of the
// test's own with a StatusNotifierWatcher standing in for the desktop's panel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import * as S from './system.mjs';

const WATCHER = new URL('./tray/watcher.py', import.meta.url).pathname;
const CLOSE_WINDOW = new URL('./tray/close_window.py', import.meta.url).pathname;
const DRAW_MENU = new URL('./tray/draw_menu.py', import.meta.url).pathname;
// Debian's Python, which has the packages the watcher uses (python3-dbus, python3-gi).
const PYTHON = '/usr/bin/python3';

// A child of this test, its output kept; stopped in the end whatever happened.
function child(command, args, env) {
  const proc = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const run = { proc, output: '' };
  proc.stdout.on('data', (c) => { run.output += c; });
  proc.stderr.on('data', (c) => { run.output += c; });
  run.exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  return run;
}

// Windows of that name that are shown: GTK also keeps an unmapped leader window of the program's name.
async function shownWindows(display, name) {
  const shown = [];
  for (const line of await S.windowsNamed(display, name)) {
    const id = line.split(' ')[0];
    const { stdout } = await promisify(execFile)('xwininfo', ['-display', display, '-id', id]);
    if (/Map State: IsViewable/.test(stdout)) shown.push(line);
  }
  return shown;
}

async function end(run) {
  if (!run || run.proc.exitCode !== null || run.proc.signalCode !== null) return;
  run.proc.kill('SIGTERM');
  const timer = setTimeout(() => run.proc.kill('SIGKILL'), 20_000);
  await run.exited;
  clearTimeout(timer);
}

// Asks the watcher to choose an item, as a click in the panel's menu would.
async function choose(watcher, label) {
  const before = (watcher.output.match(/^chose /gm) ?? []).length;
  watcher.proc.stdin.write(`${label}\n`);
  await S.waitUntil(`the watcher to choose "${label}"`, () => (watcher.output.match(/^chose /gm) ?? []).length > before);
}

// Whether the local API answers a call over HTTP, with whatever status.
async function answers(port) {
  try {
    const res = await fetch(`http://127.0.0.1:${port}/v1/models`);
    await res.arrayBuffer();
    return res.status > 0;
  } catch {
    return false;
  }
}

const cases = [
  { name: 'started from the menu: the window, the icon, and the window closed to the tray', args: [], window: true },
  { name: 'started with the session: the icon alone, no page', args: ['--autostart'], window: false },
];

for (const c of cases) {
  test(`${c.name}; the icon's quit ends the program with status 0`, async () => {
    const r = {};
    try {
      r.xvfb = await S.startXvfb();
      r.home = S.freshHome('tray');
      r.bus = child('dbus-daemon', ['--session', '--nofork', '--print-address=1'], process.env);
      const address = (await S.waitUntil('the session bus', () => r.bus.output.match(/^(unix:\S+)/m)))[1];
      const port = await S.freePort();
      const env = S.programEnv(r.xvfb, r.home, { PELLORAND_HTTP_PORT: String(port) });
      env.DBUS_SESSION_BUS_ADDRESS = address;
      r.watcher = child(PYTHON, [WATCHER], env);
      await S.waitUntil('the watcher', () => r.watcher.output.includes('watching'));

      r.program = child(S.BIN, ['--log.path', r.home.logs, ...c.args], env);
      await S.waitUntil('the icon to register', () => /^registered /m.test(r.watcher.output));
      const menu = (await S.waitUntil("the icon's menu", () => r.watcher.output.match(/^menu: (.*)$/m)))[1].split(' | ');
      for (const label of ['打开 pellorand', '复制本地 API 地址', '暂停本地 API', '登录系统时启动', '退出 pellorand']) {
        assert.ok(menu.includes(label), `no "${label}" in the menu: ${menu.join(' | ')}`);
      }
      if (c.window) {
        await S.waitUntil('the window', async () => (await shownWindows(r.xvfb.display, 'pellorand')).length > 0);
      } else {
        assert.deepEqual(await shownWindows(r.xvfb.display, 'pellorand'), [], 'a start with the session opens no page');
      }
      // The icon may show before the local API listens: the menu follows when it does.
      await S.waitUntil('the listening local API in the menu', async () => {
        r.watcher.proc.stdin.write('menu\n');
        await S.sleep(200);
        return /^menu: .*本地 API 正在监听 http:\/\/127\.0\.0\.1:\d+\/v1/m.test(r.watcher.output);
      });

      if (c.window) {
        // The menu as a desktop's panel draws it, from what the icon publishes on the bus.
        const [, name, path] = r.watcher.output.match(/^registered (\S+) (\S+)$/m);
        mkdirSync(S.ARTIFACTS, { recursive: true });
        const picture = join(S.ARTIFACTS, 'tray-menu.png');
        const { stdout } = await promisify(execFile)(PYTHON, [DRAW_MENU, name, path, picture], { env, timeout: 30_000 });
        assert.match(stdout, /^drawn \d+x\d+ \d+/m);
        assert.ok((await S.colourCount(picture)) > 8, 'the menu was drawn with its texts');

        // Closed as the person closes it: the window goes, the program and its local API stay.
        // A close asked while the page is still loading can go unheard (seen under Xvfb on a busy
        // machine): it is asked again, as the person would click again.
        const [shown] = await shownWindows(r.xvfb.display, 'pellorand');
        let asked = 0;
        await S.waitUntil('the window to go', async () => {
          if (asked++ % 50 === 0) await promisify(execFile)(PYTHON, [CLOSE_WINDOW, r.xvfb.display, shown.split(' ')[0]], { env });
          return (await shownWindows(r.xvfb.display, 'pellorand')).length === 0;
        }).catch((e) => assert.fail(`${e.message} (closed ${shown}):\n${S.excerpt(r.program.output)}`));
        await S.sleep(1000);
        assert.equal(r.program.proc.exitCode, null, `the program ended with its window:\n${S.excerpt(r.program.output)}`);
        assert.ok(await answers(port), 'the local API answers with the window closed');

        await choose(r.watcher, '打开 pellorand');
        await S.waitUntil('the window again', async () => (await shownWindows(r.xvfb.display, 'pellorand')).length > 0);
      }

      await choose(r.watcher, '退出 pellorand');

      const timer = setTimeout(() => r.program.proc.kill('SIGKILL'), 60_000);
      const { code, signal } = await r.program.exited;
      clearTimeout(timer);
      assert.deepEqual({ code, signal }, { code: 0, signal: null }, S.excerpt(r.program.output));
      const log = readFileSync(join(r.home.logs, 'user-agent.log'), 'utf8').trim().split('\n');
      assert.match(log.at(-1), /server shutdown completed/);
    } finally {
      await end(r.program);
      await end(r.watcher);
      await end(r.bus);
      await S.stop(r.xvfb);
    }
  });
}
