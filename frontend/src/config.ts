// Settings of the page: the base URLs of the two remote services.
// The native shell may override them by setting
//   window.pellorand.config = { accountBaseUrl, statsBaseUrl }
// before the page's script runs; a missing or empty value keeps the default.

export const DEFAULT_ACCOUNT_BASE_URL = 'https://account.pellorand.invalid/api'
export const DEFAULT_STATS_BASE_URL = 'https://stats.pellorand.invalid/api'

/** The fixed address of the local API shown on the key view. */
export const LOCAL_ENDPOINT_URL = 'http://localhost:8833'

export interface ServiceSettings {
  accountBaseUrl: string
  statsBaseUrl: string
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
  }
}
