import { beforeEach, describe, expect, it, vi } from 'vitest'
import { AxiosError, AxiosHeaders, type InternalAxiosRequestConfig } from 'axios'

vi.mock('@/utils/notify', () => ({ showToast: vi.fn(), openLoading: vi.fn(), closeLoading: vi.fn() }))

import { accountClient, getPendingRequests, setUnauthorizedHandler, statsClient, REQUEST_TIMEOUT_MS } from '@/api/transport'
import { createPinia, setActivePinia } from 'pinia'
import { useLoginStore } from '@/stores/login'
import { closeLoading, openLoading, showToast } from '@/utils/notify'

type Reply = { status?: number; data?: unknown; headers?: Record<string, string> }

interface Pending {
  config: InternalAxiosRequestConfig
  resolve: (r: Reply) => void
  fail: (e: unknown) => void
}

let pending: Pending[] = []

function adapter(config: InternalAxiosRequestConfig) {
  return new Promise((resolve, reject) => {
    pending.push({
      config,
      resolve: (r: Reply) => {
        const response = {
          data: r.data,
          status: r.status ?? 200,
          statusText: 'x',
          headers: new AxiosHeaders(r.headers ?? {}),
          config,
          request: {},
        }
        if (response.status >= 200 && response.status < 300) resolve(response)
        else reject(new AxiosError('status ' + response.status, 'ERR_BAD_RESPONSE', config, {}, response as any))
      },
      fail: reject,
    })
  })
}

const flush = () => new Promise((r) => setTimeout(r, 0))

beforeEach(() => {
  pending = []
  accountClient.defaults.adapter = adapter as any
  statsClient.defaults.adapter = adapter as any
  vi.mocked(openLoading).mockClear()
  vi.mocked(closeLoading).mockClear()
  vi.mocked(showToast).mockClear()
  localStorage.clear()
  setActivePinia(createPinia())
})

describe('clients', () => {
  it('base URLs, 10 s time-out and JSON content type', () => {
    expect(accountClient.defaults.baseURL).toBe('https://account.pellorand.invalid/api')
    expect(statsClient.defaults.baseURL).toBe('https://stats.pellorand.invalid/api')
    expect(REQUEST_TIMEOUT_MS).toBe(10_000)
    expect(accountClient.defaults.timeout).toBe(10_000)
    expect(statsClient.defaults.timeout).toBe(10_000)
    expect((accountClient.defaults.headers as any)['Content-Type']).toBe('application/json')
  })
})

describe('loading overlay counting', () => {
  it('three requests together open the overlay once and close it when the third ends, in any order', async () => {
    const p1 = accountClient.post('/a', {})
    const p2 = statsClient.get('/daily')
    const p3 = accountClient.post('/b', {})
    await flush()
    expect(pending).toHaveLength(3)
    expect(openLoading).toHaveBeenCalledTimes(1)
    expect(getPendingRequests()).toBe(3)
    pending[1].resolve({ data: { code: 0 } })
    await flush()
    expect(closeLoading).not.toHaveBeenCalled()
    pending[2].resolve({ status: 500, data: {} })
    await expect(p3).rejects.toBeTruthy()
    expect(closeLoading).not.toHaveBeenCalled()
    expect(getPendingRequests()).toBe(1)
    pending[0].fail(new AxiosError('timeout', 'ECONNABORTED', pending[0].config))
    await expect(p1).rejects.toBeTruthy()
    await p2
    expect(closeLoading).toHaveBeenCalledTimes(1)
    expect(getPendingRequests()).toBe(0)
    expect(openLoading).toHaveBeenCalledTimes(1)
  })

  it('a later request opens the overlay again', async () => {
    const p = accountClient.post('/a', {})
    await flush()
    pending[0].resolve({ data: { errcode: 0 } })
    await p
    const q = accountClient.post('/b', {})
    await flush()
    pending[1].resolve({ data: { errcode: 0 } })
    await q
    expect(openLoading).toHaveBeenCalledTimes(2)
    expect(closeLoading).toHaveBeenCalledTimes(2)
  })
})

describe('request headers', () => {
  it('jwt and id only when set', async () => {
    const p = accountClient.post('/a', {})
    await flush()
    expect(pending[0].config.headers.get('jwt')).toBeUndefined()
    expect(pending[0].config.headers.get('id')).toBeUndefined()
    pending[0].resolve({ data: { errcode: 0 } })
    await p
    useLoginStore().setToken('tok')
    useLoginStore().setUserId('77')
    const q = statsClient.get('/daily', { params: { user_id: 77 } })
    await flush()
    expect(pending[1].config.headers.get('jwt')).toBe('tok')
    expect(pending[1].config.headers.get('id')).toBe('77')
    pending[1].resolve({ data: { code: 0 } })
    await q
  })
})

