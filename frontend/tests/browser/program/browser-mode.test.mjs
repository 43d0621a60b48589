// Browser mode of the Linux build, end to end: the program serves its page on a loopback listener
// and opens it in a browser (Chromium here); a person logs in against account-sim, subscribes a
// model, makes and enables a key; the official OpenAI client calls the local API with that key and
// the request inspector shows the call. Then what the listener refuses, one program per person,
// the page's word when the local API's port is taken, and the open page while pellorand is stopped
// and started again. Run by CTest (tests/core/shell/browser).
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import net from 'node:net'
import { join } from 'node:path'
import { launchBrowser, ROOT } from '../harness.mjs'
import * as P from './program.mjs'
import { MODEL, callFromPage, enableKey, logIn, mapModelName, messageCall, openMenu, streamedCall, subscribe } from './flow.mjs'

const run = {}
const step = P.steps()

before(async () => {
  Object.assign(run, await P.startWithPeers('browser', ['--ui', 'browser']))
  run.browser = await launchBrowser()
})

after(async () => {
  await run.browser?.close()
  await P.stopAll()
})

describe('the whole flow in the browser', () => {
  let page
  let key

  step('the opened address lets the browser in and shows the login view', async () => {
    const context = await run.browser.newContext({ viewport: { width: 1100, height: 733 }, locale: 'zh-CN' })
    page = await context.newPage()
    run.page = page
    await page.goto(run.opened.url)
    await page.waitForFunction(() => location.hash === '#/login', null, { timeout: P.WAIT_MS })
    // The token is gone from the address; the session is a cookie the page's script cannot read.
    assert.equal(new URL(page.url()).search, '')
    assert.equal(await page.evaluate(() => document.cookie), '')
    const cookies = await context.cookies()
    assert.equal(cookies.length, 1)
    assert.equal(cookies[0].httpOnly, true)
    assert.equal(cookies[0].sameSite, 'Strict')
    const config = await page.evaluate(() => window.pellorand.config)
    assert.equal(config.mode, 'browser')
    assert.equal(config.accountBaseUrl, `http://127.0.0.1:${run.opened.port}/service/account`)
    assert.match(run.program.output, new RegExp(`the page is at http://127\\.0\\.0\\.1:${run.opened.port}/ `))
  })

  step('logging in with phone and codes goes through the page\'s origin to account-sim', async () => {
    await logIn(page)
  })

  step('subscribing a model in the market hands it to the program', async () => {
    await subscribe(page)
  })

  step('a key made and enabled on the key page reaches the program', async () => {
    key = await enableKey(page, 'browser1')
    assert.match(key, /^sk-[a-z0-9]{32}$/)
    run.key = key
  })

  step('the official OpenAI client streams an answer through the local API with that key', async () => {
    const text = await streamedCall(run.apiPort, key, 'a lantern on the harbour wall')
    assert.match(text, /a lantern on the harbour wall/)
  })

  step('the request inspector shows the call', async () => {
    await openMenu(page, '请求记录', '#/requests')
    const rows = page.locator('.request-table .el-table__body tr.el-table__row')
    await P.waitUntil('the call in the inspector', async () => (await rows.count()) === 1)
    assert.match(await rows.first().textContent(), new RegExp(`${MODEL.name}/v1/chat/completions流式200成功`))
    const local = await callFromPage(page, 'LocalApi')
    assert.deepEqual(local.body.result, { base_url: `http://127.0.0.1:${run.apiPort}/v1`, listening: true, paused: false, error: '' })
  })

  step('a model name mapped on the key page answers for the name an agent asks for; the inspector shows both', async () => {
    await mapModelName(page, 'claude-*haiku*')
    const kept = await callFromPage(page, 'ListModelNames')
    assert.deepEqual(kept.body.result, [{ name: 'claude-*haiku*', model: MODEL.name }])
    const text = await messageCall(run.apiPort, key, 'claude-3-5-haiku-latest', 'a gull over the pier')
    assert.match(text, /a gull over the pier/)
    await openMenu(page, '请求记录', '#/requests')
    const rows = page.locator('.request-table .el-table__body tr.el-table__row')
    await P.waitUntil('the mapped call in the inspector', async () => (await rows.count()) === 2)
    assert.match(await rows.first().textContent(), new RegExp(`claude-3-5-haiku-latest → ${MODEL.name}/v1/messages`))
    const file = JSON.parse(readFileSync(join(run.home, 'data', 'model_names.json'), 'utf8'))
    assert.deepEqual(file, { model_names: [{ name: 'claude-*haiku*', model: MODEL.name }] })
  })
})

