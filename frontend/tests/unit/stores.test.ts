import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

vi.mock('@/utils/notify', () => ({ showToast: vi.fn(), openLoading: vi.fn(), closeLoading: vi.fn() }))
vi.mock('@/api/account', async (orig) => ({
  ...(await orig<typeof import('@/api/account')>()),
  graphCode: vi.fn(),
}))

import { graphCode } from '@/api/account'
import { useCaptchaStore } from '@/stores/captcha'
import { useLocalApiStore } from '@/stores/localApi'
import { useMyKeysStore } from '@/stores/mykeys'

beforeEach(() => {
  setActivePinia(createPinia())
})

const item = (name: string, apiKey: string, status: '0' | '1' = '0', createTime = '1') => ({ name, apiKey, status, createTime })

describe('mykeys store', () => {
  it('starts empty', () => {
    const s = useMyKeysStore()
    expect(s.apiKeys).toEqual([])
    expect(s.keysCount).toBe(0)
    expect(s.toServerData).toEqual([])
  })

  it('addApiKey appends, ignoring blank names and duplicate keys (even under another name)', () => {
    const s = useMyKeysStore()
    s.addApiKey(item('a', 'k1'))
    s.addApiKey(item('   ', 'k2'))
    s.addApiKey(item('b', 'k1'))
    s.addApiKey(item('c', 'k3', '1', '9'))
    expect(s.apiKeys.map((i) => i.name)).toEqual(['a', 'c'])
    expect(s.keysCount).toBe(2)
    expect(s.toServerData).toEqual(['a|k1|0|1', 'c|k3|1|9'])
  })

  it('hasKeyByName compares exactly', () => {
    const s = useMyKeysStore()
    s.setApiKeys([item('Work', 'k')])
    expect(s.hasKeyByName('Work')).toBe(true)
    expect(s.hasKeyByName('work')).toBe(false)
    expect(s.hasKeyByName('Work ')).toBe(false)
  })

  it('convertToMyKeyItems parses without changing the store', () => {
    const s = useMyKeysStore()
    const items = s.convertToMyKeyItems(['a|b|1|2', 'bad|line'])
    expect(items).toEqual([item('a', 'b', '1', '2')])
    expect(s.keysCount).toBe(0)
  })
})

describe('captcha store', () => {
  it('fetchCaptcha sets timestamp, then text on success, and returns the envelope', async () => {
    vi.mocked(graphCode).mockResolvedValueOnce({ errcode: 0, data: { code: 'Ab3d' } })
    const s = useCaptchaStore()
    expect(s.text).toBe('')
    expect(s.timestamp).toBe('')
    const before = Math.floor(Date.now() / 1000)
    const res = await s.fetchCaptcha()
    expect(res).toEqual({ errcode: 0, data: { code: 'Ab3d' } })
    expect(s.text).toBe('Ab3d')
    expect(Number(s.timestamp)).toBeGreaterThanOrEqual(before)
    expect(graphCode).toHaveBeenCalledWith(s.timestamp)
  })

  it('keeps the old text when errcode is not 0', async () => {
    vi.mocked(graphCode).mockResolvedValueOnce({ errcode: 0, data: { code: 'one' } })
    vi.mocked(graphCode).mockResolvedValueOnce({ errcode: 1, errmsg: 'x' })
    const s = useCaptchaStore()
    await s.fetchCaptcha()
    await s.fetchCaptcha()
    expect(s.text).toBe('one')
  })
})

describe('localApi store', () => {
  afterEach(() => {
    delete (window as any).pellorand
    vi.restoreAllMocks()
  })

  const withLocalApi = (impl: () => Promise<unknown>) => {
    ;(window as any).pellorand = { api: { App: { LocalApi: impl } } }
  }

  it.each([
    ['an older program (no "listening")', { base_url: 'http://localhost:9000/v1' }, true, ''],
    ['listening', { base_url: 'http://localhost:9000/v1', listening: true }, true, ''],
    [
      'not listening, with the reason',
      { base_url: 'http://localhost:9000/v1', listening: false, error: 'port 8833 is taken by another program' },
      false,
      'port 8833 is taken by another program',
    ],
  ])('%s', async (_name, info, listening, error) => {
    withLocalApi(() => Promise.resolve(info))
    const s = useLocalApiStore()
    await s.refresh()
    expect(s.baseUrl).toBe('http://localhost:9000/v1')
    expect(s.listening).toBe(listening)
    expect(s.error).toBe(error)
  })

  it('a failed call keeps what was known', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    withLocalApi(() => Promise.resolve({ base_url: 'http://localhost:9000/v1', listening: false, error: 'taken' }))
    const s = useLocalApiStore()
    await s.refresh()
    withLocalApi(() => Promise.reject(new Error('gone')))
    await s.refresh()
    expect([s.baseUrl, s.listening, s.error]).toEqual(['http://localhost:9000/v1', false, 'taken'])
    expect(console.warn).toHaveBeenCalled()
  })
})
