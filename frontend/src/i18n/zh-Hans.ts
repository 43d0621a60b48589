export default {
  nav: { home: '首页', about: '关于' },
  languages: { en: '英语', 'zh-Hans': '简体中文' },
  topbar: { theme: '主题', language: '语言' },
  homepage: { welcome: '欢迎使用 pellorand' },
  aboutpage: {
    title: 'pellorand 桌面页面',
    subtitle: '在本机使用远程大模型',
    sources: '页面源码',
    author: 'pellorand 团队',
    thanks: '感谢 Vue、Element Plus、ECharts 以及它们的作者。',
  },
  global: { ok: '确定', cancel: '取消' },
}
