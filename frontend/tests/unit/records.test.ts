import { describe, expect, it } from 'vitest'
import type { RequestBucket } from '@/api/types'
import { viewLocale } from '@/i18n'
import { historyMaskedKey, keyNameForMasked } from '@/utils/keys'
import {
  TIME_RANGES,
  buildLatencyOption,
  bucketLabel,
  collectSeen,
  defaultFilters,
  formatRate,
  listQuery,
  narrowed,
  summaryRange,
  timeWindow,
} from '@/utils/records'

describe('time windows', () => {
  it.each(TIME_RANGES.map((r) => [r.value, r.span, r.buckets] as const))(
    '%s: covers its span, ends at the end of the bucket holding now, keeps edges between refreshes',
    (key, span, buckets) => {
      const width = span / buckets
      const now = 1_700_000_123_456
      const w = timeWindow(key, now)
      expect(w.to - w.from).toBe(span)
      expect(w.buckets).toBe(buckets)
      expect(w.to % width).toBe(0)
      expect(now).toBeGreaterThanOrEqual(w.to - width)
      expect(now).toBeLessThan(w.to)
      // a refresh a moment later in the same bucket asks for the same window
      expect(timeWindow(key, w.to - 1)).toEqual(w)
      expect(timeWindow(key, w.to).from).toBe(w.from + width)
    },
  )

  it('the list asks from the window start with an open end, the summary for the whole window', () => {
    const f = { ...defaultFilters(), model: 'm', outcome: 'failed' as const, key: 'sk-a****wxyz', range: '1h' as const }
    const now = 1_700_000_000_000
    const w = timeWindow('1h', now)
    expect(listQuery(f, 3, 20, now)).toEqual({ model: 'm', outcome: 'failed', key: 'sk-a****wxyz', from: w.from, page: 3, size: 20 })
    expect(summaryRange(f, now)).toEqual({ from: w.from, to: w.to, buckets: 12 })
  })

  it('only model, outcome and key count as narrowing', () => {
    expect(narrowed({ ...defaultFilters(), range: '7d' })).toBe(false)
    expect(narrowed({ ...defaultFilters(), outcome: 'ok' })).toBe(true)
    expect(narrowed({ ...defaultFilters(), key: 'k' })).toBe(true)
    expect(narrowed({ ...defaultFilters(), model: 'm' })).toBe(true)
  })
})

describe('texts of records', () => {
  it('rates', () => {
    expect([0, 1, 0.125, 1 / 3, 0.0004].map(formatRate)).toEqual(['0%', '100%', '12.5%', '33.3%', '0%'])
  })

  it("the chart's buckets: the clock time within a day, with the day for longer ranges", () => {
    const t = new Date(2024, 0, 5, 7, 8, 9, 12).getTime()
    expect(bucketLabel(t, '24h')).toBe('07:08')
    expect(bucketLabel(t, '7d')).toBe('01-05 07:08')
    viewLocale.value = 'en'
    expect(bucketLabel(t, '7d')).toBe('Jan 5, 07:08')
    viewLocale.value = 'zh-Hans'
  })

  it('seen values: unique, without blanks, sorted, old ones kept', () => {
    expect(collectSeen(['b'], ['a', '', 'b', 'c', 'a'])).toEqual(['a', 'b', 'c'])
  })
})

describe('chart', () => {
  it('one point per bucket; buckets without samples stay gaps, not zeros', () => {
    const series: RequestBucket[] = [
      { start: 0, end: 1, count: 2, failed: 1, first_byte_p50: 10, first_byte_p95: 20 },
      { start: 1, end: 2, count: 0, failed: 0, first_byte_p50: null, first_byte_p95: null },
    ]
    const o = buildLatencyOption(series, '15m', { p50: 'P50', p95: 'P95', failures: 'F', ms: 'ms', count: 'n' })
    expect(o.xAxis.data).toHaveLength(2)
    expect(o.series.map((s) => [s.name, s.type, s.data])).toEqual([
      ['P50', 'line', [10, null]],
      ['P95', 'line', [20, null]],
      ['F', 'bar', [1, 0]],
    ])
    expect(o.series[2].yAxisIndex).toBe(1)
  })
})

describe('masked keys', () => {
  const items = [
    { name: '工作', apiKey: 'sk-aaaaaaaabbbbbbbbccccccccdddddddd', status: '1' as const, createTime: '1' },
    { name: '测试', apiKey: 'sk-0123456789abcdefghijklmnopqrstuv', status: '0' as const, createTime: '2' },
    { name: '撞车', apiKey: 'sk-azzzzzzzzzzzzzzzzzzzzzzzzzzzdddd', status: '0' as const, createTime: '3' },
  ]
  it('the history form: 4 + **** + 4, short keys hidden, none empty', () => {
    expect(historyMaskedKey(items[1].apiKey)).toBe('sk-0****stuv')
    expect(historyMaskedKey('abcdefghijk')).toBe('****')
    expect(historyMaskedKey('abcdefghijkl')).toBe('abcd****ijkl')
    expect(historyMaskedKey('')).toBe('')
  })
  it('a masked key names the one stored key it fits, none when it fits several or none', () => {
    expect(keyNameForMasked('sk-0****stuv', items)).toBe('测试')
    expect(keyNameForMasked('sk-a****dddd', items)).toBe('')
    expect(keyNameForMasked('sk-x****yyyy', items)).toBe('')
    expect(keyNameForMasked('****', items)).toBe('')
  })
})
