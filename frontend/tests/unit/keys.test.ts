import { describe, expect, it } from 'vitest'
import {
  generateApiKey,
  isValidApiKey,
  isValidKeyItem,
  isValidKeyName,
  KEY_NAME_LENGTH_PATTERN,
  maskApiKey,
  parseKeyLines,
  toKeyLine,
} from '@/utils/keys'

describe('key lines', () => {
  it('parses the four fields in order', () => {
    expect(parseKeyLines(['work|sk-abc|1|1700000000'], '5')).toEqual([
      { name: 'work', apiKey: 'sk-abc', status: '1', createTime: '1700000000' },
    ])
  })
  it('drops a line with three fields', () => {
    expect(parseKeyLines(['a|b|1', 'x|y|0|9'], '5')).toEqual([{ name: 'x', apiKey: 'y', status: '0', createTime: '9' }])
  })
  it('gives the current time to an empty fourth field', () => {
    expect(parseKeyLines(['a|b|1|'], '1234')[0].createTime).toBe('1234')
    const now = Math.floor(Date.now() / 1000)
    const t = Number(parseKeyLines(['a|b|1|'])[0].createTime)
    expect(Math.abs(t - now)).toBeLessThanOrEqual(2)
  })
  it('maps a status other than exactly "1" to "0"', () => {
    expect(parseKeyLines(['a|b|2|1', 'c|d||1', 'e|f| 1|1', 'g|h|1|1'], '0').map((i) => i.status)).toEqual([
      '0',
      '0',
      '0',
      '1',
    ])
  })
  it('ignores a fifth field', () => {
    expect(parseKeyLines(['a|b|1|7|extra|more'], '0')).toEqual([{ name: 'a', apiKey: 'b', status: '1', createTime: '7' }])
  })
  it('forms lines with "|" in field order and round-trips', () => {
    const item = { name: '工作', apiKey: 'sk-x', status: '0' as const, createTime: '42' }
    expect(toKeyLine(item)).toBe('工作|sk-x|0|42')
    expect(parseKeyLines([toKeyLine(item)], '0')).toEqual([item])
  })
})

describe('maskApiKey', () => {
  it('shows keys of 8 characters or fewer whole', () => {
    expect(maskApiKey('')).toBe('')
    expect(maskApiKey('12345678')).toBe('12345678')
  })
  it('masks longer keys: first 8, 16 asterisks, last 8', () => {
    const key = 'sk-abcdefghijklmnopqrstuvwxyz012345'
    expect(key).toHaveLength(35)
    expect(maskApiKey(key)).toBe('sk-abcde' + '*'.repeat(16) + 'yz012345')
    expect(maskApiKey('123456789')).toBe('12345678' + '*'.repeat(16) + '23456789')
  })
})

describe('key names', () => {
  it('accepts CJK ideographs, ASCII letters and digits', () => {
    expect(isValidKeyName('工作Key1')).toBe(true)
    expect(isValidKeyName('a')).toBe(true)
    expect(isValidKeyName('一'.repeat(20))).toBe(true)
    expect(isValidKeyName('\u9fa5')).toBe(true)
  })
  it('refuses blanks, hyphens, underscores and other symbols', () => {
    for (const n of ['my key', 'my-key', 'my_key', '', 'ключ', '键！', '\u9fa6', 'é']) expect(isValidKeyName(n)).toBe(false)
  })
  it('the prompt allows 1 to 20 characters without line breaks', () => {
    expect(KEY_NAME_LENGTH_PATTERN.test('')).toBe(false)
    expect(KEY_NAME_LENGTH_PATTERN.test('a'.repeat(20))).toBe(true)
    expect(KEY_NAME_LENGTH_PATTERN.test('a'.repeat(21))).toBe(false)
    expect(KEY_NAME_LENGTH_PATTERN.test('名'.repeat(20))).toBe(true)
    expect(KEY_NAME_LENGTH_PATTERN.test('a\nb')).toBe(false)
    expect(KEY_NAME_LENGTH_PATTERN.test('a b')).toBe(true)
  })
})

describe('generateApiKey', () => {
  it('makes 35 characters: "sk-" and 32 symbols from a-z0-9', () => {
    const seen = new Set<string>()
    for (let i = 0; i < 200; i++) {
      const k = generateApiKey()
      expect(k).toMatch(/^sk-[a-z0-9]{32}$/)
      expect(isValidApiKey(k)).toBe(true)
      seen.add(k)
    }
    expect(seen.size).toBe(200)
  })
  it('draws from crypto.getRandomValues and discards bytes 252..255 (uniform draw)', () => {
    let calls = 0
    const source = {
      getRandomValues<T>(arr: T): T {
        calls++
        const a = arr as unknown as Uint8Array
        // first call: only rejected bytes; later calls: 0, 36, 37, 251 ...
        for (let i = 0; i < a.length; i++) a[i] = calls === 1 ? 252 + (i % 4) : [0, 36, 37, 251][i % 4]
        return arr
      },
    }
    const k = generateApiKey(source)
    expect(calls).toBe(2)
    // 0 -> a, 36 -> a, 37 -> b, 251 -> 251 % 36 = 35 -> '9'
    expect(k).toBe('sk-' + 'aab9'.repeat(8))
  })
  it('fails clearly without a secure random source', () => {
    expect(() => generateApiKey(null as never)).toThrow(/getRandomValues/)
  })
  it('spreads symbols evenly', () => {
    const counts = new Map<string, number>()
    for (let i = 0; i < 400; i++) for (const c of generateApiKey().slice(3)) counts.set(c, (counts.get(c) ?? 0) + 1)
    expect(counts.size).toBe(36)
    const expected = (400 * 32) / 36
    for (const n of counts.values()) expect(Math.abs(n - expected)).toBeLessThan(expected * 0.35)
  })
})

describe('isValidKeyItem', () => {
  it('validates name, key text, status and creation time', () => {
    const ok = { name: '工作1', apiKey: generateApiKey(), status: '0' as const, createTime: '1700000000' }
    expect(isValidKeyItem(ok)).toBe(true)
    expect(isValidKeyItem({ ...ok, name: 'a b' })).toBe(false)
    expect(isValidKeyItem({ ...ok, apiKey: 'sk-short' })).toBe(false)
    expect(isValidKeyItem({ ...ok, status: '2' as never })).toBe(false)
    expect(isValidKeyItem({ ...ok, createTime: 'x' })).toBe(false)
  })
})
