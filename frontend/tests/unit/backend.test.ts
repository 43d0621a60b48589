import { afterEach, describe, expect, it, vi } from 'vitest'
import * as backend from '@/api/backend'

afterEach(() => {
  delete (window as any).pellorand
  backend._resetBackendWarning()
  vi.restoreAllMocks()
})

describe('bound methods', () => {
  it('without the shell: a rejected promise with a clear message and one console warning', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await expect(backend.ListModels()).rejects.toThrow(/backend not available.*ListModels/)
    await expect(backend.AddKeys(['k'])).rejects.toBeInstanceOf(backend.BackendUnavailableError)
    await expect(backend.Login({ id: 1, token: 't' })).rejects.toThrow(/window\.pellorand\.api\.App/)
    expect(warn).toHaveBeenCalledTimes(1)
  })

  it('forwards every method with its arguments in order', async () => {
    const App: Record<string, any> = {}
    for (const m of ['ListModels', 'AddModel', 'DeleteModel', 'Login', 'Logout', 'ListKeys', 'AddKeys', 'DelKey'])
      App[m] = vi.fn().mockResolvedValue(m === 'ListModels' ? null : m === 'ListKeys' ? ['a'] : undefined)
    ;(window as any).pellorand = { api: { App } }
    expect(await backend.ListModels()).toBeNull()
    const model = { id: '1', name: 'm', provider: '', address: 'wss://x', input_price: 1, output_price: 2, cache_price: 3, latency: 0, health_score: 0, last_updated: 5 }
    await backend.AddModel(model)
    expect(App.AddModel).toHaveBeenCalledWith(model)
    await backend.DeleteModel('1', 'm')
    expect(App.DeleteModel).toHaveBeenCalledWith('1', 'm')
    await backend.Login({ id: 9, token: 't' })
    expect(App.Login).toHaveBeenCalledWith({ id: 9, token: 't' })
    await backend.Logout()
    expect(await backend.ListKeys()).toEqual(['a'])
    await backend.AddKeys(['k1'])
    expect(App.AddKeys).toHaveBeenCalledWith(['k1'])
    await backend.DelKey('k1')
    expect(App.DelKey).toHaveBeenCalledWith('k1')
  })

  it('a method that throws synchronously becomes a rejection', async () => {
    ;(window as any).pellorand = { api: { App: { Logout: () => { throw new Error('boom') } } } }
    await expect(backend.Logout()).rejects.toThrow('boom')
  })
})
