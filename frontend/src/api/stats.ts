// Calls of the statistics service. GET with query parameters.
import { statsClient } from './transport'
import type { DailyStats, StatsEnvelope, TrendPoint } from './types'

export function getDaily(userId: number): Promise<StatsEnvelope<DailyStats>> {
  return statsClient.get('/daily', { params: { user_id: userId } }) as unknown as Promise<StatsEnvelope<DailyStats>>
}

export function getTrend(userId: number, days: number): Promise<StatsEnvelope<TrendPoint[]>> {
  return statsClient.get('/trend', { params: { user_id: userId, days } }) as unknown as Promise<
    StatsEnvelope<TrendPoint[]>
  >
}
