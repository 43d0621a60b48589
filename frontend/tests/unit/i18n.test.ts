import { readFileSync, readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import en from '@/i18n/en'
import zhHans from '@/i18n/zh-Hans'
import { i18n, pickViewLocale, useViewText, viewLocale } from '@/i18n'
import { RECORD_FIELDS, TIME_RANGES } from '@/utils/records'

function leafKeys(obj: Record<string, unknown>, prefix = ''): string[] {
  return Object.entries(obj).flatMap(([k, v]) =>
    v !== null && typeof v === 'object' ? leafKeys(v as Record<string, unknown>, `${prefix}${k}.`) : [`${prefix}${k}`],
  )
}

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name)
    return statSync(full).isDirectory() ? sources(full) : /\.(vue|ts)$/.test(name) ? [full] : []
  })
}

// Every key a view asks for: the literal ones in the sources and the ones built from tables.
const usedKeys = [
  ...new Set(
    sources(join(__dirname, '..', '..', 'src')).flatMap((f) =>
      [...readFileSync(f, 'utf8').matchAll(/\bt\('([a-zA-Z0-9_.]+)'/g)].map((m) => m[1]),
    ),
  ),
  ...TIME_RANGES.map((r) => `requests.range.${r.value}`),
  ...RECORD_FIELDS.map((f) => `requests.fields.${f}`),
]

describe('message tables', () => {
  it('both languages have the same keys', () => {
    expect(leafKeys(en).sort()).toEqual(leafKeys(zhHans).sort())
  })

  it('every key a view asks for exists', () => {
    const known = new Set(leafKeys(zhHans))
    expect(usedKeys.length).toBeGreaterThan(50)
    expect(usedKeys.filter((k) => !known.has(k))).toEqual([])
  })

  it('every text compiles (no stray braces, pipes or at signs) and fills its placeholders', () => {
    for (const locale of ['zh-Hans', 'en'] as const) {
      for (const key of usedKeys) {
        const text = i18n.global.t(key, { n: 7, reason: 'R', status: 400, ms: 12, count: 3, failed: 1, rate: '33%', fb50: 1, fb95: 2, t50: 3, t95: 4 }, { locale })
        expect(text, `${locale}: ${key}`).not.toBe(key)
        expect(text, `${locale}: ${key}`).not.toMatch(/[{}]/)
      }
    }
  })
})

describe('language of the views', () => {
  it('Chinese unless the shell asks for English; the library keeps its own locale', () => {
    expect([pickViewLocale(undefined), pickViewLocale('fr'), pickViewLocale('en')]).toEqual(['zh-Hans', 'zh-Hans', 'en'])
    const { t } = useViewText()
    expect(t('requests.unavailable')).toBe('请求记录不可用')
    viewLocale.value = 'en'
    expect(t('requests.unavailable')).toBe('history unavailable')
    viewLocale.value = 'zh-Hans'
    expect(i18n.global.locale.value).toBe('en')
  })
})