describe('success interceptors', () => {
  it('the caller receives the envelope; errcode != 0 shows errmsg as a failure', async () => {
    const p = accountClient.post('/x', {})
    await flush()
    pending[0].resolve({ data: { errcode: 3, errmsg: '出错了', data: null } })
    expect(await p).toEqual({ errcode: 3, errmsg: '出错了', data: null })
    expect(showToast).toHaveBeenCalledWith('出错了', 'error')
  })

  it('statistics: code != 0 shows errmsg; code 0 shows nothing', async () => {
    const p = statsClient.get('/daily')
    await flush()
    pending[0].resolve({ data: { code: 1, errmsg: 'bad' } })
    expect(await p).toEqual({ code: 1, errmsg: 'bad' })
    const q = statsClient.get('/trend')
    await flush()
    pending[1].resolve({ data: { code: 0, content: [] } })
    expect(await q).toEqual({ code: 0, content: [] })
    expect(showToast).toHaveBeenCalledTimes(1)
    expect(showToast).toHaveBeenCalledWith('bad', 'error')
  })

  it('phone login headers set the login state even when errcode is not 0', async () => {
    const p = accountClient.post('/system/phoneLogin', {})
    await flush()
    pending[0].resolve({ data: { errcode: 5, errmsg: 'no' }, headers: { id: '1001', jwt: 'jwt-1' } })
    await p
    expect(useLoginStore().userId).toBe('1001')
    expect(useLoginStore().token).toBe('jwt-1')
    expect(localStorage.getItem('pl_user_id')).toBe('1001')
    expect(localStorage.getItem('pl_admin_token')).toBe('jwt-1')
  })

  it('login headers are read only for "/phoneLogin"', async () => {
    const p = accountClient.post('/system/phoneCode', {})
    await flush()
    pending[0].resolve({ data: { errcode: 0 }, headers: { id: '1', jwt: 'j' } })
    await p
    expect(useLoginStore().token).toBe('')
  })
})

describe('failure interceptor', () => {
  it('401 removes the token only, tells pellorand the login it refused expired, and goes to Login', async () => {
    const onUnauthorized = vi.fn()
    setUnauthorizedHandler(onUnauthorized)
    const LoginExpired = vi.fn(() => Promise.resolve(null))
    ;(window as any).pellorand = { api: { App: { LoginExpired } } }
    useLoginStore().setToken('t')
    useLoginStore().setUserId('5')
    const p = statsClient.get('/daily')
    await flush()
    // Logged in anew while the call was under way: the program hears of the token that was refused.
    useLoginStore().setToken('t2')
    pending[0].resolve({ status: 401, data: {} })
    await expect(p).rejects.toBeTruthy()
    expect(localStorage.getItem('pl_admin_token')).toBeNull()
    expect(localStorage.getItem('pl_user_id')).toBe('5')
    expect(LoginExpired).toHaveBeenCalledWith({ id: 5, token: 't' })
    expect(onUnauthorized).toHaveBeenCalledTimes(1)
    expect(showToast).not.toHaveBeenCalled()
    expect(closeLoading).toHaveBeenCalledTimes(1)
    delete (window as any).pellorand
  })

  it('a 401 to a call without a login, or a program that does not hear, changes nothing more', async () => {
    const onUnauthorized = vi.fn()
    setUnauthorizedHandler(onUnauthorized)
    const LoginExpired = vi.fn(() => Promise.reject(new Error('App has no method LoginExpired')))
    ;(window as any).pellorand = { api: { App: { LoginExpired } } }
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const anonymous = accountClient.post('/x', {})
    await flush()
    pending[0].resolve({ status: 401, data: {} })
    await expect(anonymous).rejects.toBeTruthy()
    expect(LoginExpired).not.toHaveBeenCalled()

    useLoginStore().setToken('t')
    useLoginStore().setUserId('5')
    const refused = accountClient.post('/x', {})
    await flush()
    pending[1].resolve({ status: 401, data: {} })
    await expect(refused).rejects.toBeTruthy()
    await flush()
    expect(LoginExpired).toHaveBeenCalledTimes(1)
    expect(onUnauthorized).toHaveBeenCalledTimes(2)
    expect(warn).toHaveBeenCalled()
    warn.mockRestore()
    delete (window as any).pellorand
  })

  it('other failures reject without a notification and keep the login', async () => {
    const onUnauthorized = vi.fn()
    setUnauthorizedHandler(onUnauthorized)
    useLoginStore().setToken('t')
    const p = accountClient.post('/x', {})
    await flush()
    pending[0].resolve({ status: 403, data: {} })
    await expect(p).rejects.toBeTruthy()
    expect(useLoginStore().token).toBe('t')
    expect(onUnauthorized).not.toHaveBeenCalled()
    expect(showToast).not.toHaveBeenCalled()
  })
})
