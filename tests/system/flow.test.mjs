// The whole system as a user meets it: in the real window the user logs in against the account
// simulator, subscribes a model in the market and enables a key; a local program then streams a
// completion with that key through the local API to the gateway simulator, and the inspector shows
// each call; the key page's connection test makes one more. Logging out in the window closes the
// API again. Each step leaves a screenshot under artifacts/.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from '../node/node_modules/openai/index.mjs';
import * as S from './system.mjs';

const PHONE = '13800138000';
const GRAPH_CODE = '1234'; // account-sim's fixed graphic code
const SMS_CODE = '123456'; // and its fixed SMS code
const MODEL = { id: 'sim-chat-v1', name: 'sim-chat' };
const KEY_NAME = 'systest1';

const xpathLiteral = (s) => `'${s}'`;

describe('log in, subscribe, enable a key, call the API, log out', {
  skip: S.haveAccountSim() ? false : `account-sim is not built (${S.ACCOUNT_SIM}): the whole-system flow needs it`,
}, () => {
  const run = {};
  let session;
  let key;

  before(async () => {
    run.xvfb = await S.startXvfb();
    // The gateway serves every model of the account simulator's market.
    run.sim = await S.startGatewaySim(['--models', await S.accountSimGatewayModels(), '--chunks', '4']);
    run.account = await S.startAccountSim(run.sim.wsUrl);
    run.home = S.freshHome('flow');
    assert.equal(await S.portOpen(8833), false, 'port 8833 is taken by another program');
    run.driver = await S.startDriver(S.programEnv(run.xvfb, run.home, {
      PELLORAND_ACCOUNT_URL: run.account.baseUrl,
      PELLORAND_STATS_URL: run.account.baseUrl,
    }), run.home.dir);
    session = run.session = await S.Session.launch(run.driver, ['--log.path', run.home.logs]);
    run.pid = S.programPid(run.driver);
    await S.waitUntil('the local API', () => S.portOpen(8833));
  });

  after(async () => {
    if (run.session) await run.session.end();
    await S.endPid(run.pid);
    await S.stop(run.driver);
    await S.stop(run.account);
    await S.stop(run.sim);
    await S.stop(run.xvfb);
  });

  // Each step builds on the one before: after a failure the rest are skipped, and the window as it
  // was then is kept as a picture.
  let broken;
  const step = (name, fn) => test(name, async (t) => {
    if (broken) {
      t.skip(`needs the step that failed: ${broken}`);
      return;
    }
    try {
      await fn();
    } catch (e) {
      broken = name;
      await session?.screenshot('flow-failed.png').catch(() => {});
      if (run.driver) S.saveArtifact('flow-failed-program.log', run.driver.output);
      throw e;
    }
  });

  const textOf = async (selector) => session.text(await session.waitFor(selector));
  const waitText = (selector, pattern) => S.waitUntil(`${selector} to read ${pattern}`, async () => {
    for (const e of await session.findAll(selector)) {
      if (pattern.test(await session.text(e))) return e;
    }
    return undefined;
  });
  // Text straight from the document, for elements that clip their content (overflow hidden): the
  // visibility rule of WebDriver calls them hidden and their text empty.
  const domText = (selector) => session.execute(
    'const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null;', [selector]);
  const route = async () => new URL(await session.url()).hash;
  const client = () => new OpenAI({ apiKey: key, baseURL: `${S.API}/v1`, maxRetries: 0, timeout: 120_000 });
  const question = 'a kettle sings in the mountain hut';

  step('logging in with phone, graphic code and SMS code leads to the market', async () => {
    assert.equal(await textOf('.login-title'), '用户登录');
    // The captcha box shows the text the account service handed out.
    await S.waitUntil('the captcha text', async () => (await domText('.captcha-box')) === GRAPH_CODE);
    await session.screenshot('flow-1-login.png');

    await session.type(await session.waitFor('.phone-input input'), PHONE);
    await session.type(await session.waitFor('.captcha-input input'), GRAPH_CODE);
    await session.click(await session.waitFor('.code-btn'));
    // The countdown runs only after the service accepted the code request.
    await waitText('.code-btn', /^\d+s$/);
    await waitText('.el-message', new RegExp(SMS_CODE));
    await session.type(await session.waitFor('.code-input input'), SMS_CODE);
    await session.click(await session.waitFor('.login-btn'));

    await S.waitUntil('the market after the login', async () => (await route()) === '#/modelmarket');
    const userId = await S.waitUntil('the user id in the sidebar', () => domText('.sidebar .user-id'));
    assert.match(userId, /^\d+$/);
    const stored = await session.execute(
      `return [localStorage.getItem('pl_user_id'), localStorage.getItem('pl_admin_token'), localStorage.getItem('pl_model_type')];`);
    assert.equal(stored[0], userId);
    assert.ok(stored[1], 'no token in local storage');
    S.registerSecret(stored[1]);
    assert.equal(stored[2], '0');
    await session.waitFor('.market-card');
    await session.screenshot('flow-2-market.png');
  });

  step('subscribing a model in the market hands it to the backend', async () => {
    const card = `//div[contains(@class,'market-card')][.//div[contains(@class,'card-name')][normalize-space()=${xpathLiteral(MODEL.name)}]]`;
    await session.click(await session.waitFor(`${card}//button[contains(@class,'sub-btn')]`, 'xpath'));
    await S.waitUntil('the card to read 已订阅', async () => {
      const b = await session.findAll(`${card}//button[contains(@class,'subscribed')]`, 'xpath');
      return b.length === 1 && (await session.text(b[0])) === '已订阅';
    });
    const listed = await session.callApp('ListModels');
    assert.equal(listed.ok, true);
    assert.deepEqual(listed.value.map((m) => [m.id, m.name, m.address]), [[MODEL.id, MODEL.name, run.sim.wsUrl]]);
    await session.screenshot('flow-3-subscribed.png');
  });

  step('a key created on the key page reaches the backend only once enabled', async () => {
    await session.click(await session.waitFor(
      "//li[contains(@class,'el-menu-item')][contains(normalize-space(.),'我的KEY')]", 'xpath'));
    await S.waitUntil('the key page', async () => (await route()) === '#/mykey');
    await waitText('.my-key .count', /^共0条$/);

    await session.click(await session.waitFor('.new-key-btn'));
    await session.type(await session.waitFor('.el-message-box__input input'), KEY_NAME);
    await session.click(await session.waitFor('.el-message-box__btns .el-button--primary'));
    await waitText('.my-key .count', /^共1条$/);
    await waitText('.key-table .status-tag', /^禁用$/);
    assert.equal(await domText('.key-table .el-table__body tr.el-table__row td:first-child'), KEY_NAME);
    const before = await session.callApp('ListKeys');
    assert.equal((before.value ?? []).length, 0, 'a new key reached the backend before it was enabled');

    await session.click(await session.waitFor('.key-table .key-switch'));
    await waitText('.key-table .status-tag', /^启用$/);
    await waitText('.el-message', new RegExp(`已启用 Key: ${KEY_NAME}`));
    const keys = await S.waitUntil('the key in the backend', async () => {
      const r = await session.callApp('ListKeys');
      return r.value?.length ? r.value : undefined;
    });
    assert.equal(keys.length, 1);
    [key] = keys;
    S.registerSecret(key);
    assert.match(key, /^sk-[a-z0-9]{32}$/);
    assert.equal(await domText('.key-table .masked-key'), `${key.slice(0, 8)}${'*'.repeat(16)}${key.slice(-8)}`);
    await session.screenshot('flow-4-key-enabled.png');
  });

  step('the OpenAI client streams an answer with the enabled key', async () => {
    const stream = await client().chat.completions.create({
      model: MODEL.name, stream: true, messages: [{ role: 'user', content: question }],
    });
    let text = '';
    let pieces = 0;
    for await (const chunk of stream) {
      text += chunk.choices[0]?.delta?.content ?? '';
      pieces += 1;
    }
    assert.ok(pieces > 1, 'the answer did not come as a stream');
    assert.match(text, /a kettle sings in the mountain hut/);
  });

  step('the inspector lists each call through the local API with its outcome', async () => {
    const answer = await client().chat.completions.create({
      model: MODEL.name, messages: [{ role: 'user', content: 'whole, please' }],
    });
    assert.match(answer.choices[0].message.content, /whole, please/);
    await assert.rejects(
      client().chat.completions.create({ model: 'no-such-model', messages: [{ role: 'user', content: 'hello' }] }),
      (e) => e.status === 400 && /model not found/.test(e.message));

    await session.click(await session.waitFor(
      "//li[contains(@class,'el-menu-item')][contains(normalize-space(.),'请求记录')]", 'xpath'));
    await S.waitUntil('the inspector', async () => (await route()) === '#/requests');
    // The table refreshes by itself; the three calls are there, newest first.
    const rows = '.request-table .el-table__body tr.el-table__row';
    await S.waitUntil('three records', async () => (await session.findAll(rows)).length === 3);
    const outcomes = await session.execute(
      `return [...document.querySelectorAll(arguments[0])].map((r) => r.textContent.replace(/\\s+/g, ' ').trim());`, [rows]);
    assert.match(outcomes[0], /no-such-model.*model not found/);
    assert.match(outcomes[1], new RegExp(MODEL.name));
    assert.match(outcomes[2], new RegExp(MODEL.name));
    assert.equal(outcomes.filter((o) => /model not found/.test(o)).length, 1, outcomes.join('\n'));
    const listed = await session.callApp('ListRequests', {});
    assert.equal(listed.ok, true);
    assert.deepEqual(listed.value.records.map((r) => [r.model, r.stream, r.outcome]), [
      ['no-such-model', false, 'model not found'],
      [MODEL.name, false, 'ok'],
      [MODEL.name, true, 'ok'],
    ]);
    await session.screenshot('flow-5-inspector.png');
  });

  step('the connection test on the key page makes a fourth call, which the inspector shows', async () => {
    await session.click(await session.waitFor(
      "//li[contains(@class,'el-menu-item')][contains(normalize-space(.),'我的KEY')]", 'xpath'));
    await S.waitUntil('the key page', async () => (await route()) === '#/mykey');
    await session.click(await session.waitFor('.connection-help .test-btn'));
    await waitText('.connection-help .test-result', /./);
    assert.ok((await session.findAll('.connection-help .test-ok')).length === 1, await domText('.connection-help .test-result'));
    await session.screenshot('flow-6-connection-test.png');
    const listed = await S.waitUntil('the fourth record', async () => {
      const r = await session.callApp('ListRequests', {});
      return r.value?.records?.length === 4 ? r.value : undefined;
    });
    assert.equal(listed.records[0].outcome, 'ok');
    assert.equal(listed.records[0].model, MODEL.name);
  });

  step('after logging out in the window the same call is refused', async () => {
    await session.click(await session.waitFor('.sidebar .logout-btn'));
    await S.waitUntil('the login view', async () => (await route()) === '#/login');
    await session.waitFor('.login-title');
    const token = await session.execute(`return localStorage.getItem('pl_admin_token');`);
    assert.equal(token, null);
    await session.screenshot('flow-7-logged-out.png');
    await assert.rejects(
      client().chat.completions.create({ model: MODEL.name, stream: true, messages: [{ role: 'user', content: question }] }),
      (e) => e.status === 400 && /用户未登录/.test(e.message));
  });
});
