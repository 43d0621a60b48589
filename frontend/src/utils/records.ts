// Pure helpers of the request history: the filters' queries, the time windows and
// the texts of records and figures.
import type { RequestBucket, RequestQuery, RequestRecord, SummaryRange } from '@/api/types'
import { formatDateTime, formatTimeOfDay } from '@/utils/format'

const MINUTE = 60_000
const HOUR = 60 * MINUTE
const DAY = 24 * HOUR

/**
 * The time ranges a person can choose. Each is split into buckets of a round length
 * (1 min, 5 min, 1 h, 6 h) so the chart's bars read as "per minute", "per hour".
 */
export const TIME_RANGES = [
  { value: '15m', span: 15 * MINUTE, buckets: 15 },
  { value: '1h', span: HOUR, buckets: 12 },
  { value: '24h', span: DAY, buckets: 24 },
  { value: '7d', span: 7 * DAY, buckets: 28 },
] as const

export type RangeKey = (typeof TIME_RANGES)[number]['value']
export type OutcomeFilter = '' | 'ok' | 'failed'

/** A day back is what a person who just hit a failure, or restarted, most often wants to see. */
export const DEFAULT_RANGE: RangeKey = '24h'
/** Rows per page: about one screenful of the table. */
export const PAGE_SIZE = 20

export interface RequestFilters {
  model: string
  outcome: OutcomeFilter
  key: string
  range: RangeKey
}

export function defaultFilters(): RequestFilters {
  return { model: '', outcome: '', key: '', range: DEFAULT_RANGE }
}

function rangeOf(key: RangeKey) {
  return TIME_RANGES.find((r) => r.value === key) ?? TIME_RANGES.find((r) => r.value === DEFAULT_RANGE)!
}

/**
 * The window shown for a range at `now`: it ends at the end of the bucket holding `now`,
 * so bucket edges stay put between refreshes instead of sliding (and the bars with them).
 */
export function timeWindow(key: RangeKey, now: number): { from: number; to: number; buckets: number } {
  const r = rangeOf(key)
  const width = r.span / r.buckets
  const to = Math.floor(now / width) * width + width
  return { from: to - r.span, to, buckets: r.buckets }
}

/** The list's query: the window's start, its end left open so a call that lands meanwhile shows. */
export function listQuery(f: RequestFilters, page: number, size: number, now: number): RequestQuery {
  return {
    model: f.model,
    outcome: f.outcome,
    key: f.key,
    from: timeWindow(f.range, now).from,
    page,
    size,
  }
}

export function summaryRange(f: RequestFilters, now: number): SummaryRange {
  return timeWindow(f.range, now)
}

/** True when model, outcome or key narrow the list (the time range alone does not). */
export function narrowed(f: RequestFilters): boolean {
  return f.model !== '' || f.outcome !== '' || f.key !== ''
}

/** An error rate in [0, 1] as a percentage with at most one decimal. */
export function formatRate(rate: number): string {
  const pct = Math.round((Number(rate) || 0) * 1000) / 10
  return `${pct}%`
}

/** A bucket's label: the clock time within a day, with the date for longer ranges. */
export function bucketLabel(start: number, key: RangeKey): string {
  return rangeOf(key).span > DAY ? formatDateTime(start, { year: false }) : formatTimeOfDay(start)
}

/** The values seen so far and the new ones: unique, non-empty, sorted. */
export function collectSeen(seen: readonly string[], values: readonly string[]): string[] {
  const all = new Set(seen)
  for (const v of values) if (v !== '') all.add(v)
  return [...all].sort((a, b) => a.localeCompare(b))
}

/** The fields of a record in the order the detail drawer lists them. */
export const RECORD_FIELDS: (keyof RequestRecord)[] = [
  'id',
  'started_at',
  'route',
  'model',
  'asked_model',
  'key',
  'stream',
  'status',
  'ok',
  'outcome',
  'first_byte_ms',
  'total_ms',
  'events',
  'bytes_in',
  'bytes_out',
  'gateway',
]

export interface ChartTexts {
  p50: string
  p95: string
  failures: string
  ms: string
  count: string
}

/** The chart: time to first byte (p50 and p95, lines, ms) and failures (bars) per bucket. */
export function buildLatencyOption(series: readonly RequestBucket[], key: RangeKey, texts: ChartTexts) {
  return {
    // Redrawn on every refresh: an animation each time would make the chart twitch.
    animation: false,
    tooltip: { trigger: 'axis' },
    legend: { data: [texts.p50, texts.p95, texts.failures], top: 0 },
    grid: { left: '3%', right: '4%', bottom: '3%', top: 40, containLabel: true },
    xAxis: { type: 'category', data: series.map((b) => bucketLabel(b.start, key)) },
    yAxis: [
      { type: 'value', name: texts.ms, min: 0 },
      { type: 'value', name: texts.count, min: 0, minInterval: 1, splitLine: { show: false } },
    ],
    series: [
      {
        name: texts.p50,
        type: 'line',
        yAxisIndex: 0,
        connectNulls: false,
        data: series.map((b) => b.first_byte_p50),
      },
      {
        name: texts.p95,
        type: 'line',
        yAxisIndex: 0,
        connectNulls: false,
        data: series.map((b) => b.first_byte_p95),
      },
      {
        name: texts.failures,
        type: 'bar',
        yAxisIndex: 1,
        itemStyle: { color: '#f56c6c' },
        barMaxWidth: 16,
        data: series.map((b) => b.failed),
      },
    ],
  }
}
