import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('@/utils/notify', () => ({ showToast: vi.fn(), openLoading: vi.fn(), closeLoading: vi.fn() }))

import * as backend from '@/api/backend'
import { _forgetPageSecret } from '@/config'
import { showToast } from '@/utils/notify'

const fetchMock = vi.fn()

/** A fetch answer with this status and body (text is sent as it is, anything else as JSON). */
function answer(status: number, body: unknown): Response {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status })
}

beforeEach(() => {
  fetchMock.mockReset()
  vi.stubGlobal('fetch', fetchMock)
  vi.mocked(showToast).mockClear()
})

afterEach(() => {
  delete (window as any).pellorand
  _forgetPageSecret()
  sessionStorage.clear()
  backend._resetBackendWarning()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('bound methods in the native window', () => {
  it('calls the injected App with the arguments and never the network', async () => {
    const DeleteModel = vi.fn().mockResolvedValue(undefined)
    ;(window as any).pellorand = { api: { App: { DeleteModel } } }
    await backend.DeleteModel('m1', 'gpt')
    expect(DeleteModel).toHaveBeenCalledWith('m1', 'gpt')
    expect(fetchMock).not.toHaveBeenCalled()
  })

  it('a method the program lacks: a clear rejection and one console warning', async () => {
    ;(window as any).pellorand = { api: { App: {} } }
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await expect(backend.LocalApi()).rejects.toBeInstanceOf(backend.BackendUnavailableError)
    await expect(backend.ListModels()).rejects.toThrow(/backend not available.*ListModels/)
    expect(warn).toHaveBeenCalledTimes(1)
  })

  it('a method that throws synchronously becomes a rejection', async () => {
    ;(window as any).pellorand = { api: { App: { Logout: () => { throw new Error('boom') } } } }
    await expect(backend.Logout()).rejects.toThrow('boom')
  })
})

describe('bound methods over HTTP (page in a browser)', () => {
  it('POSTs the arguments as a JSON array to the own origin and resolves with "result"', async () => {
    fetchMock.mockResolvedValueOnce(answer(200, { result: null }))
    await expect(backend.DeleteModel('m1', 'gpt')).resolves.toBeNull()
    const [url, init] = fetchMock.mock.calls[0]
    expect(url).toBe('/bridge/App/DeleteModel')
    expect(init).toMatchObject({
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      credentials: 'same-origin',
    })
    expect(JSON.parse(init.body)).toEqual(['m1', 'gpt'])

    fetchMock.mockResolvedValueOnce(answer(200, {}))
    await expect(backend.Logout()).resolves.toBeNull()
    expect(JSON.parse(fetchMock.mock.calls[1][1].body)).toEqual([])

    fetchMock.mockResolvedValueOnce(answer(200, { result: { base_url: 'http://localhost:8833/v1' } }))
    await expect(backend.LocalApi()).resolves.toEqual({ base_url: 'http://localhost:8833/v1' })
  })

  it.each([
    ['a refusal with its text', () => answer(400, { error: 'model not found' }), 'model not found'],
    ['a server failure without JSON', () => answer(500, 'oops'), /ListModels.*500/],
    ['a 200 answer that is not JSON', () => answer(200, '<html>'), /ListModels/],
    ['no program listening', () => Promise.reject(new TypeError('Failed to fetch')), /没有运行|not running/],
  ])('%s rejects with an Error carrying the reason', async (_name, reply, reason) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    fetchMock.mockImplementationOnce(reply)
    const err = await backend.ListModels().catch((e) => e)
    expect(err).toBeInstanceOf(Error)
    expect(err.message).toMatch(reason)
    expect(showToast).not.toHaveBeenCalled()
  })

  it('tells who listens whether pellorand was there: answered, nothing answered, or its session is gone', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const heard: string[] = []
    backend.onProgramContact((c) => heard.push(c))
    const cases: [string, () => Promise<Response>, string, string | null][] = [
      ['a result', () => Promise.resolve(answer(200, { result: [] })), 'answered', null],
      ['a refusal is an answer too', () => Promise.resolve(answer(400, { error: 'model not found' })), 'answered', null],
      ['nothing listens', () => Promise.reject(new TypeError('Failed to fetch')), 'unreachable', 'unreachable'],
      ['401', () => Promise.resolve(answer(401, { error: 'open pellorand again to use this page' })), 'sessionEnded', 'sessionEnded'],
      ['403', () => Promise.resolve(answer(403, { error: 'session expired' })), 'sessionEnded', 'sessionEnded'],
    ]
    for (const [what, reply, contact, absent] of cases) {
      fetchMock.mockImplementationOnce(reply)
      const err = await backend.ListKeys().then(() => null, (e) => e)
      expect(heard.pop(), what).toBe(contact)
      if (absent === null) expect(err instanceof backend.ProgramAbsentError, what).toBe(false)
      else expect(err.contact, what).toBe(absent)
    }
    // The shell's notice says it all: no pop-up besides it.
    expect(showToast).not.toHaveBeenCalled()
    backend.onProgramContact(() => {})
  })

  it('sends the secret the program gave the page with every call, also after a reload', async () => {
    ;(window as any).pellorand = { config: { mode: 'browser', pageSecret: 'page-secret-1' } }
    fetchMock.mockImplementation(() => Promise.resolve(answer(200, { result: [] })))
    await backend.ListKeys()
    expect(fetchMock.mock.calls[0][1].headers).toEqual({
      'Content-Type': 'application/json',
      'X-Pellorand-Page': 'page-secret-1',
    })
    // A reload gets no secret from the program: the tab's own copy serves.
    _forgetPageSecret()
    ;(window as any).pellorand = { config: { mode: 'browser' } }
    await backend.ListKeys()
    expect(fetchMock.mock.calls[1][1].headers['X-Pellorand-Page']).toBe('page-secret-1')
  })
})
