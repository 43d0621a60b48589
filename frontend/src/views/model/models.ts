// Pure helpers of the model views.
import type { MarketModel, MarketRow, Model } from '@/api/types'
import { latencyKnown } from '@/utils/format'

/** The market's sorts; `label` is the key of its text. */
export const SORT_OPTIONS = [
  { label: 'models.sort.priceAsc', value: 'price-asc' },
  { label: 'models.sort.priceDesc', value: 'price-desc' },
  { label: 'models.sort.latencyAsc', value: 'latency-asc' },
  { label: 'models.sort.ratingDesc', value: 'rating-desc' },
] as const

/**
 * Whether sorting by this key means anything for these entries: a sort by latency or rating needs
 * at least one entry with a measured latency or a rating (the market's entries have neither).
 */
export function sortAvailable(key: string, list: readonly Pick<Model, 'latency' | 'health_score'>[]): boolean {
  if (key === 'latency-asc') return list.some((m) => latencyKnown(m.latency))
  if (key === 'rating-desc') return list.some((m) => Number(m.health_score) > 0)
  return true
}

export function marketModelFromRow(row: MarketRow, myModels: readonly Model[]): MarketModel {
  const id = String(row.info_model_id ?? '')
  return {
    id,
    provider: String(row.provider_provider_id ?? ''),
    name: String(row.info_name ?? ''),
    address: String(row.info_address ?? ''),
    input_price: Number(row.info_input_price) || 0,
    output_price: Number(row.info_output_price) || 0,
    cache_price: Number(row.info_cache_price) || 0,
    latency: 0,
    health_score: 0,
    last_updated: Number(row.info_last_update) || 0,
    subscribed: myModels.some((m) => m.id === id),
  }
}

/** The `Model` record built from a market entry on subscription. */
export function modelFromEntry(e: MarketModel): Model {
  return {
    id: e.id,
    name: e.name,
    provider: e.provider,
    address: e.address,
    input_price: e.input_price,
    output_price: e.output_price,
    cache_price: e.cache_price,
    latency: e.latency,
    health_score: e.health_score,
    last_updated: e.last_updated,
  }
}

/** The filtered and sorted market list (current page only). Array.prototype.sort is stable. */
export function filterMarket(list: readonly MarketModel[], searchText: string, sortKey: string): MarketModel[] {
  let out = list.slice()
  const q = String(searchText ?? '').trim().toLowerCase()
  if (q !== '') out = out.filter((m) => m.name.toLowerCase().includes(q))
  switch (sortKey) {
    case 'price-asc':
      out.sort((a, b) => a.input_price - b.input_price)
      break
    case 'price-desc':
      out.sort((a, b) => b.input_price - a.input_price)
      break
    case 'latency-asc':
      out.sort((a, b) => a.latency - b.latency)
      break
    case 'rating-desc':
      out.sort((a, b) => b.health_score - a.health_score)
      break
    default:
      break
  }
  return out
}
