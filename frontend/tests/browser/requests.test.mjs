// Request inspector.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import {
  FakeServices,
  LANGUAGES,
  LOGGED_IN,
  backendCalls,
  browserSuite,
  catalogue,
  choose,
  copyToDocs,
  makeRecord,
  messageType,
  openChoices,
  setVisibility,
  settle,
  shot,
  waitForMessage,
} from './harness.mjs'

const suite = browserSuite()

const K1 = 'sk-aaaaaaaabbbbbbbbccccccccdddddddd'
const K1_MASKED = 'sk-a****dddd'
const K2_MASKED = 'sk-0****stuv'
const MODELS = ['sim-chat', 'qwen-turbo', 'DeepSeek-Chat']

const FAILURES = [
  { outcome: 'token validation failed', status: 400 },
  { outcome: 'model not found', status: 400 },
  { outcome: 'Internal: gateway connection lost', status: 400, gateway: 'ws://127.0.0.1:9100/', first_byte_ms: null, stream: true },
  { outcome: 'timeout', status: 400, gateway: 'ws://127.0.0.1:9100/' },
]

/** 30 calls over the last 20 hours, newest last: three models, two keys, every seventh one failed. */
function history(now = Date.now()) {
  const out = []
  for (let i = 0; i < 30; i++) {
    const fail = i % 7 === 3 ? FAILURES[Math.floor(i / 7) % FAILURES.length] : null
    out.push(
      makeRecord(now - (30 - i) * 2_400_000 + 5_000, {
        model: MODELS[i % 3],
        key: i % 4 === 0 ? K2_MASKED : K1_MASKED,
        stream: i % 2 === 0,
        events: i % 2 === 0 ? 9 + (i % 5) : 0,
        first_byte_ms: 80 + ((i * 37) % 200),
        total_ms: 300 + ((i * 71) % 900),
        ...(fail ? { ok: false, first_byte_ms: null, total_ms: 12 + i, gateway: '', bytes_out: fail.outcome.length, ...fail } : {}),
      }),
    )
  }
  return out
}

const rows = (page) => page.locator('.request-table .el-table__body tr')
const cellTexts = (page, col) =>
  page.locator(`.request-table .el-table__body tr td:nth-child(${col}) .cell`).allTextContents().then((a) => a.map((s) => s.trim()))
const figure = (page, name) => page.locator(`.figure-${name} .figure-value`).textContent().then((s) => s.replace(/\s+/g, ' ').trim())

async function open(opts = {}) {
  const services = opts.services ?? new FakeServices({ keyLines: [`工作|${K1}|1|1700000000`] })
  const o = await suite.open({
    seed: LOGGED_IN,
    hash: '#/requests',
    services,
    ...opts,
    backend: { models: catalogue(MODELS), keys: [K1], ...(opts.backend ?? {}) },
  })
  await o.page.waitForSelector('.requests-view')
  await settle(o.page, 400)
  return o
}

