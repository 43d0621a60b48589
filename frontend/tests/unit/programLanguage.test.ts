import { describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { viewLocale } from '@/i18n'
import { reportLanguage } from '@/composables/useProgramLanguage'

describe("the page's language reaches pellorand", () => {
  it('at start and on every change; a program that does not hear it only warns', async () => {
    const SetLanguage = vi.fn(() => Promise.resolve(null))
    ;(window as any).pellorand = { api: { App: { SetLanguage } } }
    reportLanguage()
    expect(SetLanguage).toHaveBeenLastCalledWith('zh-Hans')
    viewLocale.value = 'en'
    await nextTick()
    expect(SetLanguage).toHaveBeenLastCalledWith('en')

    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    SetLanguage.mockImplementation(() => Promise.reject(new Error('App has no method SetLanguage')))
    viewLocale.value = 'zh-Hans'
    await nextTick()
    await Promise.resolve()
    expect(SetLanguage).toHaveBeenCalledTimes(3)
    expect(warn).toHaveBeenCalledTimes(1)
    warn.mockRestore()
    delete (window as any).pellorand
  })
})
