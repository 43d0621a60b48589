/** `UserInfo` as it crosses the binding to the native backend. */
export interface UserInfo {
  id: number
  token: string
}

/** `Model` (a catalogue record) as it crosses the binding to the native backend. */
export interface Model {
  id: string
  name: string
  provider: string
  address: string
  input_price: number
  output_price: number
  cache_price: number
  latency: number
  health_score: number
  last_updated: number
}

/** A model market entry. */
export interface MarketModel extends Model {
  subscribed: boolean
}

/** One entry of the `mykeys` store. */
export interface MyKeyItem {
  name: string
  apiKey: string
  status: '1' | '0'
  createTime: string
}

/** Envelope of the account service. */
export interface AccountEnvelope<T = any> {
  errcode: number
  errmsg?: string
  data?: T
}

/** Envelope of the statistics service. */
export interface StatsEnvelope<T = any> {
  code: number
  errmsg?: string
  content?: T
}

export interface SelectedModelRow {
  model_id: string
  name: string
  address: string
  input_price: number
  output_price: number
  cache_price: number
  last_update: number
}

export interface MarketRow {
  info_model_id: string
  provider_provider_id: string
  info_name: string
  info_address: string
  info_input_price: number
  info_output_price: number
  info_cache_price: number
  info_last_update: number
}

export interface DailyStats {
  request_count: number
  total_tokens: number
  total_cost: number
  history_cost: number
}

export interface TrendPoint {
  date: string
  total_cost?: number
  request_count?: number
}