describe('a recorded call repeated from the inspector', () => {
  const rows = () => run.page.locator('.request-table .el-table__body tr.el-table__row')
  // The drawer of the newest record of `route`, once it has read what pellorand keeps of the call.
  const openRecord = async (route) => {
    await openMenu(run.page, '请求记录', '#/requests')
    await rows().filter({ hasText: route }).first().click()
    await run.page.locator('.request-drawer .record-replay .copy-curl').waitFor({ timeout: P.WAIT_MS })
  }
  const closeDrawer = () => run.page.locator('.request-drawer .el-drawer__close-btn').click()

  step('"copy as curl" gives a command with the key as a variable, which makes the same call again', async () => {
    await openRecord('/v1/chat/completions')
    const before = await rows().count()
    await run.page.evaluate(() => {
      window.__copied = []
      navigator.clipboard.writeText = (t) => (window.__copied.push(t), Promise.resolve())
    })
    await run.page.locator('.record-replay .copy-curl').click()
    const command = await run.page.evaluate(() => window.__copied.at(-1))
    assert.ok(!command.includes(run.key), 'the key itself in the command')
    assert.match(command, /\$PELLORAND_API_KEY/)
    const out = execFileSync('bash', ['-c', command], { env: { ...process.env, PELLORAND_API_KEY: run.key }, encoding: 'utf8' })
    const pieces = out.split('\n').filter((l) => l.startsWith('data: {')).map((l) => JSON.parse(l.slice(6)))
    assert.ok(pieces.length > 1, out)
    assert.match(pieces.map((p) => p.choices[0]?.delta?.content ?? '').join(''), /a lantern on the harbour wall/)
    assert.match(out, /data: \[DONE\]/)
    await closeDrawer()
    await P.waitUntil('the curl call in the inspector', async () => (await rows().count()) === before + 1)
  })

  step('"run again" shows the new answer beside the original one, and the call is recorded like any other', async () => {
    await openRecord('/v1/chat/completions')
    const before = await rows().count()
    const original = run.page.locator('.record-replay .original-answer .answer-text')
    assert.match(await original.textContent(), /a lantern on the harbour wall/)
    await run.page.locator('.record-replay .rerun-btn').click()
    const again = run.page.locator('.record-replay .rerun-answer')
    await again.waitFor({ timeout: P.WAIT_MS })
    assert.match(await again.locator('.answer-text').textContent(), /a lantern on the harbour wall/)
    assert.match(await again.locator('.rerun-meta').textContent(), /^200 · /)
    // Side by side: the two answers share a line.
    const [a, b] = await Promise.all([original.boundingBox(), again.locator('.answer-text').boundingBox()])
    assert.ok(b.x > a.x + a.width - 1 && Math.abs(b.y - a.y) < 2, `${JSON.stringify(a)} ${JSON.stringify(b)}`)
    await closeDrawer()
    await P.waitUntil('the re-run in the inspector', async () => (await rows().count()) === before + 1)
  })
})

describe('one program per person', () => {
  step('a second start hands over to the first, which opens its page again, and ends with 0', async () => {
    const second = P.startProgram(run.home, run.apiPort, { args: [], name: 'pellorand-second' })
    const { code } = await second.exited
    assert.equal(code, 0, second.output)
    assert.match(second.output, /already running for you: it opened its page in your browser again/)
    const again = await run.program.page(1)
    assert.equal(again.port, run.opened.port)
    assert.notEqual(again.url, run.opened.url, 'a fresh token')
    run.reopened = again
  })

  step('the lock and its record are the user\'s alone', () => {
    const folder = join(run.home, 'run', 'pellorand')
    assert.equal(statSync(folder).mode & 0o777, 0o700)
    for (const file of ['instance-' + run.apiPort + '.lock', 'instance-' + run.apiPort + '.json']) {
      assert.equal(statSync(join(folder, file)).mode & 0o777, 0o600, file)
    }
  })
})

