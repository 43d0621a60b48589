// Restore procedures: bring the user's saved keys and chosen
// models into the backend through the bound methods.
import { getApiKeys, getSelectedModels } from '@/api/account'
import { AddKeys, AddModel } from '@/api/backend'
import type { Model, SelectedModelRow } from '@/api/types'
import { useMyKeysStore } from '@/stores/mykeys'

let keysInFlight: Promise<void> | null = null

/** Makes sure the `mykeys` store holds the user's keys and the backend knows every enabled one. */
export function restoreKeys(): Promise<void> {
  const store = useMyKeysStore()
  if (store.keysCount !== 0) return Promise.resolve()
  // Two views mounted together share one run instead of fetching twice.
  if (keysInFlight) return keysInFlight
  keysInFlight = (async () => {
    const res = await getApiKeys()
    const lines = res?.data?.api_keys
    if (!Array.isArray(lines)) return
    const items = store.convertToMyKeyItems(lines)
    store.setApiKeys(items)
    for (const item of items) {
      if (item.status !== '0') await AddKeys([item.apiKey])
    }
  })().finally(() => {
    keysInFlight = null
  })
  return keysInFlight
}

export function modelFromSelectedRow(row: SelectedModelRow): Model {
  return {
    id: String(row.model_id ?? ''),
    name: String(row.name ?? ''),
    provider: '',
    address: String(row.address ?? ''),
    input_price: Number(row.input_price) || 0,
    output_price: Number(row.output_price) || 0,
    cache_price: Number(row.cache_price) || 0,
    latency: 0,
    health_score: 0,
    last_updated: Number(row.last_update) || 0,
  }
}

let modelsInFlight: Promise<Model[]> | null = null

/**
 * Fetches the user's selected models and pushes each into the backend; returns
 * the models pushed, in order. `onModel` receives each model as it is built (the
 * calling view may append it to its shown list).
 *
 * Runs that overlap (after a login the dashboard and the model market both
 * restore) share one run, so the backend never gets a model twice; a caller that
 * joins a running restore receives its models when that run ends. With
 * `fresh` (the model-type switch) the caller waits for a running restore and then
 * starts a run of its own.
 */
export async function restoreModels(
  onModel?: (m: Model) => void,
  options: { fresh?: boolean } = {},
): Promise<Model[]> {
  if (modelsInFlight) {
    if (!options.fresh) {
      const models = await modelsInFlight
      models.forEach((m) => onModel?.(m))
      return models
    }
    // A fresh run (after the backend's models were deleted) waits for the running one to end.
    await modelsInFlight.catch(() => [])
  }
  const run = (async () => {
    const res = await getSelectedModels({ skip: 0, limit: 10000, sort: '' })
    if (res?.errcode !== 0 || !Array.isArray(res.data) || res.data.length < 2 || !res.data[0]) return []
    const rows = Array.isArray(res.data[0]) ? (res.data[0] as SelectedModelRow[]) : []
    const models: Model[] = []
    for (const row of rows) {
      const model = modelFromSelectedRow(row)
      models.push(model)
      onModel?.(model)
      await AddModel(model)
    }
    return models
  })()
  modelsInFlight = run
  try {
    return await run
  } finally {
    if (modelsInFlight === run) modelsInFlight = null
  }
}
