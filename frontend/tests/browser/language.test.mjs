// One language, one date style and one money style: a walk through every view in each of the
// page's languages, reading what is rendered.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import {
  FakeServices,
  LANGUAGES,
  LOGGED_IN,
  backendCalls,
  browserSuite,
  catalogue,
  copyToDocs,
  makeRecord,
  renderedText,
  settle,
  shot,
} from './harness.mjs'

const suite = browserSuite()

const K1 = 'sk-aaaaaaaabbbbbbbbccccccccdddddddd'
const K2 = 'sk-0123456789abcdefghijklmnopqrstuv'

// The component library's own English texts that our views can show (pager, empty tables, selects,
// boxes): none of them in the Chinese page.
const LIBRARY_ENGLISH = /No Data|No data|No matching data|Total \d|Go to|Loading|\bConfirm\b|\bCancel\b|\bOK\b|\bSelect\b|\bClear\b/
const CHINESE = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/
// Dates in any other style: US-style, raw Unix seconds or milliseconds.
const OTHER_DATES = [/\b\d{1,2}\/\d{1,2}\/\d{4}\b/, /\b1[6-9]\d{8}\b/, /\b1[6-9]\d{11}\b/]

const WALK = {
  zh: {
    keyLines: [`工作|${K1}|1|1700000000`, `测试|${K2}|0|1700000100`],
    libraryTexts: { pagerTotal: '共 120 条', emptyTable: '暂无数据' },
    checkText: (text, where) => assert.doesNotMatch(text, LIBRARY_ENGLISH, `English of the component library in ${where}`),
  },
  en: {
    keyLines: [`work|${K1}|1|1700000000`, `test|${K2}|0|1700000100`],
    libraryTexts: { pagerTotal: 'Total 120', emptyTable: 'No Data' },
    checkText: (text, where) => {
      // The language switch names Chinese in Chinese, for whoever reads only that.
      const found = text.split('\n').filter((line) => CHINESE.test(line) && line.trim() !== '中文')
      assert.deepEqual(found, [], `Chinese in ${where}`)
    },
  },
}

/** The value after a label such as "最后更新: " or "Updated: ". */
const afterLabel = (text) => text.trim().split(': ').pop().trim()

async function texts(page, selector) {
  return (await page.locator(selector).allTextContents()).map((s) => s.trim())
}

