// The steps a person takes on the page in a browser, against the real program and account-sim:
// shared by the Linux and the Windows (Wine) runs of browser mode.
import assert from 'node:assert/strict'
import Anthropic from '../../../../tests/node/node_modules/@anthropic-ai/sdk/index.mjs'
import OpenAI from '../../../../tests/node/node_modules/openai/index.mjs'
import { registerSecret, waitUntil } from './program.mjs'

export const PHONE = '13800138000'
export const GRAPH_CODE = '1234' // account-sim's fixed graphic code
export const SMS_CODE = '123456' // and its fixed SMS code
export const MODEL = { id: 'sim-chat-v1', name: 'sim-chat' }

const STEP_MS = 60_000

/** A bound method called from the page's own script over its HTTP bridge: {status, body}. */
export function callFromPage(page, method, ...args) {
  return page.evaluate(
    async ([m, a]) => {
      // In a browser the page sends its secret with every call, as the page's own transport does.
      const secret = sessionStorage.getItem('pl_page_secret')
      const r = await fetch(`/bridge/App/${m}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...(secret ? { 'X-Pellorand-Page': secret } : {}) },
        body: JSON.stringify(a),
      })
      return { status: r.status, body: await r.json() }
    },
    [method, args],
  )
}

export async function openMenu(page, label, hash) {
  await page.locator('.el-menu-item', { hasText: label }).first().click()
  await page.waitForFunction((h) => location.hash === h, hash, { timeout: STEP_MS })
}

/** From the opened address to the model market, logged in with account-sim's fixed codes. */
export async function logIn(page) {
  await page.waitForFunction((code) => document.querySelector('.captcha-box')?.textContent.trim() === code, GRAPH_CODE, {
    timeout: STEP_MS,
  })
  await page.fill('.phone-input input', PHONE)
  await page.fill('.captcha-input input', GRAPH_CODE)
  await page.click('.code-btn')
  // The countdown runs only after the service took the code request.
  await page.waitForFunction(() => /^\d+s$/.test(document.querySelector('.code-btn')?.textContent.trim() ?? ''), null, {
    timeout: STEP_MS,
  })
  await page.fill('.code-input input', SMS_CODE)
  await page.click('.login-btn')
  await page.waitForFunction(() => location.hash === '#/modelmarket', null, { timeout: STEP_MS })
  // In a browser the token lives in the tab's session storage, never at the shared origin's local one.
  const stored = await page.evaluate(() => ({
    browser: window.pellorand?.config?.mode === 'browser',
    local: localStorage.getItem('pl_admin_token'),
    session: sessionStorage.getItem('pl_admin_token'),
  }))
  const token = stored.browser ? stored.session : stored.local
  assert.ok(token, 'no login token in the page\'s storage')
  if (stored.browser) assert.equal(stored.local, null, 'the login token at the shared origin')
  registerSecret(token)
  await page.waitForSelector('.market-card', { timeout: STEP_MS })
}

export async function subscribe(page, name = MODEL.name) {
  const card = page.locator('.market-card', { has: page.locator('.card-name', { hasText: name }) }).first()
  await card.locator('.sub-btn').click()
  await card.locator('.subscribed', { hasText: '已订阅' }).waitFor({ timeout: STEP_MS })
  const listed = await callFromPage(page, 'ListModels')
  assert.equal(listed.status, 200)
  assert.deepEqual(
    listed.body.result.map((m) => [m.id, m.name]),
    [[MODEL.id, MODEL.name]],
  )
}

/** Makes a key on the key page and enables it; the key as the backend holds it. */
export async function enableKey(page, keyName) {
  await openMenu(page, '我的KEY', '#/mykey')
  await page.click('.new-key-btn')
  await page.fill('.el-message-box__input input', keyName)
  await page.click('.el-message-box__btns .el-button--primary')
  await page.locator('.key-table .status-tag', { hasText: '禁用' }).waitFor({ timeout: STEP_MS })
  const before = await callFromPage(page, 'ListKeys')
  assert.deepEqual(before.body.result ?? [], [], 'a new key reached the backend before it was enabled')
  await page.click('.key-table .key-switch')
  await page.locator('.key-table .status-tag', { hasText: '启用' }).waitFor({ timeout: STEP_MS })
  const keys = await waitUntil('the key in the backend', async () => {
    const r = await callFromPage(page, 'ListKeys')
    return r.body.result?.length ? r.body.result : undefined
  })
  assert.equal(keys.length, 1)
  registerSecret(keys[0])
  return keys[0]
}

/** A streamed completion through the local API with the official client; the answer's text. */
export async function streamedCall(apiPort, key, question) {
  const client = new OpenAI({ apiKey: key, baseURL: `http://127.0.0.1:${apiPort}/v1`, maxRetries: 0, timeout: 120_000 })
  const stream = await client.chat.completions.create({
    model: MODEL.name,
    stream: true,
    messages: [{ role: 'user', content: question }],
  })
  let text = ''
  let pieces = 0
  for await (const chunk of stream) {
    text += chunk.choices[0]?.delta?.content ?? ''
    pieces += 1
  }
  assert.ok(pieces > 1, 'the answer did not come as a stream')
  return text
}

/** Maps a model name (or pattern) to one of the person's models in the key page's "model names" card. */
export async function mapModelName(page, name, model = MODEL.name) {
  await openMenu(page, '我的KEY', '#/mykey')
  const card = page.locator('.model-names')
  await card.locator('.add-name').click()
  await card.locator('.name-input input').last().fill(name)
  await card.locator('.model-select').last().click()
  await page.locator('.el-select-dropdown__item:visible', { hasText: model }).first().click()
  await card.locator('.save-names').click()
  await page.locator('.el-notification', { hasText: '模型名已保存' }).waitFor({ timeout: STEP_MS })
}

/** A whole message through the local API's Messages route with Anthropic's official client. */
export async function messageCall(apiPort, key, model, question) {
  const client = new Anthropic({ apiKey: key, baseURL: `http://127.0.0.1:${apiPort}`, maxRetries: 0, timeout: 120_000 })
  const msg = await client.messages.create({ model, max_tokens: 100, messages: [{ role: 'user', content: question }] })
  return msg.content.map((b) => b.text ?? '').join('')
}
