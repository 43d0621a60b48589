// Shell, login state, guard, 401, about page and the page outside the native window.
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

  it('a 401 removes the token only, tells pellorand that login expired, and shows the login view', async () => {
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
    const told = await backendCalls(page, 'LoginExpired')
    assert.ok(told.length >= 1, 'LoginExpired was not called')
    for (const call of told) assert.deepEqual(call.args, [{ id: 4242, token: 'stored-token' }])
    assert.deepEqual((await backendCalls(page, 'SetLanguage')).map((c) => c.args), [['zh-Hans']])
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

  it('about page: reached from the sidebar, its own chunk, texts in the page\'s language, no dead links', async () => {
    const { page, context } = await suite.open({ seed: LOGGED_IN })
    await page.waitForSelector('.dashboard')
    await settle(page)
    await page.locator('.about-btn').hover()
    await page.waitForSelector('.el-popper:has-text("关于")')
    await page.locator('.about-btn').click()
    await page.waitForSelector('.about')
    assert.match(page.url(), /#\/about$/)
    await page.waitForFunction(() => document.querySelector('.about-gif')?.complete && document.querySelector('.about-gif').naturalWidth > 0)
    assert.ok(suite.served.includes('/assets/AboutView.js'))
    assert.ok(suite.served.includes('/assets/AboutView.css'))
    assert.ok(suite.served.includes('/assets/comeon.gif'))
    assert.equal(await page.locator('.about-title').textContent(), 'pellorand 桌面页面')
    assert.equal(await page.locator('.about a').count(), 0)
    await shot(page, 'about')
    await context.close()
  })

  it('clicks on links do not navigate', async () => {
    const { page, context } = await suite.open({ seed: LOGGED_IN, hash: '#/about' })
    await page.waitForSelector('.about')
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
    // the dashboard still shows the service's figures; a program that answers, if only with
    // refusals, is no stopped program
    await page.waitForFunction(() => document.querySelector('.card-requests .stat-value')?.textContent.trim() === '42')
    assert.equal(await page.locator('.program-away').count(), 0)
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

  const AWAY = {
    zh: { stopped: 'pellorand 没有运行', sessionEnded: 'pellorand 已重新运行，本标签页属于上一次运行' },
    en: { stopped: 'pellorand is not running', sessionEnded: 'pellorand runs again; this tab belongs to its last run' },
  }
  for (const [lang, want] of Object.entries(AWAY)) {
    it(`${lang}: in a browser, the page says when pellorand stopped, keeps its last figures greyed, tells a new run apart, and comes back when pellorand answers again`, async () => {
      // pellorand as the page's origin sees it: up, stopped (nothing answers), or started anew
      // (this page's session unknown to it), its services passed through it.
      let program = 'up'
      const services = new FakeServices()
      for (const path of ['/daily', '/trend', '/user/userGetApiKeys', '/user/userGetSelectLLMInfo']) {
        services.on(path, () => (program === 'up' ? undefined : { abort: true }))
      }
      const results = { ListModels: catalogue(['sim-chat']), ListKeys: [], LocalApi: { base_url: 'http://127.0.0.1:8833/v1', listening: true, error: '' } }
      const beforeLoad = (page) =>
        page.route('**/bridge/App/**', (route) => {
          if (program === 'down') return route.abort('connectionrefused')
          if (program === 'new run') return route.fulfill({ status: 401, contentType: 'application/json', body: '{"error":"open pellorand again to use this page"}' })
          const method = new URL(route.request().url()).pathname.split('/').pop()
          return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ result: results[method] ?? null }) })
        })
      const { page, context, errors } = await suite.open({ seed: LOGGED_IN, services, beforeLoad, backend: { noBackend: true, config: LANGUAGES[lang].config } })
      const requests = () => page.locator('.card-requests .stat-value').textContent().then((s) => s.trim())
      const awayTitle = () => page.locator('.program-away .el-alert__title').textContent().then((s) => s.trim())
      await page.waitForFunction(() => document.querySelector('.card-requests .stat-value')?.textContent.trim() === '42')
      assert.equal(await page.locator('.program-away').count(), 0)

      program = 'down'
      await page.waitForSelector('.program-away', { timeout: 15000 })
      assert.equal(await awayTitle(), want.stopped)
      // the last figures, greyed, also after going elsewhere and back
      for (const hash of ['#/mykey', '#/']) {
        await page.evaluate((h) => { location.hash = h }, hash)
        await settle(page, 300)
      }
      await page.waitForSelector('.dashboard')
      await settle(page, 500)
      assert.equal(await requests(), '42')
      assert.match(await page.locator('.routed').evaluate((e) => getComputedStyle(e).filter), /grayscale\(1\)/)
      await shot(page, `${lang}-program-stopped`)
      if (lang === 'zh') copyToDocs('zh-program-stopped', 'program-stopped')

      program = 'new run'
      await page.waitForFunction((t) => document.querySelector('.program-away .el-alert__title')?.textContent.trim() === t, want.sessionEnded, { timeout: 15000 })

      // pellorand answers this tab's session again (it was only out of reach for a while)
      services.daily = { ...services.daily, request_count: 7 }
      program = 'up'
      await page.waitForSelector('.program-away', { state: 'detached', timeout: 15000 })
      await page.waitForFunction(() => document.querySelector('.card-requests .stat-value')?.textContent.trim() === '7', null, { timeout: 10000 })
      assert.equal(await page.locator('.routed').evaluate((e) => getComputedStyle(e).filter), 'none')
      assert.deepEqual(errors, [])
      await context.close()
    })
  }
})
