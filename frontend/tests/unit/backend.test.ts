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

  it('a method that throws synchronously becomes a rejection', async () => {
    ;(window as any).pellorand = { api: { App: { Logout: () => { throw new Error('boom') } } } }
    await expect(backend.Logout()).rejects.toThrow('boom')
  })
})
