// Model market and my models.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import {
  FakeServices,
  LOGGED_IN,
  backendCalls,
  backendModels,
  browserSuite,
  clearToasts,
  notificationTexts,
  openChoices,
  settle,
  shot,
  waitForNotification,
} from './harness.mjs'

const suite = browserSuite()

const cardNames = (page, sel = '.market-card .card-name') => page.locator(sel).allTextContents()

const held = (id, name, extra = {}) => ({
  id,
  name,
  provider: 'other',
  address: 'wss://held.pellorand.invalid/ws',
  input_price: 100,
  output_price: 200,
  cache_price: 0,
  latency: 0,
  health_score: 0,
  last_updated: 0,
  ...extra,
})

/** Opens a logged-in model view, the backend holding `models`, and waits until its cards show. */
async function openCards(hash, card, { models, settleMs, ...opts } = {}) {
  const o = await suite.open({ seed: LOGGED_IN, hash, backend: { models }, ...opts })
  await o.page.waitForSelector(card)
  await settle(o.page, settleMs)
  return o
}
const openMarket = (opts) => openCards('#/modelmarket', '.market-card', opts)
const openMyModels = (opts) => openCards('#/mymodel', '.my-model-card', opts)

describe('model market', () => {
  it('lists the first page with prices, latency, update time; search, sort and paging', async () => {
    const { page, context, services } = await openMarket()
    const q = services.find('/system/query')
    assert.equal(q.length, 1)
    assert.deepEqual(q[0].body, { skip: 0, limit: 50, sort: '' })
    assert.equal(await page.locator('.market-card').count(), 50)
    assert.equal((await page.locator('.el-pagination__total').textContent()).trim(), '共 120 条')
    const first = page.locator('.market-card').first()
    assert.equal(await first.locator('.card-name').textContent(), 'Qwen-Max')
    const rows = await first.locator('.card-row').allTextContents()
    // nothing measured a market entry's latency: it says so, in no latency colour
    assert.deepEqual(rows, ['输入价格:¥12.5/百万token', '输出价格:¥1/百万token', '缓存价格:¥0.1/百万token', '延迟:未测得'])
    assert.equal(await first.locator('.latency').getAttribute('class'), 'row-value latency latency-unknown')
    // info_last_update 0 shows "刚刚" (row 7 has 0)
    const seventh = page.locator('.market-card').nth(6)
    assert.equal((await seventh.locator('.updated').textContent()).trim(), '更新于: 刚刚')
    assert.match((await first.locator('.updated').textContent()).trim(), /^更新于: \S+/)
    await shot(page, 'market')

    // search: trimmed, any case, anywhere; never reaches other pages
    await page.fill('.search-input input', '  QWEN ')
    await page.waitForTimeout(100)
    assert.deepEqual(await cardNames(page), ['Qwen-Max', 'qwen-turbo'])
    await page.fill('.search-input input', 'model-07')
    await page.waitForTimeout(100)
    assert.deepEqual(await cardNames(page), [])
    await page.fill('.search-input input', '   ')
    await page.waitForTimeout(100)
    assert.equal(await page.locator('.market-card').count(), 50)

    // sort by price, ascending and descending; no sort by latency or rating, which no entry has
    assert.deepEqual(await openChoices(page, '.sort-select', 2), ['价格从低到高', '价格从高到低'])
    await page.keyboard.press('Escape')
    await page.click('.sort-select')
    await page.click('.el-select-dropdown__item:has-text("价格从低到高")')
    await page.waitForTimeout(150)
    const asc = await page.locator('.market-card .card-row:first-child .row-value').allTextContents()
    const ascNums = asc.map((t) => Number(t.replace('¥', '').replace('/百万token', '')))
    assert.deepEqual(ascNums, ascNums.slice().sort((a, b) => a - b))
    assert.equal((await cardNames(page))[0], 'DeepSeek-Chat')
    await page.click('.sort-select')
    await page.click('.el-select-dropdown__item:has-text("价格从高到低")')
    await page.waitForTimeout(150)
    const desc = await page.locator('.market-card .card-row:first-child .row-value').allTextContents()
    const descNums = desc.map((t) => Number(t.replace('¥', '').replace('/百万token', '')))
    assert.deepEqual(descNums, descNums.slice().sort((a, b) => b - a))
    // no sort: the service's order again
    await page.hover('.sort-select')
    await page.click('.sort-select .el-select__clear')
    await page.waitForTimeout(150)
    assert.equal((await cardNames(page))[0], 'Qwen-Max')

    // paging
    await page.click('.el-pager li:has-text("3")')
    await settle(page)
    const q3 = services.find('/system/query').pop()
    assert.deepEqual(q3.body, { skip: 100, limit: 50, sort: '' })
    assert.equal(await page.locator('.market-card').count(), 20)
    assert.equal((await cardNames(page))[0], 'model-101')
    await context.close()
  })

  it('subscribe: saves backend ids plus the new id, pushes the model, stays "已订阅" after paging', async () => {
    const services = new FakeServices({ selectedPublic: [] })
    const { page, context } = await openMarket({ services, models: [held('other-1', 'Other One')] })
    // the backend held a model: no restore
    assert.equal(services.find('/user/userGetSelectLLMInfo').length, 0)
    const card = page.locator('.market-card', { hasText: 'DeepSeek-Chat' })
    await card.locator('.sub-btn').click()
    await settle(page)
    const save = services.find('/user/userSaveLLMInfo')
    assert.equal(save.length, 1)
    assert.deepEqual(save[0].body, { user_id: 4242, select_models: [{ node_id: '', model_ids: ['other-1', 'model-id-002'] }] })
    assert.equal((await card.locator('.sub-btn').textContent()).trim(), '已订阅')
    const models = await backendModels(page)
    assert.deepEqual(models.map((m) => m.id), ['other-1', 'model-id-002'])
    const added = models[1]
    assert.deepEqual(added, {
      id: 'model-id-002',
      name: 'DeepSeek-Chat',
      provider: 'prov-2',
      address: 'wss://gw2.pellorand.invalid/ws',
      input_price: 50,
      output_price: 200 + ((2 * 53) % 20) * 250,
      cache_price: 20,
      latency: 0,
      health_score: 0,
      last_updated: 1700000000 + 2 * 3600,
    })
    // subscribing again: "模型已经订阅过" and nothing sent (the button reads 已订阅 now, so call through the backend state)
    await page.click('.el-pager li:has-text("2")')
    await settle(page)
    await page.click('.el-pager li:has-text("1")')
    await settle(page)
    assert.equal((await page.locator('.market-card', { hasText: 'DeepSeek-Chat' }).locator('.sub-btn').textContent()).trim(), '已订阅')
    await shot(page, 'market-subscribed')
    await context.close()
  })

  it('subscribe a model the backend already holds: "模型已经订阅过", nothing sent', async () => {
    const services = new FakeServices()
    const { page, context } = await openMarket({ services, models: [held('other-1', 'Other One')] })
    // the backend gets the model from elsewhere after the market was shown
    await page.evaluate(() => window.pellorand.api.App.AddModel({ id: 'model-id-004', name: 'model-004' }))
    await page.locator('.market-card', { hasText: 'model-004' }).locator('.sub-btn').click()
    await waitForNotification(page, '模型已经订阅过')
    assert.equal(services.find('/user/userSaveLLMInfo').length, 0)
    await context.close()
  })

  it('failed subscription: "订阅失败", nothing changes', async () => {
    const services = new FakeServices()
    services.on('/user/userSaveLLMInfo', () => ({ body: { errcode: 5, errmsg: '保存失败' } }))
    const { page, context } = await openMarket({ services })
    await page.locator('.market-card').first().locator('.sub-btn').click()
    await waitForNotification(page, '订阅失败')
    const texts = await notificationTexts(page)
    assert.ok(texts.includes('保存失败'))
    assert.equal((await backendCalls(page, 'AddModel')).length, 0)
    assert.equal((await page.locator('.market-card').first().locator('.sub-btn').textContent()).trim(), '订阅模型')
    await context.close()
  })

  it('logged out: the market opens, requests go without jwt/id, subscribe leads to the login view', async () => {
    const { page, context, services } = await suite.open()
    await page.waitForSelector('.login-box')
    await settle(page)
    await page.evaluate(() => { location.hash = '#/modelmarket' })
    await page.waitForSelector('.market-card')
    await settle(page)
    const q = services.find('/system/query').pop()
    assert.equal(q.headers.jwt, undefined)
    assert.equal(q.headers.id, undefined)
    await page.locator('.market-card').first().locator('.sub-btn').click()
    await page.waitForSelector('.login-box')
    assert.equal(services.find('/user/userSaveLLMInfo').length, 0)
    await context.close()
  })

  it('public/private switch: the service confirms, backend models replaced, page 1, model type stored', async () => {
    const services = new FakeServices({ selectedPublic: ['model-id-001'], selectedPrivate: ['private-id-002'] })
    const { page, context } = await openMarket({
      seed: { ...LOGGED_IN, pl_model_type: '0' },
      services,
      models: [held('model-id-001', 'Qwen-Max'), held('other-9', 'Held Elsewhere')],
    })
    assert.match(await page.locator('.type-public').getAttribute('class'), /el-button--primary/)
    // the type already shown sends nothing
    await page.click('.type-public')
    await settle(page)
    assert.equal(services.find('/user/userSetPrivateModel').length, 0)
    await page.click('.el-pager li:has-text("2")')
    await settle(page)
    // switch to private
    await page.click('.type-private')
    await settle(page, 400)
    const sw = services.find('/user/userSetPrivateModel')
    assert.equal(sw.length, 1)
    assert.deepEqual(sw[0].body, { user_id: 4242, enable: 1 })
    assert.match(await page.locator('.type-private').getAttribute('class'), /el-button--primary/)
    assert.equal(await page.evaluate(() => localStorage.getItem('pl_model_type')), '1')
    const dels = await backendCalls(page, 'DeleteModel')
    assert.deepEqual(dels.map((c) => c.args), [['model-id-001', 'Qwen-Max'], ['other-9', 'Held Elsewhere']])
    assert.deepEqual((await backendModels(page)).map((m) => m.id), ['private-id-002'])
    assert.deepEqual(services.find('/system/query').pop().body, { skip: 0, limit: 50, sort: '' })
    assert.equal((await page.locator('.el-pager li.is-active').textContent()).trim(), '1')
    assert.deepEqual(await cardNames(page), ['private-001', 'private-002', 'private-003'])
    assert.equal((await page.locator('.market-card', { hasText: 'private-002' }).locator('.sub-btn').textContent()).trim(), '已订阅')
    await shot(page, 'market-private')
    // subscribing while private models are shown
    await clearToasts(page)
    await page.locator('.market-card', { hasText: 'private-001' }).locator('.sub-btn').click()
    await waitForNotification(page, '请切换到公有模型在订阅')
    assert.equal(services.find('/user/userSaveLLMInfo').length, 0)
    await context.close()
  })

  it('a failed switch leaves the type and the backend as they were', async () => {
    const services = new FakeServices()
    services.on('/user/userSetPrivateModel', () => ({ body: { errcode: 4, errmsg: '无权限' } }))
    const { page, context } = await openMarket({ services, models: [held('other-1', 'Other One')] })
    await page.click('.type-private')
    await waitForNotification(page, '无权限')
    await settle(page)
    assert.match(await page.locator('.type-public').getAttribute('class'), /el-button--primary/)
    assert.equal(await page.evaluate(() => localStorage.getItem('pl_model_type')), null)
    assert.equal((await backendCalls(page, 'DeleteModel')).length, 0)
    await context.close()
  })

  it('market listing failure: "拉取模型失败，请检查网络111"', async () => {
    const services = new FakeServices()
    services.on('/system/query', () => ({ body: { errcode: 1, errmsg: '服务不可用' } }))
    const { page, context } = await suite.open({ seed: LOGGED_IN, hash: '#/modelmarket', services })
    await waitForNotification(page, '拉取模型失败，请检查网络111')
    await context.close()
  })
})

