// The model names the page saves: checked as the program checks them, so that a save it would
// refuse is explained on the page instead.
import { describe, expect, it } from 'vitest'
import { checkRules } from '@/stores/modelNames'

describe('checkRules', () => {
  it('trims the rows and finds what the program would refuse', () => {
    expect(checkRules([{ name: ' claude-*haiku* ', model: 'sim-chat ' }])).toEqual({
      rules: [{ name: 'claude-*haiku*', model: 'sim-chat' }],
      problem: null,
    })
    expect(checkRules([{ name: 'a', model: '' }]).problem).toEqual({ kind: 'incomplete' })
    expect(checkRules([{ name: '  ', model: 'm' }]).problem).toEqual({ kind: 'incomplete' })
    expect(checkRules([{ name: 'gpt-*', model: 'm' }, { name: 'gpt-* ', model: 'n' }]).problem).toEqual({
      kind: 'duplicate',
      name: 'gpt-*',
    })
    expect(checkRules([]).problem).toBeNull()
  })
})
