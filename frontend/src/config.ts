// Settings of the page: the base URLs of the two remote services, and what the program
// says about itself. The program may set
//   window.pellorand.config = { accountBaseUrl, statsBaseUrl, locale, version, mode, pageSecret }
// before the page's script runs; a missing or empty value keeps the default.

export const DEFAULT_ACCOUNT_BASE_URL = 'https://account.pellorand.invalid/api'
export const DEFAULT_STATS_BASE_URL = 'https://stats.pellorand.invalid/api'

/** The fixed address of the local API shown on the key view. */
export const LOCAL_ENDPOINT_URL = 'http://localhost:8833'

/** How the page is shown: in the program's own window, or in the person's browser. */
export type ShellMode = 'window' | 'browser'

export interface ServiceSettings {
  accountBaseUrl: string
  statsBaseUrl: string
  /** The program's version text, such as "1.0.0 (abc1234)"; "" when the program does not say. */
  version: string
  /** "" when the program does not say. */
  mode: ShellMode | ''
}

function pick(value: unknown, fallback: string): string {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : fallback
}

export function readSettings(win: { pellorand?: { config?: Record<string, unknown> } } | undefined =
  typeof window !== 'undefined' ? (window as never) : undefined): ServiceSettings {
  const cfg = win?.pellorand?.config ?? {}
  return {
    accountBaseUrl: pick(cfg.accountBaseUrl, DEFAULT_ACCOUNT_BASE_URL),
    statsBaseUrl: pick(cfg.statsBaseUrl, DEFAULT_STATS_BASE_URL),
    version: pick(cfg.version, ''),
    mode: cfg.mode === 'window' || cfg.mode === 'browser' ? cfg.mode : '',
  }
}

/** Where the page in a browser keeps the secret the program gave it. */
export const PAGE_SECRET_KEY = 'pl_page_secret'

let pageSecret: string | undefined

/**
 * The secret that the program gives the first page a browser session loads (browser mode), which
 * that page sends with every call of a bound method: the session's cookie alone reaches every
 * server on 127.0.0.1, whatever its port. Kept in memory, and in this tab's session storage so that
 * a reload keeps it; only this origin, port included, can read that. "" when there is none.
 */
export function readPageSecret(win: { pellorand?: { config?: Record<string, unknown> } } | undefined =
  typeof window !== 'undefined' ? (window as never) : undefined): string {
  if (pageSecret !== undefined) return pageSecret
  const given = win?.pellorand?.config?.pageSecret
  try {
    if (typeof given === 'string' && given !== '') sessionStorage.setItem(PAGE_SECRET_KEY, given)
    pageSecret = sessionStorage.getItem(PAGE_SECRET_KEY) ?? ''
  } catch {
    pageSecret = typeof given === 'string' ? given : ''
  }
  return pageSecret
}

/** Forgets the secret held in memory (tests load the page afresh). */
export function _forgetPageSecret(): void {
  pageSecret = undefined
}
