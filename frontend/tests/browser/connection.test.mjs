// Connection help in the key view.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import {
  FakeServices,
  LOGGED_IN,
  backendCalls,
  browserSuite,
  catalogue,
  choose,
  copyToDocs,
  openChoices,
  settle,
  shot,
  waitForMessage,
} from './harness.mjs'

const suite = browserSuite()

const K1 = 'sk-aaaaaaaabbbbbbbbccccccccdddddddd'
const K2 = 'sk-0123456789abcdefghijklmnopqrstuv'
const K3 = 'sk-zzzzzzzzyyyyyyyyxxxxxxxxwwwwwwww'
const KEY_LINES = [`工作|${K1}|1|1700000000`, `测试|${K2}|1|1700000100`, `停用|${K3}|0|1700000200`]

async function open({ keyLines = KEY_LINES, models = ['sim-chat', 'qwen-turbo'], backend = {} } = {}) {
  const services = new FakeServices({ keyLines })
  const o = await suite.open({
    seed: LOGGED_IN,
    hash: '#/mykey',
    services,
    backend: { models: catalogue(models), ...backend },
  })
  await o.page.waitForSelector('.connection-help')
  await settle(o.page, 400)
  await o.page.locator('.connection-help').scrollIntoViewIfNeeded()
  return o
}

const snippet = (page, kind) => page.locator(`.snippet-${kind} .snippet-text`).textContent()

async function tab(page, label) {
  await page.click(`.snippet-tabs .el-tabs__item:has-text("${label}")`)
  await settle(page, 200)
}

