import { afterEach, describe, expect, it } from 'vitest'
import { createApp, nextTick } from 'vue'
import i18n from '@/i18n'
import { readSettings } from '@/config'
import AboutView from '@/views/about/AboutView.vue'

describe('settings from the program', () => {
  it.each([
    ['nothing said', undefined, { version: '', mode: '' }],
    ['version and mode', { version: ' 1.0.0 (abc1234) ', mode: 'browser' }, { version: '1.0.0 (abc1234)', mode: 'browser' }],
    ['an unknown mode or a non-text version', { version: 7, mode: 'kiosk' }, { version: '', mode: '' }],
  ])('%s', (_name, config, want) => {
    const s = readSettings({ pellorand: config === undefined ? undefined : { config } })
    expect({ version: s.version, mode: s.mode }).toEqual(want)
    expect(s.accountBaseUrl).toBe('https://account.pellorand.invalid/api')
  })
})

describe('about page', () => {
  afterEach(() => {
    delete (window as any).pellorand
  })

  async function aboutText(): Promise<string> {
    const el = document.createElement('div')
    const app = createApp(AboutView).use(i18n)
    app.mount(el)
    await nextTick()
    const text = el.textContent ?? ''
    app.unmount()
    return text
  }

  it('shows the version when the program gives it, and nothing in its place otherwise', async () => {
    expect(await aboutText()).not.toMatch(/版本/)
    ;(window as any).pellorand = { config: { version: '1.0.0 (abc1234)', mode: 'window' } }
    expect(await aboutText()).toMatch(/版本 1\.0\.0 \(abc1234\).*在自己的窗口中/)
  })
})
