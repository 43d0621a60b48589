// Formatters shared by the views.
import { useViewText } from '@/i18n'

const { t } = useViewText()

/** Two decimals, "," between each group of three digits of the whole part. */
export function formatMoney(v: number): string {
  const n = Number(v) || 0
  const fixed = Math.abs(n).toFixed(2)
  const [whole, frac] = fixed.split('.')
  const grouped = whole.replace(/\B(?=(\d{3})+(?!\d))/g, ',')
  return (n < 0 && Number(fixed) !== 0 ? '-' : '') + grouped + '.' + frac
}

/** 1.2M / 1.5K / plain number. */
export function formatCount(v: number): string {
  const n = Number(v) || 0
  if (n >= 1_000_000) return (n / 1_000_000).toFixed(1) + 'M'
  if (n >= 1_000) return (n / 1_000).toFixed(1) + 'K'
  return String(n)
}

/** Shortest decimal form of a number (no thousands separators). */
export function plainNumber(v: number): string {
  return String(Number(v) || 0)
}

/** Prices are integers in hundredths of a yuan per million tokens. */
export function formatPrice(price: number): string {
  return t('models.price', { price: plainNumber((Number(price) || 0) / 100) })
}

export function latencyClass(ms: number): 'latency-low' | 'latency-medium' | 'latency-high' {
  if (ms < 500) return 'latency-low'
  if (ms < 1000) return 'latency-medium'
  return 'latency-high'
}

export const LATENCY_COLOURS = {
  'latency-low': '#38a169',
  'latency-medium': '#d69e2e',
  'latency-high': '#e53e3e',
} as const

/** The fallback when the value is 0 or absent, else the local date and time of that Unix second. */
export function formatTime(seconds: number | null | undefined, fallback: string): string {
  if (!seconds) return fallback
  return new Date(Number(seconds) * 1000).toLocaleString()
}

export function escapeHtml(text: unknown): string {
  return String(text ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;')
}

/** Milliseconds as the table shows them: whole numbers, one decimal below 10; a dash for none. */
export function formatMs(v: number | null | undefined): string {
  if (v === null || v === undefined || !Number.isFinite(v)) return '—'
  if (v < 10) return String(Math.round(v * 10) / 10)
  return String(Math.round(v))
}
