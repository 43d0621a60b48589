import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

vi.mock('@/utils/notify', () => ({ showToast: vi.fn(), openLoading: vi.fn(), closeLoading: vi.fn() }))
vi.mock('@/api/account', () => ({ getApiKeys: vi.fn(), getSelectedModels: vi.fn() }))
vi.mock('@/api/backend', () => ({
  AddKeys: vi.fn().mockResolvedValue(undefined),
  AddModel: vi.fn().mockResolvedValue(undefined),
  ListModels: vi.fn(),
  DeleteModel: vi.fn(),
}))

import { getApiKeys, getSelectedModels } from '@/api/account'
import { AddKeys, AddModel, DeleteModel, ListModels } from '@/api/backend'
import { modelFromSelectedRow, useModelsStore } from '@/stores/models'
import { useMyKeysStore } from '@/stores/mykeys'

beforeEach(() => {
  setActivePinia(createPinia())
  vi.mocked(getApiKeys).mockReset()
  vi.mocked(getSelectedModels).mockReset()
  vi.mocked(AddKeys).mockClear()
  vi.mocked(AddModel).mockClear()
  vi.mocked(ListModels).mockReset()
  vi.mocked(DeleteModel).mockReset()
})

describe('restoreKeys', () => {
  it('fills the store and pushes each enabled key alone, in order', async () => {
    vi.mocked(getApiKeys).mockResolvedValue({ errcode: 0, data: { api_keys: ['a|k1|1|1', 'b|k2|0|2', 'c|k3|1|3', 'bad'] } })
    await useMyKeysStore().restoreKeys()
    const s = useMyKeysStore()
    expect(s.apiKeys.map((i) => i.apiKey)).toEqual(['k1', 'k2', 'k3'])
    expect(vi.mocked(AddKeys).mock.calls).toEqual([[['k1']], [['k3']]])
  })

  it('makes no request when the store is not empty', async () => {
    useMyKeysStore().setApiKeys([{ name: 'a', apiKey: 'k', status: '1', createTime: '1' }])
    await useMyKeysStore().restoreKeys()
    expect(getApiKeys).not.toHaveBeenCalled()
    expect(AddKeys).not.toHaveBeenCalled()
  })

  it('an answer without a list leaves the store unchanged', async () => {
    vi.mocked(getApiKeys).mockResolvedValue({ errcode: 1, errmsg: 'x' })
    await useMyKeysStore().restoreKeys()
    expect(useMyKeysStore().keysCount).toBe(0)
  })

  it('two views at once share one request', async () => {
    vi.mocked(getApiKeys).mockResolvedValue({ errcode: 0, data: { api_keys: ['a|k1|1|1'] } })
    await Promise.all([useMyKeysStore().restoreKeys(), useMyKeysStore().restoreKeys()])
    expect(getApiKeys).toHaveBeenCalledTimes(1)
    expect(AddKeys).toHaveBeenCalledTimes(1)
  })
})

const row = (id: string, name: string) => ({
  model_id: id,
  name,
  address: 'wss://gw/' + id,
  input_price: 100,
  output_price: 200,
  cache_price: 50,
  last_update: 1700000000,
})

describe('restoreModels', () => {
  it('builds a Model per row, hands it to the view and pushes it, in order', async () => {
    vi.mocked(getSelectedModels).mockResolvedValue({ errcode: 0, data: [[row('1', 'a'), row('2', 'b')], [{ total_count: 2 }]] })
    const seen: string[] = []
    const models = await useModelsStore().restoreModels((m) => seen.push(m.id))
    expect(getSelectedModels).toHaveBeenCalledWith({ skip: 0, limit: 10000, sort: '' })
    expect(seen).toEqual(['1', '2'])
    expect(models[0]).toEqual({
      id: '1',
      name: 'a',
      provider: '',
      address: 'wss://gw/1',
      input_price: 100,
      output_price: 200,
      cache_price: 50,
      latency: 0,
      health_score: 0,
      last_updated: 1700000000,
    })
    expect(vi.mocked(AddModel).mock.calls.map((c) => c[0].id)).toEqual(['1', '2'])
  })

  it('data with one element pushes nothing', async () => {
    vi.mocked(getSelectedModels).mockResolvedValue({ errcode: 0, data: [[row('1', 'a')]] })
    expect(await useModelsStore().restoreModels()).toEqual([])
    expect(AddModel).not.toHaveBeenCalled()
  })

  it('errcode != 0 or missing data[0] returns an empty list', async () => {
    vi.mocked(getSelectedModels).mockResolvedValueOnce({ errcode: 2, data: [[row('1', 'a')], []] })
    expect(await useModelsStore().restoreModels()).toEqual([])
    vi.mocked(getSelectedModels).mockResolvedValueOnce({ errcode: 0, data: [null, []] } as never)
    expect(await useModelsStore().restoreModels()).toEqual([])
    expect(AddModel).not.toHaveBeenCalled()
  })

  it('overlapping runs push each model once; both callers get the list', async () => {
    vi.mocked(getSelectedModels).mockResolvedValue({ errcode: 0, data: [[row('1', 'a'), row('2', 'b')], []] })
    const a: string[] = []
    const b: string[] = []
    const [ra, rb] = await Promise.all([useModelsStore().restoreModels((m) => a.push(m.id)), useModelsStore().restoreModels((m) => b.push(m.id))])
    expect(getSelectedModels).toHaveBeenCalledTimes(1)
    expect(AddModel).toHaveBeenCalledTimes(2)
    expect(a).toEqual(['1', '2'])
    expect(b).toEqual(['1', '2'])
    expect(ra).toEqual(rb)
  })

  it('a fresh run waits for the running one and then restores again', async () => {
    vi.mocked(getSelectedModels).mockResolvedValue({ errcode: 0, data: [[row('1', 'a')], []] })
    await Promise.all([useModelsStore().restoreModels(), useModelsStore().restoreModels(undefined, { fresh: true })])
    expect(getSelectedModels).toHaveBeenCalledTimes(2)
    expect(AddModel).toHaveBeenCalledTimes(2)
  })
})

describe('models store', () => {
  const model = (id: string, name: string) => ({ ...modelFromSelectedRow(row(id, name)) })

  it('loadOrRestore restores only into an empty backend, and the list follows what was pushed', async () => {
    const s = useModelsStore()
    vi.mocked(ListModels).mockResolvedValueOnce([model('9', 'x')])
    expect((await s.loadOrRestore()).map((m) => m.id)).toEqual(['9'])
    expect(getSelectedModels).not.toHaveBeenCalled()

    vi.mocked(ListModels).mockResolvedValueOnce(null)
    vi.mocked(getSelectedModels).mockResolvedValue({ errcode: 0, data: [[row('1', 'a'), row('2', 'a')], []] })
    await s.loadOrRestore()
    expect(s.list.map((m) => m.id)).toEqual(['1', '2'])
    expect(s.names).toEqual(['a'])
  })

  it('a bound call that fails leaves the list as the backend has it', async () => {
    const s = useModelsStore()
    vi.mocked(ListModels).mockResolvedValueOnce([model('1', 'a')])
    await s.load()
    vi.mocked(AddModel).mockRejectedValueOnce(new Error('catalogue full'))
    await expect(s.add(model('2', 'b'))).rejects.toThrow('catalogue full')
    vi.mocked(DeleteModel).mockRejectedValueOnce(new Error('gone'))
    await expect(s.remove(model('1', 'a'))).rejects.toThrow('gone')
    expect(s.list.map((m) => m.id)).toEqual(['1'])
  })
})
