import { beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('@/utils/notify', () => ({ showToast: vi.fn(), openLoading: vi.fn(), closeLoading: vi.fn() }))

import { routeGuard } from '@/router/guard'
import { createPinia, setActivePinia } from 'pinia'
import { useLoginStore } from '@/stores/login'
import { showToast } from '@/utils/notify'

describe('route guard', () => {
  beforeEach(() => {
    localStorage.clear()
    setActivePinia(createPinia())
    vi.mocked(showToast).mockClear()
    document.title = 'pellorand'
  })

  it('"/login" and "/modelmarket" pass unconditionally and leave the title', () => {
    expect(routeGuard({ path: '/login', meta: {} })).toBe(true)
    expect(routeGuard({ path: '/modelmarket', meta: {} })).toBe(true)
    expect(showToast).not.toHaveBeenCalled()
    expect(document.title).toBe('pellorand')
  })

  it('guarded routes without login: toast "请先登录" (error) and redirect', () => {
    for (const path of ['/', '/mykey', '/mymodel', '/about']) {
      expect(routeGuard({ path, meta: {} })).toBe('/login')
    }
    expect(showToast).toHaveBeenCalledTimes(4)
    expect(showToast).toHaveBeenCalledWith('请先登录', 'error')
    expect(document.title).toBe('pellorand')
  })

  it('needs both token and user id', () => {
    useLoginStore().setToken('t')
    expect(routeGuard({ path: '/', meta: {} })).toBe('/login')
    useLoginStore().clearToken()
    useLoginStore().setUserId('1')
    expect(routeGuard({ path: '/', meta: {} })).toBe('/login')
  })

  it('logged in: proceeds and sets the title "-Models" (meta title prefix when present)', () => {
    useLoginStore().setToken('t')
    useLoginStore().setUserId('1')
    expect(routeGuard({ path: '/mykey', meta: {} })).toBe(true)
    expect(document.title).toBe('-Models')
    expect(routeGuard({ path: '/', meta: { title: 'Home' } })).toBe(true)
    expect(document.title).toBe('Home-Models')
    expect(showToast).not.toHaveBeenCalled()
  })

  it('blank-only values pass the emptiness test', () => {
    useLoginStore().setToken('  ')
    useLoginStore().setUserId(' ')
    expect(useLoginStore().token).toBe('  ')
    expect(routeGuard({ path: '/mykey', meta: {} })).toBe(true)
  })
})