describe('connection help', () => {
  it('snippets for the chosen enabled key and subscribed model: key masked on screen, whole in the copy', async () => {
    const { page, context, errors } = await open()
    assert.equal((await page.locator('.connection-help .base-url').textContent()).trim(), 'http://127.0.0.1:8833/v1')
    // only enabled keys to choose from; the first one is chosen
    const keyChoices = await openChoices(page, '.choose-key', 2)
    assert.deepEqual(keyChoices, ['工作 · sk-aaaaa****************dddddddd', '测试 · sk-01234****************opqrstuv'])
    await page.keyboard.press('Escape')
    let curl = await snippet(page, 'curl')
    assert.match(curl, /^curl http:\/\/127\.0\.0\.1:8833\/v1\/chat\/completions \\/)
    assert.match(curl, /'Authorization: Bearer sk-aaaaa\*{16}dddddddd'/)
    assert.match(curl, /"model":"sim-chat"/)
    assert.ok(!(await page.locator('.connection-help').textContent()).includes(K1), 'the whole key is never on screen')
    await shot(page, 'connection-help')
    await shot(page.locator('.connection-help'), 'connection-help-card')
    copyToDocs('connection-help-card', 'connection-help')

    await choose(page, 'choose-key', '测试')
    await choose(page, 'choose-model', 'qwen-turbo')
    curl = await snippet(page, 'curl')
    assert.match(curl, /Bearer sk-01234\*{16}opqrstuv/)
    assert.match(curl, /"model":"qwen-turbo"/)

    await page.click('.snippet-curl .copy-snippet')
    await waitForMessage(page, '复制成功')
    let copied = (await page.evaluate(() => window.__copied)).pop()
    assert.equal(copied, curl.replace('sk-01234****************opqrstuv', K2))

    await tab(page, 'Python')
    const py = await snippet(page, 'python')
    assert.match(py, /client = OpenAI\(base_url="http:\/\/127\.0\.0\.1:8833\/v1", api_key="sk-01234\*{16}opqrstuv"\)/)
    assert.match(py, /model="qwen-turbo"/)
    await tab(page, 'Node.js')
    const js = await snippet(page, 'node')
    assert.match(js, /new OpenAI\(\{ baseURL: "http:\/\/127\.0\.0\.1:8833\/v1", apiKey: "sk-01234\*{16}opqrstuv" \}\)/)
    await page.click('.snippet-node .copy-snippet')
    await page.waitForFunction((n) => window.__copied.length > n, 1)
    copied = (await page.evaluate(() => window.__copied)).pop()
    assert.ok(copied.includes(`apiKey: "${K2}"`))
    await tab(page, '环境变量')
    assert.equal(await snippet(page, 'env'), "export OPENAI_BASE_URL=http://127.0.0.1:8833/v1\nexport OPENAI_API_KEY='sk-01234****************opqrstuv'")
    await page.click('.snippet-env .copy-snippet')
    await page.waitForFunction((n) => window.__copied.length > n, 2)
    assert.equal((await page.evaluate(() => window.__copied)).pop(), `export OPENAI_BASE_URL=http://127.0.0.1:8833/v1\nexport OPENAI_API_KEY=${K2}`)

    await page.click('.copy-base')
    await page.waitForFunction((n) => window.__copied.length > n, 3)
    assert.equal((await page.evaluate(() => window.__copied)).pop(), 'http://127.0.0.1:8833/v1')
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('the base URL is where the local API really listens; disabling the chosen key moves the choice', async () => {
    const { page, context } = await open({ backend: { baseUrl: 'http://127.0.0.1:18833/v1' } })
    assert.equal((await page.locator('.connection-help .base-url').textContent()).trim(), 'http://127.0.0.1:18833/v1')
    assert.match(await snippet(page, 'curl'), /^curl http:\/\/127\.0\.0\.1:18833\/v1\/chat\/completions \\/)
    await choose(page, 'choose-key', '测试')
    await page.locator('.key-table .el-table__body tr', { hasText: '测试' }).locator('.key-switch').click()
    await waitForMessage(page, '已禁用 Key: 测试')
    await settle(page, 300)
    assert.match(await snippet(page, 'curl'), /Bearer sk-aaaaa\*{16}dddddddd/)
    await context.close()
  })

  it('测试连接 succeeds: busy, then outcome, status, time and reply; the call is in the request history', async () => {
    const { page, context } = await open({ backend: { delays: { TestConnection: 600 } } })
    await choose(page, 'choose-model', 'qwen-turbo')
    await page.click('.test-btn')
    await page.waitForSelector('.test-btn.is-loading')
    assert.equal((await page.locator('.test-btn').textContent()).trim(), '测试中...')
    await page.waitForSelector('.test-result.test-ok')
    assert.equal((await page.locator('.test-btn').textContent()).trim(), '测试连接')
    assert.deepEqual(
      await page.locator('.test-result > *').allTextContents().then((a) => a.map((s) => s.trim())),
      ['连接成功', '状态码 200', '用时 42 ms'],
    )
    assert.equal((await page.locator('.test-reply-text').textContent()).trim(), 'echo: 你好')
    assert.deepEqual((await backendCalls(page, 'TestConnection')).map((c) => c.args), [[K1, 'qwen-turbo']])
    await shot(page, 'connection-test-ok')

    await page.click('.to-inspector')
    await page.waitForSelector('.request-table .el-table__body tr')
    await settle(page, 300)
    const cells = (await page.locator('.request-table .el-table__body tr').first().locator('td .cell').allTextContents()).map((s) => s.trim())
    assert.deepEqual(cells.slice(1), ['qwen-turbo', '/v1/chat/completions', '整体', '200', '成功', '40', '42', '0'])
    await page.locator('.request-table .el-table__body tr').first().click()
    await page.waitForSelector('.request-detail')
    assert.equal((await page.locator('.detail-value-key').textContent()).trim(), 'sk-a****dddd')
    assert.equal((await page.locator('.detail-value-gateway').textContent()).trim(), 'ws://127.0.0.1:9101/')
    await context.close()
  })

  it('测试连接 fails: the error, its status and time in red; a call that never got an answer says so', async () => {
    const cases = [
      {
        backend: { testConnection: { ok: false, status: 400, outcome: 'token validation failed', ms: 3, reply: '' } },
        want: ['连接失败', '状态码 400', '用时 3 ms'],
        outcome: 'token validation failed',
        explained: /^Key 未被接受/,
      },
      {
        backend: { testConnection: { ok: false, status: 0, outcome: 'connection refused', ms: 1002, reply: '' } },
        want: ['连接失败', '无 HTTP 应答', '用时 1,002 ms'],
        outcome: 'connection refused',
      },
      { backend: { fail: ['TestConnection'] }, want: ['连接失败', '无 HTTP 应答'], outcome: 'fake backend failure: TestConnection' },
    ]
    for (const [i, c] of cases.entries()) {
      const { page, context } = await open({ backend: c.backend })
      await page.click('.test-btn')
      await page.waitForSelector('.test-result.test-failed')
      assert.deepEqual(await page.locator('.test-result > *:not(.test-outcome)').allTextContents().then((a) => a.map((s) => s.trim())), c.want)
      assert.equal(await page.locator('.test-tag').evaluate((e) => e.classList.contains('el-tag--danger')), true)
      // the program's words under a label in the page's language, explained when common
      const outcome = page.locator('.test-outcome')
      assert.equal((await outcome.locator('.failure-label').textContent()).trim(), 'pellorand 返回：')
      assert.equal((await outcome.locator('.failure-exact').textContent()).trim(), c.outcome)
      assert.equal(await outcome.locator('.failure-exact').evaluate((e) => getComputedStyle(e).color), 'rgb(245, 108, 108)')
      if (c.explained) assert.match(await outcome.locator('.failure-explanation').textContent(), c.explained)
      else assert.equal(await outcome.locator('.failure-explanation').count(), 0)
      if (i === 0) await shot(page, 'connection-test-failed')
      await context.close()
    }
  })

  it('says what to do first: no enabled key, then no subscribed model; the base URL falls back when unknown', async () => {
    let o = await open({ keyLines: [`停用|${K3}|0|1700000200`], backend: { fail: ['LocalApi'] } })
    assert.equal((await o.page.locator('.need-key').textContent()).trim(), '还没有已启用的 Key：请先在上方新增一个 Key 并打开它的开关。')
    assert.equal((await o.page.locator('.connection-help .base-url').textContent()).trim(), 'http://127.0.0.1:8833/v1')
    assert.equal(await o.page.locator('.test-btn').count(), 0)
    await shot(o.page, 'connection-no-key')
    await o.context.close()

    o = await open({ models: [] })
    assert.match(await o.page.locator('.need-model').textContent(), /还没有订阅模型：请先到「模型市场」订阅一个模型。/)
    assert.equal(await o.page.locator('.test-btn').count(), 0)
    await o.page.click('.to-market')
    await o.page.waitForFunction(() => location.hash === '#/modelmarket')
    await o.context.close()
  })
})