describe('my models', () => {
  it('a latency the gateway measured shows in its colour; one never measured says so', async () => {
    const { page, context } = await openMyModels({ models: [held('a', 'Fast', { latency: 320 }), held('b', 'Slow', { latency: 1200 }), held('c', 'New')] })
    const latency = (name) => page.locator('.my-model-card', { hasText: name }).locator('.latency')
    assert.deepEqual(
      await Promise.all(['Fast', 'Slow', 'New'].map(async (n) => [(await latency(n).textContent()).trim(), await latency(n).evaluate((e) => getComputedStyle(e).color)])),
      [['320ms', 'rgb(56, 161, 105)'], ['1200ms', 'rgb(229, 62, 62)'], ['未测得', 'rgb(192, 196, 204)']],
    )
    await context.close()
  })

  it('restores from the service when the backend is empty, then unsubscribe', async () => {
    const services = new FakeServices({ selectedPublic: ['model-id-001', 'model-id-002', 'model-id-007'] })
    const { page, context } = await openMyModels({ services, settleMs: 400 })
    assert.deepEqual(await cardNames(page, '.my-model-card .card-name'), ['Qwen-Max', 'DeepSeek-Chat', 'model-007'])
    const req = services.find('/user/userGetSelectLLMInfo')
    assert.deepEqual(req[0].body, { skip: 0, limit: 10000, sort: '' })
    const models = await backendModels(page)
    assert.deepEqual(models.map((m) => m.id), ['model-id-001', 'model-id-002', 'model-id-007'])
    assert.equal(models[0].provider, '')
    const c7 = page.locator('.my-model-card', { hasText: 'model-007' })
    assert.equal((await c7.locator('.updated').textContent()).trim(), '更新时间: 未知')
    assert.deepEqual(await c7.locator('.card-row').allTextContents(), [
      '输入价格:' + '¥' + String((((7 * 37) % 20) * 125 + 100) / 100) + '/百万token',
      '输出价格:' + '¥' + String((((7 * 53) % 20) * 250 + 200) / 100) + '/百万token',
      '缓存价格:¥0.2/百万token',
      '延迟:未测得',
    ])
    const h = await page.locator('.list-scroll').evaluate((e) => e.style.height)
    assert.equal(h, `${Math.floor(733 * 0.9)}px`)
    await shot(page, 'mymodels')

    await page.locator('.my-model-card', { hasText: 'DeepSeek-Chat' }).locator('.unsub-btn').click()
    await settle(page, 400)
    const save = services.find('/user/userSaveLLMInfo')
    assert.deepEqual(save[0].body, { user_id: 4242, select_models: [{ node_id: '', model_ids: ['model-id-001', 'model-id-007'] }] })
    assert.deepEqual((await backendCalls(page, 'DeleteModel')).map((c) => c.args), [['model-id-002', 'DeepSeek-Chat']])
    assert.deepEqual(await cardNames(page, '.my-model-card .card-name'), ['Qwen-Max', 'model-007'])
    await context.close()
  })

  it('a failed cancellation keeps the model and reloads the list', async () => {
    const services = new FakeServices()
    services.on('/user/userSaveLLMInfo', () => ({ body: { errcode: 2, errmsg: '保存失败' } }))
    const { page, context } = await openMyModels({ services, models: [held('a-1', 'Alpha'), held('b-2', 'Beta')] })
    const listsBefore = (await backendCalls(page, 'ListModels')).length
    await page.locator('.my-model-card', { hasText: 'Alpha' }).locator('.unsub-btn').click()
    await waitForNotification(page, '保存失败')
    await settle(page)
    assert.deepEqual(await cardNames(page, '.my-model-card .card-name'), ['Alpha', 'Beta'])
    assert.equal((await backendCalls(page, 'DeleteModel')).length, 0)
    assert.ok((await backendCalls(page, 'ListModels')).length >= listsBefore + 2)
    await context.close()
  })

  it('dragging reorders the shown list only; "刷新列表" shows the backend order', async () => {
    const { page, context, services } = await openMyModels({ models: [held('a-1', 'Alpha'), held('b-2', 'Beta'), held('c-3', 'Gamma')] })
    assert.deepEqual(await cardNames(page, '.my-model-card .card-name'), ['Alpha', 'Beta', 'Gamma'])
    const handle = page.locator('.my-model-card', { hasText: 'Alpha' }).locator('.drag-handle')
    const target = page.locator('.my-model-card', { hasText: 'Gamma' })
    const hb = await handle.boundingBox()
    const tb = await target.boundingBox()
    await page.mouse.move(hb.x + hb.width / 2, hb.y + hb.height / 2)
    await page.mouse.down()
    for (let i = 1; i <= 12; i++) {
      await page.mouse.move(hb.x + hb.width / 2, hb.y + ((tb.y + tb.height * 0.8 - hb.y) * i) / 12, { steps: 2 })
      await page.waitForTimeout(30)
    }
    await page.mouse.up()
    await page.waitForTimeout(400)
    const dragged = await cardNames(page, '.my-model-card .card-name')
    assert.notDeepEqual(dragged, ['Alpha', 'Beta', 'Gamma'], 'the drag changed the order')
    assert.equal(dragged[dragged.length - 1], 'Alpha')
    assert.equal(services.requests.filter((r) => r.path.startsWith('/user/')).length, 0, 'nothing is sent on drag')
    assert.deepEqual((await backendModels(page)).map((m) => m.name), ['Alpha', 'Beta', 'Gamma'])
    await shot(page, 'mymodels-dragged')
    await page.click('.refresh-btn')
    await settle(page)
    assert.deepEqual(await cardNames(page, '.my-model-card .card-name'), ['Alpha', 'Beta', 'Gamma'])
    await context.close()
  })
})
