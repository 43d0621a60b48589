import { ref } from 'vue'
import { createI18n } from 'vue-i18n'
import en from './en'
import zhHans from './zh-Hans'

export const i18n = createI18n({
  legacy: false,
  locale: 'en',
  fallbackLocale: 'en',
  messages: { en, 'zh-Hans': zhHans },
})

export type ViewLocale = 'zh-Hans' | 'en'

/** Each language by its own name, whatever the page's language: whoever cannot read it finds theirs. */
export const LANGUAGE_NAMES: Record<ViewLocale, { name: string; tag: string }> = {
  'zh-Hans': { name: '中文', tag: 'zh-CN' },
  en: { name: 'English', tag: 'en' },
}

/** The views' own texts are Chinese like the rest of the page unless the shell asks for English. */
export function pickViewLocale(value: unknown): ViewLocale {
  return value === 'en' ? 'en' : 'zh-Hans'
}

/** Where the person's own choice of language is kept, so that a reload keeps it. */
export const CHOSEN_LOCALE_KEY = 'pellorand.locale'

function chosenLocale(): string | null {
  try {
    return localStorage.getItem(CHOSEN_LOCALE_KEY)
  } catch {
    return null
  }
}

/**
 * The page's language: the person's choice made on this page, else the one the program says (the
 * last one chosen, which it remembers), else Chinese.
 */
export function startLocale(chosen: unknown, said: unknown): ViewLocale {
  return pickViewLocale(chosen === 'en' || chosen === 'zh-Hans' ? chosen : said)
}

/**
 * The language of the texts that views read from the tables, and of the component library's
 * own texts (its pager, empty tables and boxes), which follow it.
 */
export const viewLocale = ref<ViewLocale>(
  startLocale(chosenLocale(), typeof window !== 'undefined' ? window.pellorand?.config?.locale : undefined),
)

/** The person chose a language: every view follows at once, and so does the next start. */
export function chooseLocale(locale: ViewLocale): void {
  viewLocale.value = locale
  try {
    localStorage.setItem(CHOSEN_LOCALE_KEY, locale)
  } catch {
    // A page without storage keeps the choice until it is closed; the program still hears it.
  }
}

/** The language tag of the page's language, for the document and the browser. */
export function documentLanguage(locale: ViewLocale = viewLocale.value): string {
  return locale === 'en' ? 'en' : 'zh-CN'
}

/** `t` over the tables in the views' language (reactive: a template re-renders when it changes). */
export function useViewText() {
  const t = (key: string, named: Record<string, unknown> = {}): string =>
    i18n.global.t(key, named, { locale: viewLocale.value })
  return { t }
}

export default i18n
