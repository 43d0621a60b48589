// Store `models`: the models the backend holds for the user (its catalogue, read with
// `ListModels`), changed only through the bound methods, and the restore procedure
// that brings the user's saved selection back into an empty backend.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { getSelectedModels } from '@/api/account'
import { AddModel, DeleteModel, ListModels } from '@/api/backend'
import type { Model, SelectedModelRow } from '@/api/types'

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

export const useModelsStore = defineStore('models', () => {
  /** The backend's models as last read, with this page's changes since. */
  const list = ref<Model[]>([])
  /** The distinct model names, in the backend's order: what a client puts in "model". */
  const names = computed(() => [...new Set(list.value.map((m) => m.name).filter((n) => n !== ''))])

  /** Reads the backend's models afresh (the backend answers null when it holds none). */
  async function load(): Promise<Model[]> {
    const models = (await ListModels()) ?? []
    list.value = models
    return models
  }

  async function add(model: Model): Promise<void> {
    await AddModel(model)
    list.value.push(model)
  }

  async function remove(model: Pick<Model, 'id' | 'name'>): Promise<void> {
    await DeleteModel(model.id, model.name)
    list.value = list.value.filter((m) => m.id !== model.id || m.name !== model.name)
  }

  let restoring: Promise<Model[]> | null = null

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
  async function restoreModels(onModel?: (m: Model) => void, options: { fresh?: boolean } = {}): Promise<Model[]> {
    if (restoring) {
      if (!options.fresh) {
        const models = await restoring
        models.forEach((m) => onModel?.(m))
        return models
      }
      // The running restore's own caller hears of its failure; a fresh run starts regardless.
      await restoring.catch(() => [])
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
        await add(model)
      }
      return models
    })()
    restoring = run
    try {
      return await run
    } finally {
      if (restoring === run) restoring = null
    }
  }

  /** The backend's models; when it holds none, the user's saved selection restored into it. */
  async function loadOrRestore(onRestored?: (m: Model) => void): Promise<Model[]> {
    const models = await load()
    return models.length > 0 ? models : restoreModels(onRestored)
  }

  return { list, names, load, add, remove, restoreModels, loadOrRestore }
})
