import { describe, expect, it } from 'vitest'
import { DEFAULT_ACCOUNT_BASE_URL, DEFAULT_STATS_BASE_URL, readSettings } from '@/config'

describe('service settings', () => {
  it('defaults when the shell sets nothing', () => {
    expect(readSettings({})).toEqual({ accountBaseUrl: DEFAULT_ACCOUNT_BASE_URL, statsBaseUrl: DEFAULT_STATS_BASE_URL })
    expect(DEFAULT_ACCOUNT_BASE_URL).toBe('https://account.pellorand.invalid/api')
    expect(DEFAULT_STATS_BASE_URL).toBe('https://stats.pellorand.invalid/api')
  })
  it('each value overrides on its own', () => {
    expect(readSettings({ pellorand: { config: { accountBaseUrl: 'https://a.example/api' } } })).toEqual({
      accountBaseUrl: 'https://a.example/api',
      statsBaseUrl: DEFAULT_STATS_BASE_URL,
    })
    expect(readSettings({ pellorand: { config: { statsBaseUrl: 'https://s.example/api', accountBaseUrl: '' } } })).toEqual({
      accountBaseUrl: DEFAULT_ACCOUNT_BASE_URL,
      statsBaseUrl: 'https://s.example/api',
    })
  })
})
