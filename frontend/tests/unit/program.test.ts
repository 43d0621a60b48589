import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useProgramStore } from '@/stores/program'

beforeEach(() => setActivePinia(createPinia()))

describe('whether pellorand is there for the page', () => {
  it('follows what the calls learn, and counts each return after an absence', () => {
    const program = useProgramStore()
    const steps: [Parameters<typeof program.report>[0], string, number][] = [
      ['answered', 'running', 0],
      ['unreachable', 'stopped', 0],
      ['unreachable', 'stopped', 0],
      // started anew, but this page's session is not yet renewed
      ['sessionEnded', 'sessionEnded', 0],
      ['answered', 'running', 1],
      ['answered', 'running', 1],
      ['sessionEnded', 'sessionEnded', 1],
      ['answered', 'running', 2],
    ]
    for (const [contact, state, returns] of steps) {
      program.report(contact)
      expect([program.state, program.returns], contact).toEqual([state, returns])
    }
  })
})