describe('what the page\'s listener refuses', () => {
  let cookie
  before(async () => {
    if (run.reopened) cookie = await P.session(run.reopened)
  })

  const page = () => run.opened.port
  const origin = () => `http://127.0.0.1:${page()}`
  const cases = () => [
    { what: 'the page without a session', path: '/', status: 401, html: true },
    { what: 'a wrong token', path: '/?token=' + '0'.repeat(64), status: 401, html: true },
    { what: 'a token used already', path: new URL(run.opened.url).search.replace(/^/, '/'), status: 401, html: true },
    { what: 'a page file without a session', path: '/favicon.ico', status: 401, html: true },
    {
      what: 'a foreign Host with the session (DNS rebinding)',
      path: '/',
      headers: { Cookie: cookie, Host: `attacker.example:${page()}` },
      status: 403,
      html: true,
    },
    {
      what: 'a cross-origin call with the session',
      path: '/bridge/App/ListKeys',
      method: 'POST',
      headers: { Cookie: cookie, Origin: 'http://attacker.example', 'Content-Type': 'application/json' },
      body: '[]',
      status: 403,
    },
    {
      what: 'a call from another program\'s page on the loopback',
      path: '/bridge/App/AddKeys',
      method: 'POST',
      headers: { Cookie: cookie, Origin: 'http://127.0.0.1:1', 'Content-Type': 'application/json' },
      body: '[["sk-planted"]]',
      status: 403,
    },
    {
      what: 'a call without a session',
      path: '/bridge/App/ListKeys',
      method: 'POST',
      headers: { Origin: origin(), 'Content-Type': 'application/json' },
      body: '[]',
      status: 401,
    },
    {
      // Every server on the loopback may have been sent the cookie.
      what: 'a call with the session but without the page\'s secret',
      path: '/bridge/App/ListKeys',
      method: 'POST',
      headers: { Cookie: cookie, Origin: origin(), 'Content-Type': 'application/json' },
      body: '[]',
      status: 401,
    },
    { what: 'the API description, which the page has none of', path: '/openapi.json', status: 404 },
    {
      what: 'the API description with the session',
      path: '/openapi.json',
      headers: { Cookie: cookie },
      status: 404,
    },
    {
      what: 'a call that is not JSON (a form post)',
      path: '/bridge/App/Logout',
      method: 'POST',
      headers: { Cookie: cookie, Origin: origin(), 'Content-Type': 'text/plain', 'X-Pellorand-Page': P.pageSecret(cookie) },
      body: '[]',
      status: 415,
    },
    {
      what: 'a service call without a session',
      path: '/service/account/system/graphCode',
      method: 'POST',
      headers: { Origin: origin(), 'Content-Type': 'application/json' },
      body: '{}',
      status: 403,
    },
    {
      what: 'a service path the page never calls',
      path: '/service/account/admin/deleteEverything',
      method: 'POST',
      headers: { Cookie: cookie, Origin: origin(), 'Content-Type': 'application/json' },
      body: '{}',
      status: 404,
    },
  ]

  step('each refusal in the table, with a page saying how to get back for a visit', async () => {
    assert.ok(cookie, 'a session from the reopened page')
    for (const c of cases()) {
      const r = await P.request(page(), c.path, { method: c.method, headers: c.headers, body: c.body })
      assert.equal(r.status, c.status, `${c.what}: ${r.body}`)
      if (c.html) assert.match(r.body, /Open pellorand again/, c.what)
      else if (c.status !== 404) assert.ok(JSON.parse(r.body).error, c.what)
    }
    const keys = await P.callApp(page(), cookie, 'ListKeys')
    assert.equal(keys.status, 200)
    assert.ok(!keys.body.result.includes('sk-planted'), 'a refused call changed nothing')
  })

  step('the listener binds the loopback address alone', async () => {
    const hex = page().toString(16).toUpperCase().padStart(4, '0')
    const listening = readFileSync('/proc/net/tcp', 'utf8')
      .split('\n')
      .filter((l) => l.split(/\s+/)[2]?.endsWith(`:${hex}`) && l.split(/\s+/)[4] === '0A')
      .map((l) => l.split(/\s+/)[2])
    assert.deepEqual(listening, [`0100007F:${hex}`])
    assert.ok(!readFileSync('/proc/net/tcp6', 'utf8').includes(`:${hex} 00000000000000000000000000000000:0000 0A`))
  })

  step('nothing of the session or the tokens reaches the log', () => {
    const log = readFileSync(join(run.home, 'logs', 'user-agent.log'), 'utf8')
    assert.match(log, new RegExp(`page listening.*http://127\\.0\\.0\\.1:${page()}/`))
    for (const secret of [cookie.split('=')[1], new URL(run.opened.url).searchParams.get('token')]) {
      assert.ok(!log.includes(secret), 'a secret in the log')
      assert.ok(!run.program.output.replace(run.opened.url, '').replace(run.reopened.url, '').includes(secret))
    }
  })
})

