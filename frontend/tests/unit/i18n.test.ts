import { readFileSync, readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import en from '@/i18n/en'
import zhHans from '@/i18n/zh-Hans'
import { CHOSEN_LOCALE_KEY, chooseLocale, documentLanguage, i18n, pickViewLocale, startLocale, useViewText, viewLocale } from '@/i18n'
import { RECORD_FIELDS, TIME_RANGES } from '@/utils/records'
import { FAILURE_EXPLANATIONS } from '@/utils/failures'
import { SORT_OPTIONS } from '@/views/model/models'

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
  ...SORT_OPTIONS.map((o) => o.label),
  ...FAILURE_EXPLANATIONS.map((e) => e.key),
  'aboutpage.mode.window',
  'aboutpage.mode.browser',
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
        const text = i18n.global.t(key, { n: 7, reason: 'R', status: 400, ms: 12, count: 3, failed: 1, rate: '33%', fb50: 1, fb95: 2, t50: 3, t95: 4, name: 'k', names: 'k', amount: '1.00', price: 1, version: 'v', method: 'M' }, { locale })
        expect(text, `${locale}: ${key}`).not.toBe(key)
        expect(text, `${locale}: ${key}`).not.toMatch(/[{}]/)
      }
    }
  })
})

describe('sources', () => {
  const src = join(__dirname, '..', '..', 'src')
  const rel = (f: string) => f.slice(src.length + 1).split('\\').join('/')

  it('hold no text of their own in Chinese: every shown text comes from the tables', () => {
    // The snippets' default question is what a client sends, not a text of the page; the failure
    // texts are the program's own words, matched to explain them.
    const allowed = ['i18n/', 'utils/snippets.ts', 'utils/failures.ts']
    const offenders = sources(src)
      .filter((f) => !allowed.some((a) => rel(f).startsWith(a)))
      .flatMap((f) =>
        readFileSync(f, 'utf8')
          .split('\n')
          .map((line, i) => [line, i] as const)
          .filter(([line]) => /[\u4e00-\u9fa5]/.test(line.replace(/\/\/.*$/, '')))
          .map(([line, i]) => `${rel(f)}:${i + 1}: ${line.trim()}`),
      )
    expect(offenders).toEqual([])
  })

  it('keep each view folder to itself: no view or store imports another view folder', () => {
    const offenders = sources(src).flatMap((f) => {
      const own = /^views\/([^/]+)\//.exec(rel(f))?.[1]
      return [...readFileSync(f, 'utf8').matchAll(/from '@\/views\/([^/']+)\//g)]
        .filter((m) => !rel(f).startsWith('router/') && m[1] !== own)
        .map((m) => `${rel(f)} imports views/${m[1]}`)
    })
    expect(offenders).toEqual([])
  })
})

describe('language of the views', () => {
  it('Chinese unless the shell asks for English', () => {
    expect([pickViewLocale(undefined), pickViewLocale('fr'), pickViewLocale('en')]).toEqual(['zh-Hans', 'zh-Hans', 'en'])
    expect([documentLanguage('zh-Hans'), documentLanguage('en')]).toEqual(['zh-CN', 'en'])
    const { t } = useViewText()
    expect(t('requests.unavailable')).toBe('请求记录不可用')
    viewLocale.value = 'en'
    expect(t('requests.unavailable')).toBe('history unavailable')
    viewLocale.value = 'zh-Hans'
    expect(i18n.global.locale.value).toBe('en')
  })

  it("the person's choice on this page wins over the program's word, which wins over the default", () => {
    const cases: [unknown, unknown, string][] = [
      ['en', 'zh-Hans', 'en'],
      ['zh-Hans', 'en', 'zh-Hans'],
      [null, 'en', 'en'],
      ['fr', 'en', 'en'],
      [null, undefined, 'zh-Hans'],
    ]
    for (const [chosen, said, expected] of cases) expect(startLocale(chosen, said), `${chosen} / ${said}`).toBe(expected)
    chooseLocale('en')
    expect([viewLocale.value, localStorage.getItem(CHOSEN_LOCALE_KEY)]).toEqual(['en', 'en'])
    chooseLocale('zh-Hans')
    expect(localStorage.getItem(CHOSEN_LOCALE_KEY)).toBe('zh-Hans')
    localStorage.removeItem(CHOSEN_LOCALE_KEY)
  })
})
