// Store `dashboard`: the dashboard's last figures and trends. The view fetches them anew at every
// visit; what it last had is kept here, so that a visit while pellorand or the statistics service
// cannot be reached shows the last figures, not zeros.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import type { TrendPoint } from '@/api/types'

export interface DailyFigures {
  requestCount: number
  totalTokens: number
  totalCost: number
  historyCost: number
}

export const NO_FIGURES: DailyFigures = { requestCount: 0, totalTokens: 0, totalCost: 0, historyCost: 0 }

export const useDashboardStore = defineStore('dashboard', () => {
  const figures = ref<DailyFigures>({ ...NO_FIGURES })
  /** When the figures were last renewed (ms), 0 before the first time. */
  const updatedAt = ref(0)
  /** The trend of each period asked for, by number of days. */
  const trends = ref<Record<number, TrendPoint[]>>({})

  function setFigures(f: DailyFigures): void {
    figures.value = f
  }
  function setUpdatedAt(ms: number): void {
    updatedAt.value = ms
  }
  function setTrend(days: number, points: TrendPoint[]): void {
    trends.value = { ...trends.value, [days]: points }
  }

  return { figures, updatedAt, trends, setFigures, setUpdatedAt, setTrend }
})