for (const [lang, walk] of Object.entries(WALK)) {
  const { config, date } = LANGUAGES[lang]

  describe(`the page in ${lang}`, () => {
    it('every view: one language, one date style, one money style', async () => {
      const now = Date.now()
      const services = new FakeServices({ keyLines: walk.keyLines })
      const { page, context, errors } = await suite.open({
        seed: LOGGED_IN,
        services,
        backend: {
          config,
          models: catalogue(['sim-chat']),
          requests: [
            makeRecord(now - 600_000),
            makeRecord(now - 300_000, { outcome: 'model not found', ok: false, status: 400, first_byte_ms: null, gateway: '' }),
          ],
        },
      })
      const seen = []
      const dates = [] // [where, text]
      const visit = async (name, hash, ready) => {
        if (hash !== undefined) await page.evaluate((h) => { location.hash = h }, hash)
        await page.waitForSelector(ready)
        await settle(page, 400)
        const text = await renderedText(page)
        walk.checkText(text, name)
        for (const other of OTHER_DATES) assert.doesNotMatch(text, other, `a date in another style in ${name}`)
        seen.push(name)
        await shot(page, `${lang}-${name}`)
      }

      await visit('dashboard', undefined, '.trend-chart canvas')
      dates.push(['dashboard', afterLabel(await page.locator('.last-update').textContent())])
      // Money: two decimals on the cards, the exact amount on hover.
      const money = await page.$$eval('.stat-value', (els) =>
        els.filter((e) => e.textContent.includes('¥')).map((e) => [e.textContent.trim(), e.getAttribute('title')]),
      )
      assert.deepEqual(money, [
        ['¥ 0.00', '¥ 0'],
        ['¥ 98.77', '¥ 98.765432'],
        ['¥ 0.12', '¥ 0.12345'],
      ])
      if (lang === 'zh') copyToDocs('zh-dashboard', 'dashboard')

      await visit('market', '#/modelmarket', '.market-card')
      assert.equal((await page.locator('.market .el-pagination__total').textContent()).trim(), walk.libraryTexts.pagerTotal)
      const updated = (await texts(page, '.market-card .updated')).map(afterLabel)
      dates.push(...updated.filter((d) => !['刚刚', 'just now'].includes(d)).map((d) => ['market', d]))
      if (lang === 'en') copyToDocs('en-market', 'market-en')

      await visit('my models', '#/mymodel', '.my-model-card')

      await visit('keys', '#/mykey', '.key-table .el-table__body tr')
      await page.waitForSelector('.connection-help .snippet-text')
      walk.checkText(await renderedText(page), 'keys with the connection help')
      dates.push(...(await texts(page, '.key-table .el-table__body tr td:nth-child(4) .cell')).map((d) => ['keys', d]))

      await visit('requests', '#/requests', '.request-table .el-table__body tr')
      dates.push(...(await texts(page, '.request-table .el-table__body tr td:nth-child(1) .cell')).map((d) => ['requests', d]))
      await page.locator('.request-table .el-table__body tr.failed-row').click()
      await visit('request detail', undefined, '.request-detail')
      dates.push(['request detail', (await page.locator('.request-detail .detail-value-started_at').textContent()).trim()])
      await page.keyboard.press('Escape')

      await page.locator('.about-btn').click()
      await visit('about', undefined, '.about')
      if (lang === 'zh') assert.match(await page.locator('.about-title').textContent(), CHINESE)

      await page.locator('.logout-btn').click()
      await visit('login', undefined, '.captcha-box')

      assert.deepEqual([...new Set(dates.map(([where]) => where))], ['dashboard', 'market', 'keys', 'requests', 'request detail'])
      assert.deepEqual(dates.filter(([, d]) => !date.test(d)), [], `every date in the ${lang} style`)
      assert.deepEqual(errors, [])
      await context.close()
    })

    it("the component library's empty table in the page's language", async () => {
      const { page, context } = await suite.open({ seed: LOGGED_IN, hash: '#/mykey', backend: { config } })
      await page.waitForSelector('.key-table .el-table__empty-text')
      await settle(page)
      assert.equal((await page.locator('.key-table .el-table__empty-text').textContent()).trim(), walk.libraryTexts.emptyTable)
      walk.checkText(await renderedText(page), 'the empty key view')
      await context.close()
    })
  })
}

describe("the person's choice of language", () => {
  it('changes every view at once, the library included, survives a reload and is told to pellorand', async () => {
    const { page, context, errors } = await suite.open({ seed: LOGGED_IN, hash: '#/mykey' })
    const emptyTable = async () => {
      await page.waitForSelector('.key-table .el-table__empty-text')
      return (await page.locator('.key-table .el-table__empty-text').textContent()).trim()
    }
    assert.equal(await emptyTable(), '暂无数据')

    await page.locator('.about-btn').click()
    await page.waitForSelector('.about [data-test="language"]')
    await page.locator('.about [data-test="language"] button', { hasText: 'English' }).click()
    await page.waitForFunction(() => document.documentElement.lang === 'en')
    assert.doesNotMatch(await page.locator('.about-title').textContent(), CHINESE)

    await page.evaluate(() => { location.hash = '#/mykey' })
    assert.equal(await emptyTable(), 'No Data')
    await page.reload()
    assert.equal(await emptyTable(), 'No Data')
    assert.equal((await backendCalls(page, 'SetLanguage')).at(-1)?.args?.[0], 'en')

    // Back to Chinese from the login view, where someone not logged in finds it too.
    await page.locator('.logout-btn').click()
    await page.waitForSelector('.login-language')
    await page.locator('.login-language button', { hasText: '中文' }).click()
    await page.waitForFunction(() => document.documentElement.lang === 'zh-CN')
    assert.match(await page.locator('.login-title').textContent(), CHINESE)
    assert.deepEqual(errors, [])
    await context.close()
  })
})
