// The route guard, kept free of view imports so it can be tested alone.
import type { RouteLocationNormalized } from 'vue-router'
import { token, userId } from '@/utils/auth'
import { showToast } from '@/utils/notify'

export const OPEN_PATHS = ['/login', '/modelmarket']

/** Returns true to proceed, or the path to redirect to. */
export function routeGuard(to: Pick<RouteLocationNormalized, 'path' | 'meta'>): true | string {
  if (OPEN_PATHS.includes(to.path)) return true
  if (token.value === '' || userId.value === '') {
    showToast('请先登录', 'error')
    return '/login'
  }
  const title = typeof to.meta?.title === 'string' ? to.meta.title : ''
  document.title = `${title}-Models`
  return true
}
