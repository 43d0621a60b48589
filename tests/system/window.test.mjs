// The real program in a real window: WebKitWebDriver launches it on an X server of the test's own,
// and the page's script calls the application object through the real bridge while a local
// program calls the local API, relayed to the gateway simulator.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from '../node/node_modules/openai/index.mjs';
import * as S from './system.mjs';

const KEY = 'sk-system0123456789abcdefghijklmnop';
const client = () => new OpenAI({ apiKey: KEY, baseURL: `${S.API}/v1`, maxRetries: 0, timeout: 120_000 });

// Everything one run of the program needs; torn down in reverse, each step on its own so that one
// failure does not leave the rest running.
async function openWindow(prefix, simArgs) {
  const run = {};
  try {
    run.xvfb = await S.startXvfb();
    run.sim = await S.startGatewaySim(simArgs);
    run.home = S.freshHome(prefix);
    assert.equal(await S.portOpen(8833), false, 'port 8833 is taken by another program');
    run.driver = await S.startDriver(S.programEnv(run.xvfb, run.home), run.home.dir);
    run.session = await S.Session.launch(run.driver, ['--log.path', run.home.logs]);
    run.pid = S.programPid(run.driver);
    assert.ok(run.pid, `no program process under the driver:\n${run.driver.output}`);
    await S.waitUntil('the local API', () => S.portOpen(8833));
    return run;
  } catch (e) {
    await closeRun(run);
    throw e;
  }
}

async function closeRun(run) {
  if (run.session) await run.session.end();
  await S.endPid(run.pid);
  await S.stop(run.driver);
  await S.stop(run.sim);
  await S.stop(run.xvfb);
}

describe('the window and the bridge', () => {
  let run;
  let model;
  before(async () => {
    run = await openWindow('window', ['--chunks', '3']);
    model = {
      id: 'sys-echo', name: 'echo', provider: 'sim', address: run.sim.wsUrl,
      input_price: 1250, output_price: 100, cache_price: 0, latency: 12.5, health_score: 0.75, last_updated: 1700000000,
    };
  });
  after(async () => {
    if (run) await closeRun(run);
  });

  test('the window is titled "pellorand" and shows the rendered login page', async () => {
    const { session, xvfb } = run;
    const heading = await session.waitFor('.login-title');
    assert.equal(await session.text(heading), '用户登录');
    assert.equal(await session.title(), 'pellorand');
    const windows = await S.windowsNamed(xvfb.display, 'pellorand');
    assert.ok(windows.length > 0, 'no X window named "pellorand"');
    // The captcha box is filled by a request the page makes after it is shown; the picture is
    // taken once the page has settled, so it shows the form as the user sees it.
    // On a loaded machine the first paint can trail the elements, so a blank picture is taken again.
    await session.waitFor('.login-btn');
    await S.waitUntil('a painted page in the web view', async () =>
      (await S.colourCount(await session.screenshot('window-login-page.png'))) > 16);
    await S.waitUntil('the window painted on the X server', async () =>
      (await S.colourCount(await S.screenGrab(xvfb.display, 'window-login-screen.png'))) > 16);
  });

  test('models added from the page are listed back unchanged', async () => {
    const { session } = run;
    assert.deepEqual(await session.callApp('ListModels'), { ok: true, value: null });
    assert.deepEqual(await session.callApp('AddModel', model), { ok: true, value: null });
    assert.deepEqual(await session.callApp('ListModels'), { ok: true, value: [model] });
    const listed = await fetch(`${S.API}/v1/models`).then((r) => r.json());
    assert.deepEqual(listed.data.map((m) => m.id), ['echo']);
  });

  test('a key pushed from the page opens the local API to the gateway; logging out closes it', async () => {
    const { session } = run;
    assert.equal((await session.callApp('ListModels')).value?.length, 1, 'the previous test added the model');
    assert.deepEqual(await session.callApp('Login', { id: 7, token: 't' }), { ok: true, value: null });
    assert.deepEqual(await session.callApp('AddKeys', [KEY]), { ok: true, value: null });
    assert.deepEqual(await session.callApp('ListKeys'), { ok: true, value: [KEY] });

    const question = 'the lighthouse keeper counts ships';
    const answer = await client().chat.completions.create({ model: 'echo', messages: [{ role: 'user', content: question }] });
    assert.match(answer.choices[0].message.content, /lighthouse keeper counts ships/);

    assert.deepEqual(await session.callApp('Logout'), { ok: true, value: null });
    await assert.rejects(
      client().chat.completions.create({ model: 'echo', messages: [{ role: 'user', content: question }] }),
      (e) => e.status === 400 && /用户未登录/.test(e.message));
    const raw = await fetch(`${S.API}/v1/chat/completions`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${KEY}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ model: 'echo', messages: [{ role: 'user', content: question }] }),
    });
    assert.equal(raw.status, 400);
    assert.equal(await raw.text(), '用户未登录');
  });

  test('calls with bad arguments reject with the reason and change nothing', async () => {
    const { session } = run;
    const keysBefore = await session.callApp('ListKeys');
    const cases = [
      ['AddKeys', [KEY.replace('sk-', 'sk-x')], /AddKeys/],
      ['Login', ['seven'], /Login/],
      ['DeleteModel', ['sys-echo'], /DeleteModel/],
      ['AddModel', [{ ...model, id: 'sys-other', input_price: 'cheap' }], /AddModel/],
    ];
    for (const [method, args, reason] of cases) {
      const r = await session.callApp(method, ...args);
      assert.equal(r.ok, false, `${method} accepted ${JSON.stringify(args)}`);
      assert.equal(r.isError, true, `${method}: the rejection is not an Error`);
      assert.match(r.error, reason);
    }
    const unknown = await session.executeAsync(
      `const done = arguments[0];
       window.pellorand.call('App', 'Shutdown').then(() => done('resolved'), (e) => done(e.message));`);
    assert.match(unknown, /Shutdown/);
    assert.deepEqual(await session.callApp('ListKeys'), keysBefore);
    assert.deepEqual((await session.callApp('ListModels')).value, [model]);
  });
});

