import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useLoginStore } from '@/stores/login'

describe('login state', () => {
  beforeEach(() => {
    localStorage.clear()
    sessionStorage.clear()
    delete (window as any).pellorand
    setActivePinia(createPinia())
  })

  it('reads token and user id from local storage at start', () => {
    localStorage.setItem('pl_admin_token', 'tok')
    localStorage.setItem('pl_user_id', '42')
    const a = useLoginStore()
    expect(a.token).toBe('tok')
    expect(a.userId).toBe('42')
    expect(a.isLoggedIn).toBe(true)
  })

  it('empty storage: not logged in', () => {
    const a = useLoginStore()
    expect(a.token).toBe('')
    expect(a.userId).toBe('')
    expect(a.isLoggedIn).toBe(false)
  })

  it('blank values are not a login', () => {
    localStorage.setItem('pl_admin_token', '   ')
    localStorage.setItem('pl_user_id', '42')
    expect(useLoginStore().isLoggedIn).toBe(false)
  })

  it('setters and clearers write storage and the reactive values', () => {
    const a = useLoginStore()
    a.setToken('t1')
    a.setUserId('7')
    expect(localStorage.getItem('pl_admin_token')).toBe('t1')
    expect(localStorage.getItem('pl_user_id')).toBe('7')
    expect(a.isLoggedIn).toBe(true)
    a.clearToken()
    expect(localStorage.getItem('pl_admin_token')).toBeNull()
    expect(a.token).toBe('')
    expect(a.isLoggedIn).toBe(false)
    a.clearUserId()
    expect(localStorage.getItem('pl_user_id')).toBeNull()
    expect(a.userId).toBe('')
  })

  // 127.0.0.1 and its port are the origin of whatever serves that port once the program has ended.
  it('in a browser the token lives in the tab\'s session storage, never at the shared origin', () => {
    ;(window as any).pellorand = { config: { mode: 'browser' } }
    localStorage.setItem('pl_admin_token', 'left-by-an-older-page')
    const a = useLoginStore()
    expect(a.token).toBe('')
    expect(localStorage.getItem('pl_admin_token')).toBeNull()
    a.setToken('t2')
    expect(sessionStorage.getItem('pl_admin_token')).toBe('t2')
    expect(localStorage.getItem('pl_admin_token')).toBeNull()
    setActivePinia(createPinia())
    expect(useLoginStore().token).toBe('t2')
  })

  it('model type and admin flag', () => {
    const a = useLoginStore()
    expect(a.getModelType()).toBe('0')
    a.setModelType(1)
    expect(a.getModelType()).toBe('1')
    a.setIsAdmin(true)
    expect(localStorage.getItem('pl_is_admin')).toBe('true')
  })

  it('pushLogin sends {id: number, token}; 0 for an empty id', async () => {
    const Login = vi.fn().mockResolvedValue(undefined)
    const Logout = vi.fn().mockResolvedValue(undefined)
    ;(window as any).pellorand = { api: { App: { Login, Logout } } }
    const a = useLoginStore()
    await a.pushLogin()
    expect(Login).toHaveBeenLastCalledWith({ id: 0, token: '' })
    a.setUserId('123')
    a.setToken('jwt-x')
    await a.pushLogin()
    expect(Login).toHaveBeenLastCalledWith({ id: 123, token: 'jwt-x' })
    await a.pushLogout()
    expect(Logout).toHaveBeenCalledWith()
  })

  // A tab the program opens after a restart has no token of its own; the program kept the login.
  it('a browser tab without a token takes the login pellorand kept, and only then', async () => {
    const cases = [
      { what: 'kept', mode: 'browser', kept: () => Promise.resolve({ id: 9, token: 'kept-tok' }), token: 'kept-tok', asked: true },
      { what: 'nothing kept', mode: 'browser', kept: () => Promise.resolve(null), token: '', asked: true },
      { what: 'a blank token', mode: 'browser', kept: () => Promise.resolve({ id: 9, token: ' ' }), token: '', asked: true },
      { what: 'refused (a tab of the last run)', mode: 'browser', kept: () => Promise.reject(new Error('session ended')), token: '', asked: true },
      { what: 'in the window', mode: 'window', kept: () => Promise.resolve({ id: 9, token: 'kept-tok' }), token: '', asked: false },
      { what: 'a tab already logged in', mode: 'browser', kept: () => Promise.resolve({ id: 9, token: 'kept-tok' }), token: 'own', asked: false, own: true },
    ]
    for (const c of cases) {
      localStorage.clear()
      sessionStorage.clear()
      const KeptSession = vi.fn(c.kept)
      ;(window as any).pellorand = { config: { mode: c.mode }, api: { App: { KeptSession } } }
      setActivePinia(createPinia())
      const a = useLoginStore()
      if (c.own) {
        a.setToken('own')
        a.setUserId('5')
      }
      await a.adoptKeptSession()
      expect(a.token, c.what).toBe(c.token)
      expect(KeptSession.mock.calls.length > 0, c.what).toBe(c.asked)
      if (c.token === 'kept-tok') expect(a.userId, c.what).toBe('9')
    }
  })
})