describe('the local API\'s port held by another program', () => {
  step('the program runs on, its page on another port, and says why the local API is missing', async () => {
    const holders = []
    const hold = async () => {
      const port = await P.freePort()
      const srv = net.createServer((s) => s.destroy())
      await new Promise((resolve) => srv.listen(port, '127.0.0.1', resolve))
      holders.push(srv)
      return port
    }
    const apiPort = await hold()
    const uiPort = await hold()
    const home = P.freshHome('taken')
    const program = P.startProgram(home, apiPort, { env: { PELLORAND_UI_PORT: String(uiPort) }, name: 'pellorand-taken' })
    try {
      const opened = await program.page(0)
      assert.notEqual(opened.port, uiPort)
      assert.match(program.output, new RegExp(`port ${uiPort} is taken; the page uses port ${opened.port}`))
      // Said once the start-up has tried the port, which may come after the page opened.
      await P.waitUntil('the word on the local API', () =>
        program.output.includes(`the local API is not running: port ${apiPort} is taken by another program`))
      const local = await P.callApp(opened.port, await P.session(opened), 'LocalApi')
      assert.deepEqual(local.body.result, {
        base_url: `http://127.0.0.1:${apiPort}/v1`,
        listening: false,
        paused: false,
        error: `port ${apiPort} is taken by another program`,
      })
    } finally {
      await P.stop(program)
      for (const s of holders) s.close()
    }
  })
})

describe('the services over https', () => {
  step('a call passes only to a service whose certificate is trusted and names its host', async () => {
    const dir = P.freshHome('tls')
    const cert = join(dir, 'cert.pem')
    const key = join(dir, 'key.pem')
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=localhost',
      '-addext', 'subjectAltName=DNS:localhost', '-keyout', key, '-out', cert], { stdio: 'ignore' })
    const port = await P.freePort()
    // Any GET gets a page of the server's own, which stands in for a service's answer here.
    const service = spawn('openssl', ['s_server', '-accept', `127.0.0.1:${port}`, '-cert', cert, '-key', key, '-www',
      '-quiet'], { stdio: ['ignore', 'pipe', 'pipe'] })
    try {
      await P.waitUntil('the TLS server', () => new Promise((resolve) => {
        const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true) })
        s.on('error', () => resolve(false))
      }))
      const cases = [
        { what: 'trusted, host named', url: `https://localhost:${port}/api`, ca: cert, status: 200 },
        { what: 'trusted, another host', url: `https://127.0.0.1:${port}/api`, ca: cert, status: 502 },
        { what: 'not trusted', url: `https://localhost:${port}/api`, ca: undefined, status: 502 },
      ]
      await Promise.all(cases.map(async (c, i) => {
        const home = P.freshHome(`tls-${i}`)
        const env = { PELLORAND_STATS_URL: c.url, PELLORAND_UI_PORT: '0', ...(c.ca ? { PELLORAND_CA_FILE: c.ca } : {}) }
        const program = P.startProgram(home, await P.freePort(), { env, name: `pellorand-tls-${i}` })
        try {
          const opened = await program.page(0)
          const cookie = await P.session(opened)
          const r = await P.request(opened.port, '/service/stats/daily?user_id=1', { headers: { Cookie: cookie } })
          assert.equal(r.status, c.status, `${c.what}: ${r.body}`)
          if (c.status === 502) assert.match(JSON.parse(r.body).error, /tls handshake: certificate verify failed/, c.what)
        } finally {
          await P.stop(program)
        }
      }))
    } finally {
      service.kill('SIGTERM')
    }
  })
})

