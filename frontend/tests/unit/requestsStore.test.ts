import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import type { RequestPage, RequestRecord, RequestSummaryResult } from '@/api/types'
import { useRequestsStore } from '@/stores/requests'
import { timeWindow } from '@/utils/records'

const NOW = 1_700_000_000_000

function rec(id: number, extra: Partial<RequestRecord> = {}): RequestRecord {
  return {
    id,
    started_at: NOW - id * 1000,
    route: '/v1/chat/completions',
    model: 'sim-chat',
    key: 'sk-a****dddd',
    stream: false,
    status: 200,
    outcome: 'ok',
    ok: true,
    first_byte_ms: 10,
    total_ms: 20,
    events: 0,
    bytes_in: 1,
    bytes_out: 2,
    gateway: 'ws://g/',
    asked_model: '',
    ...extra,
  }
}

const stats = { count: 0, failed: 0, error_rate: 0, first_byte_p50: null, first_byte_p95: null, total_p50: null, total_p95: null }
const page = (records: RequestRecord[], total = records.length, unavailable = ''): RequestPage => ({ records, total, page: 1, size: 20, unavailable })
const summary = (models: string[] = [], unavailable = ''): RequestSummaryResult => ({
  from: 0,
  to: 1,
  overall: stats,
  models: models.map((model) => ({ model, ...stats })),
  series: [],
  unavailable,
})

let App: Record<string, ReturnType<typeof vi.fn>>

beforeEach(() => {
  setActivePinia(createPinia())
  App = {
    ListRequests: vi.fn().mockResolvedValue(page([])),
    RequestSummary: vi.fn().mockResolvedValue(summary()),
    ClearRequests: vi.fn().mockResolvedValue({ removed: 0, unavailable: '' }),
  }
  ;(window as any).pellorand = { api: { App } }
})
afterEach(() => {
  delete (window as any).pellorand
})

describe('requests store', () => {
  it('asks with the filters and page, shows the answer and remembers the models and keys it met', async () => {
    const s = useRequestsStore()
    s.setFilter('outcome', 'failed')
    s.setFilter('range', '1h')
    s.setPage(2)
    App.ListRequests.mockResolvedValue(page([rec(1, { key: 'sk-b****eeee', model: 'm2' }), rec(2, { key: '' })], 25))
    App.RequestSummary.mockResolvedValue(summary(['m3', 'sim-chat']))
    await s.refresh(NOW)
    const w = timeWindow('1h', NOW)
    expect(App.ListRequests).toHaveBeenCalledWith({ model: '', outcome: 'failed', key: '', from: w.from, page: 2, size: 20 })
    expect(App.RequestSummary).toHaveBeenCalledWith({ from: w.from, to: w.to, buckets: 12 })
    expect(s.records.map((r) => r.id)).toEqual([1, 2])
    expect(s.total).toBe(25)
    expect(s.loaded).toBe(true)
    expect(s.seenModels).toEqual(['m2', 'm3', 'sim-chat'])
    expect(s.seenKeys).toEqual(['sk-b****eeee'])
  })

  it('unavailable (from either answer, or a failed call): empty lists and the reason', async () => {
    const s = useRequestsStore()
    App.ListRequests.mockResolvedValue(page([rec(1)]))
    await s.refresh(NOW)
    App.ListRequests.mockResolvedValue(page([], 0, 'database is locked'))
    await s.refresh(NOW)
    expect([s.unavailable, s.records, s.total]).toEqual(['database is locked', [], 0])
    App.ListRequests.mockResolvedValue(page([rec(1)]))
    App.RequestSummary.mockResolvedValue(summary([], 'database or disk is full'))
    await s.refresh(NOW)
    expect(s.unavailable).toBe('database or disk is full')
    App.RequestSummary.mockRejectedValue(new Error('RequestSummary: "buckets" must be 1..200, got 0'))
    await s.refresh(NOW)
    expect(s.unavailable).toBe('RequestSummary: "buckets" must be 1..200, got 0')
    // it comes back
    App.RequestSummary.mockResolvedValue(summary())
    await s.refresh(NOW)
    expect([s.unavailable, s.records.length]).toEqual(['', 1])
  })

  it('an answer to a question asked before the filters changed is dropped', async () => {
    const s = useRequestsStore()
    let answerOld!: (p: RequestPage) => void
    App.ListRequests.mockReturnValueOnce(new Promise((r) => (answerOld = r)))
    const old = s.refresh(NOW)
    s.setFilter('model', 'other')
    App.ListRequests.mockResolvedValueOnce(page([rec(7, { model: 'other' })]))
    await s.refresh(NOW)
    answerOld(page([rec(1), rec(2)]))
    await old
    expect(s.records.map((r) => r.id)).toEqual([7])
  })

  it('a page past the end (records aged out) moves to the last page and asks again', async () => {
    const s = useRequestsStore()
    s.setPage(5)
    App.ListRequests.mockResolvedValueOnce(page([], 41)).mockResolvedValueOnce(page([rec(41)], 41))
    await s.refresh(NOW)
    expect(s.page).toBe(3)
    expect(App.ListRequests.mock.calls[1][0].page).toBe(3)
    expect(s.records.map((r) => r.id)).toEqual([41])
  })

  it('a filter change goes back to page 1; clearing empties the list and the choices', async () => {
    const s = useRequestsStore()
    App.ListRequests.mockResolvedValue(page([rec(1)], 30))
    await s.refresh(NOW)
    s.setPage(2)
    s.setFilter('key', 'sk-a****dddd')
    expect(s.page).toBe(1)
    App.ClearRequests.mockResolvedValue({ removed: 30, unavailable: '' })
    expect(await s.clear()).toEqual({ removed: 30, unavailable: '' })
    expect([s.records, s.total, s.seenModels, s.seenKeys]).toEqual([[], 0, [], []])
  })

  it.each([
    ['a program without the counts', {}, {}, 0, 0],
    ['refused calls and lost records', { dropped: 3 }, { refused_key: 5, dropped: 4 }, 5, 4],
    ['zero or nonsense', { dropped: -1 }, { refused_key: 'x' as never, dropped: 0 }, 0, 0],
  ])('counts beside the rows: %s', async (_name, listExtra, sumExtra, refusedKey, dropped) => {
    App.ListRequests.mockResolvedValue({ ...page([rec(1)]), ...listExtra })
    App.RequestSummary.mockResolvedValue({ ...summary(), ...sumExtra })
    const s = useRequestsStore()
    await s.refresh(NOW)
    expect([s.refusedKey, s.dropped]).toEqual([refusedKey, dropped])
  })
})
