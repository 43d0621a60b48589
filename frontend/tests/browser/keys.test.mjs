// API key view.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import {
  FakeServices,
  LANGUAGES,
  LOGGED_IN,
  backendCalls,
  backendState,
  browserSuite,
  clearToasts,
  messageType,
  notificationType,
  settle,
  shot,
  waitForMessage,
  waitForNotification,
} from './harness.mjs'

// A status tag that is being replaced fades out beside its successor for a moment; only the one
// staying counts.
const STATUS_TAG = '.status-tag:not([class*="-leave-"])'

async function waitForTagText(r, text, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs
  let seen
  for (;;) {
    const tags = r.locator(STATUS_TAG)
    seen = (await tags.count()) === 1 ? (await tags.textContent()).trim() : undefined
    if (seen === text || Date.now() > deadline) break
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
  assert.equal(seen, text)
}

const suite = browserSuite()

/** Unix seconds as the Chinese page shows a date and time. */
function localDateTime(seconds) {
  const d = new Date(seconds * 1000)
  const p = (n) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`
}

const K1 = 'sk-aaaaaaaabbbbbbbbccccccccdddddddd'
const K2 = 'sk-0123456789abcdefghijklmnopqrstuv'
const K3 = 'sk-zzzzzzzzyyyyyyyyxxxxxxxxwwwwwwww'

const rowNames = (page) => page.locator('.key-table .el-table__body tr td:first-child .cell').allTextContents()
const row = (page, name) => page.locator('.key-table .el-table__body tr', { hasText: name })

/** Opens the new-key box, checks that it names the allowed names before anything is typed, and enters a name. */
async function newKey(page, name, rule) {
  await page.click('.new-key-btn')
  await page.waitForSelector('.el-message-box .el-message-box__input input')
  assert.equal((await page.locator('.el-message-box .key-name-rule').textContent()).trim(), rule)
  await prompt(page, name)
}

async function prompt(page, value) {
  await page.waitForSelector('.el-message-box .el-message-box__input input')
  await page.fill('.el-message-box .el-message-box__input input', value)
  await page.click('.el-message-box__btns .el-button--primary')
}

describe('API keys', () => {
  it('restores the keys, masks them, pushes enabled ones, copies key and endpoint', async () => {
    const services = new FakeServices({ keyLines: [`工作|${K1}|1|1700000000`, `测试|${K2}|0|1700000100`, 'broken|line|1'] })
    const { page, context } = await suite.open({ seed: LOGGED_IN, hash: '#/mykey', services })
    await page.waitForSelector('.key-table .el-table__body tr')
    await settle(page)
    assert.equal(await page.locator('.my-key .title').textContent(), '我的KEY')
    assert.equal(await page.locator('.hint').textContent(), '将本地 Key 复制到本机其它应用中使用，Key 只可用于本机')
    assert.equal(await page.locator('.endpoint-label').textContent(), 'Endpoint URL：')
    assert.equal(await page.locator('.endpoint-url').textContent(), 'http://localhost:8833')
    assert.deepEqual(await rowNames(page), ['工作', '测试'])
    assert.equal((await page.locator('.count').textContent()).trim(), '共2条')
    const r1 = row(page, '工作')
    assert.equal(await r1.locator('.masked-key').textContent(), 'sk-aaaaa' + '*'.repeat(16) + 'dddddddd')
    assert.equal((await r1.locator(STATUS_TAG).textContent()).trim(), '启用')
    assert.match(await r1.locator(STATUS_TAG).getAttribute('class'), /el-tag--success/)
    assert.match(await r1.locator(STATUS_TAG).getAttribute('class'), /el-tag--dark/)
    assert.equal((await row(page, '测试').locator(STATUS_TAG).textContent()).trim(), '禁用')
    assert.match(await row(page, '测试').locator(STATUS_TAG).getAttribute('class'), /el-tag--danger/)
    // the creation time in the page's date style, never the stored Unix seconds
    assert.equal((await r1.locator('td').nth(3).textContent()).trim(), localDateTime(1700000000))
    const headers = await page.locator('.key-table .el-table__header th .cell').allTextContents()
    assert.deepEqual(headers.map((h) => h.trim()), ['Key名称', '状态', 'API Key', '创建时间', '操作'])
    // enabled keys reached the backend, one at a time
    assert.deepEqual((await backendCalls(page, 'AddKeys')).map((c) => c.args[0]), [[K1]])
    await shot(page, 'keys')

    // copy the whole key (both buttons) and the endpoint
    await r1.locator('.copy-key-inline').click()
    await waitForMessage(page, '复制成功')
    assert.equal(await messageType(page, '复制成功'), 'success')
    await r1.locator('.copy-key-action').click()
    await page.click('.copy-endpoint')
    await page.waitForFunction(() => window.__copied.length === 3)
    assert.deepEqual(await page.evaluate(() => window.__copied), [K1, K1, 'http://localhost:8833'])
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'http://localhost:8833')
    await context.close()
  })

  it('a failing clipboard write shows "复制失败"', async () => {
    const services = new FakeServices({ keyLines: [`工作|${K1}|1|1700000000`] })
    const { page, context } = await suite.open({ seed: LOGGED_IN, hash: '#/mykey', services })
    await page.waitForSelector('.key-table .el-table__body tr')
    await settle(page)
    await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error('denied')) })
    await page.click('.copy-endpoint')
    await waitForMessage(page, '复制失败')
    assert.equal(await messageType(page, '复制失败'), 'error')
    await context.close()
  })

  it('create: prompt rules, "名字已存在", "名字非法", a new key at the end, disabled, backend unchanged', async () => {
    const services = new FakeServices({ keyLines: [`工作|${K1}|1|1700000000`] })
    const { page, context } = await suite.open({ seed: LOGGED_IN, hash: '#/mykey', services })
    await page.waitForSelector('.key-table .el-table__body tr')
    await settle(page)
    const keysBefore = (await backendState(page)).keys.slice()

    // 21 characters: refused by the prompt, which stays open
    await page.click('.new-key-btn')
    await page.waitForSelector('.el-message-box')
    assert.equal((await page.locator('.el-message-box__title').textContent()).trim(), '新增 Key')
    assert.equal((await page.locator('.el-message-box__message .key-name-prompt').textContent()).trim(), '请输入新 Key 的名称')
    await prompt(page, 'a'.repeat(21))
    await page.waitForSelector('.el-message-box__errormsg:has-text("名称长度应在 1-20 个字符之间")')
    await shot(page, 'keys-prompt-error')
    await page.click('.el-message-box__btns .el-button:not(.el-button--primary)')
    await page.waitForSelector('.el-message-box', { state: 'hidden' })
    assert.equal(services.find('/user/userSaveApiKeys').length, 0)

    // an existing name, before the character rule
    await page.click('.new-key-btn')
    await prompt(page, '工作')
    await waitForMessage(page, '名字已存在')
    assert.equal(await messageType(page, '名字已存在'), 'warning')
    // blank, hyphen, underscore
    for (const bad of ['my key', 'my-key', 'my_key']) {
      await clearToasts(page)
      await page.click('.new-key-btn')
      await prompt(page, bad)
      await waitForMessage(page, '名字非法')
      assert.equal(await messageType(page, '名字非法'), 'warning')
    }
    assert.equal(services.find('/user/userSaveApiKeys').length, 0)

    // a valid name
    await page.click('.new-key-btn')
    await prompt(page, '新Key2')
    await settle(page, 300)
    const save = services.find('/user/userSaveApiKeys')
    assert.equal(save.length, 1)
    const lines = save[0].body.api_keys
    assert.equal(lines.length, 2)
    assert.equal(lines[0], `工作|${K1}|1|1700000000`)
    const [name, key, status, created] = lines[1].split('|')
    assert.equal(name, '新Key2')
    assert.match(key, /^sk-[a-z0-9]{32}$/)
    assert.equal(status, '0')
    assert.match(created, /^\d{10}$/)
    assert.deepEqual(await rowNames(page), ['工作', '新Key2'])
    assert.equal((await row(page, '新Key2').locator(STATUS_TAG).textContent()).trim(), '禁用')
    assert.equal((await page.locator('.count').textContent()).trim(), '共2条')
    assert.deepEqual((await backendState(page)).keys, keysBefore)
    await context.close()
  })

  it('a create whose save fails in transport: "新增 Key 失败"', async () => {
    const services = new FakeServices({ keyLines: [] })
    services.on('/user/userSaveApiKeys', () => ({ abort: true }))
    const { page, context } = await suite.open({ seed: LOGGED_IN, hash: '#/mykey', services })
    await page.waitForSelector('.key-table')
    await settle(page)
    assert.equal((await page.locator('.count').textContent()).trim(), '共0条')
    assert.equal((await page.locator('.el-table__empty-text').textContent()).trim(), '暂无数据')
    await page.click('.new-key-btn')
    await prompt(page, 'abc')
    await waitForMessage(page, '新增 Key 失败')
    assert.equal(await messageType(page, '新增 Key 失败'), 'error')
    assert.equal((await page.locator('.count').textContent()).trim(), '共0条')
    await context.close()
  })

  it('enable, disable, delete', async () => {
    const services = new FakeServices({ keyLines: [`工作|${K1}|1|1700000000`, `测试|${K2}|0|1700000100`, `三号|${K3}|0|1700000200`] })
    const { page, context } = await suite.open({
      seed: LOGGED_IN,
      hash: '#/mykey',
      services,
      backend: { keys: [K2] }, // the backend already holds K2
    })
    await page.waitForSelector('.key-table .el-table__body tr')
    await settle(page)
    const addsBefore = (await backendCalls(page, 'AddKeys')).length

    // enable 测试 (already held: no second AddKeys, message all the same)
    await row(page, '测试').locator('.key-switch').click()
    await waitForMessage(page, '已启用 Key: 测试')
    assert.equal(await messageType(page, '已启用 Key: 测试'), 'success')
    await settle(page)
    let save = services.find('/user/userSaveApiKeys').pop()
    assert.deepEqual(save.body.api_keys, [`工作|${K1}|1|1700000000`, `测试|${K2}|1|1700000100`, `三号|${K3}|0|1700000200`])
    assert.equal((await backendCalls(page, 'AddKeys')).length, addsBefore)
    await waitForTagText(row(page, '测试'), '启用')

    // enable 三号: AddKeys with it alone
    await clearToasts(page)
    await row(page, '三号').locator('.key-switch').click()
    await waitForMessage(page, '已启用 Key: 三号')
    await settle(page)
    assert.deepEqual((await backendCalls(page, 'AddKeys')).pop().args, [[K3]])
    assert.ok((await backendState(page)).keys.includes(K3))

    // disable 工作: DelKey, info message
    await clearToasts(page)
    await row(page, '工作').locator('.key-switch').click()
    await waitForMessage(page, '已禁用 Key: 工作')
    assert.equal(await messageType(page, '已禁用 Key: 工作'), 'info')
    await settle(page)
    assert.deepEqual((await backendCalls(page, 'DelKey')).map((c) => c.args), [[K1]])
    assert.ok(!(await backendState(page)).keys.includes(K1))
    assert.equal(services.keyLines[0], `工作|${K1}|0|1700000000`)

    // deleting an enabled key: warning, no confirmation box
    await clearToasts(page)
    await row(page, '测试').locator('.delete-key').click()
    await waitForMessage(page, '无法删除已启用的 Key，请先禁用后再删除')
    assert.equal(await messageType(page, '无法删除已启用的 Key，请先禁用后再删除'), 'warning')
    assert.equal(await page.locator('.el-message-box').count(), 0)

    // delete 工作 (disabled): confirmation, cancel first
    const savesBefore = services.find('/user/userSaveApiKeys').length
    await row(page, '工作').locator('.delete-key').click()
    await page.waitForSelector('.el-message-box')
    assert.equal((await page.locator('.el-message-box__title').textContent()).trim(), '确认删除')
    assert.equal((await page.locator('.el-message-box__message').textContent()).trim(), '确定要删除 Key "工作" 吗？此操作不可恢复。')
    await shot(page, 'keys-confirm-delete')
    await page.click('.el-message-box__btns .el-button:not(.el-button--primary)')
    await page.waitForSelector('.el-message-box', { state: 'hidden' })
    assert.equal(services.find('/user/userSaveApiKeys').length, savesBefore)
    await row(page, '工作').locator('.delete-key').click()
    await page.waitForSelector('.el-message-box')
    await page.click('.el-message-box__btns .el-button--primary')
    await waitForMessage(page, '删除成功')
    await settle(page)
    assert.deepEqual(await rowNames(page), ['测试', '三号'])
    assert.deepEqual(services.keyLines, [`测试|${K2}|1|1700000100`, `三号|${K3}|1|1700000200`])
    assert.equal((await page.locator('.count').textContent()).trim(), '共2条')
    const delKeysCalls = (await backendCalls(page, 'DelKey')).length
    assert.equal(delKeysCalls, 1, 'deleting does not call the backend')
    await shot(page, 'keys-after')
    await context.close()
  })

  it('a failed save undoes a status change and puts a deleted key back at the end', async () => {
    const services = new FakeServices({ keyLines: [`甲|${K1}|0|1`, `乙|${K2}|0|2`, `丙|${K3}|0|3`] })
    const { page, context } = await suite.open({ seed: LOGGED_IN, hash: '#/mykey', services })
    await page.waitForSelector('.key-table .el-table__body tr')
    await settle(page)
    services.on('/user/userSaveApiKeys', () => ({ body: { errcode: 8, errmsg: '保存失败' } }))
    await row(page, '乙').locator('.key-switch').click()
    await waitForNotification(page, '保存失败')
    await settle(page)
    await waitForTagText(row(page, '乙'), '禁用')
    assert.equal((await backendCalls(page, 'AddKeys')).length, 0)
    assert.equal((await backendCalls(page, 'ListKeys')).length, 0)

    await row(page, '甲').locator('.delete-key').click()
    await page.waitForSelector('.el-message-box')
    await page.click('.el-message-box__btns .el-button--primary')
    await settle(page, 400)
    assert.deepEqual(await rowNames(page), ['乙', '丙', '甲'])
    await context.close()
  })

  const REFUSALS = {
    zh: {
      name: '工作',
      rule: '名称为 1-20 个字符，可使用汉字、英文字母和数字',
      exists: '名字已存在',
      invalid: '名字非法',
      cannotDelete: '无法删除已启用的 Key，请先禁用后再删除',
    },
    en: {
      name: 'work',
      rule: 'A name has 1 to 20 characters: Chinese characters, letters and digits',
      exists: 'Name already exists',
      invalid: 'Invalid name',
      cannotDelete: 'An enabled key cannot be deleted; disable it first',
    },
  }
  for (const [lang, want] of Object.entries(REFUSALS)) {
    it(`${lang}: the names allowed shown before typing; refusals as warnings, failures as errors`, async () => {
      const services = new FakeServices({ keyLines: [`${want.name}|${K1}|1|1700000000`] })
      const { page, context } = await suite.open({ seed: LOGGED_IN, hash: '#/mykey', services, backend: { config: LANGUAGES[lang].config } })
      await page.waitForSelector('.key-table .el-table__body tr')
      await settle(page)
      const cases = [
        { what: 'a name in use', act: () => newKey(page, want.name, want.rule), message: want.exists, type: 'warning' },
        { what: 'a name with a blank', act: () => newKey(page, 'my key', want.rule), message: want.invalid, type: 'warning' },
        { what: 'deleting an enabled key', act: () => row(page, want.name).locator('.delete-key').click(), message: want.cannotDelete, type: 'warning' },
      ]
      for (const c of cases) {
        await clearToasts(page)
        await c.act()
        await waitForMessage(page, c.message)
        assert.equal(await messageType(page, c.message), c.type, c.what)
      }
      // the account service refuses the save: its words, as a failure
      services.on('/user/userSaveApiKeys', () => ({ body: { errcode: 8, errmsg: 'save refused' } }))
      await clearToasts(page)
      await row(page, want.name).locator('.key-switch').click()
      await waitForNotification(page, 'save refused')
      assert.equal(await notificationType(page, 'save refused'), 'error')
      await context.close()
    })
  }

  it('the store outlives the view: a later visit asks the service nothing', async () => {
    const services = new FakeServices({ keyLines: [`工作|${K1}|1|1700000000`] })
    const { page, context } = await suite.open({ seed: LOGGED_IN, hash: '#/mykey', services })
    await page.waitForSelector('.key-table .el-table__body tr')
    await settle(page)
    const n = services.find('/user/userGetApiKeys').length
    await page.click('.side-menu .el-menu-item:has-text("我的模型")')
    await page.waitForSelector('.my-models')
    await settle(page)
    await page.click('.side-menu .el-menu-item:has-text("我的KEY")')
    await page.waitForSelector('.key-table .el-table__body tr')
    await settle(page)
    assert.equal(services.find('/user/userGetApiKeys').length, n)
    assert.deepEqual(await rowNames(page), ['工作'])
    await context.close()
  })
})
