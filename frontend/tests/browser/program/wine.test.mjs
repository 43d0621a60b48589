// Browser mode of the Windows program under Wine: pellorand.exe started as a double-click starts
// it (no options) has no window to open, so it serves its page and opens it in the browser; a
// person logs in there against account-sim, subscribes a model, enables a key, and the official
// OpenAI client calls the local API with it; then a stop ends it cleanly. Run by the Windows
// build's CTest (tests/windows), which names the programs: PELLORAND_EXE, WINE_RUN, WINEPREFIX and
// Linux builds of the simulators.
import { after, before } from 'node:test'
import assert from 'node:assert/strict'
import { launchBrowser } from '../harness.mjs'
import * as P from './program.mjs'
import { enableKey, logIn, streamedCall, subscribe } from './flow.mjs'

const run = {}
const step = P.steps()

before(async () => {
  assert.ok(P.WINE?.run && P.WINE?.prefix, 'PELLORAND_EXE, WINE_RUN and WINEPREFIX name the program and Wine')
  Object.assign(run, await P.startWithPeers('wine-browser', []))
  run.browser = await launchBrowser()
})

after(async () => {
  await run.browser?.close()
  await P.stopAll()
})

let page
let key

step('started without options, the program says why it has no window and opens its page', async () => {
  assert.match(run.program.output, /no WebView2 backend yet; showing the page in your browser/)
  const context = await run.browser.newContext({ viewport: { width: 1100, height: 733 }, locale: 'zh-CN' })
  page = await context.newPage()
  await page.goto(run.opened.url)
  await page.waitForFunction(() => location.hash === '#/login', null, { timeout: P.WAIT_MS })
  assert.equal(await page.evaluate(() => window.pellorand.config.mode), 'browser')
})

step('logging in through the page\'s origin', async () => {
  await logIn(page)
})

step('subscribing a model and enabling a key', async () => {
  await subscribe(page)
  key = await enableKey(page, 'wine1')
})

step('the official OpenAI client streams an answer through pellorand.exe with that key', async () => {
  const text = await streamedCall(run.apiPort, key, 'snow on the lighthouse steps')
  assert.match(text, /snow on the lighthouse steps/)
})

step('stopped after the page was used, pellorand.exe ends cleanly with its closing lines written', async () => {
  await P.stopCleanly(run.program, run.home)
})
