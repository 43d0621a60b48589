import { createI18n } from 'vue-i18n'
import en from './en'
import zhHans from './zh-Hans'

export const i18n = createI18n({
  legacy: false,
  locale: 'en',
  fallbackLocale: 'en',
  messages: { en, 'zh-Hans': zhHans },
})

export default i18n
