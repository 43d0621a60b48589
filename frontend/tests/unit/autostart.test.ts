// The switch that starts pellorand with the session, as the About view shows it.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { createApp, nextTick } from 'vue'
import ElementPlus from 'element-plus'
import AboutView from '@/views/about/AboutView.vue'

let unmount: (() => void) | null = null

afterEach(() => {
  unmount?.()
  unmount = null
  delete (window as { pellorand?: unknown }).pellorand
})

async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await nextTick()
  await new Promise((r) => setTimeout(r, 0))
}

async function mountWith(app: Record<string, (...args: unknown[]) => Promise<unknown>>): Promise<HTMLElement> {
  ;(window as { pellorand?: unknown }).pellorand = { api: { App: app } }
  const el = document.createElement('div')
  const vue = createApp(AboutView).use(ElementPlus)
  vue.mount(el)
  unmount = () => vue.unmount()
  await settle()
  return el
}

describe('start with the session', () => {
  it('shows the program state and changes it through the program', async () => {
    const SetAutostart = vi.fn(async (on: unknown) => ({ on, available: true, error: '' }))
    const el = await mountWith({ GetAutostart: async () => ({ on: false, available: true, error: '' }), SetAutostart })
    const sw = el.querySelector('[data-test="autostart"]') as HTMLElement
    expect(sw.classList.contains('is-checked')).toBe(false)
    sw.click()
    await settle()
    expect(SetAutostart).toHaveBeenCalledWith(true)
    expect(sw.classList.contains('is-checked')).toBe(true)
  })

  it('says why a change failed', async () => {
    const el = await mountWith({
      GetAutostart: async () => ({ on: false, available: true, error: '' }),
      SetAutostart: async () => ({ on: false, available: true, error: 'read-only folder' }),
    })
    ;(el.querySelector('[data-test="autostart"]') as HTMLElement).click()
    await settle()
    expect(el.textContent).toContain('read-only folder')
  })

  it('is not shown where the system has no way, nor by a program without the method', async () => {
    const none = await mountWith({ GetAutostart: async () => ({ on: false, available: false, error: 'no home' }) })
    expect(none.querySelector('[data-test="autostart"]')).toBeNull()
    unmount?.()
    const old = await mountWith({})
    expect(old.querySelector('[data-test="autostart"]')).toBeNull()
  })
})
