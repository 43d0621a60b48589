// The route guard, kept free of view imports so it can be tested alone.
import type { RouteLocationNormalized } from 'vue-router'
import { useLoginStore } from '@/stores/login'
import { useViewText } from '@/i18n'
import { showToast } from '@/utils/notify'

const { t } = useViewText()

export const OPEN_PATHS = ['/login', '/modelmarket']

/** Returns true to proceed, or the path to redirect to. */
export function routeGuard(to: Pick<RouteLocationNormalized, 'path' | 'meta'>): true | string {
  if (OPEN_PATHS.includes(to.path)) return true
  const login = useLoginStore()
  if (login.token === '' || login.userId === '') {
    showToast(t('common.loginFirst'), 'error')
    return '/login'
  }
  const title = typeof to.meta?.title === 'string' ? to.meta.title : ''
  document.title = `${title}-Models`
  return true
}
