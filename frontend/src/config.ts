// Settings of the page: the base URLs of the two remote services, and what the program
// says about itself. The program may set
//   window.pellorand.config = { accountBaseUrl, statsBaseUrl, locale, version, mode }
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
