import { afterEach, describe, expect, it } from 'vitest'
import { viewLocale } from '@/i18n'
import {
  escapeHtml,
  formatBytes,
  formatBytesExact,
  formatCount,
  formatDate,
  formatDateTime,
  formatDayText,
  formatDuration,
  formatMoney,
  formatMoneyExact,
  formatMs,
  formatPrice,
  formatTime,
  formatTimeOfDay,
  latencyClass,
  latencyKnown,
  plainNumber,
} from '@/utils/format'

afterEach(() => {
  viewLocale.value = 'zh-Hans'
})

describe('money', () => {
  it('cards: two decimals with thousands groups, never "-0.00"', () => {
    expect([0, 1234567.891, 999.5, 1000, -1234.5, -0.001, 0.12345].map(formatMoney)).toEqual([
      '0.00', '1,234,567.89', '999.50', '1,000.00', '-1,234.50', '0.00', '0.12',
    ])
  })
  it('exactly, for the hover text and prices: the shortest form, grouped', () => {
    expect([0.12345, 98.765432, 1234567.5, 0].map(formatMoneyExact)).toEqual(['0.12345', '98.765432', '1,234,567.5', '0'])
  })
  it('prices in hundredths of a yuan per million tokens, no fixed number of decimals', () => {
    expect([1250, 100, 0, 1, 250000].map(formatPrice)).toEqual([
      '¥12.5/百万token', '¥1/百万token', '¥0/百万token', '¥0.01/百万token', '¥2,500/百万token',
    ])
    viewLocale.value = 'en'
    expect(formatPrice(1250)).toBe('¥12.5/M tokens')
  })
})

describe('counts', () => {
  it('M, K and plain; shortest decimal form', () => {
    expect([1234567, 1000000, 1500, 1000, 999, 0].map(formatCount)).toEqual(['1.2M', '1.0M', '1.5K', '1.0K', '999', '0'])
    expect(plainNumber(12345 / 100000)).toBe('0.12345')
    expect(plainNumber(1234567)).toBe('1234567')
  })
})

describe('latency', () => {
  it('known only once measured; low below 500, medium below 1000, else high', () => {
    expect([0, -1, NaN, null, undefined, 1, 820].map((v) => latencyKnown(v as number))).toEqual([false, false, false, false, false, true, true])
    expect([0, 499, 500, 999, 1000].map(latencyClass)).toEqual([
      'latency-low', 'latency-low', 'latency-medium', 'latency-medium', 'latency-high',
    ])
  })
})

describe('dates: one style per page language', () => {
  const at = new Date(2024, 0, 5, 7, 8, 9, 12).getTime()
  const styles = {
    'zh-Hans': ['2024-01-05', '2024-01-05 07:08', '2024-01-05 07:08:09', '2024-01-05 07:08:09.012', '01-05 07:08'],
    en: ['Jan 5, 2024', 'Jan 5, 2024, 07:08', 'Jan 5, 2024, 07:08:09', 'Jan 5, 2024, 07:08:09.012', 'Jan 5, 07:08'],
  } as const
  for (const [locale, want] of Object.entries(styles)) {
    it(locale, () => {
      viewLocale.value = locale as keyof typeof styles
      expect([
        formatDate(at),
        formatDateTime(at),
        formatDateTime(at, { seconds: true }),
        formatDateTime(at, { millis: true }),
        formatDateTime(at, { year: false }),
      ]).toEqual(want)
      expect(formatTimeOfDay(at)).toBe('07:08')
      // Unix seconds, as the services and the key lines give them
      expect(formatTime(at / 1000, 'x')).toBe(want[1])
      expect(formatTime(String(Math.floor(at / 1000)), 'x')).toBe(want[1])
      // days named by the statistics service
      expect(formatDayText('2024-01-05')).toBe(want[0])
    })
  }
  it('the fallback for 0 or nothing; a stored time that is no number as it stands', () => {
    expect([0, '0', undefined, null, ''].map((v) => formatTime(v as number, '未知'))).toEqual(['未知', '未知', '未知', '未知', '未知'])
    expect(formatTime('soon', '未知')).toBe('soon')
  })
  it('a day text that is no calendar day stays as it is', () => {
    expect(['2024-02-30', '<i>x</i>', '', undefined].map(formatDayText)).toEqual(['2024-02-30', '<i>x</i>', '', ''])
  })
})

describe('bytes and durations', () => {
  it('bytes: B, KB, MB; exactly for the hover text', () => {
    expect([0, 1023, 1024, 1536, 5 * 1024 * 1024].map(formatBytes)).toEqual(['0 B', '1,023 B', '1.0 KB', '1.5 KB', '5.0 MB'])
    expect(formatBytesExact(1536)).toBe('1,536 B')
  })
  it('milliseconds as the tables show them: a dash for none, one decimal below 10, whole above', () => {
    expect([null, undefined, NaN, 0, 0.44, 9.96, 10, 123.5, 1500].map((v) => formatMs(v as number))).toEqual([
      '—', '—', '—', '0', '0.4', '10', '10', '124', '1,500',
    ])
  })
  it('durations with their unit: ms below 10 s, then seconds, then minutes', () => {
    expect([null, 29, 1002, 12_340, 59_960, 65_000].map((v) => formatDuration(v as number))).toEqual([
      '—', '29 ms', '1,002 ms', '12.3 s', '60 s', '1 min 5 s',
    ])
  })
})

describe('escapeHtml', () => {
  it('escapes special characters', () => {
    expect(escapeHtml('<b>"a" & \'b\'</b>')).toBe('&lt;b&gt;&quot;a&quot; &amp; &#39;b&#39;&lt;/b&gt;')
  })
})
