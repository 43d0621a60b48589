// Login view: captcha, SMS code with countdown, login flow.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import {
  FakeServices,
  LANGUAGES,
  backendCalls,
  browserSuite,
  clearToasts,
  messageType,
  notificationTexts,
  notificationType,
  settle,
  shot,
  waitForMessage,
  waitForNotification,
} from './harness.mjs'

const suite = browserSuite()

describe('login view', () => {
  it('captcha: fetched on mount, replaced on click with a new time stamp', async () => {
    const { page, context, services } = await suite.open()
    await page.waitForSelector('.captcha-box')
    await page.waitForFunction(() => document.querySelector('.captcha-box').textContent.trim() === 'Xy1z')
    const first = services.find('/system/graphCode')
    assert.equal(first.length, 1)
    assert.match(first[0].body.t, /^\d{9,}$/)
    assert.equal(first[0].method, 'POST')
    assert.equal(first[0].headers['content-type'], 'application/json')
    // the next click fetches a new captcha under a new time stamp
    await page.evaluate(() => sessionStorage.setItem('__clock_offset', '5000'))
    await settle(page)
    await page.click('.captcha-box')
    await page.waitForFunction(() => document.querySelector('.captcha-box').textContent.trim() === 'Xy2z')
    const second = services.find('/system/graphCode')[1]
    assert.notEqual(second.body.t, first[0].body.t)
    // the code request carries the shown text and the new time stamp
    await page.fill('.phone-input input', '13800000000')
    await settle(page)
    await page.click('.code-btn')
    await settle(page)
    const code = services.find('/system/phoneCode')
    assert.equal(code.length, 1)
    assert.deepEqual(code[0].body, { graph_code: 'Xy2z', phone: '13800000000', t: second.body.t, regType: 'phone' })
    await context.close()
  })

  it('captcha failure: the client notification and "验证码加载失败"', async () => {
    const services = new FakeServices()
    services.on('/system/graphCode', () => ({ body: { errcode: 9, errmsg: '服务繁忙' } }))
    const { page, context } = await suite.open({ services })
    await waitForNotification(page, '验证码加载失败')
    const texts = await notificationTexts(page)
    assert.ok(texts.includes('服务繁忙'))
    assert.equal(await notificationType(page, '验证码加载失败'), 'error')
    assert.equal(await notificationType(page, '服务繁忙'), 'error')
    assert.equal((await page.locator('.captcha-box').textContent()).trim(), '')
    await context.close()
  })

  it('validateCaptcha ignores letter case (Enter in the captcha input)', async () => {
    const { page, context } = await suite.open()
    await page.waitForFunction(() => document.querySelector('.captcha-box')?.textContent.trim() === 'Xy1z')
    await settle(page)
    await page.fill('.captcha-input input', 'xY1Z')
    await page.press('.captcha-input input', 'Enter')
    await page.waitForTimeout(200)
    assert.deepEqual(await notificationTexts(page), [])
    await context.close()
  })

  it('empty phone: the code button and the login button show "请输入手机号" and send nothing', async () => {
    const { page, context, services } = await suite.open()
    await page.waitForSelector('.captcha-box')
    await settle(page)
    await page.click('.code-btn')
    await waitForNotification(page, '请输入手机号')
    await clearToasts(page)
    await page.click('.login-btn')
    await waitForNotification(page, '请输入手机号')
    await clearToasts(page)
    await page.fill('.phone-input input', '13800000000')
    await page.click('.login-btn')
    await waitForNotification(page, '请输入手机验证码')
    assert.equal(services.find('/system/phoneCode').length, 0)
    assert.equal(services.find('/system/phoneLogin').length, 0)
    await context.close()
  })

  const REFUSALS = {
    zh: { enterPhone: '请输入手机号', enterSmsCode: '请输入手机验证码' },
    en: { enterPhone: 'Please enter the phone number', enterSmsCode: 'Please enter the SMS code' },
  }
  for (const [lang, want] of Object.entries(REFUSALS)) {
    it(`${lang}: the page's refusals as warnings, the service's refusals as errors, none as a success`, async () => {
      const services = new FakeServices()
      services.on('/system/phoneCode', () => ({ body: { errcode: 1, errmsg: 'invalid request: phone must be 11 digits starting with 1' } }))
      services.on('/system/phoneLogin', () => ({ body: { errcode: 3, errmsg: 'wrong or expired sms code' } }))
      const { page, context } = await suite.open({ services, backend: { config: LANGUAGES[lang].config } })
      await page.waitForSelector('.captcha-box')
      await settle(page)
      const cases = [
        { what: 'a code without a phone number', act: () => page.click('.code-btn'), text: want.enterPhone, type: 'warning' },
        { what: 'a login without a phone number', act: () => page.click('.login-btn'), text: want.enterPhone, type: 'warning' },
        {
          what: 'a login without an SMS code',
          act: async () => {
            await page.fill('.phone-input input', '1380013800')
            await page.click('.login-btn')
          },
          text: want.enterSmsCode,
          type: 'warning',
        },
        { what: 'a code the service refuses', act: () => page.click('.code-btn'), text: 'invalid request: phone must be 11 digits starting with 1', type: 'error' },
        {
          what: 'a login the service refuses',
          act: async () => {
            await page.fill('.code-input input', '000000')
            await page.click('.login-btn')
          },
          text: 'wrong or expired sms code',
          type: 'error',
        },
      ]
      for (const c of cases) {
        await clearToasts(page)
        await c.act()
        await waitForNotification(page, c.text)
        assert.equal(await notificationType(page, c.text), c.type, c.what)
        await settle(page)
      }
      await context.close()
    })
  }

  it('code request: message bar for 10 s, countdown 60s, 59s …, back to "获取验证码" after 60 s', async () => {
    const { page, context, services } = await suite.open({ clock: true })
    await page.waitForSelector('.captcha-box')
    await settle(page)
    await page.fill('.phone-input input', '13912345678')
    await page.click('.code-btn')
    await waitForMessage(page, '验证码已发送至 13912345678')
    assert.equal(await messageType(page, '验证码已发送至 13912345678'), 'success')
    assert.equal((await page.locator('.code-btn').textContent()).trim(), '60s')
    assert.ok(await page.locator('.code-btn').isDisabled())
    assert.match(await page.locator('.code-btn').getAttribute('class'), /el-button--info/)
    await page.waitForFunction(() => document.querySelector('.code-btn').textContent.trim() === '59s', null, { timeout: 3000 })
    await shot(page, 'login-countdown')
    // a click while counting sends nothing
    await page.locator('.code-btn').click({ force: true })
    await page.waitForTimeout(200)
    assert.equal(services.find('/system/phoneCode').length, 1)
    // the message bar stays about 10 s
    await page.clock.runFor(8000)
    assert.equal(await page.locator('.el-message').count(), 1)
    assert.match((await page.locator('.code-btn').textContent()).trim(), /^(5[01])s$/)
    await page.clock.runFor(3000)
    await page.waitForFunction(() => !document.querySelector('.el-message'), null, { timeout: 5000 })
    await page.clock.runFor(49000)
    await page.waitForFunction(() => document.querySelector('.code-btn').textContent.trim() === '获取验证码', null, {
      timeout: 5000,
    })
    assert.equal(await page.locator('.code-btn').isDisabled(), false)
    await context.close()
  })

  it('a failed code request starts no countdown', async () => {
    const services = new FakeServices()
    services.on('/system/phoneCode', () => ({ body: { errcode: 7, errmsg: '图形码错误' } }))
    const { page, context } = await suite.open({ services })
    await page.waitForSelector('.captcha-box')
    await settle(page)
    await page.fill('.phone-input input', '13912345678')
    await page.click('.code-btn')
    await waitForNotification(page, '图形码错误')
    assert.equal((await page.locator('.code-btn').textContent()).trim(), '获取验证码')
    await context.close()
  })

  it('successful login: headers stored, admin flag and model type before Login, ends on the model market', async () => {
    const services = new FakeServices({ isPrivate: 0, selectedPublic: ['model-id-005'] })
    const { page, context } = await suite.open({ services })
    await page.waitForSelector('.captcha-box')
    await settle(page)
    await page.fill('.phone-input input', '13912345678')
    await page.fill('.code-input input', '123456')
    await page.click('.login-btn')
    await page.waitForSelector('.market', { timeout: 15000 })
    await page.waitForSelector('.sidebar')
    await settle(page, 500)
    const login = services.find('/system/phoneLogin')
    assert.equal(login.length, 1)
    assert.equal(login[0].body.phone, '13912345678')
    assert.equal(login[0].body.phone_code, '123456')
    assert.equal(login[0].body.invite_code, '')
    assert.match(login[0].body.t, /^\d{9,}$/)
    const storage = await page.evaluate(() => ({ ...localStorage }))
    assert.equal(storage.pl_user_id, '10086')
    assert.equal(storage.pl_admin_token, 'jwt-token-abc')
    assert.equal(storage.pl_is_admin, '0')
    assert.equal(storage.pl_model_type, '0')
    const logins = await backendCalls(page, 'Login')
    assert.equal(logins.length, 1)
    assert.deepEqual(logins[0].args, [{ id: 10086, token: 'jwt-token-abc' }])
    assert.equal(logins[0].storage.pl_is_admin, '0')
    assert.equal(logins[0].storage.pl_model_type, '0')
    assert.match(page.url(), /#\/modelmarket$/)
    // later requests carry the identity headers
    const later = services.requests.filter((r) => r.path === '/system/query').pop()
    assert.equal(later.headers.jwt, 'jwt-token-abc')
    assert.equal(later.headers.id, '10086')
    // overlapping restores (dashboard + market) pushed the selected model once
    const adds = await backendCalls(page, 'AddModel')
    assert.deepEqual(adds.map((c) => c.args[0].id), ['model-id-005'])
    await shot(page, 'after-login-market')
    await context.close()
  })

  it('a login answer with errcode != 0 keeps the user on the login view', async () => {
    const services = new FakeServices()
    services.on('/system/phoneLogin', () => ({ body: { errcode: 3, errmsg: '验证码错误' } }))
    const { page, context } = await suite.open({ services })
    await page.waitForSelector('.captcha-box')
    await settle(page)
    await page.fill('.phone-input input', '13912345678')
    await page.fill('.code-input input', '000000')
    await page.click('.login-btn')
    await waitForNotification(page, '验证码错误')
    await settle(page)
    assert.match(page.url(), /#\/login$/)
    assert.equal((await backendCalls(page, 'Login')).length, 0)
    await context.close()
  })
})
