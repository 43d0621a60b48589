export default {
  nav: { home: 'Home', about: 'About' },
  languages: { en: 'English', 'zh-Hans': 'Simplified Chinese' },
  topbar: { theme: 'Theme', language: 'Language' },
  homepage: { welcome: 'Welcome to pellorand' },
  aboutpage: {
    title: 'pellorand desktop page',
    subtitle: 'Local access to remote language models',
    sources: 'Page sources',
    author: 'The pellorand team',
    thanks: 'Thanks to Vue, Element Plus, ECharts and everyone who builds them.',
  },
  global: { ok: 'OK', cancel: 'Cancel' },
}
