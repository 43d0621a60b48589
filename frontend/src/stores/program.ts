// Store `program`: whether pellorand itself is there for this page. Only the page in a browser can
// outlive it (the window's page ends with the program): a tab left open after pellorand stopped
// must say so, keep showing what it last knew, and come back by itself once pellorand runs again.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import type { ProgramContact } from '@/api/backend'

/** "stopped": nothing answers; "sessionEnded": pellorand runs anew but has not opened this page again. */
export type ProgramState = 'running' | 'stopped' | 'sessionEnded'

export const useProgramStore = defineStore('program', () => {
  const state = ref<ProgramState>('running')
  /** Bumped whenever pellorand is there again after it was not: views fetch what they show anew. */
  const returns = ref(0)
  /** When a call last reached pellorand (ms); a page that calls often needs no extra check. */
  const lastContact = ref(Date.now())

  const running = computed(() => state.value === 'running')

  function report(contact: ProgramContact): void {
    const next: ProgramState = contact === 'answered' ? 'running' : contact === 'unreachable' ? 'stopped' : 'sessionEnded'
    if (next === 'running') lastContact.value = Date.now()
    if (next === state.value) return
    const wasAway = state.value !== 'running'
    state.value = next
    if (next === 'running' && wasAway) returns.value += 1
  }

  return { state, returns, lastContact, running, report }
})