describe('request inspector', () => {
  it('empty: the first-call guide with the real base URL, a curl line and the way to the connection help', async () => {
    const { page, context, errors } = await open({ backend: { baseUrl: 'http://127.0.0.1:18833/v1' } })
    await page.waitForSelector('.requests-empty')
    assert.equal((await page.locator('.requests-view .title').textContent()).trim(), '请求记录')
    assert.equal((await page.locator('.side-menu .el-menu-item.is-active').textContent()).trim(), '请求记录')
    assert.equal((await page.locator('.empty-title').textContent()).trim(), '还没有请求记录')
    assert.equal((await page.locator('.empty-base').textContent()).trim(), 'http://127.0.0.1:18833/v1')
    const curl = await page.locator('.empty-curl').textContent()
    assert.match(curl, /^curl http:\/\/127\.0\.0\.1:18833\/v1\/chat\/completions \\/)
    assert.match(curl, /'Authorization: Bearer <你的Key>'/)
    assert.match(curl, /"model":"DeepSeek-Chat"/) // the first subscribed model, by name
    assert.equal(await page.locator('.request-table').count(), 0)
    await shot(page, 'requests-empty')
    await page.click('.open-help')
    await page.waitForSelector('.connection-help')
    assert.match(page.url(), /#\/mykey\?help=1$/)
    assert.ok(await page.locator('.connection-help').isVisible())
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('filled: newest first, failures marked, paging with the total, figures, chart and per-model figures', async () => {
    const { page, context, errors } = await open({ backend: { requests: history() } })
    await page.waitForSelector('.request-table .el-table__body tr')
    await page.waitForSelector('.latency-chart canvas')
    assert.equal(await rows(page).count(), 20)
    const times = await cellTexts(page, 1)
    assert.deepEqual(times, [...times].sort().reverse(), 'newest first')
    assert.equal((await page.locator('.pager .el-pagination__total').textContent()).trim(), '共 30 条')
    // calls 24, 17, 10 and 3 failed; on the first page (newest 20: calls 29..10) three of them
    const failed = page.locator('.request-table .el-table__body tr.failed-row')
    assert.equal(await failed.count(), 3)
    assert.deepEqual(
      (await failed.locator('.outcome-text').allTextContents()).map((s) => s.trim()),
      ['timeout', 'Internal: gateway connection lost', 'model not found'],
    )
    assert.equal((await failed.first().locator('.outcome-tag').textContent()).trim(), '失败')
    assert.equal((await failed.first().locator('td:nth-child(7)').textContent()).trim(), '—')
    const ok = rows(page).first()
    assert.deepEqual(
      (await ok.locator('td .cell').allTextContents()).slice(1).map((s) => s.trim()),
      ['DeepSeek-Chat', '/v1/chat/completions', '整体', '200', '成功', '153', '559', '0'],
    )
    assert.equal(await figure(page, 'count'), '30')
    assert.equal(await figure(page, 'failed'), '4')
    assert.equal(await figure(page, 'rate'), '13.3%')
    assert.match(await figure(page, 'first-byte'), /^\d+ \/ \d+ ms$/)
    assert.deepEqual((await page.locator('.model-row .model-name').allTextContents()).map((s) => s.trim()), ['DeepSeek-Chat', 'qwen-turbo', 'sim-chat'])
    assert.match(await page.locator('.model-row').nth(2).locator('.model-counts').textContent(), /10 次 · 失败 2 · 错误率 20%/)
    await shot(page, 'requests-filled')
    // the picture for the README: the whole view in one tall window
    await page.setViewportSize({ width: 1100, height: 1400 })
    await settle(page, 600)
    await shot(page, 'requests-view')
    copyToDocs('requests-view')
    await page.setViewportSize({ width: 1100, height: 733 })

    // page 2 holds the 10 oldest
    await page.click('.pager .el-pager li:has-text("2")')
    await settle(page, 300)
    assert.equal(await rows(page).count(), 10)
    assert.equal((await backendCalls(page, 'ListRequests')).pop().args[0].page, 2)

    // every question the page asked passed the backend's checks
    assert.equal(await page.locator('.history-unavailable').count(), 0)
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('a call that lands shows within a refresh, without a reload', async () => {
    const { page, context } = await open({ backend: { requests: history() } })
    await page.waitForSelector('.request-table .el-table__body tr')
    await page.evaluate((rec) => window.__fakeHistory.add([{ ...rec, started_at: Date.now() }]), makeRecord(0, { model: 'fresh-model', total_ms: 4321 }))
    await page.waitForFunction(() => document.querySelector('.request-table .el-table__body tr td:nth-child(2)')?.textContent.trim() === 'fresh-model', null, { timeout: 6000 })
    assert.equal((await page.locator('.pager .el-pagination__total').textContent()).trim(), '共 31 条')
    assert.equal(await figure(page, 'count'), '31')
    await context.close()
  })

  it('filtered: outcome, model, key (named when the key is known) and time range narrow list and figures', async () => {
    const { page, context } = await open({ backend: { requests: history() } })
    await page.waitForSelector('.request-table .el-table__body tr')
    await page.click('.filter-outcome .filter-failed')
    await settle(page, 300)
    assert.equal(await rows(page).count(), 4)
    assert.equal(await page.locator('.request-table .el-table__body tr.failed-row').count(), 4)
    assert.equal((await page.locator('.pager .el-pagination__total').textContent()).trim(), '共 4 条')
    assert.equal(await figure(page, 'count'), '30', 'the figures cover the whole range')
    let asked = (await backendCalls(page, 'ListRequests')).pop().args[0]
    assert.equal(asked.outcome, 'failed')
    assert.equal(asked.page, 1)

    await page.click('.filter-outcome .filter-all')
    await choose(page, 'filter-model', 'sim-chat')
    assert.equal(await rows(page).count(), 10)
    assert.deepEqual([...new Set(await cellTexts(page, 2))], ['sim-chat'])
    // models come from the catalogue and from the records
    const modelChoices = await openChoices(page, '.filter-model', 3)
    assert.deepEqual(modelChoices, ['DeepSeek-Chat', 'qwen-turbo', 'sim-chat'])
    await page.keyboard.press('Escape')

    const keyChoices = await openChoices(page, '.filter-key', 2)
    assert.deepEqual(keyChoices, [`${K2_MASKED}`, `工作 · ${K1_MASKED}`])
    await page.locator('.el-select-dropdown:visible .el-select-dropdown__item', { hasText: K2_MASKED }).click()
    await settle(page, 300)
    asked = (await backendCalls(page, 'ListRequests')).pop().args[0]
    assert.deepEqual({ model: asked.model, key: asked.key, outcome: asked.outcome }, { model: 'sim-chat', key: K2_MASKED, outcome: '' })
    // calls 0, 12 and 24 are sim-chat with the second key; 24 failed
    assert.equal(await rows(page).count(), 3)
    await shot(page, 'requests-filtered')

    // nothing matches: the table says so, and the filters can be reset
    await page.click('.filter-outcome .filter-ok')
    await choose(page, 'filter-range', '最近15分钟')
    assert.equal((await page.locator('.request-table .el-table__empty-text').textContent()).trim(), '没有符合条件的记录')
    assert.equal(await page.locator('.requests-empty').count(), 0)
    await page.click('.reset-filters')
    await settle(page, 300)
    assert.equal(await rows(page).count(), 20)
    asked = (await backendCalls(page, 'ListRequests')).pop().args[0]
    assert.deepEqual({ model: asked.model, key: asked.key, outcome: asked.outcome }, { model: '', key: '', outcome: '' })
    await context.close()
  })

  it('detail: a row opens a drawer with every field of the record', async () => {
    const { page, context } = await open({ backend: { requests: history() } })
    await page.waitForSelector('.request-table .el-table__body tr.failed-row')
    // call 17: the gateway's error record on a stream
    await page.locator('.request-table .el-table__body tr.failed-row', { hasText: 'gateway connection lost' }).click()
    await page.waitForSelector('.request-detail')
    await settle(page, 400)
    const labels = (await page.locator('.request-detail .el-descriptions__label').allTextContents()).map((s) => s.trim())
    assert.deepEqual(labels, ['编号', '开始时间', '路径', '模型', '请求的模型名', 'Key', '方式', '状态码', '成功', '结果', '首字节时间', '总耗时', '事件数', '收到字节', '发出字节', '网关'])
    const value = async (f) => (await page.locator(`.request-detail .detail-value-${f}`).textContent()).trim()
    assert.equal(await value('id'), '18')
    assert.match(await value('started_at'), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$/)
    assert.equal(await value('model'), 'DeepSeek-Chat')
    assert.equal(await value('key'), K1_MASKED)
    assert.equal(await value('stream'), '流式')
    assert.equal(await value('status'), '400')
    assert.equal(await value('ok'), '否')
    // the program's words under a label in the page's language, and what they mean
    const outcome = page.locator('.request-detail .detail-value-outcome')
    assert.equal((await outcome.locator('.failure-label').textContent()).trim(), 'pellorand 返回：')
    assert.equal((await outcome.locator('.failure-exact').textContent()).trim(), 'Internal: gateway connection lost')
    assert.match(await outcome.locator('.failure-explanation').textContent(), /^无法连接到这个模型的网关/)
    assert.equal(await value('first_byte_ms'), '（未写出任何内容）')
    assert.equal(await value('total_ms'), '29 ms')
    assert.equal(await value('bytes_in'), '96 B')
    assert.equal(await value('bytes_out'), '33 B')
    assert.equal(await page.locator('.request-detail .detail-value-bytes_out').getAttribute('title'), '33 B')
    assert.equal(await value('gateway'), 'ws://127.0.0.1:9100/')
    await shot(page, 'requests-detail')
    // a call that went well reads so in the page's language
    await page.keyboard.press('Escape')
    await page.waitForSelector('.request-detail', { state: 'hidden' })
    await rows(page).first().click()
    await page.waitForFunction(() => document.querySelector('.request-detail .detail-value-id')?.textContent.trim() === '30')
    assert.equal(await value('outcome'), '成功')
    await context.close()
  })

  it('failures: every kind of outcome text in red, the error rate and failure bars', async () => {
    const now = Date.now()
    const recs = [
      'token validation failed',
      '用户未登录',
      'model not found',
      'timeout',
      'client disconnected',
      'connection not available',
      'Internal: gateway connection lost',
    ].map((outcome, i) => makeRecord(now - (7 - i) * 60_000, { outcome, ok: false, status: 400, first_byte_ms: null, total_ms: 5 + i, key: i === 1 ? '' : K1_MASKED, gateway: '' }))
    recs.push(makeRecord(now - 30_000, { model: 'qwen-turbo' }))
    const { page, context } = await open({ backend: { requests: recs } })
    await page.waitForSelector('.request-table .el-table__body tr')
    await page.click('.filter-range')
    await page.locator('.el-select-dropdown:visible .el-select-dropdown__item', { hasText: '最近15分钟' }).click()
    await settle(page, 500)
    assert.equal(await page.locator('.request-table .el-table__body tr.failed-row').count(), 7)
    assert.deepEqual(
      (await page.locator('.failed-row .outcome-text').allTextContents()).map((s) => s.trim()),
      ['Internal: gateway connection lost', 'connection not available', 'client disconnected', 'timeout', 'model not found', '用户未登录', 'token validation failed'],
    )
    const colour = await page.locator('.failed-row .outcome-text').first().evaluate((e) => getComputedStyle(e).color)
    assert.equal(colour, 'rgb(245, 108, 108)')
    // the program's exact words, and on hover a label and what the common ones mean
    const hover = (text) => page.locator('.failed-row .outcome-text', { hasText: text }).getAttribute('title')
    assert.equal(await hover('model not found'), 'pellorand 返回： model not found\npellorand 中没有这个模型：请在「模型市场」订阅它，或检查调用中的模型名。')
    assert.match(await hover('用户未登录'), /\npellorand 还没有登录/)
    assert.match(await hover('connection not available'), /\n无法连接到这个模型的网关/)
    assert.equal(await hover('client disconnected'), 'pellorand 返回： client disconnected')
    assert.equal(await figure(page, 'rate'), '87.5%')
    assert.ok(await page.locator('.figure-rate .figure-value.bad').count())
    assert.equal(await figure(page, 'first-byte'), '120 / 120 ms')
    const summary = (await backendCalls(page, 'RequestSummary')).pop().args[0]
    assert.equal(summary.buckets, 15)
    assert.equal(summary.to - summary.from, 15 * 60_000)
    await page.waitForSelector('.latency-chart canvas')
    await shot(page, 'requests-failures')
    await context.close()
  })

  it('unavailable: the reason instead of the table, polling on, and the table back when the history is', async () => {
    const { page, context } = await open({ backend: { requests: history(), unavailable: 'database is locked' } })
    await page.waitForSelector('.history-unavailable')
    assert.equal((await page.locator('.history-unavailable .el-result__title').textContent()).trim(), '请求记录不可用')
    assert.equal((await page.locator('.unavailable-reason').textContent()).trim(), 'database is locked')
    assert.equal(await page.locator('.request-table').count(), 0)
    assert.equal(await page.locator('.requests-empty').count(), 0)
    await shot(page, 'requests-unavailable')
    await page.evaluate(() => window.__fakeHistory.setUnavailable(''))
    await page.waitForSelector('.request-table .el-table__body tr', { timeout: 6000 })
    assert.equal(await page.locator('.history-unavailable').count(), 0)
    await context.close()
  })

  it('in English when the shell asks for it', async () => {
    const { page, context } = await open({ backend: { unavailable: 'unable to open database file', config: { locale: 'en' } } })
    await page.waitForSelector('.history-unavailable')
    assert.equal((await page.locator('.history-unavailable .el-result__title').textContent()).trim(), 'history unavailable')
    assert.equal((await page.locator('.requests-view .title').textContent()).trim(), 'Requests')
    assert.equal((await page.locator('.side-menu .el-menu-item.is-active').textContent()).trim(), 'Requests')
    await context.close()
  })

  it('export: every record the filters select, not just the page, in either form; where it went or why not, in both languages', async () => {
    const cases = [
      { locale: 'zh', item: '.export-csv', format: 'csv', said: '已将 30 条记录写入 /home/person/Downloads/pellorand-requests-20261218-101500.csv', type: 'success' },
      { locale: 'en', item: '.export-jsonl', format: 'jsonl', said: '30 records written to /home/person/Downloads/pellorand-requests-20261218-101500.jsonl', type: 'success' },
      { locale: 'zh', item: '.export-jsonl', format: 'jsonl', fails: 'make /home/person/Downloads: Permission denied', said: '导出失败：ExportRequests: make /home/person/Downloads: Permission denied', type: 'error' },
      { locale: 'en', item: '.export-csv', format: 'csv', fails: 'disk full', said: 'Export failed: ExportRequests: disk full', type: 'error' },
    ]
    for (const c of cases) {
      const { page, context, errors } = await open({
        backend: { requests: history(), config: LANGUAGES[c.locale].config, ...(c.fails ? { exportFails: c.fails } : {}) },
      })
      await page.waitForSelector('.request-table .el-table__body tr')
      assert.equal((await page.locator('.export-btn').textContent()).trim(), c.locale === 'en' ? 'Export' : '导出')
      await page.click('.export-btn')
      await page.locator(`${c.item}:visible`).click()
      await waitForMessage(page, c.said)
      assert.equal(await messageType(page, c.said), c.type, c.said)
      const [call] = await backendCalls(page, 'ExportRequests')
      assert.equal(call.args[1], c.format)
      // The filters and the time range of the list, from its first record on.
      assert.equal(call.args[0].page, 1)
      assert.ok(call.args[0].from > 0)
      assert.deepEqual(errors, [])
      await context.close()
    }
  })

  it('repeat: a kept call copied as curl and run again beside the original; a call not kept says why', async () => {
    const sse = (...pieces) => pieces.map((p) => `data: {"choices":[{"delta":{"content":${JSON.stringify(p)}}}]}\n\n`).join('') + 'data: [DONE]\n\n'
    const request = `{"model":"sim-chat","stream":true,"messages":[{"role":"user","content":"it's \\"here\\""}]}`
    const recent = { 30: { target: '/v1/chat/completions', stream: true, request, answer: sse('Hel', 'lo') } }
    const cases = [
      { locale: 'zh', rerun: { status: 200, failure: '', ms: 12, stream: true, answer: sse('Hi ', 'again') }, shown: 'Hi again', meta: '200 · 12 ms' },
      { locale: 'en', rerun: { status: 0, failure: 'local API not reachable: Connection refused', ms: 3, stream: true, answer: '' }, shown: 'local API not reachable: Connection refused', meta: '3 ms' },
      { locale: 'en', rerunFails: 'record 30: its request is no longer kept', said: 'Running again failed: RerunRequest: record 30: its request is no longer kept' },
    ]
    for (const c of cases) {
      const { page, context, errors } = await open({
        backend: { requests: history(), config: LANGUAGES[c.locale].config, baseUrl: 'http://127.0.0.1:9000/api/v1', recent, rerun: c.rerun, rerunFails: c.rerunFails },
      })
      await page.waitForSelector('.request-table .el-table__body tr')
      // Record 29 was not kept.
      await rows(page).nth(1).click()
      await page.waitForSelector('.request-drawer .replay-not-kept')
      assert.match(await page.locator('.replay-not-kept').textContent(), c.locale === 'en' ? /the last 100 calls \(at most 16 MiB in all\) in memory only/ : /最近 100 次调用的内容（合计至多 16 MiB）/)
      await page.keyboard.press('Escape')
      await page.waitForSelector('.request-drawer', { state: 'hidden' })
      await rows(page).first().click()
      await page.waitForSelector('.request-drawer .copy-curl')
      assert.equal((await page.locator('.original-answer .answer-text').textContent()).trim(), 'Hello')
      assert.match(await page.locator('.replay-hint').textContent(), c.locale === 'en' ? /reads the key from \$PELLORAND_API_KEY;/ : /从 \$PELLORAND_API_KEY 读取 Key/)
      await page.click('.copy-curl')
      const copied = await page.evaluate(() => window.__copied.at(-1))
      assert.equal(copied, [
        'curl -N http://127.0.0.1:9000/v1/chat/completions \\',
        '  -H "Authorization: Bearer $PELLORAND_API_KEY" \\',
        "  -H 'Content-Type: application/json' \\",
        `  --data-binary '${request.replace(/'/g, "'\\''")}'`,
      ].join('\n'))
      await page.click('.rerun-btn')
      if (c.said) {
        await waitForMessage(page, c.said)
        assert.equal(await messageType(page, c.said), 'error')
        assert.equal(await page.locator('.rerun-answer').count(), 0)
      } else {
        await page.waitForSelector('.rerun-answer')
        assert.equal((await page.locator('.rerun-answer .answer-text').textContent()).trim(), c.shown)
        assert.equal((await page.locator('.rerun-answer .rerun-meta').textContent()).trim(), c.meta)
        if (c.locale === 'zh') await shot(page, 'requests-rerun')
      }
      assert.deepEqual((await backendCalls(page, 'RerunRequest')).map((x) => x.args), [[30]])
      assert.deepEqual(errors, [])
      await context.close()
    }
  })

  it('clear: behind a confirmation; cancel keeps everything, confirm empties the table', async () => {
    const { page, context } = await open({ backend: { requests: history() } })
    await page.waitForSelector('.request-table .el-table__body tr')
    await page.click('.clear-btn')
    await page.waitForSelector('.el-message-box')
    assert.equal((await page.locator('.el-message-box__title').textContent()).trim(), '清空记录')
    assert.equal((await page.locator('.el-message-box__message').textContent()).trim(), '确定要清空全部请求记录吗？此操作不可恢复。')
    await shot(page, 'requests-confirm-clear')
    await page.click('.el-message-box__btns .el-button:not(.el-button--primary)')
    await page.waitForSelector('.el-message-box', { state: 'hidden' })
    assert.equal((await backendCalls(page, 'ClearRequests')).length, 0)
    assert.equal(await rows(page).count(), 20)
    await page.click('.clear-btn')
    await page.waitForSelector('.el-message-box')
    await page.click('.el-message-box__btns .el-button--primary')
    await waitForMessage(page, '已清空 30 条记录')
    assert.equal(await messageType(page, '已清空 30 条记录'), 'success')
    await page.waitForSelector('.requests-empty')
    assert.equal((await backendCalls(page, 'ClearRequests')).length, 1)
    assert.equal(await page.locator('.request-table').count(), 0)
    await context.close()
  })

  it('polling: about every 2 s while shown; nothing while hidden; at once when shown again; nothing after leaving', async () => {
    const { page, context } = await open({ backend: { requests: history() } })
    await page.waitForSelector('.request-table .el-table__body tr')
    const count = async () => (await backendCalls(page, 'ListRequests')).length
    const first = await count()
    await page.waitForFunction((n) => JSON.parse(sessionStorage.getItem('__fake_backend')).calls.filter((c) => c.name === 'ListRequests').length > n, first, { timeout: 5000 })

    await setVisibility(page, 'hidden')
    await page.waitForTimeout(100)
    const hidden = await count()
    await page.waitForTimeout(4500)
    assert.equal(await count(), hidden, 'no call while hidden')
    await setVisibility(page, 'visible')
    await page.waitForTimeout(100)
    assert.equal(await count(), hidden + 1, 'one call at once when shown again')

    await page.click('.side-menu .el-menu-item:has-text("我的KEY")')
    await page.waitForSelector('.my-key')
    await page.waitForTimeout(100)
    const left = await count()
    await page.waitForTimeout(4500)
    assert.equal(await count(), left, 'no call once the view is gone')
    await context.close()
  })
})
