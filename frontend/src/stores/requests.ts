// Store `requests`: what the request inspector shows. It outlives the view, so a person
// who looks elsewhere and comes back finds their filters and page as they left them.
import { defineStore } from 'pinia'
import { reactive, ref } from 'vue'
import {
  ClearRequests,
  ExportRequests,
  ListRequests,
  ProgramAbsentError,
  RecentCall,
  RequestSummary,
  RerunRequest,
} from '@/api/backend'
import type {
  ClearResult,
  ExportFormat,
  ExportResult,
  RecentCallResult,
  RequestRecord,
  RequestSummaryResult,
  RerunResult,
} from '@/api/types'
import { useViewText } from '@/i18n'
import { failureText } from '@/utils/errors'
import {
  PAGE_SIZE,
  collectSeen,
  defaultFilters,
  listQuery,
  summaryRange,
  type RequestFilters,
} from '@/utils/records'

/** A count from the backend, 0 when absent or not a sane number. */
function count(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0
}

export const useRequestsStore = defineStore('requests', () => {
  const { t } = useViewText()
  const filters = reactive<RequestFilters>(defaultFilters())
  const page = ref(1)
  const size = ref(PAGE_SIZE)
  const records = ref<RequestRecord[]>([])
  const total = ref(0)
  const summary = ref<RequestSummaryResult | null>(null)
  /** Why the history cannot be read ("" while it can): the backend's reason or the failed call's text. */
  const unavailable = ref('')
  /** Calls refused because their client key was not known: never history rows, only counted. */
  const refusedKey = ref(0)
  /** Records lost because the disk refused writes for a long time. */
  const dropped = ref(0)
  /** False until the first answer, so the view does not flash its empty state. */
  const loaded = ref(false)
  /** Models and masked keys met so far, for the filters' choices. */
  const seenModels = ref<string[]>([])
  const seenKeys = ref<string[]>([])

  // Bumped whenever what is asked for changes: an answer to an older question is dropped.
  let generation = 0

  function show(list: RequestRecord[], count: number, sum: RequestSummaryResult | null, reason: string): void {
    records.value = list
    total.value = count
    summary.value = sum
    unavailable.value = reason
    loaded.value = true
  }

  async function refresh(now: number = Date.now()): Promise<void> {
    const asked = generation
    let answers
    try {
      answers = await Promise.all([
        ListRequests(listQuery(filters, page.value, size.value, now)),
        RequestSummary(summaryRange(filters, now)),
      ])
    } catch (e) {
      // While pellorand is away the shell says so, and the last records stay in view.
      if (e instanceof ProgramAbsentError) return
      if (asked === generation) show([], 0, null, failureText(e) || t('requests.noReason'))
      return
    }
    if (asked !== generation) return
    const [list, sum] = answers
    // Programs before these counts send neither: nothing to show then.
    refusedKey.value = count(sum.refused_key)
    dropped.value = Math.max(count(list.dropped), count(sum.dropped))
    const reason = list.unavailable || sum.unavailable
    if (reason !== '') {
      show([], 0, null, reason)
      return
    }
    seenModels.value = collectSeen(seenModels.value, [...list.records.map((r) => r.model), ...sum.models.map((m) => m.model)])
    seenKeys.value = collectSeen(seenKeys.value, list.records.map((r) => r.key))
    // The page ran past the end (records aged out of the window, or were cleared): show the last one.
    if (list.records.length === 0 && list.total > 0 && page.value > 1) {
      page.value = Math.ceil(list.total / size.value)
      generation += 1
      return refresh(now)
    }
    show(list.records, list.total, sum, '')
  }

  function setFilter<K extends keyof RequestFilters>(key: K, value: RequestFilters[K]): void {
    filters[key] = value
    page.value = 1
    generation += 1
  }

  function resetFilters(): void {
    Object.assign(filters, defaultFilters())
    page.value = 1
    generation += 1
  }

  function setPage(p: number): void {
    page.value = p
    generation += 1
  }

  /** Every record the filters and the time range select, not only the page in view. */
  function exportRecords(format: ExportFormat, now: number = Date.now()): Promise<ExportResult> {
    return ExportRequests(listQuery(filters, 1, size.value, now), format)
  }

  /** What pellorand still keeps of a record's call, to copy it as curl or run it again. */
  function recentCall(id: number): Promise<RecentCallResult> {
    return RecentCall(id)
  }

  /** Runs a record's call again; the new call lands in the history like any other. */
  function rerun(id: number): Promise<RerunResult> {
    return RerunRequest(id)
  }

  async function clear(): Promise<ClearResult> {
    const result = await ClearRequests()
    page.value = 1
    generation += 1
    if (result.unavailable === '') {
      show([], 0, null, '')
      seenModels.value = []
      seenKeys.value = []
    }
    return result
  }

  return {
    filters,
    page,
    size,
    records,
    total,
    summary,
    unavailable,
    refusedKey,
    dropped,
    loaded,
    seenModels,
    seenKeys,
    refresh,
    setFilter,
    resetFilters,
    setPage,
    exportRecords,
    recentCall,
    rerun,
    clear,
  }
})
