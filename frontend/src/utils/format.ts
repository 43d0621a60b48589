// The page's formatters, one per kind (dates, date-times, money, bytes, durations), each in the
// language the page is shown in: every view shows a kind of value one way.
import { useViewText, viewLocale, type ViewLocale } from '@/i18n'

const { t } = useViewText()

/** The number conventions of each page language (grouping and decimal marks). */
const NUMBER_LOCALES: Record<ViewLocale, string> = { 'zh-Hans': 'zh-CN', en: 'en' }

const numberFormats = new Map<string, Intl.NumberFormat>()

function numberFormat(options: Intl.NumberFormatOptions): Intl.NumberFormat {
  const tag = NUMBER_LOCALES[viewLocale.value]
  const key = tag + JSON.stringify(options)
  let f = numberFormats.get(key)
  if (!f) {
    // "negative": a value that rounds to zero is never shown as "-0.00".
    f = new Intl.NumberFormat(tag, { signDisplay: 'negative', ...options } as Intl.NumberFormatOptions)
    numberFormats.set(key, f)
  }
  return f
}

function num(v: unknown): number {
  const n = Number(v)
  return Number.isFinite(n) ? n : 0
}

/** A number with the page's grouping, in its shortest exact decimal form. */
export function formatNumber(v: number): string {
  return numberFormat({ maximumFractionDigits: 20 }).format(num(v))
}

/** An amount of money as cards show it: two decimals, grouped. */
export function formatMoney(v: number): string {
  return numberFormat({ minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(num(v))
}

/** The same amount exactly (no rounding): for the hover text of a card and for prices. */
export function formatMoneyExact(v: number): string {
  return formatNumber(v)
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

/** Prices are integers in hundredths of a yuan per million tokens, shown exactly. */
export function formatPrice(price: number): string {
  return t('models.price', { price: formatMoneyExact(num(price) / 100) })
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

/** A latency is known once a gateway has measured one; 0 means nothing was measured. */
export function latencyKnown(ms: number | null | undefined): boolean {
  return typeof ms === 'number' && Number.isFinite(ms) && ms > 0
}

// ------------------------------------------------------------------------------------- dates

const pad = (n: number, w = 2) => String(n).padStart(w, '0')

let monthNames: string[] | null = null

function englishMonth(d: Date): string {
  if (!monthNames) {
    const f = new Intl.DateTimeFormat('en', { month: 'short' })
    monthNames = Array.from({ length: 12 }, (_, m) => f.format(new Date(2000, m, 1)))
  }
  return monthNames[d.getMonth()]
}

export interface DateTimeParts {
  /** Leave the year out (a chart's axis within a few days). */
  year?: boolean
  seconds?: boolean
  millis?: boolean
}

function datePart(d: Date, year: boolean): string {
  if (viewLocale.value === 'en') return year ? `${englishMonth(d)} ${d.getDate()}, ${d.getFullYear()}` : `${englishMonth(d)} ${d.getDate()}`
  const md = `${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
  return year ? `${d.getFullYear()}-${md}` : md
}

function timePart(d: Date, { seconds = false, millis = false }: DateTimeParts): string {
  let s = `${pad(d.getHours())}:${pad(d.getMinutes())}`
  if (seconds || millis) s += `:${pad(d.getSeconds())}`
  if (millis) s += `.${pad(d.getMilliseconds(), 3)}`
  return s
}

/** A local calendar day of a time in ms: "2026-12-17" / "Dec 17, 2026". */
export function formatDate(ms: number): string {
  return datePart(new Date(ms), true)
}

/** A local date and time of a time in ms: "2026-12-17 16:01" / "Dec 17, 2026, 16:01". */
export function formatDateTime(ms: number, parts: DateTimeParts = {}): string {
  const d = new Date(ms)
  const sep = viewLocale.value === 'en' ? ', ' : ' '
  return datePart(d, parts.year ?? true) + sep + timePart(d, parts)
}

/** The fallback when the value is 0 or absent, else the local date and time of that Unix second. */
export function formatTime(seconds: number | string | null | undefined, fallback: string): string {
  if (seconds === null || seconds === undefined || seconds === '') return fallback
  const n = Number(seconds)
  if (n === 0) return fallback
  // A stored time that is no number is shown as it stands rather than as a made-up date.
  if (!Number.isFinite(n)) return String(seconds)
  return formatDateTime(n * 1000)
}

/** The local clock time of a time in ms: "16:01". */
export function formatTimeOfDay(ms: number): string {
  return timePart(new Date(ms), {})
}

/** A day the statistics service names as "YYYY-MM-DD", as the page shows days; other texts as they are. */
export function formatDayText(text: unknown): string {
  const s = String(text ?? '')
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(s)
  if (!m) return s
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]))
  return d.getMonth() === Number(m[2]) - 1 ? formatDate(d.getTime()) : s
}

// ------------------------------------------------------------------------ bytes and durations

/** A byte count in B, KB or MB (one decimal above a KB). */
export function formatBytes(n: number): string {
  const v = num(n)
  if (v < 1024) return `${formatNumber(v)} B`
  const one = numberFormat({ minimumFractionDigits: 1, maximumFractionDigits: 1 })
  if (v < 1024 * 1024) return `${one.format(v / 1024)} KB`
  return `${one.format(v / 1024 / 1024)} MB`
}

/** The exact byte count, for the hover text of a rounded one. */
export function formatBytesExact(n: number): string {
  return `${formatNumber(num(n))} B`
}

/** Milliseconds as the tables show them: whole numbers, one decimal below 10; a dash for none. */
export function formatMs(v: number | null | undefined): string {
  if (v === null || v === undefined || !Number.isFinite(v)) return '—'
  if (v < 10) return formatNumber(Math.round(v * 10) / 10)
  return formatNumber(Math.round(v))
}

/** A duration with its unit: ms below 10 s, seconds below a minute, then minutes and seconds. */
export function formatDuration(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return '—'
  if (ms < 10_000) return `${formatMs(ms)} ms`
  if (ms < 60_000) return `${formatNumber(Math.round(ms / 100) / 10)} s`
  const total = Math.round(ms / 1000)
  return `${formatNumber(Math.floor(total / 60))} min ${total % 60} s`
}

export function escapeHtml(text: unknown): string {
  return String(text ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;')
}
