import { beforeEach, describe, expect, it, vi } from 'vitest'

async function freshAuth() {
  vi.resetModules()
  return await import('@/utils/auth')
}

describe('login state', () => {
  beforeEach(() => {
    localStorage.clear()
    delete (window as any).pellorand
  })

  it('reads token and user id from local storage at load', async () => {
    localStorage.setItem('pl_admin_token', 'tok')
    localStorage.setItem('pl_user_id', '42')
    const a = await freshAuth()
    expect(a.token.value).toBe('tok')
    expect(a.userId.value).toBe('42')
    expect(a.isLoggedIn.value).toBe(true)
  })

  it('empty storage: not logged in', async () => {
    const a = await freshAuth()
    expect(a.token.value).toBe('')
    expect(a.userId.value).toBe('')
    expect(a.isLoggedIn.value).toBe(false)
  })

  it('blank values are not a login', async () => {
    localStorage.setItem('pl_admin_token', '   ')
    localStorage.setItem('pl_user_id', '42')
    const a = await freshAuth()
    expect(a.isLoggedIn.value).toBe(false)
  })

  it('setters and clearers write storage and the reactive values', async () => {
    const a = await freshAuth()
    a.setToken('t1')
    a.setUserId('7')
    expect(localStorage.getItem('pl_admin_token')).toBe('t1')
    expect(localStorage.getItem('pl_user_id')).toBe('7')
    expect(a.isLoggedIn.value).toBe(true)
    a.clearToken()
    expect(localStorage.getItem('pl_admin_token')).toBeNull()
    expect(a.token.value).toBe('')
    expect(a.isLoggedIn.value).toBe(false)
    a.clearUserId()
    expect(localStorage.getItem('pl_user_id')).toBeNull()
    expect(a.userId.value).toBe('')
  })

  it('model type and admin flag', async () => {
    const a = await freshAuth()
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
    const a = await freshAuth()
    await a.pushLogin()
    expect(Login).toHaveBeenLastCalledWith({ id: 0, token: '' })
    a.setUserId('123')
    a.setToken('jwt-x')
    await a.pushLogin()
    expect(Login).toHaveBeenLastCalledWith({ id: 123, token: 'jwt-x' })
    await a.pushLogout()
    expect(Logout).toHaveBeenCalledWith()
  })
})
