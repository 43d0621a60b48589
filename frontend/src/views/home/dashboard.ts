// The spending-trend chart option of the dashboard.
import type { TrendPoint } from '@/api/types'
import { useViewText } from '@/i18n'
import { escapeHtml, formatDayText, formatMoney } from '@/utils/format'

const { t } = useViewText()

/** A trend point's spending in yuan: total_cost / 100 (missing counts as 0). */
export function pointSpending(p: TrendPoint): number {
  return (Number(p?.total_cost) || 0) / 100
}

export function pointRequests(p: TrendPoint): number {
  return Number(p?.request_count) || 0
}

export function tooltipHtml(p: TrendPoint): string {
  return (
    `<b>${escapeHtml(formatDayText(p?.date))}</b><br/>` +
    `${escapeHtml(t('dashboard.tipSpending', { amount: formatMoney(pointSpending(p)) }))}<br/>` +
    escapeHtml(t('dashboard.tipRequests', { n: pointRequests(p) }))
  )
}

export function buildTrendOption(trend: TrendPoint[]) {
  const spending = t('dashboard.spending')
  const requests = t('dashboard.requestCount')
  return {
    tooltip: {
      trigger: 'axis',
      formatter: (params: unknown) => {
        const list = Array.isArray(params) ? params : [params]
        const idx = (list[0] as { dataIndex?: number } | undefined)?.dataIndex ?? 0
        return tooltipHtml(trend[idx])
      },
    },
    legend: { data: [spending, requests], top: 0 },
    grid: { left: '3%', right: '4%', bottom: '3%', containLabel: true },
    xAxis: {
      type: 'category',
      boundaryGap: false,
      data: trend.map((p) => formatDayText(p?.date)),
    },
    yAxis: [
      { type: 'value', name: t('dashboard.amountAxis') },
      { type: 'value', name: t('dashboard.countAxis') },
    ],
    series: [
      {
        name: spending,
        type: 'line',
        smooth: true,
        yAxisIndex: 0,
        areaStyle: { opacity: 0.1 },
        data: trend.map((p) => Number(pointSpending(p).toFixed(2))),
      },
      {
        name: requests,
        type: 'line',
        smooth: true,
        yAxisIndex: 1,
        data: trend.map(pointRequests),
      },
    ],
  }
}

export const REFRESH_LIMIT_MS = 60_000

/** `refreshDaily` fetches only when it never did, or the last refresh lies 60 s or more back. */
export function shouldRefresh(lastRefreshMs: number, nowMs: number): boolean {
  return refreshWaitSeconds(lastRefreshMs, nowMs) === 0
}

/** Whole seconds until the next refresh may fetch; 0 when it may now. */
export function refreshWaitSeconds(lastRefreshMs: number, nowMs: number): number {
  if (lastRefreshMs === 0) return 0
  const left = REFRESH_LIMIT_MS - (nowMs - lastRefreshMs)
  return left <= 0 ? 0 : Math.ceil(left / 1000)
}

/** The trend's number of days: the period as a number, or 7 when that is 0 or not a number. */
export function trendDays(period: string): number {
  const n = Number(period)
  return !n || Number.isNaN(n) ? 7 : n
}

/** The "/daily" figures as the cards show them. */
export function dailyFigures(c: Partial<Record<'request_count' | 'total_tokens' | 'total_cost' | 'history_cost', unknown>>) {
  return {
    requestCount: Number(c?.request_count) || 0,
    totalTokens: Number(c?.total_tokens) || 0,
    totalCost: (Number(c?.total_cost) || 0) / 100000,
    historyCost: (Number(c?.history_cost) || 0) / 1000000,
  }
}