// For the README: the page in a real browser window, address bar and all. Only when asked for
// (PELLORAND_DOC_SHOTS=1): it needs an X server and a browser with its window.
describe('a picture of browser mode for the README', { skip: !process.env.PELLORAND_DOC_SHOTS }, () => {
  step('the key page in a Chromium window', async () => {
    const shot = join(ROOT, '..', 'docs', 'images', 'browser-mode.png')
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x860x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    })
    try {
      const display = await new Promise((resolve) => xvfb.stdio[3].once('data', (d) => resolve(`:${String(d).trim()}`)))
      const second = P.startProgram(run.home, run.apiPort, { args: [], name: 'pellorand-shot' })
      await second.exited
      const opened = await run.program.page(2)
      // Outside the run's logs, which the test command searches file by file: Chromium leaves sockets.
      const profile = mkdtempSync(join(tmpdir(), 'pellorand-shot-'))
      // A page in another language than the browser's makes it offer a translation over the page.
      mkdirSync(join(profile, 'Default'), { recursive: true })
      writeFileSync(join(profile, 'Default', 'Preferences'), JSON.stringify({ translate: { enabled: false } }))
      const chromium = spawn('/usr/bin/chromium', ['--no-sandbox', '--test-type', '--disable-gpu', '--no-first-run', '--disable-sync',
        '--disable-background-networking', '--password-store=basic', `--user-data-dir=${profile}`,
        '--window-position=0,0', '--window-size=1280,860', '--lang=zh-CN', opened.url],
      { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' })
      try {
        // The page logs in from the stored token of the earlier steps only in their browser; this
        // one shows the login view, which is what a person sees first.
        await P.sleep(8000)
        if (existsSync(shot)) rmSync(shot)
        execFileSync('import', ['-display', display, '-window', 'root', shot])
      } finally {
        chromium.kill('SIGTERM')
        if (chromium.exitCode === null && chromium.signalCode === null) {
          await new Promise((resolve) => chromium.once('exit', resolve))
        }
        rmSync(profile, { recursive: true, force: true })
      }
    } finally {
      xvfb.kill('SIGTERM')
    }
  })
})

