// Shell, login state, guard, 401, about page and the page outside the native window.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import {
  FakeServices,
  LOGGED_IN,
  backendCalls,
  browserSuite,
  notificationTexts,
  notificationType,
  settle,
  shot,
  waitForNotification,
} from './harness.mjs'

const suite = browserSuite()

describe('shell', () => {
  it('first start without login: no sidebar, the login view, Login not called', async () => {
    const { page, context, errors, services } = await suite.open()
    await page.waitForSelector('.login-box')
    await settle(page)
    assert.equal(await page.locator('.sidebar').count(), 0)
    assert.match(page.url(), /#\/login$/)
    assert.equal((await backendCalls(page, 'Login')).length, 0)
    assert.equal(await page.title(), 'pellorand')
    assert.equal(await page.locator('.login-title').textContent(), '用户登录')
    // the captcha component came as its own chunk and fetched a captcha
    assert.ok(suite.served.includes('/assets/Captcha.js'))
    assert.ok(suite.served.includes('/assets/Captcha.css'))
    assert.equal(services.find('/system/graphCode').length, 1)
    assert.deepEqual(errors, [])
    await shot(page, 'login')
    await context.close()
  })

  it('stored login: Login with the stored identity, sidebar, dashboard first, title "-Models"', async () => {
    const { page, context, errors } = await suite.open({ seed: LOGGED_IN })
    await page.waitForSelector('.sidebar')
    await page.waitForSelector('.dashboard')
    await settle(page)
    const logins = await backendCalls(page, 'Login')
    assert.equal(logins.length, 1)
    assert.deepEqual(logins[0].args, [{ id: 4242, token: 'stored-token' }])
    assert.equal(await page.title(), '-Models')
    assert.equal(await page.locator('.logo-row .badge').textContent(), 'DEV')
    assert.equal(await page.locator('.logo-text').textContent(), 'PELLORAND')
    const labels = await page.locator('.side-menu .el-menu-item').allTextContents()
    assert.deepEqual(labels.map((s) => s.trim()), ['首页', '我的模型', '我的KEY', '请求记录', '模型市场'])
    assert.equal((await page.locator('.side-menu .el-menu-item.is-active').textContent()).trim(), '首页')
    assert.equal(await page.locator('.user-id').textContent(), '4242')
    await page.locator('.side-menu .el-menu-item', { hasText: '我的KEY' }).click()
    await page.waitForSelector('.my-key')
    assert.match(page.url(), /#\/mykey$/)
    assert.deepEqual(errors, [])
    await context.close()
  })

  it('guard: guarded routes need a login; /modelmarket opens without sidebar or notification', async () => {
    const { page, context } = await suite.open()
    await page.waitForSelector('.login-box')
    await settle(page)
    assert.deepEqual(await notificationTexts(page), [])
    for (const path of ['/mykey', '/mymodel', '/requests', '/', '/about']) {
      await page.evaluate((p) => { location.hash = '#' + p }, path)
      await waitForNotification(page, '请先登录')
      await page.waitForFunction(() => location.hash === '#/login')
      assert.equal(await notificationType(page, '请先登录'), 'error')
      await page.evaluate(() => document.querySelectorAll('.el-notification').forEach((e) => e.remove()))
    }
    assert.equal(await page.title(), 'pellorand')
    await page.evaluate(() => { location.hash = '#/modelmarket' })
    await page.waitForSelector('.market')
    await settle(page)
    assert.equal(await page.locator('.sidebar').count(), 0)
    assert.deepEqual(await notificationTexts(page), [])
    assert.equal(await page.title(), 'pellorand')
    await context.close()
  })

  it('blank stored token: no sidebar, but guarded routes open', async () => {
    const { page, context } = await suite.open({ seed: { pl_admin_token: '   ', pl_user_id: '1' } })
    await page.waitForSelector('.login-box')
    await page.evaluate(() => { location.hash = '#/mykey' })
    await page.waitForSelector('.my-key')
    await settle(page)
    assert.equal(await page.locator('.sidebar').count(), 0)
    await context.close()
  })

  it('a 401 removes the token only and shows the login view', async () => {
    const services = new FakeServices()
    services.on('/daily', () => ({ status: 401, body: { code: 401, errmsg: 'expired' } }))
    const { page, context } = await suite.open({ seed: LOGGED_IN, services })
    await page.waitForSelector('.login-box', { timeout: 15000 })
    await settle(page)
    assert.match(page.url(), /#\/login$/)
    const storage = await page.evaluate(() => ({ ...localStorage }))
    assert.equal(storage.pl_admin_token, undefined)
    assert.equal(storage.pl_user_id, '4242')
    assert.equal(await page.locator('.sidebar').count(), 0)
    await context.close()
  })

  it('log out from the sidebar: token and id removed, Logout called, model type and admin flag kept', async () => {
    const { page, context } = await suite.open({
      seed: { ...LOGGED_IN, pl_model_type: '1', pl_is_admin: '0' },
    })
    await page.waitForSelector('.sidebar')
    await settle(page)
    await page.locator('.logout-btn').hover()
    await page.waitForSelector('.el-popper:has-text("退出登录")')
    await shot(page, 'dashboard-logout-tooltip')
    await page.locator('.logout-btn').click()
    await page.waitForSelector('.login-box')
    const storage = await page.evaluate(() => ({ ...localStorage }))
    assert.equal(storage.pl_admin_token, undefined)
    assert.equal(storage.pl_user_id, undefined)
    assert.equal(storage.pl_model_type, '1')
    assert.equal(storage.pl_is_admin, '0')
    assert.equal((await backendCalls(page, 'Logout')).length, 1)
    assert.equal(await page.locator('.sidebar').count(), 0)
    await context.close()
  })

  it('about page: its own chunk, texts and animated picture', async () => {
    const { page, context } = await suite.open({ seed: LOGGED_IN })
    await page.waitForSelector('.dashboard')
    await settle(page)
    await page.evaluate(() => { location.hash = '#/about' })
    await page.waitForSelector('.about')
    await page.waitForFunction(() => document.querySelector('.about-gif')?.complete && document.querySelector('.about-gif').naturalWidth > 0)
    assert.ok(suite.served.includes('/assets/AboutView.js'))
    assert.ok(suite.served.includes('/assets/AboutView.css'))
    assert.ok(suite.served.includes('/assets/comeon.gif'))
    assert.equal(await page.locator('.about-title').textContent(), 'pellorand desktop page')
    await shot(page, 'about')
    await context.close()
  })

  it('clicks on links do not navigate', async () => {
    const { page, context } = await suite.open({ seed: LOGGED_IN, hash: '#/about' })
    await page.waitForSelector('.about-links a')
    await settle(page)
    await page.evaluate(() => {
      const a = document.createElement('a')
      a.href = '#/mykey'
      a.id = 'probe-link'
      a.textContent = 'probe'
      document.querySelector('.about').appendChild(a)
    })
    await page.click('#probe-link')
    await page.waitForTimeout(300)
    assert.match(page.url(), /#\/about$/)
    await context.close()
  })

  it('without the native shell the page calls the bound methods on its own origin and still renders', async () => {
    const { page, context, errors } = await suite.open({ seed: LOGGED_IN, backend: { noBackend: true } })
    await page.waitForSelector('.dashboard')
    await settle(page, 500)
    // This static server is not the program: every call is refused, and the page carries on.
    assert.ok(suite.served.some((p) => p.startsWith('/bridge/App/')), suite.served.join(' '))
    assert.deepEqual(errors, [])
    // the dashboard still shows the service's figures
    await page.waitForFunction(() => document.querySelector('.card-requests .stat-value')?.textContent.trim() === '42')
    await context.close()
  })

  it('service base URLs can be set by the shell', async () => {
    const services = new FakeServices()
    const { page, context } = await suite.open({
      seed: LOGGED_IN,
      services,
      serviceUrls: { account: 'https://acc.example.invalid/v2', stats: 'https://st.example.invalid/v9' },
      backend: { config: { accountBaseUrl: 'https://acc.example.invalid/v2', statsBaseUrl: 'https://st.example.invalid/v9' } },
    })
    await page.waitForSelector('.dashboard')
    await settle(page)
    await page.waitForFunction(() => document.querySelector('.card-requests .stat-value')?.textContent.trim() === '42')
    assert.ok(services.find('/daily').length >= 1)
    assert.ok(services.find('/user/userGetApiKeys').length >= 1)
    await context.close()
  })
})
