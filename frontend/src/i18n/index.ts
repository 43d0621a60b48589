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

/** The views' own texts are Chinese like the rest of the page unless the shell asks for English. */
export function pickViewLocale(value: unknown): ViewLocale {
  return value === 'en' ? 'en' : 'zh-Hans'
}

/**
 * The language of the texts that views read from the tables, and of the component library's
 * own texts (its pager, empty tables and boxes), which follow it.
 */
export const viewLocale = ref<ViewLocale>(
  pickViewLocale(typeof window !== 'undefined' ? window.pellorand?.config?.locale : undefined),
)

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