// Here the test starts the program itself and the driver attaches to it, so that the program's
// exit status can be seen: a program the driver launches is the driver's child.
describe('closing the window during a streamed completion', () => {
  const ways = [
    ['the WebDriver "close window" command', (run) => run.session.closeWindow()],
    ['SIGTERM to the program', async (run) => run.program.child.kill('SIGTERM')],
  ];
  for (const [way, close] of ways) {
    test(`${way}: the program waits for the stream, then exits with status 0`, async () => {
      const run = {};
      try {
        run.xvfb = await S.startXvfb();
        // Ten pieces half a second apart: the stream is still running when the window closes.
        run.sim = await S.startGatewaySim(['--chunks', '10', '--chunk-interval-ms', '500']);
        run.home = S.freshHome('close');
        assert.equal(await S.portOpen(8833), false, 'port 8833 is taken by another program');
        const env = S.programEnv(run.xvfb, run.home);
        run.program = await S.startProgram(env, run.home.dir, ['--log.path', run.home.logs]);
        run.driver = await S.startDriver(env, run.home.dir, [`--target=${run.program.target}`]);
        const session = run.session = await S.Session.attach(run.driver);
        await session.waitFor('.login-title');
        await session.callApp('AddModel', { id: 'slow', name: 'slow', provider: 'sim', address: run.sim.wsUrl });
        await session.callApp('Login', { id: 9, token: 'closing' });
        await session.callApp('AddKeys', [KEY]);
        await S.waitUntil('the local API', () => S.portOpen(8833));

        const stream = await client().chat.completions.create({
          model: 'slow', stream: true, messages: [{ role: 'user', content: 'one two three four five six seven eight' }],
        });
        const pieces = [];
        let closing;
        let exitedDuringStream = false;
        for await (const chunk of stream) {
          pieces.push(chunk.choices[0]?.delta?.content ?? '');
          if (!closing) closing = close(run);
          if (run.program.child.exitCode !== null) exitedDuringStream = true;
        }
        await closing;
        assert.equal(exitedDuringStream, false, 'the program ended while the stream was still running');
        assert.ok(pieces.length >= 10, `the stream ended early after ${pieces.length} pieces`);
        assert.match(pieces.join(''), /one two three four five six seven eight/);

        const timer = setTimeout(() => run.program.child.kill('SIGKILL'), 60_000);
        const { code, signal } = await run.program.exited;
        clearTimeout(timer);
        assert.deepEqual(await S.windowsNamed(run.xvfb.display, 'pellorand'), []);
        assert.match(run.program.output, /server shutdown completed/);
        assert.deepEqual({ code, signal }, { code: 0, signal: null }, S.excerpt(run.program.output));
      } finally {
        if (run.session) await run.session.end();
        await S.stop(run.program);
        await S.stop(run.driver);
        await S.stop(run.sim);
        await S.stop(run.xvfb);
      }
    });
  }
});

test('without --automation the program refuses a driver that finds it', async () => {
  const run = {};
  try {
    run.xvfb = await S.startXvfb();
    run.home = S.freshHome('noauto');
    assert.equal(await S.portOpen(8833), false, 'port 8833 is taken by another program');
    const env = S.programEnv(run.xvfb, run.home);
    run.program = await S.startProgram(env, run.home.dir, ['--log.path', run.home.logs], { automation: false });
    // The window is up and its page is served before the driver comes.
    await S.waitUntil('the window', async () => (await S.windowsNamed(run.xvfb.display, 'pellorand')).length > 0);
    run.driver = await S.startDriver(env, run.home.dir, [`--target=${run.program.target}`]);
    // WebKit does not start the session, so the driver never gets one to hand out: the request
    // fails or hangs. Half a minute is far longer than a session takes with --automation.
    await assert.rejects(S.Session.attach(run.driver, 30_000),
      (e) => e instanceof S.WebDriverError || e.name === 'TimeoutError');
    assert.equal(run.program.child.exitCode, null, 'the program ended when a driver knocked');
  } finally {
    await S.stop(run.program);
    await S.stop(run.driver);
    await S.stop(run.xvfb);
  }
});