describe('pellorand stopped under its open page, then started again', () => {
  const figures = (page = run.page) => page.locator('.stat-value').allTextContents().then((a) => a.map((s) => s.trim()))
  // The services of the first run, the page's port of the first run (so that the tab left open is
  // on the same origin again), and a Downloads folder of the run's own.
  const again = (name) =>
    P.startProgram(run.home, run.apiPort, {
      env: {
        PELLORAND_ACCOUNT_URL: run.account.baseUrl,
        PELLORAND_STATS_URL: run.account.baseUrl,
        PELLORAND_UI_PORT: String(run.opened.port),
        XDG_DOWNLOAD_DIR: join(run.home, 'Downloads'),
      },
      name,
    })
  // A whole completion with the key as any client sends it: {status, body}.
  const plainCall = async (key) => {
    const r = await fetch(`http://127.0.0.1:${run.apiPort}/v1/chat/completions`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ model: MODEL.name, messages: [{ role: 'user', content: 'after a restart' }] }),
    })
    return { status: r.status, body: await r.text() }
  }
  const awayTitle = (title) =>
    run.page.waitForFunction((t) => document.querySelector('.program-away .el-alert__title')?.textContent.trim() === t, title, {
      timeout: P.WAIT_MS,
    })
  const greyed = () => run.page.locator('.routed').evaluate((e) => getComputedStyle(e).filter)

  step('the open page shows the figures of the day', async () => {
    await openMenu(run.page, '首页', '#/')
    await run.page.waitForFunction(() => !document.querySelector('.last-update')?.textContent.includes('2024-01-15 14:30'), null, {
      timeout: P.WAIT_MS,
    })
    run.figures = await figures()
    assert.notDeepEqual(run.figures.slice(1, 4), ['¥ 0.00', '¥ 0.00', '0'], 'account-sim gives figures')
    assert.equal(await run.page.locator('.program-away').count(), 0)
  })

  step('stopped: the page says pellorand is not running and keeps its last figures, greyed', async () => {
    run.program.child.kill('SIGINT')
    assert.equal((await run.program.exited).code, 0, run.program.output)
    await awayTitle('pellorand 没有运行')
    assert.deepEqual(await figures(), run.figures)
    assert.match(await greyed(), /grayscale\(1\)/)
  })

  step('started again, it serves the kept key and models before any page opens; the key is on disk only as its digest', async () => {
    run.program = again('pellorand-again')
    run.reopened = await run.program.page(0)
    assert.equal(run.reopened.port, run.opened.port)
    const text = await streamedCall(run.apiPort, run.key, 'a lamp kept lit through the night')
    assert.match(text, /a lamp kept lit through the night/)
    const data = join(run.home, 'data')
    assert.equal(statSync(data).mode & 0o777, 0o700)
    assert.equal(statSync(join(data, 'session.json')).mode & 0o777, 0o600)
    for (const file of readdirSync(data)) assert.ok(!readFileSync(join(data, file)).includes(run.key), `the key in ${file}`)
    assert.ok(!readFileSync(join(run.home, 'logs', 'user-agent.log')).includes(run.key), 'the key in the log')
  })

  step('the tab left open says it belongs to the last run; a tab the program opens is logged in by itself', async () => {
    await awayTitle('pellorand 已重新运行，本标签页属于上一次运行')
    const fresh = await run.page.context().newPage()
    await fresh.goto(run.reopened.url)
    await fresh.waitForSelector('.dashboard', { timeout: P.WAIT_MS })
    await P.waitUntil('the figures of the day in the new tab', async () =>
      JSON.stringify(await figures(fresh)) === JSON.stringify(run.figures))
    // Its page secret is the last run's: the old tab stays greyed, however the new one fares.
    await awayTitle('pellorand 已重新运行，本标签页属于上一次运行')
    assert.match(await greyed(), /grayscale\(1\)/)
    run.fresh = fresh
  })

  step('the inspector exports the history into the Downloads folder, as JSON Lines and as CSV', async () => {
    const page = run.fresh
    await openMenu(page, '请求记录', '#/requests')
    const rows = page.locator('.request-table .el-table__body tr.el-table__row')
    await P.waitUntil('the calls in the inspector', async () => (await rows.count()) >= 3)
    for (const [item, ext] of [['.export-jsonl', 'jsonl'], ['.export-csv', 'csv']]) {
      await page.locator('.export-btn').click()
      await page.locator(`${item}:visible`).click()
      const done = page.locator('.export-done').last()
      await done.waitFor({ timeout: P.WAIT_MS })
      const m = (await done.textContent()).trim().match(/^已将 (\d+) 条记录写入 (.+)$/)
      assert.ok(m, await done.textContent())
      const [n, path] = [Number(m[1]), m[2]]
      assert.equal(n, await P.waitUntil('the count', async () => {
        const r = await callFromPage(page, 'ListRequests', null)
        return r.body.result.total
      }))
      assert.ok(path.startsWith(join(run.home, 'Downloads', 'pellorand-requests-')) && path.endsWith(`.${ext}`), path)
      const lines = readFileSync(path, 'utf8').split(/\r?\n/).filter((l) => l !== '')
      if (ext === 'jsonl') {
        const records = lines.map((l) => JSON.parse(l))
        assert.equal(records.length, n)
        assert.ok(records.some((r) => r.route === '/v1/chat/completions' && r.model === MODEL.name && r.ok))
      } else {
        assert.equal(lines[0].split(',')[0], 'id')
        assert.equal(lines.length, n + 1)
      }
      await page.locator('.el-message .el-message__closeBtn').first().click().catch(() => {})
    }
  })

  step('a call of the last run cannot be repeated: its request and answer were kept in memory only', async () => {
    const page = run.fresh
    // The oldest: the calls made since the start are kept.
    await page.locator('.request-table .el-table__body tr.el-table__row').last().click()
    const why = page.locator('.request-drawer .replay-not-kept')
    await why.waitFor({ timeout: P.WAIT_MS })
    assert.match(await why.textContent(), /最近 100 次调用的内容（合计至多 16 MiB），从不写入磁盘，重启后即清空/)
    assert.equal(await page.locator('.request-drawer .copy-curl').count(), 0)
    await page.locator('.request-drawer .el-drawer__close-btn').click()
  })

  step('logging out removes what was kept: started again, the key is refused until a page hands it over', async () => {
    const out = await callFromPage(run.fresh, 'Logout')
    assert.equal(out.status, 200)
    assert.ok(!existsSync(join(run.home, 'data', 'session.json')))
    await run.fresh.close()
    run.program.child.kill('SIGINT')
    assert.equal((await run.program.exited).code, 0, run.program.output)
    run.program = again('pellorand-logged-out')
    await run.program.page(0)
    const r = await plainCall(run.key)
    assert.match(r.body, /token validation failed/, `${r.status} ${r.body}`)
  })
})

describe('stopping', () => {
  step('Ctrl-C ends the program in browser mode cleanly, and its lock goes with it', async () => {
    await P.stopCleanly(run.program, run.home)
    const folder = join(run.home, 'run', 'pellorand')
    assert.deepEqual(readdirSync(folder).filter((f) => f.startsWith('instance-')), [])
  })
})
