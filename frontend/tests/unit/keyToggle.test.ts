// Enabling and disabling keys: the account service is saved first, the backend follows,
// and the page never shows a key as enabled that the backend does not hold.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

vi.mock('@/utils/notify', () => ({ showToast: vi.fn(), openLoading: vi.fn(), closeLoading: vi.fn() }))
vi.mock('@/api/account', () => ({ getApiKeys: vi.fn(), saveApiKeys: vi.fn() }))

import { getApiKeys, saveApiKeys } from '@/api/account'
import type { MyKeyItem } from '@/api/types'
import { useMyKeysStore } from '@/stores/mykeys'
import { showToast } from '@/utils/notify'

/** A backend that holds a key set, with methods that can be made to fail. */
function fakeBackend(held: string[] = []) {
  const App = {
    ListKeys: vi.fn(async () => [...held]),
    AddKeys: vi.fn(async (keys: string[]) => {
      held.push(...keys)
    }),
    DelKey: vi.fn(async (key: string) => {
      held.splice(held.indexOf(key), 1)
    }),
  }
  ;(window as any).pellorand = { api: { App } }
  return { App, held }
}

const item = (name: string, apiKey: string, status: '0' | '1'): MyKeyItem => ({ name, apiKey, status, createTime: '1' })
const lastSaved = () => vi.mocked(saveApiKeys).mock.calls.at(-1)?.[0]

beforeEach(() => {
  setActivePinia(createPinia())
  vi.mocked(saveApiKeys).mockReset().mockResolvedValue({ errcode: 0 })
  vi.mocked(getApiKeys).mockReset()
  vi.mocked(showToast).mockClear()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

afterEach(() => {
  delete (window as any).pellorand
  vi.restoreAllMocks()
})

describe('enabling a key', () => {
  it('saves the list with the key on, then hands the key to the backend once', async () => {
    const { App, held } = fakeBackend(['other'])
    const s = useMyKeysStore()
    s.setApiKeys([item('a', 'k1', '0')])
    expect(await s.setKeyEnabled(s.apiKeys[0], true, vi.fn())).toBe(true)
    expect(lastSaved()).toEqual(['a|k1|1|1'])
    expect(held).toEqual(['other', 'k1'])
    // Already held: no second AddKeys.
    s.apiKeys[0].status = '0'
    await s.setKeyEnabled(s.apiKeys[0], true, vi.fn())
    expect(App.AddKeys).toHaveBeenCalledTimes(1)
  })

  it('a refused save puts the status back and leaves the backend alone', async () => {
    const { App } = fakeBackend()
    vi.mocked(saveApiKeys).mockResolvedValueOnce({ errcode: 3, errmsg: 'no' })
    const s = useMyKeysStore()
    s.setApiKeys([item('a', 'k1', '0')])
    expect(await s.setKeyEnabled(s.apiKeys[0], true, vi.fn())).toBe(false)
    expect(s.apiKeys[0].status).toBe('0')
    expect(App.ListKeys).not.toHaveBeenCalled()
  })

  it.each(['AddKeys', 'ListKeys'] as const)('%s failing: the key ends disabled, here and on the account service', async (method) => {
    const { App } = fakeBackend()
    App[method].mockRejectedValueOnce(new Error('backend refused'))
    const s = useMyKeysStore()
    s.setApiKeys([item('a', 'k1', '0'), item('b', 'k2', '1')])
    await expect(s.setKeyEnabled(s.apiKeys[0], true, vi.fn())).rejects.toThrow('backend refused')
    expect(s.apiKeys[0].status).toBe('0')
    expect(lastSaved()).toEqual(['a|k1|0|1', 'b|k2|1|1'])
  })
})

describe('disabling a key', () => {
  it('saves, then drops the key from the backend without waiting; a refusal is reported', async () => {
    const { App, held } = fakeBackend(['k1'])
    const s = useMyKeysStore()
    s.setApiKeys([item('a', 'k1', '1')])
    const failed = vi.fn()
    expect(await s.setKeyEnabled(s.apiKeys[0], false, failed)).toBe(true)
    expect(lastSaved()).toEqual(['a|k1|0|1'])
    await vi.waitFor(() => expect(held).toEqual([]))

    App.DelKey.mockRejectedValueOnce(new Error('busy'))
    s.apiKeys[0].status = '1'
    await s.setKeyEnabled(s.apiKeys[0], false, failed)
    await vi.waitFor(() => expect(failed).toHaveBeenCalledWith(expect.objectContaining({ message: 'busy' })))
  })
})

describe('restoring keys', () => {
  it('a key the backend refuses is shown disabled, the others still go, and the person is told', async () => {
    const { App, held } = fakeBackend()
    App.AddKeys.mockImplementation(async (keys: string[]) => {
      if (keys[0] === 'k1') throw new Error('backend refused')
      held.push(...keys)
    })
    vi.mocked(getApiKeys).mockResolvedValue({ errcode: 0, data: { api_keys: ['a|k1|1|1', 'b|k2|1|2'] } })
    const s = useMyKeysStore()
    await s.restoreKeys()
    expect(s.apiKeys.map((k) => k.status)).toEqual(['0', '1'])
    expect(held).toEqual(['k2'])
    expect(showToast).toHaveBeenCalledTimes(1)
    expect(vi.mocked(showToast).mock.calls[0][0]).toMatch(/a.*backend refused/)
  })
})
