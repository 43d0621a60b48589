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

/** One relayed call as the request history keeps it (never the prompt, the answer or the whole key). */
export interface RequestRecord {
  id: number
  /** Unix ms when the request arrived. */
  started_at: number
  route: string
  model: string
  /** The client key in the log's masked form; "" when none was presented. */
  key: string
  stream: boolean
  status: number
  /** "ok" or the error text the caller got. */
  outcome: string
  ok: boolean
  first_byte_ms: number | null
  total_ms: number
  events: number
  bytes_in: number
  bytes_out: number
  gateway: string
  /** The name the caller asked for when a model name rule gave the call to `model`; "" otherwise. */
  asked_model: string
}

/** One of the model names for the person's tools: a name (or a pattern with "*") and the model that answers. */
export interface ModelNameRule {
  name: string
  model: string
}

/** Filters of `ListRequests`; an absent key means "any" (or the default page and size). */
export interface RequestQuery {
  model?: string
  outcome?: '' | 'ok' | 'failed'
  key?: string
  from?: number
  to?: number
  page?: number
  size?: number
}

export interface RequestPage {
  records: RequestRecord[]
  total: number
  page: number
  size: number
  /** "" while the history works, otherwise why it does not. */
  unavailable: string
  /** Records lost because the disk refused writes for a long time (newer programs only). */
  dropped?: number
}

export interface SummaryRange {
  from?: number
  to?: number
  buckets?: number
}

export interface RequestStats {
  count: number
  failed: number
  error_rate: number
  first_byte_p50: number | null
  first_byte_p95: number | null
  total_p50: number | null
  total_p95: number | null
}

export interface ModelStats extends RequestStats {
  model: string
}

export interface RequestBucket {
  start: number
  end: number
  count: number
  failed: number
  first_byte_p50: number | null
  first_byte_p95: number | null
}

export interface RequestSummaryResult {
  from: number
  to: number
  overall: RequestStats
  models: ModelStats[]
  series: RequestBucket[]
  unavailable: string
  /** Calls refused because their client key was not known; they are not history rows (newer programs only). */
  refused_key?: number
  /** Records lost because the disk refused writes for a long time (newer programs only). */
  dropped?: number
}

/** Where ExportRequests wrote the records, and how many. */
export interface ExportResult {
  path: string
  count: number
}

/** The forms in which the history leaves the program. */
export type ExportFormat = 'jsonl' | 'csv'

export interface ClearResult {
  removed: number
  unavailable: string
}

export interface LocalApiInfo {
  base_url: string
  /** Absent from older programs, which answer only while the local API listens. */
  listening?: boolean
  /** Why the local API is not listening; present only when it is not. */
  error?: string
}

/** Whether the person's session starts pellorand. */
export interface AutostartInfo {
  on: boolean
  /** False where the system offers no way (the program says why in `error`). */
  available: boolean
  /** Why the last look or change failed; "" when it did not. */
  error: string
}

export interface ConnectionTestResult {
  ok: boolean
  /** 0 when no HTTP answer came. */
  status: number
  outcome: string
  ms: number
  reply: string
}

/** The bodies pellorand keeps in memory of one recent call, for copying it as curl and re-running it. */
export interface KeptCall {
  kept: true
  /** Path and query as the caller sent them. */
  target: string
  stream: boolean
  request: string
  /** What the caller got: the body, or a stream's events. */
  answer: string
}

/** A call whose bodies are not kept, with how many calls and bytes pellorand keeps. */
export interface CallNotKept {
  kept: false
  calls: number
  bytes: number
}

export type RecentCallResult = KeptCall | CallNotKept

/** A recorded call sent again through the local API. */
export interface RerunResult {
  /** 0 when no HTTP answer came; `failure` says why. */
  status: number
  failure: string
  ms: number
  stream: boolean
  answer: string
}
