// Dashboard.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import {
  FakeServices,
  LANGUAGES,
  LOGGED_IN,
  backendCalls,
  backendModels,
  browserSuite,
  clearToasts,
  notificationTexts,
  notificationType,
  settle,
  shot,
  waitForNotification,
} from './harness.mjs'

const suite = browserSuite()

const value = (page, card) => page.locator(`.${card} .stat-value`).textContent().then((t) => t.trim())

describe('dashboard', () => {
  it('cards, restore on mount, trend chart with tooltip', async () => {
    const services = new FakeServices({
      selectedPublic: ['model-id-003'],
      keyLines: ['工作|sk-aaaaaaaabbbbbbbbccccccccdddddddd|1|1700000000'],
    })
    const { page, context, errors } = await suite.open({ seed: LOGGED_IN, services })
    await page.waitForSelector('.dashboard')
    await page.waitForSelector('.trend-chart canvas')
    await settle(page, 600)
    assert.equal(await page.locator('.dashboard .title').textContent(), '控制面板')
    const labels = await page.locator('.stat-label').allTextContents()
    assert.deepEqual(labels, ['当前余额', '历史消耗', '当日消费', '当日请求', 'Tokens用量'])
    assert.equal(await value(page, 'card-balance'), '¥ 0.00')
    // two decimals on the cards, exactly on hover
    assert.equal(await value(page, 'card-history'), '¥ 98.77')
    assert.equal(await page.locator('.card-history .stat-value').getAttribute('title'), '¥ 98.765432')
    assert.equal(await value(page, 'card-daily'), '¥ 0.12')
    assert.equal(await page.locator('.card-daily .stat-value').getAttribute('title'), '¥ 0.12345')
    assert.equal(await value(page, 'card-requests'), '42')
    assert.equal(await value(page, 'card-tokens'), '1.2M')
    assert.deepEqual(await page.locator('.stat-sub').allTextContents(), ['累计总消费', '次请求', '当日总计'])
    const daily = services.find('/daily')
    assert.equal(daily.length, 1)
    assert.equal(daily[0].method, 'GET')
    assert.deepEqual(daily[0].query, { user_id: '4242' })
    assert.equal(daily[0].headers.jwt, 'stored-token')
    assert.equal(daily[0].headers.id, '4242')
    const trend = services.find('/trend')
    assert.deepEqual(trend[0].query, { user_id: '4242', days: '7' })
    // the header's time text was renewed
    const upd = (await page.locator('.last-update').textContent()).trim()
    assert.ok(upd.startsWith('最后更新: '))
    assert.notEqual(upd, '最后更新: 2024-01-15 14:30')
    // restore: the backend was empty, so the selected model and the enabled key were pushed
    assert.deepEqual((await backendModels(page)).map((m) => m.id), ['model-id-003'])
    assert.deepEqual((await backendCalls(page, 'AddKeys')).map((c) => c.args[0]), [['sk-aaaaaaaabbbbbbbbccccccccdddddddd']])

    // tooltip of the first point: bold date, spending to two decimals, requests
    const box = await page.locator('.trend-chart').boundingBox()
    let tip = ''
    for (let x = box.x + 30; x < box.x + box.width * 0.4 && !tip.includes('2024-01-01'); x += 8) {
      await page.mouse.move(x, box.y + box.height / 2)
      await page.waitForTimeout(120)
      tip = await page.evaluate(() => {
        const el = [...document.querySelectorAll('.trend-chart div')].find((d) => d.innerHTML.includes('消费金额：'))
        return el ? el.innerHTML : ''
      })
    }
    assert.match(tip, /<b>2024-01-01<\/b>/)
    assert.match(tip, /消费金额：¥123\.45/)
    assert.match(tip, /请求次数：0 次/)
    await page.waitForTimeout(200)
    await shot(page, 'dashboard')
    // the second point has no request_count: it shows 0
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('"刷新数据" within 60 s sends nothing and says when it may; after 60 s it fetches and renews the time text', async () => {
    const { page, context, services } = await suite.open({ seed: LOGGED_IN })
    await page.waitForSelector('.dashboard')
    await settle(page, 500)
    assert.equal(services.find('/daily').length, 1)
    const before = (await page.locator('.last-update').textContent()).trim()
    const refused = async (most) => {
      await clearToasts(page)
      await page.click('.refresh-btn')
      await settle(page)
      const texts = await notificationTexts(page)
      assert.equal(texts.length, 1, texts.join(' | '))
      const m = /^数据刚刚刷新过，(\d+) 秒后可以再次刷新$/.exec(texts[0])
      assert.ok(m && Number(m[1]) <= most && Number(m[1]) > most - 5, texts[0])
      assert.equal(await notificationType(page, texts[0]), 'warning')
    }
    await refused(60)
    await page.evaluate(() => sessionStorage.setItem('__clock_offset', '50000'))
    await refused(10)
    assert.equal(services.find('/daily').length, 1)
    await clearToasts(page)
    services.daily = { request_count: 7, total_tokens: 1500, total_cost: 0, history_cost: 0 }
    await page.evaluate(() => sessionStorage.setItem('__clock_offset', '60000'))
    await page.click('.refresh-btn')
    await settle(page)
    assert.equal(services.find('/daily').length, 2)
    assert.equal(await value(page, 'card-requests'), '7')
    assert.equal(await value(page, 'card-tokens'), '1.5K')
    const afterText = (await page.locator('.last-update').textContent()).trim()
    assert.notEqual(afterText, before)
    // the trend is not fetched again by the refresh button
    assert.equal(services.find('/trend').length, 1)
    await context.close()
  })

  it('en: the refused refresh says when it may, in English', async () => {
    const { page, context } = await suite.open({ seed: LOGGED_IN, backend: { config: LANGUAGES.en.config } })
    await page.waitForSelector('.dashboard')
    await settle(page, 500)
    await page.click('.refresh-btn')
    await page.waitForFunction(() => document.querySelector('.el-notification__content'))
    const [text] = await notificationTexts(page)
    assert.match(text, /^The figures were just refreshed; you can refresh again in (60|59|58) s$/)
    assert.equal(await notificationType(page, text), 'warning')
    await context.close()
  })

  it('a failed /daily keeps the start text so the next press tries again at once', async () => {
    const services = new FakeServices()
    let fail = true
    services.on('/daily', () => (fail ? { status: 500, body: {} } : undefined))
    const { page, context } = await suite.open({ seed: LOGGED_IN, services })
    await page.waitForSelector('.dashboard')
    await settle(page, 500)
    assert.equal((await page.locator('.last-update').textContent()).trim(), '最后更新: 2024-01-15 14:30')
    assert.equal(await value(page, 'card-requests'), '0')
    assert.deepEqual(await notificationTexts(page), [])
    fail = false
    await page.click('.refresh-btn')
    await settle(page)
    assert.equal(services.find('/daily').length, 2)
    assert.equal(await value(page, 'card-requests'), '42')
    await context.close()
  })

  it('/daily with code != 0: notification, figures unchanged, time renewed', async () => {
    const services = new FakeServices()
    services.on('/daily', () => ({ body: { code: 2, errmsg: '统计暂不可用' } }))
    const { page, context } = await suite.open({ seed: LOGGED_IN, services })
    await waitForNotification(page, '统计暂不可用')
    await settle(page, 300)
    assert.equal(await value(page, 'card-requests'), '0')
    assert.notEqual((await page.locator('.last-update').textContent()).trim(), '最后更新: 2024-01-15 14:30')
    await context.close()
  })

  it('"近30天" asks for 30 days; an empty answer shows "暂无数据"', async () => {
    const services = new FakeServices()
    const { page, context } = await suite.open({ seed: LOGGED_IN, services })
    await page.waitForSelector('.trend-chart canvas')
    await settle(page, 300)
    services.trend = () => []
    await page.click('.period-select')
    await page.click('.el-select-dropdown__item:has-text("近30天")')
    await settle(page, 300)
    assert.deepEqual(services.find('/trend').pop().query, { user_id: '4242', days: '30' })
    await page.waitForSelector('.chart-empty')
    assert.equal((await page.locator('.chart-empty span').textContent()).trim(), '暂无数据')
    await shot(page, 'dashboard-empty-trend')
    await context.close()
  })

  it('models already in the backend are not restored', async () => {
    const services = new FakeServices({ selectedPublic: ['model-id-003'] })
    const { page, context } = await suite.open({
      seed: LOGGED_IN,
      services,
      backend: { models: [{ id: 'x', name: 'X', provider: '', address: '', input_price: 0, output_price: 0, cache_price: 0, latency: 0, health_score: 0, last_updated: 0 }] },
    })
    await page.waitForSelector('.dashboard')
    await settle(page, 500)
    assert.equal(services.find('/user/userGetSelectLLMInfo').length, 0)
    await context.close()
  })
})
