/// <reference types="vite/client" />

declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, any>
  export default component
}

interface PellorandConfig {
  accountBaseUrl?: string
  statsBaseUrl?: string
  /** "en" shows the views' own texts in English; anything else keeps them Chinese. */
  locale?: string
  /** The program's version, such as "1.0.0 (abc1234)". */
  version?: string
  /** "window" (the native window) or "browser" (the page served to the person's browser). */
  mode?: string
}

interface Window {
  pellorand?: {
    config?: PellorandConfig
    api?: { App?: Record<string, (...args: unknown[]) => Promise<unknown>> }
  }
}
