// Store `modelNames`: the model names that the person's tools ask for, each mapped to one of their
// own models. The backend keeps them (in the data folder) and applies them to every call.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { ListModelNames, SetModelNames } from '@/api/backend'
import type { ModelNameRule } from '@/api/types'

/** Why a list cannot be saved as it stands (the rows' own texts), or null when it can. */
export type RulesProblem = { kind: 'incomplete' } | { kind: 'duplicate'; name: string }

/** The rows as they would be saved: trimmed, and checked as the backend checks them. */
export function checkRules(rows: ModelNameRule[]): { rules: ModelNameRule[]; problem: RulesProblem | null } {
  const rules = rows.map((r) => ({ name: r.name.trim(), model: r.model.trim() }))
  if (rules.some((r) => r.name === '' || r.model === '')) return { rules, problem: { kind: 'incomplete' } }
  const seen = new Set<string>()
  for (const r of rules) {
    if (seen.has(r.name)) return { rules, problem: { kind: 'duplicate', name: r.name } }
    seen.add(r.name)
  }
  return { rules, problem: null }
}

export const useModelNamesStore = defineStore('modelNames', () => {
  /** The list as the backend last said it. */
  const rules = ref<ModelNameRule[]>([])

  async function load(): Promise<ModelNameRule[]> {
    rules.value = (await ListModelNames()) ?? []
    return rules.value
  }

  /** Saves a whole new list; the store then holds what the backend kept. */
  async function save(next: ModelNameRule[]): Promise<ModelNameRule[]> {
    rules.value = (await SetModelNames(next)) ?? []
    return rules.value
  }

  return { rules, load, save }
})
