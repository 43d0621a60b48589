import { describe, expect, it } from 'vitest'
import { escapeHtml, formatCount, formatMoney, formatPrice, formatTime, latencyClass, plainNumber } from '@/utils/format'

describe('formatMoney', () => {
  it('two decimals with thousands groups', () => {
    expect(formatMoney(0)).toBe('0.00')
    expect(formatMoney(1234567.891)).toBe('1,234,567.89')
    expect(formatMoney(999.5)).toBe('999.50')
    expect(formatMoney(1000)).toBe('1,000.00')
    expect(formatMoney(-1234.5)).toBe('-1,234.50')
  })
})

describe('formatCount', () => {
  it('M, K and plain', () => {
    expect(formatCount(1234567)).toBe('1.2M')
    expect(formatCount(1000000)).toBe('1.0M')
    expect(formatCount(1500)).toBe('1.5K')
    expect(formatCount(1000)).toBe('1.0K')
    expect(formatCount(999)).toBe('999')
    expect(formatCount(0)).toBe('0')
  })
})

describe('plainNumber and prices', () => {
  it('shortest decimal form', () => {
    expect(plainNumber(12345 / 100000)).toBe('0.12345')
    expect(plainNumber(1234567)).toBe('1234567')
  })
  it('prices in hundredths of a yuan per million tokens', () => {
    expect(formatPrice(1250)).toBe('¥12.5/百万token')
    expect(formatPrice(100)).toBe('¥1/百万token')
    expect(formatPrice(0)).toBe('¥0/百万token')
    expect(formatPrice(1)).toBe('¥0.01/百万token')
  })
})

describe('latencyClass', () => {
  it('low below 500, medium below 1000, else high', () => {
    expect(latencyClass(0)).toBe('latency-low')
    expect(latencyClass(499)).toBe('latency-low')
    expect(latencyClass(500)).toBe('latency-medium')
    expect(latencyClass(999)).toBe('latency-medium')
    expect(latencyClass(1000)).toBe('latency-high')
  })
})

describe('formatTime', () => {
  it('fallback for 0 or absent', () => {
    expect(formatTime(0, '刚刚')).toBe('刚刚')
    expect(formatTime(undefined, '未知')).toBe('未知')
    expect(formatTime(null, '未知')).toBe('未知')
  })
  it('local date and time otherwise', () => {
    expect(formatTime(1700000000, 'x')).toBe(new Date(1700000000 * 1000).toLocaleString())
  })
})

describe('escapeHtml', () => {
  it('escapes special characters', () => {
    expect(escapeHtml('<b>"a" & \'b\'</b>')).toBe('&lt;b&gt;&quot;a&quot; &amp; &#39;b&#39;&lt;/b&gt;')
  })
})
