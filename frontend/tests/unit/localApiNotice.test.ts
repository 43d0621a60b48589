// The local API's state where a person looks: the shell's notice and beside each shown address.
import { afterEach, describe, expect, it } from 'vitest'
import { createApp, nextTick, type Component } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import ElementPlus from 'element-plus'
import ShellNotice from '@/components/ShellNotice.vue'
import LocalApiInline from '@/components/LocalApiInline.vue'
import { useLocalApiStore } from '@/stores/localApi'
import { useProgramStore } from '@/stores/program'

let unmount: (() => void) | null = null

afterEach(() => {
  unmount?.()
  unmount = null
})

async function render(component: Component, state: { listening: boolean; error: string }, programAway = false): Promise<string> {
  const pinia = createPinia()
  setActivePinia(pinia)
  Object.assign(useLocalApiStore(), state)
  if (programAway) useProgramStore().report('unreachable')
  const el = document.createElement('div')
  const app = createApp(component).use(pinia).use(ElementPlus)
  app.mount(el)
  unmount = () => app.unmount()
  await nextTick()
  return el.textContent?.replace(/\s+/g, ' ').trim() ?? ''
}

describe.each([
  ['shell notice', ShellNotice],
  ['beside an address', LocalApiInline],
])('local API state: %s', (_name, component) => {
  it('says nothing while the local API runs', async () => {
    expect(await render(component, { listening: true, error: '' })).toBe('')
  })

  it('says it is not running, and why', async () => {
    const text = await render(component, { listening: false, error: 'port 8833 is taken by another program' })
    expect(text).toMatch(/未运行|没有运行/)
    expect(text).toContain('port 8833 is taken by another program')
  })

  it('without a reason it still says so, and where to look', async () => {
    expect(await render(component, { listening: false, error: '' })).toMatch(/日志/)
  })
})

describe('the shell notice while pellorand is away', () => {
  it('says that pellorand is not running, and nothing of a local API it cannot know about', async () => {
    const text = await render(ShellNotice, { listening: false, error: 'port 8833 is taken by another program' }, true)
    expect(text).toMatch(/^pellorand 没有运行/)
    expect(text).not.toContain('port 8833')
  })
})
