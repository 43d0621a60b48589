// pellorand's tray icon and notices speak the page's language: the page tells it when it starts and
// whenever the language changes, and the program remembers it for a start without the page.
import { watch } from 'vue'
import { SetLanguage } from '@/api/backend'
import { viewLocale } from '@/i18n'

export function reportLanguage(): void {
  watch(
    viewLocale,
    (locale) => {
      SetLanguage(locale).catch((e) => console.warn(`pellorand: the program did not hear the page's language (${locale})`, e))
    },
    { immediate: true },
  )
}
